#pragma once
// The raw speed-test protocol shared by the TLS-on-TCP listener and the cloud QUIC endpoint: one
// request per stream, a one-byte status or an error object, then `ping`, `down` or `up`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "signal-server/base/ip_addr.hpp"
#include "signal-server/limits/speedtest_limits.hpp"
#include "transport/data_conn.hpp"

namespace quarn::hub {

// Both halves of one stream. The halves are shared so that a read or write given up at its bound
// can finish on its own task; `abort` makes such operations fail soon (nothing for a stream that
// cannot).
struct SpeedtestStream {
  std::shared_ptr<DataRecvStream> reader;
  std::shared_ptr<DataStream> writer;
  std::function<void()> abort;
};

struct TcpHeader {
  std::optional<std::string> op;
  std::optional<std::uint64_t> secs;
};

// One field of a JSON request header: sets the field from its value (null leaves it absent) or
// fails with the reader's text.
using HeaderField = std::function<Result<void>(const json::Value&)>;
HeaderField header_text_field(std::optional<std::string>& out);   // a string
HeaderField header_uint_field(std::optional<std::uint64_t>& out);  // an integer within 64 bits
// Reads a header that is an object (keys compared exactly, other keys skipped, one of `names`
// twice fails) or an array by position with `min_array` to names.size() elements; one JSON value
// with white space around it. Fails with the reader's text.
Result<void> read_json_header(std::string_view text, std::span<const std::string_view> names,
                              std::span<const HeaderField> fields, std::size_t min_array);

// The JSON text of a request header: an object (other keys skipped, a known key twice fails) or an
// array of exactly [op, secs]. Errors are the JSON reader's text.
Result<TcpHeader> parse_tcp_header(std::string_view text);

// The effective duration in seconds on every plane: 10 without `secs`, else `secs` within 1 ... 20.
std::uint64_t speedtest_op_seconds(std::optional<std::uint64_t> secs);

// {"error":...,"ok":false,"status":...}, compact.
std::string speedtest_error_object(unsigned status, std::string_view message);

// Reads the 4-byte length (1 ... 4096) and the header within the header limit: "bad header
// length", "early eof", "header json: ..." or the I/O error's text.
boost::asio::awaitable<Result<TcpHeader>> read_tcp_header(SpeedtestStream& s, const SpeedtestTimings& t);

// 0x00, the error object, then the end of the sending direction; failures are ignored.
boost::asio::awaitable<void> reply_speedtest_error(SpeedtestStream& s, unsigned status, std::string_view message,
                                                   const SpeedtestTimings& t);

// Takes the address's slot, runs the operation and gives the slot back. Fails only when the status
// byte 0x01 could not be written or the end after `ping` could not be sent.
boost::asio::awaitable<Result<void>> run_speedtest_op(std::string op, std::optional<std::uint64_t> secs,
                                                      SpeedtestStream& s, IpAddr client,
                                                      std::shared_ptr<SpeedtestLimits> limits);

// The TLS plane's request: header, "missing op" refusal, then run_speedtest_op.
boost::asio::awaitable<void> serve_speedtest_stream(SpeedtestStream& s, IpAddr client,
                                                    std::shared_ptr<SpeedtestLimits> limits);

}  // namespace quarn::hub
