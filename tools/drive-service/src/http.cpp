// The HTTP face of the service: the dispatcher. It registers one catch-all
// handler per method, applies injected faults, finds the route among the
// resources' tables (http_auth, http_items, http_uploads, http_feed,
// http_admin), answers 404/405 for the rest and writes the reply, streaming
// file contents. Request bodies are received and contents streamed without
// the lock.
#include "http.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

namespace vorlix::drive_service {

namespace {

using namespace http;

// Writes the reply into httplib's response; `cut_after` closes the
// connection once that many body bytes are out.
void send(Reply reply, httplib::Response& res, std::optional<std::uint64_t> cut_after) {
  res.status = reply.status;
  for (auto& [k, v] : reply.headers) res.set_header(k, v);
  std::uint64_t length = reply.fd ? reply.length : reply.body.size();
  if (!cut_after && !reply.fd) {
    if (!reply.body.empty() || !reply.content_type.empty()) res.set_content(reply.body, reply.content_type);
    return;
  }
  auto body = std::make_shared<std::string>(std::move(reply.body));
  auto fd = reply.fd;
  std::uint64_t base = reply.offset;
  std::uint64_t limit = cut_after.value_or(length);
  res.set_content_provider(
      length, reply.content_type.empty() ? "application/octet-stream" : reply.content_type,
      [body, fd, base, limit](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
        if (offset >= limit) return false;  // the injected cut: drop the connection
        std::size_t n = std::min<std::size_t>({want, 4u << 20, static_cast<std::size_t>(limit - offset)});
        if (!fd) return sink.write(body->data() + offset, n);
        // Left uninitialised: each of the pool's threads would otherwise zero
        // 4 MiB the first time it serves a download, whatever the file's size.
        thread_local const auto buf = std::make_unique_for_overwrite<char[]>(4u << 20);
        ssize_t got = pread(*fd, buf.get(), n, static_cast<off_t>(base + offset));
        if (got <= 0) return false;
        return sink.write(buf.get(), static_cast<std::size_t>(got));
      });
}

// ------------------------------------------------------------------ routing

const std::vector<Route>& routes() {
  static const std::vector<Route> table = [] {
    std::vector<Route> all;
    for (auto resource : {auth_routes, item_routes, upload_routes, feed_routes, admin_routes}) {
      auto part = resource();
      all.insert(all.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
    return all;
  }();
  return table;
}

Reply route(Ctx& c) {
  std::string allowed;
  for (const auto& r : routes()) {
    if (r.admin && !c.impl.options.admin_endpoint) continue;
    if (!glob_match(r.pattern, c.req.path)) continue;
    if (c.req.method == r.method || (c.req.method == "HEAD" && std::string_view(r.method) == "GET")) return r.run(c);
    allowed += (allowed.empty() ? "" : ", ") + std::string(r.method);
  }
  if (allowed.empty()) return error_reply(404, "chemin inconnu");
  Reply r = error_reply(405, "méthode non autorisée");
  r.headers.emplace("Allow", allowed);
  return r;
}

// Takes the first fault matching the request; a delay or a hold is waited
// out here, before the request is served.
std::optional<Fault> take_fault(Service::Impl& impl, const std::string& method, const std::string& path) {
  std::unique_lock lock(impl.mu);
  ++impl.counts[method + " " + path];
  for (auto it = impl.faults.begin(); it != impl.faults.end(); ++it) {
    if ((!it->method.empty() && it->method != method) || !glob_match(it->path, path)) continue;
    Fault f = *it;
    if (it->next_body) f.body = it->next_body();
    if (--it->count <= 0) impl.faults.erase(it);
    if (f.kind == Fault::Kind::Delay) impl.stopped.wait_for(lock, f.delay, [&] { return impl.stopping; });
    const std::uint64_t releases = impl.releases;
    if (f.kind == Fault::Kind::Hold) impl.stopped.wait(lock, [&] { return impl.stopping || impl.releases != releases; });
    return f;
  }
  return std::nullopt;
}

Reply fault_reply(const Fault& f) {
  Reply r;
  r.status = f.status;
  switch (f.kind) {
    case Fault::Kind::Oversized:
      r.body = "{\"pad\":\"" + std::string(f.oversized_bytes > 10 ? f.oversized_bytes - 10 : 0, 'x') + "\"}";
      break;
    case Fault::Kind::NonUtf8:
      r.body = "{\"error\":\"\xff\xfe\xc3\"}";
      break;
    default:
      // A 204 or 304 carries no body: one would corrupt the kept-alive connection.
      if (f.status == 204 || f.status == 304) break;
      r.body = f.body.empty() ? Json{{"error", reason(f.status)}}.dump() : f.body;
  }
  return r;
}

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

void handle(Service& service, Service::Impl& impl, const httplib::Request& req, httplib::Response& res,
            const httplib::ContentReader* reader) {
  ++impl.under_way;
  struct Done {
    std::atomic<int>& n;
    ~Done() { --n; }
  } done{impl.under_way};
  Ctx c{service, impl, req, reader, req.get_header_value("X-Drive-Content-Type"), split_path(req.path)};
  auto fault = take_fault(impl, req.method, req.path);
  Reply reply;
  if (fault && fault->kind != Fault::Kind::Delay && fault->kind != Fault::Kind::Hold &&
      fault->kind != Fault::Kind::Cut) {
    reply = fault_reply(*fault);
  } else {
    try {
      reply = route(c);
    } catch (const std::exception& e) {
      reply = error_reply(500, std::string("erreur interne : ") + e.what());
    }
  }
  drain_body(c);
  std::optional<std::uint64_t> cut;
  if (fault && fault->kind == Fault::Kind::Cut) cut = fault->cut_after;
  send(std::move(reply), res, cut);
}

}  // namespace

void install_routes(Service& service, Service::Impl& impl) {
  auto& s = impl.server;
  // Requests are read raw: the original Content-Type is moved aside so the
  // HTTP library neither parses multipart nor form bodies on its own, and
  // byte ranges are served by the stream handler, not by the library.
  s.set_pre_routing_handler([](const httplib::Request& creq, httplib::Response&) {
    auto& req = const_cast<httplib::Request&>(creq);
    if (req.has_header("Content-Type")) {
      std::string type = req.get_header_value("Content-Type");
      req.headers.erase("Content-Type");
      req.headers.emplace("X-Drive-Content-Type", type);
    }
    req.ranges.clear();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto plain = [&service, &impl](const httplib::Request& req, httplib::Response& res) {
    handle(service, impl, req, res, nullptr);
  };
  auto with_body = [&service, &impl](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
    handle(service, impl, req, res, &reader);
  };
  s.Get(".*", plain);
  s.Delete(".*", plain);
  s.Options(".*", plain);
  s.Post(".*", with_body);
  s.Put(".*", with_body);
  s.Patch(".*", with_body);
  s.Delete(".*", with_body);
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty())
      res.set_content(Json{{"error", reason(res.status)}}.dump(), "application/json");
  });
  // The library's default also sets SO_REUSEPORT, which would let a second
  // instance share the port and take half of the requests.
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Replies go out as headers then body: with Nagle's rule the body would
    // wait for the client's delayed acknowledgement (40 ms on Linux).
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
  // Each kept-alive connection holds a worker until it closes: with the
  // library's small default pool, a client with many lanes stalls the others.
  s.new_task_queue = [] { return new httplib::ThreadPool(64); };
  s.set_keep_alive_max_count(1000);
  s.set_keep_alive_timeout(60);
  s.set_read_timeout(std::chrono::seconds(60));
  s.set_write_timeout(std::chrono::seconds(60));
}

}  // namespace vorlix::drive_service
