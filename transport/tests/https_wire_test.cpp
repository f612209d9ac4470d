// Bytes and tables of the TLS-over-TCP carrier that need no network: the connection preamble and
// its checks, the relay handshake, lane choice and the lane-0 boost, stream index draws, server
// names, the warm pool's freshness and order, and the close record.

#include <gtest/gtest.h>

#include "transport/https/close_record.hpp"
#include "transport/https/dial.hpp"
#include "transport/https/https_conn.hpp"
#include "transport/https/lanes.hpp"
#include "transport/https/preamble.hpp"
#include "transport/https/warm_pool.hpp"

namespace quarn {
namespace {

// Each byte of the token differs from the others (0xa0, 0xa1 and so on), so a copy that is
// shifted, reversed or cut short fails the comparisons below.
PairingToken sample_token() {
  PairingToken t;
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(0xa0 + i);
  return t;
}

// The expected layout is 4 bytes of magic, then version at 4, kind at 5, index at 6 and 7, and the
// 32-byte token from 8, which makes 40. Both ends depend on these offsets, so moving a field
// breaks the wire format.
TEST(HttpsWire, PreambleIsMagicVersionKindBigEndianIndexAndToken) {
  const PairingToken token = sample_token();
  const Preamble p = encode_preamble(KIND_BIDI, 1, token);
  ASSERT_EQ(p.size(), 40u);
  EXPECT_EQ(std::string(p.begin(), p.begin() + 4), "QRNT");
  EXPECT_EQ(p[4], 1);
  EXPECT_EQ(p[5], 0);
  EXPECT_EQ(p[6], 0x00);
  EXPECT_EQ(p[7], 0x01);
  EXPECT_TRUE(std::equal(token.begin(), token.end(), p.begin() + 8));

  // Index 0x1234 fills both index bytes. With index 1 alone, an encoder that always left the high
  // byte zero would still pass.
  const Preamble q = encode_preamble(KIND_UNI, 0x1234, token);
  EXPECT_EQ(q[5], 1);
  EXPECT_EQ(q[6], 0x12);
  EXPECT_EQ(q[7], 0x34);
}

// The relay handshake has no index field, so the token starts at 6 instead of 8 and the size is 4
// + 1 + 1 + 32 = 38.
TEST(HttpsWire, RelayHandshakeNamesRoleAndKey) {
  const PairingToken token = sample_token();
  const RelayHandshake dialer = encode_relay_handshake(RelayRole::Dialer, token);
  ASSERT_EQ(dialer.size(), 38u);
  EXPECT_EQ(std::string(dialer.begin(), dialer.begin() + 4), "QRNR");
  EXPECT_EQ(dialer[4], 1);
  EXPECT_EQ(dialer[5], 0);
  EXPECT_TRUE(std::equal(token.begin(), token.end(), dialer.begin() + 6));
  EXPECT_EQ(encode_relay_handshake(RelayRole::Listener, token)[5], 1);
}

TEST(HttpsWire, PreambleChecksInOrder) {
  const PairingToken token = sample_token();
  PairingToken other = token;
  // Flips one bit in the last byte, so a comparison that stops short of the full 32 bytes would
  // wrongly accept this token.
  other[31] ^= 1;
  const auto with = [&](const char* magic, std::uint8_t version, const PairingToken& t) {
    Preamble p = encode_preamble(0, 3, t);
    std::memcpy(p.data(), magic, 4);
    p[4] = version;
    return p;
  };
  // Rows with two faults pin the order: a wrong magic is reported even when the version or the
  // token is wrong as well.
  const struct {
    Preamble bytes;
    std::string_view reason;  // empty: accepted
  } cases[] = {
      {with("QRNX", 2, token), "bad preamble magic"},
      {with("QRNT", 2, token), "unsupported preamble version"},
      {with("QRNT", 1, other), "preamble token mismatch"},
      {with("QRNX", 1, other), "bad preamble magic"},
      {with("QRNT", 1, token), ""},
  };
  for (const auto& c : cases) {
    const auto r = check_preamble(c.bytes, token);
    if (c.reason.empty()) {
      ASSERT_TRUE(std::holds_alternative<PreambleOk>(r));
      EXPECT_EQ(std::get<PreambleOk>(r).index, 3);
    } else {
      ASSERT_TRUE(std::holds_alternative<PreambleRefused>(r)) << c.reason;
      EXPECT_EQ(std::get<PreambleRefused>(r).reason, c.reason);
    }
  }
}

// The header is 7 bytes: a zero mark, the code in four big-endian bytes and the reason's length in
// two. Code 0x01020304 is printed in decimal as 16909060, and the 17 is the length of the reason
// text.
TEST(HttpsCloseRecord, CarriesCodeAndReasonAndNamesASettlingReason) {
  const auto record = encode_close_record(0x01020304, "SAS not confirmed");
  ASSERT_EQ(record.size(), CLOSE_RECORD_HEADER + 17);
  EXPECT_EQ(std::vector<std::uint8_t>(record.begin(), record.begin() + 7),
            (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 0, 17}));
  const auto parsed = parse_close_record(record);
  ASSERT_TRUE(std::holds_alternative<Error>(parsed));
  const Error& e = std::get<Error>(parsed);
  EXPECT_EQ(e.kind, ErrorKind::Closed);
  EXPECT_EQ(e.message, "closed by peer: 16909060: SAS not confirmed");
  // The record has no field for the wire kind, so the parser has to derive it from what did
  // arrive. An ordinary reason, as in the next record, leaves it unset.
  EXPECT_EQ(e.wire, WireErrorKind::SasRejected);

