// Multipart uploads from begin to stored parts: the part geometry, the refusals of begin in their
// order, parts held to their exact length, the limiter of parts in flight (also over real HTTP
// bodies), the status that reads the staging folder, and what a restarted hub reclaims of the
// uploads it lost (real PostgreSQL, local folder).
#include <deque>
#include <future>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "signal-server/cloud/cloud_upload.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/http/http_server.hpp"
#include "signal-server/tests/cloud_upload_fixture.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/faulty_object_store.hpp"

namespace quarn::hub {
namespace {

using testing::CloudUploadFixture;
using testing::Refusal;
using testing::as_route_reply;
using testing::refusal_of;

constexpr std::uint64_t MIB = std::uint64_t(1) << 20;

// Who uploads decides the caps and the wording of refusals: an account acts for itself, a portal
// package fills the storage of its owner, and its bytes are booked there.
UploadCaller account(std::string sub) { return UploadCaller{UploadCaller::Account{std::move(sub)}}; }
UploadCaller portal(std::string owner, std::string package) {
  return UploadCaller{UploadCaller::PortalPackage{std::move(owner), std::move(package), "tok-" + package}};
}

// The chunks in order, then the end of the body, or `failure` in place of the end.
quarn::http::BodySource body_of(std::vector<std::string> chunks, std::optional<std::string> failure = std::nullopt) {
  // Shared between copies of the source, so a chunk is handed out once even if the source is
  // copied on its way into the hub.
  auto left = std::make_shared<std::deque<std::string>>(chunks.begin(), chunks.end());
  return [left, failure]() -> boost::asio::awaitable<Result<std::string>> {
    // The failure comes after all chunks, so the hub has already taken their bytes when it hears
    // of it. An empty string is the regular end, so a test must not put an empty chunk in the
    // middle.
    if (left->empty()) {
      if (failure) co_return fail(ErrorKind::Io, *failure);
      co_return std::string();
    }
    std::string next = std::move(left->front());
    left->pop_front();
    co_return next;
  };
}

TEST(PartGeometry, PartsOfFourToSixteenMibAboutAnEighthOfTheFile) {
  struct Case {
    std::uint64_t size;
    std::optional<std::uint64_t> wished;
    bool fixed;
    PartGeometry want;
  };
  // An eighth of the size is rounded up and kept within 4 and 16 MiB: 40 MiB gives 5, so 8 MiB and
  // 5 parts; 1024 MiB gives 128, so 16 MiB. A wish of 1 MiB is raised to 4, and for 2 TiB a wish
  // of 4 MiB gives way to 16. `fixed` takes 16 MiB whatever the size. The last two sizes lie on
  // either side of 2^32 - 1 parts of 16 MiB; the geometry still plans the larger, and `begin`
  // refuses it.
  const std::vector<Case> cases = {
      {1, std::nullopt, false, {4 * MIB, 1}},
      {15, std::nullopt, false, {4 * MIB, 1}},
      {10 * MIB, std::nullopt, false, {4 * MIB, 3}},
      {32 * MIB, std::nullopt, false, {4 * MIB, 8}},
      {40 * MIB, std::nullopt, false, {8 * MIB, 5}},
      {100 * MIB, std::nullopt, false, {16 * MIB, 7}},
      {1024 * MIB, std::nullopt, false, {16 * MIB, 64}},
      {1024 * MIB, 8 * MIB, false, {8 * MIB, 128}},
      {100 * MIB, 1 * MIB, false, {4 * MIB, 25}},
      {2 * TIB, 4 * MIB, false, {16 * MIB, 131072}},
      {10 * MIB, std::nullopt, true, {16 * MIB, 1}},
      {72'057'594'021'150'720ULL, std::nullopt, false, {16 * MIB, 4'294'967'295ULL}},
      {72'057'594'021'150'721ULL, std::nullopt, false, {16 * MIB, 4'294'967'296ULL}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plan_part_geometry(c.size, c.wished, c.fixed), c.want) << c.size << " " << c.wished.value_or(0);
}

TEST(PartLimiter, CapsRefuseByUploaderAndInAllAndEveryReleaseGivesBack) {
  auto parts = std::make_shared<InflightParts>();
  // Small caps, chosen so that each can be reached while the others still have room.
  parts->per_user = 2;
  parts->per_portal = 1;
  parts->global = 4;
  {
    // The slots give themselves back when this vector goes at the end of the block; nothing is
    // released by hand.
    std::vector<PartSlot> held;
    for (int i = 0; i < 2; ++i) held.push_back(std::move(*acquire_part_slot(parts, "alice")));
    // Two slots are taken in all, so the total of 4 is not the reason: this is Alice's own cap.
    EXPECT_EQ(acquire_part_slot(parts, "alice").error(), BusyReason::User);
    // The "portal:" prefix of the key selects the portal cap, which is 1 here.
    held.push_back(std::move(*acquire_part_slot(parts, "portal:t")));
    EXPECT_EQ(acquire_part_slot(parts, "portal:t").error(), BusyReason::Portal);
    held.push_back(std::move(*acquire_part_slot(parts, "bob")));
    // Carol holds nothing, but two slots of Alice, one of the portal and one of Bob make four.
    EXPECT_EQ(acquire_part_slot(parts, "carol").error(), BusyReason::Global);
  }
  EXPECT_EQ(parts->total, 0u);
  // A counter that falls to zero is removed from the map, so uploaders who are done leave no
  // entries behind.
  EXPECT_TRUE(parts->counts.empty());

  // Zero means no limit, both per uploader and in all.
  parts->per_user = parts->global = 0;
  std::vector<PartSlot> many;
  for (int i = 0; i < 100; ++i) {
    auto slot = acquire_part_slot(parts, "alice");
    ASSERT_TRUE(slot);
    many.push_back(std::move(*slot));
  }
}

TEST(PartLimiter, BusyRepliesAskToRetryShortly) {
  struct Case {
    BusyReason reason;
    unsigned status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {BusyReason::User, 429, "too many parts in flight for this account; retry shortly"},
      {BusyReason::Portal, 429, "too many parts in flight for this portal; retry shortly"},
      {BusyReason::Global, 503, "server is busy staging parts; retry shortly"},
  };
  for (const auto& c : cases) {
    const auto res = cloud_error_reply(busy_error(c.reason));
    EXPECT_EQ(res.result_int(), c.status);
    // The body names the wait in milliseconds, while the Retry-After header counts whole seconds,
    // so 500 ms becomes 1 there.
    EXPECT_EQ(res.body(), R"({"busy":true,"error":")" + c.text + R"(","retryAfterMs":500})");
    EXPECT_EQ(res["x-quarn-busy"], "1");
    EXPECT_EQ(res[http::field::retry_after], "1");
  }
}

class CloudUpload : public CloudUploadFixture {
 protected:
  // Calls the upload code directly, without a server, and turns a refusal into the reply a route
  // would send, so the tests can compare status and body.
  std::expected<json::Value, StringResponse> begin(const UploadCaller& caller, std::uint64_t size,
                                                   Plan plan = Plan::Premium, std::string path = "docs/a.bin") {
    return as_route_reply(on_rt(begin_cloud_upload(config, caller, plan, std::move(path), size, std::nullopt)));
  }
  // Gives an empty id if the upload was refused; the failed expectation has then been noted
  // already.
  std::string begun(const std::string& sub, std::uint64_t size) {
    auto plan = begin(account(sub), size);
    EXPECT_TRUE(plan);
    return plan ? *plan->as_object()->find("uploadId")->as_string() : std::string();
  }
  // With no `declared` length the part is judged by the bytes that arrive; with one, a mismatch is
  // refused up front. `failure` breaks the body off after the chunks.
  std::expected<json::Value, StringResponse> part(const std::string& id, std::uint32_t n,
                                                  std::vector<std::string> chunks,
                                                  std::optional<std::uint64_t> declared = std::nullopt,
                                                  std::optional<std::string> failure = std::nullopt,
                                                  const std::string& sub = "alice") {
    return as_route_reply(
        on_rt(stage_upload_part(*config, account(sub), id, n, declared, body_of(std::move(chunks), failure))));
  }
  std::size_t entries() {
    std::lock_guard lock(config->uploads->mutex);
    return config->uploads->uploads.size();
  }
  // The newest modification under an upload's staging folder, in Unix seconds.
  std::int64_t newest_staged(const std::string& owner, const std::string& id) {
    // Lists the store itself, so it also works for uploads the registry no longer knows, as after
    // a restart.
    auto listing = on_rt(config->object_store->list(storage_root(owner) + "/.uploads/" + id + "/"));
    EXPECT_TRUE(listing);
    std::int64_t newest = 0;
    for (const auto& object : listing ? listing->objects : std::vector<s3::ObjectInfo>{})
      newest = std::max<std::int64_t>(
          newest, std::chrono::duration_cast<std::chrono::seconds>(object.modified.time_since_epoch()).count());
    return newest;
  }
  // A snapshot under the lock. `at` throws once the upload has been dropped, so read what is still
  // needed before that.
  PendingUpload entry(const std::string& id) {
    std::lock_guard lock(config->uploads->mutex);
    return config->uploads->uploads.at(id);
  }
};

TEST_F(CloudUpload, BeginRefusesInOrderAndBooksNothing) {
  // A size of 101 exceeds the first number of "basic", which answers 507, and the second of "max",
  // which answers 429. In each plan the other number is high enough to stay out of the way.
  config->limits_override = {{"basic", {100, 1000, 0}}, {"max", {1000, 100, 0}}};
  struct Case {
    UploadCaller caller;
    Plan plan;
    std::string path;
    std::uint64_t size;
    Refusal want;
  };
  // The first case has a size of 0 as well as the Free plan and gets the plan's refusal, so the
  // plan comes before the size. A portal gets one neutral sentence for three different causes and
  // learns nothing of the owner's limits; the account itself is told limit and use.
  const std::vector<Case> cases = {
      {account("alice"), Plan::Free, "docs/a.bin", 0,
       {403, R"({"error":"qCloud storage is not included in the Free plan — upgrade to store files in the cloud"})"}},
      {portal("alice", "p1"), Plan::Free, "in/a.bin", 10, {403, R"({"error":"the recipient cannot accept more files right now"})"}},
      {account("alice"), Plan::Premium, "docs/a.bin", 0, {400, R"({"error":"size must be > 0"})"}},
      {account("alice"), Plan::Premium, "docs/a.bin", 72'057'594'021'150'721ULL,
       {400, R"({"error":"size is too large to upload"})"}},
      {portal("alice", "p1"), Plan::Basic, "in/a.bin", 101, {507, R"({"error":"the recipient cannot accept more files right now"})"}},
      {portal("alice", "p1"), Plan::Max, "in/a.bin", 101, {429, R"({"error":"the recipient cannot accept more files right now"})"}},
      {account("alice"), Plan::Basic, "docs/a.bin", 101, {507, R"({"error":"storage quota exceeded","limit":100,"used":0})"}},
  };
  for (const auto& c : cases) {
    auto got = begin(c.caller, c.size, c.plan, c.path);
    ASSERT_FALSE(got) << c.size;
    EXPECT_EQ(refusal_of(got.error()), c.want) << c.size;
  }
  EXPECT_EQ(entries(), 0u);
  // -1 and not 0: the refusals did not even leave a usage record with zeros for Alice.
  EXPECT_EQ(usage("alice").objects, -1);
  // The largest plannable size gets as far as the booking.
  auto largest = begin(account("alice"), 72'057'594'021'150'720ULL, Plan::Basic);
  ASSERT_FALSE(largest);
  EXPECT_EQ(largest.error().result_int(), 507u);
}

TEST_F(CloudUpload, OpenUploadsAreCappedPerAccountAndPackageAfterTheSweep) {
  // The caps are 32 open uploads for an account and 8 for a package. The package's eight pass
  // although Alice is full by then, so the two are counted apart.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(begin(account("alice"), 1));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(begin(portal("alice", "p1"), 1));
  const Refusal too_many{429, R"({"error":"too many uploads in progress; finish or abort some first"})"};
  auto refused = begin(account("alice"), 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refusal_of(refused.error()), too_many);
  auto package = begin(portal("alice", "p1"), 1);
  ASSERT_FALSE(package);
  EXPECT_EQ(refusal_of(package.error()), too_many);
  // Another package of the same owner and another account are unaffected by the full ones.
  EXPECT_TRUE(begin(portal("alice", "p2"), 1));
  EXPECT_TRUE(begin(account("bob"), 1));
  // The package uploads are booked on Alice, their owner: 32 of her own, 8 of p1 and 1 of p2.
  // Bob's and the two refused ones are not in it.
  EXPECT_EQ(usage("alice").objects, 32 + 8 + 1);
  // Stale uploads leave before the count.
  now = now.load() + 21601;
  EXPECT_TRUE(begin(account("alice"), 1));
}

TEST_F(CloudUpload, PartsCarryExactlyTheirExpectedLength) {
  // 15 bytes fit into a single part, so index 0 expects exactly 15 and index 1 does not exist.
  const std::string id = begun("alice", 15);
  // The body would have the right length, but the declared 16 is refused before it is read, so it
  // counts neither as waste nor as malformed.
  auto off = part(id, 0, {"0123456789abcde"}, 16);
  ASSERT_FALSE(off);
  EXPECT_EQ(refusal_of(off.error()), (Refusal{400, R"({"error":"part 0 declares 16 bytes, expected 15"})"}));
  EXPECT_TRUE(entry(id).staged.empty());
  auto range = part(id, 1, {"x"});
  ASSERT_FALSE(range);
  EXPECT_EQ(refusal_of(range.error()), (Refusal{400, R"({"error":"part index out of range"})"}));
  // Four bytes arrive before the read fails. They are the 4 counted as wasted below.
  auto read = part(id, 0, {"0123"}, std::nullopt, "connection reset");
  ASSERT_FALSE(read);
  EXPECT_EQ(refusal_of(read.error()), (Refusal{400, R"({"error":"body read: connection reset"})"}));

  // The same index is accepted after the broken attempt, so that attempt gave it back. The two
  // chunks are stored as one object.
  ASSERT_TRUE(part(id, 0, {"0123456789", "abcde"}, 15));
  auto twice = part(id, 0, {"0123456789abcde"});
  ASSERT_FALSE(twice);
  EXPECT_EQ(refusal_of(twice.error()), (Refusal{409, R"({"error":"that part is already staged"})"}));
  const auto upload = entry(id);
  EXPECT_EQ(upload.received, 15u);
  EXPECT_EQ(upload.wasted, 4u);
  // Neither a wrong declaration, a broken read nor a repeated part counts as malformed; that is
  // kept for bodies that end with the wrong length.
  EXPECT_EQ(upload.rejected, 0u);
  // All five attempts are over, and none of them still holds a slot or a counter.
  EXPECT_EQ(config->inflight->total, 0u);
  EXPECT_TRUE(config->inflight->counts.empty());
  auto stored = on_rt(config->object_store->head(staged_part_key("alice", id, 0)));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size, 15u);
}

TEST_F(CloudUpload, TheEighthMalformedPartDropsTheUpload) {
  const std::string id = begun("alice", 10 * MIB);  // 4 MiB x 3, the last 2 MiB
  const std::string whole(2 * MIB, 'z');
  for (int i = 0; i < 7; ++i) {
    // One byte more than the 2 MiB of the last part, though far below the 4 MiB of a full one: the
    // limit is the length expected of this index.
    auto over = part(id, 2, {whole, "!"});
    ASSERT_FALSE(over);
    EXPECT_EQ(refusal_of(over.error()), (Refusal{413, R"({"error":"part exceeds the part size"})"}));
  }
  EXPECT_EQ(entry(id).rejected, 7u);
  // Has to be read now, because the eighth malformed part removes the entry and `entry` would
  // throw.
  const std::string month = entry(id).month;
  EXPECT_FALSE(log.has("cloud_upload_dropped"));
  // Too short instead of too long: both kinds feed the same counter, and the one that reaches 8
  // ends the upload.
  auto dropped = part(id, 2, {"short"});
  ASSERT_FALSE(dropped);
  EXPECT_EQ(refusal_of(dropped.error()),
            (Refusal{400, R"({"error":"upload dropped after 8 malformed parts; init again"})"}));
  EXPECT_TRUE(log.has(R"("event":"cloud_upload_dropped")"));
  auto status = on_rt(upload_status(*config, id, account("alice")));
  ASSERT_FALSE(status);
  EXPECT_EQ(refusal_of(status.error()), (Refusal{404, R"({"error":"no such upload"})"}));
  // Storage loses the booking; the month keeps what arrived: 7 x (2 MiB + 1) and 5.
  EXPECT_EQ(usage("alice", month),
            (CloudUploadFixture::Usage{0, 0, static_cast<std::int64_t>(7 * (2 * MIB + 1) + 5)}));
  EXPECT_EQ(config->inflight->total, 0u);
}

TEST_F(CloudUpload, ABusyLimiterGivesTheIndexBack) {
  config->inflight->per_user = 1;
  const std::string id = begun("alice", 15);
  {
    // Takes the slot under the key that parts of this account use, so the account is at its cap of
    // 1 before the part arrives.
    auto held = acquire_part_slot(config->inflight, "alice");
    ASSERT_TRUE(held);
    auto busy = part(id, 0, {"0123456789abcde"});
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().result_int(), 429u);
    EXPECT_EQ(busy.error()["x-quarn-busy"], "1");
    // The index must be free again after the refusal, or the retry below would get 409 for a part
    // that was never stored.
    EXPECT_TRUE(entry(id).staged.empty());
  }
  EXPECT_TRUE(part(id, 0, {"0123456789abcde"}));
}

