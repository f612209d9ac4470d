// The page in headless Chromium against the real daemon: what it sends (the CSRF rule, nothing
// outside the daemon), the connection states as the daemon stops and comes back, a locked profile,
// refusals shown whole, outside text kept as text, the security-code dialogs, the languages, and
// how each view looks at two widths in light and dark (shots in build/artefacts/ui/).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/daemon/client.hpp"
#include "tests/support/daemon/daemon_proc.hpp"
#include "tests/support/page_browser/page_browser.hpp"
#include "tests/support/page_browser/page_steps.hpp"
#include "tests/support/process.hpp"
#include "webd/page/catalogs.hpp"

namespace quarn::webd {
namespace {

using quarn::testing::DaemonClient;
using quarn::testing::DaemonHome;
using quarn::testing::DaemonOptions;
using quarn::testing::DaemonProc;
using quarn::testing::PageBrowser;

// Set as QUARN_WEBD_TOKEN so that a daemon started again on the same port still accepts the token
// an open page holds; a start without it makes that page unauthorized.
constexpr const char* FIXED_TOKEN = "page-test-fixed-token-0123456789";

// Each test gets its own home and daemon process. A test builds a config for a page script, runs
// the script, and compares the named texts it returns.
class DaemonPage : public ::testing::Test {
 protected:
  // The home is made once here and outlives every later `start`, so a daemon started again within
  // a test finds the settings left by the one before it.
  void SetUp() override {
    QUARN_NEED_BROWSER();
    home_ = std::make_shared<DaemonHome>(quarn::testing::program_path("quarnd"));
    ASSERT_TRUE(home_->ok()) << home_->error();
    start({});
  }

  // Replaces the running daemon with a new one on the same home. Port 0 leaves the choice to the
  // daemon; a test whose page stays open across the restart passes the old port, so the page finds
  // the new daemon at its own address.
  void start(std::map<std::string, std::string> env, std::uint16_t port = 0) {
    DaemonOptions o;
    o.env = std::move(env);
    o.port = port;
    o.args = {"--no-open"};
    // The old process must be gone first: assigning the new one directly would construct it while
    // the old one still held the home and perhaps the port.
    daemon_.reset();
    daemon_ = std::make_unique<DaemonProc>(home_, o);
    ASSERT_TRUE(daemon_->ok()) << daemon_->error();
    DaemonClient client("127.0.0.1", daemon_->port(), daemon_->token());
    ASSERT_TRUE(client.fetch_csrf());
    // Read again at every start, because `config` and the tests' own clients send it to the daemon
    // that runs now.
    csrf_ = *client.csrf;
  }

  // The script's config: the entry URL, the CSRF token, the shots and sync folders, and `extra`.
  std::string config(json::Object extra = {}) const {
    // The entry URL and CSRF token are those of the current daemon, so a config is built after the
    // last `start` that comes before the script.
    extra.set("entry", daemon_->entry_url());
    extra.set("csrf", csrf_);
    extra.set("shots", PageBrowser::shots_dir().string());
    extra.set("sync", steps_.sync_dir());
    std::string out;
    json::Writer(out).value(json::Value(std::move(extra)));
    return out;
  }

  // Blocks until the script ends, for tests with nothing to do while the page is open. Results are
  // texts, so counts and flags compare as "0" or "true", and a name the script did not return
  // reads as empty through `out[...]`.
  static std::map<std::string, std::string> run(const std::string& script, const std::string& config) {
    return PageBrowser::run_script(quarn::testing::source_path() / "webd/page/tests" / script, config);
  }
  // For tests that act on the daemon or its files while the page is open: `reached` waits for a
  // step, the test makes its change, `go` lets the script continue, and `get` on the future
  // collects the results.
  std::future<std::map<std::string, std::string>> run_async(const std::string& script, std::string config) const {
    return steps_.run_text(quarn::testing::source_path() / "webd/page/tests" / script, std::move(config),
                           std::chrono::seconds(240));
  }

