#pragma once
// A portal package's files on their way in: the booking of each declared file (its folder, its
// object path, the portal's rolling daily allowance and the network's byte budget), the recording
// of a stored file in the package and the owner's month, and the uploader's multipart routes.
// Include only from translation units that use Beast anyway.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "signal-server/cloud/cloud_config.hpp"
#include "signal-server/http/detail/http.hpp"
#include "signal-server/http/detail/route_table.hpp"
#include "signal-server/portal/portal_package.hpp"
#include "signal-server/limits/ratelimit.hpp"

namespace quarn::hub {

// The folder name of a package: its creation minute in UTC, the sender, the package name and the
// first 8 characters of its id, each cleaned to one path component.
std::string package_folder_name(const PackageGrant& grant);

// The grant's folder, or the first one stored for the package (its marker written either way); the
// grant carries it afterwards. 400 for a folder the path rules refuse, 404 for a vanished package.
boost::asio::awaitable<Result<std::string>> assign_package_folder(const CloudConfig& config, PackageGrant& grant);

// Charges `bytes` to the portal's day in one conditional statement: a window ends 86400 s after
// its start and the next charge opens a new one. A charge past `max_daily_bytes`, or on a portal
// switched off or removed, changes nothing and is 429 with the wait until the window's end.
boost::asio::awaitable<Result<void>> charge_portal_day_bytes(const CloudConfig& config, std::string token,
                                                             std::uint64_t bytes);

// The object path of one declared file after its booking: declared and not yet uploaded with that
// size, the package folder, the day's allowance and then the network's byte budget (a refusal there
// gives the allowance back). What is charged stays charged unless the caller gives it back.
boost::asio::awaitable<Result<std::string>> book_package_file(const CloudConfig& config, BudgetTable& budgets,
                                                             PackageGrant& grant, RateKey key, std::string path,
                                                             std::uint64_t size);

// Marks the declared file uploaded once, then adds it to the package's counters and its size to the
// owner's portal ingress of the month: three statements, each on its own, failures dropped.
boost::asio::awaitable<void> record_portal_file(const CloudConfig& config, const PackageGrant& grant,
                                                std::string relative_path, std::uint64_t size);

// The family's route rows.
std::span<const Route> portal_upload_routes();

}  // namespace quarn::hub
