// The real program and the credential store: a run opens one Secret Service session however often
// it reads and writes there, and on a machine without one the device sign-in is kept in a file of
// the configuration folder that only the user can read.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "core/auth/sign_in_records.hpp"
#include "core/kept_profile_key.hpp"
#include "core/keychain.hpp"
#include "core/sealed.hpp"
#include "core/tests/local_state_fixture.hpp"
#include "core/userdirs.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/oidc_provider.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* HUB = "ws://127.0.0.1:1/ws";  // refuses: nothing of this run may need it

quarn::testing::CommandResult quarn_run(const std::vector<std::string>& args,
                                        const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv = {quarn::testing::program_path("quarn")};
  argv.insert(argv.end(), args.begin(), args.end());
  return quarn::testing::run_command(argv, env, 120s);
}

// A signed-in account whose sealed profile has its key kept: a run reads the sign-in, refreshes
// it, unlocks the profile with the kept key and moves what is left to move, all on one session.
TEST(CredentialStoreProgram, ARunOpensOneSecretServiceSession) {
  quarn::testing::KeyringSession keyring;
  ASSERT_TRUE(keyring.ok()) << keyring.error();
  quarn::testing::TempDir root("quarn-sessions");
  {
    quarn::testing::ScopedEnv root_env("QUARN_CONFIG_ROOT", root.path());
    ASSERT_TRUE(keychain_write("tokens", auth::encode_stored({.refresh_token = "rt-1",
                                                               .subject = "dana",
                                                               .username = "dana",
                                                               .email = "dana@example.test",
                                                               .issuer = "http://127.0.0.1:1/realms/q",
                                                               .client_id = "quarn-native"})));
    set_active_account("dana");
    derive_profile_key(quarn::test::key_material("dana", 9, 1));
    ASSERT_TRUE(write_seal_marker(1, HUB));
    ASSERT_TRUE(write_sealed_file(user_config_dir().value() / "gui_settings.json", std::string_view("{}")));
    ASSERT_TRUE(keep_profile_key(quarn::test::key_material("dana", 9, 1).material, 1, HUB));
    set_active_account(std::nullopt);
  }
  const std::map<std::string, std::string> env = {{"QUARN_CONFIG_ROOT", root.path()},
                                                  {"HOME", keyring.home()},
                                                  {"DBUS_SESSION_BUS_ADDRESS", keyring.bus_address()},
                                                  {"QUARN_OIDC_ISSUER", "http://127.0.0.1:1/realms/q"}};
  quarn::testing::SessionWatch watch(keyring);
  ASSERT_EQ(watch.error(), "");
  const auto r = quarn_run({"whoami"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("dana <dana@example.test>\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("profile stays locked"), std::string::npos) << r.output;
  EXPECT_EQ(watch.sessions(), 1);
}

// `quarn login --device` where no Secret Service answers, against a real provider: the sign-in
// lands in the configuration folder's credentials file, announced once, readable by the user
// alone, and the next runs use it until `logout` takes it out.
TEST(CredentialStoreProgram, AHeadlessDeviceSignInIsKeptInAFileOnlyTheUserReads) {
  quarn::testing::OidcProvider op;
  ASSERT_TRUE(op.ok()) << op.error();
  quarn::testing::TempDir home("quarn-headless");
  const std::string root = home.path() + "/config";
  const std::string file = root + "/credentials.json";
  const std::map<std::string, std::string> env = {{"QUARN_CONFIG_ROOT", root},
                                                  {"HOME", home.path()},
                                                  {"DBUS_SESSION_BUS_ADDRESS", ""},
                                                  {"DISPLAY", ""},
                                                  {"XDG_RUNTIME_DIR", home.path()},
                                                  {"QUARN_OIDC_ISSUER", op.issuer()},
                                                  {"QUARN_OIDC_CLIENT_ID", op.client_id()},
                                                  {"QUARN_TAG_URL", "http://127.0.0.1:1/tag"}};

  const std::string log = home.path() + "/login.log";
  quarn::testing::ChildProcess login({quarn::testing::program_path("quarn"), "login", "--device"}, log, env);
  constexpr std::string_view LABEL = "and enter the code:  ";
  std::string text, approval = "no device code";
  for (int i = 0; i < 6000 && login.running(); ++i) {
    text = quarn::testing::read_file_text(log);
    const auto at = text.find(LABEL);
    if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
      const auto start = at + LABEL.size();
      approval = op.approve_device(text.substr(start, text.find('\n', start) - start), "dana");
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(approval, "") << text;
  for (int i = 0; i < 6000 && login.running(); ++i) std::this_thread::sleep_for(20ms);
  text = quarn::testing::read_file_text(log);
  ASSERT_NE(text.find("Signed in as dana <dana@example.test>\n"), std::string::npos) << text;
  const std::string notice = "quarn: notice: no Secret Service answers on this machine, so sign-in and storage "
                             "secrets are kept in " + file + " (readable by you alone)\n";
  const auto first = text.find(notice);
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(notice, first + 1), std::string::npos) << text;
  EXPECT_EQ(text.find("keychain"), std::string::npos) << text;

  struct stat st{};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(quarn::testing::read_file_text(file).find("\"tokens\""), std::string::npos);

  const auto whoami = quarn_run({"whoami"}, env);
  EXPECT_EQ(whoami.exit_code, 0) << whoami.output;
  EXPECT_NE(whoami.output.find("dana <dana@example.test>\nplan: free"), std::string::npos) << whoami.output;
  EXPECT_EQ(whoami.output.find("notice"), std::string::npos) << whoami.output;

  const auto logout = quarn_run({"logout"}, env);
  EXPECT_EQ(logout.exit_code, 0) << logout.output;
  EXPECT_EQ(quarn::testing::read_file_text(file).find("\"tokens\""), std::string::npos);
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const auto after = quarn_run({"whoami"}, env);
  EXPECT_NE(after.output.find("Not signed in. Run `quarn login`.\n"), std::string::npos) << after.output;
}

// Before anything was kept, a machine without a Secret Service has no sign-in: whoami and logout
// say so and succeed, and neither leaves a file behind.
TEST(CredentialStoreProgram, WithoutAStoreOrAFileNobodyIsSignedIn) {
  quarn::testing::TempDir home("quarn-headless-empty");
  const std::string root = home.path() + "/config";
  const std::map<std::string, std::string> env = {{"QUARN_CONFIG_ROOT", root},
                                                  {"HOME", home.path()},
                                                  {"DBUS_SESSION_BUS_ADDRESS", ""},
                                                  {"DISPLAY", ""},
                                                  {"XDG_RUNTIME_DIR", home.path()},
                                                  {"QUARN_OIDC_ISSUER", "http://127.0.0.1:1/realm"},
                                                  {"QUARN_TAG_URL", "http://127.0.0.1:1/tag"}};
  const auto whoami = quarn_run({"whoami"}, env);
  EXPECT_EQ(whoami.exit_code, 0) << whoami.output;
  EXPECT_NE(whoami.output.find("Not signed in. Run `quarn login`.\n"), std::string::npos) << whoami.output;
  EXPECT_EQ(whoami.output.find("keychain"), std::string::npos) << whoami.output;
  const auto logout = quarn_run({"logout"}, env);
  EXPECT_EQ(logout.exit_code, 0) << logout.output;
  EXPECT_EQ(logout.output, "Signed out.\n");
  EXPECT_FALSE(fs::exists(root + "/credentials.json"));
}

}  // namespace
}  // namespace quarn::cli
