// The account refresh against the real credential store (gnome-keyring-daemon): the account another
// program signs in or out is taken up in one check, the same account is left as it is, results are
// dropped while a sign-in runs or after a sign-out during the read, and a failed unlock is retried.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "core/auth/sign_in_records.hpp"
#include "core/auth/token_store.hpp"
#include "core/keychain.hpp"
#include "core/runtime.hpp"
#include "core/sealed.hpp"
#include "core/settings/settings.hpp"
#include "core/userdirs.hpp"
#include "gui/account/account_refresh.hpp"
#include "gui/account/sign_in_jobs.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using quarn::testing::ScopedEnv;
using testing::RepaintRecorder;
using Phase = ProfileKeyFetch::Phase;

constexpr const char* ISSUER = "http://127.0.0.1:1/realms/q";  // refuses: no check may need it

// The initializers run in the order written, so `refresh_token` is built from `subject` before the
// next line moves it away. Subject "erin" gives the token "rt-erin".
auth::Stored record(std::string subject, std::string username, std::optional<std::string> email,
                    std::optional<std::string> plan = std::nullopt) {
  return {.refresh_token = "rt-" + subject,
          .subject = std::move(subject),
          .username = std::move(username),
          .email = std::move(email),
          .picture = "https://pictures.example/a.png",
          .plan = std::move(plan),
          .issuer = ISSUER,
          .client_id = "quarn-native"};
}

// Each test runs with its own temporary config root and keyring session. The member order matters:
// `root_env_` points at the path of `root_`, so `root_` has to be built before it and destroyed
// after it.
class AccountRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    // The active account belongs to the whole process, not to the fixture, so it is cleared before
    // and after each test to keep one test's account out of the next.
    set_active_account(std::nullopt);
    if (!keyring_.ok()) GTEST_SKIP() << keyring_.error();
  }
  void TearDown() override {
    (void)keychain_delete(auth::TOKENS_ENTRY);
    set_active_account(std::nullopt);
  }

  // A failed write is reported as a fatal failure, but the ASSERT returns only from this helper;
  // the calling test carries on.
  void store(const auth::Stored& s) { ASSERT_TRUE(keychain_write(auth::TOKENS_ENTRY, auth::encode_stored(s))); }

  // Runs one whole check and waits for it, so the caller can read the cells right afterwards. An
  // empty `read` means the real credential store. get() rethrows whatever the coroutine threw.
  void tick(StoredLoginReader read = {}) {
    auto done = boost::asio::co_spawn(rt_.executor(), account_refresh_tick(sign_in_, fetch_, repaint_, std::move(read)),
                                      boost::asio::use_future);
    ASSERT_EQ(done.wait_for(120s), std::future_status::ready);
    done.get();
  }

  quarn::testing::TempDir root_{"quarn-gui-refresh"};
  ScopedEnv root_env_{"QUARN_CONFIG_ROOT", root_.path().c_str()};
  ScopedEnv issuer_env_{"QUARN_OIDC_ISSUER", ISSUER};
  quarn::testing::KeyringSession keyring_;
  Runtime rt_{1};
  Shared<SignInState> sign_in_;
  Shared<ProfileKeyFetch> fetch_;
  RepaintHandle repaint_;
};

