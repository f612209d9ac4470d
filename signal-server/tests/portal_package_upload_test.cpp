// The files of a portal package on their way in, on the hub in-process against PostgreSQL with the
// folder store behind a FaultyObjectStore and the fixture's clock: the folder names, the booking
// with the daily allowance and the network's byte budget, the allowance's last room taken by racing
// uploaders, and the multipart routes from the start to the recording.
#include "signal-server/portal/portal_package_upload.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/integrity.hpp"
#include "signal-server/cloud/cloud_accounting.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/portal/portal_settings.hpp"
#include "signal-server/tests/portal_package_fixture.hpp"

namespace quarn::hub::testing {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using Op = quarn::testing::FaultyObjectStore::Op;

// Serves both as a portal cap too high to refuse anything here and as the largest size a signed
// 64-bit column can hold.
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
// The allowance's refusal and the owner's own limits are both expected with this one body, so an
// uploader can't tell from the text which of them ran out.
const std::string RECIPIENT = error_json("the recipient cannot accept more files right now");

std::string body_of(const StringResponse& r) { return r.body(); }

// Each case is a grant and the exact folder name it must give. The expected strings pin the
// fallbacks: a blank or unusable sender gives way to the part of the e-mail before '@', then to
// "anonymous", and an unusable package name becomes "package".
TEST(PackageFolderName, TheMinuteTheSenderThePackageAndTheIdAsOneComponent) {
  struct Case {
    std::int64_t created_at;
    std::optional<std::string> sender;
    std::optional<std::string> email;
    std::optional<std::string> package;
    std::string id;
    std::string expect;
  };
  const std::int64_t march_5 = 1709629620;  // 2024-03-05T09:07:00Z
  // Slashes and colons turn into underscores, so "../../x" becomes ".._.._x" and stays one path
  // component, while a bare ".." is dropped altogether. The id is cut to eight characters, and a
  // shorter one is kept whole. The last time is 86460 seconds before 1970 and must round down to
  // 23:59 two days earlier, not towards zero.
  const std::vector<Case> cases = {
      {march_5, " Ann ", std::nullopt, "a/b:c", "0123456789abcdef", "2024-03-05 09-07 Ann a_b_c 01234567"},
      {march_5, "   ", " bo b @x.org", std::nullopt, "0123456789", "2024-03-05 09-07 bo b package 01234567"},
      {march_5, std::nullopt, "no-at-sign ", "...", "abc", "2024-03-05 09-07 no-at-sign package abc"},
      {march_5, std::nullopt, std::nullopt, "Q1", "abcdefgh", "2024-03-05 09-07 anonymous Q1 abcdefgh"},
      {march_5, "../../x", std::nullopt, "p", "abcdefgh", "2024-03-05 09-07 .._.._x p abcdefgh"},
      {march_5, "..", std::nullopt, "p", "abcdefgh", "2024-03-05 09-07 anonymous p abcdefgh"},
      {-86400 - 60, "A", std::nullopt, "p", "abcdefgh", "1969-12-30 23-59 A p abcdefgh"},
  };
  for (const Case& c : cases) {
    PackageGrant g;
    g.created_at = c.created_at;
    g.sender_name = c.sender;
    g.sender_email = c.email;
    g.package_name = c.package;
    g.id = c.id;
    EXPECT_EQ(package_folder_name(g), c.expect) << c.expect;
  }
}


// The refusals that need no charge come first, then one booking that passes, then the network's
// budget, and last a size at the edge of the integer range. The steps share one portal row, so
// each day_bytes figure builds on the bookings before it.
TEST_F(PortalUpload, BookingChecksTheDeclarationFolderAllowanceAndNetworkInOrder) {
  CloudHubOptions options;
  // Zeros in the plan do not refuse: bookings of 6 MiB and of the largest size both go through
  // under them.
  options.env["QUARN_CLOUD_LIMITS"] = R"({"basic":{"storageBytes":0,"ingressBytes":0,"egressBytes":0}})";
  start(std::move(options));
  BudgetLimits limits = default_budget_limits();
  // Room for one 6 MiB file but not two, as 12 MiB would pass the limit. The table is indexed by
  // the kind's numeric value.
  limits[static_cast<std::size_t>(BudgetKind::PortalUploadBytes)] = 10 * MIB;
  BudgetTable budgets(limits);
  // Both of the portal's caps are out of the way, so the 429 further down can come from the
  // network's budget alone.
  const std::string token = add_portal({.max_package_bytes = I64_MAX, .max_daily_bytes = I64_MAX});
  const Package p = create(token, {{"a.txt", 6 * MIB}, {"b.txt", 6 * MIB}, {"done.txt", 5}, {"huge", I64_MAX}});
  // A set uploaded_at is what marks a declared file as recorded; its declared size stays 5.
  sql("UPDATE cloud_package_files SET uploaded_at = 1 WHERE path = 'done.txt'");

  struct Refusal {
    const char* what;
    std::string path;
    std::uint64_t size;
    std::string body;
  };
  // Two rows break two rules at once and so fix the order of the checks. "done.txt" at 9 bytes is
  // both recorded and of another size, and must be reported as uploaded. ".keep" is also
  // undeclared, yet the reserved name is reported first.
  for (const Refusal& r : std::vector<Refusal>{
           {"undeclared", "c.txt", 1, error_json("file is not declared in this package")},
           {"recorded, even at another size", "done.txt", 9, error_json("file already uploaded")},
           {"another size", "a.txt", 6 * MIB + 1, error_json("size differs from the declared size")},
           {"a reserved name", ".keep", 1, error_json("names starting with '.' are reserved")}}) {
    const auto got = book(token, p, r.path, r.size, budgets);
    ASSERT_FALSE(got) << r.what;
    EXPECT_EQ(got.error().result_int(), 400u) << r.what;
    EXPECT_EQ(body_of(got.error()), r.body) << r.what;
  }
  // None of the four refusals may leave a trace: no bytes charged and no folder assigned, which
  // folder_of shows as "-".
  EXPECT_EQ(day_bytes(token), 0);
  EXPECT_EQ(folder_of(p), "-");

  // The leading blank and slash are cleaned away before the lookup, so this matches the declared
  // "a.txt", and the returned path holds the cleaned name.
  const auto a = book(token, p, " /a.txt", 6 * MIB, budgets);
  ASSERT_TRUE(a) << body_of(a.error());
  // The grant is read afresh through the gate, and the expected folder is built from it with the
  // same naming function the first test checks against literals.
  const std::string folder = "Inbox/" + package_folder_name(*gate(token, p));
  EXPECT_EQ(*a, folder + "/a.txt");
  EXPECT_EQ(folder_of(p), folder);
  // The folder must exist in the store as well as in the database, as a marker object under the
  // owner's key.
  EXPECT_TRUE(on_hub(cloud().object_store->head(folder_marker_key(OWNER, folder))));
  EXPECT_EQ(day_bytes(token), static_cast<std::int64_t>(6 * MIB));

  // The network's 10 MiB of the day: the second 6 MiB from the same /64 is refused and its
  // allowance charge given back; another network passes.
  const auto second = book(token, p, "b.txt", 6 * MIB, budgets, NET_A_OTHER_HOST);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().result_int(), 429u);
  EXPECT_EQ(body_of(second.error()), error_json("too many requests from your network; try again later"));
  // The byte budget is a UTC day's: the wait runs to the next midnight.
  const std::string wait(second.error()[http::field::retry_after]);
  EXPECT_GE(std::stol(wait), 1);
  EXPECT_LE(std::stol(wait), 86400);
  // Still 6 MiB and not 12: the allowance is charged before the network's budget is asked, so a
  // refusal there has to undo the charge.
  EXPECT_EQ(day_bytes(token), static_cast<std::int64_t>(6 * MIB));
  EXPECT_TRUE(book(token, p, "b.txt", 6 * MIB, budgets, NET_B));

