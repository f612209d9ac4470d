// The end of a /ws session whose client stopped reading while the hub's writer was sending it relay
// data: the real program keeps the socket after the teardown's wait, so every message the writer
// took reaches the client whole once it reads again, then the Close; and a client that never reads
// again still loses the socket to the idle time-out, which ends the stalled send.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/core.h>

#include "signal-server/signalling/frames.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "signal-server/tests/hub_test_util.hpp"
#include "signal-server/tests/ws_fixture.hpp"

namespace quarn::hub::testing {
namespace {

using namespace std::chrono_literals;

// Enough relay data that the hub's socket buffers hold only part of it: the writer is then stuck
// in the middle of a send when the session ends.
constexpr int STALL_MESSAGES = 200;
constexpr std::size_t STALL_MESSAGE_BYTES = 60'000;

// Message `n` of the flood: its number in the first two bytes, then a pattern of it.
std::string stall_payload(int n) {
  std::string p(STALL_MESSAGE_BYTES, '\0');
  p[0] = static_cast<char>(n >> 8);
  p[1] = static_cast<char>(n & 0xFF);
  for (std::size_t i = 2; i < p.size(); ++i) p[i] = static_cast<char>(n * 31 + i * 7 + (i >> 9));
  return p;
}

// The sender relays the flood to `receiver`, then the receiver, reading nothing, ends its session.
void stall_then_bye(RawWs& sender, RawWs& receiver, std::string_view code) {
  const std::string c(code);
  sender.text(R"({"type":"join","code":")" + c + R"(","role":"sender"})");
  ASSERT_TRUE(frames_until_handled(sender).empty());
  receiver.text(R"({"type":"join","code":")" + c + R"(","role":"receiver"})");
  // A hub with the TCP relay names its port in the peerJoined payload.
  const auto paired = [](const std::optional<WsFrame>& f) {
    return f && f->payload.starts_with(R"({"type":"peerJoined")");
  };
  const auto at_receiver = frames_until_handled(receiver);
  ASSERT_EQ(at_receiver.size(), 1u);
  ASSERT_TRUE(paired(at_receiver[0]));
  ASSERT_TRUE(paired(sender.read_data()));
  for (int n = 0; n < STALL_MESSAGES; ++n) sender.binary(stall_payload(n));
  // Every message of the flood is now on the receiver's queue, in its writer's hands, or dropped.
  ASSERT_TRUE(frames_until_handled(sender).empty());
  receiver.text(R"({"type":"bye","code":""})");
  // The hub's bye for the room says the receiver's teardown has begun.
  bool hub_bye = false;
  for (int i = 0; i < 2 && !hub_bye; ++i) {
    auto f = sender.read_data();
    ASSERT_TRUE(f);
    hub_bye = f->payload == bye_frame(code);
  }
  ASSERT_TRUE(hub_bye);
}

struct ReadBack {
  int whole = 0;        // binary messages read, each one of the flood's, unchanged
  std::string fault;    // the first message that was not
  bool closed = false;  // the stream ended with the hub's Close frame
};

ReadBack read_back_flood(RawWs& receiver) {
  ReadBack r;
  int last = -1;
  while (auto f = receiver.read()) {
    if (f->is_close()) {
      r.closed = true;
      break;
    }
    if (f->opcode != 2 || !f->fin || f->payload.size() != STALL_MESSAGE_BYTES) {
      if (r.fault.empty())
        r.fault = fmt::format("frame {} of opcode {}, {} bytes", r.whole, f->opcode, f->payload.size());
      continue;
    }
    const int n = (static_cast<unsigned char>(f->payload[0]) << 8) | static_cast<unsigned char>(f->payload[1]);
    if (n <= last || n >= STALL_MESSAGES || f->payload != stall_payload(n)) {
      if (r.fault.empty()) r.fault = fmt::format("message {} after {} is not as sent", n, last);
      continue;
    }
    last = n;
    ++r.whole;
  }
  return r;
}

// Whether a new connection from this address is admitted: with the per-address cap full it gets
// the busy frame and the close instead.
bool admitted_now(std::uint16_t port) {
  RawWs probe(port);
  if (probe.status != 101) return false;
  return frames_until_handled(probe).empty();
}

TEST(WsTeardownProgram, EveryMessageTheWriterTookReachesAClientThatReadsAgainAfterTheWait) {
  // The cap of two per address shows when the receiver's connection task has ended: a third
  // connection is admitted only then.
  HubChild hub({"-addr", "127.0.0.1:0", "-enable-relay", "-relay-bytes-per-sec", "0", "-max-conns-per-ip", "2"});
  const auto err = hub.wait_for_err("quarn-signal: limits");
  const auto port = banner_port(err);
  ASSERT_TRUE(port) << err;
  RawWs sender(*port);
  RawWs receiver(*port, "", 4096);
  ASSERT_NO_FATAL_FAILURE(stall_then_bye(sender, receiver, "slow-reader"));
  ASSERT_TRUE(eventually([&] { return admitted_now(*port); }, 60s, 100ms)) << hub.wait_for_err("(none)", 0s);
  const ReadBack got = read_back_flood(receiver);
  EXPECT_EQ(got.fault, "");
  EXPECT_TRUE(got.closed) << got.whole << " whole messages, then the stream ended without a Close";
  EXPECT_GT(got.whole, 0);
}

// Whether the hub's end of the connection whose client end is `client_fd` has left ESTABLISHED
// (the hub closed it); read from the kernel's table of IPv4 TCP sockets.
bool hub_end_closed(int client_fd, std::uint16_t hub_port) {
  sockaddr_in own{};
  socklen_t len = sizeof own;
  if (getsockname(client_fd, reinterpret_cast<sockaddr*>(&own), &len) != 0) return false;
  const std::string local = fmt::format(":{:04X}", hub_port), remote = fmt::format(":{:04X}", ntohs(own.sin_port));
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state;
    fields >> slot >> from >> to >> state;
    if (from.ends_with(local) && to.ends_with(remote)) return state != "01";
  }
  return true;  // gone altogether
}

TEST(WsTeardownBound, AClientThatNeverReadsAgainLosesTheSocketAtTheIdleTimeout) {
  // The idle time-out shortened to what a test waits for; the program's is WS_IDLE_TIMEOUT.
  HubConfig config;
  config.enable_relay = true;
  config.relay_bytes_per_sec = 0;
  WsHub hub(std::move(config), {}, {}, {}, std::chrono::seconds(10));
  RawWs sender(hub.port);
  RawWs receiver(hub.port, "", 4096);
  ASSERT_NO_FATAL_FAILURE(stall_then_bye(sender, receiver, "never-reads"));
  ASSERT_TRUE(eventually([&] { return hub.state->conn_count.load() == 1; }, 60s, 50ms));
  // The connection task has ended; the writer, stuck in its send, still holds the socket, and
  // nothing the client does ends it: the time-out does.
  EXPECT_FALSE(hub_end_closed(receiver.native_handle(), hub.port));
  EXPECT_TRUE(eventually([&] { return hub_end_closed(receiver.native_handle(), hub.port); }, 120s, 100ms));
}

}  // namespace
}  // namespace quarn::hub::testing
