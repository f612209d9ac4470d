// Range workers against the Range server fixture: outcomes, retries and budgets on a virtual clock,
// geometry, verification, the write step, the slow test and trouble accounting, and HTTPS checks.

#include "agent/webseed/webseed_worker.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>

#include "agent/webseed/tests/webseed_fixture.hpp"
#include "core/integrity.hpp"
#include "core/runtime.hpp"
#include "tests/support/ports.hpp"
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
using testing::ProcessEnv;
using testing::TempDir;
using testing::VirtualClock;

// A file of 10000 bytes has chunks of 4096, 4096 and 1808 bytes, so the last range is short.
constexpr std::uint64_t CHUNK = 4096;
constexpr const char* SECRET_QUERY = "?X-Amz-Signature=SECRETSIG&X-Amz-Credential=KEYID";

// Drives web_seed_worker directly on a context filled in by hand, without the pull around it. The
// tests choose the queue and the deadline, run the workers to their end and then read the outcome
// from the context's fields.
class WebSeedWorker : public ::testing::Test {
 protected:
  Runtime rt{4};
  TempDir dir{"quarn-webseed"};
  std::string content = testing::seed_content(10000);
  FileManifest m = testing::seed_manifest(content, CHUNK);
  // Shared by all contexts of a test, so a chunk finished in one run is skipped in the next.
  std::shared_ptr<ResumeJournal> journal = ResumeJournal::open(fs::path(dir.path()) / "f.bin.quarn-resume", m);
  std::shared_ptr<PositionalFile> partial;
  VirtualClock clock;

  void SetUp() override {
    auto f = open_positional_file(fs::path(dir.path()) / "f.bin.quarn", OpenMode::CreateReadWrite);
    ASSERT_TRUE(f);
    partial = std::move(*f);
    ASSERT_TRUE(partial->set_len(m.size));
  }

  // Takes the journal, the clock and the current file handle from the fixture. No pull deadline is
  // set here; a test that needs one sets it before running the workers.
  std::shared_ptr<PullContext> context(std::string url, std::vector<std::uint64_t> queue,
                                       http::ClientOptions options = seed_client_options(CHUNK)) {
    auto c = std::make_shared<PullContext>();
    c->file_size = m.size;
    c->chunk_size = m.chunk_size;
    c->chunk_count = m.chunk_count;
    c->url = std::move(url);
    c->queue.assign(queue.begin(), queue.end());
    c->journal = journal;
    auto client = http::Client::create(options);
    // The fatal form of this check works only in functions returning void, so the check is a soft
    // one and the next line guards the access.
    EXPECT_TRUE(client);
    if (client) c->client = std::make_shared<const http::Client>(std::move(*client));
    c->cv_layer = std::make_shared<const std::vector<Hash32>>(testing::seed_layer(content, CHUNK));
    c->destination = partial;
    c->clock = clock.clock();
    return c;
  }

  // The body limit is one chunk, the longest range a worker asks for. Partial answers are kept,
  // which lets a short body be told apart from a failed request.
  static http::ClientOptions seed_client_options(std::uint64_t chunk) {
    http::ClientOptions o;
    o.timeout = 60s;
    o.connect_timeout = 5s;
    o.max_body_bytes = chunk;
    o.keep_partial_answers = true;
    return o;
  }

  // Starts n workers on one context and waits until the last has ended. Only then may a test read
  // fields such as the first failure, which the workers write.
  void run_workers(const std::shared_ptr<PullContext>& c, int n = 1) {
    auto left = std::make_shared<std::atomic<int>>(n);
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    for (int i = 0; i < n; ++i)
      asio::co_spawn(rt.executor(), web_seed_worker(c), [left, done](std::exception_ptr) {
        // fetch_sub returns the count from before the subtraction, so 1 marks the last worker. The
        // promise may be set only once, as a second call would throw.
        if (left->fetch_sub(1) == 1) done->set_value();
      });
    ASSERT_EQ(ended.wait_for(120s), std::future_status::ready) << "the workers did not end";
  }