  // 2^64 - 1 is compared as the largest stored size.
  sql("UPDATE cloud_portals SET day_bytes = 0 WHERE token = '" + token + "'");
  // A limit of 0 switches this budget off, since the huge file passes under it. The reset of
  // day_bytes just above is needed too: the daily cap equals I64_MAX, so a single byte already
  // charged would leave too little room.
  limits[static_cast<std::size_t>(BudgetKind::PortalUploadBytes)] = 0;
  BudgetTable off(limits);
  EXPECT_TRUE(book(token, p, "huge", std::numeric_limits<std::uint64_t>::max(), off));
}

// Calls the charge directly, without a package or a folder, to follow one window through opening,
// filling, refusing and ending. The fixture's clock makes the waits exact numbers.
TEST_F(PortalUpload, TheDailyAllowanceWindowOpensAtItsEndAndRefusesWithTheRestOfIt) {
  start();
  const std::int64_t t = now();
  // The old window ended this very second. Were it still counted, 90 + 30 would pass 100 and the
  // first charge would be refused.
  const std::string token = add_portal({.max_daily_bytes = 100, .day_bytes = 90, .day_start = t - 86400});
  // The refusal's reply, none when the charge went through.
  const auto charge = [&](std::uint64_t bytes) -> std::optional<StringResponse> {
    auto charged = on_hub(charge_portal_day_bytes(cloud(), token, bytes));
    if (charged) return std::nullopt;
    return error_reply(charged.error());
  };
  // Shows the row as bytes, '@' and the window's start relative to t, so "30@0" means 30 bytes in
  // a window opened at t.
  const auto window = [&] {
    return sql("SELECT day_bytes || '@' || (day_start - " + std::to_string(t) + ") FROM cloud_portals WHERE token = '" +
               token + "'")[0][0]
        .as<std::string>();
  };
  // At exactly day_start + 86400 a new window starts now with only this charge.
  EXPECT_FALSE(charge(30));
  EXPECT_EQ(window(), "30@0");
  // 30 + 70 lands exactly on the allowance of 100, which is still allowed; the limit is inclusive.
  EXPECT_FALSE(charge(70));
  EXPECT_EQ(window(), "100@0");
  clock.advance(std::chrono::seconds(400));
  const auto full = charge(1);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->result_int(), 429u);
  EXPECT_EQ(body_of(*full), RECIPIENT);
  // The window opened at t and 400 seconds have passed, so 86400 - 400 = 86000 remain.
  EXPECT_EQ((*full)[http::field::retry_after], "86000");
  // A file above the whole day's allowance after the window ended waits a whole day.
  clock.advance(std::chrono::seconds(86000));
  // At t + 86400 the window is over, but 101 does not fit into an empty one either, so the wait is
  // a full day and not zero.
  const auto too_big = charge(101);
  ASSERT_TRUE(too_big);
  EXPECT_EQ((*too_big)[http::field::retry_after], "86400");
  // A refused charge leaves the row as it was: the ended window is neither reset nor moved to the
  // present.
  EXPECT_EQ(window(), "100@0");
  // A portal switched off after the gate is the allowance's refusal, not a 410.
  sql("UPDATE cloud_portals SET enabled = FALSE WHERE token = '" + token + "'");
  const auto off = charge(1);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->result_int(), 429u);
  EXPECT_EQ(body_of(*off), RECIPIENT);
}

