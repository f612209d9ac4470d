/*
 * Walks the framing of a chunked body as a state machine: size line, data, line end, and round
 * again until a size of zero leads to the trailer, which an empty line closes. take() consumes
 * framing only and stops where data begins; the caller moves the data itself and reports it
 * through took_data(), which leads on to the line end. Bytes that take() did not count, such as
 * half a line, must be offered again with more behind them.
 */
#include "core/chunked_framing.hpp"

#include <algorithm>
#include <limits>

namespace quarn::http {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A line holds no control character but the tab: a bare CR or LF inside one is how a request
// would be read two ways.
bool clean_line(std::string_view line) {
  for (const char c : line) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

// "1a2b" with optional blanks and ";name=value" extensions after it, which say nothing we use.
bool parse_size_line(std::string_view line, std::uint64_t& size) {
  std::size_t i = 0;
  size = 0;
  for (; i < line.size(); ++i) {
    const int d = hex_digit(line[i]);
    if (d < 0) break;
    // The top four bits must be clear before the shift, or they would be lost. Sixteen significant
    // digits fit and a seventeenth fails, while leading zeros cost nothing.
    if (size > (std::numeric_limits<std::uint64_t>::max() >> 4)) return false;
    // "1a2b" builds up as 1, 26, 418, 6699.
    size = size << 4 | static_cast<std::uint64_t>(d);
  }
  if (i == 0) return false;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  // Only an extension may follow the blanks: "1a ;x=y" passes, "1a x" does not.
  return i == line.size() || line[i] == ';';
}

}  // namespace

Result<std::size_t> ChunkedFraming::failed(const char* what) {
  state_ = State::Failed;
  return fail(ErrorKind::Io, what);
}

Result<std::size_t> ChunkedFraming::take(std::string_view in) {
  std::size_t used = 0;
  for (;;) {
    const std::string_view rest = in.substr(used);
    switch (state_) {
      case State::Data:
      case State::Done:
        return used;
      case State::Failed:
        return fail(ErrorKind::Io, "bad chunk");
      case State::DataEnd:
        if (rest.size() < 2) {
          // A single wrong byte fails at once; a lone '\r' waits for its partner.
          if (!rest.empty() && rest[0] != '\r') return failed("bad chunk");
          return used;
        }
        if (rest.substr(0, 2) != "\r\n") return failed("bad chunk");
        used += 2;
        state_ = State::Size;
        break;
      case State::Size: {
        const auto end = rest.find("\r\n");
        if (end == std::string_view::npos) {
          // An unfinished line is not consumed and comes back longer each time, so one that never
          // ends has to be cut off here.
          if (rest.size() >= MAX_LINE) return failed("chunk size line too long");
          return used;
        }
        const std::string_view line = rest.substr(0, end);
        std::uint64_t size = 0;
        if (end >= MAX_LINE) return failed("chunk size line too long");
        if (!clean_line(line) || !parse_size_line(line, size)) return failed("bad chunk");
        used += end + 2;
        // For "5\\r\\n" three bytes are taken and five data bytes are due; the next round sees
        // Data and returns 3.
        data_left_ = size;
        state_ = size == 0 ? State::Trailer : State::Data;
        break;
      }
      case State::Trailer: {
        const auto end = rest.find("\r\n");
        if (end == std::string_view::npos) {
          // The unfinished line is added only for this test. Adding it to trailer_bytes_ would
          // count it again when it is next offered.
          if (trailer_bytes_ + rest.size() > MAX_TRAILER) return failed("trailer too long");
          return used;
        }
        const std::string_view line = rest.substr(0, end);
        trailer_bytes_ += end + 2;
        if (trailer_bytes_ > MAX_TRAILER) return failed("trailer too long");
        if (!clean_line(line) || (!line.empty() && line.find(':') == std::string_view::npos)) return failed("bad trailer");
        used += end + 2;
        if (line.empty()) state_ = State::Done;
        break;
      }
    }
  }
}

void ChunkedFraming::took_data(std::uint64_t n) {
  // Clamped so that too large an n stops at zero instead of wrapping round.
  data_left_ -= std::min(n, data_left_);
  if (state_ == State::Data && data_left_ == 0) state_ = State::DataEnd;
}

}  // namespace quarn::http
