// The storage speed probe: its payload, name and recommendation, and whole probes against a local
// folder, s3rver and the fake Drive: how the object goes up and is read back, that it is removed
// after a pass that ran out of time, and that its bytes are the generator's.

#include "s3/speed_probe.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "core/runtime.hpp"
#include "s3/storage_speedtest.hpp"
#include "tests/support/fake_google.hpp"
#include "tests/support/faulty_object_store.hpp"
#include "tests/support/process.hpp"
#include "tests/support/s3rver.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/store_reads.hpp"

namespace quarn::s3 {
namespace {

namespace asio = boost::asio;
using Op = testing::FaultyObjectStore::Op;
constexpr std::uint64_t MiB = 1024 * 1024;

TEST(ProbeParts, RecommendationsNamesAndPayload) {
  struct Case {
    std::vector<double> rates;  // levels 1, 2, 4, 8 in turn
    std::uint32_t recommended;
  };
  const Case cases[] = {
      {{100, 170, 195, 200}, 4}, {{50, 50, 50, 50}, 1}, {{0, 0, 0, 0}, 1}, {{10, 9, 26, 30}, 8}, {{}, 8},
      {{10, 19, 20, 18}, 2},
      // A rate that is not a number never qualifies, nor raises the best.
      {{NAN, 5, 5, 5}, 2}, {{NAN, NAN, NAN, NAN}, 8},
  };
  for (const auto& c : cases) {
    std::vector<ProbeSample> samples;
    const std::uint32_t levels[] = {1, 2, 4, 8};
    for (std::size_t i = 0; i < c.rates.size(); ++i) samples.push_back({levels[i], c.rates[i]});
    EXPECT_EQ(recommend_level(samples), c.recommended) << ::testing::PrintToString(c.rates);
  }
  using std::chrono::system_clock;
  EXPECT_EQ(probe_object_name(system_clock::time_point(std::chrono::nanoseconds(1234567890123456789))),
            ".quarn-autotune-1234567890123456789.tmp");
  EXPECT_EQ(probe_object_name(system_clock::time_point(std::chrono::seconds(-5))), ".quarn-autotune-0.tmp");
  EXPECT_EQ(timed_object_name(".quarn-speedtest-", system_clock::time_point(std::chrono::nanoseconds(42))),
            ".quarn-speedtest-42.tmp");
  EXPECT_EQ(timed_object_name(".quarn-speedtest-", system_clock::time_point(std::chrono::seconds(-5))),
            ".quarn-speedtest-0.tmp");
  // The generator's state runs on across pieces: any cut gives the same bytes.
  const std::string whole = ProbePayload(3 * MiB + 7).next(3 * MiB + 7);
  EXPECT_EQ(std::vector<unsigned char>(whole.begin(), whole.begin() + 8),
            (std::vector<unsigned char>{66, 233, 63, 96, 213, 22, 150, 71}));
  for (const std::size_t piece : {std::size_t(1), std::size_t(256 * 1024), std::size_t(MiB + 1)}) {
    ProbePayload payload(3 * MiB + 7);
    std::string joined;
    while (payload.left() > 0) joined += payload.next(piece);
    EXPECT_TRUE(joined == whole) << piece;
  }
}

// Notes the byte ranges read.
class RangeStore : public testing::FaultyObjectStore {
 public:
  using FaultyObjectStore::FaultyObjectStore;
  boost::asio::awaitable<Result<std::unique_ptr<ChunkStream>>> get(std::string key, std::optional<GetRange> range) override {
    {
      std::lock_guard lock(mutex_);
      if (range) lengths_.push_back(*range->last - range->first + 1);
    }
    co_return co_await FaultyObjectStore::get(std::move(key), range);
  }
  std::vector<std::uint64_t> lengths() const {
    std::lock_guard lock(mutex_);
    return lengths_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint64_t> lengths_;
};

class Probe : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(rt_.executor(), std::move(task), asio::use_future).get();
  }
  Result<StorageClient> open(Profile p, std::string secret = {}) { return run(open_storage_client(std::move(p), std::move(secret))); }
  static Profile profile(std::string provider, std::string bucket) {
    Profile p;
    p.id = "conn-probe";
    p.provider_id = std::move(provider);
    p.bucket = std::move(bucket);
    p.prefix = "tuning";
    return p;
  }
  std::vector<ObjectInfo> listed(ObjectStore& store, std::string prefix) {
    auto all = run(testing::list_objects(store, std::move(prefix)));
    return all ? std::move(*all) : std::vector<ObjectInfo>{};
  }
  Result<std::string> stored(ObjectStore& store, const std::string& key) { return run(testing::read_object(store, key)); }

