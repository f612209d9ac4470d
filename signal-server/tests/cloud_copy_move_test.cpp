// POST /storage/copy, /storage/move and /storage/rename on the hub in-process, over a local folder
// or an s3rver bucket: the refusals in their order, what each leaves in the store, in the account's
// stored totals and in the paths its shares, portals and packages name.
#include "signal-server/cloud/cloud_transfer.hpp"

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "signal-server/cloud/cloud_accounting.hpp"
#include "signal-server/cloud/cloud_db.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/tests/cloud_fixture.hpp"

namespace quarn::hub::testing {
namespace {

using Op = quarn::testing::FaultyObjectStore::Op;

// The faulty store with two more cues: listings that report every size as `listed_size`, and a
// rename whose copy lands while the removal of its source fails.
class ScriptedStore : public quarn::testing::FaultyObjectStore {
 public:
  using FaultyObjectStore::FaultyObjectStore;
  // Changes what listings report and nothing else: `head` and the copies still work on the real
  // objects, so a test can claim huge sizes with files of one byte.
  std::optional<std::uint64_t> listed_size;
  // Stays set after it has fired, so every later rename from this key fails in the same way until
  // a test changes it.
  std::optional<std::string> half_rename_of;
  // Renames from these keys fail (the renames back of a move start from its destinations).
  std::set<std::string> refused_sources;

  // Listings still go through the base class, so its injected faults keep working. The size is
  // read when the listing starts, and a later change does not reach pages already being walked.
  std::unique_ptr<s3::ObjectPages> list_all(std::string prefix, std::size_t page_size = 1000) override {
    auto pages = FaultyObjectStore::list_all(std::move(prefix), page_size);
    if (!listed_size) return pages;
    return std::make_unique<Inflated>(std::move(pages), *listed_size);
  }
  // The cues are tried in order: a refused source fails before anything is touched, a half rename
  // leaves its copy behind, and all other keys take the base class's rename. The strings are taken
  // by value because the coroutine may suspend and needs its own copies.
  boost::asio::awaitable<Result<void>> rename(std::string from, std::string to) override {
    if (refused_sources.contains(from)) co_return fail(ErrorKind::Io, "injected fault");
    if (half_rename_of && *half_rename_of == from) {
      // Copies through `inner()` and not through this object, so the copy is outside the faults
      // set for `Op::Copy`. If it fails by itself, that error is returned as it is, since nothing
      // landed.
      auto copied = co_await inner().copy(from, to);
      if (!copied) co_return copied;
      co_return fail(ErrorKind::Io, "source kept");
    }
    co_return co_await FaultyObjectStore::rename(std::move(from), std::move(to));
  }

 private:
  // Wraps another listing, which it owns, and replaces the size in each entry. Keys, their order
  // and the paging are left as they come.
  class Inflated : public s3::ObjectPages {
   public:
    Inflated(std::unique_ptr<s3::ObjectPages> inner, std::uint64_t size) : inner_(std::move(inner)), size_(size) {}
    boost::asio::awaitable<Result<std::optional<std::vector<s3::ObjectInfo>>>> next() override {
      auto page = co_await inner_->next();
      // Both checks are needed: the first passes an error through, the second passes the end of
      // the listing, where the result holds no page. Entries are changed in place, by reference.
      if (page && *page)
        for (auto& o : **page) o.size = size_;
      co_return page;
    }

