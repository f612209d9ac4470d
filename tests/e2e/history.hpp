#pragma once
// The hub's session history as end-to-end tests read it: the `sessions` table of a throw-away
// PostgreSQL the hub was started with (QUARN_PG). The hub writes a row when a signalling session
// closes, in a task of its own, so a test waits for the rows it expects within a bound. Header-only:
// the suite's build compiles only the *_test.cpp files of this folder.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "core/error.hpp"

#include "tests/support/postgres.hpp"
#include "tests/support/process.hpp"

namespace quarn::e2e {

struct HistoryRow {
  std::string role;       // "sender", "receiver" or empty
  std::string transport;  // the route label the client reported, or the intent; empty when none
  std::uint64_t bytes = 0;
};

// What wait_for_history saw last: the rows (empty while the table is not readable yet) and
// whether the wanted state was reached.
struct HistoryWait {
  bool ready = false;
  std::vector<HistoryRow> rows;
  std::string last_error;
};

namespace history_detail {

// Fields apart by the unit separator, which no label or role holds.
inline constexpr char SEP = '\x1f';
inline constexpr const char* ROWS_SQL =
    "SELECT coalesce(role,'') || chr(31) || coalesce(transport,'') || chr(31) || bytes FROM sessions ORDER BY id";

inline std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out(1);
  for (const char c : line) {
    if (c == SEP) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

}  // namespace history_detail

// The rows in insertion order, or why they could not be read (the table exists only once the hub
// has written to the database).
inline Result<std::vector<HistoryRow>> history_rows(const quarn::testing::PostgresCluster& pg) {
  // The hub's own database under its own role; the fixture's psql opens the superuser's database.
  const auto r = quarn::testing::run_command(
      {"psql", pg.url(), "-v", "ON_ERROR_STOP=1", "-q", "-At", "-c", history_detail::ROWS_SQL}, {},
      std::chrono::seconds(30));
  if (r.exit_code != 0) return fail(ErrorKind::Io, fmt::format("psql exit {}: {}", r.exit_code, r.output));
  std::vector<HistoryRow> rows;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const auto fields = history_detail::split(line);
    if (fields.size() != 3) return fail(ErrorKind::Invalid, "unexpected psql line: " + line);
    rows.push_back(HistoryRow{fields[0], fields[1], std::strtoull(fields[2].c_str(), nullptr, 10)});
  }
  return rows;
}

// Reads the rows every 100 ms until `ready` holds for them or `limit` has passed.
inline HistoryWait wait_for_history(const quarn::testing::PostgresCluster& pg,
                                    const std::function<bool(const std::vector<HistoryRow>&)>& ready,
                                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  HistoryWait out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (int round = 0; round < 1000; ++round) {
    if (auto rows = history_rows(pg)) {
      out.rows = std::move(*rows);
      out.last_error.clear();
      if (ready(out.rows)) {
        out.ready = true;
        break;
      }
    } else {
      out.last_error = rows.error().message;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return out;
}

// The labels of the rows of `role` that carry one.
inline std::vector<std::string> transports_of(const std::vector<HistoryRow>& rows, const std::string& role) {
  std::vector<std::string> out;
  for (const auto& r : rows)
    if (r.role == role && !r.transport.empty()) out.push_back(r.transport);
  return out;
}

// One bracket per row, for failure messages.
inline std::string describe(const std::vector<HistoryRow>& rows) {
  std::string out;
  for (const auto& r : rows) out += fmt::format("[{} {} {}] ", r.role.empty() ? "-" : r.role, r.transport, r.bytes);
  return out.empty() ? "(no rows)" : out;
}

}  // namespace quarn::e2e
