// Transport settings of peer QUIC connections: the table, the environment switches, and what
// reaches ngtcp2.

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/env.hpp"
#include "tests/support/scoped_env.hpp"
#include "transport/detail/quic_engine.hpp"
#include "transport/quic_config.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;

using quarn::testing::ScopedEnv;

// The variable is read again on each call, so cases can follow one another in one process. A value
// that parses as a 16-bit number is clamped to 1200..9188: "20000" gives 9188 and "0" gives 1200.
// Text that does not parse gives the default 1452 instead, so "70000", too big for 16 bits, ends
// up lower than "20000".
TEST(QuicConfig, MtuCeilingFromTheEnvironment) {
  const struct {
    const char* value;
    std::uint16_t want;
  } cases[] = {{"9000", 9000}, {"20000", 9188}, {"1000", 1200}, {"0", 1200},   {"70000", 1452},
               {"-1", 1452},   {"1452x", 1452}, {" +1500 ", 1500}, {"", 1452}, {nullptr, 1452}};
  for (const auto& c : cases) {
    ScopedEnv env("QUARN_MTU_CEIL", c.value);
    EXPECT_EQ(quic_transport_config().mtu_discovery->upper_bound, c.want) << (c.value ? c.value : "unset");
  }
  // Two literals, because a hex escape takes every hex digit after it: "\xff9000" would be one
  // out-of-range character. The valid digits behind the bad byte must not be picked out.
  const std::string not_utf8 = "\xff" "9000";
  EXPECT_EQ(parse_mtu_ceil(not_utf8), 1452);
}

