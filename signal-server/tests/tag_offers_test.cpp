// Offers to a person end to end: creation's checks in their order, totals and the stored summary,
// the caps (also under a burst of one sender), delivery at creation, every cell of the answers'
// state table with the events each answer sends, trust on accept written both ways or not at all,
// the two lists, and the room of an accepted offer.

#include <atomic>
#include <barrier>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "signal-server/signalling/frames.hpp"
#include "signal-server/tests/log_capture.hpp"
#include "signal-server/tests/tag_push_fixture.hpp"

namespace quarn::hub::testing {
namespace {

const json::Value& at(const json::Value& v, std::string_view key) { return *v.as_object()->find(key); }
std::string text_at(const json::Value& v, std::string_view key) { return *at(v, key).as_string(); }

// A one-file list in the request's object form.
std::string files_of(std::initializer_list<std::pair<std::string, std::uint64_t>> files) {
  // The text has the same key order and spacing as the stored summary, so tests can compare a
  // request's list with the database column directly.
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& [n, s] : files) w.begin_object().key("n").string(n).key("s").integer(s).end_object();
  w.end_array();
  return out;
}
// The names are all the same and the sizes run from 0 to count - 1, so duplicate names are part of
// what the hub has to accept.
std::string many_files(std::size_t count, const std::string& name) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (std::size_t i = 0; i < count; ++i) w.begin_object().key("n").string(name).key("s").integer(i).end_object();
  w.end_array();
  return out;
}
// Nothing is escaped here: `to` must be plain text and `files` finished JSON. `more` is pasted
// after the list and has to start with its own comma, as in ,"totalBytes":100.
std::string create_body(const std::string& to, const std::string& files, const std::string& more = "") {
  return fmt::format(R"({{"to":"{}","files":{}{}}})", to, files, more);
}
// Its size of 3 is the totalBytes that the event texts further down expect.
const std::string ONE_FILE = files_of({{"a.txt", 3}});

std::string join_text(const std::string& code, const char* role) {
  return R"({"type":"join","code":")" + code + R"(","role":")" + role + R"("})";
}

// A monotonic clock a minute further on at every look, so no budget runs dry during a burst.
class RunningAhead : public Clock {
 public:
  // Wall time stays real, so it does not jump ahead together with the monotonic time.
  std::chrono::system_clock::time_point wall_now() override { return std::chrono::system_clock::now(); }
  // The counter is atomic because several requests may look at once. The looks return start, start
  // plus one minute, start plus two minutes and so on, with no value given out twice.
  std::chrono::steady_clock::time_point mono_now() override { return start_ + std::chrono::minutes(looks_++); }
  void sleep_for(std::chrono::milliseconds) override {}

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<int> looks_{0};
};

class TagOffers : public TagPushTest {
 protected:
  // Three people with handles and no contacts between them: an offer, unlike a message, needs no
  // trust. The second look at IsSkipped is needed because a skip in the base SetUp does not end
  // this method.
  void SetUp() override {
    TagPushTest::SetUp();
    if (IsSkipped()) return;
    start_hub();
    user("ann-sub", "ann");
    user("bob-sub", "bob");
    user("cat-sub", "cat");
  }

  // An empty `sub` passes an empty bearer, for requests made before anyone signs in.
  Answer call(const std::string& sub, const std::string& method, const std::string& target,
              const std::string& body = {}) {
    return send_request(hub_->port, method, target, sub.empty() ? "" : bearer_for(jwks_, clock_, sub), body);
  }
  Answer create(const std::string& sub, const std::string& body) { return call(sub, "POST", "/tag/offers", body); }
  // A one-file offer that must pass; its id.
  std::string offer(const std::string& sub, const std::string& to) {
    // A failed creation is recorded with EXPECT, as ASSERT cannot be used in a function that
    // returns a value. The caller then gets an empty id, and its later checks fail too.
    const auto a = create(sub, create_body(to, ONE_FILE));
    EXPECT_EQ(a.status, 200) << a.body;
    return a.status == 200 ? text_at(*json::parse(a.body), "offerId") : "";
  }
  Answer answer(const std::string& sub, const std::string& id, const std::string& route,
                const std::string& body = "{}") {
    // Just accept takes a body; for the other three routes whatever is in `body` is dropped.
    return call(sub, "POST", fmt::format("/tag/offers/{}/{}", id, route), route == "accept" ? body : "");
  }
  Answer lists(const std::string& sub) { return call(sub, "GET", "/tag/offers"); }

  std::string state_of(const std::string& id) {
    // The row must exist, since the first field is read without looking at the number of rows.
    return sql(fmt::format("SELECT state FROM tag_offers WHERE id = '{}'", id))[0][0].as<std::string>();
  }
  // An offer row as a test needs it; `room` empty: NULL.
  void seed(const std::string& id, const std::string& from, const std::string& to, const std::string& state,
            std::int64_t expires_in = 100, const std::string& room = "", std::int64_t created = 1,
            const std::string& files = R"([{"n":"f","s":1}])", std::int64_t total = 1) {
    // updated_at starts at 1, so a test can tell whether an answer touched the row. `expires_in`
    // counts from now(): 0 makes an offer due at this moment and a negative value one that is
    // overdue. Texts are pasted between quotes, so they must not contain a single quote.
    sql(fmt::format("INSERT INTO tag_offers (id, sender_sub, recipient_sub, files_json, file_count, total_bytes, "
                    "state, room_token, created_at, updated_at, expires_at) VALUES ('{}', '{}', '{}', '{}', 1, {}, "
                    "'{}', {}, {}, 1, {})",
                    id, from, to, files, total, state, room.empty() ? "NULL" : "'" + room + "'", created,
                    now() + expires_in));
  }
  // `n` rows at once, ids "{prefix}{i}".
  void seed_many(const std::string& prefix, const std::string& from, const std::string& to, int n,
                 const std::string& state, std::int64_t expires_in) {
    // These rows have an empty file list and are given no room, even when the state is accepted.
    // That is enough for the caps, which are about state, expiry and the two parties.
    sql(fmt::format("INSERT INTO tag_offers (id, sender_sub, recipient_sub, files_json, file_count, total_bytes, "
                    "state, created_at, updated_at, expires_at) SELECT '{0}' || i, '{1}', '{2}', '[]', 0, 0, '{3}', "
                    "1, 1, {4} FROM generate_series(1, {5}) i",
                    prefix, from, to, state, now() + expires_in, n));
  }
  // Loops with many requests call this each round, so that a used-up request budget does not
  // answer in place of the check under test.
  void next_minute() { clock_.advance(std::chrono::seconds(60)); }

