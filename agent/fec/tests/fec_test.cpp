// FEC settings, the datagram and FecNack codecs, and the blocking encode tasks.
#include <gtest/gtest.h>

#include <fstream>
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

}  // namespace
}  // namespace quarn
