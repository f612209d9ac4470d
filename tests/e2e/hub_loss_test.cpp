// The hub killed outright in the middle of a transfer through its TCP rendezvous relay. The
// receiver, whose connection's streams all went with the relay, gives the connection up within its
// waits and keeps its resume journal; the hub comes back on the same ports, both sides' reconnect
// ladders rejoin it, and the second session moves only the chunks the journal lacked.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include <fmt/core.h>

#include "agent/resume.hpp"
#include "tests/e2e/e2e_fixture.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
using quarn::testing::TempDir;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t FILE_SIZE = 96ull << 20;
// The relay's byte rate: slow enough that the hub dies with most of the file still to come.
constexpr const char* RELAY_RATE = "8388608";
// The receiver's longest silent wait before it gives a connection up is the relay's gone limit
// (30 s) or the wait for a data stream (60 s); the rest is margin for a loaded machine.
constexpr auto LOSS_BOUND = 100s;

// The latest progress event's doneChunks and totalChunks, zeros before the first.
std::pair<std::uint64_t, std::uint64_t> latest_progress(const std::string& out) {
  std::pair<std::uint64_t, std::uint64_t> p{0, 0};
  for (const auto& e : json_events(out))
    if (e.value("event", std::string()) == "progress")
      p = {e.value("doneChunks", std::uint64_t{0}), e.value("totalChunks", std::uint64_t{0})};
  return p;
}

// Each session's last usage report ("stats" events, sent again as the count grows): its bytes.
std::map<std::uint64_t, std::uint64_t> reported_bytes(const std::string& hub_err) {
  std::map<std::uint64_t, std::uint64_t> out;
  for (const auto& e : json_events(hub_err)) {
    if (!e.contains("fields") || !e["fields"].is_object()) continue;
    const auto& f = e["fields"];
    if (f.value("event", std::string()) == "stats")
      out[f.value("session", std::uint64_t{0})] = f.value("bytes", std::uint64_t{0});
  }
  return out;
}

std::vector<nlohmann::json> events_of(const std::string& out, const std::string& kind) {
  std::vector<nlohmann::json> found;
  for (auto& e : json_events(out))
    if (e.value("event", std::string()) == kind) found.push_back(e);
  return found;
}

TEST(HubLoss, HttpsRelayTransferSurvivesTheHubDyingAndComingBack) {
  // The ":PORT" forms, so that the restarted hub may take its ports back at once.
  const std::map<std::string, std::string> hub_env = {{"QUARN_RELAY_TCP_BYTES_PER_SEC", RELAY_RATE}};
  auto hub = std::make_unique<Hub>(std::vector<std::string>{"-enable-relay", "-relay-tcp-addr", ":0"}, hub_env, "",
                                   ":0");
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
  for (Peer* p : {&sender, &receiver}) p->env()["QUARN_RELAY_TCP"] = fmt::format("127.0.0.1:{}", relay_port);
  const std::vector<std::string> route = {"--transport", "https", "--relay", "--wait", "300"};
  std::vector<std::string> recv_args = {"--json", "--yes", "recv", "--signal", url, "--out", out, "--code", code};
  std::vector<std::string> send_args = {"--json", "--yes", "send", "--signal", url, "--code", code};
  recv_args.insert(recv_args.end(), route.begin(), route.end());
  send_args.insert(send_args.end(), route.begin(), route.end());
  send_args.push_back(src);
  auto recv = receiver.run(recv_args);
  auto send = sender.run(send_args);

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
  ASSERT_TRUE(total > 0 && done * 4 >= total) << "receiver:\n" << recv.err() << "\nsender:\n" << send.err();
  ASSERT_LT(done * 4, total * 3) << "the file was nearly through before the hub could be killed";
  const auto connected = events_of(recv.out(), "connected");
  ASSERT_EQ(connected.size(), 1u) << recv.out();
  EXPECT_EQ(connected[0]["transport"], "https");
  EXPECT_EQ(connected[0]["relayed"], true);

  hub->proc().kill(SIGKILL);
  const auto killed = Clock::now();
  hub->proc().wait(30s);

  // The receiver reports the loss itself, within its waits, and keeps running to reconnect.
  ASSERT_TRUE(recv.wait_for_err("connection lost (attempt 1)", LOSS_BOUND))
      << "receiver silent " << LOSS_BOUND.count() << " s after the hub died:\n"
      << recv.err();
  const auto noticed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed);
  EXPECT_TRUE(recv.running()) << recv.err();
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
  // Every chunk the receiver had reported stored before the hub died is in it.
  EXPECT_GE(saved, done);
  EXPECT_TRUE(send.wait_for_err("connection lost", 30s)) << send.err();

  // The same hub comes back on the same ports; both ladders find it.
  hub = std::make_unique<Hub>(
      std::vector<std::string>{"-enable-relay", "-relay-tcp-addr", fmt::format(":{}", relay_port)}, hub_env, "",
      fmt::format(":{}", port));
  ASSERT_TRUE(hub->ok()) << hub->proc().err();
  ASSERT_EQ(hub->port(), port);
  ASSERT_EQ(hub->relay_port(), relay_port);

  ASSERT_EQ(recv.wait(300s), 0) << "receiver:\n" << recv.err() << "\nsender:\n" << send.err();
  ASSERT_EQ(send.wait(120s), 0) << send.err();
  EXPECT_EQ(compare_trees(work.path() + "/src", out), "");
  EXPECT_FALSE(fs::exists(sidecar));
  for (const Proc* p : {&recv, &send}) {
    const auto again = events_of(p->out(), "connected");
    ASSERT_GE(again.size(), 2u) << p->out();
    EXPECT_EQ(again.back()["reconnected"], true);
    EXPECT_EQ(again.back()["transport"], "https");
    EXPECT_EQ(again.back()["relayed"], true);
  }

  // The second session started from that journal.
  const std::regex resumed(R"(resuming big\.bin: (\d+)/(\d+) chunks already present)");
  std::smatch m;
  const std::string recv_err = recv.err();
  ASSERT_TRUE(std::regex_search(recv_err, m, resumed)) << recv_err;
  EXPECT_EQ(std::stoull(m[1].str()), saved);
  EXPECT_EQ(std::stoull(m[2].str()), total);

  // The second session moved exactly the chunks the journal lacked: the receiver's usage report
  // to the restarted hub counts what it stored there, the sender's what was acknowledged to it.
  // Both peers' reports end at that count once the transfer has finished.
  std::map<std::uint64_t, std::uint64_t> reports;
  {
    const auto deadline = Clock::now() + 30s;
    auto settled = [&] {
      reports = reported_bytes(hub->proc().err());
      return reports.size() == 2 && std::ranges::all_of(reports, [&](const auto& r) { return r.second == missing; });
    };
    while (!settled() && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(reports.size(), 2u) << hub->proc().err();
  for (const auto& [session, bytes] : reports) EXPECT_EQ(bytes, missing) << "session " << session;
  std::cerr << fmt::format("[hub-loss] loss noticed after {} ms; {} of {} chunks held; second session {} MiB\n",
                           noticed.count(), saved, total, missing >> 20);
}

}  // namespace
}  // namespace quarn::e2e
