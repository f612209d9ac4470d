// The inbox listener against a scripted tag service: what it needs before it listens, its pauses
// between openings, the line each kind of event prints, and which offers it takes unattended.

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/core.h>

#include "cli/commands/receive.hpp"
#include "cli/shell/sas_prompt.hpp"
#include "cli/tag/tests/person_fixture.hpp"
#include "tag/pins.hpp"

namespace quarn::cli::testing {
namespace {

namespace fs = std::filesystem;

// Runs the `listen` command against scripted hub replies and scripted inbox connections, then
// checks the text it printed, the error it ended with, its pauses and its POSTs. A test first sets
// the replies, the listing and the openings, then calls `listen()`, which uses up one opening per
// connection attempt. An empty deque is a connection that succeeds and closes at once, while
// `std::nullopt`, or no opening left, is a refused one. The listener would go on reconnecting, so
// a run ends with "stopped by the test" at the pause that reaches `max_sleeps_`, unless an error
// ends it sooner.
std::string incoming(const std::string& id, const std::string& from, bool contact, const std::string& key = {}) {
  // An empty `key` leaves the `fromKey` member out altogether instead of sending it empty. The
  // values go in unquoted by `json::quote`, so the arguments must be plain text.
  return fmt::format(R"({{"id":"{}","from":"{}"{},"files":[{{"n":"a","s":1}}],"totalBytes":1,"isContact":{}}})", id,
                     from, key.empty() ? "" : fmt::format(R"(,"fromKey":"{}")", key), contact ? "true" : "false");
}
std::string listing(const std::vector<std::string>& offers) {
  std::string joined;
  for (const auto& o : offers) joined += (joined.empty() ? "" : ",") + o;
  return R"({"incoming":[)" + joined + R"(],"outgoing":[]})";
}

// The starting point is bob with a claimed, enabled tag, nothing pending and a single pause. A
// test changes any of this by scripting the same request again before it calls `listen()`.
class Listener : public PersonTest {
 protected:
  void SetUp() override {
    PersonTest::SetUp();
    reply("GET /tag/me", StubResponse{200, R"({"claimed":true,"tag":"bob","hasKey":true,"enabled":true})"});
    listings({listing({})});
    max_sleeps_ = 1;
  }
  TagRun listen(std::vector<std::string> extra = {}, bool json = false) {
    std::vector<std::string> args = {"listen", "--out", out_};
    args.insert(args.end(), extra.begin(), extra.end());
    return tag(std::move(args), json);
  }
  // Counts matches that don't overlap, since the search resumes behind each one: "aa" in "aaa"
  // counts once. `part` must not be empty, or the search would never move on.
  static std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }
  quarn::testing::TempDir dir_{"quarn-listen"};
  // Built from `dir_`, so it has to stay declared after it. The folder itself doesn't exist at
  // first, which lets a test see whether the listener created it.
  std::string out_ = dir_.path() + "/in/box";
};

TEST_F(Listener, StartsOnlyWithAClaimedTagAndSaysWhatItDoes) {
  reply("GET /tag/me", StubResponse{200, R"({"claimed":false,"tag":"bob","hasKey":true,"enabled":true})"});
  auto unclaimed = listen();
  EXPECT_EQ(unclaimed.error, "no @tag claimed — run `quarn tag claim <name>` first");
  // Without a claimed tag the command stops before it has any effect: no output folder, no
  // connection.
  EXPECT_FALSE(fs::exists(out_));
  EXPECT_TRUE(opened_urls_.empty());

  reply("GET /tag/me", StubResponse{200, R"({"claimed":true,"tag":"bob","hasKey":true,"enabled":false})"});
  // A hidden tag only earns a warning, so the run goes on and needs an opening to connect to.
  opening(std::deque<InboxStep>{});
  auto hidden = listen({"--auto-accept-contacts"});
  EXPECT_EQ(hidden.error, "stopped by the test");
  EXPECT_TRUE(fs::is_directory(out_));
  EXPECT_EQ(hidden.err, fmt::format("warning: @bob is hidden — nobody can offer you files (`quarn tag enable`)\n"
                                    "listening as @bob — saving into {}, auto-accepting offers from trusted contacts\n"
                                    "inbox connected\n"
                                    "inbox disconnected — reconnecting…\n",
                                    out_));
  EXPECT_EQ(opened_urls_.size(), 1u);

  // No opening is left for this run, so its one attempt is refused. With JSON output the warning
  // and the refusal still go to standard error, leaving only the event on standard output.
  auto json = listen({}, true);
  EXPECT_EQ(json.out, fmt::format(R"({{"autoAccept":false,"event":"listening","out":"{}","tag":"bob"}})" "\n", out_));
  EXPECT_EQ(json.err, "warning: @bob is hidden — nobody can offer you files (`quarn tag enable`)\n"
                      "inbox: signal dial: connection refused\n");
}

TEST_F(Listener, RefusedOpeningsWaitLongerUpToHalfAMinuteAndAConnectionStartsAgain) {
  for (int i = 0; i < 6; ++i) opening(std::nullopt);
  opening(std::deque<InboxStep>{});
  max_sleeps_ = 8;
  auto r = listen();
  EXPECT_EQ(r.error, "stopped by the test");
  // Six refusals climb through 1, 2, 5 and 15 seconds to 30 and stay there. The seventh opening
  // connects, so the pause after it is back to 1 second; the eighth finds no script, is refused
  // and waits 2. That makes seven refusals in all, six scripted and one not.
  EXPECT_EQ(sleeps(), (std::vector<std::int64_t>{1000, 2000, 5000, 15000, 30000, 30000, 1000, 2000}));
  EXPECT_EQ(count(r.err, "inbox: signal dial: connection refused\n"), 7u);
  EXPECT_EQ(count(r.err, "inbox connected\n"), 1u);
  EXPECT_EQ(count(r.err, "inbox disconnected — reconnecting…\n"), 1u);
}

TEST_F(Listener, EachKindOfEventPrintsItsLine) {
  const std::string hostile = "x\x1b[2J";
  struct Case {
    TagEvent event;
    std::string line;  // empty: the event alone
  };
  // The last two kinds print nothing for a person, one of them being a kind the listener doesn't
  // know. Both still count as events in the JSON run below.
  const std::vector<Case> cases = {
      {{.kind = "message", .id = "m1", .from = "amy", .body = "hi " + hostile, .ts = 7}, "@amy: hi x\\u{1b}[2J\n"},
      {{.kind = "offerDeclined", .id = "o1", .from = "amy"}, "@amy declined offer o1\n"},
      {{.kind = "offerCanceled", .id = "o2", .from = "amy"}, "@amy canceled offer o2\n"},
      {{.kind = "contactRequest", .from = "amy", .replay = true},
       "@amy wants to be a contact — `quarn tag contacts accept @amy`\n"},
      {{.kind = "messageDeleted", .id = "m1", .from = "amy"}, "@amy deleted a message\n"},
      {{.kind = "contactAccepted", .from = "amy"}, "@amy accepted your contact request\n"},
      {{.kind = "offerAccepted", .id = "o3", .from = "amy", .room = "t#r"}, ""},
      {{.kind = "somethingNew", .from = "amy"}, ""},
  };
  std::deque<InboxStep> steps;
  std::string lines;
  for (const auto& c : cases) {
    steps.push_back(std::optional<TagEvent>(c.event));
    lines += c.line;
  }
  // Scripted twice because each of the two runs uses up one opening.
  opening(steps);
  opening(steps);
  auto human = listen();
  EXPECT_EQ(human.out, lines);

  max_sleeps_ = 2;
  auto json = listen({}, true);
  // The match runs from the opening brace to the newline, so it also shows that the message body
  // is not part of the event.
  EXPECT_TRUE(json.out.find(R"({"event":"tagEvent","from":"amy","id":"m1","kind":"message","replay":false,"ts":7})" "\n") !=
              std::string::npos)
      << json.out;
  EXPECT_TRUE(json.out.find(R"({"event":"tagEvent","from":"amy","id":"","kind":"contactRequest","replay":true,"ts":0})" "\n") !=
              std::string::npos)
      << json.out;
  EXPECT_EQ(count(json.out, R"("event":"tagEvent")"), cases.size());
  // One line per event plus the "listening" line; connection notices must not reach standard
  // output.
  EXPECT_EQ(count(json.out, "\n"), cases.size() + 1);
}

TEST_F(Listener, OnlyVerifiedContactsAreTakenUnattendedAndEachOfferIsHandledOnce) {
  // Dave's pin matches the key in his offer, which makes v1 the only one of the three offers that
  // may be taken unattended. Cat is a contact too, but has no pin.
  ASSERT_TRUE(quarn::tag::record_tag_pin("dave", "KEY-D", true));
  listings({listing({incoming("s1", "sam", false), incoming("c1", "cat", true, "KEY-C"),
                     incoming("v1", "dave", true, "KEY-D")})});
  // The hub accepts; the receive then fails on the network.
  reply("POST /tag/offers/v1/accept", StubResponse{200, R"({"room":"t#v1","senderOnline":true})"});
  ReceiveSeams receive;
  receive.establish = [](EstablishRequest) -> boost::asio::awaitable<Result<EstablishedSession>> {
    co_return fail(ErrorKind::Auth, "signal dial: 401 Unauthorized");
  };
  set_receive_seams(receive);
  // By now the listing has been worked through once, so s1 must stay silent here, while v1, whose
  // receive failed, is tried again. gone1 is in no listing, and each of its events is reported.
  opening(std::deque<InboxStep>{event("offer", "s1"), event("offer", "gone1"), event("offer", "gone1"),
                                event("offer", "v1")});
  auto r = listen({"--auto-accept-contacts"});
  EXPECT_EQ(r.error, "stopped by the test");
  EXPECT_NE(r.out.find("in   s1  ← @sam  (STRANGER)  1 B in 1 file(s): a\n"
                       "     not accepted automatically (not a trusted contact) — `quarn tag offers accept s1`\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("in   c1  ← @cat  1 B in 1 file(s): a\n"
                       "     not accepted automatically (identity not verified yet) — `quarn tag offers accept c1`\n"),
            std::string::npos)
      << r.out;
  // The listed offers were shown once each, except the one whose receive failed: shown and tried again.
  EXPECT_EQ(count(r.out, "in   s1 "), 1u);
  EXPECT_EQ(count(r.out, "in   v1 "), 2u);
  EXPECT_EQ(count(r.out, "offer gone1 is no longer pending\n"), 2u);
  EXPECT_EQ(count(r.out, "no longer pending"), 2u);
  EXPECT_EQ(posts_to("/tag/offers/v1/accept"), 2u);
  EXPECT_EQ(posts_to("/tag/offers/c1/accept"), 0u);
  EXPECT_EQ(count(r.err, "transfer from @dave failed: signal dial: 401 Unauthorized\n"), 2u) << r.err;
  set_receive_seams({});

  // Somebody at the keyboard answers the prompt: the unverified contact is tried as well.
  at_terminal_ = true;
  // The failing accept ends the attempt at the hub, and the POST alone shows that c1 was tried.
  reply("POST /tag/offers/c1/accept", StubResponse{500, R"({"error":"database down"})"});
  opening(std::deque<InboxStep>{});
  (void)listen({"--auto-accept-contacts"});
  EXPECT_EQ(posts_to("/tag/offers/c1/accept"), 1u);

  // Without the switch nothing is taken, and JSON output carries no hint.
  at_terminal_ = false;
  opening(std::deque<InboxStep>{});
  auto json = listen({}, true);
  EXPECT_EQ(json.out.find("not accepted"), std::string::npos);
  // What was already shown is remembered within one run only, so this new run prints all three
  // listed offers again.
  EXPECT_EQ(count(json.out, R"("event":"offer")"), 3u);
}

TEST_F(Listener, AChangedKeyEndsItWithTheAlarm) {
  ASSERT_TRUE(quarn::tag::record_tag_pin("carol", "KEY-OLD", true));
  listings({listing({incoming("k1", "carol", true, "KEY-NEW")})});
  // The alarm must not depend on somebody being there to answer. No opening is scripted, because
  // the listing is checked before the inbox is opened.
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal);
    at_terminal_ = terminal;
    opened_urls_.clear();
    auto r = listen({"--auto-accept-contacts"});
    EXPECT_TRUE(r.error.starts_with("\n  ┌─ quarntag identity alarm ")) << r.error;
    EXPECT_NE(r.error.find("@carol's identity key CHANGED"), std::string::npos);
    EXPECT_TRUE(opened_urls_.empty());
    EXPECT_EQ(posts_to("/tag/offers/k1/accept"), 0u);
  }
}

// Only an identity alarm ends the listener: the one the security-code prompt raises in the middle
// of a receive does; a failure whose text merely reads like one (a peer's words) is one more
// transfer that failed.
TEST_F(Listener, OnlyARaisedIdentityAlarmEndsIt) {
  ASSERT_TRUE(quarn::tag::record_tag_pin("dave", "KEY-D", true));
  listings({listing({incoming("v1", "dave", true, "KEY-D")})});
  reply("POST /tag/offers/v1/accept", StubResponse{200, R"({"room":"t#v1","senderOnline":true})"});
  const std::string lookalike = "peer: quarntag identity alarm, or so it says";
  for (const bool prompted : {true, false}) {
    SCOPED_TRACE(prompted);
    ReceiveSeams receive;
    // A coroutine lambda reads its captures from the closure object, not from its own frame, so
    // the closure has to outlive the receive.
    receive.establish = [prompted, lookalike](EstablishRequest) -> boost::asio::awaitable<Result<EstablishedSession>> {
      if (!prompted) co_return fail(ErrorKind::Auth, lookalike);
      // What the prompt meets when the person's key changed since it was verified.
      SasRequest asked{.code = "12345678", .receiving = true, .room_code = "t#v1", .presented_key = "KEY-NEW"};
      // A terminal that shows nothing and has no answer to give, so the refusal can't come from
      // something typed.
      PromptTerminal silent{[](std::string_view) {}, [] { return std::optional<std::string>(); }};
      const bool confirmed = co_await sas_verify_prompt(std::move(asked), false, std::move(silent));
      EXPECT_FALSE(confirmed);
      // Both passes return a plain `Auth` failure from here. Only the alarm raised inside the
      // prompt tells them apart, and it must replace this text as the error of the run.
      co_return fail(ErrorKind::Auth, "SAS not confirmed");
    };
    set_receive_seams(receive);
    opening(std::deque<InboxStep>{});
    auto r = listen({"--auto-accept-contacts"});
    if (prompted) {
      EXPECT_EQ(r.error, "quarntag identity alarm: @dave's identity key changed — aborted") << r.err;
      EXPECT_EQ(r.err.find("transfer from @dave failed"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.error, "stopped by the test");
      EXPECT_NE(r.err.find("transfer from @dave failed: " + lookalike + "\n"), std::string::npos) << r.err;
    }
  }
  set_receive_seams({});
}

}  // namespace
}  // namespace quarn::cli::testing
