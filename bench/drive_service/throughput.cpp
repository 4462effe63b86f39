// Stream and upload throughput of a 1 GiB file over loopback, curl being the
// client. Baselines measured in the same run: for the stream, curl reading
// the same bytes from a local file (file://); for the upload, curl sending the
// same parts the same way to a bare server of the same HTTP library that
// discards them. A ratio near 1 means the service adds little to them.
//
//   drive_service_bench [size_in_MiB]   (default 1024)
#include "vorlix/drive_service/service.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::json;
using vorlix::drive_service::Options;
using vorlix::drive_service::Service;

namespace {

// Runs through the shell, so the time includes starting sh and curl. Any non-zero status ends the
// benchmark.
double run_seconds(const std::string& command) {
  auto t0 = std::chrono::steady_clock::now();
  int rc = std::system(command.c_str());
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (rc != 0) {
    std::fprintf(stderr, "command failed (%d): %s\n", rc, command.c_str());
    std::exit(1);
  }
  return s;
}

// Two lowercase hex digits per byte, high nibble first: 0xab gives "ab".
std::string hex(const unsigned char* md, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += d[md[i] >> 4], out += d[md[i] & 15];
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  // Whole MiB only, so every part and block boundary falls on a MiB: 1024 becomes 1073741824
  // bytes.
  const std::uint64_t size = mib << 20;
  // Parts of 64 MiB, the same size given to the service below.
  const std::uint64_t part_size = 64ull << 20;
  fs::path work = fs::temp_directory_path() / ("vorlix-drive-bench-" + std::to_string(::getpid()));
  fs::create_directories(work / "parts");

  // The file, and its parts as separate files for curl -T.
  std::mt19937_64 rng(1);
  // A 1 MiB block from a fixed seed, so every run writes the same bytes.
  std::string block(1 << 20, '\0');
  for (auto& c : block) c = static_cast<char>(rng());
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
  std::ofstream whole(work / "file.bin", std::ios::binary);
  // Rounds up: 1024 MiB makes 16 parts, and 100 MiB makes 2 (64 and 36 MiB).
  std::uint64_t parts = (size + part_size - 1) / part_size;
  for (std::uint64_t n = 1; n <= parts; ++n) {
    std::ofstream part(work / "parts" / std::to_string(n), std::ios::binary);
    // Part n covers bytes from (n-1)·64 MiB up to the next part or the end. Each 1 MiB block goes
    // to the part, the whole file and the hash alike, so all three hold the same bytes in order.
    for (std::uint64_t off = (n - 1) * part_size; off < std::min(size, n * part_size); off += block.size()) {
      block[0] = static_cast<char>(off >> 20);  // no two blocks alike
      part.write(block.data(), static_cast<std::streamsize>(block.size()));
      whole.write(block.data(), static_cast<std::streamsize>(block.size()));
      EVP_DigestUpdate(sha, block.data(), block.size());
    }
  }
  whole.close();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_DigestFinal_ex(sha, md, &md_len);
  EVP_MD_CTX_free(sha);
  // 64 hex characters for SHA-256, sent at init and again at completion.
  std::string hash = hex(md, md_len);

  Options options;
  options.data_dir = work / "service";
  options.chunk_part_size = part_size;
  // The quota leaves room for four copies of the file.
  options.quota_bytes = 4 * size;
  Service service(options);
  if (auto ok = service.start(); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().c_str());
    return 1;
  }
  std::string token = service.issue_tokens()->access_token;
  std::string auth = "Authorization: Bearer " + token;
  httplib::Client client("127.0.0.1", service.port());
  httplib::Headers headers{{"Authorization", "Bearer " + token}};
  // A new file big.bin of `size` bytes, announced with its hash. The reply's upload_id names the
  // upload in every part URL.
  json init = {{"content_hash", hash}, {"content_type", "application/octet-stream"}, {"create_only", true},
               {"expected_updated_at", nullptr}, {"file_id", nullptr}, {"filename", "big.bin"},
               {"folder", nullptr}, {"total_size", size}};
  auto started = client.Post("/api/v1/drive/upload/chunked/init/", headers, init.dump(), "application/json");
  std::string upload_id = json::parse(started->body)["upload_id"];

