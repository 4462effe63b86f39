// Shared set-up of the transfer tests: a local drive service with a signed-in
// ApiClient, temporary files, and a small scripted HTTP server for replies the
// drive service would never send (lying ranges, stalled bodies).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "vorlix/api/client.h"
#include "vorlix/api/signin.h"
#include "vorlix/drive_service/service.h"
#include "vorlix/store/mirror.h"

namespace vorlix::api::testing {

inline const std::string kStreamPattern = "/api/v1/drive/files/*/stream/";

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
  std::fclose(f);
}

inline std::string read_file(const std::filesystem::path& path) {
  std::string out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

inline store::UniqueFd open_rw(const std::filesystem::path& path) {
  return store::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
}

inline store::UniqueFd open_ro(const std::filesystem::path& path) {
  return store::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// Deterministic, incompressible-looking bytes.
inline std::string pattern_bytes(std::size_t n, unsigned seed = 1) {
  std::string out(n, '\0');
  std::uint32_t x = 2463534242u ^ seed;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

// A started drive service and an ApiClient signed in to it.
struct DriveFixture {
  explicit DriveFixture(drive_service::Options options = {}) : service(std::move(options)) {
    auto started = service.start();
    if (!started) throw std::runtime_error(started.error());
    http = build_http_client();
    auto session = discover_oidc_config(http, service.base_url());
    if (!session) throw std::runtime_error(session.error().text());
    auto tokens = service.issue_tokens();
    if (!tokens) throw std::runtime_error(tokens.error());
    TokenResponse reply;
    reply.access_token = tokens->access_token;
    reply.refresh_token = tokens->refresh_token;
    reply.expires_in = static_cast<std::uint64_t>(tokens->expires_in);
    auto begun = begin_session(**session, reply);
    if (!begun) throw std::runtime_error(begun.error().text());
    auth = *session;
    api = std::make_unique<ApiClient>(http, service.base_url(), auth, throttle);
  }

  // An ApiClient with this session that sends its requests to `base_url`.
  ApiClient client_for(const std::string& base_url) const { return ApiClient(http, base_url, auth, throttle); }

  // The rate limit would only slow the tests down: requests never wait.
  std::shared_ptr<RequestThrottle> throttle =
      std::make_shared<RequestThrottle>(system_clock(), [](std::chrono::nanoseconds) {});

  drive_service::Service service;
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<AuthSession> auth;
  std::unique_ptr<ApiClient> api;
};

// An HTTP server on 127.0.0.1 that answers every request with the current
// script. Records each request as "METHOD target" and the Range header of each.
class ScriptedServer {
 public:
  using Script = std::function<void(const httplib::Request&, httplib::Response&)>;

  ScriptedServer() {
    const auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Script script;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req.method + " " + req.target);  // as sent, not decoded
        ranges_.push_back(req.has_header("Range") ? req.get_header_value("Range") : std::string("(none)"));
        script = script_;
      }
      // The server would cut the scripted body to the requested range itself;
      // the scripts answer ranges on their own. (The request object is the
      // server's own mutable value.)
      const_cast<httplib::Request&>(req).ranges.clear();
      if (script) script(req, res);
    };
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    server_.Put(".*", handle);
    server_.set_keep_alive_max_count(1);  // no idle connection delays the stop
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ScriptedServer() {
    server_.stop();
    thread_.join();
  }

  void set(Script script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
    ranges_.clear();
    requests_.clear();
  }
  void clear_log() {
    std::lock_guard lock(mu_);
    ranges_.clear();
    requests_.clear();
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> ranges() const {
    std::lock_guard lock(mu_);
    return ranges_;
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  Script script_;
  std::vector<std::string> ranges_;
  std::vector<std::string> requests_;
};

}  // namespace vorlix::api::testing
