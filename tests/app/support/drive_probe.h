// Asking the local drive service directly whether a refresh token still
// works, as the client would renew with it (the token then rotates).
#pragma once

#include <string>

#include <httplib.h>

#include "vorlix/api/url.h"
#include "vorlix/drive_service/service.h"

namespace vorlix::app::testing {

struct RefreshAnswer {
  int status = 0;  // 0: the service could not be reached
  std::string body;
};

// The token endpoint's answer to a refresh grant: 200 alive, 400 with
// "invalid_grant" refused.
inline RefreshAnswer refresh_answer(const drive_service::Service& service, const std::string& refresh_token) {
  httplib::Client client("127.0.0.1", service.port());
  auto answer = client.Post("/oidc/protocol/openid-connect/token",
                            api::form_urlencode_pairs({{"grant_type", "refresh_token"},
                                                       {"client_id", "vorlix-desktop"},
                                                       {"refresh_token", refresh_token}}),
                            "application/x-www-form-urlencoded");
  if (!answer) return {};
  return {answer->status, answer->body};
}

inline bool token_alive(const drive_service::Service& service, const std::string& refresh_token) {
  return refresh_answer(service, refresh_token).status == 200;
}

}  // namespace vorlix::app::testing
