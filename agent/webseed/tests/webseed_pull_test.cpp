// One file's web-seed pull against the Range server fixture: the deadline, ejection, the length check
// of the cv layer, resumed files, the address check, and the lines it prints.

#include "agent/webseed/webseed.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include <boost/asio/co_spawn.hpp>

#include "agent/webseed/tests/webseed_fixture.hpp"
#include "core/runtime.hpp"
#include "tests/support/process.hpp"
#include "tests/support/range_server.hpp"

namespace quarn {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RangeReply;
using testing::RangeRequest;
using testing::RangeServer;
using testing::ScopedEnv;
using testing::TempDir;
using testing::VirtualClock;

// Small chunks keep the fixture's file at 21 ranges, which is the total in the expected lines.
constexpr std::uint64_t CHUNK = 1024;
// Part of each URL the fixture builds. TearDown searches the printed lines for the signature.
constexpr const char* SECRET_QUERY = "?X-Amz-Signature=SECRETSIG&X-Amz-Credential=KEYID";
using PullResult = Result<std::uint64_t>;

// The chunk count pulled, or the error's message.
std::string outcome(const PullResult& r) { return r ? std::to_string(*r) : r.error().message; }

// The expected values fit a quarter of a second per unit of the first argument, kept between 30 s
// and 300 s: 100 gives 25 s and is raised to 30 s, 200 gives 50 s, 2000 gives 500 s and is cut to
// 300 s.
TEST(WebSeedDeadline, DefaultFloorCapSettingAndDisabled) {
  using K = PullSecsSetting::Kind;
  EXPECT_EQ(web_seed_pull_duration(100, {}), 30s);
  EXPECT_EQ(web_seed_pull_duration(200, {}), 50s);
  EXPECT_EQ(web_seed_pull_duration(2000, {}), 300s);
  EXPECT_EQ(web_seed_pull_duration(UINT64_MAX, {}), 300s);
  // A number from the setting replaces the computed value, here 45 s instead of 300 s.
  EXPECT_EQ(web_seed_pull_duration(2000, {K::Seconds, 45}), 45s);
  EXPECT_EQ(web_seed_pull_duration(5, {K::Disabled, 0}), std::nullopt);
  // This many seconds does not fit a signed 64-bit count, so only the presence of a deadline is
  // checked, not its length.
  EXPECT_TRUE(web_seed_pull_duration(5, {K::Seconds, UINT64_MAX}).has_value());
}

// Trailing zeros of the fraction are dropped, and anything under a second is given in
// milliseconds.
TEST(WebSeedDeadline, CompactDurations) {
  EXPECT_EQ(compact_duration(30s), "30s");
  EXPECT_EQ(compact_duration(1500ms), "1.5s");
  EXPECT_EQ(compact_duration(75250ms), "75.25s");
  EXPECT_EQ(compact_duration(250ms), "250ms");
}

// Runs whole pulls over a real socket but on virtual time. Members are initialised in the order
// they are declared: the manifest and the layer read the content, and the journal needs both the
// directory and the manifest, so reordering them breaks the set-up.
class WebSeedPullTest : public ::testing::Test {
 protected:
  Runtime rt{4};
  TempDir dir{"quarn-webseed-pull"};
  // 20 full chunks and a tail of 300 bytes make 20780 bytes, which round up to 21 chunks.
  std::string content = testing::seed_content(20 * CHUNK + 300);
  FileManifest m = testing::seed_manifest(content, CHUNK);
  std::shared_ptr<ResumeJournal> journal = ResumeJournal::open(fs::path(dir.path()) / "f.bin.quarn-resume", m);
  std::shared_ptr<PositionalFile> partial;
  // Shared by every pull of a test, so a second pull sees what the first one ejected.
  std::shared_ptr<EjectedSeeds> ejected = std::make_shared<EjectedSeeds>();
  std::shared_ptr<const std::vector<Hash32>> layer =
      std::make_shared<const std::vector<Hash32>>(testing::seed_layer(content, CHUNK));
  VirtualClock clock;
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::mutex lines_mu;
  // The Range server listens on loopback, which is refused without this opt-in. It is optional so
  // that a test can drop it early.
  std::optional<ScopedEnv> allow_local{std::in_place, "QUARN_WEBSEED_ALLOW_LOCAL", "1"};
  // Without a setting, 21 chunks get the 30 s floor, whatever the environment of the test run
  // says.
  ScopedEnv no_pull_secs{"QUARN_WEBSEED_PULL_SECS", nullptr};

