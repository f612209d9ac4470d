// The account through the page (account.js). erin's profile is plain, with a storage secret in the
// keyring, when her quarnd starts signed out: the sign-in with the code the page shows seals it and
// takes the secret into the sealed store; a sign-out while a sign-in in the browser waits turns
// that sign-in away; the browser sign-in shows the plan; the two-factor set-up runs through the
// provider's account action. Her daemon then starts again with her sign-in turned down by the
// provider: every view shows her signed out, and Sign in opens her sealed profile again with the
// hub's key. Started once more with the hub away and no key kept, her profile is locked while she
// stays signed in; the page resets it and, the hub back, the emptied profile is sealed afresh with
// the hub's same key.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"
#include "core/userdirs.hpp"
#include "tests/e2e/daemon/daemon_world.hpp"
#include "tests/support/daemon/client.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/s3rver.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
using quarn::testing::S3rver;

class AccountScenario : public DaemonSuite {};

// What the reset may remove from an account's folder, in its order.
const std::vector<std::string> RESET_LIST = {"gui_settings.json", "s3_profiles.json", "tag_pins.json",
                                             "chat_prefs.json",   "cloud_uploads.json", "secrets.json.enc",
                                             ".sealed",           "profile.meta.json", "s3_multipart",
                                             "diagnostics"};

std::string present(const fs::path& folder) {
  std::string out;
  for (const auto& name : RESET_LIST)
    if (fs::exists(folder / name)) out += (out.empty() ? "" : ",") + name;
  return out;
}

