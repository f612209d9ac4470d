// The tag verbs against a scripted tag service: what each sends, what it prints in both output
// modes, and how the service's refusals and hostile texts reach the terminal.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <fmt/core.h>
#include <vector>

#include "cli/tag/tests/tag_fixture.hpp"
#include "core/json.hpp"
#include "core/sealed.hpp"
#include "tag/pins.hpp"

namespace quarn::cli::testing {
namespace {

// Runs tag verbs through the dispatcher and compares their output, JSON event lines and error
// texts with what a scripted loopback service answered. A test scripts a reply under "METHOD
// target", runs a command, then checks its outcome and often the recorded request or the files
// left in the account directory. Targets match as a whole, query string included, so a command
// that builds another query gets the stub's 404. A scripted reply stays in force until the same
// route is scripted again, and the request log grows through a test, so the order of steps
// matters.
constexpr const char* NO_DIRECTORY =
    "this signaling server has no quarntag directory (self-hosted without it, or an older build)";

// Splits on newlines and parses each piece. A last line without a newline is still read: find
// gives npos, substr clips to the end, and start moves to out.size() to stop the loop. Empty
// output gives an empty list. A line that does not parse is reported but not added, so callers
// assert the size before they index.
std::vector<json::Value> events(const std::string& out) {
  std::vector<json::Value> list;
  std::size_t start = 0;
  while (start < out.size()) {
    const auto nl = out.find('\n', start);
    const std::string line = out.substr(start, nl - start);
    auto v = json::parse(line);
    // A non-fatal check, because the ASSERT forms return without a value and cannot be used in a
    // function that returns a list.
    EXPECT_TRUE(v) << line;
    // Compact and sorted: writing the parsed value again gives the same line.
    if (v) {
      EXPECT_EQ(json::to_string(*v), line);
      list.push_back(std::move(*v));
    }
    start = nl == std::string::npos ? out.size() : nl + 1;
  }
  return list;
}

// A missing key or a value that is not a string gives "(none)", so a comparison fails with a
// readable text instead of following a null pointer. The event itself must be an object, since
// that pointer is followed unchecked.
std::string text_of(const json::Value& event, const char* key) {
  const auto* v = event.as_object()->find(key);
  return v && v->as_string() ? *v->as_string() : std::string("(none)");
}

class TagFrame : public TagCommandTest {};

TEST_F(TagFrame, RefusalsBeforeAnyRequest) {
  // One character more than the 32 that the refusal names as the maximum; "ab" in the cases below
  // is one less than the minimum of 3.
  const std::string too_long(33, 'a');
  struct Case {
    std::vector<std::string> args;
    // Empty where no particular reason is checked: find("") matches at position 0 in whatever text
    // it is given.
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{"check", "a b"}, ""},          {{"claim", "a b"}, ""},        {{"claim", "ab"}, "too short"},
      {{"msg", too_long, "hi"}, "too long"}, {{"log", "ab"}, "too short"}, {{"contacts", "add", "ab"}, "too short"},
      {{"contacts", "rm", too_long}, "too long"}, {{"pins", "forget", "a b"}, ""},
      {{"msg", "bob", " ", "\t"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto r = tag(c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.out, "");
    // The one case with a valid tag, refused for its body: " " and "\t" trim to nothing. The other
    // msg case has the 33-character name and must fail on the tag instead.
    if (c.args[0] == "msg" && c.args[1] == "bob") {
      EXPECT_EQ(r.error, "nothing to send — the message is empty");
    } else {
      EXPECT_NE(r.error.find("is not a valid @tag ("), std::string::npos) << r.error;
      EXPECT_NE(r.error.find(c.reason), std::string::npos) << r.error;
      EXPECT_TRUE(r.error.ends_with("— 3-32 characters, a-z 0-9 _, starting with a letter")) << r.error;
    }
  }
  // The stub answers unscripted routes too, with a 404, so only the request log can show that the
  // refusals came before the network.
  EXPECT_TRUE(requests().empty());
}

TEST_F(TagFrame, UntrustedBaseIsRefusedUnsentAndNoDirectoryWordsEveryHubVerb) {
  {
    // A plain-http base on another host may not receive the token: nothing is sent anywhere.
    quarn::testing::ScopedEnv untrusted("QUARN_TAG_URL", std::nullopt);
    for (const auto& verb : std::vector<std::vector<std::string>>{{"me"}, {"contacts"}, {"msg", "bob", "hi"}}) {
      std::vector<std::string> args = {"--signal", "ws://hub.invalid:1/ws"};
      args.insert(args.end(), verb.begin(), verb.end());
      auto r = tag(args);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, "refusing to send the sign-in token to http://hub.invalid:1/tag: use https:// and list the host "
                         "in QUARN_SIGNAL_TRUSTED_HOSTS");
    }
  }
  // The scoped override has ended here, so the commands below reach the stub again.
  EXPECT_TRUE(requests().empty());

  for (const char* route : {"GET /tag/me", "GET /tag/suggest", "GET /tag/check?tag=bob", "POST /tag/claim",
                            "PUT /tag/settings", "GET /tag/contacts", "POST /tag/contacts/request",
                            "POST /tag/messages", "GET /tag/messages?peer=bob&limit=50"})
    reply(route, StubResponse{503, "{}"});
  // Ten verbs for the nine routes above, because enable and disable share PUT /tag/settings. A
  // plain log asks for 50 messages, which is why that route is scripted with limit=50.
  const std::vector<std::vector<std::string>> verbs = {
      {"me"}, {"suggest"}, {"check", "bob"}, {"claim", "bob"}, {"enable"}, {"disable"},
      {"contacts"}, {"contacts", "add", "bob"}, {"msg", "bob", "hi"}, {"log", "bob"}};
  for (const auto& v : verbs) {
    SCOPED_TRACE(v[0]);
    auto r = tag(v);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, NO_DIRECTORY);
  }
  // Pins are read from the local pin file, so the 503 on the service's routes does not reach this
  // verb.
  auto pins = tag({"pins"});
  EXPECT_TRUE(pins.ok) << pins.error;
  EXPECT_EQ(pins.out, "(no pinned identity keys yet)\n");
  // In JSON mode an empty list prints nothing at all, since a placeholder sentence would not parse
  // as an event.
  auto quiet = tag({"pins"}, true);
  EXPECT_TRUE(quiet.ok);
  EXPECT_EQ(quiet.out, "");

