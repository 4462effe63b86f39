// page-server [--port N]
//
// Serves the page built into the program over loopback HTTP (127.0.0.1 only),
// answering every GET exactly as the window's own scheme does: same entry,
// bytes, content type and policy header (the program's own directives). For driving the page in a browser
// against a fake core. Prints "http://127.0.0.1:PORT/" on its first line of
// output once it accepts connections, then serves until killed.
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/app_context.h"
#include "shell/assets.h"

int main(int argc, char** argv) {
  int port = 0;
  if (argc == 3 && std::string_view(argv[1]) == "--port") {
    port = std::atoi(argv[2]);
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: page-server [--port N]\n");
    return 2;
  }
  const std::string csp = vorlix::shell::build_app_context(&vorlix::shell::page_assets()).config.csp();
  httplib::Server server;
  server.Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
    // request.path is already percent-decoded, and the answer decodes what it
    // is given: hand it the request's own path (the target up to its query),
    // decoded once as the window's scheme gets it.
    const std::string_view target = request.target;
    const auto page = vorlix::shell::answer_page_request(vorlix::shell::page_assets(),
                                                         target.substr(0, target.find('?')), csp);
    if (!page) {
      response.status = 404;
      return;
    }
    if (page->content_security_policy) response.set_header("Content-Security-Policy", *page->content_security_policy);
    response.set_content(page->body, page->content_type);
  });
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port < 0) {
    std::fprintf(stderr, "page-server: cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::printf("http://127.0.0.1:%d/\n", port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