TEST_F(CloudUpload, StatusListsTheStoredPartsInOrderAndSkipsOtherNames) {
  const std::string id = begun("alice", 40 * MIB);  // 8 MiB x 5
  // Whole parts count; other names, an index past the count and a part kept short do not.
  const std::string whole(8 * MIB, 'p');
  const std::pair<const char*, const std::string*> objects[] = {
      {"4", &whole}, {"0", &whole}, {"notes", &whole}, {"99", &whole}, {"booking", &whole}, {"2", &whole},
      {"+x", &whole}};
  // Written past the staging code, so the registry knows of none of these parts. The status can
  // find them only by reading the folder.
  for (const auto& [name, bytes] : objects)
    ASSERT_TRUE(on_rt(config->object_store->put(storage_root("alice") + "/.uploads/" + id + "/" + name, *bytes)));
  // Index 3 lies within the plan, but one byte is not the expected 8 MiB, so the part must be
  // reported as still to be sent.
  ASSERT_TRUE(on_rt(config->object_store->put(storage_root("alice") + "/.uploads/" + id + "/3", "p")));
  auto status = on_rt(upload_status(*config, id, account("alice")));
  ASSERT_TRUE(status);
  EXPECT_EQ(json::to_string(*status),
            R"({"have":[0,2,4],"partCount":5,"partSize":8388608,"size":41943040,"uploadId":")" + id + R"("})");
  auto other = on_rt(upload_status(*config, id, account("bob")));
  ASSERT_FALSE(other);
  EXPECT_EQ(refusal_of(other.error()), (Refusal{403, R"({"error":"not your upload"})"}));
}