// Two bookings that both saw a package without a folder must settle on one name, and a folder
// whose marker could not be written must stay assigned.
TEST_F(PortalUpload, FirstBookingsAtOnceShareOneFolderAndAFailedMarkerKeepsIt) {
  start();
  BudgetTable budgets(default_budget_limits());
  const std::string token = add_portal();
  const Package p = create(token, {{"a", 1}, {"b", 1}});
  // Both grants are read before either assignment, so each goes in believing that the package has
  // no folder yet.
  auto g1 = gate(token, p);
  auto g2 = gate(token, p);
  ASSERT_TRUE(g1 && g2);
  // Counted as a difference, because the store has already seen puts of the setup.
  const std::size_t puts = faults->calls(Op::Put);
  // The references stay valid because on_hub hands back the finished pair, so the coroutine has
  // ended before g1 and g2 go out of scope.
  auto both = on_hub([](const CloudConfig& config, PackageGrant& a, PackageGrant& b) -> asio::awaitable<std::pair<std::string, std::string>> {
    using namespace boost::asio::experimental::awaitable_operators;
    // The && operator runs both assignments concurrently and resumes when both are done, with
    // their results in a tuple.
    auto both = co_await (assign_package_folder(config, a) && assign_package_folder(config, b));
    const auto& x = std::get<0>(both);
    const auto& y = std::get<1>(both);
    // "!" stands for a failed assignment. Two failures would compare equal to each other, but then
    // the comparison with the stored folder fails.
    co_return std::pair(x ? *x : std::string("!"), y ? *y : std::string("!"));
  }(cloud(), *g1, *g2));
  EXPECT_EQ(both.first, both.second);
  EXPECT_EQ(both.first, folder_of(p));
  // Both assignments write the marker, including the one that did not set the name, so two puts
  // are expected for one folder.
  EXPECT_EQ(faults->calls(Op::Put) - puts, 2u);

  const Package q = create(token, {{"a", 1}});
  // The next put is the folder's marker, as booking stores no file bytes.
  faults->fail_nth(Op::Put, 1);
  const auto failed = book(token, q, "a", 1, budgets);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().result_int(), 500u);
  // The name was saved before the marker was tried and is not taken back.
  EXPECT_NE(folder_of(q), "-");
  EXPECT_TRUE(log.has("mkdir: ")) << log.text();
}

// Uploaders of different packages and networks book at once against the last room of the day.
class CloudPortal : public PortalUpload {};

