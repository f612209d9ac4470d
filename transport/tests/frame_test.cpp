/*
 * Runs the frame readers and writers to completion against an in-memory stream and checks the
 * exact bytes, the errors and how far the input was consumed. Round-trip tests write a frame, feed
 * what was written back in as input and read it again, often with transfers cut into small pieces
 * so that the refill loops run. Refusal tests set a fence at the offset where the reader is
 * expected to stop, then compare the position or the message. Three formats are covered, control
 * frames, chunk frames with or without a flag byte, and a 16-byte stream tag, along with the
 * varint they build on and the timeout setting read from the environment.
 */
#include "transport/frame.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/env.hpp"
#include "transport/tests/memory_stream.hpp"

namespace quarn {
namespace {

using testing::MemoryStream;
using testing::run;
using Bytes = std::vector<std::uint8_t>;

// Builds the five header bytes independently of write_frame, so the writer can be checked against
// them: the kind, then the length with its high byte first. A length of 16777217 (0x01000001)
// becomes 01 00 00 01.
Bytes control_header(std::uint8_t kind, std::uint32_t len) {
  return {kind, static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
          static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
}

// The bytes run from A0 to BF with no repeats, so a digest that is shifted, reordered or cut short
// cannot compare equal.
Hash32 sample_digest() {
  Hash32 d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(0xA0 + i);
  return d;
}

// Reads are split into pieces of this many bytes to exercise the fill loops.
class ControlFrameTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ControlFrameTest, EmptyBodyIsFiveBytesAndReadsBack) {
  MemoryStream s;
  ASSERT_TRUE(run(write_frame(s, 3, {})));
  EXPECT_EQ(s.written(), control_header(3, 0));
  s.input = s.written();
  s.max_read = GetParam();
  const auto f = run(read_frame(s));
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->kind, 3);
  EXPECT_TRUE(f->body.empty());
}

TEST_P(ControlFrameTest, BodyAtLimitRoundTripsInOneWrite) {
  Bytes body(MAX_CONTROL_BODY);
  // Marks are 4099 bytes apart, so each one lands 3 bytes further into its 4096-byte block, and
  // the values step by 21 (0, 21, 42 and so on, modulo 256). A piece of the body stored at the
  // wrong offset therefore shows up in the comparison.
  for (std::size_t i = 0; i < body.size(); i += 4099) body[i] = static_cast<std::uint8_t>(i * 7);
  MemoryStream s;
  ASSERT_TRUE(run(write_frame(s, 12, body)));
  ASSERT_EQ(s.writes.size(), 1u);
  s.input = s.written();
  ASSERT_EQ(s.input.size(), body.size() + 5);
  s.max_read = GetParam() == 1 ? 1 << 20 : GetParam();  // byte-by-byte over 16 MiB is needlessly slow
  const auto f = run(read_frame(s));
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->kind, 12);
  EXPECT_TRUE(f->body == body);
}

// Three does not divide the 5-byte header, so the header itself needs a second read. SIZE_MAX
// leaves the size of a read to the buffer that the reader offers.
INSTANTIATE_TEST_SUITE_P(ReadSizes, ControlFrameTest, ::testing::Values(std::size_t{1}, std::size_t{3}, SIZE_MAX));

// The limit is inclusive: 16777216 bytes pass in the round trip above, and one more fails. The
// refusal comes before the first write, so the stream is not left with a header whose body never
// follows.
TEST(ControlFrame, BodyOverLimitWritesNothing) {
  MemoryStream s;
  const Bytes body(MAX_CONTROL_BODY + 1);
  const auto r = run(write_frame(s, 1, body));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(r.error().message, "BodyTooLarge(16777217)");
  EXPECT_TRUE(s.writes.empty());
}

TEST(ControlFrame, BodyOverLimitIsRefusedAfterTheHeader) {
  MemoryStream s;
  s.input = control_header(1, MAX_CONTROL_BODY + 1);
  // Puts 59 filler bytes behind the header, so a reader that went on into the body would find data
  // and move past position 5 instead of running into the end of the input.
  s.input.resize(64, 0xEE);
  s.fence = 5;
  const auto f = run(read_frame(s));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(f.error().message, "BodyTooLarge(16777217)");
  EXPECT_EQ(s.pos, 5u);
}

