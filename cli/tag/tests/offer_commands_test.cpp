// The offers listing and the answers to one offer against a scripted tag service: the lines and
// events each offer yields, and what each answer sends.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "cli/commands/receive.hpp"
#include "cli/tag/tests/tag_fixture.hpp"
#include "core/display_text.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "tag/pins.hpp"
#include "tag/seed.hpp"

namespace quarn::cli::testing {
namespace {

// Drives the `offers` commands through `tag()` with one scripted reply per method and path, and
// compares the printed lines, the JSON events and the requests that went out. The helpers build
// the hub's listing, which plain `offers` prints and `accept` searches for the id; `decline` and
// `cancel` post straight away without reading it. The accept tests follow the order pin check,
// identity key, hub accept, receive. Replies stay in force until scripted again, and `requests()`
// keeps growing through a test, so later checks compare against a count taken before.
std::string files_json(const std::vector<std::string>& names, std::uint64_t each) {
  std::string out = "[";
  // Names pass through `json::quote`, so one with control characters still gives valid JSON. Two
  // names "a" and "b" with 5 bytes each become `[{"n":"a","s":5},{"n":"b","s":5}]`.
  for (std::size_t i = 0; i < names.size(); ++i)
    out += fmt::format("{}{{\"n\":{},\"s\":{}}}", i ? "," : "", json::quote(names[i]), each);
  return out + "]";
}

std::string incoming_json(const std::string& id, const std::vector<std::string>& names, std::uint64_t total,
                          bool contact, const std::string& expiry) {
  // `expiry` is pasted in as a raw member with its leading comma, or is empty to leave it out. The
  // division drops the remainder and is skipped when there are no names: 999 bytes over six files
  // gives 166 each, 996 together, so a printed 999 B can only come from `totalBytes`.
  return fmt::format(R"({{"id":{},"from":"bob","files":{},"totalBytes":{},"isContact":{}{}}})", json::quote(id),
                     files_json(names, names.empty() ? 0 : total / names.size()), total, contact ? "true" : "false",
                     expiry);
}

class TagOffers : public TagCommandTest {};

TEST_F(TagOffers, IncomingOffersListAsOneLineEachWithSizeNamesAndMarker) {
  struct Case {
    std::vector<std::string> names;
    std::uint64_t total;
    bool contact;
    std::string expiry;  // the expiresAt member as sent, or nothing
    std::string line;
    bool expiry_line;
  };
  // Sizes go by powers of 1000 with one decimal: 999 stays in bytes, 1024 is 1.0 KB, and the huge
  // total stays in TB as the largest unit. Four names are printed in full, and six become four and
  // "+2 more". An expiry that is zero, negative or absent adds no second line.
  const std::vector<Case> cases = {
      {{"a", "b", "c"}, 1536, true, R"(,"expiresAt":0)", "in   o1  ← @bob  1.5 KB in 3 file(s): a, b, c\n", false},
      {{"a", "b", "c"}, 1536, false, "", "in   o1  ← @bob  (STRANGER)  1.5 KB in 3 file(s): a, b, c\n", false},
      {{"a", "b", "c", "d", "e", "f"}, 999, true, R"(,"expiresAt":-5)",
       "in   o1  ← @bob  999 B in 6 file(s): a, b, c, d, +2 more\n", false},
      {{"a", "b", "c", "d"}, 1024, true, R"(,"expiresAt":1)", "in   o1  ← @bob  1.0 KB in 4 file(s): a, b, c, d\n",
       true},
      {{"a"}, 1152921504606846976ull, true, "", "in   o1  ← @bob  1152921.5 TB in 1 file(s): a\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    reply("GET /tag/offers",
          StubResponse{200, R"({"incoming":[)" + incoming_json("o1", c.names, c.total, c.contact, c.expiry) +
                                R"(],"outgoing":[]})"});
    auto r = tag({"offers"});
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(r.out.starts_with(c.line)) << r.out;
    // The age depends on the clock at the time of the run, so only the fixed beginning and end of
    // the line are compared.
    if (c.expiry_line) {
      EXPECT_TRUE(r.out.substr(c.line.size()).starts_with("     expires ")) << r.out;
      EXPECT_TRUE(r.out.ends_with(" ago\n")) << r.out;
    } else {
      EXPECT_EQ(r.out, c.line);
    }
  }
}

TEST_F(TagOffers, BothDirectionsInHubOrderAsLinesOrEventsWithHostileTextsEscaped) {
  // An escape sequence that clears a terminal, and the mark that turns the text direction round.
  // It serves as both id and file name, as either could reach the screen.
  const std::string hostile = "x\x1b[2J\u202e";
  reply("GET /tag/offers",
        StubResponse{200, R"({"incoming":[)" + incoming_json(hostile, {hostile}, 10, true, "") + "," +
                              incoming_json("o2", {"n"}, 1, true, "") +
                              R"(],"outgoing":[{"id":"o3","to":"carol","totalBytes":2048,"state":"delivered"}]})"});
  auto human = tag({"offers"});
  ASSERT_TRUE(human.ok) << human.error;
  EXPECT_EQ(human.out.find('\x1b'), std::string::npos) << human.out;
  EXPECT_EQ(human.out.find("\u202e"), std::string::npos) << human.out;
  // The expected text comes from the same escaping function the command may use, so the two
  // searches above check on their own that neither raw character got through.
  const std::string shown = escape_unsafe_chars(hostile);
  EXPECT_EQ(human.out, fmt::format("in   {}  ← @bob  10 B in 1 file(s): {}\n"
                                   "in   o2  ← @bob  1 B in 1 file(s): n\n"
                                   "out  o3  → @carol  2.0 KB  [delivered]\n",
                                   shown, shown));

  auto json = tag({"offers"}, true);
  ASSERT_TRUE(json.ok) << json.error;
  // JSON output keeps the id and the name exact, escaped only as JSON requires, so a program can
  // pass the id back unchanged. A missing `expiresAt` is reported as 0.
  const auto first = json.out.substr(0, json.out.find('\n'));
  EXPECT_EQ(first, R"({"dir":"in","event":"offer","expiresAt":0,"files":[{"bytes":10,"name":)" + json::quote(hostile) +
                       R"(}],"from":"bob","id":)" + json::quote(hostile) + R"(,"isContact":true,"totalBytes":10})");
  EXPECT_TRUE(json.out.ends_with(
      R"({"dir":"out","event":"offer","expiresAt":0,"id":"o3","state":"delivered","to":"carol","totalBytes":2048})"
      "\n"))
      << json.out;
  EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 3);