  // What reached `c` since the last look: a fence pushed now comes after anything queued before it.
  std::vector<std::string> drained(RawWs& c, const std::string& sub) {
    const TagEvent fence{.kind = "fence"};
    // `sub` must be the user that `c` is subscribed as, or the fence goes elsewhere and never ends
    // the loop.
    hub_->push(sub, fence);
    const auto fence_frame = *encode_tag_event(fence);
    std::vector<std::string> out;
    // Stopping at "(end)" as well keeps a closed connection from looping forever. The fence itself
    // is not part of the result, so an empty list means that nothing arrived.
    for (auto f = next_text(c); f != fence_frame && f != "(end)"; f = next_text(c)) out.push_back(f);
    return out;
  }
};

TEST_F(TagOffers, CreationChecksInTheirOrder) {
  // Off is disabled but has a key, and nokey is enabled but has none. Each of them fails as a
  // recipient for its own single reason.
  sql("INSERT INTO tag_users (user_sub, tag, enabled, pubkey, created_at, updated_at) VALUES "
      "('off-sub', 'off', FALSE, 'key-off', 1, 1), ('nokey-sub', 'nokey', TRUE, NULL, 1, 1)");
  std::string four_byte_name;
  // 255 characters of four bytes are 1020 bytes. That this name passes, while 256 plain letters do
  // not, shows that the name limit counts characters.
  for (int i = 0; i < 255; ++i) four_byte_name += "\xf0\x9f\x98\x80";
  struct Case {
    std::string label;
    std::string sub;
    std::string to;
    std::string files;  // the request's list, written as the stored summary is
    int status;
    std::string error;  // empty: stored
  };
  // Several rows break two rules at once to pin the order. new-sub, with an unknown recipient and
  // no files, hears about its own handle. "a-b" with no files gets 404, so the recipient is looked
  // up before the files are counted. A disabled user sending to himself gets 404, so that lookup
  // also precedes the check for oneself. A hundred names of 200 letters pass each single check but
  // make over 21,000 bytes of summary.
  const Case cases[] = {
      {"no handle of one's own", "new-sub", "nobody", "[]", 409, "claim a tag first"},
      {"malformed handle", "ann-sub", "a-b", "[]", 404, "not found"},
      {"unknown handle", "ann-sub", "nobody", ONE_FILE, 404, "not found"},
      {"disabled recipient", "ann-sub", "off", ONE_FILE, 404, "not found"},
      {"keyless recipient", "ann-sub", "nokey", ONE_FILE, 404, "not found"},
      {"oneself", "ann-sub", "@ANN", ONE_FILE, 400, "cannot send to yourself"},
      {"oneself, disabled", "off-sub", "off", ONE_FILE, 404, "not found"},
      {"no files", "ann-sub", "bob", "[]", 400, "invalid file count"},
      {"101 files", "ann-sub", "bob", many_files(101, "x"), 400, "invalid file count"},
      {"100 files", "ann-sub", "bob", many_files(100, "x"), 200, ""},
      {"empty name", "ann-sub", "bob", files_of({{"a", 1}, {"", 1}}), 400, "invalid file name"},
      {"256 characters", "ann-sub", "bob", files_of({{std::string(256, 'n'), 1}}), 400, "invalid file name"},
      {"255 four-byte characters", "ann-sub", "bob", files_of({{four_byte_name, 1}}), 200, ""},
      {"100 long names", "ann-sub", "bob", many_files(100, std::string(200, 'n')), 400, "files summary too large"},
      {"a non-contact", "nokey-sub", "cat", ONE_FILE, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    next_minute();
    const auto a = create(c.sub, create_body(c.to, c.files));
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.error.empty()) {
      EXPECT_EQ(a.body, error_body(c.error));
      continue;
    }
    ASSERT_EQ(a.status, 200);
    const auto id = text_at(*json::parse(a.body), "offerId");
    // The expiry is compared to the second, which works as long as the clock stands still between
    // the request and this line.
    EXPECT_EQ(a.body, fmt::format(R"({{"expiresAt":{},"offerId":"{}"}})", now() + TAG_OFFER_TTL_DEFAULT_SECS, id));
    const auto row = sql(fmt::format("SELECT files_json, state FROM tag_offers WHERE id = '{}'", id));
    // The list is stored exactly as the request spelled it. The state is still created because no
    // recipient here has a subscription that could take the event.
    EXPECT_EQ(row[0][0].as<std::string>(), c.files);
    EXPECT_EQ(row[0][1].as<std::string>(), "created");
  }
  // The three offers are the one with 100 files, the one with the four-byte name and the one from
  // nokey. Every refused case left no row behind.
  EXPECT_EQ(count("SELECT count(*) FROM tag_offers"), 3);
  // The non-contact's offer is listed as such.
  EXPECT_NE(lists("cat-sub").body.find(R"("from":"nokey","fromKey":null,)"), std::string::npos);
  // Nokey can send without a key and without being a contact. The recipient sees both facts in the
  // list, as a null key and as isContact false.
  EXPECT_NE(lists("cat-sub").body.find(R"("isContact":false,)"), std::string::npos);

  // Bodies the framework refuses, before anyone signs in.
  for (const std::string& body : {
           // In order: a repeated key in the body, a negative size, a repeated key inside a file,
           // no list at all, and a file in array form without its size.
           std::string(R"({"to":"bob","to":"bob","files":[["a",1]]})"),
           std::string(R"({"to":"bob","files":[{"n":"a","s":-1}]})"),
           std::string(R"({"to":"bob","files":[{"n":"a","n":"b","s":1}]})"),
           std::string(R"({"to":"bob"})"),
           std::string(R"({"to":"bob","files":[["a"]]})"),
       }) {
    SCOPED_TRACE(body);
    // The same 422 comes with and without a token, so the body is decoded before the caller is
    // checked. The answer is plain text and not the JSON error of the other refusals.
    for (const std::string sub : {"", "ann-sub"}) {
      const auto a = create(sub, body);
      EXPECT_EQ(a.status, 422);
      EXPECT_TRUE(a.plain_text());
    }
  }
}

