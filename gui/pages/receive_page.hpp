#pragma once
// The Receive page's list of the files a connected sender offers: one row per file with its state
// (hashing, Download, the percentage with Pause, Resume, saved), its folder, name and size, and
// Download all. Rows only collect the user's answers; they are applied after the list is drawn.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gui/app/gui_app.hpp"
#include "gui/widgets/bodies/page_bodies.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {

inline constexpr Rgba SAVED_GREEN{80, 200, 80, 255};

// The answers of one frame's rows and header.
struct FileAnswers {
  std::optional<std::uint32_t> pause;
  std::optional<std::uint32_t> download;
  bool download_all = false;
};

// done ÷ total × 100 as a whole number within 0 to 100; 0 without a total.
int session_percent(std::int64_t done, std::int64_t total);

// Each offered file's flags for the header: saved, or asked for (downloading, or still hashed by
// the host, so it cannot be asked for yet).
std::vector<HostFileFlags> host_file_flags(const std::vector<FileRow>& files);

// The file moving now, as the job's last sample names it (its folder path, or its name at the top),
// and the bytes of it held so far, a resumed share included: a joining session counts each
// requested file on its own.
struct MovingFile {
  std::string key;
  std::uint64_t held = 0;
};
MovingFile moving_file(const SessionStatus& status);

// A row's own share of its file in percent: 100 once saved; for the moving file its held bytes over
// its size; 0 for any other, not started yet.
int file_percent(const FileRow& file, const MovingFile& moving);

// The status text before a row's name: "hashing…" with the estimate, its own percentage while
// asked for, "paused", "✓ saved" (with size and average rate when known); empty for an offered
// file, whose row shows the Download button instead.
std::string file_row_status(const FileRow& file, const MovingFile& moving);

void draw_file_row(GuiApp& app, const FileRow& file, std::uint32_t index, Rgba saved_colour, const MovingFile& moving,
                   FileAnswers& answers);

// In order: the pause (queued on the pause queue, the row Paused only once it was), the download,
// then Download all (every file not hashing that is offered or paused, one request each). Without
// the session's queues nothing changes; an index past the list changes nothing.
void apply_file_answers(GuiApp& app, const FileAnswers& answers);

// "Save to" with the folder and its chooser (disabled while running); the choice lands in a later
// frame through take_picked_paths.
void draw_save_to_row(GuiApp& app, bool running);
// The folder and its chooser alone, for a grid that draws "Save to" in its own column.
void save_dir_cell(GuiApp& app, bool running);

// The list's height: every row when they fit, else the room left above what is drawn below it,
// never less than `least` (a short window scrolls the page instead).
float receive_list_height(float rows, float available, float below, float least);

// The waiting text while the list is empty, else the header and the rows, then the answers. The
// list takes the page's room down to what `draw_below_receive_list` drew under it last frame.
void draw_receive_files(GuiApp& app);
// Draws `below` under the list and keeps its height for the next frame's list.
void draw_below_receive_list(GuiApp& app, const std::function<void()>& below);

}  // namespace quarn::gui
