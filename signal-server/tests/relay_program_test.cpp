// The relay inside the real quarn_signal program: bound by -enable-relay, reached over IPv4 and IPv6.
#include <gtest/gtest.h>

#include <string_view>

#include <fmt/core.h>

#include "signal-server/signalling/frames.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "signal-server/tests/relay_client.hpp"
#include "signal-server/tests/ws_fixture.hpp"

namespace quarn::hub::testing {
namespace {

const std::string RELAY_MARK = "quarn-signal: TCP rendezvous relay listening on ";

// Gives 0 when the program announced no relay. The port follows the last colon because an IPv6
// address has colons of its own: "[::]:4000" gives 4000.
std::uint16_t relay_port(const std::string& err) {
  const auto at = err.find(RELAY_MARK);
  if (at == std::string::npos) return 0;
  const auto line = err.substr(at + RELAY_MARK.size(), err.find('\n', at) - at - RELAY_MARK.size());
  return static_cast<std::uint16_t>(std::stoul(line.substr(line.rfind(':') + 1)));
}

TEST(RelayProgram, PairsAnIpv4AndAnIpv6ClientAndRefusesSilently) {
  // Port 0 lets the system choose, so the real port has to be read from what the program prints.
  HubChild hub({"-addr", "127.0.0.1:0", "-enable-relay", "-relay-tcp-addr", ":0"});
  // The relay's line must already be in the text returned here, as relay_port searches nothing
  // else.
  const auto err = hub.wait_for_err("quarn-signal: limits");
  const auto port = relay_port(err);
  ASSERT_NE(port, 0) << err;

  // Only the last letter of the magic is wrong. The relay must close without a reply that would
  // tell the client why.
  RelayClient bad(port, "127.0.0.1");
  ASSERT_TRUE(bad.send(relay_header(0, relay_key(1), 1, "QRNQ")));
  const auto refused = bad.read_to_end();
  EXPECT_TRUE(refused.closed());
  EXPECT_EQ(refused.bytes, "");

  // The greeting travels right behind the header, before there is a partner, so the relay has to
  // keep it and deliver it once the pair exists.
  RelayClient v4(port, "127.0.0.1");
  ASSERT_TRUE(v4.send(relay_header(1, relay_key(2)) + "hello over v4"));
  RelayClient v6(port, "::1");
  ASSERT_TRUE(v6.send(relay_header(0, relay_key(2))));
  // The v4 client may not be parked yet when v6 arrives; then v6 parks and v4 pairs with it.
  EXPECT_EQ(v6.read(13).bytes, "hello over v4");
  // The i * 7 pattern repeats after 256 bytes. Adding i >> 11 shifts it by one every 2048 bytes,
  // so a lost or swapped 2048-byte block next to another changes the result.
  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 11));
  ASSERT_TRUE(v6.send(big));
  // Ends this direction so that v4 reads an Eof after the last byte instead of waiting for its
  // limit.
  v6.shutdown_send();
  const auto at_v4 = v4.read_to_end();
  EXPECT_EQ(at_v4.ending, RelayClient::Ending::Eof);
  EXPECT_TRUE(at_v4.bytes == big);
}

// An ended stream or a close frame becomes a marker text, so a failed comparison shows what came
// instead of the expected frame.
std::string next_text_of(RawWs& ws) {
  auto f = ws.read_data();
  if (!f) return "(end)";
  return f->is_close() ? "(close)" : f->payload;
}

// Both peers of a pair hear where the TCP relay listens, as it was bound; a hub without the relay
// says nothing of one.
TEST(RelayProgram, PairedPeersAreToldTheRelayPort) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool relay;
  };
  const Case cases[] = {
      {"relay on a port of its own", {"-enable-relay", "-relay-tcp-addr", "127.0.0.1:0"}, true},
      {"no relay", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-addr", "127.0.0.1:0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    HubChild hub(args);
    const auto err = hub.wait_for_err("quarn-signal: limits");
    const auto http = banner_port(err);
    ASSERT_TRUE(http) << err;
    const std::uint16_t port = relay_port(err);
    // Checks both ways: a port when the relay is on, and 0 when it is off.
    ASSERT_EQ(port != 0, c.relay) << err;
    // Doubled braces in the format string print as single ones. The port is a bare number, and
    // without a relay the payload member is absent altogether, not zero or null.
    const std::string want = c.relay ? fmt::format(R"({{"type":"peerJoined","code":"k","payload":{{"relayTcpPort":{}}}}})", port)
                                     : std::string(R"({"type":"peerJoined","code":"k"})");
    RawWs sender(*http), receiver(*http);
    sender.text(R"({"type":"join","code":"k","role":"sender"})");
    receiver.text(R"({"type":"join","code":"k","role":"receiver"})");
    EXPECT_EQ(next_text_of(receiver), want);
    EXPECT_EQ(next_text_of(sender), want);
    // The frame builder is held to the same text as the wire, including port 0 leaving the payload
    // out.
    EXPECT_EQ(peer_joined_frame("k", port), want);
  }
}

}  // namespace
}  // namespace quarn::hub::testing
