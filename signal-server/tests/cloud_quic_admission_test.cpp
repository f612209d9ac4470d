// Admission of cloud QUIC connections: the global cap, the per-address cap and their release.
#include "signal-server/planes/cloud_quic_admission.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace quarn::hub {
namespace {

// The parse result is dereferenced unchecked, so pass only literals that are valid addresses.
IpAddr ip(std::string_view text) { return *IpAddr::parse(text); }

TEST(QuicAdmission, MappedAndPlainIpv4ShareOneCount) {
  EXPECT_EQ(canonical_quic_addr(ip("::ffff:192.0.2.7")), ip("192.0.2.7"));
  EXPECT_EQ(canonical_quic_addr(ip("2001:db8::1")), ip("2001:db8::1"));
  auto adm = QuicAdmission::make(10, 2);
  // The guards stay in named variables because a count lasts only as long as its guard.
  auto a = adm->admit(ip("::ffff:192.0.2.7"));
  auto b = adm->admit(ip("192.0.2.7"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(adm->count(ip("192.0.2.7")), 2u);
  EXPECT_EQ(adm->addresses(), 1u);
  // The cap of 2 was reached by one mapped and one plain admission, so a third in either spelling
  // is refused.
  EXPECT_FALSE(adm->admit(ip("::ffff:192.0.2.7")));
}

TEST(QuicAdmission, GlobalCapRefusesUntilOneEnds) {
  auto adm = QuicAdmission::make(3, 64);
  std::vector<std::optional<QuicConnGuard>> live;
  for (const char* a : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    live.push_back(adm->admit(ip(a)));
    ASSERT_TRUE(live.back()) << a;
  }
  EXPECT_FALSE(adm->admit(ip("10.0.0.4")));
  EXPECT_EQ(adm->count(ip("10.0.0.4")), 0u);  // a refusal at the global cap touches no count
  EXPECT_EQ(adm->addresses(), 3u);
  // Emptying the optional destroys its guard, which gives back one of the three permits.
  live.front().reset();
  EXPECT_TRUE(adm->admit(ip("10.0.0.4")));
}

TEST(QuicAdmission, AddressCapRefusesWithoutKeepingAPermit) {
  auto adm = QuicAdmission::make(3, 2);
  auto a = adm->admit(ip("10.0.0.1"));
  auto b = adm->admit(ip("10.0.0.1"));
  ASSERT_TRUE(a && b);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(adm->admit(ip("10.0.0.1")));
  EXPECT_EQ(adm->live(), 2u);
  EXPECT_EQ(adm->count(ip("10.0.0.1")), 2u);
  EXPECT_TRUE(adm->admit(ip("10.0.0.2")));  // the last permit is still free for another address
}

TEST(QuicAdmission, ClosedConnectionsLowerTheCountAndEmptyAddressesLeave) {
  auto adm = QuicAdmission::make();
  {
    // Each scope owns one guard, so leaving the inner one takes the count from 2 to 1 and leaving
    // the outer one removes the address itself.
    auto a = adm->admit(ip("2001:db8::1"));
    {
      auto b = adm->admit(ip("2001:db8::1"));
      ASSERT_TRUE(a && b);
      EXPECT_EQ(adm->count(ip("2001:db8::1")), 2u);
    }
    EXPECT_EQ(adm->count(ip("2001:db8::1")), 1u);
    EXPECT_EQ(adm->live(), 1u);
  }
  EXPECT_EQ(adm->addresses(), 0u);
  EXPECT_EQ(adm->live(), 0u);
}

TEST(QuicAdmission, AddressCapOfZeroLeavesNoEntry) {
  auto adm = QuicAdmission::make(4, 0);
  // The global cap of 4 has room here, so the refusal comes from the address cap and must leave
  // neither an entry nor a live permit.
  EXPECT_FALSE(adm->admit(ip("10.0.0.1")));
  EXPECT_EQ(adm->addresses(), 0u);
  EXPECT_EQ(adm->live(), 0u);
}

}  // namespace
}  // namespace quarn::hub