// The charge has to check and add in one step. If two uploaders could both read the old total,
// both would fit into the last room, and the total would go past the cap.
TEST_F(CloudPortal, LastDailyAllowanceRace) {
  CloudHubOptions options;
  options.env["QUARN_CLOUD_LIMITS"] = R"({"basic":{"storageBytes":0,"ingressBytes":0,"egressBytes":0}})";
  start(std::move(options));
  // One room is the size of one file, so the number of winners equals the number of rooms left.
  const std::int64_t room = 10 * MIB;
  const std::string token = add_portal({.max_package_bytes = 100 * room, .max_daily_bytes = 100 * room});
  const Package first = create(token, {{"f", room}}, "", NET_A);
  const Package second = create(token, {{"f", room}}, "", NET_B);
  BudgetTable budgets(default_budget_limits());
  // Folders first, so that the races are about the allowance alone.
  ASSERT_TRUE(book(token, first, "f", room, budgets, NET_A));
  ASSERT_TRUE(book(token, second, "f", room, budgets, NET_B));
  // Read after both folders exist, so the grants carry them into the races.
  std::vector<PackageGrant> grants = {*gate(token, first), *gate(token, second)};

  // Starts the given number of bookings at once and returns how many won. A refusal of the wrong
  // kind adds 1000, so it can't pass for a plain count: one win and one wrong refusal give 1001.
  const auto race = [&](int uploaders) {
    return on_hub([](const CloudConfig& config, BudgetTable& budgets, std::vector<PackageGrant> grants,
                     int n) -> asio::awaitable<int> {
      auto ex = co_await asio::this_coro::executor;
      // Each outcome is shared between its task and this list, so neither depends on the other's
      // lifetime.
      std::vector<std::shared_ptr<std::expected<std::string, StringResponse>>> outcomes;
      auto left = std::make_shared<std::atomic<int>>(n);
      for (int i = 0; i < n; ++i) {
        // A default-constructed expected holds a value, an empty path, and would count as a win.
        // The results may therefore be read only after each task has stored its own.
        auto out = std::make_shared<std::expected<std::string, StringResponse>>();
        outcomes.push_back(out);
        // Each uploader comes from a network of its own, so the bookings of one race do not draw
        // on a common byte budget.
        const RateKey key = rate_key(*IpAddr::parse(fmt::format("2001:db8:{:x}::1", i + 1)));
        asio::co_spawn(
            ex,
            [&config, &budgets, grant = grants[i % 2], key, out, left]() mutable -> asio::awaitable<void> {
              // The grant is the task's own copy, taken in turn from the two packages. config and
              // budgets are references, which hold because the outer coroutine stays until the
              // counter reaches zero.
              auto booked = co_await book_package_file(config, budgets, grant, key, "f", 10 * MIB);
              if (booked) *out = std::move(*booked);
              else *out = std::unexpected(error_reply(booked.error()));
              // Must come after the outcome is stored. Seeing zero is the waiting loop's proof
              // that the results are written and visible to its thread.
              --*left;
            },
            asio::detached);
      }
      // The tasks run on the runtime's other threads as well; this one looks in now and then.
      asio::steady_timer tick(ex);
      // Waits by timer instead of blocking, which leaves this thread free to run the tasks it has
      // just spawned.
      while (left->load() > 0) {
        tick.expires_after(std::chrono::milliseconds(2));
        co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      int won = 0;
      for (const auto& o : outcomes) {
        // A proper loser has status 429, a Retry-After header and the recipient body. The
        // network's own 429 has another text and so would be caught here.
        if (*o) ++won;
        else if (o->error().result_int() != 429 || o->error().find(http::field::retry_after) == o->error().end() ||
                 o->error().body() != R"({"error":"the recipient cannot accept more files right now"})")
          won += 1000;
      }
      co_return won;
    }(cloud(), budgets, grants, uploaders));
  };
  for (int round = 0; round < 50; ++round) {
    // Leaves exactly one room, 99 of 100, in a window that starts now, so the reset can't be wiped
    // out by an expired window.
    sql(fmt::format("UPDATE cloud_portals SET day_bytes = {}, day_start = {} WHERE token = '{}'", 99 * room, now(),
                    token));
    ASSERT_EQ(race(2), 1) << round;
    // The total must end at the cap: higher means both got in, lower means the loser's refusal
    // took something away.
    ASSERT_EQ(day_bytes(token), 100 * room) << round;
  }
  sql(fmt::format("UPDATE cloud_portals SET day_bytes = {}, day_start = {} WHERE token = '{}'", 95 * room, now(), token));
  // 95 of 100 rooms are taken, so 5 of the 32 uploaders win and 27 are refused.
  EXPECT_EQ(race(32), 5);
  EXPECT_EQ(day_bytes(token), 100 * room);
}

// Requests held open halfway through their bodies occupy the slots, which makes the limits
// testable without depending on timing. Four parts fill a portal and five fill the hub.
TEST_F(PortalUpload, PartsInFlightAreBoundedPerPortalAndHubAndAnIndexIsTakenOnce) {
  CloudHubOptions options;
  // One more than a single portal may hold, so the sibling portal can take the last slot.
  options.env["QUARN_CLOUD_INFLIGHT_PARTS_GLOBAL"] = "5";
  start(std::move(options));
  const std::string token = add_portal();
  const std::string sibling = add_portal({.name = "Second"});
  std::vector<std::pair<std::string, std::uint64_t>> files;
  for (int i = 0; i < 6; ++i) files.emplace_back("f" + std::to_string(i), 100);
  const Package p = create(token, files);
  const Package q = create(sibling, {{"g0", 100}, {"g1", 100}});
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(upload_id(init(token, p, "f" + std::to_string(i), 100)));
  const std::string g0 = upload_id(init(sibling, q, "g0", 100));
  const std::string g1 = upload_id(init(sibling, q, "g1", 100));

  // Part 0 of the first upload is being received: a second request for it is refused at once.
  std::vector<std::unique_ptr<HeldRequest>> held;
  // Declares 100 bytes and sends 40, so the part stays in flight until finish supplies the other
  // 60.
  held.push_back(hold_part(token, p, ids[0], "0", 100, 40));
  // Without this wait the second request could arrive first and take the index itself.
  await_in_flight(token, 1);
  const Answer taken = part(token, p, ids[0], "0", std::string(100, 'x'));
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.body, error_json("that part is already staged"));
  for (int i = 1; i < 4; ++i) held.push_back(hold_part(token, p, ids[i], "0", 100, 40));
  await_in_flight(token, 4);

  const Answer busy = part(token, p, ids[4], "0", std::string(100, 'x'));
  EXPECT_EQ(busy.status, 429);
  // The body gives the wait as 500 ms, while the Retry-After header counts whole seconds and says
  // 1.
  EXPECT_EQ(busy.body, R"({"busy":true,"error":"too many parts in flight for this portal; retry shortly","retryAfterMs":500})");
  EXPECT_TRUE(has(busy, "\r\nx-quarn-busy: 1")) << busy.head;
  EXPECT_EQ(retry_after(busy), 1);
  EXPECT_TRUE(no_store_headers(busy));
  // The owner's other portal has room of its own, until the hub's five are taken.
  EXPECT_EQ(part(sibling, q, g0, "0", std::string(100, 'y')).status, 200);
  // The sibling's finished part has released its slot, so this is the fifth in flight: four of the
  // first portal and this one.
  auto fifth = hold_part(sibling, q, g1, "0", 100, 10);
  await_in_flight(sibling, 1);
  const Answer full = part(token, p, ids[5], "0", std::string(100, 'x'));
  // The first portal is at its own limit too, yet the answer is 503 and not 429: the hub's limit
  // is looked at first.
  EXPECT_EQ(full.status, 503);
  EXPECT_THAT(full.body, HasSubstr(R"("error":"server is busy staging parts; retry shortly")"));

  // 40 + 60 makes the declared 100. The refusals in between must not have disturbed the parts
  // being received.
  for (auto& h : held) EXPECT_EQ(h->finish(std::string(60, 'h')).status, 200);
  EXPECT_EQ(fifth->finish(std::string(90, 'h')).status, 200);
  // The refused index stayed free.
  EXPECT_EQ(part(token, p, ids[4], "0", std::string(100, 'x')).status, 200);
  EXPECT_THAT(status(token, p, ids[0]).body, HasSubstr(R"("have":[0])"));
}

