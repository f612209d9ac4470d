// FEC settings, the datagram and FecNack codecs, and the blocking encode tasks.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <random>

#include "agent/fec/fec.hpp"
#include "agent/fec/tests/fec_fixture.hpp"

namespace quarn {
namespace {

using namespace quarn::fec_test;

TEST(FecSettings, OverheadValues) {
  struct Case {
    std::optional<std::string_view> value;
    std::uint32_t want;
  };
  for (auto c : {Case{std::nullopt, 2}, Case{"", 2}, Case{"-1", 2}, Case{"junk", 2}, Case{"4294967296", 2},
                 Case{"99999999999999999999", 2}, Case{"5x", 2}, Case{"+", 2}, Case{" +5 ", 5}, Case{"0", 0},
                 Case{"4294967295", 4294967295u}, Case{"\t7\n", 7}}) {
    EXPECT_EQ(fec_setting_from(c.value, 2), c.want) << (c.value ? *c.value : "unset");
  }
}

TEST(FecSettings, RepairCount) {
  EXPECT_EQ(fec_repair_count(4u << 20, 2), 81u);
  EXPECT_EQ(fec_repair_count(4u << 20, 0), 2u);
  EXPECT_EQ(fec_repair_count(16u << 20, 5), 819u);
  EXPECT_EQ(fec_repair_count(0, 100), 2u);
  EXPECT_EQ(fec_repair_count(1ull << 40, 4294967295u), 4294967295u);
  FileManifest m;
  m.size = (4u << 20) + 1500;
  m.chunk_size = 4u << 20;
  m.chunk_count = 2;
  EXPECT_EQ(fec_chunk_length(m, 0), 4u << 20);
  EXPECT_EQ(fec_chunk_length(m, 1), 1500u);
  EXPECT_EQ(fec_chunk_length(m, 2), 0u);
  EXPECT_EQ(fec_symbol_budget(4u << 20), 8256u);
  EXPECT_EQ(fec_symbol_budget(0), 66u);
}

TEST(FecDatagrams, FourMebibyteChunkAtDefaultOverhead) {
  SourceFile f((4u << 20) + 1500, 4u << 20);
  const std::uint32_t r = fec_repair_count(4u << 20, 2);
  ASSERT_EQ(r, 81u);
  auto enc = fec_encode_chunk(*f.reader, 0, r);
  ASSERT_TRUE(enc) << enc.error().message;
  EXPECT_EQ(enc->length, 4u << 20);
  ASSERT_EQ(enc->packets.size(), 4184u);
  for (std::size_t i = 0; i < enc->packets.size(); ++i) {
    const auto& p = enc->packets[i];
    ASSERT_EQ(p.sbn, i / 523) << i;
    ASSERT_EQ(p.esi, i % 523) << i;
    auto d = encode_fec_datagram(NONCE, 0, p);
    ASSERT_EQ(d.size(), 1053u);
    if (p.esi < 512) {
      ASSERT_EQ(0, std::memcmp(d.data() + 29, f.bytes.data() + (p.sbn * 512 + p.esi) * 1024, 1024));
    }
  }
  auto d = encode_fec_datagram(NONCE, 0x0102030405060708ull, enc->packets[600]);
  EXPECT_EQ(d[0], 0xFD);
  EXPECT_EQ(0, std::memcmp(d.data() + 1, NONCE.data(), 16));
  EXPECT_EQ(std::vector<std::uint8_t>(d.begin() + 17, d.begin() + 25), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(d[25], 1);
  EXPECT_EQ(d[26], 0);
  EXPECT_EQ(d[27], 0);
  EXPECT_EQ(d[28], 600 - 523);

  // The short last chunk keeps the file's R: one block of 2 symbols and 81 repairs.
  auto last = fec_encode_chunk(*f.reader, 1, r);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->length, 1500u);
  EXPECT_EQ(last->packets.size(), 2u + 81u);
  EXPECT_FALSE(fec_encode_chunk(*f.reader, 2, r));
}

TEST(FecDatagrams, SixteenMebibyteChunkWithHundredRepairs) {
  SourceFile f(16u << 20, 16u << 20);
  auto enc = fec_encode_chunk(*f.reader, 0, 100);
  ASSERT_TRUE(enc);
  ASSERT_EQ(enc->packets.size(), 32u * 516u);
  for (std::uint32_t b = 0; b < 32; ++b)
    for (std::uint32_t j = 0; j < 4; ++j) EXPECT_EQ(enc->packets[b * 516 + 512 + j].esi, 512 + j);
}

TEST(FecDatagrams, SmallChunkAndRepairIds) {
  SourceFile small(1500, 1500);
  auto enc = fec_encode_chunk(*small.reader, 0, 3);
  ASSERT_TRUE(enc);
  ASSERT_EQ(enc->packets.size(), 5u);
  EXPECT_EQ(enc->packets[4].esi, 4u);

  SourceFile two(600 * 1024, 600 * 1024);  // two blocks of 300
  auto rep = fec_repair_chunk(*two.reader, 0, 4, 8);
  ASSERT_TRUE(rep);
  ASSERT_EQ(rep->size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ((*rep)[i].sbn, i / 4);
    EXPECT_EQ((*rep)[i].esi, 304 + i % 4);
  }
  // Near the 24-bit id limit only the ids that fit are served, and none past it.
  const std::uint64_t space = (1u << 24) - 300;
  auto tail = fec_repair_chunk(*two.reader, 0, space - 1, 8);
  ASSERT_TRUE(tail);
  ASSERT_EQ(tail->size(), 2u);
  EXPECT_EQ((*tail)[0].esi, (1u << 24) - 1);
  auto none = fec_repair_chunk(*two.reader, 0, space, 8);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(fec_repair_chunk(*two.reader, 0, 1ull << 40, 8)->empty());
}

TEST(FecDatagrams, HeaderChecks) {
  raptorq::Packet p{0, 7, std::vector<std::uint8_t>(1024, 0xAB)};
  auto good = encode_fec_datagram(NONCE, 3, p);
  auto h = parse_fec_header(good, NONCE, 4);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->index, 3u);
  EXPECT_EQ(h->esi, 7u);
  EXPECT_EQ(h->symbol.size(), 1024u);
  EXPECT_TRUE(fec_datagram_length_ok(good));

