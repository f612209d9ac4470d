// Upload dispatch against the hub program with its QUIC plane: which lane a file takes at the
// 16 MiB threshold under each switch and stored speed record (with the debug lines that say so),
// one request for one-stream callers, a plane refusal that ends the upload, a plane that is off
// leading to multipart, the whole-file progress, and small files of every size stored byte for byte
// over each lane.

#include "cloud/dispatch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "cloud/download.hpp"
#include "cloud/files.hpp"
#include "cloud/quic_upload.hpp"
#include "cloud/speedtest.hpp"
#include "cloud/store.hpp"
#include "cloud/tests/cloud_fixture.hpp"
#include "cloud/tests/signed_in_hub.hpp"
#include "core/tests/notice_capture.hpp"
#include "tests/support/nghttpx.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::cloud {
namespace {

using test::SignedInHub;
using Seen = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

constexpr std::uint64_t MiB = 1048576;

// The "dispatch: " and "multipart: " lines of what went to standard error.
std::vector<std::string> lane_lines(const std::string& err) {
  // Lines with other prefixes are dropped. A multipart line is cut to the bare word, so a test can
  // compare whole vectors without knowing the plan details that line carries.
  std::vector<std::string> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("dispatch: ")) out.push_back(line);
    else if (line.starts_with("multipart: ")) out.push_back("multipart");
  return out;
}

// Uploads here run through dispatch(), which gives the result together with the lane lines. Tests
// then check that lane choice against what the hub lists, so a wrong lane and a wrong stored file
// show up separately.
class DispatchHubTest : public test::CloudHubTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first, and the folder before the variable, since the config
    // root's value is built from the folder's path.
    CloudHubTest::SetUp();
    local_ = std::make_unique<quarn::testing::TempDir>("quarn-dispatch-hub");
    config_ = std::make_unique<quarn::testing::ScopedEnv>("QUARN_CONFIG_ROOT", local_->path() + "/config");
  }

  // EXPECT and not ASSERT, because gtest's fatal checks return without a value and can't be used
  // in a function that returns one. A failed write is recorded, and the path is still returned.
  std::string zero_file(const std::string& name, std::uint64_t size) {
    const std::string path = local_->path() + "/" + name;
    EXPECT_TRUE(run(write_zero_file(path, size)));
    return path;
  }

  // The upload's result and its lane lines, debugging on.
  std::pair<CloudResult<void>, std::vector<std::string>> dispatch(const CloudClient& c, const std::string& path,
                                                                  const std::string& remote, Seen* seen = nullptr) {
    // Lives until dispatch() returns, so the lane lines are switched on for this upload and the
    // variable's scope doesn't reach the caller.
    quarn::testing::ScopedEnv debug("QUARN_CLOUD_QUIC_DEBUG", "1");
    std::shared_ptr<const UploadProgress> progress;
    // Without a vector to fill, progress stays null and the upload runs with no callback. With
    // one, the callback keeps a raw pointer, so the caller's vector has to outlive the run.
    if (seen)
      progress = std::make_shared<const UploadProgress>([seen](std::uint64_t d, std::uint64_t t) { seen->emplace_back(d, t); });
    quarn::test::NoticeCapture notices;
    // The upload has to finish before take() is called below, otherwise the captured text would
    // lack its last lines, such as "dispatch: QUIC done".
    auto r = run(dispatch_upload(progress, path, remote, c));
    return {std::move(r), lane_lines(notices.take())};
  }

  // The size comes from a listing of the folder, so it is the hub's own view and not the local
  // file's. A failed listing and a name that isn't listed both give nullopt.
  std::optional<std::uint64_t> stored_size(const CloudClient& c, const std::string& folder, const std::string& name) {
    auto listed = run(cloud_list(c, folder));
    if (!listed) return std::nullopt;
    for (const auto& e : *listed)
      if (e.name == name) return e.size;
    return std::nullopt;
  }

  // Members are destroyed in reverse order, so config_ goes first, while the folder its value
  // points into is still there.
  std::unique_ptr<quarn::testing::TempDir> local_;
  std::unique_ptr<quarn::testing::ScopedEnv> config_;
};