  void SetUp() override {
    auto f = open_positional_file(fs::path(dir.path()) / "f.bin.quarn", OpenMode::CreateReadWrite);
    ASSERT_TRUE(f);
    partial = std::move(*f);
    // Gives the file its full length in zero bytes, so a chunk that was never written reads back
    // as zeros.
    ASSERT_TRUE(partial->set_len(m.size));
  }

  WebSeedOptions options(std::uint32_t workers = WEB_SEED_WORKERS, SeedResolver resolver = {}) {
    WebSeedOptions o;
    o.clock = clock.clock();
    o.workers = workers;
    o.resolver = std::move(resolver);
    // Lines can come from the runtime's threads while the test reads them, hence the lock. The
    // callback holds a pointer to the fixture and must not outlive it.
    o.print = [this](const std::string& line) {
      std::lock_guard lock(lines_mu);
      lines->push_back(line);
    };
    return o;
  }

  // Takes the file handle as it is at the time of the call, so a test that swaps the handle has to
  // do so first.
  WebSeedPull pull_of(std::string url) {
    return WebSeedPull{std::move(url), m, layer, journal, partial, nullptr, ejected};
  }

  std::string url(const RangeServer& s, std::string_view host = "127.0.0.1") const {
    return "http://" + std::string(host) + ":" + std::to_string(s.port()) + "/bucket/f.bin" + SECRET_QUERY;
  }

  // The pull's result and, as the gate prints it, its report line.
  PullResult run(WebSeedPull pull, WebSeedOptions o) {
    auto done = std::make_shared<std::promise<PullResult>>();
    auto fut = done->get_future();
    // Copied now because the pull is moved away in the next statement and the report line still
    // needs the name.
    const std::string name = pull.manifest.name;
    asio::co_spawn(rt.executor(), run_web_seed_pull(std::move(pull), o), [done](std::exception_ptr e, PullResult r) {
      // An exception becomes an ordinary error result, so the waiting test gets a message to
      // compare.
      done->set_value(e ? PullResult(std::unexpected(Error(ErrorKind::Other, std::string("exception"))))
                        : std::move(r));
    });
    EXPECT_EQ(fut.wait_for(120s), std::future_status::ready) << "the pull did not end";
    PullResult r = fut.get();
    // The report comes after the pull has ended, so it follows the lines the pull printed itself.
    // Some results have no report line.
    if (auto line = web_seed_report_line(name, r, m.chunk_count)) o.print(*line);
    return r;
  }

  std::vector<std::string> printed() {
    std::lock_guard lock(lines_mu);
    return *lines;
  }

  // Runs after each test here, so every line the pulls print is checked for the signature and the
  // path of the URL.
  void TearDown() override {
    for (const auto& line : printed()) {
      EXPECT_EQ(line.find("SECRETSIG"), std::string::npos) << line;
      EXPECT_EQ(line.find("/bucket"), std::string::npos) << line;
    }
  }
};

TEST_F(WebSeedPullTest, PullsEveryMissingChunkAndFlushesTheJournal) {
  RangeServer server(content);
  // One chunk is already done, so 20 of the 21 are requested and the report counts just those 20.
  ASSERT_TRUE(journal->mark_chunk_done(3));
  PullResult r = run(pull_of(url(server)), options());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, 20u);
  EXPECT_EQ(server.requests().size(), 20u);
  for (std::uint64_t i = 0; i < m.chunk_count; ++i) EXPECT_TRUE(journal->is_chunk_done(i)) << i;
  // The sidecar on disk shows that the journal was flushed and not only updated in memory.
  EXPECT_TRUE(fs::exists(journal->sidecar_path()));
  EXPECT_EQ(printed(), (std::vector<std::string>{"[receiver] web-seed: pulled 20/21 chunk(s) of f.bin"}));
  EXPECT_TRUE(ejected->keys.empty());
}

