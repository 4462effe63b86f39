/*
 * Renders plan actions and remote items as debug text through DebugStruct, where each text names
 * the type and lists its fields with debug_value. ActionDebug is visited over PlanAction with one
 * overload per alternative, and alternatives that carry the same fields share a static helper. An
 * optional RemoteItem prints through debug_some, or as kDebugNone when it is empty.
 */
#include "vorlix/sync/plan.h"

#include "vorlix/sync/views.h"
#include "vorlix/unicode.h"

namespace vorlix::sync {
namespace {

// The builder's chained calls yield an lvalue; its result is taken by move.
std::string done(DebugStruct& s) { return std::move(s).finish(); }

// Visitor for std::visit with one overload per PlanAction alternative; an alternative without an
// overload would make the visit fail to compile.
struct ActionDebug {
  std::string operator()(const MkdirLocal& a) const {
    // DebugStruct(...) is a temporary, but field() hands back an lvalue, so done takes it by
    // reference and moves out of it while the temporary lives until the end of the full
    // expression.
    return done(DebugStruct("MkdirLocal").field("remote_id", debug_value(a.remote_id)).field("rel_path", debug_value(a.rel_path)));
  }
  std::string operator()(const MkdirRemote& a) const {
    return done(DebugStruct("MkdirRemote").field("rel_path", debug_value(a.rel_path)));
  }
  // DownloadNew and DownloadEdit share the download helper, so both print remote_id, rel_path and
  // hash in that order; only the name differs.
  std::string operator()(const DownloadNew& a) const { return download("DownloadNew", a.remote_id, a.rel_path, a.hash); }
  std::string operator()(const DownloadEdit& a) const {
    return download("DownloadEdit", a.remote_id, a.rel_path, a.hash);
  }
  std::string operator()(const UploadNew& a) const {
    return done(DebugStruct("UploadNew").field("rel_path", debug_value(a.rel_path)));
  }
  std::string operator()(const UploadEdit& a) const {
    return done(DebugStruct("UploadEdit")
        .field("remote_id", debug_value(a.remote_id))
        .field("rel_path", debug_value(a.rel_path))
        .field("expected_updated_at", debug_value(a.expected_updated_at)));
  }
  // Both moves print remote_id, from_rel and to_rel, and only the debug name tells the local move
  // from the remote one.
  std::string operator()(const MoveLocal& a) const { return move("MoveLocal", a.remote_id, a.from_rel, a.to_rel); }
  std::string operator()(const MoveRemote& a) const { return move("MoveRemote", a.remote_id, a.from_rel, a.to_rel); }
  std::string operator()(const DeleteLocal& a) const { return id_path("DeleteLocal", a.remote_id, a.rel_path); }
  std::string operator()(const TrashRemote& a) const { return id_path("TrashRemote", a.remote_id, a.rel_path); }
  std::string operator()(const Conflict& a) const {
    return done(DebugStruct("Conflict")
        .field("remote_id", debug_value(a.remote_id))
        .field("rel_path", debug_value(a.rel_path))
        .field("remote_hash", debug_value(a.remote_hash)));
  }
  std::string operator()(const AdoptConverged& a) const {
    return id_path("AdoptConverged", a.remote_id, a.rel_path);
  }
  std::string operator()(const ForgetEntry& a) const {
    return done(DebugStruct("ForgetEntry").field("remote_id", debug_value(a.remote_id)));
  }

  // The helpers are static because they use no visitor state; the name is passed in so that each
  // text starts with its own alternative's name.
  static std::string id_path(std::string_view name, const std::string& id, const std::string& path) {
    return done(DebugStruct(name).field("remote_id", debug_value(id)).field("rel_path", debug_value(path)));
  }
  static std::string download(std::string_view name, const std::string& id, const std::string& path,
                              const std::optional<std::string>& hash) {
    return done(DebugStruct(name)
        .field("remote_id", debug_value(id))
        .field("rel_path", debug_value(path))
        .field("hash", debug_value(hash)));
  }
  static std::string move(std::string_view name, const std::string& id, const std::string& from,
                          const std::string& to) {
    return done(DebugStruct(name)
        .field("remote_id", debug_value(id))
        .field("from_rel", debug_value(from))
        .field("to_rel", debug_value(to)));
  }
};

}  // namespace

// A fresh ActionDebug is built for each call, and since it holds no state, calls do not affect one
// another.
std::string plan_action_debug(const PlanAction& action) { return std::visit(ActionDebug{}, action); }

std::string remote_item_debug(const RemoteItem& item) {
  return done(DebugStruct("RemoteItem")
      .field("size", debug_value(item.size))
      .field("is_dir", debug_value(item.is_dir))
      .field("rel_path", debug_value(item.rel_path))
      .field("name", debug_value(item.name))
      .field("parent_id", debug_value(item.parent_id))
      .field("updated_at", debug_value(item.updated_at))
      .field("hash", debug_value(item.hash))
      .field("deleted", debug_value(item.deleted)));
}

// A present item is wrapped by debug_some around its full text, and an empty optional prints
// kDebugNone.
std::string remote_item_debug(const std::optional<RemoteItem>& item) {
  return item ? debug_some(remote_item_debug(*item)) : std::string(kDebugNone);
}

}  // namespace vorlix::sync
