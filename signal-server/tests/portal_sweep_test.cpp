// The retention sweeper against PostgreSQL and the folder store behind a FaultyObjectStore, with
// the portal clock and the upload table's clock held by the test: one pass at a time over packages
// sent through the uploader's routes or written into the tables, the sends it purges, the events it
// logs, and the schedule of its passes under a clock the test drives.
#include "signal-server/portal/portal_sweep.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "signal-server/cloud/cloud_db.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/share/cloud_send.hpp"
#include "signal-server/tests/portal_package_fixture.hpp"

namespace quarn::hub::testing {
namespace {

namespace asio = boost::asio;
using Op = quarn::testing::FaultyObjectStore::Op;

std::string summary_text(int abandoned, int deleted, int emptied, int anonymised) {
  return fmt::format(R"("event":"cloud_portal_sweep","abandoned":{},"deleted":{},"emptied":{},"anonymised":{})",
                     abandoned, deleted, emptied, anonymised);
}

class Sweep : public PortalUpload {
 protected:
  void start(CloudHubOptions options = {}) {
    PortalUpload::start(std::move(options));
    cloud().uploads->now = [this] { return now(); };
    token = add_portal();
  }
  void pass() { on_hub(cloud_sweep(std::shared_ptr<const CloudConfig>(state->cloud_store))); }

  struct Row {
    std::string status = "abandoned";
    std::optional<std::string> folder;
    int files = 0;
    std::int64_t grant_expires_at = 0;
    std::int64_t created_at = 0;
    std::optional<std::string> client_ip;
  };
  // A package row with one declared file.
  std::string add(const Row& r) {
    const std::string id = random_hex_id();
    sql(fmt::format("INSERT INTO cloud_packages (id, portal_token, owner_sub, grant_token, grant_expires_at, status, "
                    "folder, files, declared_files, declared_bytes, created_at, client_ip) VALUES ('{}', '{}', '{}', "
                    "'g', {}, '{}', {}, {}, 1, 1, {}, {})",
                    id, token, OWNER, r.grant_expires_at, r.status, literal(r.folder), r.files, r.created_at,
                    literal(r.client_ip)));
    sql("INSERT INTO cloud_package_files (package_id, path, size) VALUES ('" + id + "', 'a', 1)");
    return id;
  }
  // status|error|declared file rows, or "gone".
  std::string state_of(const std::string& id) {
    const auto r = sql("SELECT concat_ws('|', status, coalesce(error, '-'), (SELECT count(*) FROM cloud_package_files "
                       "WHERE package_id = k.id)) FROM cloud_packages k WHERE id = '" +
                       id + "'");
    return r.empty() ? "gone" : r[0][0].as<std::string>();
  }
  std::string ip_of(const std::string& id) {
    const auto r = sql("SELECT coalesce(client_ip, '-') FROM cloud_packages WHERE id = '" + id + "'");
    return r.empty() ? "gone" : r[0][0].as<std::string>();
  }
  // The captured line that holds `piece`, empty when none does.
  std::string line_with(const std::string& piece) {
    const std::string text = log.text();
    const auto at = text.find(piece);
    if (at == std::string::npos) return {};
    const auto begin = text.rfind('\n', at);
    const auto from = begin == std::string::npos ? 0 : begin + 1;
    return text.substr(from, text.find('\n', at) - from);
  }
  void put(const std::string& key) { ASSERT_TRUE(on_hub(cloud().object_store->put(key, "x"))); }
  bool exists(const std::string& key) { return on_hub(cloud().object_store->head(key)).has_value(); }
  std::string folder_key(const std::string& folder) { return cloud_object_key(OWNER, folder) + "/"; }
  std::size_t in_log(const std::string& piece) {
    const std::string text = log.text();
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
  }
  std::int64_t scalar(const std::string& query) { return sql(query)[0][0].as<std::int64_t>(); }