TEST_F(TagOffers, TotalsAndTheStoredSummary) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string body;
    std::string summary;
    std::int64_t total;
    std::int32_t count;
  };
  const Case cases[] = {
      {create_body("bob", files_of({{"a", 3}, {"b", 4}})), R"([{"n":"a","s":3},{"n":"b","s":4}])", 7, 2},
      {create_body("bob", files_of({{"a", 3}, {"b", 4}}), R"(,"totalBytes":100)"),
       R"([{"n":"a","s":3},{"n":"b","s":4}])", 100, 2},
      {create_body("bob", files_of({{"a", 3}, {"b", 4}}), R"(,"totalBytes":2)"),
       R"([{"n":"a","s":3},{"n":"b","s":4}])", 7, 2},
      {create_body("bob", files_of({{"a", MAX}, {"b", 1}})),
       fmt::format(R"([{{"n":"a","s":{}}},{{"n":"b","s":1}}])", MAX), 9223372036854775807, 2},
      {create_body("bob", files_of({{"a", 1}}), R"(,"totalBytes":9223372036854775808)"), R"([{"n":"a","s":1}])",
       9223372036854775807, 1},
      {R"(["bob",[["q\"uote\n",5],{"s":6,"n":"\u00e9","x":0}],1])", R"([{"n":"q\"uote\n","s":5},{"n":"é","s":6}])",
       11, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    next_minute();
    const auto a = create("ann-sub", c.body);
    ASSERT_EQ(a.status, 200) << a.body;
    const auto id = text_at(*json::parse(a.body), "offerId");
    const auto row = sql(fmt::format("SELECT files_json, total_bytes, file_count FROM tag_offers WHERE id = '{}'", id));
    EXPECT_EQ(row[0][0].as<std::string>(), c.summary);
    EXPECT_EQ(row[0][1].as<std::int64_t>(), c.total);
    EXPECT_EQ(row[0][2].as<std::int32_t>(), c.count);
    // Reading a stored summary and writing it again must give the same text, so the two functions
    // have to change together.
    EXPECT_EQ(*write_files_summary(*decode_tag_file(c.summary)), c.summary);
  }

  // The summary's own bound: 16 bytes around one name.
  const std::vector<TagFile> fits{{std::string(16368, 'n'), 0}};
  // The 16 bytes are [{"n":" before the name, then ","s": and the digit 0, then }]. So 16368 + 16
  // lands exactly on the bound, and one more letter goes over it.
  const std::vector<TagFile> over{{std::string(16369, 'n'), 0}};
  ASSERT_TRUE(write_files_summary(fits));
  EXPECT_EQ(write_files_summary(fits)->size(), TAG_FILES_SUMMARY_MAX_BYTES);
  ASSERT_FALSE(write_files_summary(over));
  EXPECT_EQ(write_files_summary(over).error().kind, ErrorKind::Invalid);
}

TEST_F(TagOffers, CapsCountOpenOffers) {
  // Of ann's: open ones and accepted ones past their expiry count; finished and overdue ones not.
  seed_many("c", "ann-sub", "bob-sub", 15, "created", 100);
  // With these, 15 + 10 + 6 = 31 of ann's offers count. The five created ones that are due at this
  // moment do not, and neither do the finished ones below.
  seed_many("d", "ann-sub", "bob-sub", 10, "delivered", 100);
  seed_many("a", "ann-sub", "bob-sub", 6, "accepted", -100);
  seed_many("o", "ann-sub", "bob-sub", 5, "created", 0);
  for (const char* state : {"declined", "canceled", "expired", "done"}) seed_many(state, "ann-sub", "bob-sub", 3, state, 100);
  // This is number 32, the last that fits. The next one goes to cat, whose inbox is still empty,
  // so the refusal can only come from ann's own cap.
  offer("ann-sub", "bob");
  const auto full = create("ann-sub", create_body("cat", ONE_FILE));
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(full.body, error_body("too many outstanding offers"));
  // Finishing one accepted offer frees one place, and the next offer fills it again.
  sql("UPDATE tag_offers SET state = 'done' WHERE id = 'a1'");
  offer("ann-sub", "cat");

  // Cat's inbox: ann's one, 254 open from others and one from bob; then it is full for everyone.
  seed_many("i", "x-sub", "cat-sub", 254, "delivered", 100);
  // Accepted offers do not fill the recipient's inbox, although they do count against the sender.
  // Cat therefore has 1 + 254 = 255 open offers, and bob's is the 256th.
  seed_many("j", "x-sub", "cat-sub", 9, "accepted", 100);
  offer("bob-sub", "cat");
  // A spent request budget is also answered with 429, so time moves on first and the error text
  // below then names the inbox.
  next_minute();
  const auto inbox = create("bob-sub", create_body("cat", ONE_FILE));
  EXPECT_EQ(inbox.status, 429);
  EXPECT_EQ(inbox.body, error_body("recipient inbox full"));
  EXPECT_EQ(count("SELECT count(*) FROM tag_offers WHERE recipient_sub = 'cat-sub' AND state IN ('created','delivered')"),
            256);
}

