// The relay inside the real quarn_signal program: bound by -enable-relay, reached over IPv4 and IPv6.
#include <gtest/gtest.h>

#include "signal-server/tests/hub_child.hpp"
#include "signal-server/tests/relay_client.hpp"

namespace quarn::hub::testing {
namespace {

const std::string RELAY_MARK = "quarn-signal: TCP rendezvous relay listening on ";

std::uint16_t relay_port(const std::string& err) {
  const auto at = err.find(RELAY_MARK);
  if (at == std::string::npos) return 0;
  const auto line = err.substr(at + RELAY_MARK.size(), err.find('\n', at) - at - RELAY_MARK.size());
  return static_cast<std::uint16_t>(std::stoul(line.substr(line.rfind(':') + 1)));
}

TEST(RelayProgram, PairsAnIpv4AndAnIpv6ClientAndRefusesSilently) {
  HubChild hub({"-addr", "127.0.0.1:0", "-enable-relay", "-relay-tcp-addr", ":0"});
  const auto err = hub.wait_for_err("quarn-signal: limits");
  const auto port = relay_port(err);
  ASSERT_NE(port, 0) << err;

  RelayClient bad(port, "127.0.0.1");
  ASSERT_TRUE(bad.send(relay_header(0, relay_key(1), 1, "QRNQ")));
  const auto refused = bad.read_to_end();
  EXPECT_TRUE(refused.closed());
  EXPECT_EQ(refused.bytes, "");

  RelayClient v4(port, "127.0.0.1");
  ASSERT_TRUE(v4.send(relay_header(1, relay_key(2)) + "hello over v4"));
  RelayClient v6(port, "::1");
  ASSERT_TRUE(v6.send(relay_header(0, relay_key(2))));
  // The v4 client may not be parked yet when v6 arrives; then v6 parks and v4 pairs with it.
  EXPECT_EQ(v6.read(13).bytes, "hello over v4");
  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 11));
  ASSERT_TRUE(v6.send(big));
  v6.shutdown_send();
  const auto at_v4 = v4.read_to_end();
  EXPECT_EQ(at_v4.ending, RelayClient::Ending::Eof);
  EXPECT_TRUE(at_v4.bytes == big);
}

}  // namespace
}  // namespace quarn::hub::testing
