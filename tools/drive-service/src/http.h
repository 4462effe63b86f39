// What every resource of the HTTP layer shares: the request context, replies,
// reading and checking request bodies, authorising the caller, and the route
// entry each resource file lists its paths with. Handlers run on the server's
// pool threads; they lock `impl.mu` only around State calls.
#pragma once

#include "impl.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlix::drive_service::http {

// ------------------------------------------------------------------ replies

// The French reason phrase of a status, for bodies the service makes up.
std::string reason(int status);

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  httplib::Headers headers;
  // When set, the body is bytes [offset, offset + length) of this file.
  std::shared_ptr<int> fd;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

Reply json_reply(int status, const Json& j);
Reply error_reply(const HttpError& e);
Reply error_reply(int status, std::string message);
Reply empty_reply(int status);

// ------------------------------------------------------------ request context

struct Ctx {
  Service& service;
  Service::Impl& impl;
  const httplib::Request& req;
  const httplib::ContentReader* reader;
  std::string content_type;  // as sent (moved aside before routing)
  std::vector<std::string> segs;
  bool body_read = false;

  const std::string& seg(std::size_t i) const { return segs.at(i); }
  State& state() { return *impl.state; }
};

// The whole body, at most `limit` bytes.
Result<std::string> read_body(Ctx& c, std::size_t limit);
// Reads and drops what a handler left of the body, so the connection can be reused.
void drain_body(Ctx& c);
bool media_type_is(const std::string& header, std::string_view type);
Result<void> no_query(const Ctx& c);
// The query's fields in order, read from the raw target (the library's
// parsed parameters fold repeated pairs together).
Result<std::vector<std::pair<std::string, std::string>>> query_fields(const Ctx& c);
// A JSON object body whose members are all in `allowed` and include every
// name of `required`.
Result<Json> json_body(Ctx& c, std::initializer_list<std::string_view> allowed,
                       std::initializer_list<std::string_view> required);
Result<std::string> string_member(const Json& j, const char* name);
Result<std::optional<std::string>> nullable_string_member(const Json& j, const char* name);
// Form fields, exactly these names in this order.
Result<std::map<std::string, std::string>> form_body(Ctx& c, const std::vector<std::string_view>& names);
// The value of the one field `name`; nullopt when absent or repeated.
std::optional<std::string> single_param(const std::vector<std::pair<std::string, std::string>>& fields,
                                        const char* name);

// ------------------------------------------------------------ authorisation

struct Caller {
  std::string sub;
  SpaceKey space;
};

// Call with `impl.mu` held.
Result<Caller> authorize(Ctx& c);
// A failed authorisation; a 401 names the scheme to use.
Reply refusal(const HttpError& e);
// Runs `body` with the lock held and the caller authorised.
Reply with_caller(Ctx& c, const std::function<Reply(const Caller&)>& body);

// ------------------------------------------------------------------ routing

struct Route {
  const char* method;
  const char* pattern;
  std::function<Reply(Ctx&)> run;
  bool admin = false;
};

// Each resource's routes, in the order the dispatcher tries them.
std::vector<Route> auth_routes();
std::vector<Route> item_routes();
std::vector<Route> upload_routes();
std::vector<Route> feed_routes();
std::vector<Route> admin_routes();

}  // namespace vorlix::drive_service::http