TEST_F(TagOffers, ABurstOfOneSenderStopsAtTheCap) {
  RunningAhead ahead;
  auto tags = std::make_shared<TagService>(pool(), &ahead);
  // The replacement does nothing, so no background sweep works on the table during the burst.
  tags->start_sweeper = [](std::shared_ptr<ConnectionPool>, const boost::asio::any_io_executor&) {};
  // The service is swapped before any thread starts, so all 40 requests go through the same one
  // with the fast clock.
  hub_->state->tags = tags;
  constexpr int N = 40;
  // Each thread writes its own element, which needs no lock; the vector is read after all threads
  // have joined.
  std::vector<int> statuses(N);
  std::barrier start(N);
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i)
    threads.emplace_back([&, i] {
      // Nobody sends until all 40 threads have arrived, so the requests overlap as much as
      // possible. If counting and inserting were not held together for one sender, more than 32
      // could pass.
      start.arrive_and_wait();
      // Recipients alternate between bob and cat, so the cap has to hold across recipients. A lock
      // on one pair of users would not be enough.
      statuses[i] = create("ann-sub", create_body(i % 2 ? "bob" : "cat", ONE_FILE)).status;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 32);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), 8);
  // The rows are counted as well as the answers: the eight refused requests must not have stored
  // anything.
  EXPECT_EQ(count("SELECT count(*) FROM tag_offers WHERE sender_sub = 'ann-sub'"), 32);
}

TEST_F(TagOffers, DeliveredWhenAQueueTookTheEvent) {
  sql("INSERT INTO tag_users (user_sub, tag, enabled, pubkey, created_at, updated_at) VALUES "
      "('nokey-sub', 'nokey', TRUE, NULL, 1, 1), ('dan-sub', 'dan', TRUE, 'key-dan', 1, 1)");
  auto bob = connect("bob-sub");
  subscribe(*bob);
  const auto id = offer("ann-sub", "bob");
  // No list was read and no answer given, so the push alone moved the offer from created to
  // delivered.
  EXPECT_EQ(state_of(id), "delivered");
  EXPECT_EQ(next_text(*bob),
            tag_frame_text(fmt::format(R"({{"expiresAt":{},"files":[{{"n":"a.txt","s":3}}],"from":"ann","id":"{}",)"
                                       R"("key":"key-ann","kind":"offer","totalBytes":3}})",
                                       now() + TAG_OFFER_TTL_DEFAULT_SECS, id)));
  // A sender without a key: the event has none.
  const auto keyless = offer("nokey-sub", "bob");
  EXPECT_EQ(next_text(*bob),
            tag_frame_text(fmt::format(R"({{"expiresAt":{},"files":[{{"n":"a.txt","s":3}}],"from":"nokey","id":"{}",)"
                                       R"("kind":"offer","totalBytes":3}})",
                                       now() + TAG_OFFER_TTL_DEFAULT_SECS, keyless)));

  // Offline: stored as created, and nothing is queued anywhere.
  const auto offline = offer("ann-sub", "cat");
  EXPECT_EQ(state_of(offline), "created");
  // Looking for subscribers must not leave an empty entry behind for a user who is offline.
  EXPECT_FALSE(hub_->has_entry("cat-sub"));

  // The only subscription's queue is full: the offer waits as created.
  auto [tx, rx] = make_outbound_queue(1);
  hub_->run(subscribe_tag_events(*hub_->state, "dan-sub", tx));
  // The filler occupies the one slot and `rx` is not read, so the queue has no room for the offer.
  hub_->push("dan-sub", TagEvent{.kind = "filler"});
  const auto full = offer("ann-sub", "dan");
  EXPECT_EQ(state_of(full), "created");
  // Being online is not the same as having received the offer: dan counts as online here, yet his
  // offer stays created until he can get it another way.
  EXPECT_TRUE(hub_->online("dan-sub"));
}

TEST_F(TagOffers, EveryCellOfTheAnswerTable) {
  // What each route leaves from each state when its own party asks; nullptr: 409.
  struct Row {
    const char* before;
    const char* accept;
    const char* decline;
    const char* cancel;
    const char* complete;
  };
  // Accepting is the one answer that may be repeated. An accepted offer can no longer be declined
  // or canceled, just completed, and the last four states allow nothing more.
  const Row table[] = {
      {"created", "accepted", "declined", "canceled", nullptr},
      {"delivered", "accepted", "declined", "canceled", nullptr},
      {"accepted", "accepted", nullptr, nullptr, "done"},
      {"declined", nullptr, nullptr, nullptr, nullptr},
      {"canceled", nullptr, nullptr, nullptr, nullptr},
      {"expired", nullptr, nullptr, nullptr, nullptr},
      {"done", nullptr, nullptr, nullptr, nullptr},
  };
  struct Party {
    const char* sub;
    bool sender, recipient;
  };
  // Cat is neither sender nor recipient, so every route must refuse her in every state.
  const Party parties[] = {{"ann-sub", true, false}, {"bob-sub", false, true}, {"cat-sub", false, false}};
  const char* const routes[] = {"accept", "decline", "cancel", "complete"};
  // Each of the 7 × 4 × 3 = 84 combinations gets a fresh row with its own id, so no answer can
  // affect the next one.
  int n = 0;
  for (const auto& row : table) {
    for (const char* route : routes) {
      for (const auto& p : parties) {
        const std::string r = route;
        const char* after = r == "accept" ? row.accept : r == "decline" ? row.decline : r == "cancel" ? row.cancel
                                                                                                      : row.complete;
        // Cancel belongs to the sender, accept and decline to the recipient, and either of the two
        // may complete.
        const bool allowed = r == "cancel" ? p.sender : r == "complete" ? (p.sender || p.recipient) : p.recipient;
        // The wrong person gets the same answer as the wrong state, so a 409 does not reveal which
        // of the two it was.
        if (!allowed) after = nullptr;
        SCOPED_TRACE(fmt::format("{} {} by {}", row.before, route, p.sub));
        const auto id = fmt::format("cell{}", n++);
        // An accepted offer already has a room, so the seeded one gets a recognisable name. This
        // shows whether a repeated accept keeps it.
        const std::string stored_room = std::string(row.before) == "accepted" ? "t#seeded" + id : "";
        seed(id, "ann-sub", "bob-sub", row.before, 100, stored_room);
        // The row expires 100 seconds after seeding, so it still has 40 left here and the refusals
        // are not caused by expiry. The step also makes the new updated_at differ from the time of
        // seeding.
        next_minute();
        const auto a = answer(p.sub, id, route);
        const auto fields = sql(fmt::format("SELECT state, updated_at, room_token FROM tag_offers WHERE id = '{}'", id));
        if (!after) {
          EXPECT_EQ(a.status, 409);
          EXPECT_EQ(a.body, error_body("offer not available"));
          EXPECT_EQ(fields[0][0].as<std::string>(), row.before);
          // A refused answer must not even refresh the row's time.
          EXPECT_EQ(fields[0][1].as<std::int64_t>(), 1);
          continue;
        }
        EXPECT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(fields[0][0].as<std::string>(), after);
        EXPECT_EQ(fields[0][1].as<std::int64_t>(), now());
        if (r != "accept") {
          EXPECT_EQ(a.body, "{}");
          continue;
        }
        const auto room = fields[0][2].as<std::string>();
        if (!stored_room.empty()) {
          EXPECT_EQ(room, stored_room);
        }
        // A new room is "t#" and 32 more characters, 34 in all; a stored one comes back unchanged.
        EXPECT_EQ(room.size(), stored_room.empty() ? 34u : stored_room.size());
        EXPECT_TRUE(room.starts_with("t#"));
        EXPECT_EQ(a.body, fmt::format(R"({{"room":"{}","senderOnline":false}})", room));
      }
    }
  }
  // An unknown id is answered like an offer in the wrong state, so a caller cannot find out which
  // ids exist.
  for (const char* route : routes) EXPECT_EQ(answer("bob-sub", "no-such-offer", route).status, 409) << route;
}

