// Helpers for the updater's tests: child processes, a minisign key made at
// test time by the minisign tool, and a loopback server that publishes a
// manifest and packages.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <spawn.h>
#include <sodium.h>
#include <sys/wait.h>

#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/api_test_support.h"
#include "app/updater/manifest.h"
#include "store/test_util.h"
#include "support/temp_dir.h"

extern char** environ;

namespace vorlix::app::testing {

using store::testing::read_file;
using store::testing::write_file;

// Runs argv[0] (searched in PATH) with `env` added to the environment and its
// standard output dropped; the raw wait status.
inline int run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  std::vector<std::string> environment(env);
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  auto pointers = [](std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (auto& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
  };
  std::vector<std::string> args(argv);
  auto arg_p = pointers(args);
  auto env_p = pointers(environment);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, arg_p[0], &actions, nullptr, arg_p.data(), env_p.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// A minisign key pair made with `minisign -G -W` in its own folder.
class SigningKey {
 public:
  SigningKey() {
    EXPECT_EQ(run_process({"minisign", "-G", "-W", "-p", dir_ / "key.pub", "-s", dir_ / "key.sec"}), 0);
  }
  // What the program's configuration carries: base64 of the public-key file.
  std::string public_key() const { return base64(read_file(dir_ / "key.pub")); }
  // What the manifest carries: base64 of the signature file of `package`, with
  // the trusted comment "version: <version>"; `legacy` signs the package itself.
  std::string sign(const std::string& package, const std::string& version, bool legacy = false) const {
    return base64(signature_file(package, "version: " + version, legacy));
  }
  std::string signature_file(const std::string& package, const std::string& trusted_comment, bool legacy = false) const {
    write_file(dir_ / "package", package);
    std::vector<std::string> argv{"minisign", "-S", "-s", dir_ / "key.sec", "-m", dir_ / "package",
                                  "-x", dir_ / "package.minisig", "-t", trusted_comment};
    if (legacy) argv.emplace_back("-l");
    EXPECT_EQ(run_process(argv), 0);
    return read_file(dir_ / "package.minisig");
  }

 private:
  test::TempDir dir_;
};

// A loopback port whose connections the kernel accepts and nobody ever answers.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

 private:
  int fd_;
  int port_ = 0;
};

// A loopback server with the manifest at "/latest.json" and the package at
// "/package"; both can be changed while it runs.
class UpdateServer {
 public:
  UpdateServer() {
    server.http.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::chrono::milliseconds delay{};
      {
        std::lock_guard lock(mu_);
        manifest_times_.push_back(std::chrono::steady_clock::now());
        delay = manifest_delay_;
      }
      server.pause(delay);
      std::lock_guard lock(mu_);
      res.status = manifest_status_;
      res.set_content(manifest_, "application/json");
    });
    server.http.Get("/package", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.set_content(package_, "application/octet-stream");
    });
    server.http.Get("/chunked", [this](const httplib::Request&, httplib::Response& res) {
      std::string package;
      {
        std::lock_guard lock(mu_);
        package = package_;
      }
      res.set_chunked_content_provider("application/octet-stream",
                                       [package](std::size_t offset, httplib::DataSink& sink) {
                                         const auto n = std::min<std::size_t>(65536, package.size() - offset);
                                         if (n > 0) sink.write(package.data() + offset, n);
                                         if (offset + n == package.size()) sink.done();
                                         return true;
                                       });
    });
    // Announces more than it sends, then closes the connection.
    server.http.Get("/short", [this](const httplib::Request&, httplib::Response& res) {
      std::string package;
      {
        std::lock_guard lock(mu_);
        package = package_;
      }
      res.set_content_provider(package.size() + 100, "application/octet-stream",
                               [package](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset >= package.size()) return false;
                                 sink.write(package.data() + offset, package.size() - offset);
                                 return true;
                               });
    });
    // The manifest and the package trickled at 10 bytes a second, with their
    // length announced or (package only) chunked.
    server.http.Get("/trickle.json", [this](const httplib::Request&, httplib::Response& res) {
      const std::string body = copy(manifest_);
      res.set_content_provider(body.size(), "application/json",
                               [this, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 return trickle(body, offset, sink);
                               });
    });
    server.http.Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
      const std::string body = copy(package_);
      res.set_content_provider(body.size(), "application/octet-stream",
                               [this, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 return trickle(body, offset, sink);
                               });
    });
    server.http.Get("/trickle-chunked", [this](const httplib::Request&, httplib::Response& res) {
      const std::string body = copy(package_);
      res.set_chunked_content_provider("application/octet-stream",
                                       [this, body](std::size_t offset, httplib::DataSink& sink) {
                                         if (offset == body.size()) {
                                           sink.done();
                                           return true;
                                         }
                                         return trickle(body, offset, sink);
                                       });
    });
    // The package with its length announced, sent no faster than the rate
    // set with set_package_rate.
    server.http.Get("/paced", [this](const httplib::Request&, httplib::Response& res) {
      const std::string body = copy(package_);
      std::uint64_t rate = 0;
      {
        std::lock_guard lock(mu_);
        rate = package_rate_;
      }
      const auto start = std::chrono::steady_clock::now();
      res.set_content_provider(body.size(), "application/octet-stream",
                               [this, body, rate, start](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 const auto due = start + std::chrono::milliseconds(offset * 1000 / rate);
                                 server.pause(std::chrono::ceil<std::chrono::milliseconds>(
                                     due - std::chrono::steady_clock::now()));
                                 const std::size_t n = std::min<std::size_t>(16'384, body.size() - offset);
                                 return !server.stopping && sink.write(body.data() + offset, n);
                               });
    });
    server.start();
  }

  std::string url(std::string_view path) const { return server.url(path); }
  void set_manifest(std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    manifest_ = std::move(body);
    manifest_status_ = status;
  }
  // Every manifest reply waits this long first.
  void set_manifest_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    manifest_delay_ = delay;
  }
  // When each manifest request arrived.
  std::vector<std::chrono::steady_clock::time_point> manifest_times() const {
    std::lock_guard lock(mu_);
    return manifest_times_;
  }
  void set_package(std::string bytes) {
    std::lock_guard lock(mu_);
    package_ = std::move(bytes);
  }
  // Bytes a second that "/paced" sends.
  void set_package_rate(std::uint64_t bytes_per_second) {
    std::lock_guard lock(mu_);
    package_rate_ = bytes_per_second;
  }
  // A manifest announcing `version` with this machine's package at `path`.
  std::string manifest_for(const std::string& version, const std::string& signature,
                           const std::string& path = "/package",
                           const std::optional<std::string>& notes = std::nullopt) const {
    nlohmann::json m = {{"version", version},
                        {"platforms", {{current_platform(), {{"url", url(path)}, {"signature", signature}}}}}};
    if (notes) m["notes"] = *notes;
    return m.dump();
  }

  api::testing::LocalServer server;

 private:
  std::string copy(const std::string& field) const {
    std::lock_guard lock(mu_);
    return field;
  }
  // Sends the byte at `offset` after a tenth of a second.
  bool trickle(const std::string& body, std::size_t offset, httplib::DataSink& sink) const {
    server.pause(std::chrono::milliseconds(100));
    return !server.stopping && sink.write(body.data() + offset, 1);
  }

  mutable std::mutex mu_;
  std::string manifest_;
  int manifest_status_ = 200;
  std::chrono::milliseconds manifest_delay_{};
  std::vector<std::chrono::steady_clock::time_point> manifest_times_;
  std::string package_;
  std::uint64_t package_rate_ = 1 << 20;
};

}  // namespace vorlix::app::testing
