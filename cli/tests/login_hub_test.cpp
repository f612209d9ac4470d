// `quarn login` for a self-hosted hub, the real program against the real hub and the real provider
// that hub trusts: the hub does not say which provider that is, so only QUARN_OIDC_ISSUER can name
// it. Without it the sign-in says so in plain words before going anywhere; with it the sign-in is
// made there.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "signal-server/tests/hub_child.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/oidc_provider.hpp"
#include "tests/support/process.hpp"

namespace quarn::cli {
namespace {

using namespace std::chrono_literals;

class LoginAtSelfHostedHub : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(op_.ok()) << op_.error();
    ASSERT_TRUE(keyring_.ok()) << keyring_.error();
    auto env = hub::testing::signed_in_hub_env("", op_.issuer());
    env.erase("QUARN_PG");
    hub_.emplace(std::vector<std::string>{"-addr", "127.0.0.1:0"}, env);
    const std::string err = hub_->wait_for_err("quarn-signal: auth");
    const auto port = hub::testing::banner_port(err);
    ASSERT_TRUE(port) << err;
    ASSERT_NE(err.find("auth REQUIRED (issuer " + op_.issuer()), std::string::npos) << err;
    hub_url_ = fmt::format("ws://127.0.0.1:{}/ws", *port);
  }

  // One person's `quarn`, QUARN_OIDC_ISSUER left empty unless given.
  std::map<std::string, std::string> env(std::optional<std::string> issuer = std::nullopt) const {
    return {{"QUARN_CONFIG_ROOT", home_.path() + "/config"},
            {"HOME", keyring_.home()},
            {"DBUS_SESSION_BUS_ADDRESS", keyring_.bus_address()},
            {"DISPLAY", ""},
            {"QUARN_OIDC_ISSUER", issuer.value_or("")},
            {"QUARN_OIDC_CLIENT_ID", op_.client_id()},
            {"QUARN_TAG_URL", "http://127.0.0.1:1/tag"},
            {"QUARN_STUN_URL", "stun:127.0.0.1:9"}};
  }
  quarn::testing::CommandResult quarn(const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& with) const {
    std::vector<std::string> argv = {quarn::testing::program_path("quarn")};
    argv.insert(argv.end(), args.begin(), args.end());
    return quarn::testing::run_command(argv, with, 120s);
  }

  quarn::testing::OidcProvider op_;
  quarn::testing::KeyringSession keyring_;
  quarn::testing::TempDir home_{"quarn-login-hub"};
  std::optional<hub::testing::HubChild> hub_;
  std::string hub_url_;
};

// The hub configured with `quarn config` or given with --signal, by each flow: the error names the
// hub and the variable, with none of the built-in provider's discovery, and nobody is signed in.
TEST_F(LoginAtSelfHostedHub, WithoutTheIssuerSettingTheErrorNamesIt) {
  struct Case {
    const char* name;
    bool configured;  // set with `quarn config set signal` (those come last), else given with --signal
    std::vector<std::string> flow;
  };
  const Case cases[] = {
      {"--signal, device", false, {"--device"}},
      {"--signal, two-factor set-up", false, {"--setup-2fa"}},
      {"configured hub, device", true, {"--device"}},
      {"configured hub, browser", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"login"};
    args.insert(args.end(), c.flow.begin(), c.flow.end());
    if (c.configured) {
      const auto set = quarn({"config", "set", "signal", hub_url_}, env());
      ASSERT_EQ(set.exit_code, 0) << set.output;
    } else {
      args.insert(args.end(), {"--signal", hub_url_});
    }
    const auto login = quarn(args, env());
    EXPECT_NE(login.exit_code, 0) << login.output;
    EXPECT_NE(login.output.find("quarn: error: the sign-in provider of the self-hosted hub " + hub_url_ +
                                " is not known here: set QUARN_OIDC_ISSUER to the issuer address of the provider "
                                "that hub trusts (the hub's own QUARN_OIDC_ISSUER), then sign in again\n"),
              std::string::npos)
        << login.output;
    EXPECT_EQ(login.output.find("OIDC discovery"), std::string::npos) << login.output;
    EXPECT_EQ(login.output.find("To sign in, visit"), std::string::npos) << login.output;
    const auto whoami = quarn({"whoami"}, env());
    EXPECT_NE(whoami.output.find("Not signed in. Run `quarn login`."), std::string::npos) << whoami.output;
  }
}

// With QUARN_OIDC_ISSUER naming the hub's provider, the configured self-hosted hub's sign-in is made
// there.
TEST_F(LoginAtSelfHostedHub, TheIssuerSettingSignsInAtTheHubsProvider) {
  const auto with = env(op_.issuer());
  const auto set = quarn({"config", "set", "signal", hub_url_}, with);
  ASSERT_EQ(set.exit_code, 0) << set.output;
  const std::string log = home_.path() + "/login.log";
  ASSERT_EQ(op_.sign_in_device({quarn::testing::program_path("quarn"), "login", "--device"}, with, "dana", log), "");
  const std::string text = quarn::testing::read_file_text(log);
  EXPECT_NE(text.find("Signed in as dana"), std::string::npos) << text;
  const auto whoami = quarn({"whoami"}, with);
  EXPECT_EQ(whoami.exit_code, 0) << whoami.output;
  EXPECT_NE(whoami.output.find("dana"), std::string::npos) << whoami.output;
  EXPECT_EQ(whoami.output.find("Not signed in"), std::string::npos) << whoami.output;
}

}  // namespace
}  // namespace quarn::cli