TEST_F(TagOffers, AnswersTellTheOtherParty) {
  sql("INSERT INTO tag_users (user_sub, tag, enabled, pubkey, created_at, updated_at) VALUES "
      "('dan-sub', 'dan', TRUE, 'key-dan', 1, 1)");
  auto ann = connect("ann-sub");
  auto bob = connect("bob-sub");
  subscribe(*ann);
  subscribe(*bob);
  // Creating the offer also queues an event for bob. It is drained right away so that later looks
  // at his connection show just what the answers caused.
  const auto accepted = offer("ann-sub", "bob");
  (void)drained(*bob, "bob-sub");
  const auto a = answer("bob-sub", accepted, "accept");
  const auto room = text_at(*json::parse(a.body), "room");
  // senderOnline is true because ann has a subscription; the same answer says false in tests where
  // she has none.
  EXPECT_EQ(a.body, fmt::format(R"({{"room":"{}","senderOnline":true}})", room));
  const auto accepted_frame =
      tag_frame_text(fmt::format(R"({{"from":"bob","id":"{}","kind":"offerAccepted","room":"{}"}})", accepted, room));
  EXPECT_EQ(drained(*ann, "ann-sub"), std::vector{accepted_frame});
  // Again: the same room, told again, and the row's clock refreshed.
  next_minute();
  // A recipient who lost the first answer can ask again. Since the minute has moved on, the
  // refreshed updated_at can be told from the first one.
  EXPECT_EQ(answer("bob-sub", accepted, "accept").body, a.body);
  EXPECT_EQ(drained(*ann, "ann-sub"), std::vector{accepted_frame});
  // `count` serves here to read a single number, the row's updated_at.
  EXPECT_EQ(count(fmt::format("SELECT updated_at FROM tag_offers WHERE id = '{}'", accepted)), now());
  // Either party completes, once; nobody is told.
  EXPECT_EQ(answer("ann-sub", accepted, "complete").body, "{}");
  // The first complete moved the offer to done, so the second is refused even though bob is a
  // party to it.
  EXPECT_EQ(answer("bob-sub", accepted, "complete").status, 409);
  EXPECT_EQ(drained(*bob, "bob-sub"), std::vector<std::string>{});

  const auto declined = offer("ann-sub", "bob");
  (void)drained(*bob, "bob-sub");
  EXPECT_EQ(answer("bob-sub", declined, "decline").body, "{}");
  EXPECT_EQ(drained(*ann, "ann-sub"),
            std::vector{tag_frame_text(fmt::format(R"({{"from":"bob","id":"{}","kind":"offerDeclined"}})", declined))});
  const auto canceled = offer("ann-sub", "bob");
  (void)drained(*bob, "bob-sub");
  EXPECT_EQ(answer("ann-sub", canceled, "cancel").body, "{}");
  EXPECT_EQ(drained(*bob, "bob-sub"),
            std::vector{tag_frame_text(fmt::format(R"({{"from":"ann","id":"{}","kind":"offerCanceled"}})", canceled))});

  // Callers whose handle is gone still answer; their events carry no `from`.
  const auto late = offer("ann-sub", "bob");
  // Both offers have to be created while the handles still exist, because creation needs the
  // sender's handle and looks up the recipient's.
  const auto dropped = offer("dan-sub", "bob");
  (void)drained(*bob, "bob-sub");
  sql("DELETE FROM tag_users WHERE user_sub IN ('bob-sub', 'dan-sub')");
  // The parties are found by their stored subs and not by handle, so the answer still works. The
  // event leaves `from` out instead of sending it empty.
  const auto b = answer("bob-sub", late, "accept");
  ASSERT_EQ(b.status, 200);
  EXPECT_EQ(drained(*ann, "ann-sub"),
            std::vector{tag_frame_text(fmt::format(R"({{"id":"{}","kind":"offerAccepted","room":"{}"}})", late,
                                                   text_at(*json::parse(b.body), "room")))});
  EXPECT_EQ(answer("dan-sub", dropped, "cancel").body, "{}");
  EXPECT_EQ(drained(*bob, "bob-sub"),
            std::vector{tag_frame_text(fmt::format(R"({{"id":"{}","kind":"offerCanceled"}})", dropped))});
}