// A header may declare 16 MiB and send a few bytes: the buffer grows only with what arrives.
TEST(ControlFrame, BodyBufferGrowsWithTheBytesThatArrive) {
  struct Case {
    std::size_t sent;
    std::size_t largest_buffer;
  };
  // Each input declares the full 16 MiB but stops early, so each read ends in an early end of
  // stream. Even after 300 KiB has arrived, a single read may be offered at most 256 KiB, far
  // below the declared length.
  for (const Case c : {Case{0, CONTROL_BODY_STEP}, Case{100, CONTROL_BODY_STEP}, Case{300 * 1024, 256 * 1024}}) {
    MemoryStream s;
    s.input = control_header(7, MAX_CONTROL_BODY);
    s.input.resize(5 + c.sent, 0x5A);
    const auto f = run(read_frame(s));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind, IoErrorKind::UnexpectedEof) << c.sent;
    EXPECT_EQ(s.pos, 5 + c.sent);
    EXPECT_LE(s.largest_read, c.largest_buffer) << c.sent;
  }
}

TEST(ControlFrame, KindsOutsideOneToTwelveAreUnknownWhateverTheLength) {
  struct Case {
    std::uint8_t kind;
    const char* text;
  };
  // 0 and 13 sit directly outside the accepted range. Both the kind and the length are
  // unacceptable here, so the message shows which check runs first: the kind is judged before the
  // length.
  for (const Case c : {Case{0, "UnknownType(0)"}, Case{13, "UnknownType(13)"}, Case{255, "UnknownType(255)"}}) {
    MemoryStream s;
    s.input = control_header(c.kind, 0xFFFFFFFF);  // a length that would itself be refused
    s.fence = 5;
    const auto f = run(read_frame(s));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(f.error().message, c.text);
  }
  for (std::uint8_t kind : {1, 12}) {
    MemoryStream s;
    s.input = control_header(kind, 2);
    s.input.insert(s.input.end(), {'{', '}'});
    const auto f = run(read_frame(s));
    ASSERT_TRUE(f) << int(kind);
    EXPECT_EQ(f->body, (Bytes{'{', '}'}));
  }
}

// The kind check belongs to the reader alone. A caller can send kind 0, and read_frame at the
// other end then answers UnknownType(0).
TEST(ControlFrame, WriterSendsAnyKindUnchecked) {
  MemoryStream s;
  ASSERT_TRUE(run(write_frame(s, 0, Bytes{'x'})));
  EXPECT_EQ(s.written(), (Bytes{0, 0, 0, 0, 1, 'x'}));
}

TEST(ControlFrame, StreamEndingEarlyIsEarlyEof) {
  struct Case {
    const char* name;
    Bytes input;
  };
  Bytes short_body = control_header(2, 10);
  // The header declares 10 body bytes, but 9 bytes in total leave only 4 after the header. The
  // stream thus ends inside the body, while the other two cases end before or inside the header.
  short_body.resize(9);
  for (const auto& c : {Case{"empty", {}}, Case{"three header bytes", {2, 0, 0}}, Case{"short body", short_body}}) {
    MemoryStream s;
    s.input = c.input;
    const auto f = run(read_frame(s));
    ASSERT_FALSE(f) << c.name;
    EXPECT_EQ(f.error().kind, IoErrorKind::UnexpectedEof) << c.name;
    EXPECT_EQ(f.error().message, "early eof") << c.name;
  }
}

TEST(ControlFrame, PartialWritesAreCompletedAndZeroWritesFail) {
  MemoryStream s;
  // The frame is 8 bytes long, so at 2 bytes a write it takes four writes, and the order of the
  // bytes must survive the split.
  s.max_write = 2;
  ASSERT_TRUE(run(write_frame(s, 4, Bytes{'a', 'b', 'c'})));
  EXPECT_EQ(s.written(), (Bytes{4, 0, 0, 0, 3, 'a', 'b', 'c'}));

  MemoryStream stuck;
  // A write that accepts nothing has to become an error, because a loop that merely tried again
  // would never end.
  stuck.max_write = 0;
  const auto r = run(write_frame(stuck, 4, Bytes{'a'}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::WriteZero);
}

TEST(Uvarint, EncodingsAndReadBack) {
  struct Case {
    std::uint64_t value;
    Bytes bytes;
  };
  // Seven bits go into each byte, lowest group first, and the top bit says that more follow. 300
  // has low bits 0x2C, sent as 0xAC, and the remaining 2 is sent as 0x02. UINT64_MAX fills nine
  // bytes with 63 bits and needs a tenth for the last one.
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, MAX_UVARINT_LEN> buf{};
    const std::size_t n = encode_uvarint(c.value, buf);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), c.bytes) << c.value;
    MemoryStream s;
    s.input = c.bytes;
    s.input.push_back(0x55);  // the reader must stop at the varint's last byte
    const auto v = run(read_uvarint(s));
    ASSERT_TRUE(v) << c.value;
    EXPECT_EQ(*v, c.value);
    EXPECT_EQ(s.pos, c.bytes.size());
  }
}

