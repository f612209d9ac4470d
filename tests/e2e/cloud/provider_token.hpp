#pragma once
// An access token straight from the world's provider, for the requests a test makes to the hub by
// hand (the programs hold their own): the device grant, approved for the login as the user would.

#include <string>

#include <nlohmann/json.hpp>

#include "tests/e2e/cloud/world.hpp"

namespace quarn::e2e {

// Empty, and `why`, on failure.
inline std::string provider_access_token(CloudWorld& world, const std::string& login, std::string& why) {
  using quarn::testing::run_command;
  auto* idp = world.idp();
  if (!idp) {
    why = "this world has no identity provider";
    return {};
  }
  const auto start = run_command({"curl", "-s", "-d", "client_id=" + idp->client_id(), "-d",
                                  "scope=openid offline_access api", idp->issuer() + "/device/auth"});
  const auto started = nlohmann::json::parse(start.output, nullptr, false);
  if (!started.is_object() || !started.contains("device_code") || !started.contains("user_code")) {
    why = "device/auth: " + start.output;
    return {};
  }
  idp->forget_browser_session();
  if (auto e = idp->approve_device(started["user_code"].get<std::string>(), login); !e.empty()) {
    why = e;
    return {};
  }
  const auto token = run_command({"curl", "-s", "-d", "grant_type=urn:ietf:params:oauth:grant-type:device_code", "-d",
                                  "device_code=" + started["device_code"].get<std::string>(), "-d",
                                  "client_id=" + idp->client_id(), idp->issuer() + "/token"});
  const auto granted = nlohmann::json::parse(token.output, nullptr, false);
  if (!granted.is_object() || !granted.contains("access_token")) {
    why = "token: " + token.output;
    return {};
  }
  return granted["access_token"].get<std::string>();
}

}  // namespace quarn::e2e
