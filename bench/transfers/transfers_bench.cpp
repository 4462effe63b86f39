// Transfer throughput and memory over loopback, in one run:
//   - download of a 1 GiB file: download_to_file against `curl -o` (same GET),
//     with the flush to disk that every download ends with, and without it
//     (curl does not flush); the flush's own time is given apart;
//   - upload of the same file: upload_file (chunked) against curl sending the
//     same init, part and completion requests;
//   - hash_file against `openssl dgst -sha256` on the same file;
//   - peak memory of the chunked upload, against two parts plus 32 MiB.
// The local drive service runs in a child process, so its buffers are not
// counted in this process's memory. Files live in a folder on tmpfs (default
// /dev/shm) so that the disk does not set the pace; on a disk folder the flush
// writes the whole file out.
//
// Run: build/bench/transfers/transfers_bench [size_mib] [folder] [hash|upload|download...]
// (all three by default; a download alone takes a file uploaded by curl).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "measure.h"
#include "vorlix/api/client.h"
#include "vorlix/api/download.h"
#include "vorlix/api/hash_file.h"
#include "vorlix/api/signin.h"
#include "vorlix/api/upload.h"
#include "vorlix/drive_service/service.h"
#include "vorlix/files.h"
#include "vorlix/json.h"
#include "vorlix/store/store.h"
#include "vorlix/store/upload_sessions.h"
#include "vorlix/time.h"

namespace {

// The flush that ends every download goes through this program's own fsync
// (below), which times it and, while `skip_flush` is set, leaves it out.
bool skip_flush = false;
double flush_seconds = 0;

}  // namespace

