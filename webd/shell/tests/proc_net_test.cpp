// The owner of a listening port, from the kernel's TCP tables: who may be sent the token.

#include <gtest/gtest.h>

#include "webd/shell/busy_port.hpp"

namespace quarn::webd {
namespace {

// 127.0.0.1:7777 listened on by uid 1000, an established connection to it by uid 0, and
// 0.0.0.0:8080 by uid 0.
constexpr std::string_view TCP =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1E61 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 51234 1 "
    "0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:C350 0100007F:1E61 01 00000000:00000000 00:00000000 00000000     0        0 51240 1 "
    "0000000000000000 20 4 30 10 -1\n"
    "   2: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 51300 1 "
    "0000000000000000 100 0 0 10 0\n";

// [::1]:7777 by uid 1000, [::]:9090 by uid 33, and a malformed line.
constexpr std::string_view TCP6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:1E61 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000  1000        0 61234 1 0000000000000000 100 0 0 10 0\n"
    "   1: 00000000000000000000000000000000:2382 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000    33        0 61300 1 0000000000000000 100 0 0 10 0\n"
    "   2: 0000zz:1E61 0A\n";

// The kernel prints addresses as 32-bit words in the machine's byte order, here little-endian:
// 0100007F is 127.0.0.1. Ports are plain hexadecimal, so 1E61 is 7777. State 0A is a listener and
// 01 an established connection, which is why three IPv4 rows give two entries.
TEST(ProcNetTcp, ParsesListenEntriesOnly) {
  const auto v4 = parse_proc_net_tcp(TCP, false);
  ASSERT_EQ(v4.size(), 2u);
  EXPECT_EQ(v4[0].addr, mapped_address("127.0.0.1"));
  EXPECT_EQ(v4[0].port, 7777);
  EXPECT_EQ(v4[0].uid, 1000u);
  EXPECT_EQ(v4[1].addr, mapped_address("0.0.0.0"));
  EXPECT_EQ(v4[1].port, 8080);

  const auto v6 = parse_proc_net_tcp(TCP6, true);
  // The third row has the right port and state but a malformed address, so it is skipped and the
  // rows before it are kept.
  ASSERT_EQ(v6.size(), 2u);
  // An IPv6 address is four such words, each reversed on its own: the last one, 01000000, becomes
  // 1 and gives ::1.
  EXPECT_EQ(v6[0].addr, mapped_address("::1"));
  EXPECT_EQ(v6[0].uid, 1000u);
  EXPECT_EQ(v6[1].addr, mapped_address("::"));
  EXPECT_EQ(v6[1].port, 9090);
  EXPECT_EQ(v6[1].uid, 33u);
}

// Both tables are joined into one list, which works because IPv4 addresses are stored in the
// 16-byte mapped form too. Ownership needs a listener on the port, at the target or at a wildcard
// address, that belongs to the given uid.
TEST(ProcNetTcp, OwnershipTable) {
  auto entries = parse_proc_net_tcp(TCP, false);
  const auto v6 = parse_proc_net_tcp(TCP6, true);
  entries.insert(entries.end(), v6.begin(), v6.end());
  struct Case {
    const char* name;
    std::vector<const char*> targets;
    std::uint16_t port;
    uid_t uid;
    bool owned;
  };
  const Case cases[] = {
      {"our loopback listener", {"127.0.0.1"}, 7777, 1000, true},
      {"someone else's listener", {"127.0.0.1"}, 7777, 0, false},
      {"the established connection's uid does not count", {"127.0.0.1"}, 7777, 1000, true},
      {"a wildcard listener serves the loopback address", {"127.0.0.1"}, 8080, 0, true},
      {"a wildcard listener of another user", {"127.0.0.1"}, 8080, 1000, false},
      {"an IPv6 wildcard of another user", {"::1"}, 9090, 1000, false},
      {"localhost resolving to both families", {"127.0.0.1", "::1"}, 7777, 1000, true},
      {"nobody listens there", {"127.0.0.1"}, 7000, 1000, false},
      {"another address on the port", {"10.0.0.1"}, 7777, 1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::array<std::uint8_t, 16>> targets;
    // Several targets stand for a name that resolves to more than one address.
    for (const char* t : c.targets) targets.push_back(mapped_address(t));
    EXPECT_EQ(listener_owned_by(entries, targets, c.port, c.uid), c.owned);
  }
}

}  // namespace
}  // namespace quarn::webd