// Puts objects straight into the staging folder, past the part route, to show that the list is
// built from what the store holds and not from a memory of received requests.
TEST_F(PortalUpload, StatusListsOnlyThePartsTheStoreHolds) {
  start();
  const std::string token = add_portal();
  const Package p = create(token, {{"big", 20 * MIB}});
  const std::string id = upload_id(init(token, p, "big", 20 * MIB));
  ASSERT_FALSE(id.empty());
  // Parts lie under the owner's ".uploads" folder, in a folder named by the upload id, each under
  // its index.
  const std::string staging = cloud_object_key(OWNER, ".uploads/" + id);
  // Whole parts count; another name, an index past the count and a part kept short do not.
  const std::string whole(4 * MIB, 'x');
  for (const std::string name : {"3", "notes", "7", "+1"})
    ASSERT_TRUE(on_hub(cloud().object_store->put(staging + "/" + name, whole))) << name;
  ASSERT_TRUE(on_hub(cloud().object_store->put(staging + "/2", "x")));
  // 20 MiB in parts of 4 MiB makes five, with indexes 0 to 4, so "7" is out of range. The one-byte
  // "2" is left out because a part in the middle must have the full 4 MiB.
  EXPECT_EQ(status(token, p, id).body,
            R"({"have":[1,3],"partCount":5,"partSize":4194304,"size":20971520,"uploadId":")" + id + R"("})");
}