  testing::TempDir dir_{"quarn-probe"};
  Runtime rt_{4};
};

TEST_F(Probe, ObjectStoresTakeTheProbeBySizeAndReadItInFourMiBRanges) {
  testing::S3rver s3rver;
  if (!s3rver.ok()) GTEST_SKIP() << s3rver.error();
  Profile s3 = profile("minio", s3rver.bucket());
  s3.endpoint = s3rver.endpoint();
  s3.access_key = testing::S3rver::access_key;
  s3.path_style = true;
  s3.allow_http = true;
  struct Case {
    std::uint64_t size;
    bool multipart;
    std::vector<std::uint64_t> ranges;  // of one pass
  };
  const Case cases[] = {
      {0, false, {}},
      {8 * MiB, false, {4 * MiB, 4 * MiB}},
      {10 * MiB, true, {4 * MiB, 4 * MiB, 2 * MiB}},
  };
  for (const auto& [p, secret] : {std::pair{s3, std::string(testing::S3rver::secret_key)},
                                  std::pair{profile("local-mount", dir_.path() + "/folder"), std::string()}}) {
    SCOPED_TRACE(p.provider_id);
    auto client = open(p, secret);
    ASSERT_TRUE(client) << client.error().message;
    auto store = std::make_shared<RangeStore>(std::get<std::shared_ptr<ObjectStore>>(client->backend));
    client->backend = std::shared_ptr<ObjectStore>(store);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.size);
      const auto puts = store->calls(Op::Put);
      const auto writers = store->calls(Op::StartMultipart);
      const auto reads = store->lengths().size();
      // The delete fails (and is ignored), so the object stays to be looked at.
      store->fail_nth(Op::Remove, 1);
      auto result = run(storage_speed_probe(*client, c.size));
      ASSERT_TRUE(result) << result.error().message;
      ASSERT_EQ(result->samples.size(), 4u);
      for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(result->samples[i].level, 1u << i);
      if (c.size == 0) {
        for (const auto& s : result->samples) EXPECT_EQ(s.bytes_per_sec, 0);
        EXPECT_EQ(result->recommended, 1u);
      }
      EXPECT_EQ(store->calls(Op::Put) - puts, c.multipart ? 0u : 1u);
      EXPECT_EQ(store->calls(Op::StartMultipart) - writers, c.multipart ? 1u : 0u);
      auto lengths = store->lengths();
      std::vector<std::uint64_t> pass(lengths.begin() + reads, lengths.end());
      std::sort(pass.begin(), pass.end(), std::greater<>());
      std::vector<std::uint64_t> expected;
      for (int i = 0; i < 4; ++i) expected.insert(expected.end(), c.ranges.begin(), c.ranges.end());
      std::sort(expected.begin(), expected.end(), std::greater<>());
      EXPECT_EQ(pass, expected);
      auto left = listed(store->inner(), "tuning/");
      ASSERT_EQ(left.size(), 1u);
      EXPECT_TRUE(left[0].key.starts_with("tuning/.quarn-autotune-")) << left[0].key;
      EXPECT_TRUE(left[0].key.ends_with(".tmp")) << left[0].key;
      auto bytes = stored(store->inner(), left[0].key);
      ASSERT_TRUE(bytes) << bytes.error().message;
      EXPECT_TRUE(*bytes == ProbePayload(c.size).next(c.size));
      ASSERT_TRUE(run(store->inner().remove(left[0].key)));
    }
    // A delete that works leaves nothing behind.
    auto result = run(storage_speed_probe(*client, MiB));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(listed(store->inner(), "tuning/").empty());
  }
}

