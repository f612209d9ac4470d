// The exact text of the records the agent writes: peers and files read these bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "agent/bench/bench_report.hpp"
#include "agent/catalog/peer_records.hpp"
#include "agent/control/control_records.hpp"
#include "agent/fec/fec.hpp"
#include "agent/receive/receive.hpp"
#include "agent/receive/receive_checks.hpp"
#include "agent/receive/receiver.hpp"
#include "agent/send/send_file.hpp"
#include "agent/sink/resume.hpp"
#include "agent/speedtest/speedtest_stream.hpp"

using namespace quarn;

namespace {

// Every escaping rule in one string: quotes, backslash, slash, control characters with and without
// short escapes, DEL and non-ASCII.
const std::string AWKWARD = "q\"b\\s/\x01\x1f\x7f\n\t\r\b\f \xC3\xA9\xE2\x80\xA6";
const std::string AWKWARD_JSON = R"("q\"b\\s/\u0001\u001f)" "\x7f" R"(\n\t\r\b\f )" "\xC3\xA9\xE2\x80\xA6\"";

// Each byte equals its position, so a swapped order or a dropped leading zero, as in 0a, shows up
// in the hex text.
Hash32 counting_hash() {
  Hash32 h{};
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(i);
  return h;
}
const std::string COUNTING_HEX = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

FileManifest full_manifest() {
  // The size is the largest 64-bit unsigned value, which would come out wrong if it passed through
  // a signed integer or a double.
  return FileManifest{AWKWARD, 18446744073709551615ull, 1048576, 3, counting_hash(), true, 250, "dir/" + AWKWARD};
}
// The awkward text is embedded after "dir/", so its opening quote is cut off with substr(1) while
// its closing quote is kept.
const std::string FULL_MANIFEST_JSON = "{\"name\":" + AWKWARD_JSON +
                                       ",\"size\":18446744073709551615,\"chunkSize\":1048576,\"chunkCount\":3,"
                                       "\"rootHash\":\"" + COUNTING_HEX + "\",\"pending\":true,\"hashEtaMs\":250,"
                                       "\"relPath\":\"dir/" + AWKWARD_JSON.substr(1) + "}";
// The optional keys pending, hashEtaMs and relPath disappear at their defaults, but zero numbers
// and the root hash are always written.
const std::string PLAIN_MANIFEST_JSON =
    "{\"name\":\"a\",\"size\":0,\"chunkSize\":0,\"chunkCount\":0,\"rootHash\":\"" + std::string(64, '0') + "\"}";

TEST(RecordText, ManifestAndCatalog) {
  EXPECT_EQ(encode_file_manifest(full_manifest()), FULL_MANIFEST_JSON);
  EXPECT_EQ(encode_file_manifest(FileManifest{"a"}), PLAIN_MANIFEST_JSON);
  // An empty file list is still written as [], while the other lists are left out when empty.
  EXPECT_EQ(encode_catalog(Catalog{"t"}), R"({"transferId":"t","files":[]})");
  Catalog c{AWKWARD, {full_manifest(), FileManifest{"a"}}, {"cv", "fec"}, {"e/"}, {"", "https://w/x"}, {"s (symlink)"}};
  // The last raw string needs its own delimiter because the text contains a parenthesis followed
  // by a quote, which would end a plain one. The empty web seed keeps its place in the list.
  EXPECT_EQ(encode_catalog(c), "{\"transferId\":" + AWKWARD_JSON + ",\"files\":[" + FULL_MANIFEST_JSON + "," +
                                   PLAIN_MANIFEST_JSON +
                                   R"(],"features":["cv","fec"],"emptyDirs":["e/"],"webSeeds":["","https://w/x"],)"
                                   R"x("skipped":["s (symlink)"]})x");
}

TEST(RecordText, SendHello) {
  FilePlan plan;
  // The largest 32-bit value has to appear as unsigned, not as -1. With the rest of the plan at
  // its defaults, no optional key follows it.
  plan.workers = 4294967295u;
  EXPECT_EQ(encode_send_hello(AWKWARD, FileManifest{"a"}, plan),
            "{\"version\":1,\"transferId\":" + AWKWARD_JSON + ",\"manifest\":" + PLAIN_MANIFEST_JSON +
                ",\"streams\":4294967295}");
  StreamTag nonce{};
  // Only the last byte is set, so the nonce prints as 30 zeros and then "ab" in lower case, with
  // leading zeros kept.
  nonce.back() = 0xAB;
  // The final 8 is the worker count and is written as streams; the two 1s before it do not appear
  // in the text.
  plan = FilePlan{nonce, true, true, Codec::Zstd, true, 1, 1, 8};
  EXPECT_EQ(encode_send_hello("t", full_manifest(), plan),
            "{\"version\":1,\"transferId\":\"t\",\"manifest\":" + FULL_MANIFEST_JSON +
                ",\"streams\":8,\"fileNonce\":\"000000000000000000000000000000ab\",\"codec\":\"zstd\",\"cv\":true,"
                "\"cvLayer\":true,\"fec\":true}");
  plan.codec = Codec::Lz4;
  // False flags and a missing nonce drop their keys here instead of being written as false or
  // null.
  plan.cv = plan.cv_layer = plan.fec = false;
  plan.nonce.reset();
  EXPECT_EQ(encode_send_hello("t", FileManifest{"a"}, plan),
            "{\"version\":1,\"transferId\":\"t\",\"manifest\":" + PLAIN_MANIFEST_JSON +
                ",\"streams\":8,\"codec\":\"lz4\"}");
}

TEST(RecordText, ReceiverHello) {
  // Unlike the sender's hello, this record writes a flag that is present even when it is false, as
  // cvLayer shows.
  Hello h{7, AWKWARD, full_manifest(), 18446744073709551615ull, "ab", AWKWARD, true, false, true};
  EXPECT_EQ(encode_hello(h), "{\"version\":7,\"transferId\":" + AWKWARD_JSON + ",\"manifest\":" + FULL_MANIFEST_JSON +
                                 ",\"streams\":18446744073709551615,\"fileNonce\":\"ab\",\"codec\":" + AWKWARD_JSON +
                                 ",\"cv\":true,\"cvLayer\":false,\"fec\":true}");
}

TEST(RecordText, SenderControlRecords) {
  EXPECT_EQ(encode_select({}), R"({"indices":[],"all":false})");
  // Indexes are signed, and the lowest 64-bit value must keep all its digits. The encoder writes
  // negative values as they are, without clamping or refusing them.
  EXPECT_EQ(encode_select({{0, -1, std::numeric_limits<std::int64_t>::min()}, true, {"cv", AWKWARD}}),
            "{\"indices\":[0,-1,-9223372036854775808],\"all\":true,\"features\":[\"cv\"," + AWKWARD_JSON + "]}");
  EXPECT_EQ(encode_speed_test({-5, 9223372036854775807}), R"({"size":-5,"streams":9223372036854775807})");
  EXPECT_EQ(encode_pub_ip(AWKWARD), "{\"pubIp\":" + AWKWARD_JSON + "}");
  // An empty message removes its key; the root hash is written whether the result is good or bad.
  EXPECT_EQ(encode_done({true, counting_hash(), ""}), "{\"ok\":true,\"rootHash\":\"" + COUNTING_HEX + "\"}");
  EXPECT_EQ(encode_done({false, counting_hash(), AWKWARD}),
            "{\"ok\":false,\"rootHash\":\"" + COUNTING_HEX + "\",\"message\":" + AWKWARD_JSON + "}");
}

TEST(RecordText, AcksNacksAndResumeState) {
  // A high-water mark of 0 is still written, but an absent dwBps leaves no key.
  EXPECT_EQ(encode_ack({18446744073709551615ull, 0, std::nullopt}), R"({"index":18446744073709551615,"highWater":0})");
  EXPECT_EQ(encode_ack({1, 2, std::numeric_limits<std::int64_t>::min()}),
            R"({"index":1,"highWater":2,"dwBps":-9223372036854775808})");
  EXPECT_EQ(encode_fec_nack({}), R"({"chunks":[]})");
  // Each chunk is a two-element array and not an object, with the 64-bit number first and the
  // 32-bit one second.
  EXPECT_EQ(encode_fec_nack({{{18446744073709551615ull, 4294967295u}, {0, 0}}}),
            R"({"chunks":[[18446744073709551615,4294967295],[0,0]]})");
  EXPECT_EQ(resume_state_body(std::nullopt, {}), R"({"haveBitmap":null})");
  // The bits of FF FB EF split into 63, 63, 47, 47, which is "//vv" in standard base64. The
  // URL-friendly alphabet would give underscores in place of the slashes.
  EXPECT_EQ(resume_state_body(std::vector<std::uint8_t>{0xFF, 0xFB, 0xEF}, {}), R"({"haveBitmap":"//vv"})");
}

TEST(RecordText, Sidecar) {
  // Two bitmap bytes leave a partial base64 group, so FF FB ends in one padding sign: "//s=". The
  // empty key is written as an empty string and not left out.
  Sidecar s{AWKWARD, 5, 4, 2, counting_hash(), {0xFF, 0xFB}, {}, counting_hash()};
  EXPECT_EQ(encode_sidecar(s), "{\"name\":" + AWKWARD_JSON + ",\"size\":5,\"chunkSize\":4,\"chunkCount\":2,\"rootHash\":\"" +
                                   COUNTING_HEX + "\",\"haveBitmap\":\"//s=\",\"macKey\":\"\",\"mac\":\"" + COUNTING_HEX +
                                   "\"}");
}

TEST(RecordText, SpeedtestHeader) {
  const auto header = speedtest_op_header(AWKWARD, 18446744073709551615ull);
  const std::string text = "{\"op\":" + AWKWARD_JSON + ",\"secs\":18446744073709551615}";
  ASSERT_EQ(header.size(), 4 + text.size());
  // The JSON text follows a four-byte length whose lowest byte comes last. The text is 74 bytes
  // long, so that byte holds the whole length; a text over 255 bytes would not fit this check.
  EXPECT_EQ(header[3], text.size());
  EXPECT_EQ(std::string(header.begin() + 4, header.end()), text);
}

TEST(RecordText, BenchReport) {
  BenchReport r;
  r.when_ms = 18446744073709551615ull;
  r.mib = 0;
  // Invalid UTF-8 turns into replacement characters: the cut-off E2 82 gives one and the x after
  // it survives, FF gives one, and the encoded surrogate ED A0 80 gives one for each of its three
  // bytes.
  r.dir = "/tmp/" + AWKWARD + "\xE2\x82x\xFF\xED\xA0\x80";
  // Doubles across the forms: integral, fractions, the positional range's edges, exponents.
  r.disk = {1e15, 1e14, 0.0001, 0.00001, 123456.789, -2.5, 1e300, std::nan("")};
  r.hash_bps = 5e-324;
  // More digits than a double can hold, so the shortest text that reads back to the same value is
  // expected: 1.2345678901234568e+18.
  r.crypto_bps = 1234567890123456789.0;
  // Infinity here leaves no loopback_bps key at all, whereas the NaN among the disk figures is
  // written as null.
  r.loopback_bps = std::numeric_limits<double>::infinity();
  r.crypto_chacha_bps = 0.1;
  // Positional notation runs from 0.0001 up to 1e14, which keeps a trailing .0; 0.00001 and 1e15
  // switch to exponents with a sign and at least two digits. Both quotes are cut from the awkward
  // text because it sits inside a longer string.
  EXPECT_EQ(encode_bench_report(r),
            "{\"when_ms\":18446744073709551615,\"mib\":0,\"dir\":\"/tmp/" + AWKWARD_JSON.substr(1, AWKWARD_JSON.size() - 2) +
                "\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\","
                "\"disk\":{\"write_bps\":1e+15,\"read_bps\":100000000000000.0,\"write_head_bps\":0.0001,"
                "\"write_tail_bps\":1e-05,\"rand_read_bps\":123456.789,\"rand_read_iops\":-2.5,"
                "\"rand_write_bps\":1e+300,\"rand_write_iops\":null},\"hash_bps\":5e-324,"
                "\"crypto_bps\":1.2345678901234568e+18,\"crypto_chacha_bps\":0.1}");

  // The indented form the command line prints and stores.
  BenchReport small;
  small.dir = "d";
  // Setting this figure makes its key appear, while the untouched crypto_chacha_bps stays out.
  // Plain zeros elsewhere are written as 0.0, so zero does not mean absent for those.
  small.loopback_bps = 2.0;
  EXPECT_EQ(encode_bench_report(small, 2),
            "{\n  \"when_ms\": 0,\n  \"mib\": 0,\n  \"dir\": \"d\",\n  \"disk\": {\n    \"write_bps\": 0.0,\n"
            "    \"read_bps\": 0.0,\n    \"write_head_bps\": 0.0,\n    \"write_tail_bps\": 0.0,\n    \"rand_read_bps\": 0.0,\n"
            "    \"rand_read_iops\": 0.0,\n    \"rand_write_bps\": 0.0,\n    \"rand_write_iops\": 0.0\n  },\n"
            "  \"hash_bps\": 0.0,\n  \"crypto_bps\": 0.0,\n  \"loopback_bps\": 2.0\n}");
}

}  // namespace