  std::string url(const RangeServer& s) const {
    return "http://127.0.0.1:" + std::to_string(s.port()) + "/bucket/f.bin" + SECRET_QUERY;
  }

  // Reads the whole file, so a test also sees writes to places it did not expect.
  std::string on_disk() const {
    std::string out(m.size, '\0');
    auto n = partial->read_at(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()), 0);
    EXPECT_TRUE(n);
    return out;
  }

  // Gives a readable text when there is no failure, so a comparison can fail without touching an
  // empty optional.
  static std::string failure_text(const PullContext& c) { return c.first_failure ? c.first_failure->text : "(none)"; }
};

TEST_F(WebSeedWorker, FetchesEveryRangeWritesAndMarksIt) {
  RangeServer server(content);
  ASSERT_TRUE(server.ok());
  auto c = context(url(server), {0, 1, 2});
  run_workers(c, 2);
  EXPECT_FALSE(c->first_failure) << failure_text(*c);
  EXPECT_FALSE(c->io_failure);
  EXPECT_EQ(c->pulled.load(), 3u);
  EXPECT_EQ(on_disk(), content);
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_TRUE(journal->is_chunk_done(i));
  std::vector<std::string> ranges;
  for (const auto& r : server.requests()) {
    ranges.push_back(r.range);
    // The query has to reach the server unchanged, because it carries the signature.
    EXPECT_EQ(r.target, std::string("/bucket/f.bin") + SECRET_QUERY);
  }
  // Two workers share the queue, so the order in which requests arrive is not fixed.
  std::sort(ranges.begin(), ranges.end());
  // Both ends of a range are inclusive: the last one starts at 2 * 4096 = 8192 and stops at 9999,
  // the final byte, not at 12287.
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-4095", "bytes=4096-8191", "bytes=8192-9999"}));
  EXPECT_EQ(c->seed_trouble.load(), 0u);
}

TEST_F(WebSeedWorker, DoneChunksAndIndicesPastTheEndMakeNoRequest) {
  RangeServer server(content);
  ASSERT_TRUE(journal->mark_chunk_done(1));
  // Chunk 1 is already in the journal and index 7 lies past the three chunks. Both are skipped
  // without counting as failures.
  auto c = context(url(server), {1, 2, 7});
  run_workers(c);
  EXPECT_FALSE(c->first_failure) << failure_text(*c);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].range, "bytes=8192-9999");
  EXPECT_EQ(c->pulled.load(), 1u);
}

struct StatusCase {
  unsigned status;
  const char* text;
};

// Adds parameters through the interface class, because the fixture already derives from the test
// base.
class WebSeedStatus : public WebSeedWorker, public ::testing::WithParamInterface<StatusCase> {};