TEST_F(AccountScenario, SignInsSealingASignOutWhilePendingTwoFactorTheLockedStateAndAReset) {
  const std::string login = "erin+premium";
  DaemonUser& erin = daemon_user(login, false);
  ASSERT_FALSE(HasFailure());
  auto* idp = world_->idp();
  auto* s3 = world_->s3();
  ASSERT_NE(idp, nullptr);
  ASSERT_NE(s3, nullptr);

  // A plain profile: signed in once where no tag service answers, a storage connection added (its
  // secret in the keyring), signed out again.
  erin.env()["QUARN_TAG_URL"] = "https://127.0.0.1:9/tag";
  ASSERT_EQ(world_->sign_in(erin), "");
  const Ran added = erin.run({"s3", "add", "--name", "backups", "--provider", "other-s3", "--bucket", "quarn-cloud",
                              "--endpoint", s3->endpoint(), "--region", "us-east-1", "--access-key",
                              S3rver::access_key, "--secret", S3rver::secret_key, "--path-style", "--allow-http"});
  ASSERT_EQ(added.status, 0) << added.out << added.err;
  const Ran out_again = erin.run({"logout"});
  ASSERT_EQ(out_again.status, 0) << out_again.out << out_again.err;
  erin.env().erase("QUARN_TAG_URL");
  const std::string root = erin.daemon_home().config_dir();
  const fs::path folder = fs::path(root) / "users" / account_dir_name(login);
  ASSERT_TRUE(fs::exists(folder / "s3_profiles.json")) << folder;
  ASSERT_FALSE(fs::exists(folder / ".sealed"));
  const auto listed = nlohmann::json::parse(quarn::testing::read_file_text((folder / "s3_profiles.json").string()),
                                            nullptr, false);
  const auto& profiles = listed.is_object() ? listed["profiles"] : listed;
  ASSERT_TRUE(profiles.is_array() && profiles.size() == 1) << listed.dump();
  const std::string id = profiles[0].value("id", "");
  const auto keyring = [&](const std::string& service, const std::string& entry) {
    return erin.keyring().secret_tool({"lookup", "service", service, "entry", entry}).output;
  };
  ASSERT_EQ(keyring("quarn.s3", id), S3rver::secret_key);
  const std::string key_row = "select encode(key, 'hex'), gen, rotated is null from profile_keys where user_sub = '" +
                              login + "'";
  // No key at the hub yet (its tag tables may not even be made before the first request).
  const std::string no_key = world_->sql(key_row);
  ASSERT_TRUE(no_key.empty() || no_key.find("does not exist") != std::string::npos) << no_key;

  start(erin);
  json::Object config = erin.page_config();
  config.set("login", login);
  auto script = run_script("account.js", std::move(config));
  const auto whoami = [&] { return nlohmann::json::parse(erin.client().get("/api/auth/whoami").body, nullptr, false); };

  // The code the page shows is the one the daemon got; approved at the provider.
  ASSERT_TRUE(reached("device", script)) << ended(script);
  const std::string code = quarn::testing::read_file_text(steps_.sync_dir() + "/device.code");
  EXPECT_EQ(quarn::testing::device_code_in(erin.daemon().log()).value_or(""), code);
  idp->forget_browser_session();
  ASSERT_EQ(idp->approve_device(code, login), "");
  go("device");

  // The first sign-in sealed the profile with the hub's key and took the secret out of the keyring.
  ASSERT_TRUE(reached("sealed", script)) << ended(script);
  EXPECT_TRUE(fs::exists(folder / ".sealed"));
  for (const char* name : {"secrets.json.enc", "s3_profiles.json"})
    EXPECT_TRUE(quarn::testing::read_file_text((folder / name).string()).starts_with("QRP1")) << name;
  EXPECT_EQ(quarn::testing::read_file_text((folder / "secrets.json.enc").string()).find(S3rver::secret_key),
            std::string::npos);
  EXPECT_EQ(keyring("quarn.s3", id), "");
  const std::string key = world_->sql(key_row);
  EXPECT_EQ(key.size(), 64u + 4u) << key;
  EXPECT_TRUE(key.ends_with("|1|t")) << key;
  const auto secrets = sealed_secrets(*world_, login, root);
  ASSERT_TRUE(secrets) << secrets.error().message;
  EXPECT_EQ(*secrets, (SecretsMap{{"s3:" + id, S3rver::secret_key}}));
  // Sealed for the hub the key came from, whose key the next fetch must ask for again.
  const std::string marker = R"({"gen":1,"signal":")" + world_->signal_url() + R"(","v":1})";
  const std::string first_marker = quarn::testing::read_file_text((folder / ".sealed").string());
  EXPECT_EQ(first_marker, marker);
  go("sealed");

  // A sign-in in the browser left waiting; signed out meanwhile; then completed as frank.
  ASSERT_TRUE(reached("pending", script)) << ended(script);
  const auto pending_url = erin.daemon_home().wait_for_opened(1);
  ASSERT_EQ(pending_url.size(), 1u);
  go("pending");
  ASSERT_TRUE(reached("signed-out", script)) << ended(script);
  idp->forget_browser_session();
  const auto frank = idp->browse(pending_url[0], "frank");
  EXPECT_NE(frank.output.find("Signed in ✓"), std::string::npos) << frank.output;
  go("signed-out");
  ASSERT_TRUE(reached("refused", script)) << ended(script);
  const auto after_refusal = whoami();
  EXPECT_EQ(after_refusal.value("signedIn", true), false) << after_refusal.dump();
  EXPECT_EQ(keyring("quarn.auth", "tokens"), "");
  EXPECT_EQ(world_->sql("select count(*) from profile_keys where user_sub = 'frank'"), "0");
  EXPECT_FALSE(fs::exists(fs::path(root) / "users" / account_dir_name("frank") / ".sealed"));
  go("refused");

  // The browser sign-in as erin again: her sealed profile opens with the same key.
  ASSERT_TRUE(reached("browser", script)) << ended(script);
  go("browser");
  const auto browser_url = erin.daemon_home().wait_for_opened(2);
  ASSERT_EQ(browser_url.size(), 2u);
  idp->forget_browser_session();
  EXPECT_NE(idp->browse(browser_url[1], login).output.find("Signed in ✓"), std::string::npos);

  // Two-factor set-up: the provider's account action, answered with its status.
  ASSERT_TRUE(reached("twofa", script)) << ended(script);
  go("twofa");
  const auto twofa_url = erin.daemon_home().wait_for_opened(3);
  ASSERT_EQ(twofa_url.size(), 3u);
  EXPECT_NE(twofa_url[2].find("kc_action=CONFIGURE_TOTP"), std::string::npos) << twofa_url[2];
  EXPECT_EQ(twofa_url[2].find("prompt="), std::string::npos) << twofa_url[2];
  idp->forget_browser_session();
  EXPECT_NE(idp->browse(twofa_url[2], login).output.find("Done ✓"), std::string::npos);

  // Started again after the provider turned her sign-in down, with no key kept from before: the
  // daemon meets the refused grant and shows her signed out.
  ASSERT_TRUE(reached("restart", script)) << ended(script);
  const std::string first_log = erin.daemon().log();
  EXPECT_TRUE(quarn::testing::read_file_text((folder / "gui_settings.json").string()).starts_with("QRP1"));
  erin.stop_daemon();
  const auto stored = nlohmann::json::parse(keyring("quarn.auth", "tokens"), nullptr, false);
  ASSERT_TRUE(stored.is_object()) << "no stored sign-in";
  EXPECT_EQ(stored.value("subject", ""), login);
  const std::string refresh_token = stored.value("refresh_token", "");
  EXPECT_EQ(idp->revoke(refresh_token), "");
  const std::string kept_entry = "profile-key." + account_dir_name(login);
  const auto forget_kept_key = [&] {
    EXPECT_NE(keyring("quarn.auth", kept_entry), "");
    erin.keyring().secret_tool({"clear", "service", "quarn.auth", "entry", kept_entry});
    EXPECT_EQ(keyring("quarn.auth", kept_entry), "");
  };
  forget_kept_key();
  // The access token the programs share lives out its life; gone, only the refused grant is left.
  erin.keyring().secret_tool({"clear", "service", "quarn.auth", "entry", "access"});
  ASSERT_EQ(keyring("quarn.auth", "access"), "");
  const auto restart = [&] {
    start(erin, {}, erin.daemon().port());
    json::Object again;
    again.set("entry", erin.daemon().entry_url());
    again.set("csrf", erin.client().csrf.value_or(""));
    std::string text;
    json::Writer(text).value(json::Value(std::move(again)));
    hand("daemon.json", text);
  };
  restart();
  go("restart");

  // Signed out for the daemon and every view of the page; nothing of the sealed profile touched.
  ASSERT_TRUE(reached("refused-grant", script)) << ended(script) << erin.daemon().log();
  const auto refused_whoami = whoami();
  EXPECT_EQ(refused_whoami.value("signedIn", true), false) << refused_whoami.dump();
  EXPECT_EQ(erin.client().get("/api/settings").status, 200);
  EXPECT_EQ(keyring("quarn.auth", kept_entry), "");
  EXPECT_EQ(quarn::testing::read_file_text((folder / ".sealed").string()), marker);
  EXPECT_TRUE(quarn::testing::read_file_text((folder / "gui_settings.json").string()).starts_with("QRP1"));
  go("refused-grant");

  // Sign in again: the sealed profile opens with the hub's same key, the setting chosen before in it.
  ASSERT_TRUE(reached("reopen", script)) << ended(script);
  go("reopen");
  const auto reopen_url = erin.daemon_home().wait_for_opened(4);
  ASSERT_EQ(reopen_url.size(), 4u);
  idp->forget_browser_session();
  EXPECT_NE(idp->browse(reopen_url[3], login).output.find("Signed in ✓"), std::string::npos);

  // Started again with the hub away and no key kept: the hub's key cannot be had while she stays
  // signed in.
  ASSERT_TRUE(reached("hub-away", script)) << ended(script);
  EXPECT_EQ(whoami().value("signedIn", false), true);
  const auto reopened = erin.client().get("/api/settings");
  EXPECT_EQ(reopened.status, 200);
  EXPECT_NE(reopened.body.find(R"("theme":"dark")"), std::string::npos) << reopened.body;
  EXPECT_EQ(world_->sql(key_row), key);
  EXPECT_EQ(quarn::testing::read_file_text((folder / ".sealed").string()), marker);
  const std::string second_log = erin.daemon().log();
  erin.stop_daemon();
  const auto signed_in_again = nlohmann::json::parse(keyring("quarn.auth", "tokens"), nullptr, false);
  ASSERT_TRUE(signed_in_again.is_object()) << "no stored sign-in";
  const std::string second_refresh_token = signed_in_again.value("refresh_token", "");
  EXPECT_NE(second_refresh_token, refresh_token);
  forget_kept_key();
  ASSERT_EQ(world_->kill_hub(), "");
  restart();
  go("hub-away");

  ASSERT_TRUE(reached("locked", script)) << ended(script) << erin.daemon().log();
  const auto settings = erin.client().get("/api/settings");
  EXPECT_EQ(settings.status, 423);
  EXPECT_EQ(settings.body, R"({"locked":true})");
  EXPECT_EQ(whoami().value("signedIn", false), true);
  const std::string before_reset = present(folder);
  EXPECT_TRUE(before_reset.starts_with("gui_settings.json,s3_profiles.json,")) << before_reset;
  EXPECT_NE(before_reset.find("secrets.json.enc,.sealed"), std::string::npos) << before_reset;
  go("locked");

  // Everything the reset lists is gone; the keyring and the hub are as they were.
  ASSERT_TRUE(reached("reset", script)) << ended(script);
  EXPECT_EQ(present(folder), "");
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(keyring("quarn.s3", id), "");
  EXPECT_NE(keyring("quarn.auth", "tokens"), "");
  EXPECT_EQ(world_->sql(key_row), key);
  EXPECT_EQ(erin.client().get("/api/settings").status, 200);
  EXPECT_EQ(keyring("quarn.auth", kept_entry), "");
  // The hub back: the emptied profile is sealed afresh once its key is had.
  ASSERT_EQ(world_->start_hub_again(), "");
  go("reset");

  // The next sign-in opens the empty profile, sealed again with the hub's unchanged key.
  ASSERT_TRUE(reached("resign", script)) << ended(script);
  go("resign");
  const auto resign_url = erin.daemon_home().wait_for_opened(5);
  ASSERT_EQ(resign_url.size(), 5u);
  idp->forget_browser_session();
  EXPECT_NE(idp->browse(resign_url[4], login).output.find("Signed in ✓"), std::string::npos);

  auto out = script.get();
  ASSERT_EQ(out["error"], "");
  const std::string corner =
      login + " <" + login + "@example.test> premium Two-factor authentication… Sign out Switch account";
  EXPECT_EQ(out["signedOut"], "Not signed in Sign in");
  EXPECT_NE(out["deviceText"].find("and enter the code:  " + code), std::string::npos) << out["deviceText"];
  EXPECT_FALSE(code.empty());
  EXPECT_EQ(out["deviceReloaded"], "true");
  EXPECT_EQ(out["deviceCorner"], corner);
  EXPECT_EQ(out["logout"], "200");
  EXPECT_EQ(out["pendingReloaded"], "true");
  EXPECT_EQ(out["pendingLogin"], "409");
  EXPECT_EQ(out["pendingNotice"], "Signing in failed: signed out while the sign-in was pending");
  EXPECT_EQ(out["afterPending"], "Not signed in Sign in");
  EXPECT_EQ(out["browserReloaded"], "true");
  EXPECT_EQ(out["browserCorner"], corner);
  EXPECT_EQ(out["twofa"], "Two-factor authentication is set up.");
  EXPECT_EQ(out["twofaSameDocument"], "true");
  EXPECT_EQ(out["settingsSave"], R"({"theme":"dark"})");
  EXPECT_EQ(out["settingsSaved"], "200");
  EXPECT_EQ(out["refusedCorner"], "Not signed in Sign in");
  EXPECT_EQ(out["refusedTag"], "false");
  EXPECT_EQ(out["refusedCloud"], "true");
  EXPECT_EQ(out["refusedBanner"], "false");
  EXPECT_EQ(out["refusedSettings"], "200");
  EXPECT_EQ(out["reopenReloaded"], "true");
  EXPECT_EQ(out["reopenCorner"], corner);
  EXPECT_EQ(out["reopenTheme"], "dark");
  EXPECT_EQ(out["lockedCorner"], corner);
  EXPECT_EQ(out["lockedSettings"], "423");
  const std::string removed = out["removed"];
  EXPECT_EQ(removed, before_reset);
  std::string removed_json;
  for (std::size_t at = 0; at <= removed.size();) {
    const auto comma = std::min(removed.find(',', at), removed.size());
    removed_json += (removed_json.empty() ? "\"" : ",\"") + removed.substr(at, comma - at) + "\"";
    at = comma + 1;
  }
  EXPECT_EQ(out["resetAnswer"], R"({"ok":true,"removed":[)" + removed_json + "]}");
  std::string listed_text = removed;
  for (std::size_t at = 0; (at = listed_text.find(',', at)) != std::string::npos; at += 2) listed_text.insert(at + 1, " ");
  EXPECT_NE(out["resetNotice"].find("Profile reset. Removed: " + listed_text), std::string::npos) << out["resetNotice"];
  EXPECT_EQ(out["bannerAfterReset"], "false");
  EXPECT_EQ(out["resignLogin"], "200");
  EXPECT_EQ(out["resignCorner"], corner);
  EXPECT_EQ(out["faults"], "");

  // No daemon wrote a secret: not the storage secret, not the refresh token.
  const std::string logs = first_log + second_log + erin.daemon().log();
  EXPECT_EQ(logs.find(S3rver::secret_key), std::string::npos);
  EXPECT_FALSE(refresh_token.empty());
  EXPECT_EQ(logs.find(refresh_token), std::string::npos);
  EXPECT_FALSE(second_refresh_token.empty());
  EXPECT_EQ(logs.find(second_refresh_token), std::string::npos);
  // The refused grant was told as such; with the hub away she stayed signed in and the key was asked again.
  EXPECT_NE(second_log.find("quarnd: profile key fetch failed (not signed in)"), std::string::npos) << second_log;
  const std::string away_log = erin.daemon().log();
  EXPECT_NE(away_log.find("quarnd: profile still locked (502: request failed); retrying next tick"), std::string::npos)
      << away_log;
  EXPECT_EQ(away_log.find("not signed in"), std::string::npos) << away_log;

  const std::string second_marker = quarn::testing::read_file_text((folder / ".sealed").string());
  EXPECT_EQ(second_marker, marker);
  EXPECT_EQ(world_->sql(key_row), key);
  EXPECT_EQ(world_->sql("select count(*) from profile_keys"), "1");
  EXPECT_NE(keyring("quarn.auth", kept_entry), "");
  EXPECT_EQ(erin.client().get("/api/settings").status, 200);
  const auto resealed = sealed_secrets(*world_, login, root);
  ASSERT_TRUE(resealed) << resealed.error().message;
  EXPECT_EQ(resealed->count("s3:" + id), 0u);

  json::Object facts;
  facts.set("deviceCode", !code.empty() && out["deviceText"].find(code) != std::string::npos);
  facts.set("plan", std::string("premium"));
  facts.set("sealedFirst", first_marker == marker);
  facts.set("secretMoved", keyring("quarn.s3", id).empty());
  facts.set("pendingSignOut", out["pendingLogin"]);
  facts.set("twofa", out["twofa"]);
  facts.set("locked", out["lockedSettings"]);
  facts.set("removed", removed);
  facts.set("resealed", second_marker == marker);
  report("account", std::move(facts));
}