TEST_F(TagOffers, ExpiryAndRacingAnswers) {
  // Due now: no longer accepted, still declined or canceled; accepted past expiry: accepted again.
  seed("due1", "ann-sub", "bob-sub", "created", 0);
  seed("due2", "ann-sub", "bob-sub", "delivered", 0);
  seed("due3", "ann-sub", "bob-sub", "created", 0);
  seed("past", "ann-sub", "bob-sub", "accepted", -100, "t#past");
  EXPECT_EQ(answer("bob-sub", "due1", "accept").status, 409);
  EXPECT_EQ(answer("bob-sub", "due1", "decline").status, 200);
  EXPECT_EQ(answer("ann-sub", "due2", "cancel").status, 200);
  // This accept asks for trust as well. Being refused, it must not leave contact rows, which the
  // count below checks.
  EXPECT_EQ(answer("bob-sub", "due3", "accept", R"({"alsoTrust":true})").status, 409);
  EXPECT_EQ(answer("bob-sub", "past", "accept").body, R"({"room":"t#past","senderOnline":false})");
  EXPECT_EQ(count("SELECT count(*) FROM tag_contacts WHERE peer_sub <> 'zed-sub'"), 0);

  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const auto two = fmt::format("two{}", round), one = fmt::format("one{}", round);
    seed(two, "ann-sub", "bob-sub", "delivered");
    seed(one, "ann-sub", "bob-sub", "delivered");
    Answer a1, a2, accept, other;
    // Odd rounds race the accept against the sender's cancel and even rounds against the
    // recipient's decline, so each pairing gets four tries.
    const bool cancel = round % 2;
    // All four threads wait for each other, which makes the requests on each offer overlap instead
    // of running in turn.
    std::barrier start(4);
    std::thread t1([&] { start.arrive_and_wait(); a1 = answer("bob-sub", two, "accept"); });
    std::thread t2([&] { start.arrive_and_wait(); a2 = answer("bob-sub", two, "accept"); });
    std::thread t3([&] { start.arrive_and_wait(); accept = answer("bob-sub", one, "accept"); });
    std::thread t4([&] {
      start.arrive_and_wait();
      other = cancel ? answer("ann-sub", one, "cancel") : answer("bob-sub", one, "decline");
    });
    for (auto* t : {&t1, &t2, &t3, &t4}) t->join();
    // Two accepts: both answered with the one stored room.
    EXPECT_EQ(a1.status, 200);
    // A second accept that lost the race must return the first one's room. Two different rooms
    // would keep the parties from meeting.
    EXPECT_EQ(a1.body, a2.body);
    EXPECT_EQ(text_at(*json::parse(a1.body), "room"),
              sql(fmt::format("SELECT room_token FROM tag_offers WHERE id = '{}'", two))[0][0].as<std::string>());
    // An accept and a decline or cancel: exactly one wins.
    EXPECT_EQ(accept.status + other.status, 200 + 409) << accept.body << other.body;
    // The sum of the statuses does not say who won, so the stored state is compared with the
    // winner. An accept answered with 200 must not be overwritten by the loser.
    EXPECT_EQ(state_of(one), accept.status == 200 ? "accepted" : cancel ? "canceled" : "declined");
  }
}