TEST_F(Probe, AFailedUploadOrReadLeavesNothingInTheStore) {
  struct Case {
    const char* what;
    std::uint64_t size;
    std::function<void(testing::FaultyObjectStore&)> fault;
  };
  const Case cases[] = {
      {"a part that fails", 12 * MiB, [](testing::FaultyObjectStore& s) { s.fail_nth_write(2); }},
      {"a put that fails", MiB, [](testing::FaultyObjectStore& s) { s.fail_nth(Op::Put, 1); }},
      {"a read that fails", 9 * MiB, [](testing::FaultyObjectStore& s) { s.fail_nth(Op::Get, 2); }},
  };
  const std::string folder = dir_.path() + "/faults";
  auto client = open(profile("local-mount", folder));
  ASSERT_TRUE(client) << client.error().message;
  auto store = std::make_shared<testing::FaultyObjectStore>(std::get<std::shared_ptr<ObjectStore>>(client->backend));
  client->backend = std::shared_ptr<ObjectStore>(store);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.fault(*store);
    auto result = run(storage_speed_probe(*client, c.size));
    store->clear_faults();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "injected fault");
    EXPECT_TRUE(listed(store->inner(), "").empty());
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
      if (!e.is_directory()) files.push_back(e.path().string());
    EXPECT_TRUE(files.empty()) << ::testing::PrintToString(files);
  }
}

// Pauses move virtual time at once.
class InstantClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point mono_now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds) override {}
};

TEST_F(Probe, DriveTakesThePayloadInOneRequestAndAPassOutOfTimeLeavesNoFile) {
  testing::FakeGoogle google;
  ASSERT_TRUE(google.ok()) << google.error();
  testing::ScopedEnv base("QUARN_GOOGLE_API_BASE", google.base_url().c_str());
  testing::ScopedEnv id("QUARN_GDRIVE_CLIENT_ID", "fake-client.apps");
  testing::ScopedEnv secret("QUARN_GDRIVE_CLIENT_SECRET", "fake-secret");
  auto client = open(profile("google-drive", ""), google.add_grant());
  ASSERT_TRUE(client) << client.error().message;
  InstantClock clock;
  std::get<DriveClient>(client->backend).clock = &clock;
  const std::uint64_t size = 5 * MiB + 3;

  // Deletes refused three times over: the file stays, and the probe still answers.
  google.script("DELETE", "/drive/v3/files/", {{500, "no"}, {500, "no"}, {500, "no"}});
  auto result = run(storage_speed_probe(*client, size));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->samples.size(), 4u);
  auto folder = google.children("root");
  ASSERT_EQ(folder.size(), 1u);
  EXPECT_EQ(folder[0].name, "tuning");
  auto files = google.children(folder[0].id);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].name.starts_with(".quarn-autotune-"));
  EXPECT_TRUE(files[0].content == ProbePayload(size).next(size));
  const auto puts = google.requests("PUT", "/upload/drive/v3/files");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].headers.at("content-range"), fmt::format("bytes 0-{}/{}", size - 1, size));
  // Two ranges in each of the four passes.
  std::size_t media = 0;
  for (const auto& r : google.requests("GET", "/drive/v3/files/" + files[0].id)) media += r.param("alt") == "media";
  EXPECT_EQ(media, 8u);

  // A pass that does not end in time: the probe fails and its file goes.
  google.script("GET", "/drive/v3/files/", {{.silent = true}});
  ProbeLimits limits;
  limits.drive_pass = std::chrono::milliseconds(300);
  auto late = run(storage_speed_probe(*client, size, limits));
  google.release_stalls();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "autotune probe timed out");
  EXPECT_EQ(google.children(folder[0].id).size(), 1u);  // only the first probe's file
}

}  // namespace
}  // namespace quarn::s3