TEST_F(AccountRefresh, ANewSubjectIsTakenUpWithItsNameRule) {
  struct Case {
    std::optional<std::string> email;
    std::string name;
  };
  // The address is added in angle brackets only when it is present, not empty and different from
  // the username; the other three rows fail one of these conditions each and give the bare
  // username.
  const Case cases[] = {
      {"dana@example.test", "dana <dana@example.test>"},
      {"dana", "dana"},
      {"", "dana"},
      {std::nullopt, "dana"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Subjects run from sub-0 to sub-3, because a check that finds the subject it already holds
    // returns early and would leave the previous row's name in place.
    const std::string subject = "sub-" + std::to_string(n++);
    store(record(subject, "dana", c.email, "premium"));
    RepaintRecorder repaint(repaint_);
    tick();
    const SignInState s = sign_in_.copy();
    EXPECT_EQ(s.account_id, subject);
    EXPECT_EQ(active_account(), subject);
    EXPECT_EQ(s.name, c.name) << c.email.value_or("(none)");
    EXPECT_EQ(s.plan, "premium");
    EXPECT_EQ(s.picture_url, "https://pictures.example/a.png");
    EXPECT_GE(repaint.posts(), 1u);
  }
}

TEST_F(AccountRefresh, TheSameSubjectChangesNothing) {
  // Name and plan differ from the record stored below, and the picture is left empty, so
  // overwriting any of the three would show.
  sign_in_.with([](SignInState& s) {
    s.account_id = "erin";
    s.name = "Erin";
    s.plan = "free";
  });
  store(record("erin", "erin", "erin@example.test", "premium"));
  RepaintRecorder repaint(repaint_);
  tick();
  const SignInState s = sign_in_.copy();
  EXPECT_EQ(s.name, "Erin");
  EXPECT_EQ(s.plan, "free");
  EXPECT_TRUE(s.picture_url.empty());
  EXPECT_EQ(repaint.posts(), 0u);
}

// `quarn logout` in another program: the next check clears the account and nothing else.
TEST_F(AccountRefresh, ASignOutElsewhereClearsTheAccountInOneCheck) {
  store(record("erin", "erin", "erin@example.test", "premium"));
  tick();
  ASSERT_EQ(sign_in_.copy().account_id, "erin");
  // Set after the first check, to show that clearing the account touches neither message.
  sign_in_.with([](SignInState& s) {
    s.error = "kept error";
    s.status = "kept status";
  });
  const std::uint64_t generation = sign_in_.copy().generation;
  // A separate process given the same config root, keyring bus and issuer, so its logout reaches
  // this one only through the shared credential store.
  const auto r = quarn::testing::run_command({quarn::testing::program_path("quarn"), "logout"},
                                             {{"QUARN_CONFIG_ROOT", root_.path()},
                                              {"HOME", keyring_.home()},
                                              {"DBUS_SESSION_BUS_ADDRESS", keyring_.bus_address()},
                                              {"QUARN_OIDC_ISSUER", ISSUER}},
                                             120s);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  tick();
  const SignInState s = sign_in_.copy();
  EXPECT_FALSE(s.account_id);
  EXPECT_FALSE(active_account());
  EXPECT_TRUE(s.name.empty());
  EXPECT_TRUE(s.plan.empty());
  EXPECT_TRUE(s.picture_url.empty());
  EXPECT_EQ(s.error, "kept error");
  EXPECT_EQ(s.status, "kept status");
  // Clearing from a check leaves the generation alone; claiming a job and signing out are what
  // raise it.
  EXPECT_EQ(s.generation, generation);
}

TEST_F(AccountRefresh, NoResultLandsWhileASignInRunsOrAfterASignOutDuringTheRead) {
  store(record("erin", "erin", std::nullopt));
  // Here the check ends at its first step, before the store is read.
  sign_in_.with([](SignInState& s) { s.signing_in = true; });
  tick();
  EXPECT_FALSE(sign_in_.copy().account_id);

  // A sign-in starting while the record is read.
  sign_in_.with([](SignInState& s) { s.signing_in = false; });
  // The reader runs between the check's first look at the cell and its attempt to apply the
  // record, so whatever it changes stands for something happening during the read.
  tick([this] {
    sign_in_.with([](SignInState& s) { s.signing_in = true; });
    return auth::load_stored_login();
  });
  EXPECT_FALSE(sign_in_.copy().account_id);

  // A whole sign-in, begun and finished while an older check reads the store it stored nothing in
  // yet: the sign-in stands.
  sign_in_.with([](SignInState& s) { s.signing_in = false; });
  (void)keychain_delete(auth::TOKENS_ENTRY);
  tick([this]() -> Result<std::optional<auth::Stored>> {
    // Read before the new record is stored, so the check is handed an empty result that would
    // clear the account if it were applied.
    auto before = auth::load_stored_login();
    // Claiming raises the generation, say from 0 to 1. `signing_in` is false again by the time the
    // result is applied, so the generation alone keeps "erin" from being cleared.
    const auto generation = claim_account_job(sign_in_);
    EXPECT_TRUE(generation);
    store(record("erin", "erin", std::nullopt));
    sign_in_.with([](SignInState& s) {
      s.signing_in = false;
      s.account_id = "erin";
    });
    return before;
  });
  EXPECT_EQ(sign_in_.copy().account_id, "erin");
  // Emptied so that the next expectation of no account can fail if the stale record is applied.
  sign_in_.with([](SignInState& s) { s.account_id.reset(); });

  // A sign-out (the account's generation moves) while the record is read.
  sign_in_.with([](SignInState& s) { s.signing_in = false; });
  tick([this] {
    sign_in_.with([](SignInState& s) { ++s.generation; });
    return auth::load_stored_login();
  });
  EXPECT_FALSE(sign_in_.copy().account_id);

  // The same stored record is taken up by an undisturbed check, which shows that the earlier ones
  // dropped it because of the cell's state and not because it was unreadable.
  tick();
  EXPECT_EQ(sign_in_.copy().account_id, "erin");
}

TEST_F(AccountRefresh, AFailedUnlockIsRetriedAndNoKeyOnlyWhileSealed) {
  struct Case {
    Phase before;
    bool sealed;
    bool signed_in;
    Phase after;
  };
  // Failed goes back to Idle sealed or not, NoKey only when sealed, and Done and Running stay. In
  // the last row no record is stored, so the check returns before it reaches the fetch cell.
  const Case cases[] = {
      {Phase::Failed, false, true, Phase::Idle},   {Phase::Failed, true, true, Phase::Idle},
      {Phase::NoKey, true, true, Phase::Idle},     {Phase::NoKey, false, true, Phase::NoKey},
      {Phase::Done, true, true, Phase::Done},      {Phase::Running, true, true, Phase::Running},
      {Phase::Failed, true, false, Phase::Failed},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh account per row keeps a seal marker written for one row from sealing the next; the
    // fourth row needs an unsealed profile after two sealed ones.
    const std::string subject = "acct-" + std::to_string(n++);
    set_active_account(subject);
    if (c.sealed) {
      ASSERT_TRUE(write_seal_marker(1, std::string_view("ws://127.0.0.1:1/ws")));
    }
    if (c.signed_in) {
      store(record(subject, subject, std::nullopt));
    } else {
      (void)keychain_delete(auth::TOKENS_ENTRY);
    }
    fetch_.set(ProfileKeyFetch{.phase = c.before, .error = "before"});
    tick();
    // `n` has already been raised, so a failure that prints 1 is about the first row.
    EXPECT_EQ(fetch_.copy().phase, c.after) << n;
  }
}

// The task checks at once and again each period, until the runtime stops.
TEST_F(AccountRefresh, TheTaskChecksEachPeriod) {
  RepaintRecorder repaint(repaint_);
  store(record("erin", "erin", std::nullopt));
  boost::asio::co_spawn(rt_.executor(), account_refresh_task(sign_in_, fetch_, repaint_, 20ms), boost::asio::detached);
  // The frame is requested after the cell is written, so the account can be read as soon as the
  // post is seen.
  ASSERT_TRUE(repaint.wait_for_post_after(0, 120s));
  EXPECT_EQ(sign_in_.copy().account_id, "erin");
  // Counted before the second record is stored, so a check that picks up "fay" at once still
  // counts as a newer post.
  const std::uint64_t seen = repaint.posts();
  store(record("fay", "fay", std::nullopt));
  ASSERT_TRUE(repaint.wait_for_post_after(seen, 120s));
  EXPECT_EQ(sign_in_.copy().account_id, "fay");
  rt_.stop();
}

// Another program's write of the settings file asks for a frame at the next check, with nothing
// else changed: an untouched window then takes it in.
TEST_F(AccountRefresh, TheTaskAsksForAFrameWhenTheSettingsFileChanged) {
  RepaintRecorder repaint(repaint_);
  // No sign-in is stored and the cell holds no account, so the checks themselves ask for no frame
  // and a post has to come from the settings file.
  boost::asio::co_spawn(rt_.executor(), account_refresh_task(sign_in_, fetch_, repaint_, 20ms), boost::asio::detached);
  const std::string file = root_.path() + "/" + std::string(SETTINGS_FILE_NAME);
  const std::uint64_t before = repaint.posts();
  // Written again until a check has seen the file before and after a write.
  std::string text = "{}";
  // The task's first look at the file only sets what later looks compare with, so a single write
  // landing before it would never ask for a frame.
  EXPECT_TRUE(quarn::testing::eventually([&] {
    // Each round adds a space inside the braces, "{ }" and then "{  }", so the text stays valid
    // JSON while the file grows by a byte per write.
    text.insert(1, " ");
    std::ofstream(file) << text;
    return repaint.wait_for_post_after(before, 200ms);
  }, 120s, 1ms));
  rt_.stop();
}

}  // namespace
}  // namespace quarn::gui