  reply("GET /tag/offers", StubResponse{200, R"({"incoming":[],"outgoing":[]})"});
  EXPECT_EQ(tag({"offers"}).out, "(no pending offers)\n");
  // An empty listing has a sentence for people but yields no JSON event at all, so a reader of
  // events sees empty output and success.
  auto quiet = tag({"offers"}, true);
  EXPECT_TRUE(quiet.ok);
  EXPECT_EQ(quiet.out, "");

  // A listing of the wrong shape must fail and not pass for an empty one.
  reply("GET /tag/offers", StubResponse{200, R"({"incoming":7})"});
  auto bad = tag({"offers"});
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.error.starts_with("bad response: ")) << bad.error;
  EXPECT_EQ(bad.out, "");
}

TEST_F(TagOffers, AnswersSendTheEncodedIdAndReportOnce) {
  // The id exists, but only among the outgoing offers. `accept` looks at incoming ones alone, so
  // it reports no such offer and sends nothing beyond the listing request.
  reply("GET /tag/offers", StubResponse{200, R"({"incoming":[],"outgoing":[{"id":"mine","to":"bob","totalBytes":1,"state":"created"}]})"});
  auto own = tag({"offers", "accept", "mine"});
  EXPECT_FALSE(own.ok);
  EXPECT_EQ(own.error, "no such pending offer (see `quarn tag offers`)");
  for (const auto& r : requests()) EXPECT_EQ(r.method, "GET") << r.target;

  // Scripted under the encoded path, so the command succeeds only if it turns the space into
  // `%20`. The output below shows the id as it was typed.
  reply("POST /tag/offers/a%20b/decline", StubResponse{200, "{}"});
  reply("POST /tag/offers/o9/cancel", StubResponse{200, "{}"});
  struct Case {
    std::vector<std::string> args;
    bool json;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"offers", "decline", "a b"}, false, "declined a b\n"},
      {{"offers", "decline", "a b"}, true, R"({"event":"offerOp","id":"a b","op":"decline"})" "\n"},
      {{"offers", "cancel", "o9"}, false, "canceled o9\n"},
      {{"offers", "cancel", "o9"}, true, R"({"event":"offerOp","id":"o9","op":"cancel"})" "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    auto r = tag(c.args, c.json);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.out, c.out);
  }

  // Ids that would name the offers path itself are refused before anything is sent; one holding
  // "/" goes as one segment, the "/" encoded, so it never steps out of it.
  const auto sent = requests().size();
  for (const char* id : {"..", "."}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(tag({"offers", "decline", id}).ok);
    EXPECT_FALSE(tag({"offers", "cancel", id}).ok);
  }
  EXPECT_EQ(requests().size(), sent);
  reply("POST /tag/offers/..%2Fx/decline", StubResponse{200, "{}"});
  EXPECT_TRUE(tag({"offers", "decline", "../x"}).ok);
  // Exactly one more request: `decline` doesn't fetch the listing first.
  ASSERT_EQ(requests().size(), sent + 1);
  EXPECT_EQ(requests().back().target, "/tag/offers/..%2Fx/decline");

  reply("POST /tag/offers/gone/decline", StubResponse{404, R"({"error":"not found"})"});
  auto gone = tag({"offers", "decline", "gone"});
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.error, "not found");
  EXPECT_EQ(gone.out, "");
}