// Each row sets the switches, the stored record and the tuning variable, uploads one file, and
// compares the exact lane lines, the protocol the client last used and the stored size.
TEST_F(DispatchHubTest, TheThresholdTheSwitchesAndTheStoredRecordPickTheLane) {
  SignedInHub hub(url(), {{"QUARN_CLOUD_QUIC_ADDR", "127.0.0.1:0"}});
  ASSERT_TRUE(hub.port) << hub.err;
  // 16777215 and 16777216 bytes: the two sides of the threshold. The threshold itself counts as
  // large, so a change from "at least" to "more than" would fail the rows that use the second
  // file.
  const std::string below = zero_file("below.bin", DISPATCH_LARGE_FILE - 1);
  const std::string at = zero_file("at.bin", DISPATCH_LARGE_FILE);
  const std::string trying = "dispatch: trying QUIC (enabled; measurement/toggle favours it)";
  const std::string done = "dispatch: QUIC done";
  // The flags come as one ready-made string, so a row pins their order and wording as well as
  // their values.
  const auto not_tried = [](const char* flags, std::uint64_t total) {
    return fmt::format("dispatch: QUIC not tried ({}, total={})", flags, total);
  };

  // The first record has no QUIC figure. The slower one has 1.5e8, which beats the single stream's
  // 1e8 but not the parallel 2e8, so it shows that the parallel figure is the one QUIC is held
  // against. The faster one equals 2e8 exactly, and that tie goes to QUIC.
  SpeedtestRecord no_quic{.mb = 32, .parallel = 4, .single_up_bps = 1e8, .parallel_up_bps = 2e8};
  SpeedtestRecord slower = no_quic;
  slower.quic_up_bps = 1.5e8;
  SpeedtestRecord faster = no_quic;
  faster.quic_up_bps = 2e8;
  // An empty record means nothing is stored for the hub. The expected lines are complete and in
  // order, and the last one also tells the loop whether QUIC carried the file.
  struct Row {
    const char* what;
    bool large;
    bool quic, force;
    std::optional<SpeedtestRecord> record;
    const char* tune;
    std::vector<std::string> lines;
  };
  // Read together, the rows give the precedence: size comes first, as a file below the threshold
  // skips QUIC even when forced; then the QUIC switch, which force can't override; then force,
  // which overrides a slower record; then the record, unless tuning is off. With no record QUIC is
  // tried. A record without a QUIC figure still counts as measured and leads to multipart.
  const Row rows[] = {
      {"one byte short, everything on", false, true, true, std::nullopt, nullptr,
       {not_tried("enabled=true, forced=true, measured=false", DISPATCH_LARGE_FILE - 1)}},
      {"one byte short, a favouring record", false, true, false, faster, nullptr,
       {not_tried("enabled=true, forced=false, measured=true", DISPATCH_LARGE_FILE - 1)}},
      {"QUIC off", true, false, false, std::nullopt, nullptr,
       {not_tried("enabled=false, forced=false, measured=false", DISPATCH_LARGE_FILE), "multipart"}},
      {"QUIC off, forced", true, false, true, faster, nullptr,
       {not_tried("enabled=false, forced=true, measured=true", DISPATCH_LARGE_FILE), "multipart"}},
      {"nothing measured", true, true, false, std::nullopt, nullptr, {trying, done}},
      {"a record without QUIC", true, true, false, no_quic, nullptr,
       {not_tried("enabled=true, forced=false, measured=true", DISPATCH_LARGE_FILE), "multipart"}},
      {"QUIC measured below parallel", true, true, false, slower, nullptr,
       {not_tried("enabled=true, forced=false, measured=true", DISPATCH_LARGE_FILE), "multipart"}},
      {"QUIC measured as fast as parallel", true, true, false, faster, nullptr, {trying, done}},
      {"below parallel but forced", true, true, true, slower, nullptr, {trying, done}},
      {"below parallel, tuning off", true, true, false, slower, "off", {trying, done}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    CloudClient c = hub.client();
    c.quic = row.quic;
    c.quic_force = row.force;
    // The rows talk to the same hub and so share one record key. A row without a record has to
    // forget the previous row's, or it would be judged by that one.
    if (row.record) ASSERT_TRUE(remember_speedtest(c.base_url, *row.record));
    else ASSERT_TRUE(forget_speedtest(c.base_url));
    quarn::testing::ScopedEnv tune("QUARN_CLOUD_SPEEDTEST_TUNE", row.tune);
    auto [sent, lines] = dispatch(c, row.large ? at : below, "lanes/f.bin");
    ASSERT_TRUE(sent) << sent.error().display();
    EXPECT_EQ(lines, row.lines);
    // A file below the threshold ends on its "not tried" line and a multipart one on "multipart",
    // so both give false here, and the protocol check below then demands that QUIC is absent.
    const bool over_quic = row.lines.back() == done;
    EXPECT_EQ(last_protocol(c).value_or("").find("QUIC") != std::string::npos, over_quic) << last_protocol(c).value_or("");
    EXPECT_EQ(stored_size(c, "lanes", "f.bin"), row.large ? DISPATCH_LARGE_FILE : DISPATCH_LARGE_FILE - 1);
  }
  EXPECT_TRUE(hub.hub->running());
}

// With the stream count fixed at 1, even a file far above the threshold goes as one request; at 2
// it goes by parts. The two are told apart by the lane lines and by how progress starts.
TEST_F(DispatchHubTest, OneStreamCallersSendOneRequestAndProgressFollowsTheBody) {
  SignedInHub hub(url());
  ASSERT_TRUE(hub.port) << hub.err;
  const std::string big = zero_file("big.bin", 100 * MiB);
  for (const std::uint32_t parallel : {1u, 2u}) {
    SCOPED_TRACE(parallel);
    CloudClient c = hub.client();
    c.parallel = parallel;
    c.parallel_fixed = true;
    Seen seen;
    auto [sent, lines] = dispatch(c, big, "fixed/big.bin", &seen);
    ASSERT_TRUE(sent) << sent.error().display();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), (std::pair(100 * MiB, 100 * MiB)));
    if (parallel == 1) {
      // One PUT: progress by the body's 256 KiB pieces, no multipart plan.
      EXPECT_EQ(lines.size(), 1u);
      EXPECT_EQ(seen.front(), (std::pair<std::uint64_t, std::uint64_t>(WHOLE_FILE_CHUNK, 100 * MiB)));
      // 104857600 / 262144 = 400 pieces, plus one last report after the hub's answer: 401 calls.
      EXPECT_EQ(seen.size(), 100 * MiB / WHOLE_FILE_CHUNK + 1);
    } else {
      EXPECT_EQ(lines.back(), "multipart");
      // A multipart upload announces 0 of the total first, whereas the single request's first
      // report already counts a piece.
      EXPECT_EQ(seen.front(), (std::pair<std::uint64_t, std::uint64_t>(0, 100 * MiB)));
    }
    EXPECT_EQ(stored_size(c, "fixed", "big.bin"), 100 * MiB);
  }

  // A small file's progress, piece by piece and once more after the hub's answer; the bytes arrive.
  const std::string small = local_->path() + "/small.bin";
  // 600000 is not a multiple of the piece size: 262144 + 262144 + 75712. That gives a short last
  // piece, and the patterned content would reveal pieces stored out of order.
  const std::string bytes = test::pattern(600000);
  {
    // The inner scope closes the stream, which flushes it, before the upload opens the file.
    std::ofstream out(small, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  Seen seen;
  CloudClient c = hub.client();
  auto [sent, lines] = dispatch(c, small, "fixed/small.bin", &seen);
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_EQ(seen, (Seen{{262144, 600000}, {524288, 600000}, {600000, 600000}, {600000, 600000}}));
  const std::string back = local_->path() + "/small.back";
  ASSERT_TRUE(run(download_to_path(nullptr, "fixed/small.bin", back, c)));
  // Compared inside EXPECT_TRUE, so a mismatch doesn't print two strings of 600,000 bytes.
  EXPECT_TRUE(quarn::testing::read_file_text(back) == bytes);
}

TEST_F(DispatchHubTest, APlaneRefusalEndsTheUploadAndAPlaneThatIsOffLeadsToMultipart) {
  {
    // The plane is on and the limits are too small for a 16 MiB file, so the refusal comes from a
    // working plane. The block ends this hub before the second one starts.
    SignedInHub hub(url(), {{"QUARN_CLOUD_QUIC_ADDR", "127.0.0.1:0"}, {"QUARN_CLOUD_LIMITS", R"({"premium":[1048576,0,0]})"}});
    ASSERT_TRUE(hub.port) << hub.err;
    CloudClient c = hub.client();
    c.quic = true;
    auto [sent, lines] = dispatch(c, zero_file("quota.bin", DISPATCH_LARGE_FILE), "quota/q.bin");
    ASSERT_FALSE(sent);
    // The plane's verdict, with no HTTPS attempt after it.
    EXPECT_EQ(sent.error().variant, CloudError::Variant::StorageQuota);
    // Just the attempt is logged: neither "QUIC done" nor a fallback line nor "multipart" follows.
    EXPECT_EQ(lines, std::vector<std::string>{"dispatch: trying QUIC (enabled; measurement/toggle favours it)"});
    EXPECT_EQ(stored_size(c, "quota", "q.bin"), std::nullopt);
  }
  // No QUIC address this time, while the client still has QUIC switched on. The attempt is made,
  // finds no plane, and the file goes on by parts.
  SignedInHub hub(url());
  ASSERT_TRUE(hub.port) << hub.err;
  CloudClient c = hub.client();
  c.quic = true;
  Seen seen;
  auto [sent, lines] = dispatch(c, zero_file("forty.bin", 40 * MiB), "off/forty.bin", &seen);
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_EQ(lines, (std::vector<std::string>{"dispatch: trying QUIC (enabled; measurement/toggle favours it)",
                                             "dispatch: QUIC unavailable \u2192 HTTPS", "multipart"}));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), (std::pair<std::uint64_t, std::uint64_t>(0, 40 * MiB)));
  EXPECT_EQ(seen.back(), (std::pair(40 * MiB, 40 * MiB)));
  EXPECT_EQ(stored_size(c, "off", "forty.bin"), 40 * MiB);
}

