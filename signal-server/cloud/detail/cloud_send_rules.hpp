#pragma once
// What governs the files of a send (".send/{id}/..." in the owner's storage): the Free plan's cap per
// file, the separate allowance of Free users' sends, the limits clients are told, and whether the
// send a file goes into is still open. Include only from translation units that use Beast anyway.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "signal-server/cloud/cloud_config.hpp"
#include "signal-server/cloud/cloud_error.hpp"
#include "signal-server/http/detail/http.hpp"
#include "signal/records/account.hpp"
#include "signal/records/send.hpp"

namespace quarn::hub {

inline constexpr std::uint64_t FREE_SEND_MAX_FILE_BYTES = 524'288'000;
inline constexpr std::int64_t FREE_SEND_MAX_TTL_SECS = 86'400;
inline constexpr std::int64_t PAID_SEND_MAX_TTL_SECS = 2'592'000;
inline constexpr std::int64_t SEND_DEFAULT_TTL_CAP_SECS = 604'800;
inline constexpr CloudLimits FREE_SEND_DEFAULT_LIMITS{2 * GIB, 10 * GIB, 10 * GIB};

// An Invalid error answered with 413 "this file is larger than your plan allows per file (500 MB)"
// for a Free user's send file above the cap; success otherwise (other files of Free users are the
// upload gate's business).
Result<void> check_send_file_size(Plan plan, std::string_view path, std::uint64_t declared);

// The "free-send" row of the table, else the built-in one.
CloudLimits free_send_limits(const CloudLimitsMap& table);

// What an upload to `path` books against: a Free user's send files have their own allowance.
CloudLimits path_limits(const CloudConfig& config, Plan plan, std::string_view path);

// The allowance as the account records carry it.
records::CloudLimits limits_record(const CloudLimits& limits);
// {"egressBytes","ingressBytes","storageBytes"}, the account records' writer.
json::Value cloud_limits_json(const CloudLimits& limits);

// The plan's rules for sends, as the send replies carry them.
records::SendRules send_rules(const CloudConfig& config, Plan plan);
// The same as {"defaultTtlSecs","limits","maxFileBytes","maxTtlSecs"}.
json::Value send_limits_json(const CloudConfig& config, Plan plan);

// Done while `path` lies in an unfinished, unexpired, unpurged send of `owner_sub`; else 400
// "invalid send path", 404 "no such send" (another owner's send looks the same), 410 "this send has
// expired" (before finished), 409 "this send is already finished — start a new one to add files",
// or the cloud error reply of a database failure.
boost::asio::awaitable<CloudResult<void>> check_send_open(const CloudConfig& config, std::string owner_sub,
                                                          std::string path);

}  // namespace quarn::hub
