// The share access gate in-process, on injected monotonic and wall clocks: the order of its
// refusals, where the password comes from, the lockout of guessing networks, the bounded tables
// and the password hash.
#include "signal-server/share/cloud_share_access.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/digest.hpp"
#include "core/runtime.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/limits/share_access.hpp"
#include "signal-server/tests/hub_test_util.hpp"

namespace quarn::hub::testing {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

// Wall time stands still here: the fixture's wall clock returns this value on each reading, so
// expiry cases are plain offsets from it. A share with expires_at equal to NOW has expired, and
// one at NOW + 1 has not.
constexpr std::int64_t NOW = 1'700'000'000;
constexpr const char* RIGHT = "open sesame";

// Built from the range, so a zero byte inside a salt or hash is kept and does not end the string.
std::string bytes_text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// One password's salt and hash, computed once for the whole suite.
const ShareRecord& protected_share() {
  // The initialiser runs on the first call only, so the costly hash is paid for once. The salt is
  // freshly drawn, so no test may rely on its bytes. Tests that need a variant copy the fields
  // into a record of their own.
  static const ShareRecord share = [] {
    ShareRecord s;
    const ShareSalt salt = new_share_salt();
    s.pass_salt = bytes_text(salt);
    s.pass_hash = bytes_text(*share_password_hash(salt, RIGHT));
    return s;
  }();
  return share;
}

// The parse result is dereferenced unchecked, so pass only literals that are valid addresses.
IpAddr ip(std::string_view text) { return *IpAddr::parse(text); }

json::Value brand() { return *json::parse(R"({"logo":true,"name":"Acme"})"); }

class ShareGate : public ::testing::Test {
 protected:
  // The clock lambdas capture the fixture, not a time, so a test that changes mono moves the
  // tables' clock from the next call on. GoogleTest builds a new fixture for each test, so no
  // counts or successes carry over between them.
  ShareGate() {
    config.share_access = std::make_shared<ShareAccessTables>(
        ShareAccessClock{[this] { return mono; }, [this] { return Wall::time_point(std::chrono::seconds(NOW)); }});
  }

  ShareAccessTables& tables() { return *config.share_access; }

  // An unset header or query is not the same as an empty one: an empty header counts as a wrong
  // password, an unset one lets the query be used. With the defaults, no password is offered at
  // all.
  struct Ask {
    std::optional<std::string> header;
    std::optional<std::string> query;
    std::string token = "tok";
    IpAddr client = ip("192.0.2.7");
    std::optional<json::Value> brand;
  };
  // The refusal as the public routes answer it, the password refusal with the page's brand.
  std::optional<StringResponse> check(const ShareRecord& share, Ask ask) {
    // The header is set only when the case has one, because the gate treats a present but empty
    // header as the client's answer.
    http::request_header<> headers;
    if (ask.header) headers.set(SHARE_PASS_HEADER, *ask.header);
    // run waits for the coroutine to finish, so the local headers and the ask it is given outlive
    // it. The brand is not passed in; it is attached to the refusal afterwards.
    auto let_in = run(rt, check_share_access(config, ask.token, share, headers, ask.query, ask.client));
    if (let_in) return std::nullopt;
    return cloud_error_reply(std::move(let_in.error()).with_brand(std::move(ask.brand)));
  }
  // "pass", or the status and body of the refusal.
  std::string outcome(const ShareRecord& share, Ask ask) {
    auto reply = check(share, std::move(ask));
    if (!reply) return "pass";
    return std::to_string(reply->result_int()) + " " + reply->body();
  }
  // Reads the map directly under its mutex, without going through the gate, so looking changes
  // nothing. It gives the stored number even when its window is over, and 0 when there is no
  // entry. The key holds rate_key(client), so addresses of one IPv6 /64 share a count.
  std::uint32_t failures(std::string_view token, const IpAddr& client) {
    std::lock_guard lock(tables().pass_attempts.mutex);
    auto it = tables().pass_attempts.entries.find(SharePassKey{std::string(token), rate_key(client)});
    return it == tables().pass_attempts.entries.end() ? 0 : it->second.failures;
  }