// The portal's allowance is charged before the owner's limits are asked. Each refusal by the owner
// has to give all 100 bytes back and say nothing of the reason in its body.
TEST_F(PortalUpload, AStartTheOwnerCannotTakeGivesTheWholeSizeBack) {
  CloudHubOptions options;
  options.env["QUARN_CLOUD_LIMITS"] = R"({"basic":{"storageBytes":1000,"ingressBytes":2000,"egressBytes":0}})";
  start(std::move(options));
  const std::string token = add_portal();
  const Package p = create(token, {{"a", 100}});
  struct Case {
    const char* what;
    std::string setup;
    int status;
  };
  const std::string owner = std::string("'") + OWNER + "'";
  // With limits of 1000 and 2000 bytes, 950 + 100 overruns the storage and 1950 + 100 the month's
  // ingress. The plan of the last row is refused whatever its usage.
  for (const Case& c : std::vector<Case>{
           {"storage full", "UPDATE cloud_usage SET bytes = 950 WHERE user_sub = " + owner, 507},
           // The upload pipeline books ingress in the month of the system's clock.
           {"the month's ingress", "INSERT INTO cloud_traffic (user_sub, ym, ingress) VALUES (" + owner + ", '" +
                                       traffic_month() + "', 1950)",
            429},
           {"a Free owner", "UPDATE cloud_usage SET plan = 'free' WHERE user_sub = " + owner, 403}}) {
    // Puts the owner back to an empty basic plan, so each row fails for its own reason and not for
    // one left by the row before.
    sql("UPDATE cloud_usage SET bytes = 0, plan = 'basic'; DELETE FROM cloud_traffic");
    sql(c.setup);
    const Answer a = init(token, p, "a", 100, "");
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.body, RECIPIENT) << c.what;
    EXPECT_TRUE(no_store_headers(a)) << c.what;
    EXPECT_EQ(day_bytes(token), 0) << c.what;
  }
  EXPECT_EQ(sql("SELECT bytes FROM cloud_usage")[0][0].as<int>(), 0);
  // No refused start may stay behind as an open upload, since those count against the package's
  // limit.
  EXPECT_TRUE(cloud().uploads->uploads.empty());
  // Nothing was staged: the owner's staging folder holds no object.
  const std::filesystem::path staging = folder.path() + "/" + cloud_object_key(OWNER, ".uploads");
  std::size_t staged = 0;
  // The folder may not exist at all, and iterating over a missing directory throws. Directories
  // are not counted, only files.
  if (std::filesystem::exists(staging))
    for (const auto& e : std::filesystem::recursive_directory_iterator(staging)) staged += e.is_regular_file();
  EXPECT_EQ(staged, 0u);
}

// Follows one file through start, status, parts, completion and recording, with refusals at each
// stage, and a second upload of the same file open beside it.
TEST_F(PortalUpload, AFileTravelsInPartsAndIsRecordedOnce) {
  start();
  const std::string token = add_portal();
  const std::uint64_t size = 10 * MIB;
  const Package p = create(token, {{"docs/big.bin", size}, {"small.txt", 5}});
  const std::string data = pattern(size, 'a');

  const Answer begun = init(token, p, "docs/big.bin", size);
  ASSERT_EQ(begun.status, 200) << begun.body;
  EXPECT_TRUE(no_store_headers(begun));
  const std::string id = upload_id(begun);
  EXPECT_EQ(begun.body, R"({"partCount":3,"partSize":4194304,"uploadId":")" + id + R"("})");
  // The whole size is charged at the start, before a byte of the file has arrived.
  EXPECT_EQ(day_bytes(token), static_cast<std::int64_t>(size));
  EXPECT_EQ(status(token, p, id).body,
            R"({"have":[],"partCount":3,"partSize":4194304,"size":10485760,"uploadId":")" + id + R"("})");

  struct Refusal {
    const char* what;
    std::string n;
    std::string bytes;
    std::string headers;
    int status;
    std::string body;
  };
  // 10 MiB splits into 4, 4 and 2 MiB, so index 3 is past the end and part 2 must declare 2097152
  // bytes.
  for (const Refusal& r : std::vector<Refusal>{
           {"past the last part", "3", "x", {}, 400, error_json("part index out of range")},
           {"a wrong declared length", "2", "x", "X-Quarn-Size: 4194304\r\n", 400,
            error_json("part 2 declares 4194304 bytes, expected 2097152")}}) {
    const Answer a = part(token, p, id, r.n, r.bytes, r.headers);
    EXPECT_EQ(a.status, r.status) << r.what;
    EXPECT_EQ(a.body, r.body) << r.what;
    EXPECT_TRUE(no_store_headers(a)) << r.what;
  }
  // 2^32 does not fit into 32 bits and must not wrap round to part 0. It is turned away without
  // the portal's headers, unlike index 3 above.
  const Answer overflow = part(token, p, id, "4294967296", "x");
  EXPECT_EQ(overflow.status, 400);
  EXPECT_TRUE(none_of_the_headers(overflow)) << overflow.head;

  // Last part first, so the order of arrival can't be what puts the file together. For n = 2
  // substr stops at the end of the data and gives the short 2 MiB.
  for (int n = 2; n >= 0; --n) {
    const Answer a = part(token, p, id, std::to_string(n), data.substr(n * 4 * MIB, 4 * MIB));
    ASSERT_EQ(a.status, 200) << n << ": " << a.body;
    EXPECT_TRUE(no_store_headers(a));
  }
  EXPECT_THAT(status(token, p, id).body, HasSubstr(R"("have":[0,1,2])"));
  // A staged part is not overwritten, not even by the same bytes.
  EXPECT_EQ(part(token, p, id, "1", data.substr(4 * MIB, 4 * MIB)).status, 409);

  // A second upload of the same file, open at the same time, completes too but counts once.
  const std::string again = send_reversed(token, p, "docs/big.bin", data);
  const Answer done = complete(token, p, id);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.body, R"({"ok":true,"size":10485760})");
  EXPECT_TRUE(no_store_headers(done));
  const std::string folder = folder_of(p);
  EXPECT_EQ(digest(stored_bytes(folder + "/docs/big.bin")), digest(data));
  // Number of recorded files, their bytes, whether this file is recorded, and the bytes counted as
  // portal ingress.
  EXPECT_EQ(recorded(p, "docs/big.bin"), "1|10485760|t|10485760");
  EXPECT_EQ(complete(token, p, again).status, 200);
  EXPECT_EQ(recorded(p, "docs/big.bin"), "1|10485760|t|10485760");
  // The second upload replaced the same path, so the owner's storage holds the size once and not
  // twice.
  EXPECT_EQ(sql("SELECT bytes FROM cloud_usage WHERE user_sub = '" + std::string(OWNER) + "'")[0][0].as<std::int64_t>(),
            static_cast<std::int64_t>(size));
  // Consumed: a second completion finds nothing and gives nothing back.
  const std::int64_t before = day_bytes(token);
  const Answer twice = complete(token, p, id);
  EXPECT_EQ(twice.status, 404);
  // If a repeated completion gave bytes back, a client could win allowance by completing again and
  // again.
  EXPECT_EQ(day_bytes(token), before);
  // A recorded file cannot be booked again.
  EXPECT_EQ(init(token, p, "docs/big.bin", size).body, error_json("file already uploaded"));
  // The grant travels in the part and status queries; it never reaches the log.
  EXPECT_FALSE(log.has(p.grant));
}