TEST_F(CloudUpload, ParallelUploadsRaceForLastBytes) {
  // Room for exactly five of the twenty uploads of 1 MiB that follow.
  config->limits_override = {{"premium", {5 * MIB, 0, 0}}};
  std::vector<std::future<CloudResult<json::Value>>> tasks;
  for (int i = 0; i < 20; ++i) {
    // Whole uploads and multipart begins alternate, because both book against the same quota and
    // either could overrun it if it checked and booked in separate steps.
    auto task = i % 2 == 0 ? stream_upload_body(config, account("alice"), Plan::Premium, fmt::format("f{}.bin", i),
                                                MIB, body_of({std::string(MIB, 'b')}))
                           : begin_cloud_upload(config, account("alice"), Plan::Premium, fmt::format("f{}.bin", i),
                                                MIB, std::nullopt);
    tasks.push_back(boost::asio::co_spawn(rt_.executor(), std::move(task), boost::asio::use_future));
  }
  int passed = 0;
  for (auto& t : tasks) passed += t.get().has_value();
  // More than five would mean that two tasks were granted the same free space; fewer would mean
  // that a refused one kept some.
  EXPECT_EQ(passed, 5);
  EXPECT_EQ(usage("alice", traffic_month()).bytes, static_cast<std::int64_t>(5 * MIB));

  config->limits_override.clear();
  ASSERT_TRUE(on_rt(stream_upload_body(config, account("bob"), Plan::Premium, "g.txt", 10, body_of({"0123456789"}))));
  const auto before = usage("bob", traffic_month());
  std::vector<std::future<CloudResult<json::Value>>> overwrites;
  for (int i = 0; i < 2; ++i)
    overwrites.push_back(boost::asio::co_spawn(
        rt_.executor(), stream_upload_body(config, account("bob"), Plan::Premium, "g.txt", 4, body_of({"abcd"})),
        boost::asio::use_future));
  for (auto& o : overwrites) EXPECT_TRUE(o.get());
  // One overwrite turns 10 bytes into 4, a change of -6; the other replaces 4 by 4 and changes
  // nothing. If both counted against the first 10 bytes, the result would be -12.
  EXPECT_EQ(usage("bob", traffic_month()).bytes, before.bytes - 6);
  EXPECT_EQ(usage("bob", traffic_month()).objects, before.objects);
}

