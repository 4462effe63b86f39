// Helpers for the API client's tests: a small loopback HTTP server for
// wrapper-level behaviour and hand-made sign-in replies, and JWT-shaped tokens.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vorlix/api/auth.h"
#include "vorlix/encoding.h"

namespace vorlix::api::testing {

struct SeenRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;
};

// An httplib server on 127.0.0.1 with a system-chosen port. Register handlers
// on `http` before `start()`. Every request is recorded.
class LocalServer {
 public:
  LocalServer() {
    // Recorded before routing, so before the reply leaves (the body is not read yet).
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      seen_.push_back({req.method, req.path, req.headers});
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  ~LocalServer() {
    stopping = true;
    http.stop();
    if (thread_.joinable()) thread_.join();
  }
  void start() {
    port_ = http.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { http.listen_after_bind(); });
    while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int port() const { return port_; }
  std::string url(std::string_view path = "") const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::size_t count(std::string_view path) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& r : seen_) n += r.path == path;
    return n;
  }
  // Sleeps up to `d`, or less when the server is being stopped.
  void pause(std::chrono::milliseconds d) const {
    for (auto end = std::chrono::steady_clock::now() + d; !stopping && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  httplib::Server http;
  std::atomic<bool> stopping{false};

 private:
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
  int port_ = 0;
  std::thread thread_;
};

// "header.payload.signature" with the claims as payload; the signature is not checked by the client.
inline std::string make_jwt(const nlohmann::json& claims) {
  return fmt::format("{}.{}.c2lnbmF0dXJl", base64url_encode(R"({"alg":"none","typ":"JWT"})"),
                     base64url_encode(claims.dump()));
}

// The process-wide persister can be installed once; tests install this
// forwarder and swap what it forwards to.
class TestPersister {
 public:
  using Fn = std::function<std::expected<void, std::string>(const std::string&, const std::string&)>;
  static void set(Fn fn) {
    install();
    std::lock_guard lock(mu());
    fn_() = std::move(fn);
  }
  static void clear() { set(nullptr); }

 private:
  static void install() {
    static std::once_flag once;
    std::call_once(once, [] {
      set_session_persister([](const std::string& key, const std::string& token) -> std::expected<void, std::string> {
        std::lock_guard lock(mu());
        return fn_() ? fn_()(key, token) : std::expected<void, std::string>();
      });
    });
  }
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static Fn& fn_() {
    static Fn f;
    return f;
  }
};

}  // namespace vorlix::api::testing
