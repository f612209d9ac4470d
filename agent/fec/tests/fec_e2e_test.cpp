// A whole file through the FEC sender and receiver over loopback QUIC, with datagrams lost on the
// way: by the sender's drop hook, and by a random nftables drop rule in a namespace of our own.

#include <gtest/gtest.h>

#include "agent/fec/tests/fec_transfer.hpp"
#include "tests/support/netns.hpp"

namespace quarn {
namespace {

using namespace quarn::fec_test;
using namespace std::chrono_literals;

TEST(FecEndToEnd, DropHookFileArrivesWhole) {
  EnvGuard drop("QUARN_TEST_FEC_DROP_EVERY", "10");
  SourceFile file(3 * 262144 + 5000, 262144);  // three full chunks and a short one
  Transfer t;
  EXPECT_TRUE(t.run(file) == file.bytes);
}

TEST(FecEndToEnd, RandomLossInANamespace) {
  if (auto why = quarn::testing::NetNamespaces::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  quarn::testing::NetNamespaces nets;
  const std::string ns = nets.add("fec");
  // About 5% of every UDP datagram arriving inside the namespace is lost (dropped on input: a drop on output would fail the send itself), handshake and ACKs included.
  // Each datagram on its own: loopback hands a segmentation-offload batch to the rule as one packet, so one
  // draw would drop up to a whole batch, and a short chunk whose few datagrams all left in one batch would
  // never be asked for again (a chunk with no symbol at all gets no decoder, hence no FecNack).
  EnvGuard one_by_one("QUARN_NO_GSO", "1");
  ASSERT_EQ(nets.exec(ns, {"nft", "add", "table", "inet", "loss"}).exit_code, 0);
  ASSERT_EQ(nets.exec(ns, {"nft", "add", "chain", "inet", "loss", "in", "{ type filter hook input priority 0; }"}).exit_code, 0);
  ASSERT_EQ(nets.exec(ns, {"nft", "add", "rule", "inet", "loss", "in", "meta", "l4proto", "udp", "numgen", "random", "mod",
                           "100", "<", "5", "drop"})
                .exit_code,
            0);
  SourceFile file(2 * 262144 + 777, 262144);
  Transfer t;
  EXPECT_TRUE(t.run(file, ns) == file.bytes);
}

}  // namespace
}  // namespace quarn
