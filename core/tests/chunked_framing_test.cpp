/*
 * Feeds HTTP chunked bodies through ChunkedFraming in steps of several sizes and checks the data,
 * the bytes left over and the error text. Control alternates between the two sides: take reports
 * how many framing bytes it used and the caller drops them, then, while in_data holds, the caller
 * copies out at most data_left bytes and reports them with took_data. The outcome must not depend
 * on how the input was split, and a failure is final.
 */
#include "core/chunked_framing.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarn::http {
namespace {

// Runs a body through the framing as the server does, with the bytes arriving `step` at a time:
// framing from the front of what has come, data copied out of it. Gives the data, or the error's
// message; `rest` is what is left after the body's end.
struct Decoded {
  // Set only once the body has ended, which tells an empty body from a failure.
  std::optional<std::string> data;
  std::string error;
  std::string rest;
};

Decoded decode(const std::string& wire, std::size_t step) {
  ChunkedFraming framing;
  Decoded out;
  std::string buffered;
  std::string data;
  std::size_t sent = 0;
  while (true) {
    // The first call gets an empty buffer, so take has to accept having no input yet.
    auto used = framing.take(buffered);
    if (!used) {
      out.error = used.error().message;
      return out;
    }
    // Dropped before done is checked, so that what remains in the buffer starts right after the
    // body's end.
    buffered.erase(0, *used);
    if (framing.done()) break;
    if (framing.in_data() && !buffered.empty()) {
      // The minimum is taken in 64 bits and cannot exceed buffered.size(), so the cast loses
      // nothing. Stopping at data_left leaves the line end after the data for take to check.
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(framing.data_left(), buffered.size()));
      data += buffered.substr(0, n);
      buffered.erase(0, n);
      framing.took_data(n);
      // Goes back to take before adding bytes, because the framing after this data may already be
      // buffered.
      continue;
    }
    // Reached when the buffered bytes allow no further progress. With the input used up the body
    // is incomplete; "cut" is this helper's own word, not a message from the framing.
    if (sent == wire.size()) {
      out.error = "cut";
      return out;
    }
    const auto n = std::min(step, wire.size() - sent);
    buffered += wire.substr(sent, n);
    sent += n;
  }
  out.data = data;
  // Joins the bytes buffered past the end with those not yet delivered, so the rest is the same
  // for every step size.
  out.rest = buffered + wire.substr(sent);
  return out;
}

// Writes the size in hex, as chunked framing requires: 70000 bytes give 11170.
std::string fmt_large(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", data.size());
  return std::string(size) + "\r\n" + data + "\r\n0\r\n\r\n";
}

TEST(ChunkedFramingTest, BodiesDecodeTheSameHoweverTheBytesArrive) {
  struct Case {
    const char* name;
    std::string wire;
    std::string data;
    std::string rest;
  };
  const std::string big(70000, 'x');
  // In "data holding framing" the size b is 11, which covers the inner zero chunk and "GET / ", so
  // both are data and must not end the body.
  const std::vector<Case> cases = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello", ""},
      {"several, hex of both cases", "3\r\nabc\r\nA\r\n0123456789\r\nb\r\nABCDEFGHIJK\r\n0\r\n\r\n",
       "abc0123456789ABCDEFGHIJK", ""},
      {"extensions and blanks", "5 ;a=1;b=\"x y\"\r\nhello\r\n0;last\r\n\r\n", "hello", ""},
      {"trailer fields", "2\r\nhi\r\n0\r\nx-sum: 1\r\nx-other:2\r\n\r\n", "hi", ""},
      {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", "hello", ""},
      {"empty body", "0\r\n\r\n", "", ""},
      {"data holding framing", "b\r\n0\r\n\r\nGET / \r\n0\r\n\r\n", "0\r\n\r\nGET / ", ""},
      {"a large chunk", fmt_large(big), big, ""},
      {"the next request stays", "1\r\na\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\n", "a", "GET / HTTP/1.1\r\n\r\n"},
  };
  // A step of 1 splits every line end and size line, while 1 << 20 is longer than any of these
  // inputs and delivers each at once.
  for (const auto& c : cases)
    for (const std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + " in steps of " + std::to_string(step));
      const auto got = decode(c.wire, step);
      ASSERT_TRUE(got.data) << got.error;
      EXPECT_EQ(*got.data, c.data);
      EXPECT_EQ(got.rest, c.rest);
    }
}

TEST(ChunkedFramingTest, FramingNoSenderCouldMeanFails) {
  struct Case {
    const char* name;
    std::string wire;
    std::string error;
  };
  // "past 64 bits" is a 1 with sixteen hex zeros, 2 to the power of 64, one more than the largest
  // 64-bit size. In "no line end after the data" a 0 stands where the carriage return has to be.
  const std::vector<Case> cases = {
      {"no size", "\r\nhello\r\n0\r\n\r\n", "bad chunk"},
      {"not hex", "zz\r\nhello\r\n0\r\n\r\n", "bad chunk"},
      {"a sign", "+5\r\nhello\r\n0\r\n\r\n", "bad chunk"},
      {"junk after the size", "5 x\r\nhello\r\n0\r\n\r\n", "bad chunk"},
      {"past 64 bits", "10000000000000000\r\n", "bad chunk"},
      {"bare LF in the size line", "5\nx\r\nhello\r\n0\r\n\r\n", "bad chunk"},
      {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n", "bad chunk"},
      {"no line end after the data", "3\r\nabc0\r\n\r\n", "bad chunk"},
      {"size line too long", "5;" + std::string(5000, 'e') + "\r\nhello\r\n0\r\n\r\n", "chunk size line too long"},
      {"trailer without a colon", "0\r\nnot a field\r\n\r\n", "bad trailer"},
      {"trailer too long", "0\r\nx: " + std::string(9000, 'v') + "\r\n\r\n", "trailer too long"},
      {"cut in the data", "5\r\nhel", "cut"},
      {"cut before the trailer's end", "0\r\n", "cut"},
  };
  for (const auto& c : cases)
    for (const std::size_t step : {std::size_t{1}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + " in steps of " + std::to_string(step));
      const auto got = decode(c.wire, step);
      EXPECT_FALSE(got.data);
      EXPECT_EQ(got.error, c.error);
    }
}

TEST(ChunkedFramingTest, AFailureStays) {
  ChunkedFraming framing;
  EXPECT_FALSE(framing.take("zz\r\n"));
  // This chunk is well formed but still refused: after bad framing there is no telling where the
  // next chunk starts. With in_data and done both false, a caller neither copies data nor takes
  // the body as complete.
  const auto again = framing.take("5\r\nhello\r\n");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::Io);
  EXPECT_FALSE(framing.in_data());
  EXPECT_FALSE(framing.done());
}

}  // namespace
}  // namespace quarn::http
