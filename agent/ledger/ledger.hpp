#pragma once
// Rows of the on-device diagnostics ledger: one per connection set-up and one per finished
// transfer, grouped into segments. The writer here produces the stored JSON (compact, keys in
// declaration order, absent values left out); `decode_ledger_rows` reads a segment's row list back,
// all or nothing. Beside them the process-wide queue of rows waiting for the next flush.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/ledger/hw_ceilings.hpp"
#include "core/json.hpp"
#include "signal/stats.hpp"

namespace quarn {

struct ConnectRow {
  std::uint64_t ts = 0;  // seconds since the Unix epoch
  std::string role;      // "sender" or "receiver"
  std::string transport;
  bool relayed = false;
  bool turn = false;
  bool multiconnect = false;
  std::uint32_t subflows = 0;
  std::vector<RungOutcome> rungs;
  std::string net;
  friend bool operator==(const ConnectRow&, const ConnectRow&) = default;
};

struct LinkRow {
  std::uint32_t index = 0;
  std::uint64_t bytes = 0;
  std::optional<double> bps;
  friend bool operator==(const LinkRow&, const LinkRow&) = default;
};

struct TransferRow {
  std::uint64_t ts = 0;
  std::string role;
  std::string transport;
  bool relayed = false;
  bool turn = false;
  bool relay_limited = false;
  bool multiconnect = false;
  std::uint32_t subflows = 0;
  std::int64_t chunk_size = 0;
  std::int64_t streams = 0;
  std::uint64_t wall_ms = 0;
  std::uint64_t bytes = 0;
  double achieved_bps = 0;
  std::optional<double> read_bps;
  std::optional<double> hash_bps;
  std::optional<double> codec_bps;
  std::optional<double> net_bps;
  std::optional<double> verify_bps;
  std::optional<double> write_bps;
  std::optional<std::string> bottleneck;
  std::vector<LinkRow> links;
  std::optional<HwCeilings> hw;
  std::string net;
  friend bool operator==(const TransferRow&, const TransferRow&) = default;
};

// One row: a connect row inline, a transfer row behind an owning pointer. Copies are deep.
class Row {
 public:
  Row(ConnectRow row) : v_(std::move(row)) {}
  Row(TransferRow row) : v_(std::make_unique<TransferRow>(std::move(row))) {}
  Row(const Row& other);
  Row& operator=(const Row& other);
  Row(Row&&) noexcept = default;
  Row& operator=(Row&&) noexcept = default;

  // The row's record, or nullptr when it is the other kind.
  const ConnectRow* connect() const { return std::get_if<ConnectRow>(&v_); }
  const TransferRow* transfer() const;

  friend bool operator==(const Row& a, const Row& b);

 private:
  std::variant<ConnectRow, std::unique_ptr<TransferRow>> v_;
};

struct Segment {
  std::uint32_t v = 1;
  std::vector<Row> rows;
};

// A stage's rate in bytes per second, recorded only when the stage moved more than 8 MiB and took
// more than 50 ms.
std::optional<double> stage_rate(std::uint64_t bytes, std::uint64_t ns);

// Writers: compact JSON, keys in declaration order ("kind" first in a row), absent values and empty
// lists left out, a non-finite double as null.
void write_row(std::string& out, const Row& row);
std::string encode_row(const Row& row);
std::string encode_segment(std::span<const Row> rows);

// Reads the value at the reader's position (it must be the row array) and leaves the reader behind
// it. Rows in object or array form; any failure fails the whole list.
json::JsonResult<std::vector<Row>> decode_ledger_rows(json::Reader& reader);
// The same over a text that holds only the row array.
json::JsonResult<std::vector<Row>> decode_ledger_rows(std::string_view text);
// A whole segment: `v` (unsigned 32-bit) and `rows` required, other keys skipped; or the array form.
json::JsonResult<Segment> decode_segment(std::string_view text);

// ---------------------------------------------------------------------------------------------------
// Rows waiting for the next flush: process-wide, first in first out, at most 2048 (a full queue
// drops its oldest). Recording is on at start; switching it off empties the queue.

inline constexpr std::size_t MAX_PENDING_ROWS = 2048;

class PendingRows {
 public:
  void push(Row row);
  // Every queued row, oldest first, leaving the queue empty.
  std::vector<Row> take_all();
  // Puts rows a failed flush had taken back in front of those queued since; the newest 2048 stay.
  void put_back(std::vector<Row> rows);
  void clear();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Row> rows_;
};

PendingRows& pending_rows();
void push_row(Row row);

void set_ledger_enabled(bool enabled);
bool ledger_enabled();

}  // namespace quarn