  // Scripting the route again replaces its 503. The status alone picks the wording here, as the
  // body is an empty object both times.
  reply("GET /tag/me", StubResponse{401, "{}"});
  EXPECT_EQ(tag({"me"}).error, "not signed in — run `quarn login` first");
}

// Every text the hub sends is shown escaped, and a forged line never starts a line of its own;
// the JSON events carry the texts as sent.
TEST_F(TagFrame, HostileHubTextsAreEscapedForHumansAndRawInEvents) {
  // In order: an escape sequence that clears the screen, a bell, a carriage return that would let
  // "A" overwrite the line, a right-to-left override, a byte order mark, and a line break followed
  // by a forged alarm.
  const std::string hostile = "x\x1b[2J\a\rA\u202e\ufeff\nquarntag identity alarm";
  // Quoting keeps each scripted reply valid JSON, so the command's parser hands on exactly these
  // characters and the output code has to deal with them.
  const std::string quoted = json::quote(hostile);
  reply("GET /tag/suggest", StubResponse{200, R"({"suggestions":[)" + quoted + "]}"});
  reply("GET /tag/contacts", StubResponse{200, R"([{"tag":)" + quoted + R"(,"state":"trusted"}])"});
  reply("GET /tag/messages?peer=bob&limit=50",
        StubResponse{200, R"({"messages":[{"id":"m1","seq":1,"dir":"in","ts":5,"body":)" + quoted + "}]}"});
  reply("POST /tag/messages", StubResponse{400, R"({"error":)" + quoted + "}"});

  struct Case {
    std::vector<std::string> args;
    // The event field that carries the hostile text: the tag for suggestions and contacts, the
    // body for messages.
    const char* event_key;
  };
  const std::vector<Case> cases = {{{"suggest"}, "tag"}, {{"contacts"}, "tag"}, {{"log", "bob"}, "body"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto human = tag(c.args);
    ASSERT_TRUE(human.ok) << human.error;
    // The last needle is the break together with the word after it. That lets log pass, where the
    // break stays but is followed by the indent.
    for (const char* raw : {"\x1b", "\a", "\rA", "\u202e", "\ufeff", "\nquarntag"})
      EXPECT_EQ(human.out.find(raw), std::string::npos) << human.out;
    EXPECT_NE(human.out.find("\\u{1b}[2J"), std::string::npos) << human.out;
    auto json = tag(c.args, true);
    ASSERT_TRUE(json.ok);
    auto list = events(json.out);
    ASSERT_EQ(list.size(), 1u);
    // Equality with the unescaped original shows that events get only JSON quoting, which parsing
    // undoes.
    EXPECT_EQ(text_of(list[0], c.event_key), hostile);
  }
  // In a body the break is kept: the forged line follows as indented body text.
  auto log = tag({"log", "bob"});
  // Six spaces of indent separate body text from the listing's own lines, so the forged alarm
  // cannot pass for one.
  EXPECT_NE(log.out.find("\n      quarntag identity alarm\n"), std::string::npos) << log.out;

  // The service's 400 text becomes part of the command's error. That is a single line, so here the
  // break must be escaped as well, unlike in a message body.
  auto refused = tag({"msg", "bob", "hi"});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error.find('\x1b'), std::string::npos);
  EXPECT_EQ(refused.error.find('\n'), std::string::npos);
  EXPECT_NE(refused.error.find("\\u{1b}[2J"), std::string::npos) << refused.error;
}

class TagHandles : public TagCommandTest {};

TEST_F(TagHandles, MeShowsTheHandleAndTheCorrectedKeyHint) {
  // A null tag together with claimed false is the normal answer before a claim, so the command
  // succeeds and prints a hint.
  reply("GET /tag/me", StubResponse{200, R"({"claimed":false,"tag":null,"hasKey":false,"enabled":true})"});
  auto unclaimed = tag({"me"});
  ASSERT_TRUE(unclaimed.ok) << unclaimed.error;
  EXPECT_EQ(unclaimed.out, "(no @tag yet — claim one with `quarn tag claim <name>`)\n");
  auto unclaimed_json = tag({"me"}, true);
  // The event holds the reply's fields plus "event", with the keys in sorted order.
  EXPECT_EQ(unclaimed_json.out, R"({"claimed":false,"enabled":true,"event":"me","hasKey":false,"tag":null})" "\n");

  // Claimed, but neither discoverable nor with a key: each of the two lines then names the command
  // that mends it, and the key hint fills in the account's own tag.
  reply("GET /tag/me", StubResponse{200, R"({"claimed":true,"tag":"pat","hasKey":false,"enabled":false})"});
  EXPECT_EQ(tag({"me"}).out,
            "@pat\n"
            "discoverable: no — nobody can send to you (`quarn tag enable`)\n"
            "identity key: NOT registered — peers cannot verify you (`quarn tag claim pat` re-registers it)\n");
  reply("GET /tag/me", StubResponse{200, R"({"claimed":true,"tag":"pat","hasKey":true,"enabled":true})"});
  EXPECT_EQ(tag({"me"}).out, "@pat\ndiscoverable: yes\nidentity key: registered\n");
}

TEST_F(TagHandles, SuggestAndCheck) {
  // An empty base counts as none: `suggest ""` must ask this route without a query, while "pat x"
  // below is sent as base=pat%20x.
  reply("GET /tag/suggest", StubResponse{200, R"({"suggestions":[]})"});
  reply("GET /tag/suggest?base=pat%20x", StubResponse{200, R"({"suggestions":["pat_x","patx2"]})"});
  reply("GET /tag/check?tag=pat", StubResponse{200, R"({"available":true})"});
  reply("GET /tag/check?tag=bob", StubResponse{200, R"({"available":false,"suggestions":["bob1","bob_2"]})"});
  reply("GET /tag/check?tag=eve", StubResponse{200, R"({"available":false})"});

  EXPECT_EQ(tag({"suggest", ""}).out, "(no suggestions — try `quarn tag check <name>`)\n");
  EXPECT_EQ(tag({"suggest", ""}, true).out, "");
  EXPECT_EQ(tag({"suggest", "pat x"}).out, "@pat_x\n@patx2\n");
  // The @ is dropped and the letters lowered before the request, so @PAT asks for tag=pat and is
  // printed as @pat.
  EXPECT_EQ(tag({"check", "@PAT"}).out, "@pat is free — claim it with `quarn tag claim pat`\n");
  EXPECT_EQ(tag({"check", "bob"}).out, "@bob is taken\nfree instead: @bob1, @bob_2\n");
  // This reply has no suggestions field. That is not an error; the "free instead" line is simply
  // left out.
  EXPECT_EQ(tag({"check", "eve"}).out, "@eve is taken\n");
  EXPECT_EQ(tag({"check", "bob"}, true).out,
            R"({"available":false,"event":"check","suggestions":["bob1","bob_2"],"tag":"bob"})" "\n");
  // The token is the one the fixture's stub_token returns. A request without the header makes at()
  // throw, which fails the test too.
  for (const auto& r : requests()) EXPECT_EQ(r.headers.at("authorization"), "Bearer tok-tag");
}

TEST_F(TagHandles, ClaimMintsTheSeedOnceAndSendsItsKey) {
  reply("POST /tag/claim", StubResponse{200, R"({"claimed":true,"tag":"pat","hasKey":true,"enabled":true})"});
  auto first = tag({"claim", "@Pat"});
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.out, "claimed @pat — people can send to you by name now.\n");
  // A second claim by the same account. Its spelling differs from the first, yet both must send
  // "pat" and the same key.
  auto second = tag({"claim", "pat"}, true);
  EXPECT_EQ(second.out, R"({"enabled":true,"event":"claimed","hasKey":true,"tag":"pat"})" "\n");

  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  auto body = json::parse(sent[0].body);
  ASSERT_TRUE(body);
  const std::string key = text_of(*body, "pubkey");
  EXPECT_EQ(text_of(*body, "tag"), "pat");
  // A 32-byte Ed25519 public key in base64: ten groups of three bytes give 40 characters, and the
  // two bytes left give three more and one "=", 44 in all.
  EXPECT_EQ(key.size(), 44u);
  EXPECT_TRUE(key.ends_with("=") && !key.ends_with("=="));
  // An equal key shows that the first claim stored its seed and the second found it. A seed made
  // anew for each claim would change the key that peers have pinned.
  EXPECT_EQ(text_of(*json::parse(sent[1].body), "pubkey"), key);