  const auto plain = std::get<Error>(parse_close_record(encode_close_record(0, "transfer failed")));
  EXPECT_EQ(plain.message, "closed by peer: 0: transfer failed");
  EXPECT_EQ(plain.wire, std::nullopt);
  // With an empty reason the message ends after the code, without a trailing colon.
  EXPECT_EQ(std::get<Error>(parse_close_record(encode_close_record(7, ""))).message, "closed by peer: 7");
}

TEST(HttpsCloseRecord, CutsLongReasonsAndReadsBrokenRecordsAsAPlainEnd) {
  // A reason over the limit is cut to it.
  const auto cut = encode_close_record(0, std::string(CLOSE_REASON_LIMIT + 50, 'x'));
  EXPECT_EQ(cut.size(), CLOSE_RECORD_HEADER + CLOSE_REASON_LIMIT);

  const auto whole = encode_close_record(1, "bye");
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<std::size_t> need;  // still incomplete: the size the record takes
  };
  // Until the header is complete the reason's length is unknown, so the parser can only ask for
  // the header size. Once it is there, it asks for the whole record: "bye" cut by one byte gives
  // need = 7 + 3 = 10. A first byte other than 0, or a length over the limit (0x0401 is 1025), is
  // settled at once without waiting for more bytes.
  const Row rows[] = {
      {"mark alone", {0}, CLOSE_RECORD_HEADER},
      {"header cut", {whole.begin(), whole.begin() + 5}, CLOSE_RECORD_HEADER},
      {"reason cut", {whole.begin(), whole.end() - 1}, whole.size()},
      {"not a record", {1, 0, 0, 0, 5}, std::nullopt},
      {"empty", {}, std::nullopt},
      {"reason longer than the limit", {0, 0, 0, 0, 0, 0x04, 0x01}, std::nullopt},
  };
  for (const Row& row : rows) {
    const auto parsed = parse_close_record(row.bytes);
    if (row.need) {
      ASSERT_TRUE(std::holds_alternative<CloseRecordIncomplete>(parsed)) << row.name;
      EXPECT_EQ(std::get<CloseRecordIncomplete>(parsed).need, *row.need) << row.name;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Error>(parsed)) << row.name;
    EXPECT_EQ(std::get<Error>(parsed).message, "connection closed by peer") << row.name;
    EXPECT_EQ(std::get<Error>(parsed).wire, std::nullopt) << row.name;
  }
}

// Only a number up to 8 with at most one leading plus counts. Anything else turns the boost off: 9
// gives 0 rather than being clamped to 8, and surrounding spaces are not trimmed.
TEST(HttpsLanes, Lane0BoostReader) {
  const struct {
    std::optional<std::string_view> value;
    std::uint32_t want;
  } cases[] = {{"+3", 3}, {"8", 8}, {"9", 0},  {"-1", 0},   {" 3", 0},          {"", 0},
               {"0", 0},  {"2", 2}, {"++2", 0}, {"3 ", 0}, {"4294967296", 0}, {std::nullopt, 0}};
  for (const auto& c : cases) EXPECT_EQ(parse_lane0_boost(c.value), c.want) << (c.value ? *c.value : "unset");
}

// A lane is known by its position in this vector, 0 to 2, not by the leading numbers 1 to 3.
std::vector<LocalInterface> three_lanes() {
  return {{1, "eth0", *SocketAddress::parse("10.0.0.1", 0)},
          {2, "eth1", *SocketAddress::parse("10.0.1.1", 0)},
          {3, "wlan0", *SocketAddress::parse("10.0.2.1", 0)}};
}

TEST(HttpsLanes, RoundRobinWithAndWithoutBoost) {
  const auto lanes = three_lanes();
  std::atomic<std::uint32_t> fresh_dialer{1};  // a dialer with two or more lanes starts at 1
  std::vector<std::size_t> got;
  for (int i = 0; i < 6; ++i) got.push_back(choose_lane(lanes, fresh_dialer, false, 0)->first);
  EXPECT_EQ(got, (std::vector<std::size_t>{1, 2, 0, 1, 2, 0}));

  got.clear();
  // A boost of 2 gives lane 0 two extra turns, so three lanes make a cycle of 3 + 2 = 5: counters
  // 0 to 2 fall on lane 0, 3 on lane 1 and 4 on lane 2. Counter 7 is 2 in the next cycle, hence
  // lane 0 again.
  for (std::uint32_t c = 0; c < 10; ++c) got.push_back(lane_for_counter(c, 3, 2));
  EXPECT_EQ(got, (std::vector<std::size_t>{0, 0, 0, 1, 2, 0, 0, 0, 1, 2}));

  for (std::uint32_t c = 0; c < 5; ++c) EXPECT_EQ(lane_for_counter(c, 1, 4), 0u);

  // When there is no lane to choose, the counter must stay put, so such calls do not shift the
  // rotation.
  std::atomic<std::uint32_t> counter{0};
  EXPECT_FALSE(choose_lane(lanes, counter, true, 0));  // relay mode
  EXPECT_FALSE(choose_lane({}, counter, false, 0));
  EXPECT_EQ(counter.load(), 0u);
}