TEST_F(PortalUpload, PartsSentLastFirstAssembleInOrderOnAnS3Store) {
  start(CloudHubOptions{.s3_backend = true});
  // A skip raised inside start returns from start alone, so the test body has to leave by itself.
  if (IsSkipped()) return;
  const std::string token = add_portal();
  // Three bytes over 9 MiB give parts of 4 MiB, 4 MiB and 1 MiB + 3, so the last one is both short
  // and uneven.
  const std::string data = pattern(9 * MIB + 3, 'k');
  const Package p = create(token, {{"x.bin", data.size()}});
  const std::string id = send_reversed(token, p, "x.bin", data);
  const Answer done = complete(token, p, id);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(digest(stored_bytes(folder_of(p) + "/x.bin")), digest(data));
  EXPECT_EQ(recorded(p, "x.bin"), fmt::format("1|{0}|t|{0}", data.size()));
}

// A failed completion refunds the declared size less the bytes that came over the wire, and no
// less than zero.
TEST_F(PortalUpload, AFailedAssemblyGivesBackOnlyWhatNeverArrived) {
  start();
  const std::string token = add_portal();
  const std::string data = pattern(20 * MIB, 'q');
  const Package p = create(token, {{"five.bin", data.size()}, {"ten.bin", 10}});
  const std::string id = upload_id(init(token, p, "five.bin", data.size()));
  for (int n = 0; n < 3; ++n)
    ASSERT_EQ(part(token, p, id, std::to_string(n), data.substr(n * 4 * MIB, 4 * MIB)).status, 200) << n;
  // The first read during completion fails, so the assembly breaks off after three of five parts
  // have been staged.
  faults->fail_nth(Op::Get, 1);
  EXPECT_NE(complete(token, p, id).status, 200);
  // 20 MiB were charged and 12 arrived, so 8 go back.
  EXPECT_EQ(day_bytes(token), static_cast<std::int64_t>(12 * MIB));

  // Bytes of a refused body count as arrived: with the staged part they pass the size, and
  // nothing comes back.
  sql("UPDATE cloud_portals SET day_bytes = 0 WHERE token = '" + token + "'");
  const std::string small = upload_id(init(token, p, "ten.bin", 10, ""));
  // Eleven bytes against a declared ten are refused, but the index stays free and the next request
  // can still stage it.
  EXPECT_EQ(part(token, p, small, "0", std::string(11, 'z'), "X-Quarn-Size: 10\r\n").status, 413);
  ASSERT_EQ(part(token, p, small, "0", std::string(10, 'z')).status, 200);
  faults->fail_nth(Op::Get, 1);
  EXPECT_NE(complete(token, p, small).status, 200);
  // More than ten bytes arrived for a charge of ten. The difference is negative and must count as
  // zero, so the charge stays whole.
  EXPECT_EQ(day_bytes(token), 10);
}

