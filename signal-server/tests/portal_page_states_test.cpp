// The uploader page's refusals, languages, form checks, owner text and brands in headless
// Chromium against the real hub: what a sender reads for each state of a portal, its password,
// its owner's limits and plan, and a hub that stopped.
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "signal-server/cloud/cloud_accounting.hpp"
#include "signal-server/tests/portal_page_browser.hpp"

namespace quarn::hub::testing {
namespace {

using ::testing::HasSubstr;

// One visit of the page by the script. The name serves twice: as the case's name in the script's
// config, and as the key in its output under which check looks for the lines.
struct Case {
  std::string name;
  std::string token;
  std::vector<std::string> languages;
  // Raw JSON pasted straight after the languages array, so it is either empty or starts with a
  // comma, as in ,"password":"pw".
  std::string extra;               // more members of the case
  std::vector<std::string> lines;  // "key=value" lines the case must show
};

// Builds the cases member that follows the config's other members, hence the leading comma. A case
// named closed with language en and no extra gives
// ,"cases":[{"name":"closed","url":"...","languages":["en"]}]. The expected lines are left out:
// they stay on the test's side. Names, addresses and languages are quoted here, while extra must
// already be valid JSON.
std::string case_list(const std::vector<Case>& cases, const std::function<std::string(const std::string&)>& url) {
  std::string list;
  for (const Case& c : cases) {
    std::string languages;
    for (const auto& l : c.languages) languages += (languages.empty() ? "" : ",") + json::quote(l);
    list += std::string(list.empty() ? "" : ",") + "{\"name\":" + json::quote(c.name) + ",\"url\":" +
            json::quote(url(c.token)) + ",\"languages\":[" + languages + "]" + c.extra + "}";
  }
  return ",\"cases\":[" + list + "]";
}

// Same leading-comma form as case_list, so the result can open a Case's extra and have more
// members appended to it. Paths a and b give ,"files":["a","b"]; no paths give an empty array.
std::string files_member(const std::vector<std::string>& paths) {
  std::string list;
  for (const auto& p : paths) list += (list.empty() ? "" : ",") + json::quote(p);
  return ",\"files\":[" + list + "]";
}

// Drives many portals through one script run and compares what each page showed, line by line. A
// failed ASSERT inside check returns from check alone, so the statements after the call in a test
// still run.
class PortalPageStates : public PortalPageBrowser {
 protected:
  // Runs the cases, serving the handshakes in `steps` (name, what the test does there) in order.
  void check(const std::vector<Case>& cases, const std::vector<std::pair<std::string, std::function<void()>>>& steps = {}) {
    // The cases carry their own addresses, each built from its token, so the token x given to the
    // config belongs to none of them.
    auto running = start_script("portal_page_states.js",
                                config(page_url("x"), case_list(cases, [this](const std::string& t) { return page_url(t); })));
    // The script runs at the same time as this loop. An action happens between reached and go,
    // which is how a test changes the hub after a page has loaded but before it sends. go is
    // called even when reached reports false; only the action is skipped then. Steps must be
    // listed in the order in which the cases arrive at them.
    for (const auto& [name, act] : steps) {
      if (reached(name, running)) act();
      go(name);
    }
    auto out = running.get();
    ASSERT_FALSE(out.contains("error")) << out["error"];
    for (const Case& c : cases) {
      ASSERT_TRUE(out.contains(c.name)) << c.name;
      // The newlines on both sides make this a whole-line match: "formErr=" passes only when the
      // error is empty, and "view=form" cannot match a longer value. The one put in front lets the
      // first line match too.
      for (const std::string& line : c.lines) EXPECT_THAT("\n" + out[c.name], HasSubstr("\n" + line + "\n")) << c.name;
    }
    expect_clean(out);
  }
};

TEST_F(PortalPageStates, PortalStatesPasswordsAndLanguagesReadInTheSendersWords) {
  const std::string open = add_portal();
  const std::string locked = add_portal({.password = "pw"});
  // A portal of its own for the 21 wrong guesses, so that the lockout they cause cannot reach the
  // gate, wrong and right cases on the other one.
  const std::string guessed = add_portal({.password = "pw"});
  const std::string closed = add_portal({.enabled = false});
  const std::string expired = add_portal({.expires_at = now() - 10});
  const std::string removed = add_portal({.revoked = true});
  const std::string unknown = "0123456789abcdef0123456789abcdef";
  // The page takes the first listed language it has a catalog for: pt-BR has none, so de wins when
  // it comes second, and en is used when nothing matches. For the unknown token the status is
  // translated, while the detail stays the hub's English. An empty password leaves the gate
  // without an error.
  const std::vector<Case> cases = {
      {"second language", open, {"pt-BR", "de"}, "", {"lang=de", "view=form", "eyebrow=Dateien senden an"}},
      {"no language", open, {"pt-BR"}, "", {"lang=en", "view=form", "eyebrow=Send files to",
                                             "limits=Up to 10.7 GB per package · 500 files max", "tab=Invoices — quarn"}},
      {"unknown", unknown, {"de"}, "",
       {"lang=de", "view=status", "status=Diese Seite ist nicht mehr verfügbar.", "detail=No such portal."}},
      {"closed", closed, {"en"}, "", {"view=status", "status=This portal is closed.", "detail="}},
      {"expired", expired, {"en"}, "", {"view=status", "status=This portal has expired."}},
      {"removed", removed, {"en"}, "", {"view=status", "status=This portal was removed."}},
      {"gate", locked, {"en"}, "", {"view=gate", "gateError="}},
      {"nothing typed", locked, {"en"}, R"(,"password":"")", {"view=gate", "gateError="}},
      {"wrong", locked, {"en"}, R"(,"password":"nope")", {"view=gate", "gateError=Wrong password."}},
      {"right", locked, {"en"}, R"(,"password":"pw")", {"view=form", "headline=Invoices"}},
      // The hub locks an address out of a portal after 20 wrong passwords.
      {"locked out", guessed, {"en"}, R"(,"password":"nope","tries":21)",
       {"view=gate", "gateError=Try again in 15 min."}},
  };
  check(cases);
}

TEST_F(PortalPageStates, TheHubsRefusalsOfAPackageReadAsOneSentenceEach) {
  // The 200 bytes are picked against the limits below: more than the 100 the portal shrinks to,
  // and 900 already used plus 200 goes past the daily 1000.
  const std::string file = make_file("a.txt", 200);
  const std::string shrinking = add_portal();
  const std::string full = add_portal({.owner = "owner-full"});
  // The value is 2^62, far above the file's size yet low enough that adding 200 bytes still fits a
  // signed 64-bit integer. An UPDATE changes existing rows only, so the portal and its owner are
  // made first.
  sql("UPDATE cloud_usage SET bytes = 4611686018427387904 WHERE user_sub = 'owner-full'");
  // The day's allowance is spent and its window ends in 30 minutes.
  const std::string allowance =
      add_portal({.max_daily_bytes = 1000, .day_bytes = 900, .day_start = now() - 86400 + 1800});
  // The month comes from the hub's clock, not the machine's, so that the inserted row falls in the
  // month the hub is counting.
  const std::string traffic = add_portal({.owner = "owner-traffic"});
  sql("INSERT INTO cloud_traffic (user_sub, ym, ingress) VALUES ('owner-traffic', '" +
      traffic_month(clock.wall_now()) + "', 4611686018427387904)");
  const std::string free = add_portal({.owner = "owner-free", .plan = "free"});
  const std::string open = add_portal();
  const std::string files = files_member({file});
  // The order matters: the last case stops the hub, and no page could load from it afterwards. The
  // "then" member names the step at which the script waits for the test.
  const std::vector<Case> cases = {
      // The portal's limit shrank after the page had read it: the hub's refusal names the new one.
      {"too large", shrinking, {"en"}, files + R"(,"then":"shrink")",
       {"formErr=Package too large (limit 100 B).", "later=POST package"}},
      {"storage full", full, {"en"}, files, {"formErr=The recipient's storage is full."}},
      {"allowance", allowance, {"en"}, files, {"formErr=Try again in 30 min."}},
      {"traffic", traffic, {"en"}, files, {"formErr=The recipient cannot accept more files right now."}},
      {"free", free, {"en"}, files,
       {"formErr=The recipient cannot accept files right now.", "mark=true", "owner=-",
        "foot=Powered by quarn — fast, private file transfer."}},
      {"hub stopped", open, {"en"}, files + R"(,"then":"stopped")",
       {"formErr=Could not reach the server. Check your connection and try again."}},
  };
  // The lambdas capture by reference, which holds because check finishes with them before it
  // returns. The first cuts the limit to 100 bytes under a page that still shows the old one.
  check(cases, {{"shrink", [&] { sql("UPDATE cloud_portals SET max_package_bytes = 100 WHERE token = '" + shrinking + "'"); }},
                {"stopped", [&] { stop_hub(); }}});
}

TEST_F(PortalPageStates, FormChecksCountCodePointsAndStopBeforeAnyRequest) {
  const std::string file = make_file("a.txt", 200);
  std::vector<std::string> many;
  // One file above the limit of 500, each of one byte because the page skips empty files and would
  // then count fewer.
  for (int i = 0; i < 501; ++i) many.push_back(make_file("many/f" + std::to_string(i), 1));
  const std::string open = add_portal();
  const std::string mail = add_portal({.require_email = true});
  // This emoji is one code point but four bytes in UTF-8 and two units in UTF-16. A hundred of
  // them make 400 bytes or 200 units, so a limit of 100 counted either way would refuse a name
  // that must pass; the long name case adds one more and is refused.
  std::string emoji;
  for (int i = 0; i < 100; ++i) emoji += "\xF0\x9F\x98\x80";
  const std::string files = files_member({file});
  const std::vector<Case> cases = {
      {"too many", open, {"en"}, files_member(many), {"formErr=A package holds up to 500 files.", "later="}},
      {"nothing", open, {"en"}, ",\"files\":[]", {"formErr=Add at least one file.", "later="}},
      {"long name", open, {"en"}, files + ",\"fields\":{\"pkg\":" + json::quote(emoji + "\xF0\x9F\x98\x80") + "}",
       {"formErr=Something went wrong (Package name).", "later="}},
      {"no e-mail", mail, {"en"}, files, {"formErr=Please enter your e-mail address.", "later="}},
      {"bad e-mail", mail, {"en"}, files + R"(,"fields":{"email":"a@b"})",
       {"formErr=Please enter a valid e-mail address.", "later="}},
      {"hundred emoji", open, {"en"}, files + ",\"fields\":{\"pkg\":" + json::quote(emoji) + "},\"settle\":true",
       {"formErr=", "view=done", "doneH=Delivered to Invoices"}},
  };
  check(cases);
  // The query has no filter, so a single row also shows that none of the refused forms created a
  // package. The comparison below is by bytes, so the name must come back uncut.
  const auto names = sql("SELECT package_name FROM cloud_packages");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0][0].as<std::string>(), emoji);
}