// Takes the place of the C library's fsync for the whole program.
extern "C" int fsync(int fd) {
  if (skip_flush) return 0;
  const auto start = std::chrono::steady_clock::now();
  const int result = static_cast<int>(::syscall(SYS_fsync, fd));
  flush_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

namespace {

using namespace vorlix;
using namespace vorlix::bench;
namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1'048'576;
constexpr std::uint64_t kPartSize = 8 * kMiB;  // the service's part size
constexpr int kRounds = 2;                      // the best of each is kept
constexpr int kDownloadRounds = 3;              // each of them three downloads and three by curl

// Wall and processor time (user + system) of a thread or of the waited-for children.
struct Times {
  Steady::time_point wall_at;
  double cpu = 0;

  static Times now(int who) {
    rusage usage {};
    ::getrusage(who, &usage);
    auto secs = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
    return {Steady::now(), secs(usage.ru_utime) + secs(usage.ru_stime)};
  }
  struct Span {
    double wall, cpu;
  };
  Span operator-(const Times& start) const {
    return {std::chrono::duration<double>(wall_at - start.wall_at).count(), cpu - start.cpu};
  }
};

// The best wall time and the best processor time over several runs.
struct Best {
  double wall = 1e9, cpu = 1e9;
  void keep(Times::Span span) {
    wall = std::min(wall, span.wall);
    cpu = std::min(cpu, span.cpu);
  }
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The drive service in a child process: it writes its port and a token pair
// to `report` and serves until `hold` is closed.
struct ServiceProcess {
  pid_t pid = 0;
  std::string base_url;
  api::TokenResponse tokens;
};

ServiceProcess start_service(const fs::path& data_dir) {
  int report[2], hold[2];
  if (::pipe(report) != 0 || ::pipe(hold) != 0) die("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::close(report[0]);
    ::close(hold[1]);
    drive_service::Options options;
    options.data_dir = data_dir;
    options.chunk_part_size = kPartSize;
    drive_service::Service service(options);
    if (!service.start()) ::_exit(2);
    auto tokens = service.issue_tokens();
    if (!tokens) ::_exit(3);
    const std::string line =
        fmt::format("{}\n{}\n{}\n{}\n", service.port(), tokens->access_token, tokens->refresh_token, tokens->expires_in);
    if (::write(report[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
    ::close(report[1]);
    char c;
    while (::read(hold[0], &c, 1) > 0) {
    }
    service.stop();
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(hold[0]);  // hold[1] stays open until this process ends
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(report[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  std::istringstream in(text);
  ServiceProcess p;
  p.pid = pid;
  std::string port, refresh, expires;
  if (!(in >> port >> p.tokens.access_token >> refresh >> expires)) die("the service did not start");
  p.tokens.refresh_token = refresh;
  p.tokens.expires_in = std::stoull(expires);
  p.base_url = "http://127.0.0.1:" + port;
  return p;
}

void write_pattern_file(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string block(kMiB, '\0');
  std::uint32_t x = 2463534242u;
  for (std::uint64_t done = 0; done < size; done += block.size()) {
    for (auto& c : block) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - done)));
  }
}

UniqueFd open_or_die(const fs::path& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, 0600));
  if (!fd.valid()) die("cannot open " + path.string());
  return fd;
}

struct Curl {
  std::string base_url;
  std::string auth;  // "Authorization: Bearer ..."

  // The same requests as the chunked road: init, every part, completion.
  // Returns the new file's id.
  std::string upload(const fs::path& dir, const std::vector<fs::path>& parts, const std::string& name,
                     const std::string& hash, std::uint64_t size, double& elapsed) const {
    api::UploadTarget target{name, hash, {}, {}, {}};
    const fs::path init_body = dir / "init.json", reply = dir / "reply.json";
    std::ofstream(init_body) << api::chunked_init_body(target, size);
    const auto start = Steady::now();
    run({"curl", "-sS", "--fail", "-X", "POST", "-H", auth, "-H", "Content-Type: application/json", "--data-binary",
         "@" + init_body.string(), base_url + "/api/v1/drive/upload/chunked/init/"},
        reply.string());
    auto init = api::parse_chunked_init(json::parse(slurp(reply)).value());
    if (!init) die("curl init: " + init.error().text());
    // One curl process for every part (reusing its connection). `-T` streams
    // each part from its file as it sends it (`--data-binary @file` would load
    // every part before the first request); `--request-target` gives the
    // part's path, since `-T` adds the file name to a URL that ends with '/'.
    std::vector<std::string> put{"curl"};
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) put.push_back("--next");
      put.insert(put.end(), {"-sS", "--fail", "-T", parts[i].string(), "-H", auth, "-H",
                             "Content-Type: application/octet-stream", "-H", "Expect:", "--request-target",
                             fmt::format("/api/v1/drive/upload/chunked/{}/parts/{}/", init->upload_id, i + 1),
                             base_url + "/parts"});
    }
    run(put);
    run({"curl", "-sS", "--fail", "-X", "POST", "-H", auth, "-H", "Content-Type: application/json", "--data-binary",
         fmt::format(R"({{"content_hash":"{}"}})", hash),
         fmt::format("{}/api/v1/drive/upload/chunked/{}/complete/", base_url, init->upload_id)},
        reply.string());
    elapsed = seconds_since(start);
    auto ack = api::parse_write_ack(json::parse(slurp(reply)).value());
    if (!ack) die("curl completion: " + ack.error().text());
    return ack->id;
  }

  double download(const std::string& id, const fs::path& out) const {
    return run({"curl", "-sS", "--fail", "-H", auth, "-o", out.string(),
                fmt::format("{}/api/v1/drive/files/{}/stream/", base_url, id)});
  }
};

void report(const char* what, double ours_mib_s, double baseline_mib_s, const char* baseline, double target) {
  const double ratio = ours_mib_s / baseline_mib_s;
  std::printf("%-10s ours %8.1f MiB/s   %-22s %8.1f MiB/s   ratio %.2f (target >= %.1f) %s\n", what, ours_mib_s,
              baseline, baseline_mib_s, ratio, target, ratio >= target ? "ok" : "BELOW TARGET");
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t size = (argc > 1 ? std::stoull(argv[1]) : 1024) * kMiB;
  const fs::path root = fs::path(argc > 2 ? argv[2] : "/dev/shm") / fmt::format("vorlix-transfers-bench-{}", ::getpid());
  const std::set<std::string> parts_wanted(argv + std::min(argc, 3), argv + argc);
  auto wanted = [&](const char* part) { return parts_wanted.empty() || parts_wanted.contains(part); };
  fs::create_directories(root / "parts");
  // Forked before any thread exists in this process.
  const ServiceProcess service = start_service(root / "service");

  auto http = api::build_http_client();
  auto session = api::discover_oidc_config(http, service.base_url);
  if (!session) die(session.error().text());
  if (auto begun = api::begin_session(**session, service.tokens); !begun) die(begun.error().text());
  // The request throttle (4 per second after a burst of 24) would cap the
  // chunked road at 4 parts a second; curl has none, so it is left out here.
  auto throttle = std::make_shared<api::RequestThrottle>(system_clock(), [](std::chrono::nanoseconds) {});
  api::ApiClient client(http, service.base_url, *session, throttle);
  const Curl curl{service.base_url, "Authorization: Bearer " + service.tokens.access_token};
  auto db = store::open_store((root / "sync.db").string());
  if (!db) die(db.error().text());

  const fs::path source = root / "source.bin";
  write_pattern_file(source, size);
  std::vector<fs::path> parts;
  {
    std::ifstream in(source, std::ios::binary);
    std::string buffer(kPartSize, '\0');
    for (std::uint64_t offset = 0; offset < size; offset += kPartSize) {
      const auto n = std::min<std::uint64_t>(kPartSize, size - offset);
      in.read(buffer.data(), static_cast<std::streamsize>(n));
      parts.push_back(root / "parts" / fmt::format("{}", parts.size() + 1));
      std::ofstream(parts.back(), std::ios::binary).write(buffer.data(), static_cast<std::streamsize>(n));
    }
  }
  std::printf("file: %.0f MiB on %s, parts of %llu MiB, service in process %d\n", double(size) / kMiB,
              root.parent_path().c_str(), static_cast<unsigned long long>(kPartSize / kMiB), service.pid);
  const double mib = double(size) / kMiB;

  // Hashing.
  double ours_hash = 1e9, openssl_hash = 1e9;
  std::string hash;
  for (int r = 0; r < (wanted("hash") ? kRounds : 1); ++r) {
    openssl_hash = std::min(openssl_hash, run({"openssl", "dgst", "-sha256", source.string()}));
    const auto start = Steady::now();
    auto h = api::hash_file(open_or_die(source, O_RDONLY), {});
    ours_hash = std::min(ours_hash, seconds_since(start));
    if (!h) die(h.error().text());
    hash = *h;
  }
  if (wanted("hash")) report("hash", mib / ours_hash, mib / openssl_hash, "openssl dgst -sha256", 0.9);

  // Upload: curl, then ours, alternately; each round a new remote file.
  std::string remote_id;
  if (wanted("upload")) {
    struct stat st {};
    ::stat(source.c_str(), &st);
    double ours_up = 1e9, curl_up = 1e9;
    std::uint64_t peak_extra = 0;
    for (int r = 0; r < kRounds; ++r) {
      double elapsed = 0;
      remote_id = curl.upload(root, parts, fmt::format("curl-{}.bin", r), hash, size, elapsed);
      curl_up = std::min(curl_up, elapsed);

      auto fd = open_or_die(source, O_RDONLY);
      api::UploadSource src{fd.get(), "source.bin", size, timespec_to_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
      api::UploadTarget target{fmt::format("ours-{}.bin", r), hash, {}, {}, {}};
      const std::uint64_t before = status_kib("VmRSS:") * 1024;
      reset_peak_rss();
      const auto start = Steady::now();
      auto ack = api::upload_file(client, **db, src, target);
      ours_up = std::min(ours_up, seconds_since(start));
      if (!ack) die("upload: " + ack.error().failure().debug());
      peak_extra = std::max(peak_extra, status_kib("VmHWM:") * 1024 - before);
    }
    report("upload", mib / ours_up, mib / curl_up, "curl (same requests)", 0.9);
    const double budget = double(2 * kPartSize + 32 * kMiB);
    std::printf("memory     chunked upload peak %.1f MiB above its start (target <= %.0f MiB: two parts + 32 MiB) %s\n",
                double(peak_extra) / kMiB, budget / kMiB, double(peak_extra) <= budget ? "ok" : "ABOVE TARGET");
  }

  // Download of the file curl uploaded: curl, then ours without the flush,
  // with it, and with it and the expected hash (the check reads the whole file
  // once more). Each is the best of its rounds, in wall time and in processor
  // time (the machine may be busy with other work: the second is steadier).
  // Every run starts with the folder's file system synced, so that none pays
  // for the writing-out of the one before, and each of ours follows one of
  // curl's: on a disk folder the run after curl's was seen to be slower
  // whichever it was.
  if (wanted("download")) {
    if (remote_id.empty()) {
      double elapsed = 0;
      remote_id = curl.upload(root, parts, "curl.bin", hash, size, elapsed);
    }
    const UniqueFd folder = open_or_die(root, O_RDONLY | O_DIRECTORY);
    Best by_curl, unflushed, flushed, checked;
    double flush = 1e9;
    const fs::path curl_out = root / "curl.out", ours_out = root / "ours.out";
    auto ours = [&](Best& best, const std::optional<std::string>& expected, bool flushing) {
      ::syncfs(folder.get());
      skip_flush = !flushing;
      flush_seconds = 0;
      const Times start = Times::now(RUSAGE_THREAD);
      auto got = api::download_to_file(client, remote_id, expected, size, {}, open_or_die(ours_out, O_RDWR | O_CREAT));
      best.keep(Times::now(RUSAGE_THREAD) - start);
      skip_flush = false;
      if (!got) die("download: " + got.error().error().text());
      if (flushing) flush = std::min(flush, flush_seconds);
      fs::remove(ours_out);
    };
    auto by_curl_then_ours = [&](Best& best, const std::optional<std::string>& expected, bool flushing) {
      ::syncfs(folder.get());
      const Times start = Times::now(RUSAGE_CHILDREN);
      curl.download(remote_id, curl_out);
      by_curl.keep(Times::now(RUSAGE_CHILDREN) - start);
      fs::remove(curl_out);
      ours(best, expected, flushing);
    };
    for (int r = 0; r < kDownloadRounds; ++r) {
      by_curl_then_ours(unflushed, std::nullopt, false);
      by_curl_then_ours(flushed, std::nullopt, true);
      by_curl_then_ours(checked, hash, true);
    }
    report("download", mib / unflushed.wall, mib / by_curl.wall, "curl -o", 0.8);
    std::printf("           without the flush, which curl does not do; processor time %.2f x curl's\n",
                unflushed.cpu / by_curl.cpu);
    std::printf("           with the flush: ours %.1f MiB/s (ratio %.2f), the flush alone %.0f ms\n",
                mib / flushed.wall, by_curl.wall / flushed.wall, flush * 1e3);
    std::printf("           with the flush and the hash check: ours %.1f MiB/s (ratio %.2f), processor time %.2f x "
                "curl's\n",
                mib / checked.wall, by_curl.wall / checked.wall, checked.cpu / by_curl.cpu);
  }

  fs::remove_all(root);
  return 0;
}