// On a runtime of several task threads an upload keeps to one of them, over one request and by
// parts alike: its progress is reported from one thread, and the file is stored whole.
TEST_F(DispatchHubTest, OnAWideRuntimeAnUploadKeepsToOneThread) {
  SignedInHub hub(url());
  ASSERT_TRUE(hub.port) << hub.err;
  const std::string file = zero_file("wide.bin", 40 * MiB);
  // The upload is spawned on this runtime directly, since the fixture's run() doesn't use it.
  Runtime wide{4};
  for (const std::uint32_t parallel : {1u, 4u}) {
    SCOPED_TRACE(parallel);
    CloudClient c = hub.client();
    c.parallel = parallel;
    c.parallel_fixed = true;
    auto threads = std::make_shared<std::set<std::thread::id>>();
    auto mutex = std::make_shared<std::mutex>();
    auto progress = std::make_shared<const UploadProgress>([threads, mutex](std::uint64_t, std::uint64_t) {
      // The lock is needed for the very case the test is there to catch: if reports came from
      // several threads, unguarded inserts into the set would be a data race.
      std::lock_guard lock(*mutex);
      threads->insert(std::this_thread::get_id());
    });
    const std::string remote = fmt::format("wide/{}.bin", parallel);
    auto sent = boost::asio::co_spawn(wide.executor(), dispatch_upload(progress, file, remote, c), boost::asio::use_future).get();
    ASSERT_TRUE(sent) << sent.error().display();
    // Exactly one also proves that progress was reported at all; an upload without reports would
    // leave the set empty.
    EXPECT_EQ(threads->size(), 1u);
    EXPECT_EQ(stored_size(c, "wide", fmt::format("{}.bin", parallel)), 40 * MiB);
  }
}