TEST_F(AccountScenario, ALockedProfileOpensInTheOpenPageOnceTheDaemonHasItsKey) {
  const std::string login = "erin";
  DaemonUser& erin = daemon_user(login, true);
  ASSERT_FALSE(HasFailure());
  const fs::path folder = fs::path(erin.daemon_home().config_dir()) / "users" / account_dir_name(login);
  ASSERT_TRUE(fs::exists(folder / ".sealed")) << folder;
  // A setting stored in the sealed profile, for the page to show once it opens.
  start(erin);
  ASSERT_EQ(erin.client().post("/api/settings", R"({"theme":"dark"})").status, 200);
  erin.stop_daemon();

  // Started again with the hub away and no key kept: locked while she stays signed in.
  const std::string kept_entry = "profile-key." + account_dir_name(login);
  erin.keyring().secret_tool({"clear", "service", "quarn.auth", "entry", kept_entry});
  ASSERT_EQ(erin.keyring().secret_tool({"lookup", "service", "quarn.auth", "entry", kept_entry}).output, "");
  ASSERT_EQ(world_->kill_hub(), "");
  start(erin);
  ASSERT_EQ(erin.client().get("/api/settings").status, 423);
  auto script = run_script("unlock.js", erin.page_config());
  ASSERT_TRUE(reached("locked", script)) << ended(script);
  // The hub back: the daemon's next pass fetches the key and opens the profile.
  ASSERT_EQ(world_->start_hub_again(), "");
  go("locked");

  auto out = script.get();
  ASSERT_EQ(out["error"], "") << erin.daemon().log();
  EXPECT_EQ(out["lockedTheme"], "auto");
  EXPECT_EQ(out["sameDocument"], "true");
  EXPECT_EQ(out["theme"], "dark");
  EXPECT_EQ(out["shownTheme"], "dark");
  EXPECT_EQ(out["faults"], "");
  EXPECT_EQ(erin.client().get("/api/settings").status, 200);
}