// What happens before the receive: the pin check, the identity key and the hub's accept, each
// stopping the command before the next step sends anything.
TEST_F(TagOffers, AcceptChecksThePinAndTheKeyBeforeTheHubHearsOfIt) {
  // Bob's offer carries a key that differs from his pin. Carol's carries none although she is
  // pinned, so there is nothing to compare and her offer passes the check.
  const std::string listed = R"({"incoming":[)" +
                             std::string(R"({"id":"o1","from":"bob","fromKey":"KEY-NEW","files":[{"n":"a","s":1}],)"
                                         R"("totalBytes":1,"isContact":true},)") +
                             R"({"id":"o2","from":"carol","files":[{"n":"a","s":1}],"totalBytes":1,"isContact":true})" +
                             R"(],"outgoing":[]})";
  reply("GET /tag/offers", StubResponse{200, listed});
  ASSERT_TRUE(quarn::tag::record_tag_pin("bob", "KEY-OLD", true));
  ASSERT_TRUE(quarn::tag::record_tag_pin("carol", "KEY-C", true));

  auto alarm = tag({"offers", "accept", "o1"});
  EXPECT_FALSE(alarm.ok);
  EXPECT_NE(alarm.error.find("quarntag identity alarm"), std::string::npos) << alarm.error;
  EXPECT_NE(alarm.error.find("@bob's identity key CHANGED"), std::string::npos) << alarm.error;

  // No key in the offer: the pin cannot disagree, and the accept goes out with its one member.
  reply("POST /tag/offers/o2/accept", StubResponse{200, R"({"senderOnline":true})"});
  auto unread = tag({"offers", "accept", "o2"});
  EXPECT_FALSE(unread.ok);
  EXPECT_TRUE(unread.error.starts_with("bad response: ")) << unread.error;
  // Gathers every POST since the test began. The single entry for o2 therefore also proves that
  // the alarm for o1 came before its accept was sent.
  std::vector<std::string> posts;
  for (const auto& r : requests())
    if (r.method == "POST") posts.push_back(r.target + " " + r.body);
  EXPECT_EQ(posts, std::vector<std::string>{R"(/tag/offers/o2/accept {"alsoTrust":false})"});

  // A stored seed of the wrong length: nothing sent, and the stored seed left as it was.
  const std::string short_seed = base64_encode(std::vector<std::uint8_t>(43, 9));
  ASSERT_TRUE(quarn::tag::store_tag_seed(short_seed));
  const auto before = requests().size();
  auto no_key = tag({"offers", "accept", "o2"});
  EXPECT_FALSE(no_key.ok);
  EXPECT_TRUE(no_key.error.starts_with("identity key unavailable: stored identity seed has the wrong length (43 bytes, "
                                       "want 32)\n  quarntag needs your OS keychain"))
      << no_key.error;
  ASSERT_EQ(requests().size(), before + 1);  // the listing alone
  EXPECT_EQ(requests().back().method, "GET");
  // The outer check is for a failed read, the inner one for a keyring without a seed. Replacing
  // the seed would give this person another public key, which raises the alarm for those who
  // pinned the old one.
  auto kept = quarn::tag::load_tag_seed();
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, short_seed);
}

