// The cloud speed test against the hub program: the phases in their order, the record stored
// under the storage base URL, only the run's own objects deleted, the scratch folder gone, and a
// quota refusal part-way that stores nothing and keeps the earlier record.

#include "cloud/speedtest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "cloud/dispatch.hpp"
#include "cloud/files.hpp"
#include "cloud/store.hpp"
#include "cloud/tests/signed_in_hub.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::cloud {
namespace {

using test::SignedInHub;

// Runs the whole speed test against a live hub and checks what each run leaves behind: the phases
// it announced, the record in the local store and the objects in the test folder. The fixture
// points QUARN_CONFIG_ROOT and TMPDIR into one temporary folder, so the stored records and scratch
// files can be inspected afterwards. Where a run is refused or cancelled, an earlier record is
// stored first and the store is compared with a snapshot taken just before the run.
constexpr std::uint64_t MiB = 1048576;

class SpeedtestHubTest : public test::CloudHubTest {
 protected:
  // local_ must be set before tmp() is called, as tmp() builds on its path. The folder is created
  // here because scratch_left() iterates it, and directory_iterator throws on a folder that does
  // not exist.
  void SetUp() override {
    CloudHubTest::SetUp();
    local_ = std::make_unique<quarn::testing::TempDir>("quarn-st-hub");
    std::filesystem::create_directories(tmp());
    config_ = std::make_unique<quarn::testing::ScopedEnv>("QUARN_CONFIG_ROOT", local_->path() + "/config");
    tmpdir_ = std::make_unique<quarn::testing::ScopedEnv>("TMPDIR", tmp().c_str());
  }

  std::filesystem::path tmp() const { return std::filesystem::path(local_->path()) / "tmp"; }

  // The run's outcome and the phases it announced.
  std::pair<CloudResult<SpeedtestOutcome>, std::vector<std::string>> speedtest(const CloudClient& c, std::uint32_t streams) {
    // The callback holds its own shared pointers, so the list and its mutex live as long as any
    // copy of it does. The lock keeps the list whole if phases are announced from another thread.
    auto phases = std::make_shared<std::vector<std::string>>();
    auto guard = std::make_shared<std::mutex>();
    auto r = run(run_cloud_speedtest(c, streams, [phases, guard](std::string_view p) {
      std::lock_guard lock(*guard);
      phases->emplace_back(p);
    }));
    return {std::move(r), *phases};
  }

  // Names in the test folder; none when the hub has no such folder.
  std::vector<std::string> test_folder(const CloudClient& c) {
    std::vector<std::string> names;
    auto listed = run(cloud_list(c, std::string(SPEEDTEST_FOLDER)));
    if (listed)
      for (const auto& e : *listed) names.push_back(e.name);
    // Sorted so that comparisons do not depend on the order in which the hub lists the folder.
    std::sort(names.begin(), names.end());
    return names;
  }

  bool scratch_left() const {
    for (const auto& e : std::filesystem::directory_iterator(tmp()))
      if (e.path().filename().string().starts_with("quarn-cloud-st-")) return true;
    return false;
  }

