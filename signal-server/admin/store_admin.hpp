#pragma once
// The admin API's reads and removals in the session history: the listing and the grouped totals,
// the window deletion, a user's erasure, the per-user summaries of the usage and user routes, and
// the archive scrubs that go with the deletions. Every value reaches the database as a statement
// parameter; the only text spliced into a statement is a grouping column from a fixed list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "signal-server/store/store.hpp"
#include "signal-server/store/store_archive.hpp"

namespace quarn::hub {

// The largest number of rows or groups one history request gives.
inline constexpr std::uint32_t HISTORY_LIMIT_MAX = 5000;
inline constexpr std::uint32_t HISTORY_LIMIT_DEFAULT = 200;

struct HistoryFilter {
  std::optional<std::string> user;
  std::optional<std::string> country;
  std::int64_t from = 0;  // 0: no lower bound
  std::int64_t to = 0;    // 0: no upper bound (exclusive)
  std::uint32_t limit = HISTORY_LIMIT_DEFAULT;
  std::optional<std::vector<std::string>> transports;
};

// The reads below fail with this (kind Unreachable, status 503) when no connection can be had or it
// drops during the statement, so an outage never reads as an empty history; a statement that fails
// otherwise gives "<what> failed" (kind Io) and one "quarn-signal: db: <what> failed: …" line.
Error history_unavailable();

// The newest matching sessions as reply objects.
boost::asio::awaitable<Result<json::Array>> list_history(HistoryStore store, HistoryFilter filter);

// Whether `column` is one of the six a history total may be grouped by, compared byte for byte.
bool is_group_column(std::string_view column);

// "group_by: expected one of plan, user_sub, …", the refusal of a column that is not one of them.
std::string group_column_refusal();

// {"key","sessions","bytes"} per value of the column, largest byte sum first; only the transport
// filter and the limit apply. An unknown column is refused (Invalid) without touching the database.
boost::asio::awaitable<Result<json::Array>> group_history(HistoryStore store, std::string column, std::uint32_t limit,
                                                  std::optional<std::vector<std::string>> transports);

// Deletes the rows connected in [from, to), of one user when given; the number removed, or
// "history is disabled; nothing to clear", the connection's error or "clear failed: …".
boost::asio::awaitable<Result<std::uint64_t>> clear_history_rows(HistoryStore store, std::int64_t from,
                                                                 std::int64_t to, std::optional<std::string> user);

// Hard: deletes the subject's rows; soft: nulls their personal columns. The rows affected, or
// "history is disabled; nothing to erase", "refusing to erase on an empty user id", the
// connection's error or "erase failed: …".
boost::asio::awaitable<Result<std::uint64_t>> erase_user_history(HistoryStore store, std::string subject, bool hard);

// Runs the archive rewrite with `decide` over the archive folder read now from the store's
// environment, on the blocking pool; 0 without a folder. `what` names the step in the errors:
// "{what} failed: …" for the rewrite, "{what} task: …" when the job did not complete.
boost::asio::awaitable<Result<std::uint64_t>> scrub_archives(HistoryStore store, LineDecider decide,
                                                             std::string what);

// The archive half of an erasure: 0 without a folder, "refusing to erase on an empty user id", or
// the lines changed.
boost::asio::awaitable<Result<std::uint64_t>> erase_user_archives(HistoryStore store, std::string subject, bool hard);

struct UserSessionSummary {
  std::string user_sub;
  std::optional<std::string> username;
  std::string plan = "free";
  std::uint64_t sessions = 0;
  std::uint64_t bytes = 0;
  std::int64_t last_seen = 0;
  std::optional<std::string> app_version;
  std::optional<std::string> platform;
  friend bool operator==(const UserSessionSummary&, const UserSessionSummary&) = default;
};

// One subject's totals; none without rows.
boost::asio::awaitable<Result<std::optional<UserSessionSummary>>> user_session_summary(HistoryStore store,
                                                                                       std::string subject);

// The `limit` most recently seen signed-in subjects, newest first.
boost::asio::awaitable<Result<std::vector<UserSessionSummary>>> session_summaries(HistoryStore store,
                                                                                  std::int64_t limit);

}  // namespace quarn::hub