TEST_F(AccountScenario, ADaemonStartedAfterTheProviderRefusedTheGrantAnswersSignedOutFromItsFirstRequest) {
  const std::string login = "erin";
  DaemonUser& erin = daemon_user(login, true);
  ASSERT_FALSE(HasFailure());
  auto* idp = world_->idp();
  ASSERT_NE(idp, nullptr);
  const fs::path folder = fs::path(erin.daemon_home().config_dir()) / "users" / account_dir_name(login);
  ASSERT_TRUE(fs::exists(folder / ".sealed")) << folder;
  const auto keyring = [&](const std::string& entry) {
    return erin.keyring().secret_tool({"lookup", "service", "quarn.auth", "entry", entry}).output;
  };
  const auto stored = nlohmann::json::parse(keyring("tokens"), nullptr, false);
  ASSERT_TRUE(stored.is_object()) << "no stored sign-in";
  // The grant refused, no key kept and no access token left: only the refused refresh remains.
  ASSERT_EQ(idp->revoke(stored.value("refresh_token", "")), "");
  for (const std::string entry : {"profile-key." + account_dir_name(login), std::string("access")}) {
    erin.keyring().secret_tool({"clear", "service", "quarn.auth", "entry", entry});
    ASSERT_EQ(keyring(entry), "") << entry;
  }

  // Asked from before the daemon listens, so the first request waits in its listen queue and is
  // answered by the first thing it serves; started more than once, each start another chance for
  // a route to answer before the account is dropped.
  const std::string token = "account-test-fixed-token-0123456789";
  const std::uint16_t port = quarn::testing::free_tcp_port_for_restarts();
  for (int start = 0; start < 4; ++start) {
    SCOPED_TRACE(start);
    auto first = std::async(std::launch::async, [&] {
      quarn::testing::DaemonClient client("127.0.0.1", port, token);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      for (;;) {
        auto settings = client.get("/api/settings");
        if (settings.status != 0 || std::chrono::steady_clock::now() > until) return settings;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    const std::string why = erin.start_daemon({"--no-open", "--signal", world_->signal_url()},
                                              {{"QUARN_WEBD_TOKEN", token}}, port);
    ASSERT_EQ(why, "");
    const auto settings = first.get();
    EXPECT_EQ(settings.status, 200) << settings.body << erin.daemon().log();
    const auto whoami = nlohmann::json::parse(erin.client().get("/api/auth/whoami").body, nullptr, false);
    EXPECT_EQ(whoami.value("signedIn", true), false) << whoami.dump();
    EXPECT_EQ(erin.client().get("/api/settings").status, 200);
    EXPECT_NE(erin.daemon().log().find("quarnd: profile key fetch failed (not signed in)"), std::string::npos)
        << erin.daemon().log();
    erin.stop_daemon();
  }
  // Nothing of the sealed profile was touched.
  EXPECT_TRUE(fs::exists(folder / ".sealed"));
}

}  // namespace
}  // namespace quarn::e2e