TEST_F(TagOffers, AcceptWithTrustWritesBothRowsOrNeither) {
  auto ann = connect("ann-sub");
  subscribe(*ann);
  // The room is new for each accept, so the expected frame takes it from the body that the accept
  // returned.
  const auto accepted_frame = [](const std::string& id, const std::string& body) {
    return tag_frame_text(fmt::format(R"({{"from":"bob","id":"{}","kind":"offerAccepted","room":"{}"}})", id,
                                      text_at(*json::parse(body), "room")));
  };
  const auto contact_frame = tag_frame_text(R"({"from":"bob","kind":"contactAccepted"})");
  // Both rows are put into one line as owner, state, created_at and updated_at, ordered by owner.
  // A single comparison then covers the pair, including a row that is absent.
  const auto pair_rows = [&] {
    std::string out;
    for (const auto& r : sql("SELECT owner_sub, state, created_at, updated_at FROM tag_contacts WHERE peer_sub IN "
                             "('ann-sub', 'bob-sub') ORDER BY owner_sub"))
      out += fmt::format("{}:{}:{}:{} ", r[0].c_str(), r[1].c_str(), r[2].c_str(), r[3].c_str());
    return out;
  };
  // Both times start at 5, a value the clock would not produce here, so a kept created_at can be
  // told from a rewritten one.
  sql("INSERT INTO tag_contacts VALUES ('ann-sub', 'bob-sub', 'pending_out', 5, 5), "
      "('bob-sub', 'ann-sub', 'pending_in', 5, 5)");
  const std::string pending = "ann-sub:pending_out:5:5 bob-sub:pending_in:5:5 ";

  // Without the flag, or with it false, no row changes.
  for (const char* body : {"{}", R"({"alsoTrust":false,"other":1})"}) {
    SCOPED_TRACE(body);
    const auto id = offer("ann-sub", "bob");
    const auto a = answer("bob-sub", id, "accept", body);
    ASSERT_EQ(a.status, 200);
    // Accepting an offer does not by itself settle a pending contact request, and an unknown key
    // next to the flag is ignored.
    EXPECT_EQ(pair_rows(), pending);
    EXPECT_EQ(drained(*ann, "ann-sub"), std::vector{accepted_frame(id, a.body)});
  }

  // The second row fails: both stay as they were, the accept stands without contactAccepted.
  {
    LogCapture log;
    // The hook is called with the name of the step about to run. Throwing at this one makes the
    // failure fall after the first row was written, so the first row must be rolled back. The
    // accept itself must stand, which means that it cannot share its fate with the trust rows.
    hub_->state->tags->seams.before = [](std::string_view s) {
      if (s == "trust_second_row") throw pqxx::sql_error("disk full", "INSERT", "53100");
    };
    const auto id = offer("ann-sub", "bob");
    const auto a = answer("bob-sub", id, "accept", R"({"alsoTrust":true})");
    // The hook is cleared before the checks, so that the accepts further down can write both rows.
    hub_->state->tags->seams.before = nullptr;
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(state_of(id), "accepted");
    EXPECT_EQ(pair_rows(), pending);
    EXPECT_EQ(drained(*ann, "ann-sub"), std::vector{accepted_frame(id, a.body)});
    EXPECT_TRUE(log.has(R"("event":"tag_accept_trust_failed")")) << log.text();
    // The log identifies the user by a short hash, not by the sub itself, and the database's own
    // message is kept next to it.
    EXPECT_TRUE(log.has(fmt::format(R"("user_id":"{}")", short_hash_hex("bob-sub")))) << log.text();
    EXPECT_TRUE(log.has("disk full")) << log.text();
  }

  // Both written: trusted both ways, told before the acceptance; trusted rows keep their start.
  next_minute();
  const auto id = offer("ann-sub", "bob");
  const auto a = answer("bob-sub", id, "accept", R"({"alsoTrust":true})");
  ASSERT_EQ(a.status, 200);
  // The pending rows became trusted: created_at is still 5 and updated_at is the current time.
  EXPECT_EQ(pair_rows(), fmt::format("ann-sub:trusted:5:{0} bob-sub:trusted:5:{0} ", now()));
  // The order is part of the check: ann learns of the new contact before she learns of the
  // acceptance.
  EXPECT_EQ(drained(*ann, "ann-sub"), (std::vector{contact_frame, accepted_frame(id, a.body)}));
  next_minute();
  // Repeating the accept with the flag writes the pair and sends both events again. The room is
  // the same and only updated_at moves.
  EXPECT_EQ(answer("bob-sub", id, "accept", R"({"alsoTrust":true})").body, a.body);
  EXPECT_EQ(pair_rows(), fmt::format("ann-sub:trusted:5:{0} bob-sub:trusted:5:{0} ", now()));
  EXPECT_EQ(drained(*ann, "ann-sub"), (std::vector{contact_frame, accepted_frame(id, a.body)}));

  // The caller's handle cannot be read: nothing changes and nobody is told.
  sql("DELETE FROM tag_contacts WHERE peer_sub IN ('ann-sub', 'bob-sub')");
  const auto untouched = offer("ann-sub", "bob");
  // The caller's handle is needed for the event's `from`. It is read before anything is written,
  // so an error at this step leaves the offer as it was; reading it later could leave an accepted
  // offer that ann never hears of.
  hub_->state->tags->seams.before = [](std::string_view s) {
    if (s == "own_tag") throw pqxx::sql_error("terminating connection", "SELECT", "57P01");
  };
  for (const char* route : {"accept", "decline"}) {
    const auto refused = answer("bob-sub", untouched, route, R"({"alsoTrust":true})");
    EXPECT_EQ(refused.status, 500);
    // The answer carries the database's five-character error code and not its message text.
    EXPECT_EQ(refused.body, error_body("pg: 57P01"));
  }
  EXPECT_EQ(answer("ann-sub", untouched, "cancel").body, error_body("pg: 57P01"));
  hub_->state->tags->seams.before = nullptr;
  EXPECT_EQ(state_of(untouched), "created");
  // The state alone could hide a half-done accept, so the room is checked to be unset as well.
  EXPECT_EQ(count(fmt::format("SELECT count(*) FROM tag_offers WHERE id = '{}' AND room_token IS NULL", untouched)), 1);
  EXPECT_EQ(pair_rows(), "");
  EXPECT_EQ(drained(*ann, "ann-sub"), std::vector<std::string>{});

  // The body's own refusals.
  struct Refused {
    const char* body;
    const char* content_type;
    int status;
  };
  // A wrong type and a repeated key are 422, JSON that breaks off is 400, and a valid body with
  // the wrong content type is 415.
  for (const auto& r : {Refused{R"({"alsoTrust":1})", "application/json", 422},
                        Refused{R"({"alsoTrust":true,"alsoTrust":true})", "application/json", 422},
                        Refused{R"({"alsoTrust":)", "application/json", 400},
                        Refused{R"({"alsoTrust":true})", "text/plain", 415}}) {
    SCOPED_TRACE(r.body);
    // The request is sent directly because `answer` has no way to set the content type.
    EXPECT_EQ(send_request(hub_->port, "POST", fmt::format("/tag/offers/{}/accept", untouched),
                           bearer_for(jwks_, clock_, "bob-sub"), r.body, r.content_type)
                  .status,
              r.status);
  }
  EXPECT_EQ(state_of(untouched), "created");
}

