// Sending to a person against a scripted tag service: what is offered, what stops the send before
// an offer exists, the wait for the answer on the inbox or by polling, and the transfer's report.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/core.h>

#include "cli/tag/tag_verbs.hpp"
#include "cli/tag/tests/person_fixture.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "tag/pins.hpp"
#include "tag/seed.hpp"

namespace quarn::cli::testing {
namespace {

namespace fs = std::filesystem;

// The room goes into the JSON as raw text, so the default gives a null room, and a real room must
// bring its own quotes, as in R"("t#room1")". The doubled braces are fmt's escape for single ones.
std::string outgoing(const std::string& state, const std::string& room = "null") {
  return fmt::format(R"({{"incoming":[],"outgoing":[{{"id":"o1","to":"bob","totalBytes":3,"state":"{}","room":{}}}]}})",
                     state, room);
}
// A listing without o1 is how the hub shows an offer that no longer exists; a wait that polls it
// ends with "the offer is gone".
const std::string NONE_OUT = R"({"incoming":[],"outgoing":[]})";

class PersonSend : public PersonTest {
 protected:
  void SetUp() override {
    PersonTest::SetUp();
    // With a null pubkey there is nothing to compare against a stored pin, so sends to bob pass
    // the identity check whatever is pinned.
    reply("GET /tag/resolve/bob", StubResponse{200, R"({"tag":"bob","pubkey":null})"});
    reply("POST /tag/offers", StubResponse{200, R"({"offerId":"o1","expiresAt":0})"});
    reply("POST /tag/offers/o1/cancel", StubResponse{200, "{}"});
    reply("POST /tag/offers/o1/complete", StubResponse{200, "{}"});
    // The file holds three bytes, the same number as totalBytes in outgoing() and as the fixture's
    // ladder_bytes_.
    file_ = (fs::path(dir_.path()) / "f.bin").string();
    std::ofstream(file_) << "abc";
  }
  quarn::testing::TempDir dir_{"quarn-persend"};
  std::string file_;
};

TEST_F(PersonSend, TheOfferNamesEachPathOnceWithItsSize) {
  const fs::path folder = fs::path(dir_.path()) / "album";
  fs::create_directories(folder / "sub");
  std::ofstream(folder / "a") << std::string(10, 'a');
  std::ofstream(folder / "sub" / "b") << std::string(5, 'b');
  // Neither link may add to the size: the two real files give 10 + 5 = 15, while following the
  // file link would add 10 more and the directory link 5 more.
  fs::create_symlink(folder / "a", folder / "link");
  fs::create_directory_symlink(folder / "sub", folder / "sublink");
  EXPECT_EQ(tagcmd::folder_size(folder), 15u);
  // A missing folder counts as zero bytes and raises no error here.
  EXPECT_EQ(tagcmd::folder_size(folder / "missing"), 0u);

  // The first poll already finds the offer accepted with a room, so the send runs through without
  // a sleep. No opening is queued, so the live inbox is refused and the answer comes from the
  // listing.
  listings({outgoing("accepted", R"("t#room1")")});
  // The trailing slash matters: std::filesystem gives an empty filename for such a path, yet the
  // offer must still name the folder "album".
  auto r = tag({"send", "@bob", folder.string() + "/", file_});
  ASSERT_TRUE(r.ok) << r.error;
  std::optional<std::string> body;
  for (const auto& q : requests())
    if (q.method == "POST" && q.target == "/tag/offers") body = q.body;
  ASSERT_TRUE(body);
  // A folder is offered as a single entry with its summed size, and the total is 15 + 3 = 18.
  EXPECT_EQ(*body, R"({"to":"bob","files":[{"n":"album","s":15},{"n":"f.bin","s":3}],"totalBytes":18})");
  // Only the start is compared, because the notes of the wait and the acceptance follow on the
  // same stream.
  EXPECT_TRUE(r.err.starts_with("offered 2 file(s) (18 B) to @bob — waiting for them to accept…\n"
                                "(offer o1; Ctrl-C stops waiting and leaves it pending — `quarn tag offers cancel o1` "
                                "withdraws it)\n"))
      << r.err;
  EXPECT_EQ(ladder_rooms_, std::vector<std::string>{"t#room1"});
  // The report takes its size from the bytes the send driver counted, not from the offer: the
  // scripted driver reports 3 although 18 were offered.
  EXPECT_EQ(r.out, "sent to @bob (3 B)\n");
}

TEST_F(PersonSend, NothingIsOfferedWhenAPathTheHandleOrTheKeyIsWrong) {
  // The pin for carol differs from the key the directory will return, which is what raises the
  // alarm in the last case below.
  ASSERT_TRUE(quarn::tag::record_tag_pin("carol", "KEY-OLD", true));
  reply("GET /tag/resolve/nobody", StubResponse{404, R"({"error":"not found"})"});
  reply("GET /tag/resolve/carol", StubResponse{200, R"({"tag":"carol","pubkey":"KEY-NEW"})"});
  const std::string missing = dir_.path() + "/missing";
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the start of the error
    // The requests this case alone may cause, in order, each as method and target.
    std::vector<std::string> sent;
  };
  // Bad paths are caught before the hub hears anything, so their request lists are empty. An
  // unknown handle or a changed key can only show after the lookup, so those cases allow that one
  // GET and no POST.
  const std::vector<Case> cases = {
      {{"send", "bob", missing}, missing + ": No such file or directory", {}},
      {{"send", "bob", "/"}, "cannot offer '/': it has no file name", {}},
      {{"send", "@nobody", file_}, "no @nobody to send to (unknown, hidden, or without an identity key)",
       {"GET /tag/resolve/nobody"}},
      {{"send", "carol", file_}, "\n  ┌─ quarntag identity alarm ", {"GET /tag/resolve/carol"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    // The stub keeps its requests over the whole test, so each case looks only at those past this
    // index.
    const std::size_t before = requests().size();
    auto r = tag(c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.error.starts_with(c.error)) << r.error;
    std::vector<std::string> sent;
    for (std::size_t i = before; i < requests().size(); ++i) sent.push_back(requests()[i].method + " " + requests()[i].target);
    EXPECT_EQ(sent, c.sent);
  }

  // A directory without a key cannot disagree with the pin: the offer goes out.
  ASSERT_TRUE(quarn::tag::record_tag_pin("bob", "KEY-B", true));
  // The empty listing ends the wait at once, which keeps the run short; reaching this error at all
  // proves that the pin check let the offer through.
  listings({NONE_OUT});
  auto r = tag({"send", "bob", file_});
  EXPECT_EQ(r.error, "the offer is gone (expired, or canceled elsewhere)");
  EXPECT_EQ(posts_to("/tag/offers"), 1u);

  // Without this machine's identity key nothing is offered either.
  ASSERT_TRUE(quarn::tag::store_tag_seed(base64_encode(std::vector<std::uint8_t>(43, 9))));
  auto no_key = tag({"send", "bob", file_});
  EXPECT_TRUE(no_key.error.starts_with("identity key unavailable: stored identity seed has the wrong length (43 "
                                       "bytes, want 32)\n"))
      << no_key.error;
  // The count is still the one from the send before, so the run without a usable key added no
  // offer.
  EXPECT_EQ(posts_to("/tag/offers"), 1u);
}

TEST_F(PersonSend, TheWaitEndsWithTheAnswerByEventOrByPoll) {
  struct Case {
    const char* name;
    std::vector<std::string> listings;            // per poll
    // None means the opening itself is refused, while an empty deque is an inbox that opens and
    // reports its end on the first read.
    std::optional<std::deque<InboxStep>> inbox;  // none: no live inbox
    std::string error;                            // empty: the transfer ran
    std::vector<std::int64_t> sleeps;
    // The limits in milliseconds that the command passed to each timed read of the inbox.
    std::vector<std::int64_t> inbox_waits;
  };
  // Every sleep or inbox read moves the listing on by one. In "expired", poll one sees delivered,
  // a sleep leads to delivered, a second sleep to expired: two sleeps of 5000. In "accepted after
  // waiting" no listing ever carries a usable room, so t#room1 can only come from the fourth
  // event, after four reads of 15000 and no sleep. In "inbox ended" the single read moves to the
  // second listing and two sleeps reach the accepted one.
  const std::vector<Case> cases = {
      {"declined by event", {outgoing("delivered")}, std::deque<InboxStep>{event("offerDeclined", "o1")},
       "@bob declined the offer", {}, {15000}},
      {"canceled by event", {outgoing("delivered")}, std::deque<InboxStep>{event("offerCanceled", "o1")},
       "the offer was canceled", {}, {15000}},
      {"declined by poll", {outgoing("delivered"), outgoing("declined")}, std::nullopt, "@bob declined the offer",
       {5000}, {}},
      {"canceled by poll", {outgoing("created"), outgoing("canceled")}, std::nullopt, "the offer was canceled", {5000}, {}},
      {"expired", {outgoing("delivered"), outgoing("delivered"), outgoing("expired")}, std::nullopt,
       "the offer expired before @bob answered", {5000, 5000}, {}},
      {"gone", {NONE_OUT}, std::deque<InboxStep>{}, "the offer is gone (expired, or canceled elsewhere)", {}, {}},
      // Another offer's event and a timeout lead to polls at once; an empty room waits on.
      {"accepted after waiting",
       {outgoing("accepted", R"("")"), outgoing("accepted"), outgoing("delivered"), outgoing("delivered")},
       std::deque<InboxStep>{event("offerAccepted", "o2", "t#other"), InboxTimedOut{}, event("offerAccepted", "o1"),
                             event("offerAccepted", "o1", "t#room1")},
       "", {}, {15000, 15000, 15000, 15000}},
      // The inbox ends: polling goes on every 5 s without a word.
      {"inbox ended", {outgoing("delivered"), outgoing("delivered"), outgoing("delivered"), outgoing("accepted", R"("t#room1")")},
       std::deque<InboxStep>{ended()}, "", {5000, 5000}, {15000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This also sets the poll position back to the first listing, so a case doesn't inherit the
    // progress of the one before.
    listings(c.listings);
    opening(c.inbox);
    sleeps_.clear();
    inbox_limits_.clear();
    ladder_rooms_.clear();
    const std::size_t cancels = posts_to("/tag/offers/o1/cancel");
    auto r = tag({"send", "bob", file_});
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(sleeps(), c.sleeps);
    EXPECT_EQ(inbox_limits_, c.inbox_waits);
    // Each wait that ends in an error posts exactly one cancel, even when the offer was declined
    // or has vanished; an accepted offer gets none.
    EXPECT_EQ(posts_to("/tag/offers/o1/cancel"), cancels + (c.error.empty() ? 0 : 1));
    const bool noted = r.err.find("note: no live inbox on this server — polling for the answer instead\n") != std::string::npos;
    // The note belongs to a refused opening only; an inbox that opened and then ended stays
    // silent.
    EXPECT_EQ(noted, !c.inbox);
    if (c.error.empty()) {
      // Both accepted cases must end in the room given for o1; t#other from the event of offer o2
      // must not reach the driver.
      EXPECT_EQ(ladder_rooms_, std::vector<std::string>{"t#room1"});
      EXPECT_NE(r.err.find("@bob accepted — connecting…\n"), std::string::npos) << r.err;
    } else {
      EXPECT_TRUE(ladder_rooms_.empty());
    }
  }
}

TEST_F(PersonSend, TheTransferReportsAndClosesTheOffer) {
  listings({outgoing("accepted", R"("t#room1")")});
  auto human = tag({"send", "bob", file_});
  ASSERT_TRUE(human.ok) << human.error;
  // The context is captured while the driver runs, so it must be set before the transfer starts,
  // and the next check shows it is cleared once the send returns.
  EXPECT_EQ(ladder_context_, "bob/o1");
  EXPECT_FALSE(sas_prompt_context().tag);
  EXPECT_EQ(posts_to("/tag/offers/o1/complete"), 1u);
  EXPECT_EQ(human.out, "sent to @bob (3 B)\n");

  // The receiver closed it first: the hub's one refusal of a completion is no failure of the send.
  reply("POST /tag/offers/o1/complete", StubResponse{409, R"({"error":"offer not available"})"});
  auto closed = tag({"send", "bob", file_});
  ASSERT_TRUE(closed.ok) << closed.error;
  EXPECT_EQ(closed.err.find("could not close the offer"), std::string::npos) << closed.err;
  EXPECT_EQ(closed.out, "sent to @bob (3 B)\n");

  // A completion the hub refuses otherwise is a note; the send still succeeded.
  reply("POST /tag/offers/o1/complete", StubResponse{500, R"({"error":"database down"})"});
  auto json = tag({"send", "bob", file_}, true);
  ASSERT_TRUE(json.ok) << json.error;
  EXPECT_NE(json.err.find("note: could not close the offer: "), std::string::npos) << json.err;
  EXPECT_EQ(json.err.find("offered "), std::string::npos) << json.err;
  // The inbox is refused here too, but with JSON output the note is held back like the "offered"
  // line.
  EXPECT_EQ(json.err.find("note: no live inbox"), std::string::npos) << json.err;
  std::vector<std::string> events;
  for (std::size_t at = 0; at < json.out.size();) {
    const std::size_t nl = json.out.find('\n', at);
    auto v = json::parse(std::string_view(json.out).substr(at, nl - at));
    ASSERT_TRUE(v && v->as_object()) << json.out;
    events.push_back(*v->as_object()->find("event")->as_string());
    at = nl + 1;
  }
  // The number of progress lines is left open; the order of the remaining events is what counts.
  std::erase(events, "progress");
  EXPECT_EQ(events, (std::vector<std::string>{"offer", "offerAccepted", "done"}));
  // The text is compared byte for byte, so the key order is fixed as well, and no progress line
  // may come between the offer and its acceptance.
  EXPECT_TRUE(json.out.starts_with(
      R"({"dir":"out","event":"offer","expiresAt":0,"id":"o1","state":"pending","to":"bob","totalBytes":3})" "\n"
      R"({"event":"offerAccepted","id":"o1","to":"bob"})" "\n"))
      << json.out;
  EXPECT_TRUE(json.out.ends_with(R"({"bytes":3,"event":"done","notices":[],"paths":1,"peer":"bob","role":"send"})" "\n"))
      << json.out;

  // The prompt's identity alarm is the error, the offer neither closed nor withdrawn; a failed
  // transfer leaves it alone too.
  const std::size_t completes = posts_to("/tag/offers/o1/complete");
  // Both are set, so the driver stores the alarm text and then fails with its own error; the
  // command must return the alarm in place of that error.
  ladder_alarm_ = "quarntag identity alarm: @bob's identity key changed — aborted";
  ladder_error_ = "the security code was not confirmed";
  EXPECT_EQ(tag({"send", "bob", file_}).error, *ladder_alarm_);
  ladder_alarm_.reset();
  // With the alarm reset the driver's own error comes through, which also shows that the alarm
  // text of the run before was not left behind.
  EXPECT_EQ(tag({"send", "bob", file_}).error, "the security code was not confirmed");
  EXPECT_EQ(posts_to("/tag/offers/o1/complete"), completes);
  // No send in this test withdrew its offer: once a transfer has started, a failure posts no
  // cancel, unlike a wait that ends in an error.
  EXPECT_EQ(posts_to("/tag/offers/o1/cancel"), 0u);
  EXPECT_FALSE(sas_prompt_context().tag);
}

}  // namespace
}  // namespace quarn::cli::testing