  // One curl process, one connection, a PUT per part ("-T" would append the
  // file name to a URL ending in '/').
  auto put_command = [&](const std::string& base, const std::string& id) {
    // One curl process: each --next starts a new request that must repeat the options, and curl
    // can reuse the connection. "Expect:" drops the Expect: 100-continue header curl sends before
    // a large body. For 16 parts this makes 16 PUTs, to .../parts/1/ through .../parts/16/.
    std::string put = "curl -sS --fail-with-body -o /dev/null";
    for (std::uint64_t n = 1; n <= parts; ++n)
      put += std::string(n > 1 ? " --next -sS --fail-with-body -o /dev/null" : "") +
             " -X PUT -H 'Expect:' -H 'Content-Type: application/octet-stream' -H '" + auth + "' --data-binary @" +
             (work / "parts" / std::to_string(n)).string() + " " + base + "/api/v1/drive/upload/chunked/" + id +
             "/parts/" + std::to_string(n) + "/";
    return put;
  };
  httplib::Server sink;
  // Reads the whole body and drops it, so the baseline pays for the transfer only.
  sink.Put(".*", [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
    reader([](const char*, std::size_t) { return true; });
    res.set_content("{}", "application/json");
  });
  // The same server serves `size` bytes from memory: the loopback ceiling of
  // this HTTP library and curl.
  sink.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(size, "application/octet-stream",
                             [&](std::size_t, std::size_t want, httplib::DataSink& out) {
                               // Each call hands out at most 1 MiB of the block, whatever the
                               // offset; the library asks again until `size` bytes are sent.
                               std::size_t n = std::min<std::size_t>(want, block.size());
                               return out.write(block.data(), n);
                             });
  });
  // Any free loopback port; the sink then serves from its own thread until stop().
  int sink_port = sink.bind_to_any_port("127.0.0.1");
  std::thread sink_thread([&] { sink.listen_after_bind(); });
  std::string sink_url = "http://127.0.0.1:" + std::to_string(sink_port);
  // The upload id "sink" only fills in the URL, which the catch-all handler accepts.
  double sink_s = run_seconds(put_command(sink_url, "sink"));
  // "/memory" is matched by the catch-all GET handler.
  double memory_s = run_seconds("curl -sf -o /dev/null " + sink_url + "/memory");
  // Stopped and joined before the service's upload, so the two never run at once.
  sink.stop();
  sink_thread.join();
  std::string put = put_command(service.base_url(), upload_id);
  double upload_s = run_seconds(put);

  auto t0 = std::chrono::steady_clock::now();
  // Completion hashes and assembles the whole file before it answers, hence the 600 s read
  // timeout.
  client.set_read_timeout(std::chrono::seconds(600));
  auto done = client.Post("/api/v1/drive/upload/chunked/" + upload_id + "/complete/", headers,
                          json{{"content_hash", hash}}.dump(), "application/json");
  double complete_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Any answer but 201 ends the run.
  if (!done || done->status != 201) {
    std::fprintf(stderr, "completion failed\n");
    return 1;
  }
  std::string id = json::parse(done->body)["id"];

  // curl copying the local file to /dev/null: the stream's first baseline.
  double baseline_s = run_seconds("curl -sf -o /dev/null file://" + (work / "file.bin").string());
  double stream_s = run_seconds("curl -sf -o /dev/null -H '" + auth + "' " + service.base_url() +
                                "/api/v1/drive/files/" + id + "/stream/");

  // Decimal GB/s: 1 GiB in 0.5 s gives 2.15.
  auto rate = [&](double s) { return double(size) / s / 1e9; };
  std::printf("size                      %llu MiB\n", static_cast<unsigned long long>(mib));
  std::printf("baseline curl file://     %6.2f GB/s\n", rate(baseline_s));
  std::printf("baseline GET from memory  %6.2f GB/s\n", rate(memory_s));
  // Times as ratios: a value above 1 means the stream beat that baseline.
  std::printf("stream (GET)              %6.2f GB/s  (%.2f x file://, %.2f x memory)\n", rate(stream_s),
              baseline_s / stream_s, memory_s / stream_s);
  std::printf("baseline curl PUT to sink %6.2f GB/s\n", rate(sink_s));
  std::printf("upload parts (PUT)        %6.2f GB/s  (%.2f x baseline)\n", rate(upload_s), sink_s / upload_s);
  std::printf("completion (hash+assemble)%6.2f GB/s\n", rate(complete_s));
  service.stop();
  // Removes the file, its parts and the service's data folder together.
  fs::remove_all(work);
  return 0;
}
