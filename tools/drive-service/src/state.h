// The service's state: accounts, sign-in grants and tokens, the drive of each
// space, the change feed and chunked upload sessions, in one SQLite database
// plus a content folder (files named by their SHA-256) under the data folder.
//
// Not thread-safe: the owner serialises every call (the HTTP handlers and the
// test helpers share one mutex). Content files are immutable once written, so
// they are read without that lock. Fallible calls return an HttpError: the
// status and "error" text a request gets for it.
#pragma once

#include "support.h"
#include "vorlix/drive_service/service.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

struct sqlite3;

namespace vorlix::drive_service {

struct HttpError {
  int status = 400;
  std::string message;
  Json extra = Json::object();  // members added beside "error" (e.g. "current")
};
template <class T>
using Result = std::expected<T, HttpError>;

// "u:<sub>" for a personal space, "o:<slug>" for an organisation space.
using SpaceKey = std::string;

// Who acts: a request of a signed-in client (roles enforced) or the test
// helpers acting as another client (roles not enforced).
enum class Actor { Client, Other };

struct WriteRequest {
  std::string name;
  std::optional<std::string> folder;
  std::optional<std::string> file_id;
  std::optional<std::string> expected_updated_at;
  bool create_only = false;
  std::string mime_type = "application/octet-stream";
};

// Content received into a staging file, with its hash and size.
struct StagedContent {
  std::filesystem::path path;
  std::string sha256;
  std::uint64_t size = 0;
};

struct TokenGrant {
  std::string access_token;
  std::string refresh_token;  // empty without offline_access
  std::string scope;
};

struct AccessClaims {
  std::string sub;
};

struct FeedRequest {
  std::optional<std::string> modified_since;
  std::optional<std::string> cursor;
  std::size_t limit = 500;
  bool force_full = false;
  bool trashed_folders_alone = false;  // a delta leaves out a trashed item whose parent is trashed
  bool files_without_hash = false;     // files are listed with a null content_hash
  bool hashes_in_capitals = false;     // files' content_hash is spelled in capitals
};

class State {
 public:
  static std::expected<std::unique_ptr<State>, std::string> open(const std::filesystem::path& dir,
                                                                 const Options& options, Clock& clock);
  ~State();

