#pragma once
// What the native file and folder choosers hand the daemon, and the two checks of the routes that
// take a local path from the page: a path to send must have been chosen itself, a destination must
// lie in or under a chosen folder. Paths are judged by what they resolve to, links followed, so a
// link cannot lead out of a grant.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "webd/state/app_state.hpp"

namespace quarn::webd {

inline constexpr std::string_view DIALOG_BUSY = "a file dialog is already open — finish or cancel it first";
inline constexpr std::string_view REFUSE_HOST = "refusing to host a path not chosen via the file picker: ";
inline constexpr std::string_view REFUSE_OFFER = "refusing to offer a path not chosen via the file picker: ";
inline constexpr std::string_view REFUSE_UPLOAD = "refusing to upload a path not chosen via the file picker: ";
// What both checks give once a set was poisoned.
inline constexpr std::string_view PICKER_STATE_UNAVAILABLE = "picker state unavailable";
inline constexpr std::string_view REFUSE_SAVE = "refusing to save into a folder not chosen via the file picker: ";

// One chosen path, in the chooser's order.
struct PickedItem {
  std::string path;  // as the chooser printed it, trimmed; not resolved
  std::string name;  // after the last "/" or "\"; empty when the path ends with one
  std::uint64_t size = 0;  // links followed
  bool is_dir = false;
};

// The chooser's output read as items: invalid UTF-8 becomes U+FFFD, CR LF becomes LF, each line
// is trimmed of white space; empty lines and paths whose metadata cannot be read are left out.
std::vector<PickedItem> picked_items_from_output(std::string_view output);

// Adds every item that resolves to the chosen paths, and the folders among them to the granted
// folders, skipping a poisoned set. Grants only grow.
boost::asio::awaitable<void> record_picked_items(const AppState& state, std::span<const PickedItem> items);

// Passes when every path resolves to a chosen one; else an Auth error whose message is the first
// path that does not, unchanged, or (Other) PICKER_STATE_UNAVAILABLE.
boost::asio::awaitable<Result<void>> picked_path_known(const AppState& state, std::span<const std::string> paths);

// Passes when the absolute path lies in or under a granted folder: its nearest existing ancestor
// is resolved (links followed) and the part below it that does not exist yet may hold no "..".
// Else an Auth error whose message is the path, unchanged, or (Other) PICKER_STATE_UNAVAILABLE.
boost::asio::awaitable<Result<void>> path_is_granted(const AppState& state, std::string_view path);

// The one-dialog rule as a claim on a flag (the daemon's or a route's own): held from the moment
// it is taken until it is destroyed, which the caller does when the dialog process has ended.
class DialogClaim {
 public:
  // None when the flag is held already.
  static std::optional<DialogClaim> take(std::shared_ptr<std::atomic<bool>> flag);
  DialogClaim(DialogClaim&& other) noexcept : flag_(std::move(other.flag_)) {}
  DialogClaim& operator=(DialogClaim&&) = delete;
  DialogClaim(const DialogClaim&) = delete;
  ~DialogClaim();

 private:
  explicit DialogClaim(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace quarn::webd