  // Waits for the script's step file `name`.ready; false when the script ended first.
  bool reached(const std::string& name, std::future<std::map<std::string, std::string>>& script) const {
    // The future is passed by reference because the test still has to call `get` on it, which
    // works only once.
    return steps_.reached(name, script, std::chrono::seconds(180));
  }
  // Call it after the change the step was waiting for; released earlier, the script could look at
  // the page before the change. The step's .ready and .go files stay in the sync folder, so a step
  // name used twice in one test needs them removed in between.
  void go(const std::string& name) const { steps_.go(name); }

  // Shared with every DaemonProc, so the home lasts as long as any process that uses it.
  std::shared_ptr<DaemonHome> home_;
  std::unique_ptr<DaemonProc> daemon_;
  std::string csrf_;
  quarn::testing::PageSteps steps_;
};

// The cases cover the token in the meta tag, a blank tag with the daemon's own route answer, and a
// blank tag with an answer that carries the token as "token".
TEST_F(DaemonPage, TheTokenComesFromTheMetaTagElseFromTheCsrfRouteAndGoesOnEveryPostOnly) {
  const struct {
    const char* name;
    bool blank;
    const char* member;  // what /api/csrf answers the token as, when the meta tag is blank
    const char* asked;   // whether the page asked /api/csrf for the token before anything else
  } cases[] = {
      {"meta", false, nullptr, "false"},
      {"csrf-route", true, nullptr, "true"},
      {"token-member", true, "token", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Object extra;
    extra.set("blankMeta", c.blank);
    extra.set("shot", std::string("load-") + c.name);
    // Only the third case hands the script an answer of its own, {"token": csrf_}; the others
    // leave the member out.
    if (c.member) {
      json::Object answer;
      answer.set(c.member, csrf_);
      extra.set("csrfAnswer", std::move(answer));
    }
    auto out = run("page_load.js", config(std::move(extra)));
    // The page stored German; the next case starts in English again.
    DaemonClient client("127.0.0.1", daemon_->port(), daemon_->token(), csrf_);
    EXPECT_EQ(client.post("/api/settings", R"({"language":"en"})").status, 200);
    ASSERT_EQ(out["error"], "");
    EXPECT_EQ(out["faults"], "");
    // The same token is expected in all three cases, whichever way the page learned it.
    EXPECT_EQ(out["postCsrf"], csrf_);
    EXPECT_EQ(out["postBody"], R"({"language":"de"})");
    EXPECT_EQ(out["csrfFirst"], c.asked);
    EXPECT_EQ(out["lang"], "de");
  }
}

TEST_F(DaemonPage, ConnectionStatesFollowTheDaemonAwayBackAndRestartedWithAnotherToken) {
  // The daemon from SetUp has a token of its own; this one must have a token that the second start
  // below can repeat.
  start({{"QUARN_WEBD_TOKEN", FIXED_TOKEN}});
  // Kept because both later starts must listen where the open page already points.
  const std::uint16_t port = daemon_->port();
  auto script = run_async("page_states.js", config());
  ASSERT_TRUE(reached("stopped", script));
  daemon_->stop();
  go("stopped");
  ASSERT_TRUE(reached("back", script));
  // Same port and same token: the page reconnects without being loaded again.
  start({{"QUARN_WEBD_TOKEN", FIXED_TOKEN}}, port);
  go("back");
  ASSERT_TRUE(reached("new-token", script));
  daemon_->stop();
  // Same port but no fixed token: the daemon answers, yet refuses the token the page holds, which
  // is a different state from being away.
  start({}, port);
  go("new-token");
  auto out = script.get();
  ASSERT_EQ(out["error"], "");
  EXPECT_EQ(out["pending"], "2000");
  EXPECT_EQ(out["stillAway"], "true");
  EXPECT_EQ(out["reloadButton"], "true");
  EXPECT_EQ(out["awayAfterReturn"], "false");
  EXPECT_NE(out["unauthorizedText"].find("Start Quarn again: it opens an authorized page for you."), std::string::npos);
  // The daemon's own 401 page is never shown in its place.
  EXPECT_EQ(out["unauthorizedText"].find("needs the local access token"), std::string::npos);
}

TEST_F(DaemonPage, ALockedProfileWritesNothingAndAPlainTextRefusalIsShownWhole) {
  json::Object locked;
  // Only the script is told of the lock; the daemon's own profile is left as it was.
  locked.set("locked", true);
  locked.set("shot", "locked");
  auto out = run("page_refusals.js", config(std::move(locked)));
  ASSERT_EQ(out["error"], "");
  EXPECT_EQ(out["settingsPosts"], "0");
  EXPECT_NE(out["text"].find("Votre profil est verrouillé"), std::string::npos) << out["text"];

  out = run("page_refusals.js", config());
  ASSERT_EQ(out["error"], "");
  // The page puts its own words before the colon and the refusal's plain text after it, uncut.
  EXPECT_EQ(out["notice"], "Choosing failed: missing or invalid CSRF token");
}

TEST_F(DaemonPage, ManyNoticesAtOnceLeaveTheNewestFourWholeInViewAtBothWidthsInLightAndDark) {
  auto out = run("page_notices.js", config());
  ASSERT_EQ(out["error"], "");
  // Twelve notices are raised and the view keeps four, oldest first, joined by "|".
  const std::string newest = "notice 9|notice 10: …|notice 11|notice 12: …";
  for (const char* look : {"360 light", "360 dark", "1280 light", "1280 dark"}) {
    EXPECT_EQ(out[std::string("shown ") + look], newest) << look;
  }
  // Dismissing notice 12 leaves three: notice 8, already pushed out, does not come back to fill
  // the place.
  EXPECT_EQ(out["afterDismiss"], "notice 9|notice 10: …|notice 11");
}

TEST_F(DaemonPage, OutsideTextThatLooksLikeMarkupStaysText) {
  json::Object extra;
  // Three ways in: an element with a handler, a text that first closes a quoted attribute and its
  // tag, and a link target that would run as script.
  json::Array hostile{"<img src=x onerror=alert(1)>", "\"><svg onload=alert(2)>", "javascript:alert(3)"};
  extra.set("hostile", std::move(hostile));
  extra.set("shot", "markup");
  auto out = run("page_markup.js", config(std::move(extra)));
  ASSERT_EQ(out["error"], "");
  EXPECT_EQ(out["faults"], "");
  EXPECT_EQ(out["elements"], "0 0 0 0");  // images, svg, handler attributes, script links
  // Each shows literally, in every place it was sent to.
  for (char c : out["literal"]) EXPECT_NE(c, '0') << out["literal"];
}

TEST_F(DaemonPage, DirectionCharactersOfOutsideTextShowAsEscapesInEveryPlace) {
  json::Object extra;
  // U+202E turns the writing direction, so unescaped this name would look like "bobexe.png"
  // although it ends in ".exe".
  extra.set("name", "bob\u202egnp.exe");
  auto out = run("page_directions.js", config(std::move(extra)));
  ASSERT_EQ(out["error"], "");
  const std::string shown = "bob\\u{202e}gnp.exe";
  const struct {
    const char* place;
    std::string text;
  } rows[] = {
      {"hostCard", shown},
      {"hostCardLabel", "Sending: " + shown + " · Waiting for the receiver"},
      {"receivingCard", shown},
      {"header", shown},
      {"contacts", "@" + shown},
      {"chatMessage", "see " + shown},
      {"cloudStatus", "Plan: " + shown},
      {"offerRemove", "Remove /home/ann/" + shown},
  };
  for (const auto& row : rows) EXPECT_EQ(out[row.place], row.text) << row.place;
  EXPECT_EQ(out["faults"], "");
}

TEST_F(DaemonPage, SecurityCodeDialogsComeOneAtATimeWithTheirFlagsTextsAndAnswers) {
  json::Object extra;
  extra.set("shot", "security-code-key-changed");
  auto out = run("page_sas.js", config(std::move(extra)));
  ASSERT_EQ(out["error"], "");
  // The ids are the questions' confirmIds. Only c1, a key that differs from the verified one, is a
  // warning; a missing key (c3) is not.
  const struct {
    const char* id;
    const char* lead;
    bool warning;
  } cases[] = {
      {"c1", "Warning: @ann presents a different key than the one you verified before.", true},
      {"c2", "This is your first transfer with @bob.", false},
      {"c3", "@cat presents no key, although you verified a key for @cat before.", false},
      {"c4", "Compare this code with the other side by a channel you trust.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Each dialog comes back as JSON text under its id, so it is parsed a second time here.
    auto d = json::parse(out[c.id]);
    ASSERT_TRUE(d && d->as_object()) << out[c.id];
    const auto& o = *d->as_object();
    // One dialog on the page while this question is shown, though four were asked: the others wait
    // their turn.
    EXPECT_EQ(*o.find("count")->as_uint(), 1u);
    // `rfind` from position 0 tests for a prefix, so the dialog may say more after the lead.
    EXPECT_EQ(o.find("lead")->as_string()->rfind(c.lead, 0), 0u) << *o.find("lead")->as_string();
    EXPECT_EQ(*o.find("code")->as_string(), "4815 1623");
    EXPECT_EQ(*o.find("warning")->as_bool(), c.warning);
    EXPECT_TRUE(*o.find("focused")->as_bool());
  }
  EXPECT_NE(out["c4"].find("This transfer goes through a relay."), std::string::npos);
  // One answer for each question, in the order asked; only c2 is accepted.
  EXPECT_EQ(out["answers"],
            R"({"confirmId":"c1","accept":false} {"confirmId":"c2","accept":true} )"
            R"({"confirmId":"c3","accept":false} {"confirmId":"c4","accept":false})");
  EXPECT_EQ(out["after"], "0");
  // None of them waits in the daemon, so each answer finds its question gone.
  const std::string expired = "That security-code question has expired: the transfer stopped waiting for it.";
  EXPECT_EQ(out["notices"], expired + "\n" + expired + "\n" + expired + "\n" + expired);
  EXPECT_EQ(out["faults"], "");
}

TEST_F(DaemonPage, TheLanguageIsChosenAtLoadAndSwitchingStoresIt) {
  json::Object extra;
  // The name of each entry labels the result, and its array is the browser's language list. No
  // catalog exists for pt-BR, so the first list falls through to German and the second to English,
  // while uk-UA finds the catalog "uk".
  json::Object browsers;
  browsers.set("pt-BR,de", json::Array{"pt-BR", "de"});
  browsers.set("pt-BR", json::Array{"pt-BR"});
  browsers.set("uk-UA,en", json::Array{"uk-UA", "en"});
  extra.set("browsers", std::move(browsers));
  json::Array codes;
  for (std::string_view code : CATALOG_CODES) codes.emplace_back(std::string(code));
  std::rotate(codes.begin(), codes.begin() + 1, codes.end());  // English last: the page starts in it
  extra.set("codes", std::move(codes));
  extra.set("shot", "languages");
  auto out = run("page_languages.js", config(std::move(extra)));
  ASSERT_EQ(out["error"], "");
  EXPECT_EQ(out["load pt-BR,de"], "de Übertragungen");
  EXPECT_EQ(out["load pt-BR"], "en Transfers");
  EXPECT_EQ(out["load uk-UA,en"], "uk Передавання");
  for (std::string_view code : CATALOG_CODES) {
    const std::string c(code);
    SCOPED_TRACE(c);
    auto catalog = json::parse(find_catalog(code)->bytes);
    ASSERT_TRUE(catalog);
    const auto& o = *catalog->as_object();
    // The expected words are read from the embedded catalog, so rewording these texts needs no
    // change here, unlike the fixed words of the load checks above.
    EXPECT_EQ(out["switch " + c], *o.find("nav.transfers")->as_string() + " | " + *o.find("send.title")->as_string());
    EXPECT_EQ(out["stored " + c], "/api/settings {\"language\":\"" + c + "\"}");
  }
  EXPECT_EQ(out["faults"], "");
}

TEST_F(DaemonPage, ACardsReasonAndItsNameForScreenReadersAreInThePagesLanguage) {
  json::Object extra;
  json::Array codes;
  for (std::string_view code : CATALOG_CODES) codes.emplace_back(std::string(code));
  std::rotate(codes.begin(), codes.begin() + 1, codes.end());  // English last: the page starts in it
  extra.set("codes", std::move(codes));
  auto out = run("page_card_words.js", config(std::move(extra)));
  ASSERT_EQ(out["error"], "");
  for (std::string_view code : CATALOG_CODES) {
    const std::string c(code);
    SCOPED_TRACE(c);
    auto catalog = json::parse(find_catalog(code)->bytes);
    ASSERT_TRUE(catalog);
    const auto& o = *catalog->as_object();
    // Looks a key up in this language's catalog, so the checks below hold for all languages
    // without listing any translation.
    const auto word = [&](const char* key) { return *o.find(key)->as_string(); };
    EXPECT_EQ(out["reason " + c], word("card.reconnecting") + " " + word("reason.peer_timeout"));
    // The raw English reason must not leak into another language; English is left out because
    // there such wording can be correct.
    if (c != "en") EXPECT_EQ(out["reason " + c].find("timed out waiting for peer"), std::string::npos);
    // Expected form for two cards, in English words: "receiving: big.bin · connecting | sending:
    // a.txt · waiting", with each word taken from the catalog.
    EXPECT_EQ(out["label " + c], word("card.receiving") + ": big.bin · " + word("state_word.connecting") + " | " +
                                     word("card.sending") + ": a.txt · " + word("state_word.waiting"));
  }
  EXPECT_EQ(out["faults"], "");
}

TEST_F(DaemonPage, TheStoredThemeAndUnitsShapeThePage) {
  const std::string light = "rgb(255, 255, 255)", dark = "rgb(18, 20, 23)";
  const struct {
    const char* settings;
    // The browser's own colour scheme. The theme "auto" follows it; "dark" and "light" are tested
    // against the opposite scheme, so a page that ignored the stored theme would fail.
    const char* scheme;
    std::string background;
    // 1,500,000 / 1,000,000 is 1.5 MB, and 1,500,000 / 1,048,576 is 1.43, shown as 1.4 MiB. With
    // "gb" stored it still reads 1.5 MB, since it would be next to nothing in GB.
    const char* size;  // of 1,500,000 bytes
    // Exactly 300 × 1,048,576, hence "300.0 MiB"; in decimal units it is 314.6 MB, or 0.31 GB when
    // "gb" is stored.
    const char* mib300;  // 314,572,800 bytes: the window's and the command line's text
    const char* gib;     // 1,073,741,824 bytes
    // 1,250,000 bytes × 8 is 10,000,000 bits, so 10 Mbit/s; with "mbs" the same rate reads 1.25
    // MB/s.
    const char* rate;  // of 1,250,000 bytes a second
    const char* lang;  // the browser asks for en-US
  } cases[] = {  // in this order: each patch adds to the settings before it
      {R"({"theme":"auto"})", "light", light, "1.5 MB", "314.6 MB", "1.1 GB", "10 Mbit/s", "en"},
      {R"({"theme":"auto"})", "dark", dark, "1.5 MB", "314.6 MB", "1.1 GB", "10 Mbit/s", "en"},
      {R"({"theme":"dark","speed_units":"mbs","storage_units":"mib"})", "light", dark, "1.4 MiB", "300.0 MiB",
       "1.0 GiB", "1.25 MB/s", "en"},
      {R"({"theme":"light","speed_units":"mbps","storage_units":"gb"})", "dark", light, "1.5 MB", "0.31 GB", "1.07 GB",
       "10 Mbit/s", "en"},
      {R"({"storage_units":"mb","language":"de"})", "dark", light, "1,5 MB", "314,6 MB", "1,1 GB", "10 Mbit/s", "de"},
  };
  DaemonClient client("127.0.0.1", daemon_->port(), daemon_->token(), csrf_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    // Stored before the script runs, so the page meets these settings when it loads.
    ASSERT_EQ(client.post("/api/settings", c.settings).status, 200);
    json::Object extra;
    extra.set("scheme", c.scheme);
    json::Object sizes, rates;
    sizes.set("1.5e6", 1'500'000);
    sizes.set("0", 0);
    sizes.set("300 MiB", 314'572'800);
    sizes.set("1 GiB", 1'073'741'824);
    rates.set("1.25e6", 1'250'000);
    extra.set("sizes", std::move(sizes));
    extra.set("rates", std::move(rates));
    auto out = run("page_settings.js", config(std::move(extra)));
    ASSERT_EQ(out["error"], "");
    EXPECT_EQ(out["background"], c.background);
    EXPECT_EQ(out["size 1.5e6"], c.size);
    // Zero stays in plain bytes whichever storage unit is stored.
    EXPECT_EQ(out["size 0"], "0 B");
    EXPECT_EQ(out["size 300 MiB"], c.mib300);
    EXPECT_EQ(out["size 1 GiB"], c.gib);
    EXPECT_EQ(out["rate 1.25e6"], c.rate);
    EXPECT_EQ(out["lang"], c.lang);
    EXPECT_EQ(out["faults"], "");
  }
}

TEST_F(DaemonPage, EachViewFitsBothWidthsInLightAndDarkWithContrastAndKeyboardReach) {
  auto out = run("page_look.js", config());
  // `contains` is used because `out["error"]` would insert an empty entry when there is none, and
  // the count below would then be 33.
  ASSERT_FALSE(out.contains("error")) << out["error"];
  ASSERT_EQ(out.size(), 32u);  // eight views, two widths, two colour schemes
  // The script returns an entry for every combination, and an empty text means it found nothing
  // wrong there.
  for (const auto& [view, faults] : out) EXPECT_EQ(faults, "") << view;
}

TEST_F(DaemonPage, ATransferThatEndsBeforeAnyReadSawItRunIsToldOnceAndOneStartedDuringAReadIsReadAgain) {
  auto out = run("page_transfer_poll.js", config());
  ASSERT_EQ(out["error"], "");
  // The transfer was over before a read could list it as running, and its end is still told.
  EXPECT_EQ(out["quickEnded"], "quick");
  EXPECT_EQ(out["quickIdle"], R"({"reading":false,"due":false})");
  EXPECT_EQ(out["quickOnce"], "quick");
  // With one read under way, the newly started transfer marks another as due instead of being
  // dropped.
  EXPECT_EQ(out["heldDue"], R"({"reading":true,"due":true})");
  EXPECT_EQ(out["lateReads"], "1");
  EXPECT_EQ(out["lateEntries"], "late");
  EXPECT_EQ(out["lateEnded"], "late");
  // Both flags are down again, so the extra read was made and did not leave a further one owed.
  EXPECT_EQ(out["lateIdle"], R"({"reading":false,"due":false})");
  EXPECT_EQ(out["afterBad"], "late");
}

TEST_F(DaemonPage, AFilePickedWhileAnOfferIsBeingMadeStaysChosenAfterItsAnswer) {
  auto out = run("page_offer_form.js", config());
  ASSERT_FALSE(out.contains("error")) << out["error"];
  EXPECT_EQ(out["sent"], R"({"to":"bob","paths":["/home/ann/one.txt","/home/ann/two.txt"]})");
  // The third file is picked after the offer of two was sent and before its answer, so all three
  // are listed meanwhile.
  EXPECT_EQ(out["whileMaking"], "/home/ann/one.txt,/home/ann/two.txt,/home/ann/three.txt");
  // The answer clears only the two paths that were sent; emptying the whole list would lose the
  // third.
  EXPECT_EQ(out["after"], "/home/ann/three.txt");
}

TEST_F(DaemonPage, ASettingsFileTheDaemonFoundDamagedIsToldOnceInThePage) {
  // Cut off inside the word `true`, so it cannot parse as JSON.
  const std::string cut = R"({"signal":"wss://hub.example.org/ws","relay":tr)";
  const std::filesystem::path file = std::filesystem::path(home_->config_dir()) / "gui_settings.json";
  const struct {
    const char* name;
    bool late;  // found while the page is open (the daemon watches the file), else at start
  } cases[] = {{"at start", false}, {"while open", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stopped before the folder is touched: a running daemon watches this file and would react to
    // the clean-up.
    daemon_->stop();
    // The prefix matches the settings file and its damaged copies, so the count of copies at the
    // end sees only this case's.
    for (const auto& e : std::filesystem::directory_iterator(home_->config_dir()))
      if (e.path().filename().string().starts_with("gui_settings.json")) std::filesystem::remove(e.path());
    // Written while no daemon runs, so the next start finds it. The temporary stream closes at the
    // end of the statement, which puts the whole text in the file first.
    if (!c.late) std::ofstream(file, std::ios::binary) << cut;
    start({});
    json::Object extra;
    extra.set("late", c.late);
    auto script = run_async("page_file_notices.js", config(std::move(extra)));
    if (c.late) {
      // `get` runs only if the step was not reached, to show the script's error; otherwise the
      // future is kept for the call below.
      ASSERT_TRUE(reached("open", script)) << script.get()["error"];
      // Renamed into place, as every writer does, so the daemon never reads half of it.
      const std::filesystem::path part = file.string() + ".part";
      std::ofstream(part, std::ios::binary) << cut;
      std::filesystem::rename(part, file);
      go("open");
    }
    auto out = script.get();
    ASSERT_EQ(out["error"], "");
    EXPECT_EQ(out["before"], "");
    EXPECT_NE(out["first"].find("gui_settings.json could not be read"), std::string::npos) << out["first"];
    EXPECT_NE(out["first"].find("gui_settings.json.damaged-"), std::string::npos) << out["first"];
    EXPECT_EQ(out["first"].find('|'), std::string::npos) << out["first"];  // one notice
    EXPECT_EQ(out["hub"], "false");
    // A later read brings no notice: telling it once used it up.
    EXPECT_EQ(out["second"], R"({"notices":[]})");
    EXPECT_EQ(out["secondShown"], "");
    int kept = 0;
    for (const auto& e : std::filesystem::directory_iterator(home_->config_dir()))
      if (e.path().filename().string().starts_with("gui_settings.json.damaged-")) {
        ++kept;
        // The damaged file is set aside byte for byte, so its owner can still recover what it
        // held.
        EXPECT_EQ(quarn::testing::read_file_text(e.path().string()), cut);
      }
    EXPECT_EQ(kept, 1);
    // Both cases share one sync folder, so the step's files are cleared lest a later run take them
    // for its own.
    std::filesystem::remove(std::filesystem::path(steps_.sync_dir()) / "open.ready");
    std::filesystem::remove(std::filesystem::path(steps_.sync_dir()) / "open.go");
  }
}

}  // namespace
}  // namespace quarn::webd
