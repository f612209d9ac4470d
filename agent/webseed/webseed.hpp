#pragma once
// The receiver's web-seed client: vetting a catalog's seed address, and the pull of one file's missing
// chunks before the ResumeState (length check of the cv layer, ejected seeds, the seed's HTTP client
// pinned to its vetted addresses, the missing queue, the deadline, the range workers, the journal
// flush and the outcome with its "[receiver] web-seed" lines). Texts and lines name at most the
// seed's host: a presigned URL's path and query carry credentials.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "agent/webseed/webseed_gate.hpp"
#include "agent/webseed/webseed_policy.hpp"
#include "agent/webseed/webseed_worker.hpp"

namespace quarn {

inline constexpr std::uint32_t WEB_SEED_WORKERS = 8;
inline constexpr std::chrono::seconds WEB_SEED_CONNECT_LIMIT{5};
inline constexpr std::chrono::seconds WEB_SEED_REQUEST_LIMIT{60};

struct WebSeedOptions {
  SeedResolver resolver;                          // empty: the system's
  WebSeedClock clock;                             // empty: real time
  std::function<void(const std::string&)> print;  // one line without its line break; empty: dropped
  std::uint32_t workers = WEB_SEED_WORKERS;       // clamped to 1..32
};

// The pull's deadline for `missing` chunks: 250 ms each within 30-300 s unless the setting says
// otherwise; none when the setting disables it.
std::optional<std::chrono::milliseconds> web_seed_pull_duration(std::uint64_t missing, PullSecsSetting setting);

// "30s", "1.5s", "250ms".
std::string compact_duration(std::chrono::milliseconds d);

// One file's pull: the number of chunks pulled, or the pull's error text. Prints its lines through
// `options.print` except the final report, which the caller prints (see report_web_seed_pull).
boost::asio::awaitable<Result<std::uint64_t>> run_web_seed_pull(WebSeedPull pull,
                                                                                     WebSeedOptions options);

// The final "[receiver] web-seed ..." line of a pull, or nothing to print.
std::optional<std::string> web_seed_report_line(const std::string& file_name,
                                                const Result<std::uint64_t>& result,
                                                std::uint64_t chunk_count);

// The real seed client behind the receiver's web-seed interface.
class HttpWebSeeds final : public WebSeedGate {
 public:
  explicit HttpWebSeeds(WebSeedOptions options = {});
  // Runs the resolving check on the blocking pool.
  boost::asio::awaitable<bool> seed_address_allowed(std::string address) override;
  boost::asio::awaitable<void> pull(WebSeedPull pull) override;

 private:
  WebSeedOptions options_;
};

}  // namespace quarn