  const Options& options() const { return options_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Accounts.
  const User* find_user(std::string_view sub) const;  // by sub, preferred_username or email
  const User& default_user() const { return users_.front(); }
  void add_organisation(Organisation org);
  Result<SpaceKey> space_for(const std::string& sub, const std::optional<std::string>& tenant) const;
  Json account_json(const User& user) const;

  // Sign-in. The issuer is "<base url>/oidc", known once the port is.
  void set_issuer(std::string issuer) { issuer_ = std::move(issuer); }
  const std::string& issuer() const { return issuer_; }
  std::string new_code(const std::string& sub, const std::string& client_id, const std::string& redirect_uri,
                       const std::string& challenge, const std::string& scope);
  Result<TokenGrant> redeem_code(const std::string& code, const std::string& client_id,
                                 const std::string& redirect_uri, const std::string& verifier);
  Result<TokenGrant> refresh(const std::string& refresh_token, const std::string& client_id);
  TokenGrant issue(const std::string& sub, const std::string& scope, const std::string& client_id);
  void revoke(const std::string& refresh_token);
  void expire_access_tokens();
  Result<AccessClaims> check_access_token(std::string_view token);

  // Drive. Ids of items outside the space read as not found.
  Result<Item> get(const SpaceKey& space, const std::string& id) const;
  std::vector<Item> all_items(const SpaceKey& space) const;
  Result<Item> find_path(const SpaceKey& space, const std::string& path) const;
  std::vector<Item> top_folders(const SpaceKey& space) const;
  Result<Item> create_folder(Actor actor, const SpaceKey& space, const std::optional<std::string>& parent,
                             const std::string& name);
  // `want_folder`: the kind the path named (files/ or folders/).
  Result<Item> rename(Actor actor, const SpaceKey& space, const std::string& id, bool want_folder,
                      const std::string& name);
  Result<Item> move(Actor actor, const SpaceKey& space, const std::string& id, bool want_folder,
                    const std::optional<std::string>& parent);
  Result<void> trash(Actor actor, const SpaceKey& space, const std::string& id, bool want_folder);
  Result<Item> set_role(const SpaceKey& space, const std::string& id, const std::string& role);
  // Creates or replaces a file with staged content (moved into the content
  // folder on success, removed otherwise). `created` tells which.
  Result<Item> write_file(Actor actor, const SpaceKey& space, const WriteRequest& request, StagedContent content,
                          bool* created);
  // Used and max bytes. Used is the size of the space's live (not trashed)
  // files, kept up to date by every write rather than summed on each call.
  std::pair<std::uint64_t, std::uint64_t> usage(const SpaceKey& space);
  void set_quota(const SpaceKey& space, std::uint64_t max_bytes);
  std::filesystem::path content_path(const std::string& sha256) const;
  std::filesystem::path new_staging_path();

  Result<Json> feed(const SpaceKey& space, const FeedRequest& request);

  // Chunked uploads.
  Result<Json> init_upload(const SpaceKey& space, const std::string& sub, const WriteRequest& request,
                           const std::string& content_hash, std::uint64_t total_size);
  // A session's parts are written at their offsets into one data file, so
  // that completion only hashes it and moves it into the content folder.
  struct PartSlot {
    std::filesystem::path data;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  // Checks that part `n` belongs to a live session of this caller; forgets
  // any earlier copy of it (its bytes are about to be overwritten).
  Result<PartSlot> begin_part(const SpaceKey& space, const std::string& sub, const std::string& upload_id,
                              std::uint64_t n);
  // Records part `n` as received whole.
  void accept_part(const std::string& upload_id, std::uint64_t n);
  // Completion in three steps, so that the parts are assembled without the
  // owner's lock: plan (checks the session and the hash), assemble (files
  // only; call without the lock), finish (writes the file, ends the session).
  struct Completion {
    std::string upload_id;
    WriteRequest request;
    std::string content_hash;  // lower case
    std::filesystem::path data;  // the session's data file, moved to the staging folder
    std::uint64_t total_size = 0;
  };
  Result<Completion> plan_completion(const SpaceKey& space, const std::string& sub, const std::string& upload_id,
                                     const std::string& content_hash);
  static Result<StagedContent> assemble(const Completion& completion);
  Result<std::pair<Item, bool>> finish_completion(const SpaceKey& space, const std::string& sub,
                                                  const Completion& completion, Result<StagedContent> staged);

  // `hash_in_capitals`: a file's content_hash spelled in upper case.
  static Json item_json(const Item& item, bool hash_in_capitals = false);

 private:
  State(const std::filesystem::path& dir, const Options& options, Clock& clock);
  std::expected<void, std::string> init_schema();
  std::string stamp();
  std::string open_session(const std::string& sub);
  TokenGrant mint(const std::string& sub, const std::string& scope, const std::string& client_id,
                  const std::string& sid);
  std::int64_t next_seq();
  void save_meta();
  Result<Item> live(const SpaceKey& space, const std::string& id) const;
  Result<std::optional<Item>> writable_folder(Actor actor, const SpaceKey& space,
                                              const std::optional<std::string>& parent) const;
  Result<void> check_name(const SpaceKey& space, const std::optional<std::string>& parent, const std::string& name,
                          const std::string& except_id) const;
  // Writes one item and moves its space's used bytes by what the write
  // changed. Call inside a transaction, so that both stay in step.
  void store(const SpaceKey& space, const Item& item);
  // Writes one item and the counters in one transaction.
  void save_item(const SpaceKey& space, const Item& item);
  std::uint64_t quota_of(const SpaceKey& space);
  struct Upload;
  std::optional<Upload> load_upload(const std::string& id) const;
  Result<Upload> live_upload(const SpaceKey& space, const std::string& sub, const std::string& id);
  std::filesystem::path data_path(const std::string& upload_id) const;
  void drop_upload(const std::string& id);

  std::filesystem::path dir_;
  Options options_;
  Clock& clock_;
  IdSource ids_;
  sqlite3* db_ = nullptr;
  int lock_fd_ = -1;
  std::vector<User> users_;
  std::vector<Organisation> orgs_;
  std::string secret_;
  std::string issuer_;
  std::int64_t seq_ = 0;
  std::int64_t jti_ = 0;
  std::int64_t jti_floor_ = 0;
  TimePoint last_time_{};  // of the latest write
};

}  // namespace vorlix::drive_service