TEST_F(TagOffers, ListsBothWays) {
  // Every UPDATE statement on the table leaves a mark, even one that changes no row.
  sql("CREATE TABLE updates (n INT)");
  sql("CREATE FUNCTION note_update() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN INSERT INTO updates VALUES (1); RETURN NULL; END $$");
  // A trigger per row would stay silent when an UPDATE matches nothing. One per statement fires
  // once either way, so the marks count statements and not changed rows.
  sql("CREATE TRIGGER noted AFTER UPDATE ON tag_offers FOR EACH STATEMENT EXECUTE FUNCTION note_update()");
  EXPECT_EQ(lists("ann-sub").body, R"({"incoming":[],"outgoing":[]})");
  // A caller without a handle gets empty lists here and not the "claim a tag first" of the
  // creation route. With nothing incoming, no UPDATE is run at all.
  EXPECT_EQ(lists("nobody-sub").body, R"({"incoming":[],"outgoing":[]})");
  EXPECT_EQ(count("SELECT count(*) FROM updates"), 0);
  // A HEAD request shows no list, so it marks nothing either.
  seed("head", "ann-sub", "bob-sub", "created");
  EXPECT_EQ(call("bob-sub", "HEAD", "/tag/offers").status, 200);
  EXPECT_EQ(count("SELECT count(*) FROM updates"), 0);
  // The leftover row would otherwise appear in bob's list; deleting it leaves no mark, since the
  // trigger watches updates alone.
  sql("DELETE FROM tag_offers");

  sql("INSERT INTO tag_users (user_sub, tag, enabled, pubkey, created_at, updated_at) VALUES "
      "('dan-sub', 'dan', TRUE, NULL, 1, 1)");
  // Bob holds ann as trusted; cat's row for bob is cat's alone; dan is pending.
  sql("INSERT INTO tag_contacts VALUES ('bob-sub', 'ann-sub', 'trusted', 1, 1), "
      "('cat-sub', 'bob-sub', 'trusted', 1, 1), ('bob-sub', 'dan-sub', 'pending_in', 1, 1)");
  // o2 is inserted before o1 with the same creation time, so the expected order o1, o2 shows that
  // ties are settled by id.
  seed("o2", "ann-sub", "bob-sub", "created", 100, "", 10, R"([{"n":"x","s":2}])", 2);
  seed("o1", "cat-sub", "bob-sub", "delivered", 100, "", 10, R"([["y",3]])", 3);
  // A summary that cannot be read gives an empty file list, while the offer stays listed with its
  // stored total of 99. o1 above shows that the array form is read and returned as objects.
  seed("o3", "dan-sub", "bob-sub", "created", 100, "", 11, "not a list", 99);
  seed("due", "ann-sub", "bob-sub", "created", 0);
  seed("acc", "ann-sub", "bob-sub", "accepted", -100, "t#acc", 12);
  seed("fin", "ann-sub", "bob-sub", "done", 100, "t#fin");
  // The sender has no handle, so the offer cannot be shown, but it is still marked as delivered
  // along with the rest.
  seed("gone", "nobody-sub", "bob-sub", "created", 100, "", 13);
  // The key changes after the offers are stored, and the list must show the new one: it is read
  // when listing and not kept with the offer.
  sql("UPDATE tag_users SET pubkey = 'new-key-ann' WHERE user_sub = 'ann-sub'");
  const auto expires = now() + 100;
  EXPECT_EQ(lists("bob-sub").body,
            fmt::format(R"({{"incoming":[)"
                        R"({{"createdAt":10,"expiresAt":{0},"files":[{{"n":"y","s":3}}],"from":"cat","fromKey":"key-cat",)"
                        R"("id":"o1","isContact":false,"totalBytes":3}},)"
                        R"({{"createdAt":10,"expiresAt":{0},"files":[{{"n":"x","s":2}}],"from":"ann",)"
                        R"("fromKey":"new-key-ann","id":"o2","isContact":true,"totalBytes":2}},)"
                        R"({{"createdAt":11,"expiresAt":{0},"files":[],"from":"dan","fromKey":null,"id":"o3",)"
                        R"("isContact":false,"totalBytes":99}}],"outgoing":[]}})",
                        expires));
  // One statement marks the whole list, however many offers are in it.
  EXPECT_EQ(count("SELECT count(*) FROM updates"), 1);
  // The listed ones, and the one whose sender is gone, are delivered now; the due one is not.
  EXPECT_EQ(sql("SELECT string_agg(id || ':' || state, ' ' ORDER BY id) FROM tag_offers")[0][0].as<std::string>(),
            "acc:accepted due:created fin:done gone:delivered o1:delivered o2:delivered o3:delivered");
  seed("o4", "ann-sub", "cat-sub", "created", 100, "", 20);
  // Outgoing offers run by creation time: 10, 12, 20. The accepted one is listed although it is
  // past its expiry, while the due and the finished ones are left out. o2 reads delivered because
  // bob's list marked it, and ann's own look changes nothing.
  EXPECT_EQ(lists("ann-sub").body,
            R"({"incoming":[],"outgoing":[{"id":"o2","room":null,"state":"delivered","to":"bob","totalBytes":2},)"
            R"({"id":"acc","room":"t#acc","state":"accepted","to":"bob","totalBytes":1},)"
            R"({"id":"o4","room":null,"state":"created","to":"cat","totalBytes":1}]})");
  // Bob's list again: the same offers, nothing new to mark but the statement still runs.
  EXPECT_EQ(json::parse(lists("bob-sub").body)->as_object()->find("incoming")->as_array()->size(), 3u);
  // Ann's list had nothing incoming and added no mark, so the second one comes from bob's repeated
  // list.
  EXPECT_EQ(count("SELECT count(*) FROM updates"), 2);
}

TEST_F(TagOffers, TheRoomOfAnAcceptedOffer) {
  const auto id = offer("ann-sub", "bob");
  const auto a = answer("bob-sub", id, "accept");
  ASSERT_EQ(a.status, 200);
  const auto room = text_at(*json::parse(a.body), "room");
  // Each attempt opens a new connection, so a refusal cannot be the result of an earlier join on
  // the same one.
  const auto refused = [&](const std::string& sub, const char* role) {
    auto c = connect(sub);
    c->text(join_text(room, role));
    EXPECT_EQ(next_text(*c),
              R"({"type":"error","code":")" + room + R"(","payload":{"message":"tag room not authorized"}})")
        << sub << " as " << role;
  };
  {
    auto sender = connect("ann-sub");
    auto receiver = connect("bob-sub");
    // The block closes both connections before the refusals below, so those concern the right to
    // enter and not places already taken.
    sender->text(join_text(room, "sender"));
    receiver->text(join_text(room, "receiver"));
    EXPECT_EQ(next_text(*sender), peer_joined_frame(room));
    EXPECT_EQ(next_text(*receiver), peer_joined_frame(room));
  }
  // Knowing the room is not enough: cat is refused in either role because she is not a party to
  // the offer.
  refused("cat-sub", "sender");
  refused("cat-sub", "receiver");
  // Completing the offer ends the right to its room, so the same two people with the same roles
  // are now turned away.
  EXPECT_EQ(answer("bob-sub", id, "complete").body, "{}");
  refused("ann-sub", "sender");
  refused("bob-sub", "receiver");
}

}  // namespace
}  // namespace quarn::hub::testing