  struct Case {
    const char* what;
    Ask ask;
    std::string expected;  // "429": locked out with `retry_after` seconds left; else outcome()'s text
  };
  // Uses check rather than outcome because a lockout must also be judged by its Retry-After
  // header. The rows run one after another with the clock at rest, which is why one retry_after
  // value serves for the whole list.
  void expect_cases(const ShareRecord& share, const std::vector<Case>& cases, const std::string& retry_after) {
    for (const auto& c : cases) {
      auto reply = check(share, c.ask);
      if (c.expected != "429") {
        EXPECT_EQ(reply ? std::to_string(reply->result_int()) + " " + reply->body() : "pass", c.expected) << c.what;
        continue;
      }
      // Stops the helper before the lines below dereference an empty reply. ASSERT returns from
      // this function only; the calling test goes on.
      ASSERT_TRUE(reply) << c.what;
      EXPECT_EQ(reply->result_int(), 429) << c.what;
      EXPECT_EQ(reply->body(), R"({"error":"too many password attempts; try again later"})") << c.what;
      EXPECT_EQ(std::string(reply->at(http::field::retry_after)), retry_after) << c.what;
    }
  }

  Runtime rt{2};
  CloudConfig config;
  // Starts well past the clock's epoch, which leaves room for tests to step the clock back as well
  // as forward.
  Steady::time_point mono = Steady::time_point(1000h);
};

// This answer costs the client nothing, while WRONG adds one to the failure counts. It is also
// given during a lockout, since no guess was made.
constexpr const char* REQUIRED = R"(401 {"error":"password required","passwordRequired":true})";
constexpr const char* WRONG = R"(401 {"error":"wrong password","passwordRequired":true})";

TEST_F(ShareGate, RefusalsComeInOrderAndThePasswordIsTakenFromTheCleanHeaderFirst) {
  // Hides the fixture's Case: here each row carries its own share record.
  struct Case {
    const char* what;
    ShareRecord share;
    Ask ask;
    std::string expected;
  };
  // The record with the password set.
  auto locked = [](ShareRecord s = {}) {
    // Both fields are needed to protect a share. The rows with only a salt or only a hash are let
    // in without a password.
    s.pass_salt = protected_share().pass_salt;
    s.pass_hash = protected_share().pass_hash;
    return s;
  };
  // The right password against a hash one byte short must be refused as wrong, so a stored hash of
  // the wrong length never matches on its prefix.
  ShareRecord short_hash = locked();
  short_hash.pass_hash->pop_back();
  const std::string limit = R"(410 {"error":"this share reached its download limit"})";
  const std::string expired = R"(410 {"error":"this share has expired"})";
  // Bodies are compared as text, so key order is part of the expectation: brand comes before error
  // although it is attached last.
  const std::string branded = R"(401 {"brand":{"logo":true,"name":"Acme"},)";
  // Rows named "beats" break two rules at once, and the answer shows which is tested first:
  // revoked, expired, limit, then password. A max_downloads of 0 is a real limit that admits
  // nobody. A header with a byte past ASCII is passed over for the query, whereas one with a tab
  // is used and fails even if the query is right.
  const std::vector<Case> cases = {
      {"revoked beats expired",
       {.expires_at = NOW - 5, .revoked = true},
       {},
       R"(410 {"error":"this share was revoked"})"},
      {"expired beats the limit", {.expires_at = NOW - 5, .max_downloads = 1, .downloads = 1}, {}, expired},
      {"expiry equal to now", {.expires_at = NOW}, {}, expired},
      {"expiry a second ahead", {.expires_at = NOW + 1}, {}, "pass"},
      {"file at its limit", {.max_downloads = 3, .downloads = 3}, {}, limit},
      {"file under its limit", {.max_downloads = 3, .downloads = 2}, {}, "pass"},
      {"limit beats the password", locked({.max_downloads = 0}), {.header = RIGHT}, limit},
      {"salt without hash", {.pass_salt = locked().pass_salt}, {}, "pass"},
      {"hash without salt", {.pass_hash = locked().pass_hash}, {}, "pass"},
      {"no password given", locked(), {}, REQUIRED},
      {"the right header", locked(), {.header = RIGHT}, "pass"},
      {"the right query", locked(), {.query = RIGHT}, "pass"},
      {"the header beats the query", locked(), {.header = "nope", .query = RIGHT}, WRONG},
      {"a right header beats a wrong query", locked(), {.header = RIGHT, .query = "nope"}, "pass"},
      {"a header with a byte past ASCII", locked(), {.header = "caf\xc3\xa9", .query = RIGHT}, "pass"},
      {"a header with a tab is clean", locked(), {.header = "a\tb", .query = RIGHT}, WRONG},
      {"an empty header", locked(), {.header = "", .query = RIGHT}, WRONG},
      {"a stored hash of 31 bytes", short_hash, {.header = RIGHT}, WRONG},
      {"brand in the first 401",
       locked(),
       {.brand = brand()},
       branded + R"("error":"password required","passwordRequired":true})"},
      {"brand in the second 401",
       locked(),
       {.header = "nope", .brand = brand()},
       branded + R"("error":"wrong password","passwordRequired":true})"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    Ask ask = c.ask;
    ask.token = "case" + std::to_string(i);  // each case guesses on its own token
    EXPECT_EQ(outcome(c.share, ask), c.expected) << c.what;
    // A wrong or empty password is counted; a missing one or a passing one is not.
    const bool counted = c.expected.find("wrong password") != std::string::npos;
    // The rows share one client address, so only the token per row keeps the counts apart. With a
    // common token the second wrong password would already read 2.
    EXPECT_EQ(failures(ask.token, ask.client), counted ? 1u : 0u) << c.what;
  }
}

TEST_F(ShareGate, AFolderAtItsLimitAdmitsAClientCountedWithinTheHour) {
  // Folder and file are both at 2 of 2 downloads and differ only in is_dir, so a different answer
  // for the same client comes from that flag alone.
  ShareRecord folder;
  folder.is_dir = true;
  folder.max_downloads = 2;
  folder.downloads = 2;
  ShareRecord file = folder;
  file.is_dir = false;
  const IpAddr counted = ip("2001:db8::1");
  const IpAddr neighbour = ip("2001:db8::2");  // the same /64, yet another client here
  const std::string limit = R"(410 {"error":"this share reached its download limit"})";
  // Stored under "tok", the token an Ask has by default. The key is the full address, not the /64
  // used for password counts, so the neighbour below is refused.
  record_share_client(tables(), "tok", counted);

  // One second short of the hour the client is still admitted. At exactly 3600 s it is not, which
  // also shows that the admission at 3599 s did not renew the record.
  mono += 3599s;
  EXPECT_EQ(outcome(folder, {.client = counted}), "pass");
  EXPECT_EQ(outcome(folder, {.client = neighbour}), limit);
  EXPECT_EQ(outcome(folder, {.token = "other", .client = counted}), limit);
  EXPECT_EQ(outcome(file, {.client = counted}), limit);
  mono += 1s;
  EXPECT_EQ(outcome(folder, {.client = counted}), limit);

  // An instant ahead of the clock still counts as recent.
  record_share_client(tables(), "tok", counted);
  mono -= 10s;
  // The record now has an age of -10 s, which must compare as less than the period and not wrap to
  // a huge value.
  EXPECT_TRUE(share_client_recent(tables(), "tok", counted));
}

TEST_F(ShareGate, TwentyWrongPasswordsLockTheNetworkOutOfThatTokenForTheRestOfTheWindow) {
  const ShareRecord& share = protected_share();
  const IpAddr guesser = ip("2001:db8:1:2::10");
  // The guesses fall at 0, 10, ... 190 s and the clock ends at 200 s. The twentieth is still
  // answered as wrong; only the next attempt meets the lock.
  for (int i = 1; i <= 20; ++i) {
    ASSERT_EQ(outcome(share, {.header = "guess" + std::to_string(i), .client = guesser}), WRONG) << i;
    mono += 10s;
  }
  EXPECT_EQ(failures("tok", guesser), 20u);

  // The window runs from the first failure: 900 - 200 leaves 700 s. Counted from the last one, at
  // 190 s, it would be 890.
  const std::vector<Case> cases = {
      {"the right password", {.header = RIGHT, .client = guesser}, "429"},
      {"a wrong one", {.header = "x", .client = guesser}, "429"},
      {"the right one in the query", {.query = RIGHT, .client = guesser}, "429"},
      {"no password at all", {.client = guesser}, REQUIRED},
      {"another address of the /64", {.header = RIGHT, .client = ip("2001:db8:1:2:ffff::1")}, "429"},
      {"another /64", {.header = RIGHT, .client = ip("2001:db8:1:3::10")}, "pass"},
      {"an IPv4 address", {.header = RIGHT, .client = ip("198.51.100.1")}, "pass"},
      {"another token", {.header = RIGHT, .token = "tok2", .client = guesser}, "pass"},
  };
  // 200 s of the window have gone: 700 are left.
  expect_cases(share, cases, "700");
  // Attempts refused by the lock are not counted, so hammering neither raises the count nor
  // prolongs the lockout.
  EXPECT_EQ(failures("tok", guesser), 20u);

  // A success elsewhere clears nothing, and neither does the end of the lock by itself.
  EXPECT_EQ(outcome(share, {.header = RIGHT, .client = ip("2001:db8:1:3::10")}), "pass");
  // The clock is now at 899 s of 900. One second later the window is over and the right password
  // passes.
  mono += 699s;  // one second of the window left
  auto last = check(share, {.header = RIGHT, .client = guesser});
  ASSERT_TRUE(last);
  EXPECT_EQ(std::string(last->at(http::field::retry_after)), "1");
  mono += 1s;
  EXPECT_EQ(outcome(share, {.header = RIGHT, .client = guesser}), "pass");
  // Neither expiry nor success removes the entry. The next wrong password finds the window over
  // and starts again at 1 instead of going on to 21.
  EXPECT_EQ(failures("tok", guesser), 20u);
  EXPECT_EQ(outcome(share, {.header = "again", .client = guesser}), WRONG);
  EXPECT_EQ(failures("tok", guesser), 1u);
}

TEST_F(ShareGate, AHundredFailuresFromManyNetworksLockTheTokenForEveryNetworkThatNeverGotItRight) {
  const ShareRecord& share = protected_share();
  const IpAddr friend_net = ip("203.0.113.5");
  // Has to come before the guessing: this recorded success is what later carries the network past
  // the token's spent budget.
  ASSERT_EQ(outcome(share, {.header = RIGHT, .client = friend_net}), "pass");
  // 50 addresses, 2 guesses each: no network comes near its own 20.
  for (int i = 1; i <= 50; ++i)
    for (int g = 0; g < 2; ++g)
      ASSERT_EQ(outcome(share, {.header = "guess", .client = ip("198.51.100." + std::to_string(i))}), WRONG) << i;
  // The 100 failures all happened at 0 s, so 100 s later the token stays locked for 900 - 100 =
  // 800 s.
  mono += 100s;

  // The trusted network skips only the token's budget. Its wrong password is still refused and
  // counted, and its own limit of failures remains.
  const std::vector<Case> cases = {
      {"one of the guessers, right", {.header = RIGHT, .client = ip("198.51.100.7")}, "429"},
      {"a network never seen, right", {.header = RIGHT, .client = ip("192.0.2.200")}, "429"},
      {"a network never seen, no password", {.client = ip("192.0.2.200")}, REQUIRED},
      {"the network that got it right before", {.header = RIGHT, .client = ip("203.0.113.5")}, "pass"},
      {"that network, wrong (counted)", {.header = "x", .client = ip("203.0.113.5")}, WRONG},
      {"another token", {.header = RIGHT, .token = "tok2", .client = ip("198.51.100.7")}, "pass"},
  };
  expect_cases(share, cases, "800");
  // The token's window ends 900 s after its first failure: then everyone may try again.
  mono += 800s;
  EXPECT_EQ(outcome(share, {.header = RIGHT, .client = ip("192.0.2.200")}), "pass");
  // The friend's way past the budget lasts a day from its last right password.
  for (int i = 1; i <= 100; ++i)
    ASSERT_EQ(outcome(share, {.header = "guess", .client = ip("198.18.0." + std::to_string(i % 250))}), WRONG) << i;
  // This success renews the trust, so the period added next is measured from here and not from the
  // first success.
  EXPECT_EQ(outcome(share, {.header = RIGHT, .client = friend_net}), "pass");
  // Trust ends at exactly the full period. The token's failure window has run out by then too, so
  // the budget must be spent again before the friend can be seen to be locked out.
  mono += SHARE_PASS_TRUSTED_PERIOD;
  for (int i = 1; i <= 100; ++i)
    ASSERT_EQ(outcome(share, {.header = "guess", .client = ip("198.18.1." + std::to_string(i % 250))}), WRONG) << i;
  auto late = check(share, {.header = RIGHT, .client = friend_net});
  ASSERT_TRUE(late);
  EXPECT_EQ(late->result_int(), 429);
}

// The tables, through the calls that touch them.
struct TableUse {
  const char* name;
  std::chrono::seconds age;  // an entry this old is pruned
  std::function<void(ShareAccessTables&, std::string_view token)> insert;
  std::function<void(ShareAccessTables&)> touch;  // one access that inserts nothing
  std::function<std::size_t(ShareAccessTables&)> size;
  std::function<bool(ShareAccessTables&, std::string_view token)> holds;
};

std::vector<TableUse> table_uses() {
  // The lambdas capture the client by value because they outlive this function. It is the same for
  // each insert, so the token alone makes keys distinct.
  const IpAddr client = ip("192.0.2.1");
  return {
      {"pass_attempts", SHARE_PASS_WINDOW,
       [client](ShareAccessTables& t, std::string_view token) { record_share_pass_failure(t, token, client); },
       [client](ShareAccessTables& t) { (void)share_pass_locked_out(t, "probe", client); },
       [](ShareAccessTables& t) { return t.pass_attempts.size(); },
       [client](ShareAccessTables& t, std::string_view token) {
         return t.pass_attempts.entries.contains(SharePassKey{std::string(token), rate_key(client)});
       }},
      {"token_pass_failures", SHARE_PASS_WINDOW,
       [client](ShareAccessTables& t, std::string_view token) { record_share_pass_failure(t, token, client); },
       [client](ShareAccessTables& t) { (void)share_pass_locked_out(t, "probe", client); },
       [](ShareAccessTables& t) { return t.token_pass_failures.size(); },
       [](ShareAccessTables& t, std::string_view token) {
         // Keyed by token alone, since this table adds up the failures of many networks.
         return t.token_pass_failures.entries.contains(std::string(token));
       }},
      {"pass_successes", SHARE_PASS_TRUSTED_PERIOD,
       [client](ShareAccessTables& t, std::string_view token) { record_share_pass_success(t, token, client); },
       [client](ShareAccessTables& t) { (void)share_pass_locked_out(t, "probe", client); },
       [](ShareAccessTables& t) { return t.pass_successes.size(); },
       [client](ShareAccessTables& t, std::string_view token) {
         return t.pass_successes.entries.contains(SharePassKey{std::string(token), rate_key(client)});
       }},
      {"recent_downloads", SHARE_RECENT_PERIOD,
       [client](ShareAccessTables& t, std::string_view token) { record_share_client(t, token, client); },
       [client](ShareAccessTables& t) { (void)share_client_recent(t, "probe", client); },
       [](ShareAccessTables& t) { return t.recent_downloads.size(); },
       [client](ShareAccessTables& t, std::string_view token) {
         // Keyed by the exact address, unlike the password tables, which use rate_key.
         return t.recent_downloads.entries.contains(ShareClientKey{std::string(token), client});
       }},
  };
}

TEST_F(ShareGate, TablesArePrunedOnEveryThousandTwentyFourthAccess) {
  for (const auto& use : table_uses()) {
    // Fresh tables for each use, so the access count starts at zero. The wall clock is left empty:
    // the calls made here have to work from the monotonic clock alone.
    ShareAccessTables t(ShareAccessClock{[this] { return mono; }, {}});
    const auto start = mono;
    use.insert(t, "old");  // access 1
    // With a 900 s age, "old" is stored at 0 s and "ahead" at 1000 s, then the clock returns to
    // 900 s. "old" is then exactly at the limit and "ahead" has an age of -100 s, which must not
    // get it pruned.
    mono = start + use.age + 100s;
    use.insert(t, "ahead");  // access 2
    mono = start + use.age;  // "old" is exactly old enough now; "ahead" lies ahead of the clock
    // Accesses 3 to 1023. "old" is already due, yet both entries remain: pruning waits for the
    // access count, not for the age.
    for (int access = 3; access < 1024; ++access) use.touch(t);
    EXPECT_EQ(use.size(t), 2u) << use.name;
    use.touch(t);  // access 1024
    EXPECT_EQ(use.size(t), 1u) << use.name;
    EXPECT_TRUE(use.holds(t, "ahead")) << use.name;
  }
}

TEST_F(ShareGate, ANewKeyAtCapacityEvictsExactlyTheOldestFiveThousandAndOne) {
  for (const auto& use : table_uses()) {
    ShareAccessTables t(ShareAccessClock{[this] { return mono; }, {}});
    const auto start = mono;
    // Half the table at a later instant first, then half at an earlier one; within the earlier half
    // the ones inserted first go first.
    mono = start + 10s;
    // The instants used span only 20 s, far below each table's age limit, so the periodic pruning
    // removes nothing here and any loss comes from eviction.
    for (int i = 0; i < 25000; ++i) use.insert(t, "late" + std::to_string(i));
    mono = start;
    for (int i = 0; i < 25000; ++i) use.insert(t, "early" + std::to_string(i));
    ASSERT_EQ(use.size(t), SHARE_TABLE_CAPACITY) << use.name;
    mono = start + 20s;
    use.insert(t, "new");
    // Entries early0 to early5000 go, 5001 in all, and "new" is added: 50000 - 5001 + 1 = 45000.
    // The late half was inserted first but survives, so eviction goes by recorded instant, with
    // insertion order deciding only between equal ones.
    EXPECT_EQ(use.size(t), SHARE_TABLE_CAPACITY - SHARE_TABLE_EVICTED + 1) << use.name;
    EXPECT_FALSE(use.holds(t, "early0")) << use.name;
    EXPECT_FALSE(use.holds(t, "early5000")) << use.name;
    EXPECT_TRUE(use.holds(t, "early5001")) << use.name;
    EXPECT_TRUE(use.holds(t, "early24999")) << use.name;
    EXPECT_TRUE(use.holds(t, "late0")) << use.name;
    EXPECT_TRUE(use.holds(t, "new")) << use.name;
    // An existing key is updated in place: nothing is evicted for it.
    use.insert(t, "late1");
    EXPECT_EQ(use.size(t), SHARE_TABLE_CAPACITY - SHARE_TABLE_EVICTED + 1) << use.name;
  }
}

TEST(SharePasswordHash, MatchesTheReferenceVectorAndDependsOnTheSalt) {
  // printf 'quarn-cloud share password v1correct horse' |
  //   argon2 saltsaltsaltsalt -id -t 2 -k 19456 -p 1 -l 32
  const std::string salt = "saltsaltsaltsalt";
  // Pins the hash format. The fixed prefix, the salt and the Argon2id costs all feed the result,
  // so changing one breaks this value, and stored share hashes would stop matching their
  // passwords.
  const auto hash =
      share_password_hash(std::span(reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()), "correct horse");
  ASSERT_TRUE(hash) << hash.error().message;
  EXPECT_EQ(hex_encode(*hash), "4dbc5661791397bbc58d92d5da6f8b2dc46d5d9b74c27d996cd20f20d64e5a11");

  const ShareSalt a = new_share_salt();
  const ShareSalt b = new_share_salt();
  EXPECT_NE(a, b);
  EXPECT_NE(*share_password_hash(a, "correct horse"), *share_password_hash(b, "correct horse"));
  // A salt of 15 bytes is refused with an error, one short of the 16 used above, rather than
  // padded or hashed as it is.
  EXPECT_EQ(share_password_hash(std::span<const std::uint8_t>(a).first(15), "x").error().kind, ErrorKind::Invalid);

  // Through the hub's gate, several at once, each as computed directly.
  Runtime rt(2);
  using namespace boost::asio::experimental::awaitable_operators;
  // The closure holds references and is a temporary, but it lives until run returns, which is
  // after the coroutine has finished. The && starts both hashes and waits for both.
  auto both = run(rt, [&]() -> boost::asio::awaitable<std::vector<Result<ShareHash>>> {
    std::vector<Result<ShareHash>> out;
    auto [x, y] = co_await (hash_share_password(a, "one") && hash_share_password(salt, "correct horse"));
    out.push_back(std::move(x));
    out.push_back(std::move(y));
    co_return out;
  }());
  // Guards the dereferences below. Different passwords and salts are used so that a mix-up between
  // concurrent hashes would show.
  ASSERT_TRUE(both[0] && both[1]);
  EXPECT_EQ(*both[0], *share_password_hash(a, "one"));
  EXPECT_EQ(*both[1], *hash);
}

}  // namespace
}  // namespace quarn::hub::testing