   private:
    std::unique_ptr<s3::ObjectPages> inner_;
    std::uint64_t size_;
  };
};

// Tests put objects and rows in place directly, send one request through `post`, then compare the
// reply, the object sizes and the `cloud_usage` row. `start` must run first, as the helpers need a
// running hub.
class CloudCopy : public CloudHubFixture {
 protected:
  // The store's pooled connections belong to the hub's runtime: this hold on it goes first.
  void TearDown() override {
    scripted_.reset();
    CloudHubFixture::TearDown();
  }
  void start(CloudHubOptions options = {}) {
    scripted_.reset();
    options.routes = ServedRows{cloud_transfer_routes()};
    const bool scripted = options.faulty_store;
    // The option is taken over here: it is remembered in `scripted` and cleared before `start_hub`
    // sees it, and the hook below installs `ScriptedStore` in its place.
    options.faulty_store = false;
    auto prepare = options.prepare;
    // The caller's hook was copied out before this assignment, since the new one replaces it in
    // the same field. It runs last, so it finds the scripted store already in place.
    options.prepare = [this, scripted, prepare](HubState& s) {
      if (scripted && s.cloud_store) {
        scripted_ = std::make_shared<ScriptedStore>(s.cloud_store->object_store);
        s.cloud_store->object_store = scripted_;
      }
      if (prepare) prepare(s);
    };
    start_hub(std::move(options));
    if (IsSkipped()) return;
    if (state && state->cloud_store) {
      // Run before any test touches the database, because the seeding helpers write to the cloud
      // tables directly and not through a route. A hub started without a database has no
      // `cloud_store` and skips this.
      ASSERT_TRUE(on_hub(cloud_db(cloud())));
    }
  }
  // Valid after a `start` with `faulty_store = true`; otherwise `scripted_` is null. Each `start`
  // builds a new store, so cues set earlier are gone.
  ScriptedStore& store_faults() { return *scripted_; }
  // Writes straight to the object store and books nothing. That is why the totals expected in
  // these tests count from the seeded row and not from the files put here.
  void store(const std::string& sub, const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(on_hub(cloud().object_store->put(cloud_object_key(sub, path), bytes)));
  }
  // The stored object's size, -1 when there is none.
  std::int64_t size_at(const std::string& sub, const std::string& path) {
    // The lookup goes through the hub's current store, so with faults armed it is a `head` like
    // any other. A marker file gives 0, which differs from the -1 of a missing object.
    auto info = on_hub(cloud().object_store->head(cloud_object_key(sub, path)));
    return info ? static_cast<std::int64_t>(info->size) : -1;
  }
  void seed_usage(const std::string& sub, std::int64_t bytes, std::int64_t objects) {
    sql(fmt::format("INSERT INTO cloud_usage (user_sub, plan, bytes, objects) VALUES ('{}', 'premium', {}, {})", sub,
                    bytes, objects));
  }
  // Gives both numbers the type `usage` returns. A braced pair written directly inside `EXPECT_EQ`
  // would be split by the macro at its comma.
  static std::pair<std::int64_t, std::int64_t> totals(std::int64_t bytes, std::int64_t objects) {
    return {bytes, objects};
  }
  std::pair<std::int64_t, std::int64_t> usage(const std::string& sub) {
    auto rows = sql("SELECT bytes, objects FROM cloud_usage WHERE user_sub = '" + sub + "'");
    // An account without a row reads as -1, -1, so a test can tell that nothing was ever booked
    // from a row whose totals are 0.
    if (rows.empty()) return {-1, -1};
    return {rows[0][0].as<std::int64_t>(), rows[0][1].as<std::int64_t>()};
  }
  Answer post(const std::string& route, const std::string& sub, const std::string& body,
              const std::string& plan = "premium") {
    return send("POST", "/storage/" + route, sub.empty() ? std::string() : bearer(sub, plan), body);
  }