// After the hub's accept: a sender the hub does not call online is noted on standard error (with
// --json too), and without --out the files go to the Downloads folder of the user's home.
TEST_F(TagOffers, AcceptedOffersGoToDownloadsAndAnOfflineSenderIsNoted) {
  quarn::testing::TempDir home("quarn-acchome");
  quarn::testing::ScopedEnv home_env{"HOME", home.path()};
  // Unset so that the home folder can come from `HOME` alone, whatever the machine running the
  // test has in its environment.
  quarn::testing::ScopedEnv no_profile{"USERPROFILE", std::nullopt};
  std::vector<std::string> destinations;
  ReceiveSeams seams;
  // Notes where the files would go and hands back a default loop. It holds `destinations` by
  // reference, so the seams have to be taken out before this test returns.
  seams.make_loop = [&](const ReceiveTarget& target) {
    destinations.push_back(target.destination.string());
    return ReceiveLoop();
  };
  // The receive ends here without a network, and its error text proves that the command got past
  // the hub's accept.
  seams.establish = [](EstablishRequest) -> boost::asio::awaitable<Result<EstablishedSession>> {
    co_return fail(ErrorKind::Auth, "refused by the test");
  };
  // Any pause ends at once, so the test never waits in real time.
  seams.sleep = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> { co_return; };
  set_receive_seams(seams);

  reply("GET /tag/offers", StubResponse{200, R"({"incoming":[{"id":"o1","from":"bob","files":[{"n":"a","s":1}],)"
                                             R"("totalBytes":1,"isContact":true}],"outgoing":[]})"});
  const std::string note = "@bob is offline — the transfer starts when they come back\n";
  struct Case {
    std::vector<std::string> args;
    std::string accept_reply;
    bool json;
    std::string destination;
    bool noted;
  };
  // The first two replies leave `senderOnline` out, which counts as offline and brings the note.
  // Only an explicit true, as in the last case, keeps it away.
  const std::vector<Case> cases = {
      {{"offers", "accept", "o1"}, R"({"room":"t#r1"})", false, home.path() + "/Downloads", true},
      {{"offers", "accept", "o1"}, R"({"room":"t#r1"})", true, home.path() + "/Downloads", true},
      {{"offers", "accept", "o1", "--out", home.path() + "/here"}, R"({"room":"t#r1","senderOnline":true})", false,
       home.path() + "/here", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept_reply + (c.json ? " json" : ""));
    reply("POST /tag/offers/o1/accept", StubResponse{200, c.accept_reply});
    destinations.clear();
    auto r = tag(c.args, c.json);
    EXPECT_EQ(r.error, "refused by the test");
    // Comparing the whole list also shows that each accept sets up exactly one receive.
    EXPECT_EQ(destinations, std::vector<std::string>{c.destination});
    EXPECT_EQ(r.err.find(note) != std::string::npos, c.noted) << r.err;
    // With JSON the note belongs on standard error only, where it can't break the stream of
    // events.
    if (c.json) {
      EXPECT_EQ(r.out.find("offline"), std::string::npos) << r.out;
    }
  }
  set_receive_seams({});
}

}  // namespace
}  // namespace quarn::cli::testing