  // A 409 is worded as a taken tag, and the suggestions in its body go into the same error line.
  reply("POST /tag/claim", StubResponse{409, R"({"suggestions":["pat1"]})"});
  EXPECT_EQ(tag({"claim", "pat"}).error, "that tag is taken (try: pat1)");
}

TEST_F(TagHandles, EnableAndDisableFollowTheHubIntoTheSettingsFile) {
  const auto settings = account_dir() / "gui_settings.json";
  reply("PUT /tag/settings", StubResponse{200, R"({"enabled":false})"});
  auto off = tag({"disable"});
  ASSERT_TRUE(off.ok) << off.error;
  EXPECT_EQ(off.out, "quarntag is OFF (this rewrote the shared settings file — see `quarn config`)\n");
  auto stored = read_sealed_file(settings);
  // Two layers: the read itself must succeed, and it must have found contents.
  ASSERT_TRUE(stored && *stored);
  // as_bool gives a pointer, so this first shows that the stored value is a boolean; the next
  // check reads it.
  EXPECT_EQ(json::parse(**stored)->as_object()->find("tag_enabled")->as_bool() != nullptr, true);
  EXPECT_FALSE(*json::parse(**stored)->as_object()->find("tag_enabled")->as_bool());
  EXPECT_EQ(requests().back().body, R"({"enabled":false})");

  reply("PUT /tag/settings", StubResponse{200, R"({"enabled":true})"});
  EXPECT_EQ(tag({"enable"}, true).out, R"({"enabled":true,"event":"enabled"})" "\n");
  // The file as enable left it is the baseline for the malformed reply that follows.
  const std::string before = quarn::test::read_bytes(settings);

  // Valid JSON with status 200, but without "enabled". The command must fail before it writes, or
  // the local setting would drift from the service's state.
  reply("PUT /tag/settings", StubResponse{200, R"({"on":true})"});
  auto bad = tag({"disable"});
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.error.starts_with("bad response: ")) << bad.error;
  EXPECT_EQ(quarn::test::read_bytes(settings), before);
}

