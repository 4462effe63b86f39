// A process the replacement tests can kill or run without privileges:
//   replace_child <target> <package-file> [--unprivileged]
//       replaces <target> once; --unprivileged first drops to user 65534
//   replace_child --self <package-file>
//       replaces the running executable twice, as two installations would
// Exit 0 on success, 1 with the error on standard error.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "app/updater/replace.h"

namespace {

std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

bool replaced(const std::filesystem::path& target, const std::string& package) {
  auto done = vorlix::app::replace_executable(target, package);
  if (!done) std::fprintf(stderr, "%s\n", done.error().c_str());
  return done.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string package = read_all(argv[2]);
  if (std::strcmp(argv[1], "--self") == 0) {
    const auto self = vorlix::app::running_executable();
    return replaced(self, package) && replaced(self, package) ? 0 : 1;
  }
  if (argc > 3 && std::strcmp(argv[3], "--unprivileged") == 0 && ::geteuid() == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      return 2;
    }
  }
  return replaced(argv[1], package) ? 0 : 1;
}
