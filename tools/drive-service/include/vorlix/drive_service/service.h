// The local drive service: a small but strict implementation of the drive's
// REST API over plain HTTP on 127.0.0.1, for integration tests, end-to-end
// tests, benchmarks and trying the client without an account.
//
// One `Service` owns an HTTP server (its own thread pool), an SQLite database
// and a content folder under its data directory. Every public member function
// is thread-safe and may be called while requests are being served. Calls that
// act on the drive ("act as another client") go through the same code as the
// HTTP handlers, so they bump `updated_at` and the change feed exactly like a
// write from a second device. Nothing here throws: fallible calls return
// std::expected with a short English error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorlix::drive_service {

struct User {
  std::string sub;  // subject claim and account id
  std::string email;
  std::string name;
  std::string preferred_username;
};

struct Organisation {
  std::string slug;  // the value of the "x-vorlix-tenant" header
  std::string name;
  std::vector<std::string> members;  // user subjects
};

struct Options {
  // Empty: a private temporary folder, removed when the Service is destroyed.
  // Otherwise the database and contents live there and survive a restart.
  std::filesystem::path data_dir;
  // 0: a port chosen by the system.
  std::uint16_t port = 0;
  // The authorisation endpoint redirects at once (as `default_user`) instead
  // of showing its sign-in form.
  bool auto_approve = true;
  // Serve the fault-injection endpoints under "/admin/" (no authorisation;
  // the service only listens on loopback). They answer 403 to a request whose
  // Host is not 127.0.0.1, localhost or [::1] with the service's port, or that
  // carries an Origin: a web page cannot drive them.
  bool admin_endpoint = false;
  std::chrono::seconds access_token_lifetime{3600};
  // A sync anchor older than this gets 410 from the change feed.
  std::chrono::seconds feed_horizon{std::chrono::hours(24 * 30)};
  // Items per feed page: the smaller of this and the request's `limit`.
  std::size_t page_size = 500;
  // Storage limit of each space, in bytes.
  std::uint64_t quota_bytes = 10ull << 30;
  // Part size offered to chunked uploads (accepted range 1..64 MiB).
  std::uint64_t chunk_part_size = 8ull << 20;
  // Non-zero: ids, tokens, codes and anchors come from a generator seeded with
  // this value, so that a run can be replayed.
  std::uint64_t seed = 0;
  // Set: the service clock starts here and moves only by `advance_clock` (plus
  // one microsecond per write, so that every write has its own time).
  // Unset: the system clock.
  std::optional<std::chrono::system_clock::time_point> clock_start;
  // Accounts. The first user is the default one (auto-approved sign-in, test
  // helpers without a user). Defaults to one user "alice".
  std::vector<User> users;
  std::vector<Organisation> organisations;
};

// A space: the personal space of `user` (empty: the default user) when `slug`
// is empty, else the organisation space `slug`.
struct SpaceRef {
  std::string slug;
  std::string user;
};

// One file or folder as the service stores it.
struct Item {
  std::string id;
  bool is_folder = false;
  std::string name;
  std::optional<std::string> parent_id;
  std::string mime_type;  // empty for folders
  std::uint64_t size = 0;
  std::string content_hash;  // lower-case hex SHA-256; empty for folders
  std::string created_at;    // RFC 3339 UTC with microseconds
  std::string updated_at;
  std::optional<std::string> trashed_at;
  std::string role;  // "owner", "editor" or "reader"
};

struct Tokens {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_in = 0;
};

// A canned misbehaviour for the next `count` requests whose method and path
// match. `path` is a pattern over the request path (query excluded) where '*'
// matches any run of characters except '/'; e.g. "/api/v1/drive/files/*/stream/".
// An empty method matches every method.
struct Fault {
  enum class Kind {
    Status,    // answer `status` with `body` (JSON text) instead of serving
    Delay,     // wait `delay` (cut short when the service stops), then serve normally
    Hold,      // wait until `release_held` (or the service stops), then serve normally
    Cut,       // serve normally but close the connection after `cut_after` body bytes
    Oversized, // answer `status` with a JSON body of `oversized_bytes` bytes
    NonUtf8,   // answer `status` with a body that is not UTF-8
  };
  Kind kind = Kind::Status;
  std::string method;
  std::string path;
  int count = 1;
  int status = 500;
  std::string body;  // empty: {"error":"<reason phrase>"}
  // Status: when set, called under the service's lock for each reply's body
  // instead of `body` (a long script without holding every reply at once).
  std::function<std::string()> next_body;
  std::chrono::milliseconds delay{0};
  std::uint64_t cut_after = 0;
  std::uint64_t oversized_bytes = (4u << 20) + 1;