TEST_F(CloudUpload, AnUnstorableBookingRecordRefundsTheBooking) {
  // Wraps the store the fixture made, so everything works as before until a fault is asked for.
  auto faults = std::make_shared<quarn::testing::FaultyObjectStore>(config->object_store);
  config->object_store = faults;
  // A successful upload first, so that the refund is measured against real figures and is seen to
  // leave the other upload alone.
  ASSERT_TRUE(begin(account("alice"), 10));
  const Usage before = usage("alice", traffic_month());
  // Beginning an upload stores a booking record, and that is the next Put. It fails after the
  // bytes were booked in the database, so they have to be given back.
  faults->fail_nth(quarn::testing::FaultyObjectStore::Op::Put, 1);
  auto refused = begin(account("alice"), 5 * MIB);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().result_int(), 500u);
  EXPECT_NE(log.text().find("stage booking: injected fault"), std::string::npos) << log.text();
  EXPECT_EQ(usage("alice", traffic_month()), before);
  // Just the first upload is registered; the failed one left no entry that would count against the
  // cap.
  EXPECT_EQ(entries(), 1u);
}

TEST_F(CloudUpload, ARestartedHubReclaimsAnInterruptedUploadsStagingAndBookingOnceIdlePastTheLimit) {
  // Packages may idle for 60 seconds here, accounts for the usual 6 hours, so the first look after
  // the restart can treat them differently.
  config->package_upload_ttl_secs = 60;
  // The first run: an account upload with its last part stored, a package upload with none, and a
  // part that arrived after its upload had gone (no record).
  const std::string account_id = begun("alice", 10 * MIB);  // 4 MiB x 3, the last of 2 MiB
  ASSERT_TRUE(part(account_id, 2, {std::string(2 * MIB, 'p')}));
  auto package = begin(portal("alice", "p1"), 30, Plan::Premium, "in/a.bin");
  ASSERT_TRUE(package);
  const std::string package_id = *package->as_object()->find("uploadId")->as_string();
  // Put into the store directly under an id that was never begun, so there is no booking to give
  // back for it.
  ASSERT_TRUE(on_rt(config->object_store->put(staged_part_key("alice", "late", 0), "xyz")));
  const std::string month = traffic_month();
  // Bytes, objects and the month's traffic. Both uploads are booked with their full size from the
  // start, although only 2 MiB have arrived.
  EXPECT_EQ(usage("alice", month), (Usage{10 * MIB + 30, 2, 10 * MIB + 30}));

  // The restart: a new registry over the same store and database.
  config->uploads = std::make_shared<UploadRegistry>();
  // Idle time is counted from the store's own modification times, so the test clock is set
  // relative to the newest one and not to a fixed value.
  const std::int64_t last_part = newest_staged("alice", account_id);
  // The new registry does not have the test's clock yet. It has to be set before the next begin,
  // which uses it.
  config->uploads->now = [this] { return now.load(); };

  // The account upload has been idle exactly its limit: it stays; the package's 60 s are long past.
  now = last_part + 21600;
  // Beginning an upload is what sets off the look over the account's folders, so the tiny uploads
  // here serve as triggers.
  const std::string second_run = begun("alice", 1);
  // The stored part and the booking record. A package upload without parts has just the record,
  // and that is gone.
  EXPECT_EQ(staged_objects("alice", account_id), 2u);
  EXPECT_EQ(staged_objects("alice", package_id), 0u);
  // The package's 30 bytes are given back and the new upload adds 1, so the number of objects
  // stays at 2.
  EXPECT_EQ(usage("alice", month), (Usage{10 * MIB + 1, 2, 10 * MIB + 1}));
  // The folders are looked over once per 6 hours per account, however idle they are by then.
  now = last_part + 21600 + 21599;
  begun("alice", 1);
  EXPECT_EQ(staged_objects("alice", account_id), 2u);

  // Exactly six hours after the last look, so the folders are due again, and by now the account
  // upload has been idle for twelve.
  now = last_part + 21600 + 21600;
  begun("alice", 1);
  EXPECT_EQ(staged_objects("alice", account_id), 0u);
  EXPECT_EQ(staged_objects("alice", "late"), 0u);
  // The uploads of this run stay, their records too, however long idle: their own sweep ends them.
  EXPECT_EQ(staged_objects("alice", second_run), 1u);
  // Storage gives the bookings back; the month keeps the 2 MiB that arrived.
  EXPECT_EQ(usage("alice", month), (Usage{3, 3, 3 + 2 * MIB}));
  const std::string text = log.text();
  const std::string event = R"("event":"cloud_upload_reclaimed")";
  std::size_t events = 0;
  for (auto at = text.find(event); at != std::string::npos; at = text.find(event, at + 1)) ++events;
  // One event each for the package upload, the account upload and the part without a record.
  EXPECT_EQ(events, 3u);
}

