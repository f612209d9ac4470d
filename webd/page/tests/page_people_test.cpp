// The People view's own rules in headless Chromium against the daemon program (page_people.js),
// with the hub's answers put in where a flow needs them: the unsupported line, the claim dialog's
// naming of typed handles, contacts and pins kept as text with removals on their own segments,
// messages of one second in the order they came, the inbox line following its pushes, and the view
// at two widths in light and dark.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/daemon/client.hpp"
#include "tests/support/daemon/daemon_proc.hpp"
#include "tests/support/page_browser/page_browser.hpp"
#include "tests/support/process.hpp"

namespace quarn::webd {
namespace {

using quarn::testing::DaemonClient;
using quarn::testing::DaemonHome;
using quarn::testing::DaemonOptions;
using quarn::testing::DaemonProc;
using quarn::testing::PageBrowser;

// Starts a separate daemon process with its own home for each test, then hands the browser script
// one flow name plus the daemon's entry address and CSRF token. The script drives the page and
// returns a flat map of strings, which the test compares with exact text; the steps inside a flow
// belong to the script. Each test asserts an empty error first, since the other entries mean
// little once the script broke off. A key the script did not report reads as an empty string
// through operator[].
class PeoplePage : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_NEED_BROWSER();
    home_ = std::make_shared<DaemonHome>(quarn::testing::program_path("quarnd"));
    ASSERT_TRUE(home_->ok()) << home_->error();
    DaemonOptions o;
    o.args = {"--no-open"};
    daemon_ = std::make_unique<DaemonProc>(home_, o);
    ASSERT_TRUE(daemon_->ok()) << daemon_->error();
    DaemonClient client("127.0.0.1", daemon_->port(), daemon_->token());
    ASSERT_TRUE(client.fetch_csrf());
    // A failed ASSERT above leaves SetUp and the test body is then not run, so the token is read
    // only after a successful fetch.
    csrf_ = *client.csrf;
  }
  // Adds the fixed members to the caller's own ones, which is how a test passes input such as
  // typed handles, and gives the script everything as one JSON text.
  std::map<std::string, std::string> run(const std::string& flow, json::Object extra = {}) const {
    extra.set("flow", flow);
    extra.set("entry", daemon_->entry_url());
    extra.set("csrf", csrf_);
    extra.set("shots", PageBrowser::shots_dir().string());
    extra.set("sync", sync_.path());
    std::string config;
    json::Writer(config).value(json::Value(std::move(extra)));
    return PageBrowser::run_script(quarn::testing::source_path() / "webd/page/tests/page_people.js", config);
  }

  // Declared before daemon_, so on destruction the daemon goes first and this hold on its home is
  // released after it.
  std::shared_ptr<DaemonHome> home_;
  std::unique_ptr<DaemonProc> daemon_;
  std::string csrf_;
  quarn::testing::TempDir sync_{"quarn-page-sync"};
};

TEST_F(PeoplePage, AHubWithoutAHandleDirectoryHidesTheViewBehindItsLine) {
  auto out = run("unsupported");
  ASSERT_EQ(out["error"], "");
  EXPECT_EQ(out["faults"], "");
  EXPECT_EQ(out["line"], "This hub keeps no handle directory, so people cannot be found by handle here.");
  EXPECT_EQ(out["controls"], "0");
}

TEST_F(PeoplePage, TheClaimDialogNamesATypedHandleAsTheRulesMakeIt) {
  json::Array typed;
  for (const char* t : {"@Al_ice", "al ice", "1abc", "ab", "abcdefghijklmnopqrstuvwxyzabcdefg", "<img src=x onerror=alert(1)>"})
    typed.emplace_back(t);
  json::Object o;
  o.set("typed", std::move(typed));
  auto out = run("claim", std::move(o));
  ASSERT_EQ(out["error"], "");
  EXPECT_EQ(out["faults"], "");
  // One answer per input, in the same order: the leading @ goes and capitals become small, so
  // @Al_ice gives al_ice; a space is an invalid character, 1abc fails on its first character, ab
  // has 2 letters and the next one 33. The markup does not start with a letter either, yet the
  // invalid character is what gets named.
  EXPECT_EQ(out["shown"], "al_ice|invalid character|must start with a letter|too short|too long|invalid character");
  EXPECT_EQ(out["claimDisabled"], "true");
  EXPECT_EQ(out["signedOut"], "Sign in to use this.");
  EXPECT_EQ(out["pageAuthorized"], "true");
}

