// The settings routes through the real guard and table: what GET and POST answer and store, the
// order of their refusals, the five live switches and the tag supervisor's wake-up, and the
// defaults a second start of the daemon recognises it by.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/ledger/ledger.hpp"
#include "agent/report/usage.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/settings/security_profile.hpp"
#include "core/settings/settings.hpp"
#include "core/tests/local_state_fixture.hpp"
#include "core/version.hpp"
#include "tests/support/daemon/daemon_proc.hpp"
#include "tests/support/daemon/in_process.hpp"
#include "webd/api/sessions/session_requests.hpp"
#include "webd/settings/settings_routes.hpp"

namespace quarn::webd {
namespace {

namespace fs = std::filesystem;
using quarn::testing::DaemonReply;
using quarn::testing::InProcessDaemon;

// The sharing and ledger switches belong to the whole process, so the tests can read directly what
// the in-process daemon has set. For the same reason they must be put back, or one test's patch
// would reach the next.
class SettingsRoutes : public quarn::test::LocalStateTest {
 protected:
  void SetUp() override {
    LocalStateTest::SetUp();
    // All on before the daemon starts, so a switch found off later was turned off by the test's
    // own request.
    set_usage_sharing(true);
    set_diagnostics_sharing(true);
    set_ledger_enabled(true);
    daemon_.emplace();
    ASSERT_TRUE(daemon_->serving());
  }
  // What a join the page starts now runs under: the level and switch of the stored settings.
  static SecurityOptions next_transfer_security() {
    // Reads the stored settings anew on each call, so it shows what a transfer started at this
    // moment would get and rests on no live switch.
    return sessions::session_connect_options({}, load_settings(), std::chrono::seconds(1)).security;
  }
  void TearDown() override {
    daemon_.reset();
    // The ledger goes back on only once the daemon, which could still change it, is gone.
    set_ledger_enabled(true);
    LocalStateTest::TearDown();
  }

  DaemonReply post(const std::string& body) const { return daemon_->client().post("/api/settings", body); }
  std::string stored() const { return quarn::test::read_bytes(user_config_dir().value() / "gui_settings.json"); }

  // Signed in as alice with her profile sealed and no key held.
  void lock_profile() {
    // Sealed by saving while the key is held, then locked by dropping the key. The settings file
    // remains, and that is what makes the lock probe answer 423.
    sign_in("alice");
    fs::create_directories(account_dir());
    ASSERT_TRUE(save_settings_checked(AppSettings{.relay = true}));
    derive_profile_key(std::nullopt);
    ASSERT_TRUE(profile_sealed());
  }

  // Whether the tag supervisor's bell rings (or was rung) within `wait`.
  bool bell_rings(std::chrono::milliseconds wait) {
    using namespace boost::asio::experimental::awaitable_operators;
    // Taking a ring uses it up, so each call reports only what rang since the last one that
    // returned true.
    Doorbell& bell = daemon_->state().tag->wake;
    auto probe = [&bell, wait]() -> boost::asio::awaitable<bool> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
      auto rang = bell.wait();
      auto timeout = timer.async_wait(boost::asio::use_awaitable);
      // The operator ends with whichever wait finishes first and cancels the other. Index 0 is the
      // bell and index 1 the timer; a bell wait that ends with false does not count as a ring
      // either.
      auto first = co_await (std::move(rang) || std::move(timeout));
      co_return first.index() == 0 && std::get<0>(first);
    };
    return boost::asio::co_spawn(rt_.executor(), probe(), boost::asio::use_future).get();
  }

