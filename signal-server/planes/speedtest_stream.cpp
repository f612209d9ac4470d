// The raw speed-test protocol on one stream: header, refusals, ping, down and up.

#include "signal-server/planes/speedtest.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "core/speedtest_filler.hpp"
#include "signal-server/planes/detail/pending_io.hpp"

namespace quarn::hub {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t MAX_TCP_HEADER = 4096;
constexpr std::size_t PIECE = 256 * 1024;
constexpr std::size_t UP_BUFFER = 256 * 1024;

asio::awaitable<IoResult<void>> write_all_task(std::shared_ptr<DataStream> w, ByteView data,
                                               std::shared_ptr<const std::string> keep) {
  (void)keep;
  while (!data.empty()) {
    auto n = co_await w->write(data);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return io_fail(IoErrorKind::WriteZero, "write zero");
    data = data.subspan(*n);
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> finish_task(std::shared_ptr<DataStream> w) { co_return co_await w->finish(); }

asio::awaitable<IoResult<std::size_t>> read_task(std::shared_ptr<DataRecvStream> r,
                                                 std::shared_ptr<std::vector<std::uint8_t>> buf, std::size_t want,
                                                 bool exact) {
  std::size_t got = 0;
  do {
    auto n = co_await r->read(std::span<std::uint8_t>(buf->data() + got, want - got));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) {
      if (exact) co_return io_fail(IoErrorKind::UnexpectedEof, "early eof");
      break;
    }
    got += *n;
  } while (exact && got < want);
  co_return got;
}

template <class T>
asio::awaitable<std::optional<T>> bounded(SpeedtestStream& s, asio::awaitable<T> op, Clock::time_point bound) {
  auto ex = co_await asio::this_coro::executor;
  PendingOp<T> pending(ex, std::move(op));
  auto r = co_await pending.wait_until(bound);
  if (!r && s.abort) s.abort();
  co_return r;
}

IoError timed_out() { return {IoErrorKind::TimedOut, "timed out"}; }

// Writes `data` (kept alive by `keep` when it is not the filler) in full by `bound`.
asio::awaitable<IoResult<void>> write_by(SpeedtestStream& s, ByteView data, Clock::time_point bound,
                                         std::shared_ptr<const std::string> keep = nullptr) {
  auto op = write_all_task(s.writer, data, std::move(keep));
  auto wait = bounded(s, std::move(op), bound);
  auto r = co_await std::move(wait);
  if (!r) co_return std::unexpected(timed_out());
  co_return std::move(*r);
}

asio::awaitable<IoResult<void>> write_text_by(SpeedtestStream& s, std::string text, Clock::time_point bound) {
  auto keep = std::make_shared<const std::string>(std::move(text));
  ByteView view(reinterpret_cast<const std::uint8_t*>(keep->data()), keep->size());
  auto op = write_by(s, view, bound, std::move(keep));
  co_return co_await std::move(op);
}

asio::awaitable<IoResult<void>> finish_by(SpeedtestStream& s, Clock::time_point bound) {
  auto op = finish_task(s.writer);
  auto wait = bounded(s, std::move(op), bound);
  auto r = co_await std::move(wait);
  if (!r) co_return std::unexpected(timed_out());
  co_return std::move(*r);
}

std::string report_bytes(std::uint64_t total) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(total >> (56 - 8 * i));
  return out;
}

Result<std::optional<std::string>> text_or_null(const json::Value& v) {
  if (v.is_null()) return std::nullopt;
  if (const auto* s = v.as_string()) return *s;
  return fail(ErrorKind::Invalid, "invalid type: " + json::describe(v) + ", expected a string");
}

Result<std::optional<std::uint64_t>> uint_or_null(const json::Value& v) {
  if (v.is_null()) return std::nullopt;
  auto n = json::expect_uint(v, UINT64_MAX, 64);
  if (!n) return fail(ErrorKind::Invalid, n.error().text());
  return *n;
}

asio::awaitable<void> run_down(SpeedtestStream& s, const IpAddr& client, SpeedtestLimits& limits,
                               std::chrono::milliseconds duration) {
  const auto& t = limits.timings;
  const auto deadline = Clock::now() + duration;
  const auto bound = deadline + t.write_grace;
  const auto filler = speedtest_filler();
  bool writing = true;
  while (writing && Clock::now() < deadline) {
    for (std::size_t off = 0; off < filler.size(); off += PIECE) {
      auto w = co_await write_by(s, filler.subspan(off, std::min(PIECE, filler.size() - off)), bound);
      if (!w) {
        writing = false;
        break;
      }
      if (Clock::now() >= deadline) break;
    }
    if (!charge_speedtest_budget(limits, client, filler.size())) break;
  }
  co_await finish_by(s, Clock::now() + t.write_grace);
}

asio::awaitable<void> run_up(SpeedtestStream& s, const IpAddr& client, SpeedtestLimits& limits,
                             std::chrono::milliseconds duration) {
  const auto& t = limits.timings;
  const auto hard_deadline = Clock::now() + duration + t.up_grace;
  const auto bound = hard_deadline + t.write_grace;
  auto ex = co_await asio::this_coro::executor;
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(UP_BUFFER);
  std::uint64_t total = 0;
  std::uint64_t pending = 0;
  auto last_report = Clock::now();
  std::optional<PendingOp<IoResult<std::size_t>>> reading;
  for (;;) {
    const auto now = Clock::now();
    if (now >= hard_deadline) break;
    // One read is in flight at a time; a slice that ends without data counts 0 bytes.
    if (!reading) reading.emplace(ex, read_task(s.reader, buffer, buffer->size(), false));
    auto got = co_await reading->wait_until(std::min(now + t.report_every, hard_deadline));
    if (got) {
      reading.reset();
      if (!*got || **got == 0) break;
      total += **got;
      pending += **got;
    }
    if (Clock::now() - last_report < t.report_every) continue;
    last_report = Clock::now();
    auto report = write_text_by(s, report_bytes(total), bound);
    if (!co_await std::move(report)) break;
    if (pending != 0) {
      const bool within = charge_speedtest_budget(limits, client, pending);
      pending = 0;
      if (!within) break;
    }
  }
  auto final_report = write_text_by(s, report_bytes(total), bound);
  (void)co_await std::move(final_report);
  co_await finish_by(s, bound);
}

}  // namespace

