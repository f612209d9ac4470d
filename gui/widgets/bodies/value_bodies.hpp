#pragma once
// Small pieces the requests page, the updater, the general settings and the cloud uploads share:
// the packages list's size cell, a version label's pieces, the registry tool and a progress report
// shifted by a part's offset.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/widgets/kit_items.hpp"
#include "platform/shell_integration.hpp"

namespace quarn::gui {

// A byte count as the packages list's size cell shows it; a negative count reads as 0.
std::string package_size_text(std::int64_t bytes);
// The packages list's size cell: exactly `width_pt` wide and `height_pt` tall, `package_size_text`
// in the theme's weak text, centred in the height and clipped to the cell.
void package_size_cell(ItemTable& items, float width_pt, float height_pt, std::int64_t bytes);

// A version label's numeric pieces: the part before the first "-" (the whole label without one)
// split at every "."; empty pieces stay, in order ("2..1" gives "2", "" and "1").
std::vector<std::string> split_version_text(std::string_view label);

// Runs the registry tool ("reg" in the system folder, never a PATH search) with these arguments in
// order, without a console window, and waits; both outputs captured. Without the tool:
// "reg.exe not found in System32", and nothing is started.
platform::OsResult<platform::RegOutput> run_reg_exe(const std::vector<std::string>& args);

using UploadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;
// Reports to `inner` with the part's starting `offset` added to the bytes done; the total as given.
UploadProgress offset_progress_callback(UploadProgress inner, std::uint64_t offset);

// The next child area's smallest size, in points.
void min_size_area(float width_pt, float height_pt);

}  // namespace quarn::gui
