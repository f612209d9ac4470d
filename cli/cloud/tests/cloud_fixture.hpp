#pragma once
// `quarn cloud` run through the dispatcher in this process, its streams captured, with the
// signed-in account's token given by the test; and the hub program with its database, a folder
// store and sign-in checked against a key set served here.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "cli/cloud/cloud_command.hpp"
#include "cli/shell/dispatch.hpp"
#include "cli/shell/output.hpp"
#include "cloud/client.hpp"
#include "cloud/request.hpp"
#include "core/runtime.hpp"
#include "core/salt.hpp"
#include "core/sealed.hpp"
#include "core/tests/local_state_fixture.hpp"
#include "core/userdirs.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/jwt_signer.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::cli::testing {

using quarn::testing::HttpStub;
using quarn::testing::StubRequest;
using quarn::testing::StubResponse;

struct CloudRun {
  CommandResult result;
  std::string out, err;
  bool ok() const { return result.has_value(); }
  std::string error() const { return result ? std::string() : result.error().message; }
  // The --json lines but the progress samples, whose number depends on how long the transfer took.
  std::string events_but_progress() const {
    std::string kept;
    for (std::size_t at = 0; at < out.size();) {
      const std::size_t end = std::min(out.find('\n', at), out.size());
      const std::string_view line(out.data() + at, end - at);
      if (line.find(R"("event":"progress")") == std::string_view::npos) {
        kept.append(line);
        if (end < out.size()) kept += '\n';
      }
      at = end + 1;
    }
    return kept;
  }
};

// `quarn [--json] cloud <args>` through the dispatcher.
inline CloudRun run_cloud(std::vector<std::string> args, bool json = false) {
  args.insert(args.begin(), "cloud");
  if (json) args.insert(args.begin(), "--json");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Runtime rt(2);
  auto outcome = boost::asio::co_spawn(rt.executor(), run_command(std::move(args)), boost::asio::use_future).get();
  CloudRun r;
  r.out = ::testing::internal::GetCapturedStdout();
  r.err = ::testing::internal::GetCapturedStderr();
  if (auto* ended = std::get_if<CommandEnding>(&outcome)) r.result = std::move(ended->result);
  else r.result = std::unexpected(Error(ErrorKind::Other, "(parse exit)"));
  return r;
}

inline boost::asio::awaitable<Result<std::string>> given_token(std::string token) { co_return token; }

// The dispatcher with the family's arms and a token of the test's choosing, in a configuration
// root of its own with one unlocked account (whose store holds the speed-test records). Undone
// when it goes.
struct CloudCliState {
  quarn::testing::TempDir root{"quarn-cloudcli"};
  quarn::testing::ScopedEnv root_env{"QUARN_CONFIG_ROOT", root.path()};
  quarn::testing::ScopedEnv no_url{"QUARN_CLOUD_URL", std::nullopt};
  quarn::testing::ScopedEnv no_lane{"QUARN_CLOUD_HTTP", std::nullopt};
  quarn::testing::ScopedEnv no_quic{"QUARN_CLOUD_QUIC", std::nullopt};
  quarn::testing::ScopedEnv no_hosts{"QUARN_SIGNAL_TRUSTED_HOSTS", std::nullopt};
  std::shared_ptr<std::string> token = std::make_shared<std::string>("tok-cloud");
  std::shared_ptr<int> token_calls = std::make_shared<int>(0);

  CloudCliState() {
    clear_command_arms();
    DispatchServices services;
    services.access_token = [token = token, calls = token_calls]() {
      ++*calls;
      return given_token(*token);
    };
    services.sas_question = [](bool) { return SasHandler{}; };
    set_dispatch_services(services);
    install_command_arms();
    set_cloud_lane_options({});
    set_active_account("alice");
    derive_profile_key(quarn::test::key_material("alice"));
    EXPECT_TRUE(cached_profile_key());
  }
  ~CloudCliState() {
    clear_command_arms();
    set_dispatch_services({});
    set_cloud_lane_options({});
    set_active_account(std::nullopt);
    forget_salt();
  }
  CloudCliState(const CloudCliState&) = delete;
  CloudCliState& operator=(const CloudCliState&) = delete;
};

inline constexpr const char* AUDIENCE = "quarn-api";

// The hub program with storage in a temporary folder; tokens for any subject and plan.
struct CloudHub {
  quarn::testing::RsaSigner key;
  std::string key_set = R"({"keys":[)" + key.jwk("k1") + "]}";
  HttpStub jwks{[this](const StubRequest& r) {
    if (r.path != "/realms/q/protocol/openid-connect/certs") return StubResponse{404, "{}"};
    return StubResponse{200, key_set};
  }};
  std::string issuer = jwks.base_url() + "/realms/q";
  quarn::testing::TempDir store{"quarn-cloudcli-store"};
  std::unique_ptr<hub::testing::HubChild> hub;
  std::optional<std::uint16_t> port;
  std::string err;

  CloudHub(const std::string& pg, const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> env = {{"QUARN_PG", pg},
                                              {"QUARN_CLOUD_DIR", store.path()},
                                              {"QUARN_REQUIRE_AUTH", "on"},
                                              {"QUARN_OIDC_ISSUER", issuer},
                                              {"QUARN_OIDC_AUDIENCE", AUDIENCE}};
    for (const auto& [k, v] : extra) env[k] = v;
    hub = std::make_unique<hub::testing::HubChild>(std::vector<std::string>{"-addr", "127.0.0.1:0"}, env);
    err = hub->wait_for_err("quarn-signal: auth");
    port = hub::testing::banner_port(err);
  }

  std::string signal_url() const { return fmt::format("ws://127.0.0.1:{}/ws", port.value_or(0)); }

  std::string token(const std::string& sub, const std::string& plan = "premium") {
    const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                         .count();
    return key.token(R"({"alg":"RS256","typ":"JWT","kid":"k1"})",
                     fmt::format(R"({{"iss":"{}","aud":"{}","exp":{},"sub":"{}","plan":"{}"}})", issuer, AUDIENCE,
                                 exp, sub, plan));
  }

  // Stores `bytes` at `path` for the token's account with one PUT.
  Result<void> put(const std::string& token, const std::string& path, std::string bytes) {
    // The runtime outlives the client: its pooled connections close on the runtime's sockets.
    Runtime rt(2);
    quarn::cloud::CloudClient c = quarn::cloud::new_cloud_client(signal_url());
    c.token = [token]() { return given_token(token); };
    http::StreamRequest r;
    r.method = "PUT";
    r.url = c.base_url + "/file?path=" + path;
    r.headers.push_back({"x-quarn-size", std::to_string(bytes.size())});
    r.body = std::move(bytes);
    auto reply = boost::asio::co_spawn(rt.executor(), quarn::cloud::cloud_request(c, std::move(r)),
                                       boost::asio::use_future)
                     .get();
    if (!reply) return std::unexpected(reply.error().error());
    return {};
  }
};

}  // namespace quarn::cli::testing