// An answer other than 206 means the server cannot serve ranges, so the worker gives up at once.
// Chunk 1 is never asked for and no back-off is slept.
TEST_P(WebSeedStatus, IsFatalAndNotFollowed) {
  const auto [status, text] = GetParam();
  RangeServer server(content, [status](const RangeRequest& r) -> std::optional<RangeReply> {
    RangeReply reply;
    reply.status = status;
    // The 200 answer carries the whole file, which is larger than the body limit of 4096. The
    // failure must still name the status and not the size.
    reply.body = std::string(r.number == 0 && status == 200 ? 10000 : 0, 'x');
    // A client that followed the redirect would send a second request, which the request count
    // below rules out.
    if (status == 302) reply.headers.emplace_back("Location", "/elsewhere");
    return reply;
  });
  auto c = context(url(server), {0, 1});
  run_workers(c);
  EXPECT_EQ(failure_text(*c), std::string("chunk 0: http ") + text + " (not a usable Range server)");
  EXPECT_EQ(c->first_failure->kind, SeedFailure::Kind::Failed);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_EQ(c->pulled.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Statuses, WebSeedStatus,
                         ::testing::Values(StatusCase{200, "200 OK"}, StatusCase{416, "416 Range Not Satisfiable"},
                                           StatusCase{302, "302 Found"}, StatusCase{404, "404 Not Found"}));

// Gives the same reply to the first n requests, counted from 0, and then leaves the answering to
// the server, which serves the real range.
RangeServer::Script fail_first(std::size_t n, RangeReply reply) {
  return [n, reply](const RangeRequest& r) -> std::optional<RangeReply> {
    if (r.number < n) return reply;
    return std::nullopt;
  };
}

TEST_F(WebSeedWorker, ServiceUnavailableIsRetriedAfterGrowingBackOffs) {
  RangeServer server(content, fail_first(3, RangeReply{.status = 503}));
  auto c = context(url(server), {0});
  run_workers(c);
  EXPECT_FALSE(c->first_failure) << failure_text(*c);
  // Three failures use up the three back-offs in order, and the fourth attempt succeeds. The
  // sleeps are only recorded, so the exact values can be compared.
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{200ms, 800ms, 2000ms}));
  EXPECT_EQ(c->pulled.load(), 1u);
  EXPECT_EQ(c->seed_trouble.load(), 1u) << "a retried range counts as troubled";
  EXPECT_EQ(on_disk().substr(0, CHUNK), content.substr(0, CHUNK));
}

TEST_F(WebSeedWorker, AFourthFailureExhaustsTheRetries) {
  RangeServer server(content, fail_first(4, RangeReply{.status = 503}));
  auto c = context(url(server), {0});
  run_workers(c);
  EXPECT_EQ(failure_text(*c), "chunk 0: http 503 Service Unavailable (retries exhausted after 3 retries)");
  // One first attempt and three retries.
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_FALSE(journal->is_chunk_done(0));
}

TEST_F(WebSeedWorker, BodyLengthsOtherThanTheRange) {
  {
    RangeServer server(content, [this](const RangeRequest& r) -> std::optional<RangeReply> {
      // One byte more than the range is an error that is not retried, as the single request shows.
      RangeReply reply{.body = content.substr(0, CHUNK + 1)};
      (void)r;
      return reply;
    });
    auto c = context(url(server), {0});
    run_workers(c);
    EXPECT_EQ(failure_text(*c), "chunk 0: body exceeds the requested range");
    EXPECT_EQ(server.requests().size(), 1u);
  }
  {
    // One byte less is treated as passing trouble and retried. The first block left chunk 0 undone
    // and recorded no sleep, so this run does fetch it and the one back-off is its own.
    RangeServer server(content, fail_first(1, RangeReply{.body = content.substr(0, CHUNK - 1)}));
    auto c = context(url(server), {0});
    run_workers(c);
    EXPECT_FALSE(c->first_failure) << failure_text(*c);
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{200ms}));
    EXPECT_EQ(c->pulled.load(), 1u);
  }
}

TEST_F(WebSeedWorker, ShortBodyTextNamesTheCounts) {
  RangeServer server(content, [this](const RangeRequest&) -> std::optional<RangeReply> {
    // The last range has 10000 - 8192 = 1808 bytes and the body has 1807. Every attempt is short,
    // so the retries run out and the text gives both counts.
    return RangeReply{.body = content.substr(8192, 1807)};
  });
  auto c = context(url(server), {2});
  run_workers(c);
  EXPECT_EQ(failure_text(*c), "chunk 2: short body 1807/1808 (retries exhausted after 3 retries)");
}

TEST_F(WebSeedWorker, AConnectionDroppedMidBodyIsRetried) {
  // The header promises 4096 bytes but only 100 are sent, so the connection ends in the middle of
  // the body.
  RangeServer server(content, fail_first(1, RangeReply{.body = content.substr(0, 100), .content_length = CHUNK}));
  auto c = context(url(server), {0});
  run_workers(c);
  EXPECT_FALSE(c->first_failure) << failure_text(*c);
  EXPECT_EQ(clock.sleeps().size(), 1u);
}

