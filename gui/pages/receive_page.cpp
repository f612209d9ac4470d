/*
 * Draws the offered files from a copy of the session's rows and turns the clicks into requests
 * afterwards. draw_receive_files takes the rows and the moving file's sample in one `with` call,
 * so both describe the same moment. The rows write into FileAnswers, and apply_file_answers goes
 * back to the live session state. The height of what lies under the list travels through ImGui's
 * state storage from draw_below_receive_list to the next frame's list. Both functions must
 * therefore run in the same window and under the same ID stack.
 */
#include "gui/pages/receive_page.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <imgui.h>

#include "agent/report/progress.hpp"
#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/transfer/session_updates.hpp"
#include "gui/widgets/bodies/page_bodies.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/kit.hpp"
#include "gui/widgets/layout.hpp"

namespace quarn::gui {

namespace {

// Rows a short window still shows of the list before the page scrolls.
constexpr float LIST_LEAST_ROWS = 3;
// The numbers FileRow::state is compared with and set to. Hashing is not among them: it is the
// separate `pending` flag, which is tested before the state wherever both matter.
enum : std::uint8_t { OFFERED = 0, DOWNLOADING = 1, PAUSED = 2, SAVED = 3 };

// row_key("client.pause", 3) gives "client.pause.3".
std::string row_key(const char* what, std::uint32_t index) { return std::string(what) + "." + std::to_string(index); }

// A button recorded as "<key>.<row>" under its translation key, so each row's can be told apart.
bool row_button(GuiApp& app, const char* key, const char* english, std::uint32_t index) {
  const std::string label = translate_or(key, english);
  const std::string id = row_key(key, index);
  const ImGuiStyle& style = ImGui::GetStyle();
  const float s = pt_scale();
  const ImVec2 text = ImGui::CalcTextSize(label.c_str());
  // The text plus its padding, but no smaller than the usual control size, which is also the
  // height the list reckons for a row.
  const ImVec2 size(std::max(text.x + 2 * style.FramePadding.x, Metrics::interact_width * s),
                    std::max(text.y + 2 * style.FramePadding.y, Metrics::interact_height * s));
  // ImGui shows only what precedes "##" but hashes the whole label, so the equal "Pause" buttons
  // of two rows keep separate IDs.
  const bool clicked = ImGui::Button((label + "##" + id).c_str(), size);
  const ImVec2 min = ImGui::GetItemRectMin(), rect = ImGui::GetItemRectSize();
  app.items.add_item({id, key, label, {min.x, min.y, rect.x, rect.y}, true});
  return clicked;
}

// Where the height of what is drawn below the list is kept from one frame to the next.
ImGuiID below_list_key() { return ImGui::GetID("receive-list-below"); }

}  // namespace

// The fraction is cut off, not rounded: 999 of 1000 gives 99. Dividing as doubles first keeps a
// large byte count from overflowing in the multiplication, and the clamp catches a negative count
// or one past the total.
int session_percent(std::int64_t done, std::int64_t total) {
  if (total < 1) return 0;
  const double pct = static_cast<double>(done) / static_cast<double>(total) * 100.0;
  if (std::isnan(pct)) return 0;
  return static_cast<int>(std::clamp(pct, 0.0, 100.0));
}

std::vector<HostFileFlags> host_file_flags(const std::vector<FileRow>& files) {
  std::vector<HostFileFlags> out;
  out.reserve(files.size());
  // A file the host still hashes cannot be asked for yet, so it counts as asked for.
  for (const FileRow& f : files) out.push_back({f.state == SAVED, f.pending || f.state == DOWNLOADING});
  return out;
}

MovingFile moving_file(const SessionStatus& s) { return MovingFile{s.counts.file, s.counts.done_bytes}; }

// The sample names a file by its folder path, or by its bare name when it has none, so the row
// builds its key the same way. With a size of 2000, 500 held bytes give 25, and 2500 are cut to
// 2000 and give 100.
int file_percent(const FileRow& f, const MovingFile& moving) {
  if (f.state == SAVED) return 100;
  if (f.state != DOWNLOADING || moving.key.empty() || moving.key != (f.rel_path.empty() ? f.name : f.rel_path))
    return 0;
  // An empty file has nothing to count: it is whole as soon as it moves.
  if (f.size == 0) return 100;
  return session_percent(static_cast<std::int64_t>(std::min(moving.held, f.size)), static_cast<std::int64_t>(f.size));
}

// The order of the tests matters: a pending file shows the hashing text whatever its state says.
std::string file_row_status(const FileRow& f, const MovingFile& moving) {
  if (f.pending)
    return translate_or("host.hashing", "hashing\xE2\x80\xA6") + format_eta(static_cast<std::int64_t>(f.hash_eta_ms));
  if (f.state == DOWNLOADING) return std::to_string(file_percent(f, moving)) + "%";
  if (f.state == PAUSED) return translate_or("client.paused", "paused");
  if (f.state == SAVED)
    return f.rate > 0 ? translate_args("client.saved_avg", "\xE2\x9C\x93 saved \xC2\xB7 {size} \xC2\xB7 avg {rate}/s",
                                       {{"size", format_bytes(static_cast<std::int64_t>(f.size))},
                                        {"rate", format_bytes(static_cast<std::int64_t>(f.rate))}})
                      : translate_or("client.saved", "\xE2\x9C\x93 saved");
  return {};
}

// `index` must be the file's place in the session's list, since it both names the row's buttons
// and is what the answer carries. Resume fills the same answer as Download, so continuing a paused
// file is simply asking for it again.
void draw_file_row(GuiApp& app, const FileRow& f, std::uint32_t index, Rgba saved_colour, const MovingFile& moving,
                   FileAnswers& answers) {
  ImGui::AlignTextToFramePadding();
  const std::string status = file_row_status(f, moving);
  if (f.pending) {
    spinner(14, &app.repaint);
    ImGui::SameLine();
    muted_label(app.items, status);
  } else if (f.state == DOWNLOADING) {
    spinner(14, &app.repaint);
    ImGui::SameLine();
    kit_label(app.items, status);
    ImGui::SameLine();
    if (row_button(app, "client.pause", "Pause", index)) answers.pause = index;
  } else if (f.state == PAUSED) {
    muted_label(app.items, status);
    ImGui::SameLine();
    if (row_button(app, "client.resume", "Resume", index)) answers.download = index;
  } else if (f.state == SAVED) {
    coloured_label(app.items, status, saved_colour);
  } else {
    if (row_button(app, "client.download", "Download", index)) answers.download = index;
  }
  ImGui::SameLine();
  // The zero spacing joins the folder and the name, so they read as one path.
  if (folder_prefix_label(app.items, f.rel_path) > 0) ImGui::SameLine(0, 0);
  kit_label(app.items, f.name);
  // IsItemHovered asks about the item drawn last, so this has to stay right behind the name.
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", (f.rel_path.empty() ? f.name : f.rel_path).c_str());
  ImGui::SameLine();
  muted_label(app.items, format_bytes(static_cast<std::int64_t>(f.size)));
}

// The pause is handled before the test for the request queue, so it works without one.
void apply_file_answers(GuiApp& app, const FileAnswers& a) {
  if (a.pause && app.pause_requests) {
    const auto& queue = app.pause_requests;
    // The window is the queue's one producer: a full queue drops the pause, and the row stays.
    const bool queued = queue->size() < PAUSE_REQUEST_CAPACITY && queue->offer(*a.pause);
    if (queued)
      app.transfer.with([&](SessionStatus& s) {
        // The index comes from the copy that was drawn, and the live list may be shorter by now.
        if (*a.pause < s.files.size()) s.files[*a.pause].state = PAUSED;
      });
  }
  // Without the session's request queue a download changes nothing, not even the row.
  if (!app.file_requests) return;
  if (a.download) request_file(app.file_requests, app.transfer, *a.download);
  if (a.download_all) {
    // Reads the rows afresh, so the pause and the download just applied are taken into account.
    // The copy also lets request_files, which is handed the transfer state itself, run after this
    // `with` call has ended.
    const std::vector<FileRow> files = app.transfer.with([](const SessionStatus& s) { return s.files; });
    std::vector<std::uint32_t> wanted;
    for (std::uint32_t i = 0; i < files.size(); ++i)
      if (!files[i].pending && (files[i].state == OFFERED || files[i].state == PAUSED)) wanted.push_back(i);
    request_files(app.file_requests, app.transfer, std::move(wanted));
  }
}

// Ten rows of 30 need 300. With 400 available and 150 below, the list gets 250; with 200 available
// the 50 left is raised to a least of 90. Two rows take just 60, even under that least.
float receive_list_height(float rows, float available, float below, float least) {
  return std::min(rows, std::max(available - below, least));
}

void draw_below_receive_list(GuiApp& app, const std::function<void()>& below) {
  // The cursor's movement includes the spacing after the last item, so the list leaves room for
  // that too.
  const float top = ImGui::GetCursorPosY();
  below();
  const float height = ImGui::GetCursorPosY() - top;
  ImGuiStorage* storage = ImGui::GetStateStorage();
  // The default of -1 differs from a real height by more than half a pixel, so the first measure
  // always asks for another frame. Smaller differences do not, which keeps the window from
  // repainting without end.
  const ImGuiID key = below_list_key();
  // A status line that grew or shrank moves the list's bottom in the next frame.
  if (std::abs(storage->GetFloat(key, -1) - height) > 0.5f) app.repaint.request();
  storage->SetFloat(key, height);
}

void draw_save_to_row(GuiApp& app, bool running) {
  ImGui::AlignTextToFramePadding();
  kit_label(app.items, translate_or("client.save_to", "Save to"));
  ImGui::SameLine();
  save_dir_cell(app, running);
}

void save_dir_cell(GuiApp& app, bool running) {
  ImGui::AlignTextToFramePadding();
  muted_label(app.items, app.save_dir);
  ImGui::SameLine();
  if (kit_button(app.items, "client.choose_folder", translate_or("client.choose_folder", "Choose folder\xE2\x80\xA6"),
                 !running && !app.save_dir_picker.is_open()))
    app.save_dir_picker.open({platform::PickKind::Folder, "", app.save_dir},
                             [repaint = app.repaint] { repaint.request(); });
}

void draw_receive_files(GuiApp& app) {
  const auto [files, moving] =
      app.transfer.with([](const SessionStatus& s) { return std::pair(s.files, moving_file(s)); });
  if (files.empty()) {
    muted_label(app.items, translate_or("client.waiting_catalog",
                                        "Connected \xE2\x80\x94 waiting for the host's file list\xE2\x80\xA6"));
    return;
  }
  FileAnswers answers;
  // Drawn before the available height is read, so the header's own height is already taken off.
  host_files_header(app.items, host_file_flags(files), answers.download_all);
  const float s = pt_scale();
  const float row = (Metrics::interact_height + Metrics::item_spacing_y) * s;
  // Before the first measure: a separator and a few lines of status.
  const float guess = 4 * ImGui::GetFrameHeightWithSpacing();
  // Must be read before BeginChild, because the child window has a state storage of its own.
  const float below = ImGui::GetStateStorage()->GetFloat(below_list_key(), guess);
  const float height = receive_list_height(row * static_cast<float>(files.size()), ImGui::GetContentRegionAvail().y,
                                           below, LIST_LEAST_ROWS * row);
  ImGui::BeginChild("receive-list", ImVec2(0, height), false);
  // Only the visible rows are drawn. The clipper places the others by one common row height, so
  // rows of differing heights would throw off the scrolling.
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(files.size()));
  while (clipper.Step())
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i)
      draw_file_row(app, files[i], static_cast<std::uint32_t>(i), SAVED_GREEN, moving, answers);
  ImGui::EndChild();
  apply_file_answers(app, answers);
}

}  // namespace quarn::gui