// Names are trimmed but matched by exact case, and an unknown one falls back to Bbr: "CUBIC" gives
// Bbr, not Cubic. The initial window must follow the controller finally chosen, not the text
// given.
TEST(QuicConfig, CongestionControllerFromTheEnvironment) {
  const struct {
    const char* value;
    CongestionControl want;
    std::uint64_t window;
  } cases[] = {{" bbr ", CongestionControl::Bbr, 240'000},   {"bbr3", CongestionControl::Bbr3, 38'400},
               {"BBR", CongestionControl::Bbr, 240'000},     {"bbrv3", CongestionControl::Bbr, 240'000},
               {" cubic ", CongestionControl::Cubic, 12'000}, {"CUBIC", CongestionControl::Bbr, 240'000},
               {nullptr, CongestionControl::Bbr, 240'000}};
  for (const auto& c : cases) {
    ScopedEnv env("QUARN_CC", c.value);
    const QuicTransportConfig cfg = quic_endpoint_config();
    EXPECT_EQ(cfg.congestion, c.want) << (c.value ? c.value : "unset");
    EXPECT_EQ(cfg.initial_window, c.window) << (c.value ? c.value : "unset");
  }
}

// The switch is compared as text, not as a number: unset, blank or a trimmed "0" keeps offload on,
// while "00" turns it off like any other word.
TEST(QuicConfig, SegmentationOffloadSwitch) {
  const struct {
    const char* value;
    bool gso;
  } cases[] = {{nullptr, true}, {"0", true}, {" 0 ", true}, {"", true},
               {"1", false},    {"true", false}, {"00", false}, {"yes", false}};
  for (const auto& c : cases) {
    ScopedEnv env("QUARN_NO_GSO", c.value);
    EXPECT_EQ(quic_endpoint_config().segmentation_offload, c.gso) << (c.value ? c.value : "unset");
  }
}

TEST(QuicConfig, EveryValueOfTheSettingsTable) {
  // Unset both variables first, so that values from the shell running the tests cannot change the
  // defaults checked below.
  ScopedEnv cc("QUARN_CC", nullptr);
  ScopedEnv gso("QUARN_NO_GSO", nullptr);
  const QuicTransportConfig c = quic_endpoint_config();
  EXPECT_EQ(c.idle_timeout, 60'000ms);
  EXPECT_EQ(c.keep_alive_interval, 10s);
  EXPECT_EQ(c.max_concurrent_bidi_streams, 36u);
  EXPECT_EQ(c.max_concurrent_uni_streams, 16u);
  EXPECT_EQ(c.stream_receive_window, 16'777'216u);
  EXPECT_EQ(c.receive_window, 67'108'864u);
  EXPECT_EQ(c.send_window, 67'108'864u);
  EXPECT_EQ(c.datagram_receive_buffer, 16'777'216u);
  EXPECT_EQ(c.datagram_send_buffer, 8'388'608u);
  EXPECT_EQ(c.ack_eliciting_threshold, 10u);
  EXPECT_EQ(c.ack_reordering_threshold, 2u);
  EXPECT_EQ(c.initial_rtt, 333ms);
  EXPECT_EQ(c.initial_mtu, 1200);
  EXPECT_EQ(c.min_mtu, 1200);
  EXPECT_FALSE(c.mtu_discovery);
  EXPECT_EQ(c.packet_threshold, 3u);
  EXPECT_DOUBLE_EQ(c.time_threshold, 9.0 / 8.0);
  EXPECT_EQ(c.persistent_congestion_threshold, 3u);
  EXPECT_EQ(c.crypto_buffer_size, 16u * 1024);
  EXPECT_TRUE(c.send_fairness);
  EXPECT_FALSE(c.pad_to_mtu);
  EXPECT_TRUE(c.allow_spin);
  EXPECT_TRUE(c.segmentation_offload);
  EXPECT_EQ(c.congestion, CongestionControl::Bbr);
  EXPECT_EQ(c.initial_window, 240'000u);

  // Needed only from here on: the endpoint settings above have no discovery, so there is no
  // ceiling in them to alter.
  ScopedEnv ceil("QUARN_MTU_CEIL", nullptr);
  QuicTransportConfig t = quic_transport_config();
  // Stops the test if discovery is absent, since the next lines dereference the optional.
  ASSERT_TRUE(t.mtu_discovery);
  EXPECT_EQ(t.mtu_discovery->interval, 600s);
  EXPECT_EQ(t.mtu_discovery->upper_bound, 1452);
  EXPECT_EQ(t.mtu_discovery->minimum_change, 20);
  EXPECT_EQ(t.mtu_discovery->black_hole_cooldown, 60s);
  t.mtu_discovery.reset();
  EXPECT_EQ(t, c);  // otherwise the same settings
}

TEST(QuicConfig, SettingsReachNgtcp2) {
  // Neither struct is initialised here, so the fields checked below rely on apply_transport_config
  // having written them.
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  detail::apply_transport_config(quic_endpoint_config(), s, p);
  // ngtcp2 counts time in nanoseconds: 60'000 ms becomes 60'000'000'000, and the 333 ms initial
  // RTT below becomes 333'000'000.
  EXPECT_EQ(p.max_idle_timeout, 60'000'000'000u);
  EXPECT_EQ(p.initial_max_streams_bidi, 36u);
  EXPECT_EQ(p.initial_max_streams_uni, 16u);
  // The single stream_receive_window setting feeds all three per-stream limits.
  EXPECT_EQ(p.initial_max_stream_data_bidi_local, 16'777'216u);
  EXPECT_EQ(p.initial_max_stream_data_bidi_remote, 16'777'216u);
  EXPECT_EQ(p.initial_max_stream_data_uni, 16'777'216u);
  EXPECT_EQ(p.initial_max_data, 67'108'864u);
  // What this end accepts, not what it sends: it is 9188 even while sending starts at 1200.
  EXPECT_EQ(p.max_udp_payload_size, 9188u);
  EXPECT_GT(p.max_datagram_frame_size, 0u);
  EXPECT_EQ(s.initial_rtt, 333'000'000u);
  EXPECT_EQ(s.ack_thresh, 10u);
  EXPECT_EQ(s.cc_algo, NGTCP2_CC_ALGO_BBR);  // the first BBR, which leaves random loss to recovery
  EXPECT_EQ(s.no_pmtud, 1);
  EXPECT_EQ(s.max_tx_udp_payload_size, 1200u);
  EXPECT_EQ(s.no_tx_udp_payload_size_shaping, 0);
  // A link known to carry larger packets (the hub's relay) gets them from the first one on.
  QuicTransportConfig whole = quic_endpoint_config();
  // Raising initial_mtu above 1200 also turns shaping off; otherwise ngtcp2 would hold packets to
  // its own small size until discovery confirmed more.
  whole.initial_mtu = 9188;
  detail::apply_transport_config(whole, s, p);
  EXPECT_EQ(s.max_tx_udp_payload_size, 9188u);
  EXPECT_EQ(s.no_tx_udp_payload_size_shaping, 1);

  ScopedEnv ceil("QUARN_MTU_CEIL", "9000");
  ScopedEnv cubic("QUARN_CC", "cubic");
  detail::apply_transport_config(quic_transport_config(), s, p);
  EXPECT_EQ(s.cc_algo, NGTCP2_CC_ALGO_CUBIC);
  // Shadows the "cubic" value while both guards are alive; the config has to be built after this
  // line to see "bbr3".
  ScopedEnv cc("QUARN_CC", "bbr3");
  QuicTransportConfig t = quic_transport_config();
  // A zero receive buffer must reach the peer as a zero frame size, which tells it that datagrams
  // are not accepted.
  t.datagram_receive_buffer = 0;
  detail::apply_transport_config(t, s, p);
  EXPECT_EQ(s.no_pmtud, 0);
  // With discovery on, the send limit is the ceiling from the environment, not initial_mtu.
  EXPECT_EQ(s.max_tx_udp_payload_size, 9000u);
  EXPECT_EQ(s.no_tx_udp_payload_size_shaping, 0);  // discovery alone raises the size on a network path
  EXPECT_EQ(s.cc_algo, NGTCP2_CC_ALGO_BBR2);  // the closest the stack offers
  EXPECT_EQ(p.max_datagram_frame_size, 0u);
}

TEST(QuicConfig, TlsConfigurationsLoadTheIdentity) {
  auto id = make_self_signed_cert();
  ASSERT_TRUE(id);
  auto client = quic_client_config(*id, id->fingerprint, build_crypto_provider(CipherPolicy{}));
  auto server = quic_server_config(*id, id->fingerprint, build_crypto_provider(CipherPolicy{}));
  ASSERT_TRUE(client && server);
  EXPECT_TRUE((*client)->transport.mtu_discovery);
  // Works on a copy with the key cut to 10 bytes. The unusable key has to be refused when the
  // config is built, not later in a handshake.
  TlsIdentity broken = *id;
  broken.private_key.resize(10);
  EXPECT_FALSE(quic_server_config(broken, id->fingerprint, build_crypto_provider(CipherPolicy{})));
}

}  // namespace
}  // namespace quarn