TEST_F(WebSeedWorker, ARefusedConnectionIsFatalAndItsTextHasNoUrl) {
  // Nothing listens on this port, so the connection is refused. This counts as final, and no
  // back-off follows.
  const std::uint16_t port = testing::free_tcp_port();
  auto c = context("http://127.0.0.1:" + std::to_string(port) + "/bucket/f.bin" + SECRET_QUERY, {0});
  run_workers(c);
  const std::string text = failure_text(*c);
  // The text may name the address and port, but the path and the query must stay out of it.
  EXPECT_TRUE(text.starts_with("chunk 0: request failed: connect 127.0.0.1:")) << text;
  EXPECT_EQ(text.find("SECRETSIG"), std::string::npos);
  EXPECT_EQ(text.find("/bucket"), std::string::npos);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(WebSeedWorker, ABackOffThatDoesNotFitTheRangeBudget) {
  RangeServer server(content, [this](const RangeRequest&) -> std::optional<RangeReply> {
    // The reply costs 59.9 s of virtual time. The first back-off of 200 ms no longer fits the
    // range's budget, so the worker gives up before any retry.
    clock.advance(59900ms);
    return RangeReply{.status = 503};
  });
  auto c = context(url(server), {0});
  run_workers(c);
  EXPECT_EQ(failure_text(*c), "chunk 0: http 503 Service Unavailable (range budget spent after 0 retries)");
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(WebSeedWorker, PullDeadlineStopsAttemptsAndRetries) {
  RangeServer server(content, [this](const RangeRequest&) -> std::optional<RangeReply> {
    // The answer comes at 10 s with the deadline at 5 s, so neither a retry nor chunk 1 is tried.
    clock.advance(10s);
    return RangeReply{.status = 503};
  });
  auto c = context(url(server), {0, 1});
  c->pull_deadline = clock.now() + 5s;
  run_workers(c);
  ASSERT_TRUE(c->first_failure);
  EXPECT_EQ(c->first_failure->kind, SeedFailure::Kind::DeadlineReached);
  EXPECT_EQ(server.requests().size(), 1u);

  // A back-off that would outlast the pull deadline ends the pull too, without sleeping.
  RangeServer flaky(content, fail_first(1, RangeReply{.status = 503}));
  auto d = context(url(flaky), {0});
  // The first back-off is 200 ms and only 150 ms are left. The deadline is taken from the clock
  // anew, since the first half of the test has moved it.
  d->pull_deadline = clock.now() + 150ms;
  run_workers(d);
  ASSERT_TRUE(d->first_failure);
  EXPECT_EQ(d->first_failure->kind, SeedFailure::Kind::DeadlineReached);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(WebSeedWorker, BytesFailingTheLayerAreNeverWritten) {
  RangeServer server(content, [](const RangeRequest&) -> std::optional<RangeReply> {
    // A full chunk of wrong bytes passes the length check, which leaves the hash as the only
    // barrier before the write.
    return RangeReply{.body = std::string(CHUNK, 'z')};
  });
  auto c = context(url(server), {1});
  run_workers(c);
  ASSERT_TRUE(c->first_failure);
  EXPECT_EQ(c->first_failure->kind, SeedFailure::Kind::HashMismatch);
  EXPECT_EQ(c->first_failure->text, "web-seed served chunk 1 failing its authenticated hash — ejecting seed");
  // The file still holds the zeros it got in SetUp.
  EXPECT_EQ(on_disk(), std::string(m.size, '\0'));
  EXPECT_FALSE(journal->is_chunk_done(1));
}

TEST_F(WebSeedWorker, TheIoFailureSlotKeepsTheLatestWriteError) {
  RangeServer server(content);
  auto ro = open_positional_file(fs::path(dir.path()) / "f.bin.quarn", OpenMode::Read);
  ASSERT_TRUE(ro);
  // The context copies the handle when it is built, so the read-only one has to be in place before
  // that.
  partial = std::move(*ro);
  auto c = context(url(server), {0});
  run_workers(c);
  ASSERT_TRUE(c->io_failure);
  EXPECT_TRUE(c->io_failure->message.starts_with("web-seed write chunk 0: ")) << c->io_failure->message;
  EXPECT_EQ(c->io_failure->kind, ErrorKind::Io);
  EXPECT_TRUE(c->stop.load());
  EXPECT_FALSE(c->first_failure) << "write failures have their own slot";

  // The failed write raised the stop flag and chunk 0 has left the queue. Without clearing the one
  // and refilling the other, the second run would fetch nothing.
  c->stop.store(false);
  c->queue.assign({1});
  run_workers(c);
  ASSERT_TRUE(c->io_failure);
  // The second error replaces the first, so the slot names chunk 1.
  EXPECT_TRUE(c->io_failure->message.starts_with("web-seed write chunk 1: ")) << c->io_failure->message;
  EXPECT_EQ(c->pulled.load(), 0u);
  EXPECT_FALSE(journal->is_chunk_done(0));
}

// A range is slow when it takes longer than both 5000 ms and four times the median of the earlier
// ranges. It is compared before it joins the window.
TEST(LatencyWindow, SlowOnlyAgainstFourEarlierRanges) {
  auto w = new_u64_queue();
  // Even 100000 ms is not slow at first, because fewer than four ranges are known.
  for (std::uint64_t ms : {100000u, 100u, 200u, 300u}) EXPECT_FALSE(record_range_latency(*w, ms));
  // Now 100, 200, 300, 100000 are known: the median is the upper middle value, 300.
  EXPECT_FALSE(record_range_latency(*w, 5000));
  EXPECT_TRUE(record_range_latency(*w, 5001));

  auto v = new_u64_queue();
  for (std::uint64_t ms : {100u, 200u, 300u, 400u}) EXPECT_FALSE(record_range_latency(*v, ms));
  EXPECT_FALSE(record_range_latency(*v, 5000)) << "median 300: the floor of 5000 ms holds";
  EXPECT_TRUE(record_range_latency(*v, 5001));

  auto big = new_u64_queue();
  // Four ranges of 3000 ms give a limit of 4 * 3000 = 12000 ms, above the floor. Exactly 12000
  // still passes; one more is slow.
  for (int i = 0; i < 4; ++i) record_range_latency(*big, 3000);
  EXPECT_FALSE(record_range_latency(*big, 12000));
  EXPECT_TRUE(record_range_latency(*big, 12001));

  auto full = new_u64_queue();
  for (int i = 0; i < 70; ++i) record_range_latency(*full, 10);
  // The window holds at most 64 values, so 70 records do not make it grow further.
  EXPECT_EQ(full->ms.size(), 64u);
}

TEST_F(WebSeedWorker, ThreeTroubledRangesOnOneWorkerDegradeTheSeed) {
  // Every range fails once, so each needs one retry.
  RangeServer server(content, [](const RangeRequest& r) -> std::optional<RangeReply> {
    // With one worker, even numbers are first attempts and odd ones are retries, so each of the
    // three chunks fails once and then succeeds.
    if (r.number % 2 == 0) return RangeReply{.status = 503};
    return std::nullopt;
  });
  auto c = context(url(server), {0, 1, 2});
  run_workers(c);
  EXPECT_EQ(failure_text(*c),
            "degraded seed: 3 consecutive troubled range(s) on one worker, 3 across the seed (last: chunk 2, 1 "
            "retries, slow=false)");
  EXPECT_EQ(c->pulled.load(), 3u) << "the range that degrades the seed is written first";
  EXPECT_TRUE(journal->is_chunk_done(2));
}

TEST_F(WebSeedWorker, TroubleAcrossTheSeedAndItsReset) {
  RangeServer server(content, fail_first(1, RangeReply{.status = 503}));
  auto c = context(url(server), {0});
  // One more troubled range makes 16 across the seed, which degrades it although this worker has
  // seen only one in a row.
  c->seed_trouble.store(15);
  run_workers(c);
  EXPECT_EQ(failure_text(*c),
            "degraded seed: 1 consecutive troubled range(s) on one worker, 16 across the seed (last: chunk 0, 1 "
            "retries, slow=false)");

  // A clean range resets the count across the seed.
  RangeServer clean(content);
  // Chunk 1 is used because the journal already has chunk 0 from the first half, and a skipped
  // chunk would not reset the count.
  auto d = context(url(clean), {1});
  d->seed_trouble.store(15);
  run_workers(d);
  EXPECT_FALSE(d->first_failure) << failure_text(*d);
  EXPECT_EQ(d->seed_trouble.load(), 0u);
}

class WebSeedTls : public WebSeedWorker {
 protected:
  fs::path ca_file;
  void trust(const std::string& pem) {
    ca_file = fs::path(dir.path()) / "ca.pem";
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before a connection reads it.
    std::ofstream(ca_file) << pem;
  }
};

TEST_F(WebSeedTls, VerifiesTheCertificateAgainstTheHostName) {
  RangeServer server(content, {}, {"seed.test"});
  ASSERT_TRUE(server.ok());
  trust(server.ca_pem());
  const std::string port = std::to_string(server.port());
  // The system's roots are read when the first TLS connection needs them.
  ProcessEnv env("SSL_CERT_FILE", ca_file.c_str());
  auto options = seed_client_options(CHUNK);
  // Pins the name to loopback, so no system lookup of seed.test is needed while the certificate is
  // still checked against the name.
  options.pin = http::PinnedHost{"seed.test", {{"127.0.0.1", server.port()}}};
  auto pinned = context("https://seed.test:" + port + "/f.bin" + SECRET_QUERY, {0}, options);
  // Same server and same trusted authority, but the certificate was issued for seed.test and not
  // for this address.
  auto wrong_name = context("https://127.0.0.1:" + port + "/f.bin" + SECRET_QUERY, {1});
  run_workers(pinned);
  EXPECT_FALSE(pinned->first_failure) << failure_text(*pinned);
  EXPECT_EQ(pinned->pulled.load(), 1u);
  ASSERT_EQ(server.requests().size(), 1u);
  // The connection goes to the pinned address, yet the Host header keeps the name and the port
  // from the URL.
  EXPECT_EQ(server.requests()[0].host, "seed.test:" + port);

  run_workers(wrong_name);
  const std::string text = failure_text(*wrong_name);
  EXPECT_TRUE(text.starts_with("chunk 1: request failed: TLS handshake with 127.0.0.1")) << text;
  EXPECT_EQ(text.find("SECRETSIG"), std::string::npos);
  EXPECT_EQ(server.requests().size(), 1u) << "nothing is sent over an unverified connection";
}

TEST_F(WebSeedTls, AnUntrustedAuthorityIsRefused) {
  RangeServer server(content, {}, {"seed.test"});
  RangeServer other(content, {}, {"seed.test"});
  // Only the other server's authority is trusted. The host name matches, so the handshake can fail
  // only because of the unknown issuer.
  trust(other.ca_pem());
  ProcessEnv env("SSL_CERT_FILE", ca_file.c_str());
  auto options = seed_client_options(CHUNK);
  options.pin = http::PinnedHost{"seed.test", {{"127.0.0.1", server.port()}}};
  auto c = context("https://seed.test:" + std::to_string(server.port()) + "/f.bin", {0}, options);
  run_workers(c);
  EXPECT_TRUE(failure_text(*c).starts_with("chunk 0: request failed: TLS handshake with seed.test")) << failure_text(*c);
  // The handshake fails before any request is sent, so the signed part of a URL would not leave
  // the client.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace quarn