TEST_F(PeoplePage, AvailabilityClaimLookUpRequestAndTheSwitchSendWhatTheRulesMake) {
  auto out = run("actions");
  ASSERT_EQ(out["error"], "");
  EXPECT_EQ(out["faults"], "");
  // Asked once typing paused (last for the whole of it), for the handle as the rules make it.
  EXPECT_EQ(out["checks"], "?tag=al_ice");
  EXPECT_EQ(out["suggested"], "al_ice1|<img src=x onerror=alert(1)>");
  // The claim carries the handle in the same form as the availability check, not as it was typed.
  EXPECT_EQ(out["claims"], R"({"tag":"al_ice"})");
  EXPECT_NE(out["notice"].find("You are @al_ice now"), std::string::npos) << out["notice"];
  EXPECT_EQ(out["meReads"], "2");
  EXPECT_EQ(out["resolved"], "@bob<img src=x onerror=alert(1)>");
  EXPECT_EQ(out["requests"], R"({"tag":"bob"})");
  EXPECT_EQ(out["switched"], R"({"enabled":false})");
  // The suggestion and the looked-up name hold an image tag; no image element means both went into
  // the page as text.
  EXPECT_EQ(out["images"], "0");
}

TEST_F(PeoplePage, OutsideHandlesStayTextAndEachRemovalGoesToItsOwnSegment) {
  auto out = run("lists");
  ASSERT_EQ(out["error"], "");
  EXPECT_EQ(out["faults"], "");
  EXPECT_EQ(out["names"], "@request|@accept|@decline|@a/b|@<img src=x onerror=alert(1)>");
  EXPECT_EQ(out["pinKey"], "<img src=x onerror=alert(1)>");
  EXPECT_EQ(out["images"], "0");
  // Each name is percent-encoded as a single path segment: a/b becomes a%2Fb, so its slash cannot
  // split the path, and the markup loses its brackets, spaces and equals signs the same way. The
  // last removal goes to the pins path, not to contacts.
  EXPECT_EQ(out["deletes"],
            "/api/tag/contacts/request /api/tag/contacts/accept /api/tag/contacts/decline /api/tag/contacts/a%2Fb "
            "/api/tag/contacts/%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E /api/tag/pins/zed");
}

TEST_F(PeoplePage, MessagesOfOneSecondWithoutASequenceNumberStayInTheOrderTheyCame) {
  auto out = run("chatOrder");
  ASSERT_EQ(out["error"], "");
  EXPECT_EQ(out["order"], "> first|< second|< third");
}

TEST_F(PeoplePage, TheInboxLineFollowsTheInboxsStatusPushes) {
  auto out = run("inboxLine");
  ASSERT_EQ(out["error"], "");
  EXPECT_EQ(out["faults"], "");
  EXPECT_EQ(out["before"], "Inbox offline — reconnecting…");
  EXPECT_EQ(out["shown"], "Inbox connected.|Inbox offline — reconnecting…");
  // No read was counted, so both changes of the line came from the pushes alone.
  EXPECT_EQ(out["reads"], "0");
}

TEST_F(PeoplePage, TheViewFitsBothWidthsInLightAndDarkWithKeyboardReach) {
  auto out = run("look");
  ASSERT_EQ(out["error"], "");
  for (const char* panel : {"people", "claim"})
    for (const char* width : {"800", "1280"})
      for (const char* scheme : {"light", "dark"}) {
        // Two panels, two widths and two schemes give 8 keys, such as people-claim-800-dark.
        const std::string key = fmt::format("people-{}-{}-{}", panel, width, scheme);
        // Must come before the lookup below: operator[] would add a missing key with an empty
        // value, and that would pass as a good result.
        EXPECT_TRUE(out.contains(key)) << key;
        EXPECT_EQ(out[key], "") << key;
      }
}

}  // namespace
}  // namespace quarn::webd
