// The hub killed outright in the middle of a transfer through its TCP rendezvous relay. The
// receiver, whose connection's streams all went with the relay, gives the connection up within its
// waits, saying the hub went away, and keeps its resume journal; the hub comes back on the same addresses (at once, or only
// after the receiver has given up), both sides' reconnect ladders rejoin it, and the second
// session moves only the chunks the journal lacked.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include <fmt/core.h>

#include "agent/session/establish.hpp"
#include "agent/sink/resume.hpp"
#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/ports.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
using quarn::testing::free_tcp_port_for_restarts;
using quarn::testing::TempDir;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint64_t FILE_SIZE = 96ull << 20;
// The relay's byte rate: slow enough that the hub dies with most of the file still to come.
constexpr const char* RELAY_RATE = "8388608";
// The receiver gives a connection up as its control stream breaks, or at the latest after the
// relay's gone limit (30 s) or the wait for a data stream (60 s); the rest is margin for a loaded
// machine.
constexpr auto LOSS_BOUND = 100s;

std::vector<nlohmann::json> events_of(const std::string& out, const std::string& kind) {
  std::vector<nlohmann::json> found;
  for (auto& e : json_events(out))
    if (e.value("event", std::string()) == kind) found.push_back(e);
  return found;
}

// A run's events split at its connections: element i holds the events after the (i+1)th
// "connected" event, up to the next one.
std::vector<std::vector<nlohmann::json>> sessions_of(const std::string& out) {
  std::vector<std::vector<nlohmann::json>> sessions;
  for (auto& e : json_events(out)) {
    if (e.value("event", std::string()) == "connected") sessions.emplace_back();
    if (!sessions.empty()) sessions.back().push_back(std::move(e));
  }
  return sessions;
}

// A session's progress events in done bytes: the first that shows bytes held after the session's
// meter was cleared (events before its first empty one may still show the lost session's count,
// printed before the clearing), the last, and the largest step between two events after the first.
struct ProgressSpan {
  std::uint64_t first = 0, last = 0, largest_step = 0;
};

ProgressSpan progress_span(const std::vector<nlohmann::json>& session) {
  std::vector<std::uint64_t> bytes;
  for (const auto& e : session)
    if (e.value("event", std::string()) == "progress") bytes.push_back(e.value("bytes", std::uint64_t{0}));
  ProgressSpan span;
  if (bytes.empty()) return span;
  auto from = std::ranges::find(bytes, 0u);
  if (from == bytes.end()) from = bytes.begin();
  auto first = std::find_if(from, bytes.end(), [](std::uint64_t b) { return b > 0; });
  span.last = bytes.back();
  if (first == bytes.end()) return span;
  span.first = *first;
  for (auto it = first; std::next(it) != bytes.end(); ++it)
    if (*std::next(it) > *it) span.largest_step = std::max(span.largest_step, *std::next(it) - *it);
  return span;
}

std::uint64_t done_bytes(const std::vector<nlohmann::json>& session) {
  for (const auto& e : session)
    if (e.value("event", std::string()) == "done") return e.value("bytes", std::uint64_t{0});
  return 0;
}

std::string hub_addr(std::uint16_t port) { return fmt::format("127.0.0.1:{}", port); }

std::unique_ptr<Hub> start_hub(std::uint16_t port, std::uint16_t relay_port) {
  const std::map<std::string, std::string> env = {{"QUARN_RELAY_TCP_BYTES_PER_SEC", RELAY_RATE}};
  return std::make_unique<Hub>(std::vector<std::string>{"-enable-relay", "-relay-tcp-addr", hub_addr(relay_port)},
                               env, "", hub_addr(port));
}

long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t).count();
}

enum class Restart { AtOnce, AfterTheReceiverGaveUp };

