#pragma once
// Whether the hub's database answers now, for the health check. One short connection attempt at a
// time, its answer reused for a moment, so a caller polling the check (anyone may) costs the
// database at most one connection a second.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace quarn::hub {

// The longest one attempt waits for the server (libpq's connect_timeout, whole seconds).
inline constexpr int DB_PROBE_CONNECT_SECS = 2;

class DbProbe {
 public:
  explicit DbProbe(std::string conninfo, std::chrono::milliseconds reuse = std::chrono::seconds(1));
  DbProbe(const DbProbe&) = delete;
  DbProbe& operator=(const DbProbe&) = delete;

  // Success when a connection could be opened (and signed in) just now; the failure names why
  // ("database connect: ...", kind ConnectionLost). Blocking, for the blocking pool: at most about
  // DB_PROBE_CONNECT_SECS per server address. A caller that meets an attempt under way gets the
  // last answer rather than waiting, when there is one.
  Result<void> check();

 private:
  Result<void> attempt() const;

  const std::string conninfo_;
  const std::chrono::milliseconds reuse_;
  std::mutex attempt_mutex_;  // held while an attempt runs
  std::mutex last_mutex_;
  std::optional<Result<void>> last_;
  std::chrono::steady_clock::time_point last_at_;
};

}  // namespace quarn::hub