TEST(Uvarint, MalformedInputs) {
  struct Case {
    Bytes bytes;
    std::optional<std::uint64_t> value;
    const char* error;
  };
  // Nine bytes carry 63 bits, so the tenth has room for bit 63 only. 0x02 there would be bit 64,
  // hence the overflow. Ten bytes that all ask for another one are a different error, reported
  // without reading an eleventh.
  Bytes overflow(9, 0x80);
  overflow.push_back(0x02);
  const Bytes too_long(10, 0x80);
  const Case cases[] = {
      {overflow, std::nullopt, "uvarint overflows u64"},
      {too_long, std::nullopt, "uvarint too long"},
      {{0x80, 0x00}, 0, nullptr},  // non-shortest forms are accepted
      {{0x80}, std::nullopt, "early eof"},
  };
  for (const auto& c : cases) {
    MemoryStream s;
    s.input = c.bytes;
    // The early-end case gets no fence, because its reader has to try to read past the last byte.
    // The test on value must come first: accepted rows have a null error, and building a
    // string_view from null is undefined.
    if (c.value || std::string_view(c.error) != "early eof") s.fence = c.bytes.size();
    const auto v = run(read_uvarint(s));
    if (c.value) {
      ASSERT_TRUE(v);
      EXPECT_EQ(*v, *c.value);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message, c.error);
    }
  }
}

TEST(ChunkFrame, PlainFrameRoundTripsWithPayloadWrittenFromCallerBuffer) {
  const Bytes payload(70000, 0x5A);
  MemoryStream s;
  ASSERT_TRUE(run(write_varint_frame(s, 0x0102030405060708ull, sample_digest(), payload)));
  ASSERT_EQ(s.writes.size(), 2u);
  EXPECT_EQ(s.writes[1].data, payload.data());  // no copy of the payload
  EXPECT_EQ(s.writes[1].bytes.size(), payload.size());
  // varint(70000) = F0 A2 04, then the index big-endian, then the digest.
  const Bytes& hdr = s.writes[0].bytes;
  ASSERT_EQ(hdr.size(), 3u + 8 + 32);
  EXPECT_EQ(Bytes(hdr.begin(), hdr.begin() + 11), (Bytes{0xF0, 0xA2, 0x04, 1, 2, 3, 4, 5, 6, 7, 8}));

  s.input = s.written();
  // With 5000 bytes a read, the 70000-byte payload needs at least 14 reads, so the payload loop is
  // exercised as well as the header.
  s.max_read = 5000;
  const auto f = run(read_varint_frame(s, 70000));
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->index, 0x0102030405060708ull);
  EXPECT_EQ(f->digest, sample_digest());
  EXPECT_FALSE(f->compressed);
  EXPECT_TRUE(f->payload == payload);
}

TEST(ChunkFrame, LengthOverBoundFailsBeforeIndexAndDigest) {
  struct Case {
    bool tagged;
    const char* text;
  };
  for (const Case c : {Case{false, "bad_frame: payload length exceeds chunk size"},
                       Case{true, "bad_frame: wire length exceeds chunk size"}}) {
    const std::uint32_t bound = 1000;
    // The bound itself is accepted and bound + 1 is not. Both lengths lie above 127 and below
    // 16384, so the varint takes two bytes, and on refusal the reader must have consumed exactly
    // those two.
    for (std::uint32_t len : {bound, bound + 1}) {
      const Bytes payload(len, 1);
      MemoryStream s;
      if (c.tagged) {
        ASSERT_TRUE(run(write_varint_frame_tagged(s, 9, false, sample_digest(), payload)));
      } else {
        ASSERT_TRUE(run(write_varint_frame(s, 9, sample_digest(), payload)));
      }
      s.input = s.written();
      const std::size_t varint_len = 2;
      if (len > bound) s.fence = varint_len;
      const auto f = run(c.tagged ? read_varint_frame_tagged(s, bound) : read_varint_frame(s, bound));
      if (len == bound) {
        ASSERT_TRUE(f) << f.error().message;
        EXPECT_EQ(f->payload.size(), bound);
      } else {
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().kind, IoErrorKind::InvalidData);
        EXPECT_EQ(f.error().message, c.text);
        EXPECT_EQ(s.pos, varint_len);
      }
    }
  }
}

