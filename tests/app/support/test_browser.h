// A stand-in for the system browser in tests of the sign-in: given the
// authorisation address, it follows it on a thread of its own (as a real
// browser runs beside the program) up to the loopback listener. With a user
// name set it posts the drive service's sign-in form as that user (the service
// then runs without auto-approval). `silent()` opens nothing: the listener then
// waits until its limit.
#pragma once

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/scripted_desktop.h"
#include "vorlix/api/http.h"

namespace vorlix::app::testing {

class TestBrowser {
 public:
  ~TestBrowser() {
    for (auto& visit : visits_) visit.wait();
  }

  void sign_in_as(std::optional<std::string> user) {
    std::lock_guard lock(mu_);
    user_ = std::move(user);
  }

  // The opener to give ScriptedDesktop::on_open.
  ScriptedDesktop::Opener opener() {
    return [this](const std::string& url) -> std::expected<void, std::string> {
      std::lock_guard lock(mu_);
      visits_.push_back(std::async(std::launch::async, [url, user = user_] { visit(url, user); }));
      return {};
    };
  }

 private:
  // GET, redirects followed (as the API's HTTP client does for GET).
  static void get(const std::string& address) {
    (void)api::build_http_client()->send(api::HttpRequest(api::Method::Get, address));
  }

  static void visit(const std::string& address, const std::optional<std::string>& user) {
    if (!user) return get(address);
    const std::size_t mark = address.find('?');
    api::HttpRequest form(api::Method::Post, address.substr(0, mark));
    form.set_body(address.substr(mark + 1) + "&username=" + *user, "application/x-www-form-urlencoded");
    auto answer = api::build_http_client()->send(std::move(form));
    if (answer && answer->status() == 302) get(answer->header("Location").value_or(""));
  }

  std::mutex mu_;
  std::optional<std::string> user_;
  std::vector<std::future<void>> visits_;
};

}  // namespace vorlix::app::testing
