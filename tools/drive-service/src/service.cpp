#include "vorlix/drive_service/service.h"

#include "db.h"
#include "impl.h"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vorlix::drive_service {

namespace fs = std::filesystem;

namespace {

// The scope given to tokens from issue_tokens. It includes offline_access, so a refresh token is
// minted alongside the access token.
constexpr const char* kFullScope = "openid profile email offline_access";

// Runs `f` under the lock; a database failure becomes an error text.
template <class F>
auto locked(Service::Impl& impl, F&& f) -> decltype(f()) {
  std::lock_guard lock(impl.mu);
  // Before start() no State exists, so every locked helper fails with this text.
  if (!impl.state) return std::unexpected(std::string("service not started"));
  try {
    return f();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

template <class T>
std::expected<T, std::string> text_error(Result<T> r) {
  if (!r) return std::unexpected(r.error().message);
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// An empty slug means a personal space. An empty user picks the default (first) user; otherwise
// find_user matches by sub, username or email. {user "alice"} gives "u:" plus that user's sub, and
// {slug "atelier"} gives "o:atelier" without any check that the organisation exists or of
// membership.
std::expected<SpaceKey, std::string> space_key(const State& state, const SpaceRef& ref) {
  if (ref.slug.empty()) {
    const User* user = ref.user.empty() ? &state.default_user() : state.find_user(ref.user);
    if (!user) return std::unexpected("unknown user " + ref.user);
    return "u:" + user->sub;
  }
  return "o:" + ref.slug;
}

}  // namespace

Service::Service(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Service::~Service() {
  // The server is stopped first, so no handler is still running. The State is then destroyed,
  // closing the database and its lock file, before a temporary folder created by start() is
  // deleted.
  stop();
  impl_->state.reset();
  if (impl_->owns_data_dir) {
    std::error_code ec;
    fs::remove_all(impl_->data_dir, ec);
  }
}

std::expected<void, std::string> Service::start() {
  auto& impl = *impl_;
  if (impl.state) return std::unexpected("already started");
  impl.data_dir = impl.options.data_dir;
  // Without a configured folder, mkdtemp creates a unique one and marks it owned, so only that
  // folder is ever removed by the destructor.
  if (impl.data_dir.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "vorlix-drive-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return std::unexpected("cannot create a temporary data folder");
    impl.data_dir = tmpl;
    impl.owns_data_dir = true;
  }
  auto state = State::open(impl.data_dir, impl.options, impl.clock);
  if (!state) return std::unexpected(state.error());
  impl.state = std::move(*state);
  // Routes are installed once the State is open, so the handlers always find one.
  install_routes(*this, impl);
  // Port 0 binds any free loopback port and returns its number. A fixed port yields itself on
  // success or -1 on failure.
  int port = impl.options.port == 0 ? impl.server.bind_to_any_port("127.0.0.1")
                                    : (impl.server.bind_to_port("127.0.0.1", impl.options.port) ? impl.options.port : -1);
  if (port <= 0) return std::unexpected(fmt::format("cannot listen on 127.0.0.1:{}", impl.options.port));
  impl.port = static_cast<std::uint16_t>(port);
  // The issuer includes the real port, so it can only be set after binding and before the
  // listening thread starts.
  impl.state->set_issuer(impl.base_url() + "/oidc");
  impl.thread = std::thread([&impl] {
    impl.server.listen_after_bind();
    // Lets the wait loop below end even if listen_after_bind returns at once without ever running.
    impl.listen_returned = true;
  });
  // The server's stop() does nothing until its loop runs: without this wait a
  // stop() right after start() would leave the loop running and hang the join.
  while (!impl.server.is_running() && !impl.listen_returned) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

void Service::stop() {
  {
    std::lock_guard lock(impl_->mu);
    // Set under the lock, so handlers that test it under the same mutex see it.
    impl_->stopping = true;
  }
  // A held reply would keep its worker, and so the server's shutdown, waiting.
  impl_->stopped.notify_all();
  // After the first join the thread is no longer joinable, so a second stop(), such as the
  // destructor's, skips the server shutdown.
  if (impl_->thread.joinable()) {
    impl_->server.stop();
    impl_->thread.join();
  }
}

std::uint16_t Service::port() const { return impl_->port; }
std::string Service::base_url() const { return impl_->base_url(); }
const Options& Service::options() const { return impl_->options; }

std::expected<Tokens, std::string> Service::issue_tokens(const std::string& user) {
  return locked(*impl_, [&]() -> std::expected<Tokens, std::string> {
    auto& state = *impl_->state;
    // An empty name picks the default user; otherwise the lookup is by sub, username or email.
    const User* u = user.empty() ? &state.default_user() : state.find_user(user);
    if (!u) return std::unexpected("unknown user " + user);
    // Mints for the client "vorlix-desktop" with the full scope. The reported lifetime is
    // options.access_token_lifetime in its own units.
    auto grant = state.issue(u->sub, kFullScope, "vorlix-desktop");
    return Tokens{grant.access_token, grant.refresh_token, impl_->options.access_token_lifetime.count()};
  });
}

void Service::expire_access_tokens() {
  (void)locked(*impl_, [&]() -> std::expected<void, std::string> {
    impl_->state->expire_access_tokens();
    return {};
  });
}

void Service::revoke_refresh_token(const std::string& refresh_token) {
  (void)locked(*impl_, [&]() -> std::expected<void, std::string> {
    impl_->state->revoke(refresh_token);
    return {};
  });
}

void Service::inject(Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back(std::move(fault));
}

void Service::clear_faults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

void Service::release_held() {
  std::lock_guard lock(impl_->mu);
  // Removes every Hold fault so no new request is held. The counter then lets replies already held
  // see that a release happened, and notify_all wakes them.
  std::erase_if(impl_->faults, [](const Fault& f) { return f.kind == Fault::Kind::Hold; });
  ++impl_->releases;
  impl_->stopped.notify_all();
}

void Service::force_next_feed(FeedOverride what) {
  std::lock_guard lock(impl_->mu);
  impl_->feed_override = what;
}

namespace {

// Sets one of the listing switches, under the lock.
void set_switch(Service::Impl& impl, bool Service::Impl::*which, bool on) {
  std::lock_guard lock(impl.mu);
  impl.*which = on;
}

}  // namespace

void Service::list_trashed_folders_alone(bool on) { set_switch(*impl_, &Impl::trashed_folders_alone, on); }
void Service::list_files_without_hash(bool on) { set_switch(*impl_, &Impl::files_without_hash, on); }
void Service::list_hashes_in_capitals(bool on) { set_switch(*impl_, &Impl::hashes_in_capitals, on); }
void Service::acknowledge_uploads_without_hash(bool on) { set_switch(*impl_, &Impl::acks_without_hash, on); }

std::size_t Service::request_count(const std::string& method, const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  // Each key is "METHOD path". An empty method matches any method, and the path argument is
  // matched against the recorded path with glob_match.
  for (auto& [key, count] : impl_->counts) {
    auto space = key.find(' ');
    if ((method.empty() || key.substr(0, space) == method) && glob_match(path, key.substr(space + 1))) n += count;
  }
  return n;
}

bool Service::wait_for_requests_under_way(std::chrono::milliseconds bound) const {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Polls the atomic counter without the lock once per millisecond. It returns false only if
  // requests are still under way at the deadline.
  while (impl_->under_way.load() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::chrono::system_clock::time_point Service::now() const { return impl_->clock.now(); }

// The State holds a reference to this same clock, so later stamps and expiries see the advanced
// time.
void Service::advance_clock(std::chrono::seconds by) { impl_->clock.advance(by); }

void Service::add_organisation(Organisation organisation) {
  std::lock_guard lock(impl_->mu);
  // Before start the organisation is added to the options, which the State copies when it opens.
  // Afterwards the State replaces the one with the same slug or appends it.
  if (impl_->state)
    impl_->state->add_organisation(std::move(organisation));
  else
    impl_->options.organisations.push_back(std::move(organisation));
}

std::expected<Item, std::string> Service::create_folder(const SpaceRef& space, std::optional<std::string> parent,
                                                        const std::string& name) {
  return locked(*impl_, [&]() -> std::expected<Item, std::string> {
    auto key = space_key(*impl_->state, space);
    if (!key) return std::unexpected(key.error());
    // Actor::Other acts as another client, so roles are not enforced.
    return text_error(impl_->state->create_folder(Actor::Other, *key, parent, name));
  });
}

namespace {

// Writes the content to a fresh staging file with its SHA-256 and size, then hands it to
// write_file, which moves it into the content folder or removes it. It runs under the caller's
// lock.
std::expected<Item, std::string> write_content(Service::Impl& impl, const SpaceRef& space, WriteRequest req,
                                               const std::string& content) {
  auto key = space_key(*impl.state, space);
  if (!key) return std::unexpected(key.error());
  StagedContent staged{impl.state->new_staging_path(), sha256_hex(content), content.size()};
  std::ofstream out(staged.path, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  // The stream is tested after close(), so a failed write or flush is reported before the State
  // sees the file.
  if (!out) return std::unexpected("cannot write " + staged.path.string());
  return text_error(impl.state->write_file(Actor::Other, *key, req, std::move(staged), nullptr));
}

}  // namespace

std::expected<Item, std::string> Service::create_file(const SpaceRef& space, std::optional<std::string> parent,
                                                      const std::string& name, const std::string& content,
                                                      const std::string& mime_type) {
  return locked(*impl_, [&]() -> std::expected<Item, std::string> {
    WriteRequest req;
    req.name = name;
    req.folder = parent;
    // create_file always sends create_only with no file_id and no expected time.
    req.create_only = true;
    req.mime_type = mime_type;
    return write_content(*impl_, space, req, content);
  });
}

std::expected<Item, std::string> Service::edit_file(const SpaceRef& space, const std::string& id,
                                                    const std::string& content) {
  return locked(*impl_, [&]() -> std::expected<Item, std::string> {
    WriteRequest req;
    req.file_id = id;
    auto key = space_key(*impl_->state, space);
    if (!key) return std::unexpected(key.error());
    auto current = impl_->state->get(*key, id);
    // A failed lookup is not an error here. The request keeps WriteRequest's default MIME type,
    // and write_file handles the id.
    if (current) req.mime_type = current->mime_type;
    return write_content(*impl_, space, req, content);
  });
}

std::expected<Item, std::string> Service::rename(const SpaceRef& space, const std::string& id,
                                                 const std::string& name) {
  return locked(*impl_, [&]() -> std::expected<Item, std::string> {
    auto key = space_key(*impl_->state, space);
    if (!key) return std::unexpected(key.error());
    auto current = impl_->state->get(*key, id);
    if (!current) return std::unexpected(current.error().message);
    // Passing the item's own kind as want_folder lets this helper work on files and folders alike.
    // The same pattern is used by move and trash.
    return text_error(impl_->state->rename(Actor::Other, *key, id, current->is_folder, name));
  });
}

std::expected<Item, std::string> Service::move(const SpaceRef& space, const std::string& id,
                                               std::optional<std::string> parent) {
  return locked(*impl_, [&]() -> std::expected<Item, std::string> {
    auto key = space_key(*impl_->state, space);
    if (!key) return std::unexpected(key.error());
    auto current = impl_->state->get(*key, id);
    if (!current) return std::unexpected(current.error().message);
    return text_error(impl_->state->move(Actor::Other, *key, id, current->is_folder, parent));
  });
}

std::expected<void, std::string> Service::trash(const SpaceRef& space, const std::string& id) {
  return locked(*impl_, [&]() -> std::expected<void, std::string> {
    auto key = space_key(*impl_->state, space);
    if (!key) return std::unexpected(key.error());
    auto current = impl_->state->get(*key, id);
    if (!current) return std::unexpected(current.error().message);
    return text_error(impl_->state->trash(Actor::Other, *key, id, current->is_folder));
  });
}

std::expected<Item, std::string> Service::set_role(const SpaceRef& space, const std::string& id,
                                                   const std::string& role) {
  return locked(*impl_, [&]() -> std::expected<Item, std::string> {
    auto key = space_key(*impl_->state, space);
    if (!key) return std::unexpected(key.error());
    return text_error(impl_->state->set_role(*key, id, role));
  });
}

std::expected<void, std::string> Service::set_quota(const SpaceRef& space, std::uint64_t max_bytes) {
  return locked(*impl_, [&]() -> std::expected<void, std::string> {
    auto key = space_key(*impl_->state, space);
    if (!key) return std::unexpected(key.error());
    impl_->state->set_quota(*key, max_bytes);
    return {};
  });
}

std::expected<void, std::string> Service::fill_quota(const SpaceRef& space) {
  return locked(*impl_, [&]() -> std::expected<void, std::string> {
    auto key = space_key(*impl_->state, space);
    if (!key) return std::unexpected(key.error());
    // Sets the maximum to the bytes already used, so the space has no room left beyond its current
    // files.
    impl_->state->set_quota(*key, impl_->state->usage(*key).first);
    return {};
  });
}

std::expected<Item, std::string> Service::item(const SpaceRef& space, const std::string& id) const {
  return locked(*impl_, [&]() -> std::expected<Item, std::string> {
    auto key = space_key(*impl_->state, space);
    if (!key) return std::unexpected(key.error());
    return text_error(impl_->state->get(*key, id));
  });
}

std::expected<std::vector<Item>, std::string> Service::items(const SpaceRef& space) const {
  return locked(*impl_, [&]() -> std::expected<std::vector<Item>, std::string> {
    auto key = space_key(*impl_->state, space);
    if (!key) return std::unexpected(key.error());
    return impl_->state->all_items(*key);
  });
}

std::expected<Item, std::string> Service::find(const SpaceRef& space, const std::string& path) const {
  return locked(*impl_, [&]() -> std::expected<Item, std::string> {
    auto key = space_key(*impl_->state, space);
    if (!key) return std::unexpected(key.error());
    return text_error(impl_->state->find_path(*key, path));
  });
}

std::expected<std::string, std::string> Service::content(const SpaceRef& space, const std::string& id) const {
  return locked(*impl_, [&]() -> std::expected<std::string, std::string> {
    auto key = space_key(*impl_->state, space);
    if (!key) return std::unexpected(key.error());
    auto it = impl_->state->get(*key, id);
    if (!it) return std::unexpected(it.error().message);
    if (it->is_folder) return std::unexpected("not a file");
    // The content file is found by the item's content hash under the State's content folder.
    std::ifstream in(impl_->state->content_path(it->content_hash), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  });
}

}  // namespace vorlix::drive_service
