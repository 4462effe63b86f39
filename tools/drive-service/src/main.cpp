// vorlix-drive-service --port N --data DIR [--auto-approve] [--admin]
#include "vorlix/drive_service/service.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
  vorlix::drive_service::Options options;
  options.auto_approve = false;
  options.organisations = {{"atelier", "Atelier", {"alice"}}};
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      long port = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) {
        std::fprintf(stderr, "vorlix-drive-service: bad port %s\n", argv[i]);
        return 2;
      }
      options.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--data" && i + 1 < argc) {
      options.data_dir = argv[++i];
    } else if (arg == "--auto-approve") {
      options.auto_approve = true;
    } else if (arg == "--admin") {
      options.admin_endpoint = true;
    } else {
      std::fprintf(stderr, "usage: vorlix-drive-service --port N --data DIR [--auto-approve] [--admin]\n");
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  vorlix::drive_service::Service service(options);
  if (auto started = service.start(); !started) {
    std::fprintf(stderr, "vorlix-drive-service: %s\n", started.error().c_str());
    return 1;
  }
  std::printf("%s\n", service.base_url().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  service.stop();
  return 0;
}
