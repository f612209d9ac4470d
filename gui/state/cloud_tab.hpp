#pragma once
// The hosted-storage view's record, as far as the application core reaches into it: the folder
// shown and its rows, the confirmations a change of folder drops, and the banners. The view keeps
// the rest of its state here as well.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "signal/records/listing.hpp"

namespace quarn::gui {

inline constexpr std::uint8_t CLOUD_FOCUS_NONE = 10;

struct CloudTab {
  std::string cwd;                       // "/"-separated, no leading slash; empty is the root
  std::vector<records::Entry> entries;   // the folder's rows as the hub listed them
  bool listing_busy = false;
  std::optional<std::string> error;
  std::optional<std::string> notice;
  std::set<std::size_t> selection;
  std::optional<std::size_t> anchor;
  std::optional<std::size_t> rename_row;
  std::string rename_text;
  std::optional<std::vector<records::Entry>> delete_confirm;  // items awaiting the delete question
  std::uint8_t focus_request = CLOUD_FOCUS_NONE;
  std::string download_dir;
  bool opened = false;  // the view has been shown since it was made: a new folder is listed at once
};

}  // namespace quarn::gui
