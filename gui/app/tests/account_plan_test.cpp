// The plan refresh against a real identity provider, the sign-in kept in a real Secret Service.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/auth/account.hpp"
#include "core/auth/sign_in.hpp"
#include "core/auth/token_store.hpp"
#include "core/userdirs.hpp"
#include "core/version.hpp"
#include "gui/app/app_state.hpp"
#include "gui/app/gui_app.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/oidc_provider.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using quarn::testing::ScopedEnv;
using testing::GuiFrames;

// Each test gets a configuration root, keyring session and identity provider of its own, and
// environment overrides point the sign-in at them. Member order matters: root_env_ reads
// root_.path(), so root_ comes first, and runtime_ is declared last so that it is destroyed before
// the things its work uses.
class AccountPlan : public ::testing::Test {
 protected:
  void SetUp() override {
    set_active_account(std::nullopt);
    // Skipping here ends SetUp and the test body does not run, but TearDown still does, with
    // issuer_ and client_ empty.
    if (!keyring_.ok()) GTEST_SKIP() << keyring_.error();
    ASSERT_TRUE(provider_->ok()) << provider_->error();
    auth::reset_seed_adoption();
    issuer_.emplace("QUARN_OIDC_ISSUER", provider_->issuer().c_str());
    client_.emplace("QUARN_OIDC_CLIENT_ID", provider_->client_id().c_str());
  }
  void TearDown() override {
    (void)auth::sign_out();
    // The prompt callback from sign_in_as captures this fixture, so it is taken out before the
    // next test.
    auth::set_sign_in_seams({});
    set_active_account(std::nullopt);
  }

  // A device sign-in as `login`, approved at the provider the way a person would; the subject.
  std::string sign_in(const std::string& login) {
    // Stays empty when sign_in_as stops at a failed ASSERT. Those macros need a function returning
    // void, which is why the subject comes back through a reference.
    std::string subject;
    sign_in_as(login, subject);
    return subject;
  }
  void sign_in_as(const std::string& login, std::string& subject) {
    // Reported if the sign-in fails: "not attempted" then means that no device code was found in a
    // prompt, as opposed to an approval the provider answered.
    std::string approval = "not attempted";
    auth::SignInSeams seams;
    // Approves the code as soon as the prompt is written, so the sign-in running on runtime_ can
    // finish while this thread waits for it.
    seams.write_prompt = [&](std::string_view text) {
      if (const auto code = quarn::testing::device_code_in(text)) approval = provider_->approve_device(*code, login);
    };
    auth::set_sign_in_seams(seams);
    auto done = boost::asio::co_spawn(runtime_.executor(), auth::device_sign_in(DEFAULT_SIGNAL_URL), boost::asio::use_future);
    ASSERT_EQ(done.wait_for(120s), std::future_status::ready);
    auto profile = done.get();
    ASSERT_TRUE(profile) << profile.error().message << " / approval: " << approval;
    subject = profile->subject;
  }
  std::filesystem::path account_folder(const std::string& subject) const {
    return std::filesystem::path(root_.path()) / "users" / account_dir_name(subject);
  }

  // One refresh on the runtime, bounded.
  void refresh(const Shared<SignInState>& cell) {
    auto done = boost::asio::co_spawn(runtime_.executor(), refresh_account_plan(cell), boost::asio::use_future);
    ASSERT_EQ(done.wait_for(120s), std::future_status::ready);
    // Rethrows whatever the coroutine threw, so a refresh that throws fails the test instead of
    // passing unseen.
    done.get();
  }

  quarn::testing::TempDir root_{"quarn-gui-plan"};
  ScopedEnv root_env_{"QUARN_CONFIG_ROOT", root_.path().c_str()};
  quarn::testing::KeyringSession keyring_;
  // Held by pointer so that a test can stop the provider with reset() while the rest of the
  // fixture lives on. TearDown therefore does not use it.
  std::unique_ptr<quarn::testing::OidcProvider> provider_ = std::make_unique<quarn::testing::OidcProvider>();
  std::optional<ScopedEnv> issuer_, client_;
  Runtime runtime_{2};
};

// The sign-in precedes the window, and no frame is run, so the first two checks cover what
// construction alone loads.
TEST_F(AccountPlan, TheStoredPlanReachesTheCellAndStaysWhenTheProviderIsGone) {
  // The provider gives a "+premium" login the premium plan.
  sign_in("erin+premium");
  GuiFrames frames;
  GuiApp& app = frames.app();
  EXPECT_TRUE(app.account_id.has_value());
  EXPECT_EQ(app.sign_in.copy().plan, "premium");

  // A plan the window showed before is replaced by the stored one once the token refreshes.
  app.sign_in.with([](SignInState& s) { s.plan = "free"; });
  refresh(app.sign_in);
  EXPECT_EQ(app.sign_in.copy().plan, "premium");

  // The provider stopped and the token expired: the refresh fails and the shown plan stays.
  provider_.reset();
  // "basic" differs from the stored "premium", so a failed refresh that fell back to the stored
  // plan, or emptied the cell, would show.
  app.sign_in.with([](SignInState& s) { s.plan = "basic"; });
  frames.clock().advance(std::chrono::hours(2));
  refresh(app.sign_in);
  EXPECT_EQ(app.sign_in.copy().plan, "basic");
}

TEST_F(AccountPlan, SigningInAsASecondAccountShowsItsSettingsAndWritesNothing) {
  const std::string first = sign_in("gina");
  ASSERT_FALSE(first.empty());
  GuiFrames frames;
  GuiApp& app = frames.app();
  frames.run_frame();
  EXPECT_EQ(app.account_id, first);
  const auto first_file = account_folder(first) / "gui_settings.json";
  // Makes the first account's file exist, since unchanged settings are not written, and gives it a
  // value that must not carry over to the second account.
  app.settings.relay = true;
  frames.run_frame();
  ASSERT_TRUE(std::filesystem::exists(first_file));
  const std::string first_text = quarn::testing::read_file_text(first_file.string());
  // The time catches a rewrite that leaves the same bytes, which comparing the text would miss.
  const auto first_written = std::filesystem::last_write_time(first_file);

  // The second account's file holds "https"; nobody wrote it through the window.
  provider_->forget_browser_session();
  const std::string second = sign_in("hal");
  ASSERT_FALSE(second.empty());
  ASSERT_NE(second, first);
  const auto second_file = account_folder(second) / "gui_settings.json";
  std::filesystem::create_directories(second_file.parent_path());
  // One key in a fixed layout: the byte comparison at the end fails if the window adds its other
  // settings or merely formats the file anew.
  const std::string second_text = "{\n  \"transport\": \"https\"\n}";
  std::ofstream(second_file, std::ios::binary) << second_text;

  // The window still holds the first account's settings here; this frame notices the change of
  // account and loads the second file.
  frames.run_frame();
  EXPECT_EQ(app.account_id, second);
  EXPECT_EQ(app.settings.transport, "https");
  // The first account had relay on and the second file does not name it, so false shows that
  // loading starts from defaults and not from the earlier settings.
  EXPECT_EQ(app.settings.relay, false);
  // One more frame and the exit step give a late write-back its chance before both files are
  // compared.
  frames.run_frame();
  exit_notice(app);
  EXPECT_EQ(quarn::testing::read_file_text(second_file.string()), second_text);
  EXPECT_EQ(quarn::testing::read_file_text(first_file.string()), first_text);
  EXPECT_EQ(std::filesystem::last_write_time(first_file), first_written);
}

}  // namespace
}  // namespace quarn::gui