TEST(ChunkFrame, TaggedFlagIsAnyNonZeroByte) {
  const Bytes payload{'z', 'z'};
  for (const auto& [flag, want] : {std::pair<std::uint8_t, bool>{0, false}, {1, true}, {7, true}}) {
    MemoryStream w;
    ASSERT_TRUE(run(write_varint_frame_tagged(w, 5, true, sample_digest(), payload)));
    ASSERT_EQ(w.writes.size(), 2u);
    EXPECT_EQ(w.writes[1].data, payload.data());
    Bytes bytes = w.written();
    ASSERT_EQ(bytes[1 + 8], 1);  // the writer sends 1 for compressed
    // The payload length 2 fits in one varint byte and the index takes eight, which puts the flag
    // at offset 9, ahead of the digest. Patching it lets the reader see 7, a value this writer
    // does not send for true.
    bytes[1 + 8] = flag;
    MemoryStream r;
    r.input = bytes;
    const auto f = run(read_varint_frame_tagged(r, 2));
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_EQ(f->compressed, want) << int(flag);
    EXPECT_EQ(f->index, 5u);
    EXPECT_EQ(f->digest, sample_digest());
    EXPECT_EQ(f->payload, payload);
  }
}

TEST(ChunkFrame, TruncatedAfterHeaderIsEarlyEof) {
  MemoryStream s;
  // The temporary payload lives until the end of the full expression, and run finishes the write
  // within it, so the span stays valid. The frame is 1 + 8 + 32 + 100 = 141 bytes, and the cut
  // removes only its last payload byte.
  ASSERT_TRUE(run(write_varint_frame(s, 1, sample_digest(), Bytes(100, 3))));
  s.input = s.written();
  s.input.resize(s.input.size() - 1);
  const auto f = run(read_varint_frame(s, 100));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message, "early eof");
}

TEST(StreamTag, SixteenBytesEachWay) {
  StreamTag tag{};
  for (std::size_t i = 0; i < tag.size(); ++i) tag[i] = static_cast<std::uint8_t>(i * 17);
  MemoryStream s;
  ASSERT_TRUE(run(write_stream_tag(s, tag)));
  EXPECT_EQ(s.written(), Bytes(tag.begin(), tag.end()));
  s.input = s.written();
  s.input.push_back(0x99);
  // Sixteen bytes at 5 a read arrive as 5, 5, 5 and 1. The extra 0x99 has to stay unread, since it
  // would belong to whatever follows the tag.
  s.max_read = 5;
  const auto t = run(read_exact_frame(s));
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, tag);
  EXPECT_EQ(s.pos, 16u);

  MemoryStream shorter;
  shorter.input.assign(15, 0);
  EXPECT_EQ(run(read_exact_frame(shorter)).error().message, "early eof");
}

TEST(StreamErrors, PassThroughUnchanged) {
  // The frame functions accept a type that merely offers these two coroutines. This one fails at
  // once with a kind and text of its own, so a wrapper that replaced either would be noticed.
  struct Failing {
    boost::asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t>) {
      co_return io_fail(IoErrorKind::ConnectionReset, "stream reset by peer");
    }
    boost::asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t>) {
      co_return io_fail(IoErrorKind::BrokenPipe, "stream stopped by peer");
    }
  } f;
  const auto r = run(read_frame(f));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::ConnectionReset);
  EXPECT_EQ(r.error().message, "stream reset by peer");
  const auto w = run(write_varint_frame(f, 0, Hash32{}, Bytes{1}));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, IoErrorKind::BrokenPipe);
}

TEST(ChunkTimeoutTest, ParsesPlainSecondsAndFallsBackTo90) {
  constexpr const char* VAR = "QUARN_CHUNK_TIMEOUT_SECS";
  EnvOverride env;
  struct Case {
    std::optional<std::string> value;
    long secs;
  };
  // Zero and malformed values fall back to 90, while a huge but valid number is cut to 2^32 - 1.
  // Two literals are split after their hex escapes because such an escape takes in every hex digit
  // that follows it: "\xA045" would be one oversized character.
  const Case cases[] = {
      {" 30 ", 30},
      {"+30", 30},
      {"\xC2\xA0" "45\t", 45},  // Unicode white space (no-break space) is trimmed too
      {"0", 90},
      {"-5", 90},
      {"30s", 90},
      {"+", 90},
      {"", 90},
      {"++30", 90},
      {"18446744073709551616", 90},  // overflows u64
      {"\xFF" "30", 90},              // not valid UTF-8
      {std::nullopt, 90},
      {"18446744073709551615", 4294967295},  // capped so deadlines cannot overflow
  };
  for (const auto& c : cases) {
    if (c.value) env.set(VAR, *c.value);
    else env.unset(VAR);
    // The variable changes on every pass, so chunk_timeout must read the environment on each call;
    // a value cached from the first row would fail the second group of rows.
    EXPECT_EQ(chunk_timeout().count(), c.secs) << (c.value ? *c.value : "<unset>");
  }
}

}  // namespace
}  // namespace quarn