  std::string token;
};

TEST_F(Sweep, AHalfSentPackageIsAbandonedItsUploadDiscardedAndAnEmptyOneRemoved) {
  start();
  const Package kept = create(token, {{"a.txt", 5}, {"big.bin", 16 * MIB}});
  const Package empty = create(token, {{"big.bin", 16 * MIB}});
  ASSERT_EQ(request("PUT", fmt::format("/storage/p/{}/file?pkg={}&grant={}&path=a.txt", token, kept.id, kept.grant),
                    "hello")
                .status,
            200);
  std::vector<std::string> uploads;
  for (const Package& p : {kept, empty}) {
    const std::string id = upload_id(init(token, p, "big.bin", 16 * MIB));
    ASSERT_FALSE(id.empty());
    for (const char* n : {"0", "1"}) ASSERT_EQ(part(token, p, id, n, pattern(4 * MIB, 'p')).status, 200);
    uploads.push_back(id);
  }
  const std::string kept_folder = folder_of(kept);
  const std::string empty_folder = folder_of(empty);
  const std::string usage = fmt::format("SELECT bytes FROM cloud_usage WHERE user_sub = '{}'", OWNER);
  const std::string ingress = fmt::format("SELECT sum(ingress) FROM cloud_traffic WHERE user_sub = '{}'", OWNER);
  const std::int64_t used = scalar(usage);
  const std::int64_t received = scalar(ingress);
  ASSERT_TRUE(exists(folder_marker_key(OWNER, empty_folder)));

  // The grant ends a day after creation; the uploads have been idle for as long.
  clock.advance(std::chrono::hours(24));
  pass();
  for (const std::string& id : uploads) {
    std::lock_guard lock(cloud().uploads->mutex);
    EXPECT_FALSE(cloud().uploads->uploads.contains(id));
  }
  // The staged parts go in a discard of their own; it logs when it is done.
  while (in_log(R"("event":"cloud_upload_swept")") < 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  for (const std::string& id : uploads)
    for (std::uint32_t n : {0u, 1u}) EXPECT_FALSE(exists(staged_part_key(OWNER, id, n))) << id << " " << n;
  EXPECT_EQ(scalar(usage), used - static_cast<std::int64_t>(32 * MIB));
  // What arrived stays in the month; the rest of each booking comes back.
  EXPECT_EQ(scalar(ingress), received - static_cast<std::int64_t>(16 * MIB));

  EXPECT_EQ(state_of(kept.id), "abandoned|no activity for 24 hours|2");
  EXPECT_EQ(stored_bytes(kept_folder + "/a.txt"), "hello");
  EXPECT_TRUE(exists(folder_marker_key(OWNER, kept_folder)));
  EXPECT_EQ(state_of(empty.id), "gone");
  EXPECT_EQ(scalar("SELECT count(*) FROM cloud_package_files WHERE package_id = '" + empty.id + "'"), 0);
  EXPECT_FALSE(exists(folder_marker_key(OWNER, empty_folder)));
  EXPECT_EQ(in_log(summary_text(2, 0, 1, 0)), 1u);
}

TEST_F(Sweep, EachPackageOfThePassTableEndsAsItsStateSays) {
  start();
  const std::int64_t t = now();
  struct Case {
    std::string what;
    Row row;
    std::vector<std::string> objects;  // under the package folder, besides the marker
    bool marker = true;
    std::string after;  // "gone" or the row's state
    bool marker_after = false;
    std::string ip_after = "-";  // of a row that stays
  };
  const std::string LEFT = "abandoned|-|1";
  const std::vector<Case> cases = {
      {"grant ending now, no folder", {.status = "uploading", .grant_expires_at = t}, {}, false, "gone"},
      {"grant ending next second", {.status = "uploading", .grant_expires_at = t + 1}, {}, false, "uploading|-|1"},
      {"complete without a folder", {.status = "complete", .grant_expires_at = t + 99}, {}, false, "gone"},
      {"grant ending now, a folder", {.status = "uploading", .folder = "Inbox/Now", .grant_expires_at = t}, {}, true,
       "gone"},
      // Beside a folder whose name starts with its own.
      {"only the marker", {.folder = "Inbox/Invoices"}, {}, true, "gone"},
      {"a longer name with a file", {.folder = "Inbox/Invoices2"}, {"x.txt"}, true, LEFT, true},
      {"the marker and a subfolder", {.folder = "Inbox/Deep"}, {"d/x.txt"}, true, LEFT, true},
      {"a file without a marker", {.folder = "Inbox/Loose"}, {"x.txt"}, false, LEFT},
      {"no marker at all", {.folder = "Inbox/Bare"}, {}, false, "gone"},
      {"a recorded file", {.folder = "Inbox/Recorded", .files = 1}, {}, true, LEFT, true},
      {"still uploading", {.status = "uploading", .folder = "Inbox/Busy", .grant_expires_at = t + 99}, {}, true,
       "uploading|-|1", true},
      {"address 30 days old", {.status = "complete", .folder = "Inbox/Old", .created_at = t - 2'592'000,
                               .client_ip = "2001:db8::1"}, {}, true, "complete|-|1", true, "-"},
      {"address a second younger", {.status = "complete", .folder = "Inbox/Young", .created_at = t - 2'591'999,
                                    .client_ip = "2001:db8::2"}, {}, true, "complete|-|1", true, "2001:db8::2"},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    ids.push_back(add(c.row));
    if (c.row.folder && c.marker) put(folder_marker_key(OWNER, *c.row.folder));
    for (const std::string& o : c.objects) put(folder_key(*c.row.folder) + o);
  }
  // The abandoned rows the test wrote carry no error.
  pass();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(state_of(ids[i]), c.after) << c.what;
    if (c.after != "gone") {
      EXPECT_EQ(ip_of(ids[i]), c.ip_after) << c.what;
    }
    if (c.row.folder) {
      EXPECT_EQ(exists(folder_marker_key(OWNER, *c.row.folder)), c.marker_after) << c.what;
    }
  }
  // abandoned: the two expired grants; deleted: the folderless two; emptied: the marker-only
  // folder, the expired one with a folder and the bare one; anonymised: the 30-day-old address.
  EXPECT_EQ(in_log(summary_text(2, 2, 3, 1)), 1u);
  EXPECT_FALSE(log.has("cloud_package_sweep_error"));
  EXPECT_FALSE(log.has("cloud_portal_sweep_skipped"));

  // The kept folders are looked at again, and a pass that changes nothing says nothing.
  const std::size_t lists = faults->calls(Op::List);
  pass();
  EXPECT_EQ(faults->calls(Op::List), lists + 3);
  EXPECT_EQ(in_log(R"("event":"cloud_portal_sweep")"), 1u);
}

TEST_F(Sweep, AFailingStoreOrAnOpenUploadKeepsThePackage) {
  start();
  const std::string marker_fails = add({.folder = "Inbox/A"});
  const std::string listing_fails = add({.folder = "Inbox/B"});
  const std::string uploading = add({.folder = "Inbox/C"});
  for (const char* f : {"Inbox/A", "Inbox/B", "Inbox/C"}) put(folder_marker_key(OWNER, f));
  faults->fail_key(folder_marker_key(OWNER, "Inbox/A"), Error(ErrorKind::Io, "disk on fire"));
  faults->fail_key(folder_key("Inbox/B"));
  {
    std::lock_guard lock(cloud().uploads->mutex);
    PendingUpload u;
    u.package = uploading;
    u.owner = OWNER;
    u.last_activity = now();
    u.size = 1;
    cloud().uploads->uploads.emplace("u-" + uploading, std::move(u));
  }
  pass();
  for (const std::string& id : {marker_fails, listing_fails, uploading}) EXPECT_EQ(state_of(id), "abandoned|-|1");
  EXPECT_EQ(in_log(R"("event":"cloud_package_sweep_error","reason":")" + marker_fails + R"(: disk on fire")"), 1u);
  EXPECT_EQ(in_log(R"("event":"cloud_package_sweep_error")"), 1u);
  EXPECT_FALSE(log.has(R"("event":"cloud_portal_sweep")"));

  // Once the store works and the upload has gone, all three go.
  faults->clear_faults();
  {
    std::lock_guard lock(cloud().uploads->mutex);
    cloud().uploads->uploads.clear();
  }
  pass();
  for (const std::string& id : {marker_fails, listing_fails, uploading}) EXPECT_EQ(state_of(id), "gone");
  EXPECT_EQ(in_log(summary_text(0, 0, 3, 0)), 1u);
}

TEST_F(Sweep, BacklogsDrainTwoHundredAPass) {
  start();
  const std::int64_t t = now();
  sql(fmt::format("INSERT INTO cloud_packages (id, portal_token, owner_sub, grant_token, grant_expires_at, status, "
                  "folder, declared_files, declared_bytes, created_at) SELECT md5(i::text), '{}', '{}', 'g', 0, "
                  "'abandoned', 'Inbox/p' || i, 1, 1, 0 FROM generate_series(1, 250) AS i",
                  token, OWNER));
  sql(fmt::format("INSERT INTO cloud_sends (id, owner_sub, created_at, expires_at) SELECT md5('s' || i), '{}', 0, "
                  "{} - 1000 + i FROM generate_series(1, 250) AS i",
                  OWNER, t));
  const std::string waiting = "SELECT count(*) FROM cloud_sends WHERE purged_at IS NULL";
  pass();
  EXPECT_EQ(scalar("SELECT count(*) FROM cloud_packages"), 50);
  EXPECT_EQ(in_log(summary_text(0, 0, 200, 0)), 1u);
  // The earliest expiries first.
  EXPECT_EQ(scalar(waiting), 50);
  EXPECT_EQ(scalar(waiting + fmt::format(" AND expires_at > {}", t - 800)), 50);
  pass();
  EXPECT_EQ(scalar("SELECT count(*) FROM cloud_packages"), 0);
  EXPECT_EQ(in_log(summary_text(0, 0, 50, 0)), 1u);
  EXPECT_EQ(scalar(waiting), 0);
}

TEST_F(Sweep, SendsArePurgedOnExpiryAndTheirRowsGoSevenHoursLater) {
  start();
  const std::int64_t t = now();
  struct Send {
    std::string id;
    std::int64_t expires_at;
    std::optional<std::int64_t> purged_at;
  };
  const std::vector<Send> sends = {
      {random_hex_id(), t, std::nullopt},          // expired now: purged, row kept
      {random_hex_id(), t - 5, std::nullopt},      // its purge fails; the others go on
      {random_hex_id(), t + 1, std::nullopt},      // not yet expired
      {random_hex_id(), t - 9, t - 25'200},        // purged seven hours ago: row and files go
      {random_hex_id(), t - 9, t - 25'199},        // a second short of it
  };
  for (const Send& s : sends) {
    sql(fmt::format("INSERT INTO cloud_sends (id, owner_sub, created_at, expires_at, purged_at) VALUES ('{}', '{}', "
                    "0, {}, {})",
                    s.id, OWNER, s.expires_at, literal(s.purged_at)));
    put(send_folder_prefix(OWNER, s.id) + "f.bin");
  }
  faults->fail_key(send_folder_prefix(OWNER, sends[1].id), Error(ErrorKind::Io, "list broke"));
  // The purge stamps its own clock's time, so a row shows only whether it was purged.
  const auto row = [&](const Send& s) {
    const auto r = sql("SELECT CASE WHEN purged_at IS NULL THEN '-' ELSE 'purged' END FROM cloud_sends WHERE id = '" +
                       s.id + "'");
    return (r.empty() ? std::string("gone") : r[0][0].as<std::string>()) + "|" +
           (exists(send_folder_prefix(OWNER, s.id) + "f.bin") ? "file" : "-");
  };
  pass();
  EXPECT_EQ(row(sends[0]), "purged|-");
  EXPECT_EQ(row(sends[1]), "purged|file");
  EXPECT_EQ(row(sends[2]), "-|file");
  EXPECT_EQ(row(sends[3]), "gone|-");
  EXPECT_EQ(row(sends[4]), "purged|file");
  EXPECT_EQ(in_log(R"("event":"cloud_send_sweep_failed","error":")"), 1u);
  EXPECT_TRUE(log.has("list broke"));

  // Seven hours on, the sends purged in the first pass lose their rows, and the clean-up runs once
  // more for the one whose files stayed.
  faults->clear_faults();
  clock.advance(std::chrono::seconds(25'200));
  pass();
  EXPECT_EQ(row(sends[0]), "gone|-");
  EXPECT_EQ(row(sends[1]), "gone|-");
  EXPECT_EQ(row(sends[2]), "purged|-");
  EXPECT_EQ(row(sends[4]), "gone|-");
}

TEST_F(Sweep, AStoppedDatabaseSkipsThePortalStepsUntilItIsBack) {
  start();
  const std::string id = add({.status = "uploading", .grant_expires_at = now()});
  ASSERT_TRUE(cluster_->stop());
  // A pool whose connections are all still to be opened, as after a restart of the hub.
  cloud().db = std::make_shared<ConnectionPool>(url(), 4);
  pass();
  const std::string skipped = line_with(R"("event":"cloud_portal_sweep_skipped","reason":")");
  EXPECT_TRUE(skipped.starts_with("debug ")) << log.text();
  ASSERT_TRUE(cluster_->start()) << cluster_->start_failure();
  pass();
  EXPECT_EQ(state_of(id), "gone");
  EXPECT_EQ(in_log(summary_text(1, 1, 0, 0)), 1u);
  EXPECT_EQ(in_log(R"("event":"cloud_portal_sweep_skipped")"), 1u);
}

// The program with a period of one second: a package whose grant ran out before the start goes in
// one of its first passes.
class SweepProgram : public CloudHubFixture {};

TEST_F(SweepProgram, AShortTestPeriodRunsPassesInTheProgram) {
  sql(std::string(CLOUD_SCHEMA_SQL));
  sql("INSERT INTO cloud_portals (token, owner_sub, name, dest_path, max_package_bytes, max_daily_bytes, created_at) "
      "VALUES ('t1', 'owner', 'P', 'Inbox', 1, 1, 1)");
  sql("INSERT INTO cloud_packages (id, portal_token, owner_sub, grant_token, grant_expires_at, declared_files, "
      "declared_bytes, created_at) VALUES ('k1', 't1', 'owner', 'g', 1, 1, 1, 1)");
  HubChild hub({"-addr", "127.0.0.1:0"},
               {{"QUARN_PG", url()}, {"QUARN_CLOUD_DIR", folder.path()}, {"QUARN_TEST_CLOUD_SWEEP_SECS", "1"}});
  const std::string err = hub.wait_for_err(summary_text(1, 1, 0, 0));
  EXPECT_NE(err.find(summary_text(1, 1, 0, 0)), std::string::npos) << err;
  EXPECT_EQ(sql("SELECT count(*) FROM cloud_packages")[0][0].as<int>(), 0);
}

// A steady clock that jumps to each point the timer waits for, and passes that take the time the
// test gives them.
TEST(RetentionTimer, PassesKeepTheirScheduleAndNeverOverlap) {
  asio::io_context io;
  using TimePoint = RetentionSchedule::TimePoint;
  const TimePoint start{};
  TimePoint clock = start;
  RetentionSchedule schedule;
  schedule.now = [&] { return clock; };
  schedule.wait_until = [&](TimePoint at) -> asio::awaitable<void> {
    if (at > clock) clock = at;
    // Every wait goes through the queue, so the loop can be stopped between passes.
    co_await asio::post(io, asio::use_awaitable);
  };
  std::vector<std::int64_t> starts;
  bool running = false;
  bool overlapped = false;
  auto pass = [&]() -> asio::awaitable<void> {
    overlapped = overlapped || running;
    running = true;
    starts.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock - start).count());
    co_await asio::post(io, asio::use_awaitable);
    // The first pass takes 1,500 s.
    if (starts.size() == 1) clock += std::chrono::seconds(1500);
    running = false;
    if (starts.size() == 5) io.stop();
  };
  asio::co_spawn(io, run_retention_timer(schedule, pass), asio::detached);
  io.run();
  EXPECT_EQ(starts, (std::vector<std::int64_t>{600, 2100, 2100, 2400, 3000}));
  EXPECT_FALSE(overlapped);
}

}  // namespace
}  // namespace quarn::hub::testing