  // Declared first so that it is destroyed last, after both overrides that name paths inside it.
  std::unique_ptr<quarn::testing::TempDir> local_;
  std::unique_ptr<quarn::testing::ScopedEnv> config_;
  std::unique_ptr<quarn::testing::ScopedEnv> tmpdir_;
};

TEST_F(SpeedtestHubTest, EveryLegRunsInOrderAndOnlyTheRunsObjectsGo) {
  // Port 0 lets the system pick a free port for the QUIC listener.
  SignedInHub hub(url(), {{"QUARN_CLOUD_QUIC_ADDR", "127.0.0.1:0"}});
  ASSERT_TRUE(hub.port) << hub.err;
  CloudClient c = hub.client();
  // A file of the user's own in the test folder, stored before.
  const std::string keep = local_->path() + "/keep.txt";
  std::ofstream(keep) << "mine";
  // With this file in place, the listing after a run tells a cleanup that deletes only its own
  // objects from one that empties the folder.
  ASSERT_TRUE(run(dispatch_upload(nullptr, keep, std::string(SPEEDTEST_FOLDER) + "/keep.txt", c)));

  struct Row {
    bool quic;
    std::uint32_t streams;
    std::vector<std::string> phases;
    std::uint32_t parallel;
  };
  // The second row asks for 0 streams, which run as 1, and without QUIC the "quic" phase is not
  // announced at all.
  const Row rows[] = {
      {true, 4, {"up1", "upn", "dn1", "dnn", "quic"}, 4},
      {false, 0, {"up1", "upn", "dn1", "dnn"}, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.quic);
    c.quic = row.quic;
    auto [r, phases] = speedtest(c, row.streams);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(phases, row.phases);
    EXPECT_TRUE(r->stored) << r->stored.error().message;
    const SpeedtestRecord& got = r->record;
    EXPECT_EQ(got.parallel, row.parallel);
    // The measured speed varies from machine to machine, so only the sizing's bounds of 2 and 32
    // MiB can be checked.
    EXPECT_GE(got.mb, 2u);
    EXPECT_LE(got.mb, 32u);
    EXPECT_GT(got.single_up_bps, 0);
    EXPECT_GT(got.parallel_up_bps, 0);
    EXPECT_GT(got.single_down_bps, 0);
    EXPECT_GT(got.parallel_down_bps, 0);
    EXPECT_EQ(got.protocol, "HTTP \u00b7 HTTP/1.1 [http1]");
    EXPECT_EQ(got.quic_up_bps.has_value(), row.quic);
    auto stored = lookup_speed_tune(c.base_url);
    ASSERT_TRUE(stored);
    // remember_speedtest stamps `at` itself, so that field is levelled before the records are
    // compared whole.
    SpeedtestRecord same = *stored;
    same.at = got.at;
    EXPECT_EQ(same, got);
    EXPECT_EQ(test_folder(c), std::vector<std::string>{"keep.txt"});
    EXPECT_FALSE(scratch_left());
  }
  EXPECT_TRUE(hub.hub->running());
}

TEST_F(SpeedtestHubTest, APlaneThatIsOffGivesNoQuicFigureAndAQuotaRefusalStoresNothing) {
  SignedInHub hub(url(), {{"QUARN_CLOUD_LIMITS", R"({"basic":[6291456,0,0]})"}});
  ASSERT_TRUE(hub.port) << hub.err;
  CloudClient c = hub.client();
  c.quic = true;
  // This hub is given no QUIC address. The phase is still announced and the run still succeeds;
  // only its figure stays empty.
  auto [r, phases] = speedtest(c, 2);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(phases, (std::vector<std::string>{"up1", "upn", "dn1", "dnn", "quic"}));
  EXPECT_FALSE(r->record.quic_up_bps);
  EXPECT_TRUE(test_folder(c).empty());

  // 6 MiB of room: the 2 MiB probe is stored, the 8 MiB one refused.
  CloudClient small = hub.client("small-user", "basic");
  const SpeedtestRecord earlier{.mb = 7, .parallel = 3, .single_up_bps = 1, .parallel_up_bps = 2};
  // Kept under the same base URL as the run's own record would be, so a wrongly stored result
  // would replace it and show up against `before`.
  ASSERT_TRUE(remember_speedtest(small.base_url, earlier));
  const auto before = load_cloud_client_store();
  auto [failed, seen] = speedtest(small, 4);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().variant, CloudError::Variant::StorageQuota) << failed.error().display();
  // Both probes belong to "up1", so a refusal of the second one ends the run before "upn" is
  // announced.
  EXPECT_EQ(seen, std::vector<std::string>{"up1"});
  EXPECT_EQ(load_cloud_client_store(), before);
  // The 2 MiB probe that did get stored is deleted as well, although the run failed.
  EXPECT_TRUE(test_folder(small).empty());
  EXPECT_FALSE(scratch_left());
  EXPECT_TRUE(hub.hub->running());
}

TEST_F(SpeedtestHubTest, ACancelledRunStopsBeforeItsNextTransferCleansUpAndStoresNothing) {
  SignedInHub hub(url());
  ASSERT_TRUE(hub.port) << hub.err;
  CloudClient c = hub.client();
  const std::string keep = local_->path() + "/keep.txt";
  std::ofstream(keep) << "mine";
  ASSERT_TRUE(run(dispatch_upload(nullptr, keep, std::string(SPEEDTEST_FOLDER) + "/keep.txt", c)));
  const SpeedtestRecord earlier{.mb = 7, .parallel = 3, .single_up_bps = 1, .parallel_up_bps = 2};
  ASSERT_TRUE(remember_speedtest(c.base_url, earlier));
  const auto before = load_cloud_client_store();

  // Raised as the parallel uploads start: they finish, the downloads never begin.
  jobs::CancelSlot cancel;
  auto phases = std::make_shared<std::vector<std::string>>();
  auto guard = std::make_shared<std::mutex>();
  auto r = run(run_cloud_speedtest(
      c, 4,
      [&, phases, guard](std::string_view p) {
        std::lock_guard lock(*guard);
        phases->emplace_back(p);
        // Cancelling from inside the callback fixes the stopping point without any timing: "upn"
        // is already recorded, and "dn1" must not follow.
        if (p == "upn") cancel.cancel();
      },
      &cancel));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled) << r.error().display();
  EXPECT_EQ(*phases, (std::vector<std::string>{"up1", "upn"}));
  EXPECT_EQ(load_cloud_client_store(), before);
  EXPECT_EQ(test_folder(c), std::vector<std::string>{"keep.txt"});
  EXPECT_FALSE(scratch_left());
}

}  // namespace
}  // namespace quarn::cloud
