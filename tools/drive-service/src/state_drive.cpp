// The drive of each space, its change feed and chunked upload sessions.
#include "db.h"
#include "state.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <system_error>

namespace vorlix::drive_service {

namespace fs = std::filesystem;

namespace {

// Keeps each space's item tree in the items table. store stamps every stored change with
// next_seq() and adjusts the space's used bytes in the usage table. Write operations first check
// the target with live, writable_folder and check_name, then go through save_item, or through
// store under one transaction for trash. feed pages items in id order above a change sequence and
// builds the anchors and cursors clients send back. Chunked uploads run init_upload, then
// begin_part and accept_part for each part, then plan_completion, assemble and finish_completion,
// which hands the assembled file to write_file and drops the session.
constexpr const char* kItemColumns =
    "id, is_folder, name, parent_id, mime_type, size, content_hash, created_at, updated_at, trashed_at, role";
// 24 * 3600 = 86400 seconds, one day from init_upload.
constexpr std::int64_t kUploadLifetime = 24 * 3600;

// Reads columns by position in kItemColumns order; parent_id and trashed_at may be NULL, hence
// opt_text.
Item read_item(const Stmt& s) {
  Item it;
  it.id = s.text(0);
  it.is_folder = s.integer(1) != 0;
  it.name = s.text(2);
  it.parent_id = s.opt_text(3);
  it.mime_type = s.text(4);
  it.size = static_cast<std::uint64_t>(s.integer(5));
  it.content_hash = s.text(6);
  it.created_at = s.text(7);
  it.updated_at = s.text(8);
  it.trashed_at = s.opt_text(9);
  it.role = s.text(10);
  return it;
}

HttpError read_only() { return {403, "droits insuffisants : élément en lecture seule"}; }

HttpError storage_full() {
  // The words "stockage plein" and "quota" are what clients recognise.
  return {507, "stockage plein : quota de l'espace dépassé"};
}

// Accepts plain decimal digits only. The sign check is needed because from_chars accepts '-' for a
// signed type. A trailing character ("12a" stops before 'a') or an out-of-range value gives
// nullopt.
std::optional<std::int64_t> parse_uint(std::string_view s) {
  std::int64_t v = 0;
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

Result<void> check_name_text(const std::string& name) {
  if (name.empty()) return std::unexpected(HttpError{400, "nom vide"});
  // The 1024 limit counts bytes, not characters.
  if (name.size() > 1024) return std::unexpected(HttpError{400, "nom trop long"});
  if (!is_utf8(name) || name.find('\0') != std::string::npos) return std::unexpected(HttpError{400, "nom invalide"});
  return {};
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  // Errors, including a missing file, are ignored.
  fs::remove(p, ec);
}

}  // namespace

// Mirrors one row of the uploads table, as load_upload reads it.
struct State::Upload {
  std::string id, space, sub;
  WriteRequest request;
  std::string content_hash;
  std::uint64_t total_size = 0, part_size = 0;
  std::int64_t expires = 0;
  // Ceiling of total_size / part_size, at least 1. Example: total 10 and part 4 give (10 + 3) / 4
  // = 3; total 0 gives 0, raised to 1, so an empty upload still has one part.
  std::uint64_t part_count() const { return std::max<std::uint64_t>(1, (total_size + part_size - 1) / part_size); }
};

// Folders report null mime_type, size_bytes and content_hash. hash_in_capitals upper-cases the hex
// for clients that ask for it.
Json State::item_json(const Item& it, bool hash_in_capitals) {
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  std::string hash = it.content_hash;
  if (hash_in_capitals) std::ranges::transform(hash, hash.begin(), [](unsigned char ch) { return std::toupper(ch); });
  return {{"id", it.id},
          {"type", it.is_folder ? "folder" : "file"},
          {"name", it.name},
          {"mime_type", it.is_folder ? Json(nullptr) : Json(it.mime_type)},
          {"size_bytes", it.is_folder ? Json(nullptr) : Json(it.size)},
          {"content_hash", it.is_folder ? Json(nullptr) : Json(hash)},
          {"parent_id", opt(it.parent_id)},
          {"created_at", it.created_at},
          {"updated_at", it.updated_at},
          {"trashed_at", opt(it.trashed_at)},
          {"role", it.role}};
}

// Content is addressed by its SHA-256, so files with equal content share one path; write_file
// skips the rename when that path exists.
fs::path State::content_path(const std::string& sha256) const { return dir_ / "content" / sha256; }
fs::path State::new_staging_path() { return dir_ / "staging" / ids_.uuid(); }
fs::path State::data_path(const std::string& upload_id) const { return dir_ / "uploads" / upload_id; }

// Returns trashed items too; live is the variant that hides them.
Result<Item> State::get(const SpaceKey& space, const std::string& id) const {
  Stmt s(db_, fmt::format("SELECT {} FROM items WHERE space = ?1 AND id = ?2", kItemColumns));
  s.bind(1, space).bind(2, id);
  if (!s.step()) return std::unexpected(HttpError{404, "élément introuvable"});
  return read_item(s);
}

Result<Item> State::live(const SpaceKey& space, const std::string& id) const {
  auto it = get(space, id);
  if (it && it->trashed_at) return std::unexpected(HttpError{404, "élément introuvable"});
  return it;
}

std::vector<Item> State::all_items(const SpaceKey& space) const {
  Stmt s(db_, fmt::format("SELECT {} FROM items WHERE space = ? ORDER BY id", kItemColumns));
  s.bind(1, space);
  std::vector<Item> out;
  while (s.step()) out.push_back(read_item(s));
  return out;
}

// Walks from the root one segment per query, matching only live items; the first lookup binds a
// null parent, which "parent_id IS ?2" matches against root items. Example: "a/b" finds root "a",
// then "b" under a's id. An empty path or an empty segment looks up an empty name.
Result<Item> State::find_path(const SpaceKey& space, const std::string& path) const {
  std::optional<std::string> parent;
  std::optional<Item> found;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    Stmt s(db_, fmt::format("SELECT {} FROM items WHERE space = ?1 AND parent_id IS ?2 AND name = ?3 AND "
                            "trashed_at IS NULL",
                            kItemColumns));
    s.bind(1, space).bind(2, parent).bind(3, name);
    if (!s.step()) return std::unexpected(HttpError{404, "chemin introuvable"});
    found = read_item(s);
    parent = found->id;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return *found;
}

// Sorted by name, with id breaking ties between equal names.
std::vector<Item> State::top_folders(const SpaceKey& space) const {
  Stmt s(db_, fmt::format("SELECT {} FROM items WHERE space = ? AND parent_id IS NULL AND is_folder = 1 AND "
                          "trashed_at IS NULL ORDER BY name, id",
                          kItemColumns));
  s.bind(1, space);
  std::vector<Item> out;
  while (s.step()) out.push_back(read_item(s));
  return out;
}

// The folder that receives a new item: the root (nullopt) or a live folder.
Result<std::optional<Item>> State::writable_folder(Actor actor, const SpaceKey& space,
                                                   const std::optional<std::string>& parent) const {
  // No parent means the root, which needs no checks; the empty optional inside a success stands
  // for it.
  if (!parent) return std::optional<Item>();
  auto folder = live(space, *parent);
  if (!folder) return std::unexpected(HttpError{404, "dossier parent introuvable"});
  if (!folder->is_folder) return std::unexpected(HttpError{400, "le parent n'est pas un dossier"});
  // The reader role blocks clients only; other actors may write there.
  if (actor == Actor::Client && folder->role == "reader") return std::unexpected(read_only());
  return std::optional<Item>(*folder);
}

// Names are unique among the live items of a folder, byte for byte (two
// names differing only in case are two items, as on the web interface).
Result<void> State::check_name(const SpaceKey& space, const std::optional<std::string>& parent,
                               const std::string& name, const std::string& except_id) const {
  if (auto ok = check_name_text(name); !ok) return ok;
  Stmt s(db_,
         "SELECT 1 FROM items WHERE space = ?1 AND parent_id IS ?2 AND name = ?3 AND trashed_at IS NULL AND id != ?4");
  s.bind(1, space).bind(2, parent).bind(3, name).bind(4, except_id);
  if (s.step()) return std::unexpected(HttpError{409, "un élément portant ce nom existe déjà dans ce dossier"});
  return {};
}

void State::store(const SpaceKey& space, const Item& it) {
  // A live file counts its size; a folder or a trashed file counts nothing.
  Stmt old(db_, "SELECT size FROM items WHERE id = ? AND is_folder = 0 AND trashed_at IS NULL");
  old.bind(1, it.id);
  std::int64_t before = old.step() ? old.integer(0) : 0;
  // Example: a live 100-byte file rewritten at 250 bytes adds 150; trashing it later gives after 0
  // and subtracts 250.
  std::int64_t after = it.is_folder || it.trashed_at ? 0 : static_cast<std::int64_t>(it.size);
  // The whole row is rewritten with a fresh seq from next_seq(), which is what feed compares
  // against an anchor's sequence.
  Stmt s(db_, "INSERT OR REPLACE INTO items VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
  s.bind(1, it.id).bind(2, space).bind(3, std::int64_t{it.is_folder}).bind(4, it.name).bind(5, it.parent_id);
  s.bind(6, it.mime_type).bind(7, static_cast<std::int64_t>(it.size)).bind(8, it.content_hash);
  s.bind(9, it.created_at).bind(10, it.updated_at).bind(11, it.trashed_at).bind(12, it.role).bind(13, next_seq()).run();
  // Upsert: the first change in a space creates its usage row with the delta as the initial value.
  if (after != before)
    Stmt(db_, "INSERT INTO usage VALUES (?1, ?2) ON CONFLICT(space) DO UPDATE SET used_bytes = used_bytes + ?2")
        .bind(1, space)
        .bind(2, after - before)
        .run();
}

void State::save_item(const SpaceKey& space, const Item& it) {
  Tx tx(db_);
  store(space, it);
  save_meta();
  tx.commit();
}

Result<Item> State::create_folder(Actor actor, const SpaceKey& space, const std::optional<std::string>& parent,
                                  const std::string& name) {
  auto folder = writable_folder(actor, space, parent);
  if (!folder) return std::unexpected(folder.error());
  if (auto ok = check_name(space, parent, name, ""); !ok) return std::unexpected(ok.error());
  Item it;
  it.id = ids_.uuid();
  it.is_folder = true;
  it.name = name;
  it.parent_id = parent;
  it.created_at = it.updated_at = stamp();
  // The new folder takes its parent's role; a root folder starts as owner.
  it.role = *folder ? (*folder)->role : "owner";
  if (it.role == "reader") it.role = "owner";  // only reachable when another client writes there
  save_item(space, it);
  return it;
}

Result<Item> State::rename(Actor actor, const SpaceKey& space, const std::string& id, bool want_folder,
                           const std::string& name) {
  auto it = live(space, id);
  // A folder asked for as a file, or the reverse, is reported as not found.
  if (!it || it->is_folder != want_folder) return std::unexpected(HttpError{404, "élément introuvable"});
  if (actor == Actor::Client && it->role == "reader") return std::unexpected(read_only());
  if (auto ok = check_name(space, it->parent_id, name, id); !ok) return std::unexpected(ok.error());
  it->name = name;
  it->updated_at = stamp();
  save_item(space, *it);
  return *it;
}

Result<Item> State::move(Actor actor, const SpaceKey& space, const std::string& id, bool want_folder,
                         const std::optional<std::string>& parent) {
  auto it = live(space, id);
  if (!it || it->is_folder != want_folder) return std::unexpected(HttpError{404, "élément introuvable"});
  if (actor == Actor::Client && it->role == "reader") return std::unexpected(read_only());
  auto folder = writable_folder(actor, space, parent);
  if (!folder) return std::unexpected(folder.error());
  // A folder cannot go inside itself or one of its descendants.
  for (auto cur = parent; cur;) {
    if (*cur == id) return std::unexpected(HttpError{409, "un dossier ne peut pas être déplacé dans lui-même"});
    auto up = get(space, *cur);
    cur = up ? up->parent_id : std::nullopt;
  }
  // The name must be free in the destination, ignoring the item itself.
  if (auto ok = check_name(space, parent, it->name, id); !ok) return std::unexpected(ok.error());
  it->parent_id = parent;
  it->updated_at = stamp();
  save_item(space, *it);
  return *it;
}

Result<void> State::trash(Actor actor, const SpaceKey& space, const std::string& id, bool want_folder) {
  auto it = live(space, id);
  if (!it || it->is_folder != want_folder) return std::unexpected(HttpError{404, "élément introuvable"});
  if (actor == Actor::Client && it->role == "reader") return std::unexpected(read_only());
  std::string when = stamp();
  Tx tx(db_);
  // The folder and everything live under it go to the trash together, each
  // as its own change of the feed.
  std::vector<Item> pending{*it};
  // Depth-first over a stack: each folder pushes its live children. Every item gets the same
  // timestamp, and store gives each its own seq and subtracts each live file's size from usage.
  // Children already in the trash keep their earlier trashed_at.
  while (!pending.empty()) {
    Item cur = std::move(pending.back());
    pending.pop_back();
    if (cur.is_folder) {
      Stmt s(db_, fmt::format("SELECT {} FROM items WHERE space = ?1 AND parent_id = ?2 AND trashed_at IS NULL",
                              kItemColumns));
      s.bind(1, space).bind(2, cur.id);
      while (s.step()) pending.push_back(read_item(s));
    }
    cur.trashed_at = when;
    cur.updated_at = when;
    store(space, cur);
  }
  save_meta();
  tx.commit();
  return {};
}

Result<Item> State::set_role(const SpaceKey& space, const std::string& id, const std::string& role) {
  // Only these three roles are accepted. No actor check is made here, and get also lets a trashed
  // item be changed.
  if (role != "owner" && role != "editor" && role != "reader")
    return std::unexpected(HttpError{400, "rôle inconnu"});
  auto it = get(space, id);
  if (!it) return it;
  it->role = role;
  it->updated_at = stamp();
  save_item(space, *it);
  return *it;
}

std::uint64_t State::quota_of(const SpaceKey& space) {
  Stmt s(db_, "SELECT max_bytes FROM quotas WHERE space = ?");
  s.bind(1, space);
  // A space without a quotas row falls back to options_.quota_bytes.
  return s.step() ? static_cast<std::uint64_t>(s.integer(0)) : options_.quota_bytes;
}

std::pair<std::uint64_t, std::uint64_t> State::usage(const SpaceKey& space) {
  Stmt s(db_, "SELECT used_bytes FROM usage WHERE space = ?");
  s.bind(1, space);
  // Returns {used bytes, quota}; used is 0 before the space's first counted change.
  return {s.step() ? static_cast<std::uint64_t>(s.integer(0)) : 0, quota_of(space)};
}

void State::set_quota(const SpaceKey& space, std::uint64_t max_bytes) {
  Stmt(db_, "INSERT OR REPLACE INTO quotas VALUES (?1, ?2)")
      .bind(1, space)
      .bind(2, static_cast<std::int64_t>(max_bytes))
      .run();
}

Result<Item> State::write_file(Actor actor, const SpaceKey& space, const WriteRequest& req, StagedContent content,
                               bool* created) {
  // The destructor removes the staged file on every return. After a successful rename that path no
  // longer exists, so the removal does nothing.
  struct Cleanup {
    fs::path path;
    ~Cleanup() { remove_quietly(path); }
  } cleanup{content.path};
  std::optional<Item> target;
  // By file_id the file is replaced in place. By folder and name, an existing live file of that
  // name is overwritten unless create_only is set; a folder of that name gives 409.
  if (req.file_id) {
    auto it = live(space, *req.file_id);
    if (!it || it->is_folder) return std::unexpected(HttpError{404, "fichier introuvable"});
    target = *it;
  } else {
    auto folder = writable_folder(actor, space, req.folder);
    if (!folder) return std::unexpected(folder.error());
    if (auto ok = check_name_text(req.name); !ok) return std::unexpected(ok.error());
    Stmt s(db_, fmt::format("SELECT {} FROM items WHERE space = ?1 AND parent_id IS ?2 AND name = ?3 AND "
                            "trashed_at IS NULL",
                            kItemColumns));
    s.bind(1, space).bind(2, req.folder).bind(3, req.name);
    if (s.step()) {
      Item existing = read_item(s);
      if (req.create_only || existing.is_folder)
        return std::unexpected(HttpError{409, "un élément portant ce nom existe déjà dans ce dossier"});
      target = existing;
    } else if (req.expected_updated_at) {
      // expected_updated_at implies the caller expects an existing file, so a missing one gives
      // 412 with current null.
      return std::unexpected(HttpError{412, "le fichier attendu n'existe plus", Json{{"current", nullptr}}});
    }
  }
  if (target) {
    if (actor == Actor::Client && target->role == "reader") return std::unexpected(read_only());
    // Optimistic concurrency: the stored updated_at text must match exactly, and a mismatch
    // returns the current item so the client can reconcile.
    if (req.expected_updated_at && *req.expected_updated_at != target->updated_at)
      return std::unexpected(
          HttpError{412, "le fichier a été modifié depuis", Json{{"current", item_json(*target)}}});
  }
  auto [used, max] = usage(space);
  // The replaced file's size is taken out before adding the new one. Example: used 900, quota
  // 1000, replacing 300 bytes with 350 gives 950, which is accepted.
  std::uint64_t after = used - (target ? target->size : 0) + content.size;
  if (after > max) return std::unexpected(storage_full());

  std::error_code ec;
  fs::path final_path = content_path(content.sha256);
  // Content with the same hash is already stored: the staged copy is deleted and the existing file
  // reused.
  if (fs::exists(final_path, ec)) {
    remove_quietly(content.path);
  } else {
    fs::rename(content.path, final_path, ec);
    if (ec) return std::unexpected(HttpError{500, "écriture du contenu impossible"});
  }
  Item it;
  if (target) {
    // A replacement keeps id, name, parent, role and created_at; only the content fields and
    // updated_at change.
    it = *target;
  } else {
    it.id = ids_.uuid();
    it.name = req.name;
    it.parent_id = req.folder;
    it.role = "owner";
  }
  it.mime_type = req.mime_type;
  it.size = content.size;
  it.content_hash = content.sha256;
  it.updated_at = stamp();
  if (!target) it.created_at = it.updated_at;
  save_item(space, it);
  if (created) *created = !target;
  return it;
}

// ------------------------------------------------------------------- feed
//
// Anchor "a<seq>.<issued>": the change sequence the enumeration covers and the
// Unix time it was issued (for the horizon). Cursor
// "c<seq>.<issued>.<from>.<last id>", <from> being "f" for a full snapshot:
// pages walk the items in id order, so an item changed while the client pages
// is either still ahead of the cursor or above the anchor for the next delta.

Result<Json> State::feed(const SpaceKey& space, const FeedRequest& req) {
  // A fresh enumeration covers every change up to the current seq_ and is stamped with now.
  std::int64_t upper = seq_;
  std::int64_t issued = unix_seconds(clock_.now());
  std::optional<std::int64_t> from;
  std::string after;
  if (req.cursor) {
    auto parts = std::vector<std::string>{};
    std::string_view c = *req.cursor;
    // The cursor splits on its first three dots into exactly four parts, e.g. "c42.1000.f.<uuid>"
    // gives seq 42, issued 1000, a full snapshot ("f") and the last id.
    bool ok = c.size() > 1 && c[0] == 'c';
    if (ok) {
      std::size_t start = 1;
      for (int i = 0; i < 3 && ok; ++i) {
        auto dot = c.find('.', start);
        ok = dot != std::string_view::npos;
        if (ok) parts.emplace_back(c.substr(start, dot - start)), start = dot + 1;
      }
      if (ok) parts.emplace_back(c.substr(start));
    }
    auto u = ok ? parse_uint(parts[0]) : std::nullopt;
    auto t = ok ? parse_uint(parts[1]) : std::nullopt;
    auto f = ok && parts[2] != "f" ? parse_uint(parts[2]) : std::nullopt;
    // A cursor is rejected when its sequence is beyond seq_, its delta start lies above its own
    // sequence, or its last part is not a UUID.
    if (!u || !t || (parts[2] != "f" && !f) || *u > seq_ || (f && *f > *u) || !is_uuid(parts[3]))
      return std::unexpected(HttpError{400, "cursor invalide"});
    upper = *u;
    issued = *t;
    from = f;
    after = parts[3];
  } else if (req.modified_since && !req.force_full) {
    std::string_view a = *req.modified_since;
    auto dot = a.find('.');
    auto seq = a.size() > 1 && a[0] == 'a' && dot != std::string_view::npos ? parse_uint(a.substr(1, dot - 1))
                                                                            : std::nullopt;
    auto when = seq ? parse_uint(a.substr(dot + 1)) : std::nullopt;
    if (!seq || !when) return std::unexpected(HttpError{400, "modified_since invalide"});
    // An anchor from a later sequence, or one issued more than feed_horizon seconds ago, gives 410
    // so the client restarts with a full snapshot.
    if (*seq > seq_ || issued - *when > options_.feed_horizon.count())
      return std::unexpected(HttpError{410, "ancre de synchronisation expirée"});
    from = *seq;
  }
  // limit + 1 rows are fetched so a page can tell whether more follow without counting.
  std::size_t limit = std::min(req.limit, options_.page_size);
  // A delta lists every changed item, trashed ones included (with the fault,
  // not one whose parent is trashed too); a full snapshot lists the live
  // inventory (from = -1 keeps the trashed out).
  Stmt s(db_, fmt::format("SELECT {} FROM items i WHERE space = ?1 AND id > ?2 AND seq > ?3 AND "
                          "(?3 >= 0 OR trashed_at IS NULL) AND NOT (?5 AND trashed_at IS NOT NULL AND EXISTS "
                          "(SELECT 1 FROM items p WHERE p.space = i.space AND p.id = i.parent_id AND "
                          "p.trashed_at IS NOT NULL)) ORDER BY id LIMIT ?4",
                          kItemColumns));
  // after starts as "", which sorts below any id. from.value_or(-1) makes "seq > ?3" match every
  // row and "?3 >= 0" false, which keeps trashed items out of a full snapshot.
  s.bind(1, space).bind(2, after).bind(3, from.value_or(-1)).bind(4, static_cast<std::int64_t>(limit + 1));
  s.bind(5, static_cast<std::int64_t>(req.trashed_folders_alone));
  Json items = Json::array();
  std::string last;
  bool more = false;
  while (s.step()) {
    if (items.size() == limit) {
      more = true;
      break;
    }
    Item it = read_item(s);
    last = it.id;
    items.push_back(item_json(it, req.hashes_in_capitals));
    // Nulls content_hash on every listed item, folders included.
    if (req.files_without_hash) items.back()["content_hash"] = nullptr;
  }
  // A cursor carries upper and issued forward, so every page of one enumeration returns the same
  // sync_anchor.
  std::string tail = fmt::format("{}.{}", upper, issued);
  Json page = {{"protocol", 2},
               {"full_snapshot", !from.has_value()},
               {"items", std::move(items)},
               {"next_cursor", more ? Json(fmt::format("c{}.{}.{}", tail, from ? std::to_string(*from) : "f", last))
                                    : Json(nullptr)},
               {"sync_anchor", "a" + tail}};
  return page;
}

// --------------------------------------------------------- chunked uploads

Result<Json> State::init_upload(const SpaceKey& space, const std::string& sub, const WriteRequest& req,
                                const std::string& content_hash, std::uint64_t total_size) {
  // Check now what can be checked before the parts travel; the completion
  // checks everything again against the drive as it is then.
  if (req.file_id) {
    auto it = live(space, *req.file_id);
    if (!it || it->is_folder) return std::unexpected(HttpError{404, "fichier introuvable"});
    // The reader check applies without an actor, as for a client.
    if (it->role == "reader") return std::unexpected(read_only());
  } else {
    auto folder = writable_folder(Actor::Client, space, req.folder);
    if (!folder) return std::unexpected(folder.error());
    if (auto ok = check_name_text(req.name); !ok) return std::unexpected(ok.error());
  }
  auto [used, max] = usage(space);
  // Only a new file is checked against the quota here. A replacement may shrink usage, and
  // write_file checks the exact figure on completion.
  if (used + total_size > max && !req.file_id) return std::unexpected(storage_full());
  Upload up;
  up.id = ids_.uuid();
  up.part_size = options_.chunk_part_size;
  up.expires = unix_seconds(clock_.now()) + kUploadLifetime;
  Tx tx(db_);
  Stmt s(db_, "INSERT INTO uploads VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
  s.bind(1, up.id).bind(2, space).bind(3, sub).bind(4, req.name).bind(5, req.folder).bind(6, req.file_id);
  s.bind(7, req.expected_updated_at).bind(8, std::int64_t{req.create_only}).bind(9, req.mime_type);
  s.bind(10, content_hash).bind(11, static_cast<std::int64_t>(total_size));
  s.bind(12, static_cast<std::int64_t>(up.part_size)).bind(13, up.expires).run();
  save_meta();
  tx.commit();
  // The empty data file is created after the row commits, and success is judged by its existence
  // rather than by the stream.
  std::ofstream(data_path(up.id), std::ios::binary);
  if (!fs::exists(data_path(up.id))) return std::unexpected(HttpError{500, "fichier de session impossible"});
  return Json{{"upload_id", up.id},
              {"part_size", up.part_size},
              {"expires_at", format_time(TimePoint(std::chrono::seconds(up.expires)))}};
}

std::optional<State::Upload> State::load_upload(const std::string& id) const {
  // Column order must match the INSERT in init_upload.
  Stmt s(db_,
         "SELECT id, space, sub, name, folder, file_id, expected_updated_at, create_only, mime_type, content_hash, "
         "total_size, part_size, expires FROM uploads WHERE id = ?");
  s.bind(1, id);
  if (!s.step()) return std::nullopt;
  Upload up;
  up.id = s.text(0);
  up.space = s.text(1);
  up.sub = s.text(2);
  up.request.name = s.text(3);
  up.request.folder = s.opt_text(4);
  up.request.file_id = s.opt_text(5);
  up.request.expected_updated_at = s.opt_text(6);
  up.request.create_only = s.integer(7) != 0;
  up.request.mime_type = s.text(8);
  up.content_hash = s.text(9);
  up.total_size = static_cast<std::uint64_t>(s.integer(10));
  up.part_size = static_cast<std::uint64_t>(s.integer(11));
  up.expires = s.integer(12);
  return up;
}

void State::drop_upload(const std::string& id) {
  Tx tx(db_);
  Stmt(db_, "DELETE FROM uploads WHERE id = ?").bind(1, id).run();
  Stmt(db_, "DELETE FROM upload_parts WHERE upload_id = ?").bind(1, id).run();
  tx.commit();
  // The data file is removed after the rows are deleted; a missing file is ignored.
  remove_quietly(data_path(id));
}

Result<State::Upload> State::live_upload(const SpaceKey& space, const std::string& sub, const std::string& id) {
  auto up = load_upload(id);
  // A session of another space or subject is reported as unknown, not as forbidden.
  if (!up || up->space != space || up->sub != sub) return std::unexpected(HttpError{404, "session d'upload inconnue"});
  // An expired session is dropped on first access after its expiry.
  if (up->expires <= unix_seconds(clock_.now())) {
    drop_upload(id);
    return std::unexpected(HttpError{410, "session d'upload expirée"});
  }
  return *up;
}

Result<State::PartSlot> State::begin_part(const SpaceKey& space, const std::string& sub,
                                          const std::string& upload_id, std::uint64_t n) {
  auto up = live_upload(space, sub, upload_id);
  if (!up) return std::unexpected(up.error());
  // Parts are numbered from 1 to part_count.
  if (n < 1 || n > up->part_count()) return std::unexpected(HttpError{400, "numéro de part hors limites"});
  // Forgets any earlier record of part n before its bytes are rewritten, so plan_completion does
  // not count a part that is being sent again.
  Stmt(db_, "DELETE FROM upload_parts WHERE upload_id = ?1 AND n = ?2")
      .bind(1, upload_id)
      .bind(2, static_cast<std::int64_t>(n))
      .run();
  std::uint64_t offset = (n - 1) * up->part_size;
  // Example: part_size 4, total 10, n 3 gives offset 8 and length min(4, 10 - 8) = 2.
  return PartSlot{data_path(upload_id), offset, std::min(up->part_size, up->total_size - offset)};
}

void State::accept_part(const std::string& upload_id, std::uint64_t n) {
  if (!load_upload(upload_id)) return;  // completed or expired meanwhile
  // INSERT OR REPLACE makes a repeated part a no-op.
  Stmt(db_, "INSERT OR REPLACE INTO upload_parts VALUES (?1, ?2)")
      .bind(1, upload_id)
      .bind(2, static_cast<std::int64_t>(n))
      .run();
}

Result<State::Completion> State::plan_completion(const SpaceKey& space, const std::string& sub,
                                                 const std::string& upload_id, const std::string& content_hash) {
  auto up = live_upload(space, sub, upload_id);
  if (!up) return std::unexpected(up.error());
  // The hash is compared case-insensitively with the one given at initialisation.
  if (lower_ascii(content_hash) != lower_ascii(up->content_hash))
    return std::unexpected(HttpError{400, "content_hash différent de celui de l'initialisation"});
  Stmt s(db_, "SELECT n FROM upload_parts WHERE upload_id = ? ORDER BY n");
  s.bind(1, upload_id);
  std::uint64_t expected = 1;
  while (s.step() && static_cast<std::uint64_t>(s.integer(0)) == expected) ++expected;
  if (expected <= up->part_count()) return std::unexpected(HttpError{409, fmt::format("part {} manquante", expected)});
  // The data file leaves the session now: a part sent again meanwhile
  // cannot change what is being checked.
  Completion c{upload_id, up->request, lower_ascii(up->content_hash), new_staging_path(), up->total_size};
  std::error_code ec;
  fs::rename(data_path(upload_id), c.data, ec);
  if (ec) return std::unexpected(HttpError{500, "assemblage impossible"});
  // The part records go, but the session row stays until finish_completion drops it.
  Stmt(db_, "DELETE FROM upload_parts WHERE upload_id = ?").bind(1, upload_id).run();
  return c;
}

Result<StagedContent> State::assemble(const Completion& c) {
  StagedContent staged{c.data, {}, 0};
  auto fail = [&](HttpError e) {
    remove_quietly(staged.path);
    return std::unexpected(std::move(e));
  };
  std::ifstream in(c.data, std::ios::binary);
  Sha256 digest;
  // Reads in 4 << 20 = 4 MiB blocks, hashing as it goes.
  std::vector<char> buf(4 << 20);
  // The last read hits end of file and fails the stream, but gcount still reports the partial
  // block, which is hashed and counted before the loop ends.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto got = static_cast<std::size_t>(in.gcount());
    digest.update(std::string_view(buf.data(), got));
    staged.size += got;
  }
  // A size different from the one declared at initialisation gives 500; a hash mismatch gives 400.
  // Both delete the staged file.
  if (staged.size != c.total_size) return fail(HttpError{500, "assemblage impossible"});
  staged.sha256 = digest.finish_hex();
  if (staged.sha256 != c.content_hash)
    return fail(HttpError{400, "le contenu assemblé ne correspond pas à content_hash"});
  return staged;
}

Result<std::pair<Item, bool>> State::finish_completion(const SpaceKey& space, const std::string& sub,
                                                       const Completion& c, Result<StagedContent> staged) {
  // The session is loaded again because another request may have completed or dropped it since
  // plan_completion.
  auto up = load_upload(c.upload_id);
  if (!up || up->space != space || up->sub != sub) {
    // Completed (or expired) by another request meanwhile.
    if (staged) remove_quietly(staged->path);
    return std::unexpected(HttpError{404, "session d'upload inconnue"});
  }
  if (!staged) {
    drop_upload(c.upload_id);  // its data file is gone: the session cannot complete
    return std::unexpected(staged.error());
  }
  bool created = false;
  // write_file takes over the staged file and deletes it on failure; the session's request is
  // applied as a client's.
  auto item = write_file(Actor::Client, space, c.request, std::move(*staged), &created);
  // A refused write ends the session too: its parts can never complete.
  drop_upload(c.upload_id);
  if (!item) return std::unexpected(item.error());
  return std::pair{*item, created};
}

}  // namespace vorlix::drive_service
