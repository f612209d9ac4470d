#pragma once
// Copies, moves and renames inside one account's stored files. The store does the object work
// (a server-side copy, or a rename), one object at a time; the hub plans which objects go where,
// books what a copy adds, settles what a copy or move replaced, and points the account's shares,
// portals and packages at a moved path. Include only from translation units that use Beast anyway.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/auth/plan.hpp"
#include "core/json.hpp"
#include "s3/object_store.hpp"
#include "signal-server/cloud/cloud_config.hpp"
#include "signal-server/cloud/cloud_error.hpp"
#include "signal-server/http/detail/http.hpp"
#include "signal-server/http/detail/route_table.hpp"

namespace quarn::hub {

// The body of POST /storage/copy and /storage/move: an object, or an array of two to four values
// in the order from, to, overwrite, dir.
struct CopyMoveReq {
  std::string from;
  std::string to;
  bool overwrite = false;
  bool dir = false;
};
json::JsonResult<CopyMoveReq> read_copy_move_req(const json::Value& v);

// One object to copy or move. `display_path` is the source's path as its owner sees it.
struct TransferItem {
  std::uint64_t object_size = 0;
  std::string source;
  std::string destination;
  std::string display_path;
  bool marker = false;
};

// `count` and `bytes` leave folder markers out; `bytes` saturates at 2^64-1.
struct TransferPlan {
  std::string from;
  std::string to;
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  std::vector<TransferItem> items;
};

// The size stored at `key`, none when nothing is, or "head {key}: {cause}" with the store's kind.
boost::asio::awaitable<Result<std::optional<std::uint64_t>>> stored_object_size(s3::ObjectStore& store,
                                                                               std::string key);

// The objects of the file `from` (or with `dir` of everything below the folder) with their keys
// under `to`: NotFound "no such file" / "no such folder (or it is empty)", 413 for an object above
// `cap`, and the store's failures as internal errors (the logged 500).
boost::asio::awaitable<CloudResult<TransferPlan>> collect_transfer_items(s3::ObjectStore& store, std::string sub, std::string from,
                                                         std::string to, bool dir, std::uint64_t cap);

// The request's paths checked and normalized, its sources collected and, without `overwrite`, the
// destination found free (Conflict "destination exists" otherwise).
boost::asio::awaitable<CloudResult<TransferPlan>> plan_copy_move(const CloudConfig& config, std::string sub, CopyMoveReq req);

// Books a copy's bytes and objects against the account's storage (not its traffic) in one
// transaction that locks the usage row uploads lock, so the two cannot overbook together.
boost::asio::awaitable<CloudResult<void>> reserve_copy_quota(const CloudConfig& config, std::string sub, Plan plan,
                                                             CloudLimits limits, std::uint64_t bytes,
                                                             std::uint64_t count);

// What a copy run replaced and with what; `failed` names the item it stopped at.
struct CopyOutcome {
  std::uint64_t replaced_bytes = 0;
  std::uint64_t replaced_objects = 0;
  std::uint64_t replacing_bytes = 0;
  std::uint64_t replacing_objects = 0;
  std::optional<std::string> failed;
};

// Copies the items in order, each under its destination's key lock. At the first failure the keys
// it created are deleted again and the rest is not tried; replaced objects keep the new content.
boost::asio::awaitable<CopyOutcome> copy_objects(const CloudConfig& config, const std::vector<TransferItem>& items);

// What a move run did: objects moved, what they replaced, copies a failed rename left behind.
struct MoveOutcome {
  std::uint64_t moved = 0;
  std::uint64_t replaced_bytes = 0;
  std::uint64_t replaced_objects = 0;
  // Copies at a destination whose source stays: booked as new objects.
  std::uint64_t orphan_bytes = 0;
  std::uint64_t orphan_objects = 0;
  std::optional<std::string> failed;
  // After a failure, the objects that could not be put back and stay only at the new path.
  std::uint64_t stranded = 0;
};

// Renames the items in order, each under its destination's key lock, and stops at the first
// failure, which it records and logs rather than returns. A failure puts back what had moved,
// last first: an object whose destination was free goes back by a rename, one that replaced an
// object there is copied back and its copy stays (what it replaced is gone). What cannot go back,
// or whose source path holds something new, stays moved and counts in `stranded`.
boost::asio::awaitable<MoveOutcome> move_cloud_objects(const CloudConfig& config,
                                                       const std::vector<TransferItem>& items);

// Releases what the move replaced and books the copies it left, in one transaction. Best effort.
boost::asio::awaitable<void> apply_move_usage(const CloudConfig& config, std::string sub, MoveOutcome outcome);

// The account's active shares and portals and its packages naming `from`, or a path below it,
// name `to` instead. "path rewrite: …" when a statement fails; the ones before it stay.
boost::asio::awaitable<CloudResult<void>> rewrite_moved_paths(const CloudConfig& config, std::string from,
                                                              std::string to, std::string sub);

// The family's route rows.
std::span<const Route> cloud_transfer_routes();

}  // namespace quarn::hub