class TagChat : public TagCommandTest {};

TEST_F(TagChat, MsgJoinsAndTrimsTheWords) {
  reply("POST /tag/messages", StubResponse{200, R"({"id":"m9","ts":1700000000})"});
  auto r = tag({"msg", "@Bob", "  hello ", " there  "});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.out, "sent to @bob\n");
  // The words are joined with one space and only the ends are trimmed. "  hello " and " there  "
  // keep three spaces between them: one trailing, one from the join, one leading. The request body
  // keeps the order to, body and is not sorted as events are.
  EXPECT_EQ(requests().back().body, R"({"to":"bob","body":"hello   there"})");
  EXPECT_EQ(tag({"msg", "bob", "x"}, true).out, R"({"event":"messageSent","id":"m9","to":"bob","ts":1700000000})" "\n");
}

TEST_F(TagChat, LogClampsThePageAndPrintsOldestFirst) {
  // Newest first, as the service pages them. The bodies cover a plain line, an empty text, and
  // CRLF with a trailing newline; ts 0 stands for an unknown time.
  const std::string page =
      R"({"messages":[{"id":"m3","seq":3,"dir":"out","ts":0,"body":"three"},)"
      R"({"id":"m2","seq":2,"dir":"in","ts":0,"body":""},)"
      R"({"id":"m1","seq":1,"dir":"in","ts":0,"body":"a\r\nb\n"}]})";
  struct Case {
    std::vector<std::string> extra;
    const char* limit;
  };
  // A limit of 0 is raised to 1, 500 is lowered to 200, and no option gives 50. The limits 0 and
  // 500 are never scripted, so sending one unclamped gets a 404 and the run fails.
  for (const auto& c : std::vector<Case>{{{"--limit", "0"}, "1"}, {{"--limit", "500"}, "200"}, {{}, "50"}}) {
    reply(std::string("GET /tag/messages?peer=bob&limit=") + c.limit, StubResponse{200, page});
    std::vector<std::string> args = {"log", "bob"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = tag(args);
    ASSERT_TRUE(r.ok) << c.limit << ": " << r.error;
  }
  // The page comes out reversed. "a\r\nb\n" gives two indented lines with no carriage return and
  // no empty third one, the empty body leaves only its heading, and ts 0 prints a dash.
  auto r = tag({"log", "bob"});
  EXPECT_EQ(r.out,
            "           —  @bob:\n"
            "      a\n"
            "      b\n"
            "           —  @bob:\n"
            "           —  you:\n"
            "      three\n");
  // Events follow the same oldest-first order, and each names the peer, which the service's
  // messages do not carry.
  auto json = events(tag({"log", "bob"}, true).out);
  ASSERT_EQ(json.size(), 3u);
  EXPECT_EQ(text_of(json[0], "id"), "m1");
  EXPECT_EQ(text_of(json[2], "id"), "m3");
  EXPECT_EQ(text_of(json[2], "dir"), "out");
  EXPECT_EQ(text_of(json[0], "peer"), "bob");

  // A reply without "messages" counts as an empty conversation.
  reply("GET /tag/messages?peer=eve&limit=50", StubResponse{200, "{}"});
  EXPECT_EQ(tag({"log", "eve"}).out, "(no messages with @eve)\n");
  EXPECT_EQ(tag({"log", "eve"}, true).out, "");
}

class TagPins : public TagCommandTest {};

TEST_F(TagPins, ListingAndForgetting) {
  quarn::tag::PinFile file;
  // The values are the key, whether it was verified, when it was first seen and when it was last
  // verified. A last time of 0 means never and prints a dash.
  file.pins["bob"] = quarn::tag::Pin{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq=", false, 100, 0};
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // 7200 seconds back is two hours. The command reads the clock a little later, which still rounds
  // down to "2h ago".
  file.pins["alice"] = quarn::tag::Pin{"short", true, 100, now - 7200};
  // With its @ this name is wider than the tag column. The row must run over instead of cutting
  // the name, since a cut name could be taken for another tag.
  file.pins[std::string(30, 'z')] = quarn::tag::Pin{"k", false, 100, 0};
  ASSERT_TRUE(quarn::tag::save_pin_file(file));
  auto r = tag({"pins"});
  ASSERT_TRUE(r.ok) << r.error;
  // Rows are sorted by tag, not in the order they were added. Keys are cut to 16 characters, so
  // bob's ends at P, and the ellipsis follows even a key that was short already.
  EXPECT_EQ(r.out,
            "TAG                      STATE      VERIFIED       KEY\n"
            "@alice                   verified   2h ago         short…\n"
            "@bob                     seen       —              ABCDEFGHIJKLMNOP…\n"
            "@zzzzzzzzzzzzzzzzzzzzzzzzzzzzzz seen       —              k…\n");
  auto json = events(tag({"pins"}, true).out);
  ASSERT_EQ(json.size(), 3u);
  // The event carries the whole key and the raw times. Doubled braces in the format string print
  // as single ones.
  EXPECT_EQ(json::to_string(json[0]),
            fmt::format(R"({{"event":"pin","firstSeen":100,"lastVerified":{},"pubkey":"short","tag":"alice","verified":true}})",
                        now - 7200));

  const auto path = *quarn::tag::tag_pins_path();
  const std::string before = quarn::test::read_bytes(path);
  // Forgetting a tag that has no pin succeeds with the usual text and must leave the pin file's
  // bytes as they were.
  auto unpinned = tag({"pins", "forget", "@Carol"});
  ASSERT_TRUE(unpinned.ok) << unpinned.error;
  EXPECT_EQ(unpinned.out,
            "forgot the pinned key for @carol — the next transfer with them stops for the code check again.\n");
  EXPECT_EQ(quarn::test::read_bytes(path), before);
  EXPECT_EQ(tag({"pins", "forget", "BOB"}, true).out, R"({"event":"pinForgotten","tag":"bob"})" "\n");
  EXPECT_FALSE(quarn::tag::tag_pin("bob"));
  EXPECT_TRUE(requests().empty());
}

TEST_F(TagPins, AFailedRewriteIsTheCommandsError) {
  quarn::tag::PinFile file;
  file.pins["bob"] = quarn::tag::Pin{"k", false, 100, 0};
  ASSERT_TRUE(quarn::tag::save_pin_file(file));
  const auto path = *quarn::tag::tag_pins_path();
  const auto dir = account_dir();
  namespace fs = std::filesystem;
  // A folder this user may not write to (root writes anyway), and a lock that cannot be taken.
  struct Way {
    const char* name;
    bool applies;
    // block sets up the obstacle and unblock takes it away again; they run as a pair around one
    // command.
    std::function<void()> block, unblock;
  };
  // Read and execute rights still let the command open the pin file, so only writing into the
  // folder fails. In the second way the folder sits at the pin file's path plus ".lock", where the
  // lock would go.
  const std::vector<Way> ways = {
      {"read-only folder", ::geteuid() != 0,
       [&] { fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec); },
       [&] { fs::permissions(dir, fs::perms::owner_all); }},
      {"lock path taken by a folder", true, [&] { fs::create_directory(path.string() + ".lock"); },
       [&] { fs::remove(path.string() + ".lock"); }},
  };
  for (const auto& w : ways) {
    if (!w.applies) continue;
    SCOPED_TRACE(w.name);
    w.block();
    auto r = tag({"pins", "forget", "bob"});
    // Undone before any check, so that the next way starts from a normal folder and the pin can be
    // read back below.
    w.unblock();
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.empty());
    EXPECT_EQ(r.out, "");
    // The old file must survive a failed rewrite with bob's pin still in it.
    EXPECT_TRUE(quarn::tag::tag_pin("bob"));
  }
}