  auto short_one = good;
  short_one.pop_back();
  EXPECT_FALSE(fec_datagram_length_ok(short_one));
  auto long_one = good;
  long_one.push_back(0);
  EXPECT_FALSE(fec_datagram_length_ok(long_one));
  auto marker = good;
  marker[0] = 0xFC;
  EXPECT_FALSE(parse_fec_header(marker, NONCE, 4));
  FileNonce other = NONCE;
  other[15] ^= 1;
  EXPECT_FALSE(parse_fec_header(good, other, 4));
  EXPECT_FALSE(parse_fec_header(good, NONCE, 3));
  auto huge = encode_fec_datagram(NONCE, 1ull << 63, p);
  EXPECT_FALSE(parse_fec_header(huge, NONCE, ~0ull));
  EXPECT_FALSE(parse_fec_header(std::span(good).first(28), NONCE, 4));
}

TEST(FecNackCodec, RoundTripAndForms) {
  FecNack n{{{12, 4}, {40, 9}}};
  EXPECT_EQ(encode_fec_nack(n), R"({"chunks":[[12,4],[40,9]]})");
  EXPECT_EQ(decode_fec_nack(encode_fec_nack(n)), n);
  EXPECT_EQ(decode_fec_nack(R"([[[12,4],[40,9]]])"), n);
  EXPECT_EQ(decode_fec_nack(R"({"x":1,"chunks":[[18446744073709551615,4294967295]]})"),
            (FecNack{{{~0ull, 4294967295u}}}));
  EXPECT_EQ(decode_fec_nack(R"({"chunks":[]})"), FecNack{});
  for (std::string_view bad : {R"({})", R"({"chunks":[[1,2]],"chunks":[]})", R"({"chunks":[[1]]})",
                               R"({"chunks":[[1,2,3]]})", R"({"chunks":[[1,4294967296]]})", R"({"chunks":[[-1,2]]})",
                               R"({"chunks":[["1",2]]})", R"({"chunks":{}})", R"(nope)"}) {
    EXPECT_FALSE(decode_fec_nack(bad)) << bad;
  }
}

// The receiver asks again while an answer is on its way: only its latest ask for a chunk waits,
// and an acknowledged chunk is asked for no more.
TEST(FecRepairPacing, AsksKeepTheLatestPerChunkAndEndAtTheAck) {
  FecRepairAsks asks;
  auto drain = [&] {
    std::vector<FecNackEntry> out;
    while (auto e = asks.next()) out.push_back(*e);
    return out;
  };
  asks.on_nack({{{0, 5}, {1, 3}, {0, 2}}});  // one FecNack's entries for a chunk all stand
  asks.on_nack({{{0, 7}, {2, 1}}});          // replaces what the first asked of chunk 0
  EXPECT_EQ(drain(), (std::vector<FecNackEntry>{{1, 3}, {0, 7}, {2, 1}}));

  asks.on_nack({{{3, 9}, {4, 4}}});
  asks.on_ack(3);
  asks.on_nack({{{3, 6}, {5, 2}}});  // too late for chunk 3
  EXPECT_TRUE(asks.acked(3));
  EXPECT_FALSE(asks.acked(4));
  EXPECT_EQ(drain(), (std::vector<FecNackEntry>{{4, 4}, {5, 2}}));

  FecNack many;
  for (std::uint64_t i = 0; i < 100; ++i) many.chunks.push_back({10 + i, 1});
  asks.on_nack(many);
  const auto kept = drain();
  ASSERT_EQ(kept.size(), FEC_NACK_MAX_ENTRIES);
  EXPECT_EQ(kept.back().index, 10 + FEC_NACK_MAX_ENTRIES - 1);
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

TEST(FecRepairPacing, NackCountCoversTheBlockThatLacksMostThroughTheLoss) {
  struct Case {
    std::vector<std::uint32_t> missing;  // per block
    double loss;
    std::uint32_t want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const auto& c : {
           Case{{6}, 0.0, 8},                          // one block: what it lacks and two
           Case{{1}, 0.0, 4},                          // never below 4
           Case{{}, 0.0, 4},
           Case{{0, 0, 12, 3, 0, 1, 0, 0}, 0.0, 112},  // 8 blocks: each gets an eighth
           Case{{10}, 0.02, 14},                       // ceil((10 + 2 sqrt(0.2)) / 0.98) + 2
           Case{{40, 39, 40, 38, 40, 40, 40, 40}, 0.1, 408},  // ceil(44 / 0.9) + 2 = 51 a block
           Case{{41, 0, 0, 0, 0, 0, 0, 0}, 0.1, 424},
           Case{{1}, 0.9, 7},                          // the loss counts as 50 % at most
           Case{{6}, nan, 8},
           Case{{6}, -1.0, 8},
           Case{{500, 500, 500, 500, 500, 500, 500, 500}, 0.5, 4096},  // at most 4096
       }) {
    EXPECT_EQ(fec_nack_count(c.missing, c.loss), c.want) << ::testing::PrintToString(c.missing) << " at " << c.loss;
  }
}

TEST(FecRepairPacing, SeenLossCountsTheIdsUpToTheHighestSeen) {
  struct Case {
    std::vector<std::uint32_t> received, tops;
    double want;
  };
  for (const auto& c : {Case{{}, {}, 0.0}, Case{{0, 0}, {0, 0}, 0.0}, Case{{512, 512}, {512, 512}, 0.0},
                        Case{{490, 512}, {500, 512}, 10.0 / 1012}, Case{{45, 0}, {50, 0}, 0.1},
                        Case{{9}, {3}, 0.0}}) {
    EXPECT_NEAR(fec_seen_loss(c.received, c.tops), c.want, 1e-12) << ::testing::PrintToString(c.received);
  }
}

TEST(FecRepairPacing, GaugeRisesToWhatAChunkLackedAndEasesOff) {
  auto full = raptorq::object_params(4u << 20);  // 8 blocks of 512
  auto tiny = raptorq::object_params(100);       // 1 block of 1
  ASSERT_TRUE(full && tiny);
  FecRepairGauge g;
  EXPECT_EQ(g.first_sending(0, 81, *full), 81u);  // nothing lacked yet: the file's R
  g.on_nack(0, 424, 8, 512);                      // 53 a block
  EXPECT_DOUBLE_EQ(g.extra(), 53.0);
  EXPECT_EQ(g.first_sending(1, 81, *full), 81u + 53 * 8);
  EXPECT_EQ(g.first_sending(2, 81, *full), 81u + 51 * 8);  // 53 less a 32nd
  // Chunk 1 went with 53 more a block and still lacked 2, then 2 more: 57 would have done.
  g.on_nack(1, 16, 8, 512);
  g.on_nack(1, 9, 8, 512);
  EXPECT_DOUBLE_EQ(g.extra(), 57.0);
  g.on_nack(7, 4000, 8, 512);  // never sent: nothing learnt
  EXPECT_DOUBLE_EQ(g.extra(), 57.0);
  g.on_nack(2, 4096, 8, 512);  // at most a quarter of a block
  EXPECT_DOUBLE_EQ(g.extra(), 128.0);
  EXPECT_EQ(g.first_sending(3, 81, *full), 81u + 128 * 8);
  EXPECT_EQ(g.first_sending(4, 2, *tiny), 2u);  // a quarter of a one-symbol block is none
  // Chunks sent without a FecNack ease it off to nothing.
  for (std::uint64_t i = 5; i < 400; ++i) g.first_sending(i, 81, *full);
  EXPECT_EQ(g.first_sending(400, 81, *full), 81u);
}

}  // namespace
}  // namespace quarn
