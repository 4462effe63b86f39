// Writing file contents: the simple (multipart) upload and the chunked upload
// sessions (init, parts written straight to the session's data file, and
// completion, whose assembly runs without the lock).
#include "http.h"
#include "multipart.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>

namespace vorlix::drive_service::http {

namespace {

namespace fs = std::filesystem;

// 64 MiB plus 64 KiB, 67174400 bytes, is the most read_body accepts for a whole multipart body.
constexpr std::size_t kSimpleUploadLimit = (64u << 20) + (64u << 10);

// Hashes and writes bytes into a new staging file.
Result<StagedContent> stage(Ctx& c, std::string_view data) {
  StagedContent staged;
  {
    // The lock is held only to get a fresh staging path; writing and hashing run without it.
    std::lock_guard lock(c.impl.mu);
    staged.path = c.state().new_staging_path();
  }
  // Mode x makes fopen fail if the path already exists, so an existing file is never overwritten.
  std::FILE* f = std::fopen(staged.path.c_str(), "wbx");
  if (!f) return std::unexpected(HttpError{500, "écriture impossible"});
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose runs even after a short write, and either failure removes the partial file before
  // returning 500.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    std::error_code ec;
    fs::remove(staged.path, ec);
    return std::unexpected(HttpError{500, "écriture impossible"});
  }
  staged.sha256 = sha256_hex(data);
  staged.size = data.size();
  return staged;
}

// The acknowledgement of a write, as the listing switches spell it. Called
// with the lock held.
Reply write_reply(Ctx& c, const Result<Item>& item, bool created) {
  if (!item) return error_reply(item.error());
  // The listing switches shape the acknowledgement: hashes_in_capitals is passed to item_json, and
  // acks_without_hash replaces content_hash with null.
  Json ack = State::item_json(*item, c.impl.hashes_in_capitals);
  if (c.impl.acks_without_hash) ack["content_hash"] = nullptr;
  return json_reply(created ? 201 : 200, ack);
}

Reply upload_simple(Ctx& c) {
  if (auto ok = no_query(c); !ok) return error_reply(ok.error());
  // The body is read, parsed, checked against its declared hash and staged, all before the caller
  // is authorised inside with_caller.
  auto boundary = multipart_boundary(c.content_type);
  if (!boundary) return error_reply(415, "Content-Type multipart/form-data avec boundary attendu");
  auto body = read_body(c, kSimpleUploadLimit);
  if (!body) return error_reply(body.error());
  auto form = parse_upload_form(*body, *boundary);
  if (!form) return error_reply(400, form.error());
  // The computed hash is compared with the declared content_hash after lowercasing it; a mismatch
  // is a 400 and nothing is staged.
  if (sha256_hex(form->content) != lower_ascii(form->content_hash))
    return error_reply(400, "le contenu reçu ne correspond pas à content_hash");
  auto staged = stage(c, form->content);
  if (!staged) return error_reply(staged.error());
  WriteRequest req;
  req.name = form->filename;
  req.folder = form->folder;
  req.file_id = form->file_id;
  req.expected_updated_at = form->expected_updated_at;
  req.create_only = form->create_only;
  return with_caller(c, [&](const Caller& who) {
    bool created = false;
    auto item = c.state().write_file(Actor::Client, who.space, req, std::move(*staged), &created);
    return write_reply(c, item, created);
  });
}

Reply chunk_init(Ctx& c) {
  if (auto ok = no_query(c); !ok) return error_reply(ok.error());
  static const std::initializer_list<std::string_view> kMembers = {
      "content_hash", "content_type", "create_only", "expected_updated_at", "file_id", "filename", "folder",
      "total_size"};
  // All eight members are both allowed and required; the nullable ones may be null but not absent.
  auto j = json_body(c, kMembers, kMembers);
  if (!j) return error_reply(j.error());
  auto hash = string_member(*j, "content_hash");
  auto type = string_member(*j, "content_type");
  auto name = string_member(*j, "filename");
  auto expected = nullable_string_member(*j, "expected_updated_at");
  auto file_id = nullable_string_member(*j, "file_id");
  auto folder = nullable_string_member(*j, "folder");
  for (auto* r : {&hash, &type, &name})
    if (!*r) return error_reply(r->error());
  for (auto* r : {&expected, &file_id, &folder})
    if (!*r) return error_reply(r->error());
  if (!is_hex64(*hash)) return error_reply(400, "content_hash doit être un SHA-256 hexadécimal");
  if (!j->at("create_only").is_boolean()) return error_reply(400, "create_only doit être un booléen");
  // total_size must be a JSON unsigned integer; 0 passes, while -1 and 1.5 are refused.
  if (!j->at("total_size").is_number_unsigned()) return error_reply(400, "total_size doit être un entier positif");
  bool create_only = j->at("create_only").get<bool>();
  // create_only must be true exactly when file_id and expected_updated_at are both null: both null
  // needs true, and a file_id with create_only true is refused.
  if (create_only != (!*file_id && !*expected))
    return error_reply(400, "create_only incohérent avec file_id et expected_updated_at");
  WriteRequest req;
  req.name = *name;
  req.folder = *folder;
  req.file_id = *file_id;
  req.expected_updated_at = *expected;
  req.create_only = create_only;
  req.mime_type = type->empty() ? "application/octet-stream" : *type;
  return with_caller(c, [&](const Caller& who) {
    auto r = c.state().init_upload(who.space, who.sub, req, *hash, j->at("total_size").get<std::uint64_t>());
    return r ? json_reply(201, *r) : error_reply(r.error());
  });
}

Reply chunk_part(Ctx& c) {
  if (auto ok = no_query(c); !ok) return error_reply(ok.error());
  if (!media_type_is(c.content_type, "application/octet-stream"))
    return error_reply(415, "Content-Type application/octet-stream attendu");
  std::uint64_t n = 0;
  // The session comes from path segment seg(6) and the part number from seg(8); the number must be
  // decimal text consumed whole, so "3a" and "+3" give 400.
  const std::string& number = c.seg(8);
  auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  if (number.empty() || ec != std::errc() || p != number.data() + number.size())
    return error_reply(400, "numéro de part invalide");
  State::PartSlot slot;
  {
    // Under the lock the caller is authorised, and begin_part yields the session's data file with
    // this part's offset and length; the bytes are written after the lock is released.
    std::lock_guard lock(c.impl.mu);
    auto caller = authorize(c);
    if (!caller) return refusal(caller.error());
    auto begun = c.state().begin_part(caller->space, caller->sub, c.seg(6), n);
    if (!begun) return error_reply(begun.error());
    slot = *begun;
  }
  // There is no O_CREAT, so the data file must already exist; otherwise the session is reported
  // unknown.
  int fd = ::open(slot.data.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return error_reply(404, "session d'upload inconnue");
  // Received bytes are gathered into large writes at the part's offset.
  std::vector<char> buffer;
  buffer.reserve(1 << 20);
  std::uint64_t got = 0, written = 0;
  bool too_long = false, write_failed = false;
  // flush writes the buffer at slot.offset + written and loops over partial writes: with offset
  // 8388608, after one 1 MiB flush the next write starts at 9437184.
  auto flush = [&] {
    for (std::size_t done = 0; done < buffer.size();) {
      ssize_t w = pwrite(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(slot.offset + written));
      if (w <= 0) return false;
      done += static_cast<std::size_t>(w);
      written += static_cast<std::uint64_t>(w);
    }
    buffer.clear();
    return true;
  };
  c.body_read = true;
  bool ok = c.reader && (*c.reader)([&](const char* data, std::size_t len) {
    // A chunk that would go past slot.length stops reading at once, so the rest of the body stays
    // unread, and the reply then asks for the connection to be closed.
    if (got + len > slot.length) {
      too_long = true;
      return false;
    }
    got += len;
    buffer.insert(buffer.end(), data, data + len);
    if (buffer.size() >= (1u << 20) && !flush()) {
      write_failed = true;
      return false;
    }
    return true;
  });
  // The last partial buffer is written only when reading ended normally; fd is closed in every
  // case before any reply.
  if (ok && !write_failed) write_failed = !flush();
  bool closed = ::close(fd) == 0;
  if (write_failed || !closed) return error_reply(500, "écriture de la part impossible");
  // A missing reader, a failed read or a short part, such as 900 of 1000 bytes, is a 400; write
  // and close failures were already answered with 500.
  if (too_long || !ok || got != slot.length) {
    Reply r = error_reply(400, fmt::format("la part {} doit faire {} octets", n, slot.length));
    if (too_long) r.headers.emplace("Connection", "close");
    return r;
  }
  {
    std::lock_guard lock(c.impl.mu);
    c.state().accept_part(c.seg(6), n);
  }
  return json_reply(200, {{"part_number", n}, {"size", got}});
}

Reply chunk_complete(Ctx& c) {
  if (auto ok = no_query(c); !ok) return error_reply(ok.error());
  auto j = json_body(c, {"content_hash"}, {"content_hash"});
  if (!j) return error_reply(j.error());
  auto hash = string_member(*j, "content_hash");
  if (!hash) return error_reply(hash.error());
  Caller who;
  State::Completion plan;
  {
    std::lock_guard lock(c.impl.mu);
    auto caller = authorize(c);
    if (!caller) return refusal(caller.error());
    who = *caller;
    // The completion plan is made under the lock and the caller is copied out, so assembly can run
    // unlocked.
    auto planned = c.state().plan_completion(who.space, who.sub, c.seg(6), *hash);
    if (!planned) return error_reply(planned.error());
    plan = std::move(*planned);
  }
  // Assembly runs without mu; the lock is taken again for finish_completion and for write_reply,
  // which expects it held.
  auto staged = State::assemble(plan);
  std::lock_guard lock(c.impl.mu);
  auto r = c.state().finish_completion(who.space, who.sub, plan, std::move(staged));
  if (!r) return error_reply(r.error());
  return write_reply(c, r->first, r->second);
}

}  // namespace

std::vector<Route> upload_routes() {
  return {
      {"POST", "/api/v1/drive/upload/", upload_simple},
      {"POST", "/api/v1/drive/upload/chunked/init/", chunk_init},
      {"PUT", "/api/v1/drive/upload/chunked/*/parts/*/", chunk_part},
      {"POST", "/api/v1/drive/upload/chunked/*/complete/", chunk_complete},
  };
}

}  // namespace vorlix::drive_service::http
