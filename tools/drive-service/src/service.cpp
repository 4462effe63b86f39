#include "vorlix/drive_service/service.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace vorlix::drive_service {

struct Service::Impl {
  Options options;
  httplib::Server server;
  std::thread thread;
  std::uint16_t port = 0;
};

Service::Service(Options options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }
Service::~Service() { stop(); }

std::expected<void, std::string> Service::start() {
  auto& s = impl_->server;
  s.Get("/api/v1/auth/config/", [this](const httplib::Request&, httplib::Response& res) {
    const std::string base = base_url();
    nlohmann::json j = {{"authorization_endpoint", base + "/oidc/protocol/openid-connect/auth"},
                        {"token_endpoint", base + "/oidc/protocol/openid-connect/token"},
                        {"client_id", "vorlix-web"},
                        {"desktop_client_id", "vorlix-desktop"}};
    res.set_content(j.dump(), "application/json");
  });
  int port = impl_->options.port == 0 ? s.bind_to_any_port("127.0.0.1") : (s.bind_to_port("127.0.0.1", impl_->options.port) ? impl_->options.port : -1);
  if (port <= 0) return std::unexpected("cannot listen on 127.0.0.1");
  impl_->port = static_cast<std::uint16_t>(port);
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  return {};
}

void Service::stop() {
  if (impl_->thread.joinable()) {
    impl_->server.stop();
    impl_->thread.join();
  }
}

std::uint16_t Service::port() const { return impl_->port; }
std::string Service::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
const Options& Service::options() const { return impl_->options; }

}  // namespace vorlix::drive_service