// Writes all of `bytes`; false when the connection refuses them.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // `write` may take less than it was given, above all with bodies of several MiB, so the rest
    // is offered again.
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What the server sends until it closes the connection.
std::string read_to_end(int fd) {
  // Relies on the "Connection: close" of the requests; on a connection that is kept open this
  // would wait on. A read error ends it like a regular close.
  std::string answer;
  char buf[4096];
  ssize_t got;
  while ((got = read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(got));
  return answer;
}

TEST_F(CloudUpload, TheSeventeenthPartInFlightOverHttpIsBusyAndEveryOutcomeGivesItsSlotBack) {
  // 100 MiB in parts of 4 MiB make 25, so index 16 is a valid part and can be refused for no other
  // reason than the limit.
  auto plan = on_rt(begin_cloud_upload(config, account("alice"), Plan::Premium, "docs/a.bin", 100 * MIB, 4 * MIB));
  ASSERT_TRUE(plan);
  const std::string id = *plan->as_object()->find("uploadId")->as_string();
  ASSERT_EQ(*plan->as_object()->find("partSize")->as_uint(), 4 * MIB);

  // The part route as the hub serves it: the index in the path, the body streamed from the socket.
  Runtime server_rt{2};
  auto listener = bind_tcp_listener("127.0.0.1:0");
  ASSERT_TRUE(listener);
  const std::uint16_t port = listener->local_addr()->port;
  auto router = std::make_shared<const Router>(Router{[this, id](HttpExchange& ex) -> boost::asio::awaitable<void> {
    // The target is "/" and the index, so the first character is skipped.
    const auto index = static_cast<std::uint32_t>(std::stoul(std::string(ex.target().substr(1))));
    auto stored = co_await stage_upload_part(*config, account("alice"), id, index, declared_size(ex.request()),
                                             request_body_source(ex, LARGEST_PART_BYTES));
    StringResponse res = stored ? plain_text_reply(200, "stored") : cloud_error_reply(stored.error());
    co_await ex.respond(std::move(res));
  }});
  // `serve_http` keeps its thread until the runtime is stopped, so it runs beside the test.
  std::thread server([&server_rt, l = std::move(*listener), router]() mutable {
    (void)serve_http(server_rt, std::move(l), router);
  });
  // The body is chunked and so has no Content-Length; the size travels in `x-quarn-size` instead.
  // That lets a test end the body at any length, whatever was declared.
  const auto head = [](std::uint32_t index, bool expect_continue) {
    return fmt::format(
        "PUT /{} HTTP/1.1\r\nHost: h\r\nConnection: close\r\nx-quarn-size: {}\r\n"
        "Transfer-Encoding: chunked\r\n{}\r\n",
        index, 4 * MIB, expect_continue ? "Expect: 100-continue\r\n" : "");
  };

  // Sixteen parts hold their slots, each with one byte sent of four MiB.
  std::vector<int> held;
  for (std::uint32_t i = 0; i < 16; ++i) {
    const int fd = testing::connect_loopback(port);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    // One chunk and no end: the hub has begun to read the part and goes on waiting, which keeps
    // its slot taken.
    ASSERT_TRUE(send_all(fd, head(i, false) + "1\r\nx\r\n"));
  }
  // The requests reach the hub at their own pace. Without this wait the next one could get a slot
  // before the sixteenth does.
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(config->inflight->mutex);
    return config->inflight->total == 16;
  }));
  // The seventeenth is refused before its body is asked for.
  {
    const int fd = testing::connect_loopback(port);
    ASSERT_GE(fd, 0);
    // The client asks for "100 Continue" before it would send its 4 MiB. Getting 429 without it
    // means that a refused part costs no upload of its body.
    ASSERT_TRUE(send_all(fd, head(16, true)));
    const std::string answer = read_to_end(fd);
    close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 429")) << answer;
    EXPECT_NE(answer.find("x-quarn-busy: 1\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Retry-After: 1\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find(R"("retryAfterMs":500)"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
  }
  // The index was given back along with the refusal, so the client can send part 16 again later.
  EXPECT_FALSE(entry(id).staged.contains(16));

  // Every way a part ends: stored, too long, too short, and a client that goes away mid-body.
  const std::string rest = fmt::format("{:x}\r\n{}\r\n", 4 * MIB - 1, std::string(4 * MIB - 1, 'y'));
  struct Case {
    std::size_t conn;
    std::string more;  // sent after the first byte; empty: the client closes
    const char* status;
  };
  // One byte is already there, so `rest` completes 4 MiB exactly. The second case adds one byte to
  // that and is too long; the third ends after the first byte and is too short.
  const std::vector<Case> cases = {
      {0, rest + "0\r\n\r\n", "HTTP/1.1 200"},
      {1, rest + "1\r\nz\r\n0\r\n\r\n", "HTTP/1.1 413"},
      {2, "0\r\n\r\n", "HTTP/1.1 400"},
      {3, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conn);
    const int fd = held[c.conn];
    // Marks the connection as dealt with, so the clean-up below does not close a descriptor number
    // twice.
    held[c.conn] = -1;
    if (!c.status) {
      close(fd);
      continue;
    }
    // The result is left aside, because the hub may answer an overlong body and close before it
    // has taken all of it. The answer decides.
    send_all(fd, c.more);
    const std::string answer = read_to_end(fd);
    close(fd);
    EXPECT_TRUE(answer.starts_with(c.status)) << answer.substr(0, 200);
  }
  // The other twelve break off in the middle of their body like the fourth case, so most slots are
  // given back through a lost connection.
  for (const int fd : held)
    if (fd >= 0) close(fd);
  // The hub notices closed connections some time after the client, so the slots are waited for.
  // The per-uploader counters have to be gone too.
  EXPECT_TRUE(testing::eventually([&] {
    std::lock_guard lock(config->inflight->mutex);
    return config->inflight->total == 0 && config->inflight->counts.empty();
  }));
  const PendingUpload after = entry(id);
  EXPECT_EQ(after.staged, (std::set<std::uint32_t>{0}));
  EXPECT_EQ(after.received, 4 * MIB);
  // The overlong and the short part. The thirteen connections that went away do not count, or the
  // upload would have been dropped at the eighth.
  EXPECT_EQ(after.rejected, 2u);
  // Has to come before the join, since the server thread returns only once its runtime stops.
  server_rt.stop();
  server.join();
}

}  // namespace
}  // namespace quarn::hub