// The hub killed while a file goes over its QUIC lane, then started again: the upload goes on over
// HTTPS and says so once, and the whole file is stored. A plane that is off switches silently.
TEST_F(DispatchHubTest, AQuicLaneThatFailsMidwaySaysSoAndTheFileGoesOnOverHttps) {
  // Notices are added from the upload's callback and counted from the test's thread, hence the
  // mutex. Just the exact fallback text is counted, so other notices don't disturb the result.
  struct Notices {
    std::mutex mutex;
    std::vector<std::string> seen;
    std::size_t fallbacks() {
      std::lock_guard lock(mutex);
      return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), std::string(QUIC_FALLBACK_TEXT)));
    }
  };
  const auto upload = [this](CloudClient c, const std::string& path, const std::string& remote,
                             std::function<void(std::uint64_t, std::uint64_t)> on_progress, Notices& notices) {
    // Set on the lambda's own copy of the client. It refers to the caller's Notices, which must
    // live until the upload has finished.
    c.notice = [&notices](std::string_view text) {
      std::lock_guard lock(notices.mutex);
      notices.seen.emplace_back(text);
    };
    auto progress = std::make_shared<const UploadProgress>(std::move(on_progress));
    auto sending = boost::asio::co_spawn(rt_.executor(), dispatch_upload(progress, path, remote, c),
                                         boost::asio::use_future);
    EXPECT_EQ(sending.wait_for(std::chrono::minutes(5)), std::future_status::ready);
    return sending.get();
  };
  // Above the 16 MiB threshold, so that QUIC is tried, and large enough to leave much of the file
  // unsent when the hub dies.
  const std::uint64_t size = 24 * MiB;
  const std::string path = zero_file("lane.bin", size);
  {
    SignedInHub hub(url(), {{"QUARN_CLOUD_QUIC_ADDR", "127.0.0.1:0"}});
    ASSERT_TRUE(hub.port) << hub.err;
    CloudClient c = hub.client();
    c.quic = true;
    Notices notices;
    std::atomic<bool> killed{false};
    std::thread restarting;
    // The hub has booked the body once its record is in the store; it dies after that.
    const auto body_booked = [&hub] {
      // The store changes while it is being walked. With an error code, a failed step ends the
      // walk instead of throwing, and the caller simply polls again.
      std::error_code ec;
      for (std::filesystem::recursive_directory_iterator it(hub.store.path(), ec), end; !ec && it != end;
           it.increment(ec))
        if (it->path().filename() == "booking") return true;
      return false;
    };
    auto sent = upload(c, path, "lane/quic.bin", [&](std::uint64_t done, std::uint64_t total) {
      // Acts once, at the first report of 40% or more: of 25165824 bytes, from 10066330 on. The
      // size test comes first, so earlier reports don't use up the flag, and the exchange turns
      // later ones away.
      if (done * 10 < total * 4 || killed.exchange(true)) return;
      // Waits up to 6000 times 10 ms, about a minute, for the booking. Killing the hub earlier
      // would leave nothing booked for the next run to give back.
      for (int i = 0; i < 6000 && !body_booked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      hub.kill();
      // Restarted from another thread, so this callback returns and the upload can meet the dead
      // hub while it is coming back.
      restarting = std::thread([&hub] { hub.start_again(); });
    }, notices);
    // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
    // joinable std::thread ends the process. The hub's port is also read again further down, after
    // the restart is done.
    if (restarting.joinable()) restarting.join();
    // Without this, an upload that finished with the hub untouched could pass for a recovery.
    ASSERT_TRUE(killed.load());
    ASSERT_TRUE(sent) << sent.error().display();
    EXPECT_EQ(notices.fallbacks(), 1u);
    ASSERT_TRUE(hub.port) << hub.err;
    EXPECT_EQ(stored_size(hub.client(), "lane", "quic.bin"), size);
    // The body the dead run was receiving is given back by the next run before the HTTPS lane
    // books: the account books exactly the stored file.
    const auto booked = quarn::testing::run_command(
        {"psql", url(), "-qAt", "-c", "SELECT bytes, objects FROM cloud_usage WHERE user_sub = 'upload-user'"}, {},
        std::chrono::seconds(240));
    // psql prints the row unaligned as bytes|objects, here "25165824|1". A booking left over from
    // the interrupted run would raise these figures.
    EXPECT_EQ(booked.output, fmt::format("{}|1\n", size));
  }
  // Same file and QUIC switch, but a hub without a plane: nothing was under way to fail, so the
  // fallback text must not appear.
  SignedInHub off(url());
  ASSERT_TRUE(off.port) << off.err;
  CloudClient c = off.client();
  c.quic = true;
  Notices notices;
  auto sent = upload(c, path, "lane/off.bin", [](std::uint64_t, std::uint64_t) {}, notices);
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_EQ(notices.fallbacks(), 0u);
  EXPECT_EQ(stored_size(c, "lane", "off.bin"), size);
}