  Runtime rt_{1};
  std::optional<InProcessDaemon> daemon_;
};

TEST_F(SettingsRoutes, WhatIsAnsweredAndStored) {
  auto client = daemon_->client();
  const auto empty = client.get("/api/settings");
  EXPECT_EQ(empty.status, 200);
  // With nothing stored yet the record is only its revision; settings that were never set are left
  // out and not shown with a default.
  EXPECT_EQ(empty.body, R"({"settings_rev":1})");
  EXPECT_EQ(empty.header("cache-control"), "no-store");
  EXPECT_EQ(empty.header("content-type"), "application/json");

  struct Case {
    std::string patch;
    std::string answer;  // also what the file holds afterwards
  };
  // The cases build on each other: each answer holds what the earlier patches stored. In the last
  // one the null inside "hw_bench" survives as part of the value, while the null for "out_dir"
  // before it only meant no change.
  const Case cases[] = {
      {R"({"relay":true})", R"({"settings_rev":1,"relay":true})"},
      // Members follow the record's order, whatever the patch's.
      {R"({"out_dir":"/in","language":"de"})", R"({"settings_rev":1,"language":"de","relay":true,"out_dir":"/in"})"},
      // Nothing is cleared, and unknown keys are not stored.
      {R"({"out_dir":null,"foo":1})", R"({"settings_rev":1,"language":"de","relay":true,"out_dir":"/in"})"},
      {R"({"hw_bench":{"z":[1,null,{"a":"b"}],"crypto_bps":1.5}})",
       R"({"settings_rev":1,"language":"de","relay":true,"out_dir":"/in","hw_bench":{"crypto_bps":1.5,"z":[1,null,{"a":"b"}]}})"},
  };
  for (const auto& c : cases) {
    const auto reply = post(c.patch);
    EXPECT_EQ(reply.status, 200) << c.patch << ": " << reply.body;
    EXPECT_EQ(reply.body, c.answer) << c.patch;
    // Only the GET forbids caching; the answer to the POST carries no such header.
    EXPECT_FALSE(reply.header("cache-control")) << c.patch;
    EXPECT_EQ(client.get("/api/settings").body, c.answer) << c.patch;
    // The file is parsed and encoded again before the comparison, so its contents are checked and
    // not its layout on disk.
    auto file = parse_app_settings(stored());
    ASSERT_TRUE(file) << stored();
    EXPECT_EQ(encode_app_settings(*file), c.answer) << c.patch;
  }
}

TEST_F(SettingsRoutes, RefusedPatchesChangeNothing) {
  // Gives the file contents to lose and turns usage sharing on, so a refused patch that was partly
  // applied would show.
  ASSERT_EQ(post(R"({"relay":true,"share_usage":true})").status, 200);
  const std::string before = stored();
  struct Case {
    std::string body;
    int status;
    std::string text_prefix;
  };
  // The first two are valid JSON, so they pass the parser and are refused by the merge; the last
  // is cut short and never gets that far. Two patches pair a bad value with good switches set to
  // false, which must not take effect on their own.
  const Case cases[] = {
      {"[]", 400, "the settings patch must be a JSON object"},
      {R"("relay")", 400, "the settings patch must be a JSON object"},
      {R"({"relay":"x","share_usage":false,"diagnostics_enabled":false})", 400, "settings: invalid type: "},
      {R"({"settings_rev":-1,"share_usage":false})", 400, "settings: invalid value: "},
      {R"({"relay":)", 400, "Failed to parse the request body as JSON: "},
  };
  for (const auto& c : cases) {
    const auto reply = post(c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_TRUE(reply.body.starts_with(c.text_prefix)) << c.body << ": " << reply.body;
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << c.body;
    EXPECT_EQ(stored(), before) << c.body;
    EXPECT_TRUE(usage_sharing()) << c.body;
    EXPECT_TRUE(ledger_enabled()) << c.body;
  }
  // The body would be a valid patch, so only its content type can be the reason for the refusal.
  EXPECT_EQ(daemon_->client().post("/api/settings", R"({"relay":false})", "text/plain").status, 415);
}

TEST_F(SettingsRoutes, LiveSwitchesFollowTheStoredRecord) {
  // A row waiting in memory, so that turning the ledger off has something to drop; the next line
  // makes sure it was taken in.
  push_row(ConnectRow{});
  ASSERT_GT(pending_rows().size(), 0u);
  ASSERT_EQ(post(R"({"diagnostics_enabled":false,"share_usage":false,"share_diagnostics":false,)"
                 R"("enforce_verification":true,"security_profile":"paranoid"})")
                .status,
            200);
  EXPECT_FALSE(ledger_enabled());
  EXPECT_EQ(pending_rows().size(), 0u);
  EXPECT_FALSE(usage_sharing());
  EXPECT_FALSE(diagnostics_sharing());
  // The next transfer takes the stored level and switch.
  EXPECT_EQ(next_transfer_security(), (SecurityOptions{SecurityProfile::Paranoid, true}));

  // Another key later: the record still holds the switches, so they stay.
  ASSERT_EQ(post(R"({"relay":true})").status, 200);
  // The live switches are set from the whole merged record, not from the patch. Set from the patch
  // alone, the ledger would come back on here, since an absent diagnostics_enabled counts as true.
  EXPECT_FALSE(ledger_enabled());
  EXPECT_FALSE(usage_sharing());
  EXPECT_TRUE(next_transfer_security().enforce_verification);

  // A word that names no level is stored; a transfer reads it as the standard level.
  const auto odd = post(R"({"security_profile":"Paranoid "})");
  // The trailing blank is enough to make the word unknown. It is stored exactly as sent, and only
  // the reading of it falls back to the standard level; the verification switch stays on.
  EXPECT_EQ(odd.status, 200);
  EXPECT_NE(odd.body.find(R"("security_profile":"Paranoid ")"), std::string::npos) << odd.body;
  EXPECT_EQ(next_transfer_security(), (SecurityOptions{SecurityProfile::Standard, true}));
}

// The store refuses the write (a sealed profile without its key and no settings file yet, so the
// lock probe lets it through), or the stored file cannot be read for another reason than the lock:
// 500, no switch moves, the supervisor is not woken and nothing replaces what is there.
TEST_F(SettingsRoutes, AFailedReadOrSaveAnswers500AndChangesNothing) {
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string text_prefix;
  };
  const Case cases[] = {
      {"save refused",
       [&] {
         // A seal marker with no settings file: the probe and the read under the lock both pass,
         // and only the save is refused. That failure is of the locked kind too, but as the change
         // had already run on the record read, the answer is 500 and not 423.
         sign_in("alice");
         fs::create_directories(account_dir());
         ASSERT_TRUE(write_seal_marker(3, "wss://hub.example/ws"));
         derive_profile_key(std::nullopt);
       },
       "settings: profile is locked"},
      {"unreadable file",
       [&] {
         set_active_account("bob");
         // A folder in the place of the settings file makes the read itself fail, and for a reason
         // that is not the lock.
         fs::create_directories(account_dir("bob") / "gui_settings.json" / "inside");
       },
       "settings: read "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    // A failed ASSERT in `arrange` leaves only the lambda, so the test has to stop itself here.
    if (HasFatalFailure()) return;
    // Were it applied, this patch would turn two switches off and ring the bell, so the checks
    // below cover each live effect separately.
    const auto reply = post(R"({"diagnostics_enabled":false,"share_usage":false,"tag_enabled":true})");
    EXPECT_EQ(reply.status, 500);
    EXPECT_TRUE(reply.body.starts_with(c.text_prefix)) << reply.body;
    EXPECT_TRUE(ledger_enabled());
    EXPECT_TRUE(usage_sharing());
    // Silence can only be shown for a limited time; a short wait is enough, since the POST has
    // already been answered and rings before it answers.
    EXPECT_FALSE(bell_rings(std::chrono::milliseconds(200)));
  }
  // Neither failure left a file behind: none was created for the first account, and the second's
  // folder still stands in its place.
  EXPECT_FALSE(fs::exists(account_dir() / "gui_settings.json"));
  EXPECT_TRUE(fs::is_directory(account_dir("bob") / "gui_settings.json" / "inside"));
}

TEST_F(SettingsRoutes, TagEnabledWakesTheSupervisor) {
  // Whatever rang before is taken first.
  daemon_->state().tag->wake.ring();
  // Takes that ring, so the silence checked next cannot be broken by an old one.
  ASSERT_TRUE(bell_rings(std::chrono::seconds(60)));
  // A null is accepted like any other unchanged key, but it sets nothing and so does not wake the
  // supervisor.
  ASSERT_EQ(post(R"({"tag_enabled":null,"relay":true})").status, 200);
  EXPECT_FALSE(bell_rings(std::chrono::milliseconds(200)));
  // The same value twice on purpose: the bell follows the key being present in the patch, not a
  // change of the stored value.
  for (const char* patch : {R"({"tag_enabled":false})", R"({"tag_enabled":false})", R"({"tag_enabled":true})"}) {
    ASSERT_EQ(post(patch).status, 200);
    EXPECT_TRUE(bell_rings(std::chrono::seconds(60))) << patch;
  }
  // A refused patch wakes nobody.
  ASSERT_EQ(post(R"({"tag_enabled":true,"relay":3})").status, 400);
  EXPECT_FALSE(bell_rings(std::chrono::milliseconds(200)));
}

TEST_F(SettingsRoutes, RefusalOrderWithALockedProfile) {
  lock_profile();
  const std::string before = quarn::test::read_bytes(account_dir() / "gui_settings.json");
  auto client = daemon_->client();
  const auto get = client.get("/api/settings");
  EXPECT_EQ(get.status, 423);
  EXPECT_EQ(get.body, R"({"locked":true})");
  EXPECT_EQ(get.header("cache-control"), "no-store");

  const std::string token = daemon_->state().csrf_token;
  std::string last_off = token;
  // Always differs from the real last byte and keeps the length, so only a comparison that reaches
  // the end can tell the two apart.
  last_off.back() = last_off.back() == 'a' ? 'b' : 'a';
  struct Case {
    std::string what;
    std::optional<std::string> csrf;
    std::string body;
    int status;
    std::string text_prefix;
  };
  // Each case is wrong in more than one way, and the status shows which check comes first. "{"
  // without a token gives 400, so parsing precedes the CSRF check. "[]" without one gives 403, so
  // that check precedes the lock. "[]" with the token gives 423, so the lock precedes the merge
  // that would refuse an array.
  const Case cases[] = {
      {"not JSON, no CSRF", std::nullopt, "{", 400, "Failed to parse the request body as JSON: "},
      {"no CSRF", std::nullopt, "[]", 403, "missing or invalid CSRF token"},
      {"last byte off", last_off, "{}", 403, "missing or invalid CSRF token"},
      {"one byte longer", token + "0", "{}", 403, "missing or invalid CSRF token"},
      {"one byte shorter", token.substr(1), "{}", 403, "missing or invalid CSRF token"},
      {"locked", token, "[]", 423, "profile is locked — reconnect to unlock"},
  };
  for (const auto& c : cases) {
    auto sender = daemon_->client();
    // An empty optional sends no token at all, which is a different case from sending a wrong one.
    sender.csrf = c.csrf;
    const auto reply = sender.post("/api/settings", c.body);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_TRUE(reply.body.starts_with(c.text_prefix)) << c.what << ": " << reply.body;
  }
  // None of the refusals touched the sealed file.
  EXPECT_EQ(quarn::test::read_bytes(account_dir() / "gui_settings.json"), before);

  // Unlocked again, the array is refused as a patch only now.
  derive_profile_key(quarn::test::key_material("alice"));
  // The same body and token that gave 423 a moment ago now reach the merge.
  const auto unlocked = client.post("/api/settings", "[]");
  EXPECT_EQ(unlocked.status, 400);
  EXPECT_EQ(unlocked.body, "the settings patch must be a JSON object");
}

TEST_F(SettingsRoutes, ConcurrentPatchesAllLand) {
  // Every key of the record once, with a value of its type; the keys left after that start over.
  std::vector<std::string> patches;
  // The keys come from the record itself, so a new setting is covered without being named here,
  // provided the value chosen below fits its type.
  for (const std::string_view key : app_settings_keys()) {
    std::string value = "\"v\"";
    if (key.ends_with("_ifaces")) value = R"(["eth0"])";
    else if (key == "settings_rev" || key == "s3_parallelism" || key == "speedtest_streams" ||
             key == "speedtest_secs")
      value = "4";
    else if (key == "bandwidth_mbps") value = "1.5";
    else if (key == "hw_bench") value = "{}";
    // A key that matches none of the rules above and is not in this list is taken for a boolean. A
    // new text setting must be added here, or its patch carries true and is refused with 400.
    const std::string_view strings[] = {"language", "signal", "transport", "cipher", "web_seed_s3", "compress_codec",
                                        "compress_level", "theme", "speed_units", "storage_units", "security_profile",
                                        "out_dir", "cloud_dest_dir", "cloud_http_mode", "s3_dest_dir",
                                        "speedtest_server", "speedtest_transport"};
    const bool is_string = std::find(std::begin(strings), std::end(strings), key) != std::end(strings);
    if (value == "\"v\"" && !is_string) value = "true";
    patches.push_back("{\"" + std::string(key) + "\":" + value + "}");
  }
  while (patches.size() < 50) patches.push_back(patches[patches.size() - 43]);
  std::vector<std::future<DaemonReply>> replies;
  // The explicit launch policy gives each POST a thread of its own. Without it a call may be put
  // off until its get(), and the patches would run one after another.
  for (const auto& patch : patches)
    replies.push_back(std::async(std::launch::async, [this, patch] { return post(patch); }));
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const auto reply = replies[i].get();
    // Being overtaken by another patch is no error: each one waits its turn and is merged over
    // what the last one stored.
    EXPECT_EQ(reply.status, 200) << patches[i] << ": " << reply.body;
  }
  auto file = json::parse(stored());
  ASSERT_TRUE(file) << stored();
  // Each key was sent by at least one patch. Had two requests merged over the same old record, the
  // later save would have dropped the other's key.
  for (const std::string_view key : app_settings_keys()) EXPECT_TRUE(file->as_object()->contains(key)) << key;
}

// Does not use the fixture, because the start-up values must be set before the daemon is built.
// The environment variable is likewise set first and, by the order of the declarations, put back
// only after the daemon is gone.
TEST(SettingsDefaults, FixedForTheDaemonsLife) {
  quarn::testing::TempDir root("quarn-defaults");
  quarn::testing::ScopedEnv root_env("QUARN_CONFIG_ROOT", root.path());
  InProcessDaemon::Options options;
  options.seed = InProcessDaemon::default_seed();
  options.seed.signal_url = "wss://hub.example/ws";
  options.seed.download_dir = "/home/a/Downloads";
  InProcessDaemon daemon(options);
  ASSERT_TRUE(daemon.serving());
  auto client = daemon.client();
  // Compared as a whole string, so the order of the members is fixed as well as their values.
  const std::string expected = std::string(R"({"downloadDir":"/home/a/Downloads","signalUrl":"wss://hub.example/ws",)") +
                               R"("version":")" + APP_VERSION + R"("})";
  const auto first = client.get("/api/defaults");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, expected);
  EXPECT_FALSE(first.header("cache-control"));
  // Changes the stored signal address and output folder. The defaults must not follow, as they are
  // read from the daemon's start-up state and not from the settings.
  ASSERT_EQ(client.post("/api/settings", R"({"signal":"wss://other.example/ws","out_dir":"/elsewhere"})").status, 200);
  EXPECT_EQ(client.get("/api/defaults").body, expected);
}

}  // namespace
}  // namespace quarn::webd
