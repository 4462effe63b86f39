// A started service and a plain HTTP client for it, signed in as the default
// user. Tests talk HTTP exactly as any client would.
#pragma once

#include "vorlix/drive_service/service.h"
#include "vorlix/hash.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace vorlix::drive_service::testing {

using Json = nlohmann::json;

using vorlix::sha256_hex;

// Parses with exceptions turned off, so a body that is not JSON gives a discarded value instead of
// throwing, and a missing reply gives a null Json; a test then sees a failed comparison rather
// than an exception.
inline Json body_json(const httplib::Result& r) {
  return r ? Json::parse(r->body, nullptr, false) : Json();
}

// An error reply: 4xx with a JSON object whose "error" is a non-empty text.
inline ::testing::AssertionResult is_error(const httplib::Result& r, int status) {
  // Checked in order (a reply at all, the exact status, then the body's shape), so the failure
  // message names the first thing that is off and carries the body.
  if (!r) return ::testing::AssertionFailure() << "no reply";
  if (r->status != status) return ::testing::AssertionFailure() << "status " << r->status << ": " << r->body;
  Json j = Json::parse(r->body, nullptr, false);
  if (!j.is_object() || !j.contains("error") || !j["error"].is_string() || j["error"].get<std::string>().empty())
    return ::testing::AssertionFailure() << "no \"error\" text in " << r->body;
  return ::testing::AssertionSuccess();
}

struct Env {
  // The service must be started before the client is built, because its port is known only then; a
  // start or token failure throws, which fails the test at construction.
  explicit Env(Options options = {}) : service(std::make_unique<Service>(std::move(options))) {
    auto started = service->start();
    if (!started) throw std::runtime_error(started.error());
    client = std::make_unique<httplib::Client>("127.0.0.1", service->port());
    auto tokens = service->issue_tokens();
    if (!tokens) throw std::runtime_error(tokens.error());
    access = tokens->access_token;
    refresh = tokens->refresh_token;
  }

  // Every request carries the default user's access token; the tenant header is added only when a
  // tenant is named, so an empty tenant sends no header.
  httplib::Headers auth(const std::string& tenant = {}) const {
    httplib::Headers h{{"Authorization", "Bearer " + access}};
    if (!tenant.empty()) h.emplace("x-vorlix-tenant", tenant);
    return h;
  }
  httplib::Result get(const std::string& path, const std::string& tenant = {}) {
    return client->Get(path, auth(tenant));
  }
  // The body is serialised once up front; any method other than POST, PATCH or PUT is sent as
  // DELETE and the body is dropped.
  httplib::Result send(const char* method, const std::string& path, const Json& body,
                       const std::string& tenant = {}) {
    std::string text = body.dump();
    std::string m = method;
    if (m == "POST") return client->Post(path, auth(tenant), text, "application/json");
    if (m == "PATCH") return client->Patch(path, auth(tenant), text, "application/json");
    if (m == "PUT") return client->Put(path, auth(tenant), text, "application/json");
    return client->Delete(path, auth(tenant));
  }
  // A reply other than 201 is recorded as a non-fatal failure, and whatever body came back is
  // still parsed and returned, so the calling test keeps running.
  Json create_folder(const std::string& name, Json parent = nullptr, const std::string& tenant = {}) {
    auto r = send("POST", "/api/v1/drive/folders/", {{"name", name}, {"parent", parent}}, tenant);
    EXPECT_TRUE(r && r->status == 201) << (r ? r->body : "no reply");
    return body_json(r);
  }

  std::unique_ptr<Service> service;
  std::unique_ptr<httplib::Client> client;
  std::string access;
  std::string refresh;
};

// The multipart body the client sends for a simple upload; the file name has
// '"', CR and LF written as %22, %0D and %0A.
struct Form {
  std::string boundary = "xYzBoundary0123456789";
  std::string body;
  Form& file(const std::string& filename, const std::string& content) {
    std::string escaped;
    // For example the name a"b followed by a newline is written as a%22b%0A; every other byte is
    // copied unchanged.
    for (char c : filename) escaped += c == '"' ? "%22" : c == '\r' ? "%0D" : c == '\n' ? "%0A" : std::string(1, c);
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + escaped +
            "\"\r\n\r\n" + content + "\r\n";
    return *this;
  }
  Form& field(const std::string& name, const std::string& value) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    return *this;
  }
  // The closing delimiter is appended only here, so body stays open for more parts and a test can
  // send it without the end.
  std::string finish() const { return body + "--" + boundary + "--\r\n"; }
  std::string content_type() const { return "multipart/form-data; boundary=" + boundary; }
};

}  // namespace vorlix::drive_service::testing