// Every size up to 70 bytes and a few around powers of two, over each HTTPS lane through a TLS front
// and over the QUIC plane: the store holds exactly the local bytes, and progress never counts past
// the file.
TEST_F(DispatchHubTest, SmallFilesOfEverySizeAreStoredByteForByteOnEveryLane) {
  SignedInHub hub(url(), {{"QUARN_CLOUD_QUIC_ADDR", "127.0.0.1:0"}});
  ASSERT_TRUE(hub.port) << hub.err;
  quarn::testing::Nghttpx front(*hub.port);
  if (!front.ok()) GTEST_SKIP() << front.error();
  std::vector<std::uint64_t> sizes;
  // 71 sizes from 0 to 70, plus the six below, make 77 files. They are written once and sent again
  // on each lane.
  for (std::uint64_t n = 0; n <= 70; ++n) sizes.push_back(n);
  for (const std::uint64_t n : {127, 128, 255, 256, 4096, 65536}) sizes.push_back(n);
  std::map<std::uint64_t, std::string> files;
  for (const std::uint64_t n : sizes) {
    files[n] = local_->path() + fmt::format("/s{}.bin", n);
    const std::string bytes = test::pattern(n);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is read. For size 0 it still creates an empty file.
    std::ofstream(files[n], std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  struct Lane {
    std::string label;
    std::optional<CloudHttpMode> https;  // none: the QUIC plane
  };
  std::vector<Lane> lanes;
  for (const auto& row : test::LANE_ROWS) lanes.push_back({row.label, row.mode});
  lanes.push_back({"QUIC", std::nullopt});
  for (const auto& lane : lanes) {
    CloudClient c = hub.client();
    if (lane.https) {
      c.base_url = front.base_url() + "/storage";
      c.http_mode = *lane.https;
      // The front's certificate authority has to be in the options before the lane client is built
      // from them; the client that came with hub.client() was made without it.
      c.lane_options.extra_root_pems = {front.ca_pem()};
      c.http = build_lane_client(*lane.https, c.lane_options);
    }
    // The lane's index in the vector, giving lane0 to lane3. The labels contain slashes and
    // spaces, so they would not do as folder names.
    const std::string folder = fmt::format("lane{}", &lane - lanes.data());
    for (const std::uint64_t n : sizes) {
      // The plane takes no empty file (the dispatch sends those over HTTPS).
      if (!lane.https && n == 0) continue;
      SCOPED_TRACE(fmt::format("{}, {} bytes", lane.label, n));
      const std::string remote = fmt::format("{}/s{}.bin", folder, n);
      auto seen = std::make_shared<Seen>();
      auto progress =
          std::make_shared<const UploadProgress>([seen](std::uint64_t d, std::uint64_t t) { seen->emplace_back(d, t); });
      if (lane.https) {
        // These sizes are far below the threshold, so dispatch sends them over HTTPS. That is why
        // the QUIC lane calls quic_upload directly in the other branch.
        auto sent = run(dispatch_upload(progress, files[n], remote, c));
        ASSERT_TRUE(sent) << sent.error().display();
      } else {
        auto sent = run(quic_upload(c, file_upload_source(files[n]).value(), remote, n, progress));
        ASSERT_TRUE(sent) << sent.error().display();
        // The call can succeed and still carry an outcome, so both are checked: here the plane
        // itself must have taken the file.
        ASSERT_EQ(*sent, QuicUploadOutcome::Done);
      }
      // Read straight from the hub's store on disk, so a download that undid an upload's mistake
      // couldn't hide it.
      EXPECT_TRUE(quarn::testing::read_file_text(hub.store.path() + "/users/upload-user/" + remote) == test::pattern(n));
      ASSERT_FALSE(seen->empty());
      // Holds for the empty file too: over HTTPS it must report at least once, ending at 0 of 0.
      EXPECT_EQ(seen->back(), (std::pair(n, n)));
      for (const auto& [done, total] : *seen) {
        EXPECT_EQ(total, n);
        EXPECT_LE(done, n);
      }
    }
    if (lane.https) EXPECT_EQ(last_protocol(c), lane.label);
    else EXPECT_EQ(last_protocol(c), "QUIC (UDP, BBR)");
  }
  EXPECT_TRUE(hub.hub->running());
}

}  // namespace
}  // namespace quarn::cloud