std::uint64_t speedtest_op_seconds(std::optional<std::uint64_t> secs) {
  if (!secs) return 10;
  return std::clamp<std::uint64_t>(*secs, 1, 20);
}

std::string speedtest_error_object(unsigned status, std::string_view message) {
  json::Object o;
  o.set("error", std::string(message));
  o.set("ok", false);
  o.set("status", status);
  return json::to_string(json::Value(std::move(o)));
}

HeaderField header_text_field(std::optional<std::string>& out) {
  return [&out](const json::Value& v) -> Result<void> {
    auto r = text_or_null(v);
    if (!r) return std::unexpected(std::move(r.error()));
    out = std::move(*r);
    return {};
  };
}

HeaderField header_uint_field(std::optional<std::uint64_t>& out) {
  return [&out](const json::Value& v) -> Result<void> {
    auto r = uint_or_null(v);
    if (!r) return std::unexpected(std::move(r.error()));
    out = *r;
    return {};
  };
}

Result<void> read_json_header(std::string_view text, std::span<const std::string_view> names,
                              std::span<const HeaderField> fields, std::size_t min_array) {
  json::Reader reader(text);
  auto token = reader.peek();
  if (!token) return fail(ErrorKind::Invalid, token.error().text());
  if (*token == json::Token::Object) {
    if (auto b = reader.begin_object(); !b) return fail(ErrorKind::Invalid, b.error().text());
    std::vector<bool> seen(names.size(), false);
    for (;;) {
      auto key = reader.next_key();
      if (!key) return fail(ErrorKind::Invalid, key.error().text());
      if (!*key) break;
      const auto at = std::find(names.begin(), names.end(), **key);
      if (at == names.end()) {
        if (auto sk = reader.skip_value(); !sk) return fail(ErrorKind::Invalid, sk.error().text());
        continue;
      }
      const auto i = static_cast<std::size_t>(at - names.begin());
      if (seen[i]) return fail(ErrorKind::Invalid, "duplicate field `" + **key + "`");
      seen[i] = true;
      auto v = reader.read_value();
      if (!v) return fail(ErrorKind::Invalid, v.error().text());
      if (auto set = fields[i](*v); !set) return set;
    }
  } else if (*token == json::Token::Array) {
    if (auto b = reader.begin_array(); !b) return fail(ErrorKind::Invalid, b.error().text());
    std::size_t count = 0;
    const auto length_error = [&](std::size_t n) {
      return fail(ErrorKind::Invalid,
                  "invalid length " + std::to_string(n) + ", expected an array of " +
                      (min_array == names.size() ? std::to_string(names.size())
                                                 : "at most " + std::to_string(names.size())) +
                      " elements");
    };
    for (;;) {
      auto more = reader.next_element();
      if (!more) return fail(ErrorKind::Invalid, more.error().text());
      if (!*more) break;
      if (count == names.size()) return length_error(count + 1);
      auto v = reader.read_value();
      if (!v) return fail(ErrorKind::Invalid, v.error().text());
      if (auto set = fields[count](*v); !set) return set;
      ++count;
    }
    if (count < min_array) return length_error(count);
  } else {
    return fail(ErrorKind::Invalid, "invalid type, expected a map or a sequence");
  }
  if (auto f = reader.finish(); !f) return fail(ErrorKind::Invalid, f.error().text());
  return {};
}