class TagContacts : public TagCommandTest {};

TEST_F(TagContacts, RequestsSendTheNormalisedName) {
  for (const char* route : {"POST /tag/contacts/request", "POST /tag/contacts/accept", "POST /tag/contacts/decline",
                            "DELETE /tag/contacts/pat"})
    reply(route, StubResponse{200, "{}"});
  quarn::tag::PinFile file;
  file.pins["pat"] = quarn::tag::Pin{"k", true, 100, 200};
  ASSERT_TRUE(quarn::tag::save_pin_file(file));

  struct Case {
    std::vector<std::string> args;
    // What one run should give: the printed line, the request's target and body, and the operation
    // named in the event, which is "remove" for the verb rm.
    std::string line, target, body, op;
  };
  const std::vector<Case> cases = {
      {{"contacts", "add", "@Friend_1"}, "asked @friend_1 to become a contact\n", "/tag/contacts/request",
       R"({"tag":"friend_1"})", "add"},
      {{"contacts", "accept", "pat"}, "@pat is now a trusted contact\n", "/tag/contacts/accept", R"({"tag":"pat"})",
       "accept"},
      {{"contacts", "decline", "pat"}, "declined @pat\n", "/tag/contacts/decline", R"({"tag":"pat"})", "decline"},
      {{"contacts", "rm", "pat"},
       "removed @pat (their pinned key is kept — `quarn tag pins forget @pat` drops it)\n", "/tag/contacts/pat", "",
       "remove"},
  };
  // Each case runs twice, for people and as JSON. The request is checked after the first run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    auto r = tag(c.args);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.out, c.line);
    EXPECT_EQ(requests().back().target, c.target);
    EXPECT_EQ(requests().back().body, c.body);
    auto json = tag(c.args, true);
    EXPECT_EQ(json.out, fmt::format(R"({{"event":"contactOp","op":"{}","tag":"{}"}})" "\n", c.op,
                                    c.op == "add" ? "friend_1" : "pat"));
  }
  // This relies on rm being the last case, as the last request in the log is then its JSON run.
  EXPECT_EQ(requests().back().method, "DELETE");
  // Removing a contact leaves the pin saved at the start in place, as the printed line promises.
  EXPECT_TRUE(quarn::tag::tag_pin("pat"));
}

