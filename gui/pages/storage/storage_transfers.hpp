#pragma once
// The pieces of the storage page's uploads and downloads that tests and other rows reach: an
// upload's name, the figures and lines of a progress row, and its title line. The starters and
// draw_s3_progress are declared with the page's other entries (storage_entries.hpp).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "gui/pages/storage/storage_view.hpp"
#include "gui/widgets/kit_items.hpp"

namespace quarn::gui {

// The name a picked item takes in the shown folder: the path's last named step as text (bytes that
// are no UTF-8 become U+FFFD); "folder" or "upload.bin" for a root or a path ending in "..".
std::string upload_display_name(const std::string& local_path, bool folder);

// What a progress row shows, from its counts and start: the bar's fraction (0 while the total is 0,
// at most 1), the average rate since the start (bytes per second) and the seconds left (infinite
// when done passed the total or the rate is at most 1 B/s).
struct TransferFigures {
  float fraction = 0;
  double rate = 0;
  double remaining = 0;
};
TransferFigures transfer_figures(TransferProgress::Counts counts, std::chrono::steady_clock::time_point started,
                                 std::chrono::steady_clock::time_point now);

// "—" for an infinite time, else whole seconds as "0:07", "59:59", "1:00:00", "27:46:40".
std::string remaining_time_text(double seconds);

// One line per bonded address while the lanes' record holds a start: its bytes and average rate.
struct LaneLine {
  boost::asio::ip::address addr;
  std::uint64_t bytes = 0;
  double rate = 0;
};
std::vector<LaneLine> lane_lines(s3::LaneSlot& slot, std::chrono::steady_clock::time_point now);

// "{arrow} {title} · {connection}", and Cancel at the row's right end, which writes the record's id
// into `cancel`.
void draw_transfer_title_row(ItemTable& items, const TransferRecord& record, std::string_view arrow,
                             std::optional<std::uint64_t>& cancel);

}  // namespace quarn::gui