TEST_F(WebSeedPullTest, ASeedThatDeliveredNothingByTheDeadlineIsEjected) {
  // Each request moves the clock an hour, so the first answer arrives long after the 30 s deadline
  // and the test does not have to wait.
  RangeServer server(content, [this](const RangeRequest&) -> std::optional<RangeReply> {
    clock.advance(1h);
    return RangeReply{.status = 503};
  });
  PullResult r = run(pull_of(url(server)), options());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(printed(), (std::vector<std::string>{
                           "[receiver] web-seed: pull deadline (30s) reached after 0/21 chunk(s) — proceeding; the "
                           "sender delivers the rest (QUARN_WEBSEED_PULL_SECS); skipping this seed for the rest of "
                           "the transfer"}));
  EXPECT_TRUE(webseed_lookup(*ejected, url(server)));

  // The next file of the transfer skips the seed without a request or a line.
  const auto asked = server.requests().size();
  // The ejected origin is found before anything is sent. The result is a plain 0 and not an error,
  // so the transfer carries on.
  PullResult again = run(pull_of(url(server)), options());
  EXPECT_EQ(outcome(again), "0");
  EXPECT_EQ(server.requests().size(), asked);
  EXPECT_EQ(printed().size(), 1u);
}

TEST_F(WebSeedPullTest, ASeedThatDeliveredSomethingByTheDeadlineIsKept) {
  ScopedEnv secs("QUARN_WEBSEED_PULL_SECS", "45");
  // Returning no reply lets the server answer with the real range. The first request already
  // passes the deadline, but ranges under way are still finished and written.
  RangeServer server(content, [this](const RangeRequest&) -> std::optional<RangeReply> {
    clock.advance(1h);
    return std::nullopt;
  });
  PullResult r = run(pull_of(url(server)), options());
  ASSERT_TRUE(r) << r.error().message;
  // How many ranges were under way depends on the threads, so only the limits are fixed: at least
  // one chunk, but not all 21.
  EXPECT_GE(*r, 1u);
  EXPECT_LT(*r, 21u);
  const auto lines = printed();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], fmt::format("[receiver] web-seed: pull deadline (45s) reached after {}/21 chunk(s) — proceeding; "
                                  "the sender delivers the rest (QUARN_WEBSEED_PULL_SECS)",
                                  *r));
  EXPECT_EQ(lines[1], fmt::format("[receiver] web-seed: pulled {}/21 chunk(s) of f.bin", *r));
  // One delivered chunk is enough to keep the seed for the next file.
  EXPECT_FALSE(webseed_lookup(*ejected, url(server)));
}

TEST_F(WebSeedPullTest, WithoutADeadlineTheWorkersRunUntilTheQueueIsEmpty) {
  // Zero switches the deadline off. The single worker then uses 21 virtual hours and still fetches
  // all 21 chunks.
  ScopedEnv secs("QUARN_WEBSEED_PULL_SECS", "0");
  RangeServer server(content, [this](const RangeRequest&) -> std::optional<RangeReply> {
    clock.advance(1h);
    return std::nullopt;
  });
  PullResult r = run(pull_of(url(server)), options(1));
  EXPECT_EQ(outcome(r), "21");
}

TEST_F(WebSeedPullTest, AChunkFailingTheLayerEjectsTheSeedAndIsNeverWritten) {
  RangeServer server(content, [](const RangeRequest& req) -> std::optional<RangeReply> {
    // Chunk 5 starts at 5 * 1024 = 5120 and ends at 6143. The false body has the right length, so
    // only the hash can give it away.
    if (req.range == "bytes=5120-6143") return RangeReply{.body = std::string(CHUNK, 'z')};
    return std::nullopt;
  });
  PullResult r = run(pull_of(url(server)), options(1));
  // Wrong bytes make the whole pull an error, although five chunks were good. An unusable server,
  // by contrast, still yields its count.
  EXPECT_EQ(outcome(r),
            "web-seed served chunk 5 failing its authenticated hash — ejecting seed; skipping this seed for the rest "
            "of the transfer");
  EXPECT_EQ(r.error().kind, ErrorKind::Invalid);
  EXPECT_FALSE(journal->is_chunk_done(5));
  // With one worker the queue is served in order, so chunks 0 to 4 were finished before the bad
  // one and stay done.
  for (std::uint64_t i = 0; i < 5; ++i) EXPECT_TRUE(journal->is_chunk_done(i));
  std::string chunk(CHUNK, '\0');
  ASSERT_TRUE(partial->read_at(std::span(reinterpret_cast<std::uint8_t*>(chunk.data()), chunk.size()), 5 * CHUNK));
  EXPECT_EQ(chunk, std::string(CHUNK, '\0'));
  EXPECT_TRUE(webseed_lookup(*ejected, url(server)));
  EXPECT_EQ(printed(), (std::vector<std::string>{
                           "[receiver] web-seed for f.bin: web-seed served chunk 5 failing its authenticated hash — "
                           "ejecting seed; skipping this seed for the rest of the transfer"}));
}