TEST_F(TagContacts, ListingStatesPinsAndBadReplies) {
  // The pins meet the reply below in three ways: ann's key is the same and verified, ben's entry
  // has no key to compare, and cy's key differs. dee has no pin.
  quarn::tag::PinFile file;
  file.pins["ann"] = quarn::tag::Pin{"KEY_A", true, 100, 200};
  file.pins["ben"] = quarn::tag::Pin{"KEY_B", false, 100, 0};
  file.pins["cy"] = quarn::tag::Pin{"KEY_OLD", false, 100, 0};
  ASSERT_TRUE(quarn::tag::save_pin_file(file));
  reply("GET /tag/contacts",
        StubResponse{200, R"([{"tag":"ann","state":"trusted","pubkey":"KEY_A","online":true,"since":1},)"
                          R"({"tag":"ben","state":"pending_out"},{"tag":"cy","state":"pendingOut","pubkey":"KEY_NEW"},)"
                          R"({"tag":"dee","state":"pendingIn"},{"tag":"eve","state":"Trusted"},{"tag":"fay"}])"});
  auto r = tag({"contacts"});
  ASSERT_TRUE(r.ok) << r.error;
  const std::string header = "TAG                      STATE                ONLINE   KEY        SINCE\n";
  ASSERT_TRUE(r.out.starts_with(header)) << r.out;
  // ann's since of 1 gives an age that grows with the clock, so her row is checked up to the key
  // column and then only for its " ago" ending.
  const std::string rows = r.out.substr(header.size());
  EXPECT_TRUE(rows.starts_with("@ann                     trusted              yes      verified   ")) << rows;
  EXPECT_TRUE(rows.ends_with(" ago\n"
                             "@ben                     pending (you asked)  —        pinned     —\n"
                             "@cy                      pending (you asked)  —        changed    —\n"
                             "@dee                     pending (they asked) —        —          —\n"))
      << rows;

  auto json = events(tag({"contacts"}, true).out);
  // Six entries came in and four go out. "pending_out" is read as pendingOut, while eve's
  // "Trusted" in the wrong case and fay without a state are dropped.
  ASSERT_EQ(json.size(), 4u);
  // cy's reply had no online or since, so they become false and 0. The pin exists but holds
  // KEY_OLD where the service sent KEY_NEW, hence keyChanged.
  EXPECT_EQ(json::to_string(json[2]),
            R"({"event":"contact","keyChanged":true,"online":false,"pinned":true,"since":0,"state":"pendingOut","tag":"cy","verified":false})");
  EXPECT_EQ(text_of(json[1], "state"), "pendingOut");
  EXPECT_EQ(text_of(json[3], "state"), "pendingIn");

  reply("GET /tag/contacts", StubResponse{200, "[]"});
  EXPECT_EQ(tag({"contacts"}).out, "(no contacts — ask for one with `quarn tag contacts add @name`)\n");
  EXPECT_EQ(tag({"contacts"}, true).out, "");
  // An object where a list belongs is an error, not an empty list, and it must be noticed before
  // the table's header is printed.
  reply("GET /tag/contacts", StubResponse{200, R"({"tag":"ann"})"});
  auto bad = tag({"contacts"});
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.error.starts_with("bad response: ")) << bad.error;
  EXPECT_EQ(bad.out, "");
}

}  // namespace
}  // namespace quarn::cli::testing