 private:
  std::shared_ptr<ScriptedStore> scripted_;
};

TEST_F(CloudCopy, EveryRouteRefusesInTheSameOrder) {
  // The limit of 4 bytes applies to each object: `cap/x` with 4 bytes passes and `big/y` with 5 is
  // too large. The folder `big` is refused for that one file, though `big/x` would fit.
  start({.env = {{"QUARN_CLOUD_COPY_MAX_BYTES", "4"}}});
  store("ann", "a", "1");
  store("ann", "ab", "12");
  store("ann", "big/x", "1234");
  store("ann", "big/y", "12345");
  store("ann", "cap/x", "1234");
  store("ann", "mark/.keep", "");
  store("ann", "mk/.keep", "12345");
  store("ann", "dst/.keep", "");
  store("ann", "taken", "t");
  store("ann", "f/1", "1");
  struct Case {
    std::string body;
    int status;
    std::string reply;  // empty: only the status counts
    // False where rename differs from the other two routes: it handles single objects, not
    // folders, and replaces an existing destination without being asked.
    bool rename_too = true;
  };
  // Several rows break two rules at once to fix the order. `missing` to `taken` gives 404, so the
  // source is looked up before the destination; `big` to `taken` gives 413, so the size limit also
  // comes before it. `mk` holds nothing but a 5-byte marker and is still refused, so markers count
  // against the limit. ` /a/ ` is cleaned to `a` before the two paths are compared.
  const Case cases[] = {
      {R"({"from":"a/../b","to":"/"})", 400, R"({"error":"invalid path component"})"},
      {R"({"from":"a","to":"a/../b"})", 400, R"({"error":"invalid path component"})"},
      {R"({"from":" /a/ ","to":"a"})", 400, R"({"error":"source and destination are the same"})"},
      {R"({"from":"a","to":"a/b"})", 400, R"({"error":"cannot move a folder into itself"})"},
      {R"(["a","ab"])", 409, R"({"error":"destination exists"})", false},
      {R"({"from":"a","to":"nothing","dir":true})", 404, R"x({"error":"no such folder (or it is empty)"})x", false},
      {R"({"from":"empty","to":"nothing","dir":true})", 404, R"x({"error":"no such folder (or it is empty)"})x", false},
      {R"({"from":"f","to":"nothing"})", 404, R"({"error":"no such file"})"},
      {R"({"from":"missing","to":"taken"})", 404, R"({"error":"no such file"})"},
      {R"({"from":"big","to":"taken","dir":true})", 413, R"({"error":"file too large to copy server-side"})", false},
      {R"({"from":"mk","to":"taken","dir":true})", 413, R"({"error":"file too large to copy server-side"})", false},
      {R"({"from":"cap","to":"dst","dir":true})", 409, R"({"error":"destination exists"})", false},
      {R"({"from":"mark","to":"dst","dir":true})", 409, R"({"error":"destination exists"})", false},
      {R"({"to":"x"})", 422, ""},
      {R"({"from":"a","to":7})", 422, ""},
      {R"(["a"])", 422, ""},
  };
  for (const char* route : {"copy", "move", "rename"}) {
    for (const auto& c : cases) {
      if (std::string_view(route) == "rename" && !c.rename_too) continue;
      const auto a = post(route, "ann", c.body);
      EXPECT_EQ(a.status, c.status) << route << " " << c.body << " " << a.body;
      if (!c.reply.empty()) {
        EXPECT_EQ(a.body, c.reply) << route << " " << c.body;
      }
      // Body refusals come before the caller is looked at.
      if (c.status == 422) {
        EXPECT_EQ(post(route, "", c.body).status, 422) << route << " " << c.body;
      }
    }
  }
  // Nothing moved through all of that, and a to ab is no folder inside itself.
  EXPECT_EQ(size_at("ann", "a"), 1);
  EXPECT_EQ(size_at("ann", "big/y"), 5);
  EXPECT_EQ(post("copy", "ann", R"({"from":"a","to":"ab","overwrite":true})").status, 200);
  // The 4-byte file sits exactly on the limit and is copied. It was refused in the table because
  // its destination was taken, not because of its size.
  EXPECT_EQ(post("copy", "ann", R"({"from":"cap","to":"cap2","dir":true})").body, R"({"bytes":4,"count":1,"ok":true})");
  // A folder that exists through its marker alone is still not a file, so rename does not find it
  // under the folder's name.
  EXPECT_EQ(post("rename", "ann", R"({"from":"mark","to":"m2"})").body, R"({"error":"no such file"})");
  // The free plan may not copy, which would add stored bytes, but it may move and rename what is
  // already there. The last rename puts the object back under its first name.
  EXPECT_EQ(post("copy", "ann", R"({"from":"a","to":"z"})", "free").status, 403);
  EXPECT_EQ(post("move", "ann", R"({"from":"a","to":"z"})", "free").status, 200);
  EXPECT_EQ(post("rename", "ann", R"({"from":"z","to":"a"})", "free").status, 200);
}

TEST_F(CloudCopy, WithoutCloudStorageTheRoutesRefuseAfterDecoding) {
  start({.with_database = false});
  const std::string off = R"({"error":"cloud storage is not configured on this server"})";
  for (const char* route : {"copy", "move", "rename"}) {
    // A call without a caller gets the same reply as one with a valid token, so the missing
    // configuration is reported before sign-in is checked. The incomplete body below still gives
    // 422, which puts decoding ahead of both.
    EXPECT_EQ(post(route, "", R"({"from":"a","to":"b"})").body, off) << route;
    EXPECT_EQ(post(route, "ann", R"({"from":"a","to":"b"})").body, off) << route;
    EXPECT_EQ(post(route, "", R"({"from":"a"})").status, 422) << route;
  }
}

TEST_F(CloudCopy, ACopyBooksWhatItAddsAndSettlesWhatItReplaced) {
  start();
  seed_usage("bo", 100, 10);
  store("bo", "a.txt", "12345");
  store("bo", "b.txt", "12");
  EXPECT_EQ(post("copy", "bo", R"({"from":"a.txt","to":"b.txt","overwrite":true})").body,
            R"({"bytes":5,"count":1,"ok":true})");
  EXPECT_EQ(size_at("bo", "b.txt"), 5);
  // 100 + 5 for the copy - 2 for the old `b.txt` = 103. The object count stays at 10 because one
  // object took the place of another.
  EXPECT_EQ(usage("bo"), totals(103, 10));
  EXPECT_TRUE(log.has("cloud_copy"));

  // Folders merge: the same name is replaced, the rest added, markers copied but never counted.
  store("bo", "x/1", "1");
  store("bo", "x/2", "22");
  store("bo", "x/.keep", "");
  store("bo", "y/1", "abcd");
  store("bo", "y/3", "333");
  // The reply counts what was copied, 1 + 2 bytes in two files, whether or not something was
  // replaced. The marker is copied as well but adds neither bytes nor a count.
  EXPECT_EQ(post("copy", "bo", R"({"from":"x","to":"y","dir":true,"overwrite":true})").body,
            R"({"bytes":3,"count":2,"ok":true})");
  EXPECT_EQ(size_at("bo", "y/1"), 1);
  EXPECT_EQ(size_at("bo", "y/2"), 2);
  EXPECT_EQ(size_at("bo", "y/3"), 3);
  EXPECT_EQ(size_at("bo", "y/.keep"), 0);
  // `y/1` had 4 bytes and is replaced, `y/2` is new, so 103 + 3 - 4 = 102 bytes and one object
  // more. `y/3` has no counterpart in `x` and is left alone.
  EXPECT_EQ(usage("bo"), totals(103 + 3 - 4, 11));

  store("bo", "only/.keep", "");
  EXPECT_EQ(post("copy", "bo", R"({"from":"only","to":"only2","dir":true})").body, R"({"bytes":0,"count":0,"ok":true})");
  EXPECT_EQ(size_at("bo", "only2/.keep"), 0);
  EXPECT_EQ(usage("bo"), totals(102, 11));
}

TEST_F(CloudCopy, TheAllowanceIsCheckedToTheByte) {
  start();
  // Taken from the plan table, so the test still holds when the allowance changes. With 5 bytes
  // free, the six-byte copy is refused and must leave nothing booked, or the four-byte copy after
  // it would not fit.
  const auto limit = static_cast<std::int64_t>(plan_limits(cloud(), Plan::Premium).storage_bytes);
  seed_usage("cy", limit - 5, 1);
  store("cy", "four", "1234");
  store("cy", "six", "123456");
  store("cy", "zero", "");
  const auto over = post("copy", "cy", R"({"from":"six","to":"six2"})");
  EXPECT_EQ(over.status, 507);
  EXPECT_EQ(size_at("cy", "six2"), -1);
  EXPECT_EQ(post("copy", "cy", R"({"from":"four","to":"four2"})").status, 200);
  EXPECT_EQ(usage("cy"), totals(limit - 1, 2));
  sql("UPDATE cloud_usage SET bytes = " + std::to_string(limit + 1) + " WHERE user_sub = 'cy'");
  // An account already one byte over its allowance is refused even a copy of zero bytes: the check
  // looks at the resulting total, not just at what is added.
  EXPECT_EQ(post("copy", "cy", R"({"from":"zero","to":"zero2"})").status, 507);
  EXPECT_EQ(usage("cy"), totals(limit + 1, 2));
}

TEST_F(CloudCopy, PlanBytesBeyondWhatCanBeBookedAreRefused) {
  // The copy limit is raised to the largest 64-bit value so that the size check does not refuse
  // first and the request reaches the sum.
  start({.faulty_store = true, .env = {{"QUARN_CLOUD_COPY_MAX_BYTES", "18446744073709551615"}}});
  store("di", "huge/1", "1");
  store("di", "huge/2", "2");
  // Each size, 2^62 + 1, fits a signed 64-bit number, but two of them make 2^63 + 2, past the
  // maximum of 2^63 - 1. The sum must be caught before it is booked; the account then has no row
  // at all.
  store_faults().listed_size = (std::uint64_t(1) << 62) + 1;
  EXPECT_EQ(post("copy", "di", R"({"from":"huge","to":"h2","dir":true})").body, R"({"error":"size is out of range"})");
  EXPECT_EQ(size_at("di", "h2/1"), -1);
  EXPECT_EQ(usage("di"), totals(-1, -1));
}

TEST_F(CloudCopy, ACopyFailingPartWayRemovesWhatItCreated) {
  start({.faulty_store = true});
  seed_usage("ed", 100, 10);
  store("ed", "x/1", "1");
  store("ed", "x/2", "22");
  store("ed", "x/3", "333");
  store("ed", "x/4", "4444");
  // Objects are copied in name order, so the third copy is `x/3`. By then `y/1` and `y/2` exist
  // and have to be removed again, and `x/4` is not reached. The whole booking is given back,
  // leaving 100 bytes and 10 objects.
  store_faults().fail_nth(Op::Copy, 3);
  const auto a = post("copy", "ed", R"({"from":"x","to":"y","dir":true,"overwrite":true})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, R"({"error":"copy failed","failed":"x/3"})");
  EXPECT_TRUE(log.has("cloud_copy_error"));
  EXPECT_TRUE(log.has("copy x/3: injected fault"));
  for (const char* path : {"y/1", "y/2", "y/3", "y/4"}) EXPECT_EQ(size_at("ed", path), -1) << path;
  EXPECT_EQ(usage("ed"), totals(100, 10));

  // An object replaced before the failure keeps the new content, and its net change stays booked.
  store("ed", "y/1", "123456789");
  store_faults().fail_nth(Op::Copy, 3);
  EXPECT_EQ(post("copy", "ed", R"({"from":"x","to":"y","dir":true,"overwrite":true})").status, 500);
  EXPECT_EQ(size_at("ed", "y/1"), 1);
  EXPECT_EQ(size_at("ed", "y/2"), -1);
  // `y/1` went from 9 bytes to 1 and cannot be restored, so 100 + 1 - 9 = 92 stays booked with the
  // count unchanged. `y/2` was new, is removed and costs nothing.
  EXPECT_EQ(usage("ed"), totals(100 + 1 - 9, 10));

  // A failed probe of the destination (the third head: source, free destination, then the probe)
  // is a failure of that item too.
  store_faults().fail_nth(Op::Head, 3);
  // The fault has to be armed directly before this request: a `size_at` in between would do a
  // `head` on the same store and use up one of the three.
  EXPECT_EQ(post("copy", "ed", R"({"from":"x/1","to":"z"})").body, R"({"error":"copy failed","failed":"x/1"})");
  EXPECT_EQ(size_at("ed", "z"), -1);
  EXPECT_EQ(usage("ed"), totals(92, 10));
}

TEST_F(CloudCopy, CopiesAndUploadsRaceForLastBytes) {
  start();
  const auto limit = static_cast<std::int64_t>(plan_limits(cloud(), Plan::Premium).storage_bytes);
  // 40 bytes are free and sixteen racers want 10 each, so exactly four may pass, in any mix of
  // copies and upload bookings. Reading the total and writing it in separate steps would let more
  // through. The last winner fills the allowance exactly, which is allowed.
  seed_usage("fi", limit - 40, 1);
  store("fi", "ten", "0123456789");
  std::atomic<int> passed = 0;
  std::vector<std::thread> racers;
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value because the loop goes on changing it while the thread runs; each
    // copy needs a destination of its own or it would be refused as existing.
    racers.emplace_back([&, i] {
      if (post("copy", "fi", fmt::format(R"({{"from":"ten","to":"c{}"}})", i)).status == 200) ++passed;
    });
    racers.emplace_back([&] {
      const CloudLimits limits = plan_limits(cloud(), Plan::Premium);
      if (on_hub(reserve_upload_quota(cloud(), "fi", Plan::Premium, limits, traffic_month(), 10))) ++passed;
    });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(passed.load(), 4);
  EXPECT_EQ(usage("fi").first, limit);
}

TEST_F(CloudCopy, AMoveTakesEveryObjectAndSettlesWhatItReplaced) {
  start();
  seed_usage("gu", 100, 10);
  store("gu", "x/1", "0123456789");
  store("gu", "x/s/2", "01234");
  store("gu", "x/.keep", "");
  store("gu", "x/s/.keep", "");
  // The two markers move with the folder but are not in the count: 10 + 5 bytes, two files. A move
  // onto free paths leaves the totals as they were.
  EXPECT_EQ(post("move", "gu", R"({"from":"x","to":"y","dir":true})").body, R"({"bytes":15,"count":2,"ok":true})");
  // Compared with 0 and not with a positive size, because the moved markers are empty; -1 would
  // mean missing.
  for (const char* path : {"y/1", "y/s/2", "y/.keep", "y/s/.keep"}) EXPECT_GE(size_at("gu", path), 0) << path;
  EXPECT_EQ(size_at("gu", "x/1"), -1);
  EXPECT_TRUE(log.has(R"("event":"cloud_move")"));
  EXPECT_TRUE(log.has(R"("count":2,"bytes":15,"dir":true)"));
  EXPECT_EQ(usage("gu"), totals(100, 10));

  // Onto a folder holding only its marker: refused without `overwrite`, merged with it, and the
  // replaced marker is no stored object.
  store("gu", "z/.keep", "");
  EXPECT_EQ(post("move", "gu", R"({"from":"y","to":"z","dir":true})").status, 409);
  EXPECT_EQ(post("move", "gu", R"({"from":"y","to":"z","dir":true,"overwrite":true})").status, 200);
  EXPECT_EQ(size_at("gu", "z/s/2"), 5);
  EXPECT_EQ(usage("gu"), totals(100, 10));

  store("gu", "a.txt", "abc");
  store("gu", "b.txt", "1234567");
  EXPECT_EQ(post("move", "gu", R"({"from":"a.txt","to":"b.txt"})").status, 409);
  EXPECT_EQ(post("move", "gu", R"({"from":"a.txt","to":"b.txt","overwrite":true})").body,
            R"({"bytes":3,"count":1,"ok":true})");
  EXPECT_EQ(size_at("gu", "b.txt"), 3);
  EXPECT_EQ(size_at("gu", "a.txt"), -1);
  // A move adds nothing and releases what it replaced: 100 - 7 = 93 bytes and one object fewer. A
  // copy over the same file would have kept the count.
  EXPECT_EQ(usage("gu"), totals(93, 9));
}

// A move that stops part-way puts back what it had moved, on either kind of store: every source
// path holds its object again and a destination that was free is free again; one that held an
// object before keeps the moved-in copy, since what it held is gone. The reply says whether all
// of it went back, and the shares and totals agree with what the store holds.
TEST_F(CloudCopy, AMoveStoppingPartWayPutsBackWhatItMoved) {
  for (const bool s3 : {false, true}) {
    SCOPED_TRACE(s3 ? "s3" : "folder");
    start({.s3_backend = s3, .faulty_store = true});
    if (IsSkipped()) return;
    // The account and its share token differ between the two passes, so the rows seeded for one
    // cannot collide with those of the other.
    const std::string sub = s3 ? "ha-s3" : "ha";
    const auto key = [&](const std::string& path) { return cloud_object_key(sub, path); };
    seed_usage(sub, 100, 10);
    store(sub, "x/1", "1");
    store(sub, "x/2", "22");
    store(sub, "x/3", "333");
    store(sub, "x/.keep", "");
    store(sub, "y/2", "old-two");
    sql("INSERT INTO cloud_shares (token, owner_sub, path, created_at) VALUES ('t-" + sub + "', '" + sub + "', 'x', 0)");
    // Names sort as `.keep`, `1`, `2`, `3`, so three objects have moved when `x/3` is refused. The
    // way back starts from keys under `y/`, which are not refused, so it succeeds.
    store_faults().refused_sources = {key("x/3")};
    const auto a = post("move", sub, R"({"from":"x","to":"y","dir":true,"overwrite":true})");
    EXPECT_EQ(a.status, 500);
    // `moved` counts what is still at the new path after the undo, hence 0, although objects had
    // been moved before the failure.
    EXPECT_EQ(a.body, R"({"error":"move failed","failed":"x/3","moved":0,"rolledBack":true})");
    EXPECT_TRUE(log.has("rename x/3: injected fault"));
    struct Where {
      std::string path;
      std::int64_t size;
    };
    // `x/2` and `y/2` both hold the two new bytes: the source is restored while the copy stays,
    // since the seven bytes of `old-two` no longer exist. `y/.keep` was free before and is free
    // again.
    const Where after_undo[] = {{"x/1", 1},  {"x/2", 2},  {"x/3", 3},  {"x/.keep", 0},
                                {"y/1", -1}, {"y/2", 2},  {"y/3", -1}, {"y/.keep", -1}};
    for (const auto& w : after_undo) EXPECT_EQ(size_at(sub, w.path), w.size) << w.path;
    EXPECT_EQ(sql("SELECT path FROM cloud_shares WHERE token = 't-" + sub + "'")[0][0].as<std::string>(), "x");
    // The old y/2 went, the copy that took its place stays.
    EXPECT_EQ(usage(sub), totals(100 - 7 + 2, 10));

    // What cannot be put back stays at the new path, and the reply counts it.
    store_faults().refused_sources = {key("x/3"), key("z/1")};
    const auto b = post("move", sub, R"({"from":"x","to":"z","dir":true})");
    EXPECT_EQ(b.body, R"({"error":"move failed","failed":"x/3","moved":1,"rolledBack":false})");
    EXPECT_TRUE(log.has("cloud_move_undo_error"));
    const Where stranded[] = {{"x/1", -1}, {"z/1", 1}, {"x/2", 2}, {"z/2", -1}, {"x/.keep", 0}, {"z/.keep", -1}};
    for (const auto& w : stranded) EXPECT_EQ(size_at(sub, w.path), w.size) << w.path;
    // The stranded object changed its path and not its size, so the totals stay at the 95 bytes
    // left by the first failure.
    EXPECT_EQ(usage(sub), totals(95, 10));
    store_faults().refused_sources.clear();
  }
}

// A rename whose copy landed while its source stayed: the source is whole, so a copy on a free
// destination goes again; one that replaced an object stays and is booked, the one it replaced
// released (with an equal size before, nothing tells the two apart).
TEST_F(CloudCopy, ARenameWhoseSourceStayedTakesBackItsCopy) {
  start({.faulty_store = true});
  seed_usage("hb", 100, 10);
  store("hb", "x/3", "333");
  struct Case {
    std::string old_content;  // at the destination before; empty: nothing there
    std::int64_t size_after;
    std::pair<std::int64_t, std::int64_t> after;
  };
  // The totals run on from case to case. The first copy is removed and 100 stays; the second
  // replaces 5 bytes with 3 and gives 98; the third replaces 3 with 3, so 98 stands.
  const Case cases[] = {
      {"", -1, totals(100, 10)},
      {"12345", 3, totals(100 + 3 - 5, 10)},
      {"abc", 3, totals(98, 10)},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string dest = "o" + std::to_string(i);
    if (!c.old_content.empty()) store("hb", dest, c.old_content);
    store_faults().half_rename_of = cloud_object_key("hb", "x/3");
    const auto b = post("rename", "hb", fmt::format(R"({{"from":"x/3","to":"{}"}})", dest));
    EXPECT_EQ(b.body, R"({"error":"move failed","failed":"x/3","moved":0,"rolledBack":true})") << dest;
    EXPECT_EQ(size_at("hb", "x/3"), 3) << dest;
    EXPECT_EQ(size_at("hb", dest), c.size_after) << dest;
    EXPECT_EQ(usage("hb"), c.after) << dest;
  }
}

TEST_F(CloudCopy, AMoveRewritesTheOwnersActivePaths) {
  start();
  for (const char* path : {"docs/report.pdf", "docs/in/p.bin", "docs2/x", "a_b/1", "axb/1", "other"})
    store("ivy", path, "1");
  store("zed", "docs/z", "1");
  // Each share tests one limit of the rewrite: `s2` is revoked, `s3` merely begins with the same
  // letters as `docs`, and `s4` belongs to another account. `s5` guards the underscore, which
  // matches any character in an SQL LIKE pattern: moving `a_b` must not catch `axb/1`.
  sql(R"(INSERT INTO cloud_shares (token, owner_sub, path, created_at, revoked) VALUES
         ('s1', 'ivy', 'docs/report.pdf', 0, false), ('s2', 'ivy', 'docs/report.pdf', 0, true),
         ('s3', 'ivy', 'docs2', 0, false), ('s4', 'zed', 'docs', 0, false), ('s5', 'ivy', 'axb/1', 0, false),
         ('s6', 'ivy', 'a_b/1', 0, false))");
  // Here the path is the moved folder itself, not something below it, and has to change as well.
  // The revoked portal keeps its old path.
  sql(R"(INSERT INTO cloud_portals (token, owner_sub, name, dest_path, max_package_bytes, max_daily_bytes, created_at,
         revoked) VALUES ('p1', 'ivy', 'n', 'docs', 1, 1, 0, false), ('p2', 'ivy', 'n', 'docs', 1, 1, 0, true))");
  // `k2` came through the same portal but names another owner, so it must stay: the rewrite goes
  // by the row's own owner and not by the portal's.
  sql(R"(INSERT INTO cloud_packages (id, portal_token, owner_sub, grant_token, grant_expires_at, folder,
         declared_files, declared_bytes, created_at) VALUES ('k1', 'p1', 'ivy', 'g', 0, 'docs/in', 1, 1, 0),
         ('k2', 'p1', 'zed', 'g', 0, 'docs/in', 1, 1, 0))");
  EXPECT_EQ(post("move", "ivy", R"({"from":"docs","to":"arch/docs","dir":true})").status, 200);
  EXPECT_EQ(post("move", "ivy", R"({"from":"a_b","to":"c","dir":true})").status, 200);
  auto one = [this](const std::string& q) { return sql(q)[0][0].as<std::string>(); };
  struct Case {
    std::string query, path;
  };
  const Case cases[] = {
      {"SELECT path FROM cloud_shares WHERE token = 's1'", "arch/docs/report.pdf"},
      {"SELECT path FROM cloud_shares WHERE token = 's2'", "docs/report.pdf"},
      {"SELECT path FROM cloud_shares WHERE token = 's3'", "docs2"},
      {"SELECT path FROM cloud_shares WHERE token = 's4'", "docs"},
      {"SELECT path FROM cloud_shares WHERE token = 's5'", "axb/1"},
      {"SELECT path FROM cloud_shares WHERE token = 's6'", "c/1"},
      {"SELECT dest_path FROM cloud_portals WHERE token = 'p1'", "arch/docs"},
      {"SELECT dest_path FROM cloud_portals WHERE token = 'p2'", "docs"},
      {"SELECT folder FROM cloud_packages WHERE id = 'k1'", "arch/docs/in"},
      {"SELECT folder FROM cloud_packages WHERE id = 'k2'", "docs/in"},
  };
  for (const auto& c : cases) EXPECT_EQ(one(c.query), c.path) << c.query;
}

TEST_F(CloudCopy, ARenameReplacesTheDestinationAndFollowsActiveShares) {
  start();
  seed_usage("jo", 100, 10);
  store("jo", "docs/a.txt", "12345");
  store("jo", "docs/b.txt", "12");
  store("jo", "docs/.keep", "");
  sql(R"(INSERT INTO cloud_shares (token, owner_sub, path, created_at, revoked) VALUES
         ('r1', 'jo', 'docs/a.txt', 0, false), ('r2', 'jo', 'docs/a.txt', 0, true),
         ('r3', 'jo', 'docs/a.txt.bak', 0, false))");
  // The body is a pair of from and to. The existing `b.txt` is replaced without any `overwrite`,
  // and its 2 bytes and one object are released: 98 and 9.
  EXPECT_EQ(post("rename", "jo", R"(["docs/a.txt","docs/b.txt"])").body, R"({"bytes":5,"count":1,"ok":true})");
  EXPECT_EQ(size_at("jo", "docs/b.txt"), 5);
  EXPECT_EQ(size_at("jo", "docs/a.txt"), -1);
  EXPECT_EQ(usage("jo"), totals(98, 9));
  auto path_of = [this](const std::string& token) {
    return sql("SELECT path FROM cloud_shares WHERE token = '" + token + "'")[0][0].as<std::string>();
  };
  EXPECT_EQ(path_of("r1"), "docs/b.txt");
  EXPECT_EQ(path_of("r2"), "docs/a.txt");
  // `docs/a.txt.bak` starts with the renamed path but is a different file, so its share must not
  // follow.
  EXPECT_EQ(path_of("r3"), "docs/a.txt.bak");
  EXPECT_EQ(post("rename", "jo", R"({"from":"docs","to":"d2"})").body, R"({"error":"no such file"})");
  // A marker can be renamed by its full name, but it counts as no object and no bytes, in the
  // reply and in the totals alike.
  EXPECT_EQ(post("rename", "jo", R"({"from":"docs/.keep","to":"d2/.keep"})").body, R"({"bytes":0,"count":0,"ok":true})");
  EXPECT_EQ(usage("jo"), totals(98, 9));
}

TEST_F(CloudCopy, RenamesOnS3AreACopyThenADelete) {
  start({.s3_backend = true});
  if (IsSkipped()) return;
  seed_usage("ke", 100, 10);
  store("ke", "f/a", "abc");
  store("ke", "f/b", "wxyz");
  EXPECT_EQ(post("rename", "ke", R"({"from":"f/a","to":"f/b"})").status, 200);
  EXPECT_EQ(size_at("ke", "f/b"), 3);
  EXPECT_EQ(size_at("ke", "f/a"), -1);
  // The rename left `f/b` as the single object in the folder, so the move reports 3 bytes and one
  // file.
  EXPECT_EQ(post("move", "ke", R"({"from":"f","to":"g","dir":true})").body, R"({"bytes":3,"count":1,"ok":true})");
  EXPECT_EQ(post("copy", "ke", R"({"from":"g","to":"h","dir":true})").body, R"({"bytes":3,"count":1,"ok":true})");
  EXPECT_EQ(size_at("ke", "g/b"), 3);
  EXPECT_EQ(size_at("ke", "h/b"), 3);
  // The rename released 4 bytes and one object, giving 96 and 9; the move changed nothing; the
  // copy added 3 bytes and one object, giving 99 and 10.
  EXPECT_EQ(usage("ke"), totals(100 - 4 + 3, 10));
}

}  // namespace
}  // namespace quarn::hub::testing