void hub_dies_under_an_https_relay_transfer(Restart restart) {
  // The hub comes back on the same ports: ports outside the range outgoing connections are given,
  // so none of the machine's takes one while the hub is down.
  auto hub = start_hub(free_tcp_port_for_restarts(), free_tcp_port_for_restarts());
  ASSERT_TRUE(hub->ok()) << hub->proc().err();
  const std::uint16_t port = hub->port(), relay_port = hub->relay_port();
  ASSERT_NE(relay_port, 0) << hub->proc().err();
  const std::string url = fmt::format("ws://127.0.0.1:{}/ws", port);

  TempDir work("quarn-e2e-hub-loss");
  const std::string src = work.path() + "/src/big.bin", out = work.path() + "/out";
  write_random_file(src, FILE_SIZE, 41);
  fs::create_directories(out);
  const std::string code = fresh_code();
  ASSERT_FALSE(code.empty());

  Peer sender, receiver;
  for (Peer* p : {&sender, &receiver}) p->env()["QUARN_RELAY_TCP"] = hub_addr(relay_port);
  const std::vector<std::string> route = {"--transport", "https", "--relay", "--wait", "300"};
  std::vector<std::string> recv_args = {"--json", "--yes", "recv", "--signal", url, "--out", out, "--code", code};
  std::vector<std::string> send_args = {"--json", "--yes", "send", "--signal", url, "--code", code};
  recv_args.insert(recv_args.end(), route.begin(), route.end());
  send_args.insert(send_args.end(), route.begin(), route.end());
  send_args.push_back(src);
  auto recv = receiver.run(recv_args);
  auto send = sender.run(send_args);
  auto both = [&] { return "receiver:\n" + recv.err() + "\nsender:\n" + send.err(); };

  // Mid-way: a quarter of the chunks stored, most still to come.
  std::uint64_t done = 0, total = 0;
  {
    const auto deadline = Clock::now() + 300s;
    while (Clock::now() < deadline && recv.running()) {
      std::tie(done, total) = latest_progress(recv.out());
      if (total > 0 && done * 4 >= total) break;
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(total > 0 && done * 4 >= total) << both();
  ASSERT_LT(done * 4, total * 3) << "the file was nearly through before the hub could be killed";
  const auto connected = events_of(recv.out(), "connected");
  ASSERT_EQ(connected.size(), 1u) << recv.out();
  EXPECT_EQ(connected[0]["transport"], "https");
  EXPECT_EQ(connected[0]["relayed"], true);

  hub->proc().kill(SIGKILL);  // reaped before it returns
  const auto killed = Clock::now();
  std::optional<Clock::time_point> restarted;
  long long restart_ms = -1;
  auto restart_hub = [&] {
    hub = start_hub(port, relay_port);
    restarted = Clock::now();
    ASSERT_TRUE(hub->ok()) << hub->proc().err();
    ASSERT_EQ(hub->port(), port);
    ASSERT_EQ(hub->relay_port(), relay_port);
  };
  if (restart == Restart::AtOnce) {
    restart_ms = ms_since(killed);
    ASSERT_LT(restart_ms, 1000) << "the restart was not started within a second of the kill";
    ASSERT_NO_FATAL_FAILURE(restart_hub());
  }

  // The receiver reports the loss itself, within its waits, and keeps running to reconnect.
  ASSERT_TRUE(recv.wait_for_err("connection lost (attempt 1)", LOSS_BOUND))
      << "receiver silent " << LOSS_BOUND.count() << " s after the hub died:\n"
      << recv.err();
  const long long noticed_ms = ms_since(killed);
  EXPECT_TRUE(recv.running()) << recv.err();
  // As the sender does, it noticed from the connection itself (its control stream broke with the
  // relay), not by waiting out its long wait for data streams on a carrier a restarted relay keeps
  // parking for.
  EXPECT_EQ(recv.err().find("no data stream for"), std::string::npos) << recv.err();
  // It says why: the hub, and the relay with it, went away.
  EXPECT_TRUE(recv.wait_for_err(fmt::format("connection lost (attempt 1): {} (", HUB_WENT_AWAY_TEXT), 10s))
      << recv.err();
  // What the journal held at the loss, and the bytes of the chunks it lacked.
  const fs::path sidecar = sidecar_path_for(fs::path(out) / "big.bin");
  ASSERT_TRUE(fs::exists(sidecar)) << "no resume journal after the loss";
  auto journal = decode_sidecar(quarn::testing::read_file_text(sidecar.string()));
  ASSERT_TRUE(journal) << journal.error().message;
  ASSERT_EQ(journal->chunk_count, total);
  std::uint64_t saved = 0, missing = 0;
  for (std::uint64_t i = 0; i < total; ++i) {
    const bool have = i / 8 < journal->have_bitmap.size() && ((journal->have_bitmap[i / 8] >> (7 - i % 8)) & 1u) != 0;
    saved += have ? 1 : 0;
    if (!have) missing += std::min(journal->chunk_size, FILE_SIZE - i * journal->chunk_size);
  }
  // Every chunk either side had seen stored before the connection went is in it: the receiver's
  // last count, and the bytes the sender last saw acknowledged (from the first connection's
  // events; a rejoin may already have begun).
  const auto first_recv = sessions_of(recv.out());
  ASSERT_GE(first_recv.size(), 1u);
  std::uint64_t recv_chunks_at_loss = 0;
  for (const auto& e : first_recv[0])
    if (e.value("event", std::string()) == "progress") recv_chunks_at_loss = e.value("doneChunks", std::uint64_t{0});
  EXPECT_GE(saved, recv_chunks_at_loss);
  EXPECT_TRUE(send.wait_for_err(fmt::format("connection lost (attempt 1): {} (", HUB_WENT_AWAY_TEXT), 30s))
      << send.err();
  const auto first_send = sessions_of(send.out());
  ASSERT_GE(first_send.size(), 1u);
  const std::uint64_t sender_acked_at_loss = progress_span(first_send[0]).last;
  EXPECT_LE(sender_acked_at_loss, FILE_SIZE - missing);

  if (restart == Restart::AfterTheReceiverGaveUp) {
    ASSERT_NO_FATAL_FAILURE(restart_hub());
  }

  // Both ladders find the hub again.
  ASSERT_TRUE(recv.wait_for_out(R"("reconnected":true)", 200s)) << both();
  const long long rejoined_ms = ms_since(*restarted);
  ASSERT_EQ(recv.wait(300s), 0) << both();
  const long long finished_ms = ms_since(*restarted);
  ASSERT_EQ(send.wait(120s), 0) << send.err();
  EXPECT_EQ(compare_trees(work.path() + "/src", out), "");
  EXPECT_FALSE(fs::exists(sidecar));
  for (const Proc* p : {&recv, &send}) {
    const auto again = events_of(p->out(), "connected");
    ASSERT_GE(again.size(), 2u) << p->out();
    EXPECT_EQ(again.back()["reconnected"], true);
    // Every connection, the reconnects after the restart too, on the https relay rung: a forced
    // https transport never ends on QUIC (the hub's WebSocket relay), however long the rung takes.
    for (const auto& c : again) {
      EXPECT_EQ(c["transport"], "https") << p->out();
      EXPECT_EQ(c["relayed"], true) << p->out();
    }
  }

  if (::testing::Test::HasFailure()) std::cerr << both();

  // The second session started from that journal.
  const std::regex resumed(R"(resuming big\.bin: (\d+)/(\d+) chunks already present)");
  std::smatch m;
  const std::string recv_err = recv.err();
  ASSERT_TRUE(std::regex_search(recv_err, m, resumed)) << recv_err;
  EXPECT_EQ(std::stoull(m[1].str()), saved);
  EXPECT_EQ(std::stoull(m[2].str()), total);

  // What the last session moved, from each side's progress events: its done bytes count the held
  // chunks in one step at the file's start, before any chunk of the session is stored, then each
  // chunk stored. Counted from the first event that shows bytes, a session that sent again what
  // the journal held moves more than was missing. A printer the machine's load held back may fold
  // the first stored chunks into that event: by two chunks, or as much as its largest later step.
  for (const auto* p : {&send, &recv}) {
    const char* side = p == &send ? "sender" : "receiver";
    const auto sessions = sessions_of(p->out());
    const auto& last = sessions.back();
    const ProgressSpan span = progress_span(last);
    const std::uint64_t end = done_bytes(last);
    EXPECT_EQ(end, FILE_SIZE) << p->out();
    ASSERT_GE(end, span.first) << p->out();
    const std::uint64_t moved = end - span.first;
    const std::uint64_t slack = std::max(2 * journal->chunk_size, span.largest_step);
    EXPECT_LE(moved, missing) << side;
    EXPECT_GE(moved + slack, missing) << side;
    std::cerr << fmt::format("[hub-loss] {}: {} connections, the last via {}; it moved {} B (from {} to {})\n", side,
                             sessions.size(), last.front().value("transport", std::string()), moved, span.first, end);
  }
  std::cerr << fmt::format(
      "[hub-loss] restart {} ms after the kill; loss noticed {} ms after the kill; rejoined {} ms and done {} ms "
      "after the restart; at the loss the receiver counted {} chunks and the sender {} B acknowledged; journal {} of "
      "{} chunks ({} B), missing {} B\n",
      restart_ms, noticed_ms, rejoined_ms, finished_ms, recv_chunks_at_loss, sender_acked_at_loss, saved, total,
      FILE_SIZE - missing, missing);
}

TEST(HubLoss, HttpsRelayTransferResumesWhenTheHubComesBackAfterTheReceiverGaveUp) {
  hub_dies_under_an_https_relay_transfer(Restart::AfterTheReceiverGaveUp);
}

// The hub restarted on its explicit addresses right after the kill: the bind succeeds, and the
// peers of the interrupted transfer reconnect to it and finish.
TEST(HubLoss, HttpsRelayTransferResumesOnAHubRestartedAtOnce) {
  hub_dies_under_an_https_relay_transfer(Restart::AtOnce);
}

}  // namespace
}  // namespace quarn::e2e