  // Shorthands for the common cases (`method` empty: any method).
  static Fault status_reply(std::string method, std::string path, int status, std::string body = {}, int count = 1) {
    Fault f;
    f.kind = Kind::Status;
    f.method = std::move(method);
    f.path = std::move(path);
    f.status = status;
    f.body = std::move(body);
    f.count = count;
    return f;
  }
  static Fault delayed(std::string method, std::string path, std::chrono::milliseconds delay, int count = 1) {
    Fault f = status_reply(std::move(method), std::move(path), 200, {}, count);
    f.kind = Kind::Delay;
    f.delay = delay;
    return f;
  }
  static Fault held(std::string method, std::string path, int count = 1) {
    Fault f = status_reply(std::move(method), std::move(path), 200, {}, count);
    f.kind = Kind::Hold;
    return f;
  }
  static Fault cut(std::string method, std::string path, std::uint64_t after_bytes, int count = 1) {
    Fault f = status_reply(std::move(method), std::move(path), 200, {}, count);
    f.kind = Kind::Cut;
    f.cut_after = after_bytes;
    return f;
  }
  static Fault oversized(std::string method, std::string path, int status = 200,
                         std::uint64_t bytes = (4u << 20) + 1) {
    Fault f = status_reply(std::move(method), std::move(path), status);
    f.kind = Kind::Oversized;
    f.oversized_bytes = bytes;
    return f;
  }
  static Fault non_utf8(std::string method, std::string path, int status = 200) {
    Fault f = status_reply(std::move(method), std::move(path), status);
    f.kind = Kind::NonUtf8;
    return f;
  }
};

enum class FeedOverride { FullSnapshot, Gone };

class Service {
 public:
  explicit Service(Options options = {});
  ~Service();  // stops the server
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Opens (or creates) the state and listens on 127.0.0.1. Call once.
  std::expected<void, std::string> start();
  // Stops listening and waits for the server threads. Idempotent.
  void stop();
  std::uint16_t port() const;
  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string base_url() const;
  const Options& options() const;

  // Sign-in without a browser: a fresh token pair for `user` (empty: default),
  // as the token endpoint would give after an authorisation-code exchange.
  std::expected<Tokens, std::string> issue_tokens(const std::string& user = {});
  // Every access token issued so far stops being accepted (401).
  void expire_access_tokens();
  // Revokes one refresh token (and the access tokens issued with it).
  void revoke_refresh_token(const std::string& refresh_token);

  // Faults, consumed in the order they were added.
  void inject(Fault fault);
  void clear_faults();
  // Ends every hold: the requests held so far go on and the holds not yet
  // used are dropped (the client may not have sent the request yet). A test
  // holds a request until it has seen, or done, what it needs meanwhile.
  void release_held();
  void force_next_feed(FeedOverride what);
  // While on, a delta leaves out a trashed item whose parent is trashed too:
  // a folder trashed with what it holds is listed as its own record alone,
  // as a service may list it (nothing under a trashed folder has a path).
  void list_trashed_folders_alone(bool on);
  // While on, the feed lists every file without its `content_hash` (null),
  // as a service may list a file; transfers and uploads are unchanged.
  void list_files_without_hash(bool on);
  // While on, the feed and the replies to an upload spell every file's
  // `content_hash` in capitals, as a service may; stored contents and the
  // checks of what is sent are unchanged.
  void list_hashes_in_capitals(bool on);
  // While on, the reply to an upload describes the file with a null
  // `content_hash`, as a service may acknowledge a write.
  void acknowledge_uploads_without_hash(bool on);
  // Number of requests served so far whose method and path match (pattern as in Fault).
  std::size_t request_count(const std::string& method, const std::string& path) const;
  // Waits, up to `bound`, until no request is being handled; answers whether
  // none is. A client that gives up on a request (cancelled, timed out) after
  // sending it whole returns before the service has handled it, whose effect
  // (a file made, say) lands after the client's call returned. A request held
  // by a Hold fault keeps it waiting until released.
  bool wait_for_requests_under_way(std::chrono::milliseconds bound) const;

  // Clock. `now()` is the service time used for timestamps, token expiry,
  // upload-session expiry and the feed horizon.
  std::chrono::system_clock::time_point now() const;
  void advance_clock(std::chrono::seconds by);  // only with Options::clock_start

  // Accounts.
  void add_organisation(Organisation organisation);

  // Acting as another client. Parents are folder ids (nullopt: the root).
  std::expected<Item, std::string> create_folder(const SpaceRef& space, std::optional<std::string> parent,
                                                 const std::string& name);
  std::expected<Item, std::string> create_file(const SpaceRef& space, std::optional<std::string> parent,
                                               const std::string& name, const std::string& content,
                                               const std::string& mime_type = "application/octet-stream");
  std::expected<Item, std::string> edit_file(const SpaceRef& space, const std::string& id,
                                             const std::string& content);
  std::expected<Item, std::string> rename(const SpaceRef& space, const std::string& id, const std::string& name);
  std::expected<Item, std::string> move(const SpaceRef& space, const std::string& id,
                                        std::optional<std::string> parent);
  std::expected<void, std::string> trash(const SpaceRef& space, const std::string& id);
  std::expected<Item, std::string> set_role(const SpaceRef& space, const std::string& id, const std::string& role);
  // Storage limit of a space; `fill_quota` sets it to the bytes already used.
  std::expected<void, std::string> set_quota(const SpaceRef& space, std::uint64_t max_bytes);
  std::expected<void, std::string> fill_quota(const SpaceRef& space);

  // Reading the drive, for assertions.
  std::expected<Item, std::string> item(const SpaceRef& space, const std::string& id) const;
  // Every item of the space, trashed ones included, ordered by id.
  std::expected<std::vector<Item>, std::string> items(const SpaceRef& space) const;
  // The live (not trashed) item at a '/'-separated path from the root, e.g. "Docs/a.txt".
  std::expected<Item, std::string> find(const SpaceRef& space, const std::string& path) const;
  std::expected<std::string, std::string> content(const SpaceRef& space, const std::string& id) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorlix::drive_service