TEST(HttpsLanes, LabelFallsBackToTheAddress) {
  EXPECT_EQ(lane_label({std::nullopt, std::nullopt, *SocketAddress::parse("192.168.1.20", 0)}), "192.168.1.20");
  EXPECT_EQ(lane_label({std::nullopt, std::nullopt, *SocketAddress::parse("fe80::1", 0)}), "fe80::1");
  EXPECT_EQ(lane_label({7, "eth0", *SocketAddress::parse("192.168.1.20", 0)}), "eth0");
  const auto lanes = three_lanes();
  EXPECT_EQ(lane_index_of(lanes, std::string("wlan0")), 2u);
  // An unknown label and a missing one both give 0, so a result of 0 does not prove that the label
  // was found.
  EXPECT_EQ(lane_index_of(lanes, std::string("nope")), 0u);
  EXPECT_EQ(lane_index_of(lanes, std::nullopt), 0u);
}

// Index 0 of the bidirectional kind marks the control connection, so a data connection must not
// draw it. After 65535 the 16-bit counter wraps to 0, which is passed over, and the next draw is
// 1.
TEST(HttpsConnIndexes, BidirectionalIndexSkipsZeroOnWrap) {
  std::atomic<std::uint16_t> bi{65534};
  EXPECT_EQ(draw_bi_index(bi), 65534);
  EXPECT_EQ(draw_bi_index(bi), 65535);
  EXPECT_EQ(draw_bi_index(bi), 1);
  EXPECT_EQ(draw_bi_index(bi), 2);
}

// A single trailing dot is accepted, but an empty label inside the name is not. Hyphens may stand
// only inside a label.
TEST(HttpsDial, ServerNames) {
  for (const char* ok : {"quarn", "hub.example.org", "127.0.0.1", "::1", "a-b.c_d", "x."})
    EXPECT_TRUE(valid_server_name(ok)) << ok;
  for (const char* bad : {"", "with space", "-lead.example", "trail-.example", "a..b", "ü.example"})
    EXPECT_FALSE(valid_server_name(bad)) << bad;
}

struct FakeClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} +
                                                              std::chrono::hours(1));
  WarmPool::Clock fn() const {
    // The closure copies the shared pointer, not the time, so a pool built earlier sees every
    // later advance().
    return [n = now] { return *n; };
  }
  void advance(std::chrono::microseconds d) const { *now += d; }
};

// The age limit is inclusive: an entry aged exactly 10 s can still be claimed, one aged 10.001 s
// cannot.
TEST(HttpsWarmPool, ExactlyTenSecondsIsFreshAMillisecondMoreIsNot) {
  FakeClock clock;
  WarmPool pool(clock.fn());
  ASSERT_TRUE(pool.add(std::string("a"), nullptr));
  clock.advance(std::chrono::seconds(10));
  auto claimed = pool.claim();
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->label, "a");

  ASSERT_TRUE(pool.add(std::string("b"), nullptr));
  clock.advance(std::chrono::milliseconds(10'001));
  EXPECT_FALSE(pool.claim());
  EXPECT_EQ(pool.size(), 0u);  // the stale entry was dropped on the way
}

TEST(HttpsWarmPool, NewestFirstAndPruneKeepsOrder) {
  FakeClock clock;
  WarmPool pool(clock.fn());
  pool.add(std::string("t0"), nullptr);
  clock.advance(std::chrono::seconds(3));
  pool.add(std::string("t3"), nullptr);
  clock.advance(std::chrono::seconds(3));
  pool.add(std::string("t6"), nullptr);
  clock.advance(std::chrono::seconds(6));  // ages 12, 9, 6
  // prune() returns how many entries remain, not how many it removed: only the one aged 12 s goes,
  // leaving two. Claims then take the youngest first.
  EXPECT_EQ(pool.prune(), 2u);
  EXPECT_EQ(pool.claim()->label, "t6");
  EXPECT_EQ(pool.claim()->label, "t3");
  EXPECT_FALSE(pool.claim());
}

TEST(HttpsWarmPool, HoldsAtMost32) {
  WarmPool pool;
  for (std::size_t i = 0; i < WARM_POOL_MAX; ++i) ASSERT_TRUE(pool.add(std::nullopt, nullptr));
  // A full pool refuses the newcomer instead of pushing out an older entry, so the caller has to
  // check the result of add().
  EXPECT_FALSE(pool.add(std::nullopt, nullptr));
  EXPECT_EQ(pool.size(), WARM_POOL_MAX);
}

}  // namespace
}  // namespace quarn