// The charges run as one account through the test: 80 after eight starts, 80 after the refused
// ninth, 70 once an upload without parts has failed, and 70 to the end.
TEST_F(PortalUpload, StartsAndCompletionsGiveBackWhatNeverArrived) {
  start();
  const std::string token = add_portal();
  const Package p = create(token, {{"a.bin", 10}, {"b.bin", 10}});
  // Eight uploads of a package may be open; the ninth is refused and its size given back.
  std::vector<std::string> open;
  for (int i = 0; i < 8; ++i) open.push_back(upload_id(init(token, p, "a.bin", 10, "")));
  EXPECT_EQ(day_bytes(token), 80);
  // An explicit null for the part size is accepted, since the request gets as far as the limit on
  // open uploads.
  const Answer ninth = init(token, p, "b.bin", 10, R"(,"maxPartSize":null)");
  EXPECT_EQ(ninth.status, 429);
  EXPECT_EQ(ninth.body, error_json("too many uploads in progress; finish or abort some first"));
  EXPECT_TRUE(no_store_headers(ninth));
  EXPECT_EQ(day_bytes(token), 80);
  EXPECT_NE(folder_of(p), "-");

  // Another package's grant never reaches this package's uploads.
  const Package other = create(token, {{"a.bin", 10}});
  // An upload is looked up within the grant's package, so a foreign one is answered like one that
  // does not exist.
  EXPECT_EQ(part(token, other, open[0], "0", "0123456789").body, error_json("no such upload (init first)"));
  EXPECT_EQ(status(token, other, open[0]).body, error_json("no such upload"));
  // The package id and the grant must belong together; a valid grant paired with another id finds
  // no package.
  EXPECT_EQ(part(token, Package{p.id, other.grant}, open[0], "0", "0123456789").body, error_json("no such package"));

  // A failing assembly: what arrived stays charged, the rest goes back.
  ASSERT_EQ(part(token, p, open[1], "0", "0123456789").status, 200);
  faults->fail_nth(Op::Get, 1);
  const Answer failed = complete(token, p, open[1]);
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_TRUE(no_store_headers(failed));
  EXPECT_EQ(day_bytes(token), 80);
  // No part was ever sent, so the full ten bytes return: 80 - 10 = 70.
  const Answer empty = complete(token, p, open[2]);
  EXPECT_NE(empty.status, 200);
  EXPECT_EQ(day_bytes(token), 70);

  // The folder moved in the database meanwhile: the file is stored where it was going, not recorded.
  ASSERT_EQ(part(token, p, open[3], "0", "0123456789").status, 200);
  sql("UPDATE cloud_packages SET folder = 'Elsewhere/x' WHERE id = '" + p.id + "'");
  // The client still gets a success, as its bytes are stored; the mismatch shows in the log and in
  // the untouched counters.
  EXPECT_EQ(complete(token, p, open[3]).status, 200);
  EXPECT_TRUE(log.has(R"("event":"cloud_package_file_unbooked")")) << log.text();
  EXPECT_EQ(recorded(p, "a.bin"), "0|0|f|0");

  // An expired grant charges nothing.
  clock.advance(std::chrono::seconds(86400));
  const Answer late = init(token, other, "a.bin", 10);
  EXPECT_EQ(late.status, 410);
  EXPECT_EQ(late.body, R"({"error":"this upload link has expired","reason":"expired"})");
  // A day has passed, so a charge would have opened a new window and left 10 here. 70 shows that
  // the row was not touched.
  EXPECT_EQ(day_bytes(token), 70);
}

// Calls the recording directly, on both sides of a month's end, and then with updates of the
// package row made to fail.
TEST_F(PortalUpload, RecordingCountsEachMonthOnItsOwnRowAndSurvivesAFailingPackageUpdate) {
  start();
  const std::string token = add_portal();
  const Package p = create(token, {{"a", 3}, {"b", 4}, {"c", 5}});
  auto g = gate(token, p);
  ASSERT_TRUE(g);
  // 2031-01-31T23:59:59Z, then a second later.
  const std::int64_t last_second = 1927670399;
  // Moves the clock by the difference, so the test does not depend on where the fixture starts it.
  clock.advance(std::chrono::seconds(last_second - now()));
  on_hub(record_portal_file(cloud(), *g, "a", 3));
  clock.advance(std::chrono::seconds(1));
  on_hub(record_portal_file(cloud(), *g, "b", 4));
  on_hub(record_portal_file(cloud(), *g, "b", 4));  // counted once
  on_hub(record_portal_file(cloud(), *g, "undeclared", 9));
  // The repeated "b" and the undeclared file add nothing: 3 bytes in January and 4 in February.
  EXPECT_EQ(sql("SELECT string_agg(ym || '=' || portal_ingress, ',' ORDER BY ym) FROM cloud_traffic")[0][0].as<std::string>(),
            "2031-01=3,2031-02=4");
  EXPECT_EQ(recorded(p, "b"), "2|7|t|7");

  sql("CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'no'; END $$ LANGUAGE plpgsql");
  // From here on each UPDATE of a package row raises an error, while the file and traffic tables
  // stay writable.
  sql("CREATE TRIGGER refuse BEFORE UPDATE ON cloud_packages FOR EACH ROW EXECUTE FUNCTION refuse()");
  on_hub(record_portal_file(cloud(), *g, "c", 5));
  // February goes from 4 to 9 although the package row could not be updated.
  EXPECT_EQ(sql("SELECT portal_ingress FROM cloud_traffic WHERE ym = '2031-02'")[0][0].as<int>(), 9);
  // The package's own totals stay at 2 files and 7 bytes, but the file is marked as recorded and
  // the ingress reaches 3 + 4 + 5 = 12. The failing update takes neither of them back.
  EXPECT_EQ(recorded(p, "c"), "2|7|t|12");
}

}  // namespace
}  // namespace quarn::hub::testing
