/*
 * Works out this device's name from HOSTNAME, then COMPUTERNAME, then the output of the hostname
 * command, falling back to the default name. device_name reads both variables first and passes
 * run_hostname_command as the fallback, which device_name_from calls only when neither variable is
 * set and valid UTF-8.
 */
#include "app/sync_service/device_name.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "vorlix/unicode.h"

extern char** environ;

namespace vorlix::app {

namespace {

// A variable that is unset or not valid UTF-8 counts as absent, so the search moves on to the next
// source.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string trimmed_host(std::string_view text) {
  std::string host(trim_white_space(text));
  constexpr std::string_view kLocal = ".local";
  while (host.ends_with(kLocal)) host.resize(host.size() - kLocal.size());
  return host;
}

}  // namespace

std::string device_name_from(const std::optional<std::string>& hostname, const std::optional<std::string>& computername,
                             const std::function<std::optional<std::string>()>& run_hostname) {
  std::string name;
  if (hostname) {
    name = *hostname;
  } else if (computername) {
    name = *computername;
  } else if (auto output = run_hostname(); output && is_valid_utf8(*output)) {
    name = trimmed_host(*output);
  }
  // An empty variable taken as is, a command that cannot run, or output that is only white space
  // all end at the default name.
  return name.empty() ? std::string(kDefaultDeviceName) : name;
}

std::optional<std::string> run_hostname_command() {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  char arg0[] = "hostname";
  char* argv[] = {arg0, nullptr};
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, "hostname", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end so that read sees end of file once the child exits.
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    return std::nullopt;
  }
  std::string output;
  char buffer[4096];
  while (true) {
    ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipe_fds[0]);
  int status = 0;
  // Reaps the child so it does not stay a zombie; the status is collected but not used.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return output;
}

std::string device_name() {
  return device_name_from(env_text("HOSTNAME"), env_text("COMPUTERNAME"), run_hostname_command);
}

}  // namespace vorlix::app
