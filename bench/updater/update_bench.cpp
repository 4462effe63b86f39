// Measures the updater's download of a signed package over loopback, with the
// signature verification, against `curl -o` followed by `minisign -V` on the
// same package from the same server in the same run, and the download's peak
// resident memory above the process's level before it. The server runs in a
// child process, so its buffers are not counted. Best of five runs each (the machine may be shared).
// Targets: time ratio ≤ 1.2, peak ≤ package + 16 MiB.
//
// Usage: update_bench [size_mib (default 256)] [folder (default: a new temp folder)]
#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/updater/updater.h"

// The environment handed to each spawned tool, so curl and minisign see this process's PATH.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// Both targets are only printed beside the results; the exit status does not depend on them.
constexpr double kTimeRatioTarget = 1.2;
constexpr double kMemoryMarginMiB = 16.0;

// Returns the value, in kB, of the first line of /proc/self/status that starts with `field`. For
// "VmRSS:   51234 kB", stol skips the spaces and stops at " kB", giving 51234. Returns -1 when no
// line matches.
long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

// Resets VmHWM to the current resident size.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Runs a tool found through PATH, with stdout sent to /dev/null and stderr kept, and waits for it
// to finish. status stays -1 when the spawn fails, so only an exit with code 0 gives true.
bool run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int status = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return status == 0;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string base64(const std::string& bytes) {
  // The encoded length counts a terminating NUL, which is dropped below so the result is only the
  // base64 text.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

// Serves the manifest (naming its own port) and the package file, read 1 MiB
// at a time, until killed. Sends the port through `port_pipe` first.
[[noreturn]] void serve(const std::string& package_path, const std::string& signature, const std::string& version,
                        int port_pipe) {
  httplib::Server server;
  // The system picks the port on loopback, and the manifest names it, so the package URL points
  // back at this same server.
  const int port = server.bind_to_any_port("127.0.0.1");
  // Doubled braces are literal braces in fmt. Under the current platform's key the manifest gives
  // the package URL and the signature, which is the base64 of the whole .minisig file.
  const std::string manifest = fmt::format(
      R"({{"version":"{}","platforms":{{"{}":{{"url":"http://127.0.0.1:{}/package","signature":"{}"}}}}}})", version,
      vorlix::app::current_platform(), port, signature);
  server.Get("/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(manifest, "application/json");
  });
  // Each request opens its own descriptor. The provider and the release callback share it, and the
  // release callback closes it when the response ends.
  server.Get("/package", [&](const httplib::Request&, httplib::Response& res) {
    const auto size = std::filesystem::file_size(package_path);
    auto fd = std::make_shared<int>(::open(package_path.c_str(), O_RDONLY | O_CLOEXEC));
    res.set_content_provider(
        size, "application/octet-stream",
        [fd](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          // Reads at most 1 MiB per call at the requested offset. End of file, a read error or a
          // failed sink write returns false and stops the stream.
          std::string block(std::min<std::size_t>(length, 1 << 20), '\0');
          const ssize_t n = ::pread(*fd, block.data(), block.size(), static_cast<off_t>(offset));
          return n > 0 && sink.write(block.data(), static_cast<std::size_t>(n));
        },
        [fd](bool) { ::close(*fd); });
  });
  (void)!::write(port_pipe, &port, sizeof port);
  // Blocks serving until the parent kills the process. The handlers capture this frame's locals by
  // reference, and those stay valid because the function never returns.
  server.listen_after_bind();
  ::_exit(0);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  const std::size_t size_mib = argc > 1 ? std::stoul(argv[1]) : 256;
  std::string folder = argc > 2 ? argv[2] : "";
  if (folder.empty()) {
    // mkdtemp replaces the trailing XXXXXX in place with a unique name and creates the folder.
    std::string pattern = (std::filesystem::temp_directory_path() / "vorlix-update-bench-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
  }
  if (sodium_init() < 0) return 1;
  const std::string package_path = folder + "/package";
  {
    // The enclosing scope closes the stream, flushing the file, before minisign signs it. Every 1
    // MiB block is fresh random bytes, so the package is exactly size_mib MiB.
    std::string block(1 << 20, '\0');
    std::ofstream out(package_path, std::ios::binary);
    for (std::size_t i = 0; i < size_mib; ++i) {
      randombytes_buf(block.data(), block.size());
      out << block;
    }
  }
  // The run stops with "no update" unless the check offers this version. The same text goes into
  // the signature's trusted comment and the manifest.
  const std::string version = "0.2.0";
  const std::string key_path = folder + "/key.pub";
  // Makes a key pair without a password (-W), overwriting old files (-f), then writes a signature
  // beside the package as package.minisig.
  if (!run({"minisign", "-G", "-W", "-f", "-p", key_path, "-s", folder + "/key.sec"}) ||
      !run({"minisign", "-S", "-s", folder + "/key.sec", "-m", package_path, "-t", "version: " + version})) {
    fmt::print(stderr, "minisign failed\n");
    return 1;
  }

  // The child writes its bound port into this pipe, and the parent's read blocks until it arrives.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return 1;
  const pid_t server = ::fork();
  // The server runs in its own process, so its memory never shows in this process's VmRSS or
  // VmHWM.
  if (server == 0) serve(package_path, base64(read_all(package_path + ".minisig")), version, pipe_fds[1]);
  int port = 0;
  if (::read(pipe_fds[0], &port, sizeof port) != sizeof port) return 1;
  const std::string base = fmt::format("http://127.0.0.1:{}", port);

  // The updater is given the base64 of the whole key.pub file and reads the manifest from the
  // child's server.
  vorlix::app::UpdaterConfig config;
  config.endpoint = base + "/latest.json";
  config.public_key = base64(read_all(key_path));
  config.running_version = "0.1.0-beta.5";
  auto updater = vorlix::app::Updater::create(config);
  if (!updater) return 1;

  // The bests start high so the first round sets both; the memory figure keeps the largest rise
  // seen in any round.
  double best_ours = 1e9, best_tools = 1e9;
  long peak_extra_kib = 0;
  const std::string copy = folder + "/downloaded";
  // Each round times the tools first, then the updater, so the two alternate over the five rounds.
  for (int round = 0; round < 5; ++round) {
    auto start = Clock::now();
    if (!run({"curl", "-s", "-f", "-o", copy, base + "/package"}) ||
        !run({"minisign", "-V", "-p", key_path, "-m", copy, "-x", package_path + ".minisig"})) {
      fmt::print(stderr, "curl or minisign failed\n");
      return 1;
    }
    best_tools = std::min(best_tools, seconds_since(start));
    // Removed so that each curl writes a new file.
    std::filesystem::remove(copy);

    // The peak is reset to the current resident size and the starting level is read right after,
    // so VmHWM minus `before` is the rise during the check and the download only.
    reset_peak_rss();
    const long before = status_kib("VmRSS:");
    start = Clock::now();
    auto update = updater->check();
    // The outer expected carries a failure and the inner optional whether an update is offered;
    // either one stops the run.
    if (!update || !*update) {
      fmt::print(stderr, "check: {}\n", update ? "no update" : update.error());
      return 1;
    }
    auto package = updater->download(**update, [](std::size_t, std::optional<std::uint64_t>) {}, nullptr);
    // The download must be exactly the generated size: 256 MiB is 256 << 20 = 268435456 bytes.
    if (!package || package->size() != size_mib << 20) {
      fmt::print(stderr, "download: {}\n", package ? "wrong size" : package.error().error().text());
      return 1;
    }
    best_ours = std::min(best_ours, seconds_since(start));
    // Example: a start of 40000 kB and a peak of 310000 kB give 270000 kB, about 263.7 MiB, which
    // is package + 7.7 MiB for a 256 MiB package.
    peak_extra_kib = std::max(peak_extra_kib, status_kib("VmHWM:") - before);
  }
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  // Removes the package, the signature, the keys and the folder, including a folder named on the
  // command line.
  std::filesystem::remove_all(folder);

  const double package_mib = static_cast<double>(size_mib);
  const double peak_mib = static_cast<double>(peak_extra_kib) / 1024.0;
  fmt::print("package: {} MiB, signed (prehashed), served from loopback\n", size_mib);
  // Throughput is size over the best time, so 256 MiB in 0.5 s prints 512 MiB/s.
  fmt::print("updater check + download + verify: {:.3f} s ({:.0f} MiB/s)\n", best_ours, package_mib / best_ours);
  fmt::print("curl -o + minisign -V:             {:.3f} s ({:.0f} MiB/s)\n", best_tools, package_mib / best_tools);
  fmt::print("time ratio: {:.2f} (target ≤ {:.1f})\n", best_ours / best_tools, kTimeRatioTarget);
  // The second figure is the rise minus the package size, the amount compared against the 16 MiB
  // margin.
  fmt::print("peak memory above start: {:.1f} MiB = package + {:.1f} MiB (target ≤ package + {:.0f} MiB)\n", peak_mib,
             peak_mib - package_mib, kMemoryMarginMiB);
  return 0;
}