TEST_F(WebSeedPullTest, AnUnusableServerIsEjectedWithTheChunkInTheReason) {
  RangeServer server(content, [](const RangeRequest& req) -> std::optional<RangeReply> {
    // Requests are numbered from 0 and there is one worker, so number 2 is the request for chunk
    // 2, after two good chunks.
    if (req.number == 2) return RangeReply{.status = 200, .body = "whole file"};
    return std::nullopt;
  });
  PullResult r = run(pull_of(url(server)), options(1));
  EXPECT_EQ(outcome(r), "2");
  EXPECT_EQ(printed(), (std::vector<std::string>{
                           "[receiver] web-seed: ejecting seed after 2/21 chunk(s): chunk 2: http 200 OK (not a "
                           "usable Range server) — the sender delivers the rest; skipping this seed for the rest of "
                           "the transfer",
                           "[receiver] web-seed: pulled 2/21 chunk(s) of f.bin"}));
  EXPECT_TRUE(webseed_lookup(*ejected, url(server)));
}

TEST_F(WebSeedPullTest, AShortLayerPrintsTheMismatchAndPullsNothing) {
  RangeServer server(content);
  WebSeedPull p = pull_of(url(server));
  // 20 hashes for 21 chunks. The pull stops before its first request, and since the seed is not at
  // fault it is not ejected.
  p.cv_layer = std::make_shared<const std::vector<Hash32>>(layer->begin(), layer->end() - 1);
  PullResult r = run(std::move(p), options());
  EXPECT_EQ(outcome(r), "web-seed: cv layer length does not match the manifest");
  EXPECT_EQ(r.error().kind, ErrorKind::Invalid);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(printed(), (std::vector<std::string>{
                           "[receiver] web-seed for f.bin: web-seed: cv layer length does not match the manifest"}));
  EXPECT_TRUE(ejected->keys.empty());
}

TEST_F(WebSeedPullTest, AFullyResumedFileMakesNoRequest) {
  RangeServer server(content);
  // With every chunk done there is nothing to fetch, and a pull of 0 chunks prints no report.
  for (std::uint64_t i = 0; i < m.chunk_count; ++i) ASSERT_TRUE(journal->mark_chunk_done(i));
  EXPECT_EQ(outcome(run(pull_of(url(server)), options())), "0");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(printed().empty());
}

TEST_F(WebSeedPullTest, WithoutTheOptInALoopbackSeedIsRefused) {
  // Dropping the opt-in writes back the value from before the test, so it has to happen before the
  // next guard removes the variable; the other way round that value could return.
  allow_local.reset();
  ScopedEnv off("QUARN_WEBSEED_ALLOW_LOCAL", nullptr);
  RangeServer server(content);
  // Loopback is tried behind a name first and then as a literal, since the two take different
  // paths through the check.
  auto resolver = testing::table_resolver({{"seed.test", {"127.0.0.1"}}});
  PullResult r = run(pull_of(url(server, "seed.test")), options(WEB_SEED_WORKERS, resolver));
  EXPECT_EQ(outcome(r), "web-seed: seed.test resolves to a disallowed address");
  EXPECT_EQ(r.error().kind, ErrorKind::Invalid);
  r = run(pull_of(url(server)), options(WEB_SEED_WORKERS, resolver));
  EXPECT_EQ(outcome(r), "web-seed: 127.0.0.1 resolves to a disallowed address");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(ejected->keys.empty()) << "a refused address is not an ejection";

  // The gate's own check has to give the same verdict as the pull.
  HttpWebSeeds gate(options(WEB_SEED_WORKERS, resolver));
  auto allowed = std::make_shared<std::promise<bool>>();
  auto fut = allowed->get_future();
  asio::co_spawn(rt.executor(), gate.seed_address_allowed(url(server, "seed.test")),
                 [allowed](std::exception_ptr, bool ok) { allowed->set_value(ok); });
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(fut.get());
}

TEST_F(WebSeedPullTest, AWriteFailureIsThePullsError) {
  RangeServer server(content);
  auto ro = open_positional_file(fs::path(dir.path()) / "f.bin.quarn", OpenMode::Read);
  ASSERT_TRUE(ro);
  // The handle is now read-only, so the range arrives and passes its hash but cannot be written.
  // That is a local error, and the seed stays usable.
  partial = std::move(*ro);
  PullResult r = run(pull_of(url(server)), options(1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("web-seed write chunk 0: ")) << r.error().message;
  EXPECT_TRUE(ejected->keys.empty());
}

}  // namespace
}  // namespace quarn