TEST_F(PortalPageStates, OwnerTextStaysTextAndAPremiumBrandFillsHeaderFooterAndThanks) {
  // Three ways for text to turn into markup: an element whose failed load runs a handler, an early
  // end of a script block, and a quote that closes an attribute.
  const std::string img = "<img src=x onerror=alert(1)>";
  const std::string script = "</script><script>alert(2)</script>";
  const std::string svg = "\"><svg onload=alert(3)>";
  const std::string markup = add_portal({.name = img, .message = script, .owner = "owner-markup", .plan = "premium"});
  set_brand("owner-markup", svg, false);
  const std::string premium = add_portal({.owner = "owner-acme", .plan = "premium"});
  set_brand("owner-acme", "Acme", true);
  // The brand's flag and the stored object are separate, so the logo needs both. The length is
  // given explicitly; the eight bytes are the PNG signature with no image behind it.
  ASSERT_TRUE(on_hub(cloud().object_store->put(logo_object_key("owner-acme"), std::string("\x89PNG\r\n\x1a\n", 8))));
  const std::string basic = add_portal({.owner = "owner-basic", .plan = "basic"});
  set_brand("owner-basic", "Hidden", true);
  // The svg string can double as a file name because it holds no slash, which the script string
  // does.
  const std::string named = make_file(svg, 5);
  const std::string file = make_file("a.txt", 200);
  const std::vector<Case> cases = {
      {"markup", markup, {"en"}, files_member({named}) + R"(,"send":false)",
       {"headline=" + img, "tab=" + img + " — quarn", "message=" + script, "owner=" + svg, "foot=" + svg + " uses quarn",
        "files=" + svg, "foreign=0"}},
      {"premium", premium, {"en"}, files_member({file}) + R"(,"settle":true)",
       {"mark=false", "owner=Acme", "logo=/storage/p/" + premium + "/logo", "foot=Acme uses quarn",
        "doneH=Delivered to Acme", "message=-"}},
      {"basic", basic, {"en"}, "",
       {"mark=true", "owner=-", "logo=-", "foot=Powered by quarn — fast, private file transfer."}},
  };
  check(cases);
}

TEST_F(PortalPageStates, FilesDroppedOnTheFormAreTakenAndADropOnTheGateIsSwallowed) {
  const std::string open = add_portal();
  const std::string locked = add_portal({.password = "pw"});
  // This script reports single values instead of lines per case, so the test does not go through
  // check and has to call expect_clean itself.
  auto out = PageBrowser::run("portal_page_drop.js",
                              config(page_url(open), ",\"locked\":" + json::quote(page_url(locked))));
  ASSERT_FALSE(out.contains("error")) << out["error"];
  EXPECT_EQ(out["lit"], "true");
  EXPECT_EQ(out["unlit"], "true");
  EXPECT_EQ(out["files"], "notes.txt|report.pdf");
  EXPECT_EQ(out["summary"], "2 files · 9 B / 1 skipped (hidden, empty or duplicate)");
  EXPECT_EQ(out["removed"], "report.pdf");
  EXPECT_EQ(out["gate"], "gate");
  EXPECT_EQ(out["gateFiles"], "0");
  expect_clean(out);
}

}  // namespace
}  // namespace quarn::hub::testing
