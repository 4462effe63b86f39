/*
 * Forks one launcher process while the test process has a single thread, so each later child is
 * forked from a process with only one thread. start_child_launcher links the launcher by a
 * SOCK_SEQPACKET socket pair; run_child_process sends one datagram holding the error file and the
 * environment, and the launcher forks a child that clears its environment, applies the request,
 * sends stderr to the error file and runs child_main. The launcher replies with the pid, then the
 * wait status, serving one request at a time. stop_child_launcher closes the socket, which ends
 * the launcher's loop, then reaps it; launcher_pid at -1 means stopped.
 */
#include "child_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vorlix::e2e {
namespace {

namespace fs = std::filesystem;

// A request is one datagram: the error file, then each "NAME=value", each
// ended by '\0'. The launcher answers the child's pid, then its wait status.
constexpr std::size_t kMaxRequest = 1 << 20;

int launcher_socket = -1;
pid_t launcher_pid = -1;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("lanceur: " + what); }

// In the new child: the request's environment and error file, then its main.
[[noreturn]] void become_child(char* request, std::size_t size, ChildMain child_main) {
  const char* err_file = request;
  ::clearenv();
  // The error file is the first string, so the loop starts past its terminator and steps string by
  // string up to size.
  for (std::size_t at = std::strlen(request) + 1; at < size; at += std::strlen(request + at) + 1) {
    ::putenv(request + at);  // the buffer lives as long as the process
  }
  const int fd = ::open(err_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // If the error file cannot be opened, stderr stays the one inherited from the launcher.
  if (fd >= 0) ::dup2(fd, 2);
  child_main();
  ::_exit(127);
}

// MSG_NOSIGNAL turns a closed peer into a failed send instead of SIGPIPE, and the launcher then
// exits.
bool send_int(int sock, int value) { return ::send(sock, &value, sizeof value, MSG_NOSIGNAL) == sizeof value; }

int receive_int(int sock) {
  int value = 0;
  ssize_t n = 0;
  do {
    n = ::recv(sock, &value, sizeof value, 0);
  } while (n < 0 && errno == EINTR);
  if (n != sizeof value) fail("pas de réponse");
  return value;
}

[[noreturn]] void serve(int sock, pid_t test_pid, ChildMain child_main) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != test_pid) ::_exit(0);  // the test ended before the line above
  static char request[kMaxRequest];
  for (;;) {
    // One datagram fills the buffer per request; reading at most its size minus one leaves room
    // for the terminator written at n.
    const ssize_t n = ::recv(sock, request, sizeof request - 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(0);  // the test closed its end
    request[n] = '\0';
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(sock);
      become_child(request, static_cast<std::size_t>(n), child_main);
    }
    // A failed fork is still reported, as a negative pid, so the test side fails instead of
    // waiting for a status.
    if (!send_int(sock, pid)) ::_exit(0);
    if (pid < 0) continue;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!send_int(sock, status)) ::_exit(0);
  }
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace

void start_child_launcher(ChildMain child_main) {
  if (launcher_pid > 0) return;
  if (thread_count() != 1) fail("le processus a déjà plusieurs fils");
  int socks[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, socks) != 0) fail("socketpair");
  const pid_t test_pid = ::getpid();
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    ::close(socks[0]);
    serve(socks[1], test_pid, child_main);
  }
  ::close(socks[1]);
  launcher_socket = socks[0];
  launcher_pid = pid;
}

void stop_child_launcher() {
  if (launcher_pid <= 0) return;
  ::close(launcher_socket);
  int status = 0;
  while (::waitpid(launcher_pid, &status, 0) < 0 && errno == EINTR) {
  }
  launcher_socket = -1;
  launcher_pid = -1;
}

std::optional<int> run_child_process(const std::vector<std::string>& env, const fs::path& err_file,
                                     std::chrono::milliseconds limit) {
  if (launcher_pid <= 0) fail("non démarré");
  std::string request = err_file.string();
  request.push_back('\0');
  for (const auto& e : env) {
    request += e;
    request.push_back('\0');
  }
  if (request.size() >= kMaxRequest) fail("environnement trop grand");
  if (::send(launcher_socket, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    fail("envoi");
  const pid_t pid = receive_int(launcher_socket);
  if (pid < 0) fail("fork");
  pollfd p{launcher_socket, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  // On timeout the child is killed, but its status is still read so that this reply is not taken
  // for the next request's.
  if (ready == 0) {
    ::kill(pid, SIGKILL);
    receive_int(launcher_socket);
    return std::nullopt;
  }
  return receive_int(launcher_socket);
}

}  // namespace vorlix::e2e