Result<TcpHeader> parse_tcp_header(std::string_view text) {
  static constexpr std::array<std::string_view, 2> names = {"op", "secs"};
  TcpHeader h;
  const std::array<HeaderField, 2> fields = {header_text_field(h.op), header_uint_field(h.secs)};
  if (auto read = read_json_header(text, names, fields, names.size()); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return h;
}

asio::awaitable<Result<TcpHeader>> read_tcp_header(SpeedtestStream& s, const SpeedtestTimings& t) {
  const auto limit = Clock::now() + t.header_limit;
  auto buf = std::make_shared<std::vector<std::uint8_t>>(MAX_TCP_HEADER);
  auto len_op = read_task(s.reader, buf, 4, true);
  auto len_wait = bounded(s, std::move(len_op), limit);
  auto len = co_await std::move(len_wait);
  if (!len) co_return fail(ErrorKind::Timeout, "timed out");
  if (!*len) co_return std::unexpected(to_error(len->error()));
  const std::uint32_t n = (std::uint32_t{(*buf)[0]} << 24) | (std::uint32_t{(*buf)[1]} << 16) |
                          (std::uint32_t{(*buf)[2]} << 8) | std::uint32_t{(*buf)[3]};
  if (n == 0 || n > MAX_TCP_HEADER) co_return fail(ErrorKind::Invalid, "bad header length");
  auto body_op = read_task(s.reader, buf, n, true);
  auto body_wait = bounded(s, std::move(body_op), limit);
  auto body = co_await std::move(body_wait);
  if (!body) co_return fail(ErrorKind::Timeout, "timed out");
  if (!*body) co_return std::unexpected(to_error(body->error()));
  auto h = parse_tcp_header(std::string_view(reinterpret_cast<const char*>(buf->data()), n));
  if (!h) co_return std::unexpected(std::move(h.error()).context("header json"));
  co_return std::move(*h);
}

asio::awaitable<void> reply_speedtest_error(SpeedtestStream& s, unsigned status, std::string_view message,
                                            const SpeedtestTimings& t) {
  const auto bound = Clock::now() + t.write_grace;
  std::string bytes(1, '\0');
  bytes += speedtest_error_object(status, message);
  auto write = write_text_by(s, std::move(bytes), bound);
  if (co_await std::move(write)) (void)co_await finish_by(s, bound);
}

asio::awaitable<Result<void>> run_speedtest_op(std::string op, std::optional<std::uint64_t> secs, SpeedtestStream& s,
                                               IpAddr client, std::shared_ptr<SpeedtestLimits> limits) {
  const auto& t = limits->timings;
  auto slot = acquire_speedtest_slot(limits, client);
  if (!slot) {
    co_await reply_speedtest_error(s, 429, SPEEDTEST_TOO_MANY, t);
    co_return Result<void>{};
  }
  const bool ping = op == "ping";
  if (!ping && op != "down" && op != "up") {
    const std::string message = "unknown speedtest op '" + op + "'";
    co_await reply_speedtest_error(s, 400, message, t);
    co_return Result<void>{};
  }
  if (!ping && !charge_speedtest_budget(*limits, client, 0)) {
    co_await reply_speedtest_error(s, 429, SPEEDTEST_BUDGET_SPENT, t);
    co_return Result<void>{};
  }
  const auto status_bound = Clock::now() + t.write_grace;
  auto status = write_text_by(s, std::string(1, '\x01'), status_bound);
  if (auto w = co_await std::move(status); !w) co_return std::unexpected(to_error(w.error()));
  const auto duration = speedtest_op_seconds(secs) * t.second;
  if (ping) {
    auto f = co_await finish_by(s, status_bound);
    if (!f) co_return std::unexpected(to_error(f.error()));
  } else if (op == "down") {
    co_await run_down(s, client, *limits, duration);
  } else {
    co_await run_up(s, client, *limits, duration);
  }
  co_return Result<void>{};
}

asio::awaitable<void> serve_speedtest_stream(SpeedtestStream& s, IpAddr client, std::shared_ptr<SpeedtestLimits> limits) {
  auto header = co_await read_tcp_header(s, limits->timings);
  if (!header) co_return;
  if (!header->op) {
    co_await reply_speedtest_error(s, 400, "missing op", limits->timings);
    co_return;
  }
  auto op = std::move(*header->op);
  auto run = run_speedtest_op(std::move(op), header->secs, s, client, std::move(limits));
  (void)co_await std::move(run);
}

}  // namespace quarn::hub
