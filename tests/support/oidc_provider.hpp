#pragma once
// A real OpenID provider (npm oidc-provider, tools/npm/oidc-provider/provider.mjs) on a free
// loopback port: discovery, device grant, authorization code with PKCE, rotating refresh tokens
// (an old one coming back revokes the whole grant).
// Its development login page accepts any name; the helpers below drive its pages with curl the way
// a user's browser would.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process.hpp"

namespace quarn::testing {

// The user code a device sign-in printed ("… and enter the code:  CODE"), once its line is whole.
inline std::optional<std::string> device_code_in(std::string_view text) {
  constexpr std::string_view LABEL = "and enter the code:  ";
  const auto at = text.find(LABEL);
  if (at == std::string_view::npos) return std::nullopt;
  const auto begin = at + LABEL.size();
  const auto end = text.find('\n', begin);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(begin, end - begin));
}

// What the provider's refresh grant saw since it started.
struct RefreshCounts {
  int refreshes = 0;  // answered with new tokens
  int refused = 0;    // refused, a reused refresh token among them
  int revoked = 0;    // grants revoked, one for each reused refresh token
  bool read = false;  // false: the provider did not answer
};

class OidcProvider {
 public:
  // Access tokens live `access_lifetime` (short ones make a long session many refreshes), those a
  // sign-in gives `sign_in_lifetime` (by default the same): one too short to use stands for one that
  // expired since the sign-in, so the programs' first need of a token is a refresh.
  explicit OidcProvider(std::string client_id = "quarn-native",
                        std::chrono::seconds access_lifetime = std::chrono::seconds(300),
                        std::optional<std::chrono::seconds> sign_in_lifetime = std::nullopt);
  OidcProvider(const OidcProvider&) = delete;
  OidcProvider& operator=(const OidcProvider&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::string issuer() const;
  // The loopback port of issuer().
  std::uint16_t port() const { return port_; }
  const std::string& client_id() const { return client_id_; }

  // Enters the user code, signs in as `login` and consents. Empty on success, else what went wrong.
  std::string approve_device(const std::string& user_code, const std::string& login);

  // Follows the authorization URL through sign-in and consent as `login`, then requests the
  // redirect it ends with (the app's loopback callback) and gives that answer's body.
  CommandResult browse(const std::string& authorization_url, const std::string& login);

  // The environment of one person's `quarn` and `quarn_gui`: configuration and HOME below `root`,
  // the keyring on `bus_address`, sign-in at this provider, and every tag request (the sign-in's
  // key fetch too) to the hub on `hub_port`; no peer reaches a public STUN server.
  std::map<std::string, std::string> person_env(const std::string& root, const std::string& bus_address,
                                                std::uint16_t hub_port) const;

  // Runs `argv` (a `quarn login --device`) with `env`, its output in `log_path`; approves the
  // code it prints as `login` (a fresh browser session) and waits for it to end, at most `bound`
  // for each. Empty once it ended, else what went wrong with the program's output.
  std::string sign_in_device(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                             const std::string& login, const std::string& log_path,
                             std::chrono::seconds bound = std::chrono::seconds(120));

  // Forgets the browser's session at the provider, so the next sign-in may be somebody else's.
  void forget_browser_session();

  // Revokes a refresh token at the provider. Empty on success.
  std::string revoke(const std::string& refresh_token);

  RefreshCounts refresh_counts();

  // A provider in trouble from now on, until Off: its token endpoint answering 503, or down (every
  // connection refused, discovery's too). Empty once in force, else what went wrong.
  enum class Outage { Off, TokenEndpoint503, Down };
  std::string set_outage(Outage outage);

 private:
  // curl with this provider's cookie jar; gives the redirect target (or the body with `body`).
  CommandResult curl(std::vector<std::string> args, bool body = false,
                     std::chrono::seconds bound = std::chrono::seconds(30));

  TempDir dir_{"quarn-oidc"};
  std::string client_id_;
  std::uint16_t port_ = 0;
  ChildProcess node_;
  bool down_ = false;
  std::string error_;
};

}  // namespace quarn::testing
