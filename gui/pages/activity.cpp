/*
 * Draws a stack of cards, one for each kind of work that is going on or has just ended, or an
 * empty state when there is none. draw_activity_page takes one copy of the session status, works
 * out which cards apply and then calls them in a fixed order. Most cards note a click while
 * drawing and act on it after card_frame returns, so the records being drawn don't change under
 * the loop. Dismissing the finished card resets the shared transfer state, which is what removes
 * that card from the next frame.
 */
#include "gui/pages/activity.hpp"
#include "gui/pages/receive_page.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <imgui.h>

#include "agent/catalog/catalog.hpp"
#include "core/clock.hpp"
#include "core/display_text.hpp"
#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/cloud/cloud_entries.hpp"
#include "gui/pages/cloud/cloud_tab.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/offer_lines.hpp"
#include "gui/pages/page_bodies.hpp"
#include "gui/pages/requests/requests_body.hpp"
#include "gui/pages/storage/storage_entries.hpp"
#include "gui/pages/storage/storage_view.hpp"
#include "gui/pages/switch_page.hpp"
#include "gui/pages/transfer_panel.hpp"
#include "gui/pages/transfer_role.hpp"
#include "gui/pages/transfer_status.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/fonts.hpp"
#include "gui/widgets/kit.hpp"
#include "gui/widgets/layout.hpp"

namespace quarn::gui {

namespace {

// The file list scrolls inside this height, so a long list doesn't stretch the session card.
constexpr float FILE_LIST_MAX_PT = 180;

void space(float points) { ImGui::Dummy(ImVec2(0, points * pt_scale())); }

// One row of a text and the kit button after it, both centred on the taller: `text` draws the
// text, `text_height` is its height; gives whether the button was clicked.
bool text_then_button(GuiApp& app, const std::function<void()>& text, float text_height, const char* key,
                      const std::string& label) {
  const ImFont* body = ImGui::GetIO().FontDefault;
  const float scale = body ? body->FontSize / 15.0f : 1.0f;
  const float row = std::max(ImGui::GetFrameHeight(), Metrics::interact_height * scale);
  const float top = ImGui::GetCursorPosY();
  // With a row of 30 and a text of 20, the text moves down 5 and the button stays at the top. With
  // a text of 40 it is the other way round: the text stays and the button moves down 5.
  ImGui::SetCursorPosY(top + std::max(0.0f, (row - text_height) / 2));
  text();
  ImGui::SameLine();
  // SameLine returns to the height the text was drawn at, so the button's own height has to be set
  // after it.
  ImGui::SetCursorPosY(top + std::max(0.0f, (text_height - row) / 2));
  return kit_button(app.items, key, label);
}

bool heading_then_button(GuiApp& app, const std::string& title, const char* key, const std::string& label) {
  // Without a heading font the ordinary line height is used for centring.
  const float height = fonts().heading ? fonts().heading->FontSize : ImGui::GetTextLineHeight();
  return text_then_button(app, [&] { heading_label(app.items, title); }, height, key, label);
}

// The session's side: the page it belongs to, or the one shown when none does.
std::uint8_t session_mode(const GuiApp& app) { return app.transfer_page != PAGE_NONE ? app.transfer_page : app.page; }

// A mode that is neither Send nor Receive gets the page's general title. session_mode can give one
// when no session has a page and another page is shown.
std::string mode_title(std::uint8_t mode) {
  if (mode == PAGE_SEND) return translate_or("activity.sending", "Sending files");
  if (mode == PAGE_RECEIVE) return translate_or("activity.receiving", "Receiving files");
  return translate_or("nav.activity", "Activity");
}

void empty_state(GuiApp& app) {
  card_frame("activity.empty", [&] {
    heading_label(app.items, translate_or("activity.empty_title", "No transfer activity"));
    space(6);
    kit_label(app.items, translate_or("activity.empty_body", "Start a send or receive task to see live progress here."));
    space(14);
    if (kit_button(app.items, "page.send_title", translate_or("page.send_title", "Send files")))
      switch_page(app, PAGE_SEND);
  }, 24);
}

// A file's line in the session card: its name (the peer's text, escaped) and what it is at.
struct FileLine {
  std::string name;
  std::string status;
};

std::vector<FileLine> send_lines(const GuiApp& app) {
  std::vector<FileLine> out;
  // Without a catalog the list is empty, and session_card then leaves out the file area.
  if (!app.send_catalog) return out;
  for (const EntryView& e : catalog_snapshot(*app.send_catalog)) {
    // An entry still being hashed shows the time left in place of its size.
    out.push_back({escape_unsafe_chars(e.name), e.pending ? translate_or("host.hashing", "hashing\xE2\x80\xA6") +
                                           format_eta(static_cast<std::int64_t>(e.hash_eta_ms))
                                     : format_bytes(static_cast<std::int64_t>(e.size))});
  }
  return out;
}

std::vector<FileLine> receive_lines(const SessionStatus& s) {
  std::vector<FileLine> out;
  // Each asked-for row shows its own file's share, as the receive page's rows do.
  const MovingFile moving = moving_file(s);
  for (const FileRow& f : s.files) {
    std::string status;
    // Pending is tested first, so a file still being hashed shows that whatever its state says. A
    // state other than 1, 2 or 3 falls through to the plain size.
    if (f.pending) {
      status = translate_or("host.hashing", "hashing\xE2\x80\xA6");
    } else if (f.state == 1) {
      status = std::to_string(file_percent(f, moving)) + "%";
    } else if (f.state == 2) {
      status = translate_or("client.paused", "paused");
    } else if (f.state == 3) {
      status = translate_or("client.saved", "\xE2\x9C\x93 saved");
    } else {
      status = format_bytes(static_cast<std::int64_t>(f.size));
    }
    out.push_back({escape_unsafe_chars(f.name), std::move(status)});
  }
  return out;
}

void session_card(GuiApp& app, Frame& frame, const SessionStatus& s) {
  const std::uint8_t mode = session_mode(app);
  card_frame("activity.session", [&] {
    // Uses the same label choice as the action row, so both stop buttons name the action alike.
    const StopLabel stop = transfer_stop_label(transfer_role(app.transfer_page), transfer_role(app.page));
    if (heading_then_button(app, mode_title(mode), stop.key, translate_or(stop.key, stop.english)))
      app.stop_dialog_open = true;

    // The tag is copied out, so drawing doesn't hold on to the shared peer record. The code and
    // its copy button appear only when there is no tag.
    const std::optional<std::string> peer = app.transfer_peer.with([](const TransferPeer& p) { return p.tag; });
    if (peer) {
      kit_label(app.items, peer_status_text(mode, mode, *peer));
    } else if (!app.room_code.empty()) {
      if (text_then_button(app, [&] { kit_label(app.items, translate_or("form.code", "Code")); },
                           ImGui::GetTextLineHeight(), "form.copy", translate_or("form.copy", "Copy")))
        frame.set_clipboard_text(app.room_code);
    }

    kit_label(app.items, translate_or("nav.route", "Route"));
    ImGui::SameLine();
    kit_label(app.items, s.lan ? translate_or("nav.route_lan", "Local network (LAN)")
                               : translate_or("nav.route_internet", "Internet"));
    if (s.state == SESSION_CONNECTED && s.started_at) {
      const auto now = app_clock().mono_now();
      // A start time later than now gives zero. Without this, the negative count would turn into a
      // huge number in the unsigned cast below.
      const auto elapsed = now > *s.started_at ? now - *s.started_at : std::chrono::steady_clock::duration{};
      ImGui::SameLine(0, 12 * pt_scale());
      kit_label(app.items, translate_args("activity.started_ago", "Started {ago} ago",
                                          {{"ago", format_clock(static_cast<std::uint64_t>(
                                                       std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()))}}));
    }
    // The status line below shows the text of a failed or reconnecting session.
    if (!s.status_text.empty() && s.state != SESSION_FAILED && s.state != SESSION_CONNECTING)
      kit_label(app.items, s.status_text);

    std::string current;
    if (app.progress) {
      // The label is copied under its mutex and drawn after the lock is released, so whoever
      // writes it doesn't wait for the drawing.
      std::lock_guard lock(app.progress->label_mutex);
      current = app.progress->label;
    }
    if (!current.empty()) {
      kit_label(app.items, translate_or("activity.current_file", "Transferring:"));
      ImGui::SameLine();
      kit_label(app.items, escape_unsafe_chars(current));
    }
    space(8);
    draw_status_line(app);

    const std::vector<FileLine> lines =
        mode == PAGE_SEND ? send_lines(app) : mode == PAGE_RECEIVE ? receive_lines(s) : std::vector<FileLine>{};
    // Leaves just the card's callback; card_frame still finishes the card.
    if (lines.empty()) return;
    space(8);
    const float line = ImGui::GetTextLineHeightWithSpacing();
    // With a scale of 1 and lines of 20, three files take 60 + 10 = 70, while twenty would need
    // 410 and are cut to 180. The extra half line leaves room below the last row.
    const float height = std::min(FILE_LIST_MAX_PT * pt_scale(), line * static_cast<float>(lines.size()) + line / 2);
    // As wide as the card's inside, so the list does not widen the card.
    const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x - 18 * pt_scale());
    // ImGui reads a child width of zero or less as a request to fill the remaining space, which is
    // why the width above is at least 1.
    ImGui::BeginChild("activity.files", ImVec2(width, height), false);
    // Only the rows in view are drawn, and so only those are recorded in app.items. The clipper
    // works out positions from a common row height, so each file must stay on one line.
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(lines.size()));
    while (clipper.Step())
      for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
        kit_label(app.items, lines[static_cast<std::size_t>(i)].name);
        ImGui::SameLine();
        muted_label(app.items, lines[static_cast<std::size_t>(i)].status);
      }
    // EndChild has to be called whatever BeginChild returned, so its result is not checked.
    ImGui::EndChild();
  }, 18);
}

void cloud_card(GuiApp& app) {
  // Holds the id of the cancelled row until the card is closed and the rows have been drawn.
  std::optional<std::uint64_t> cancelled;
  card_frame("activity.cloud", [&] {
    heading_label(app.items, translate_or("cloud.title", "qCloud"));
    cancelled = draw_transfer_rows(app.cloud.transfers, app.items);
  }, 14);
  if (cancelled) (void)cancel_cloud_transfer(app.cloud, app, *cancelled);
}

void storage_card(GuiApp& app) {
  // cancel_storage_transfer erases from transfer_rows, which would invalidate the loop below if it
  // were called inside it. If more than one row reported a click in a frame, the last would win.
  std::optional<std::uint64_t> cancelled;
  card_frame("activity.storage", [&] {
    kit_label(app.items, translate_or("nav.connections", "Storages"));
    for (const TransferRecord& r : app.storage->transfer_rows)
      if (auto id = draw_s3_progress(app.items, r)) cancelled = id;
  }, 14);
  if (cancelled) cancel_storage_transfer(app, *cancelled);
}

void offer_card(GuiApp& app) {
  // Needs outgoing_offer to be set, since the card reads its recipient. The cancel waits until
  // that text has been drawn.
  bool cancel = false;
  card_frame("activity.offer", [&] {
    draw_offer_waiting_line(app.items, app.outgoing_offer->to, &app.repaint);
    muted_label(app.items,
                translate_or("offer.keep_open_note", "Keep this window open; the transfer starts as soon as they accept."));
    cancel = kit_button(app.items, "offer.cancel", translate_or("offer.cancel", "Cancel offer"));
  }, 14);
  if (cancel) cancel_outgoing_offer(app);
}

void packages_card(GuiApp& app, const std::vector<const records::Package*>& unseen) {
  // `unseen` points into the request tab's own list, so page changes and folder openings wait
  // until the card has finished reading it.
  bool requests = false;
  std::vector<std::string> folders;
  card_frame("activity.packages", [&] {
    requests = heading_then_button(app, translate_or("request.activity_title", "Received packages"),
                                   "request.title:activity", translate_or("request.title", "Request files"));
    for (const records::Package* p : unseen) {
      if (p != unseen.front()) ImGui::Separator();
      // The packages draw the same widgets, so each one's id is pushed to keep their ImGui IDs
      // apart.
      ImGui::PushID(p->id.c_str());
      draw_received_package_summary(app.items, *p, folders);
      ImGui::PopID();
    }
  }, 14);
  if (requests) switch_page(app, PAGE_REQUESTS);
  for (const std::string& folder : folders) {
    switch_page(app, PAGE_CLOUD);
    open_cloud_folder(app, folder);
  }
}

void finished_card(GuiApp& app) {
  card_frame("activity.finished", [&] {
    const bool dismiss = heading_then_button(app, mode_title(session_mode(app)), "common.dismiss",
                                             translate_or("common.dismiss", "Dismiss"));
    draw_status_line(app);
    if (!dismiss) return;
    // Clearing the page makes `finished` false in draw_activity_page, and the session side falls
    // back to the page shown. The peer and status are reset with it, so nothing of the ended
    // session is left for the next one.
    app.transfer_page = PAGE_NONE;
    app.transfer_peer.set(TransferPeer{});
    app.transfer.with([](SessionStatus& st) {
      st.state = SESSION_IDLE;
      st.status_text.clear();
    });
    // Asks for a frame now, as no periodic repaint is requested for a finished session alone.
    app.repaint.request();
  }, 14);
}

}  // namespace

// The pointers lead into tab.packages and hold until that list changes. With packages a, b, c, d,
// new ids b and d and a `most` of 1, the result is just b; a `most` of 0 gives an empty list.
std::vector<const records::Package*> unseen_packages(const RequestTab& tab, std::size_t most) {
  std::vector<const records::Package*> out;
  for (const records::Package& p : tab.packages) {
    if (out.size() >= most) break;
    if (std::ranges::find(tab.new_package_ids, p.id) != tab.new_package_ids.end()) out.push_back(&p);
  }
  return out;
}

void cancel_storage_transfer(GuiApp& app, std::uint64_t id) {
  auto& rows = app.storage->transfer_rows;
  const auto at = std::find_if(rows.begin(), rows.end(), [&](const TransferRecord& r) { return r.id == id; });
  if (at == rows.end()) return;
  // The task is copied first, because erasing the row destroys the record that `at` points to.
  const TagTask task = at->task;
  rows.erase(at);
  task.abort();
  app.storage->status_message = translate_or("s3.canceled", "Transfer canceled");
}

void draw_activity_page(GuiApp& app, Frame& frame) {
  // One copy serves the whole frame, so the choice of cards and their contents agree even if the
  // session moves on meanwhile.
  const SessionStatus s = app.transfer.copy();
  const bool running = session_running(s.state);
  // The page test keeps a dismissed session, or one that had no page, from showing an ended card.
  const bool finished = (s.state == SESSION_DONE || s.state == SESSION_FAILED) && app.transfer_page != PAGE_NONE;
  const bool cloud_running = !app.cloud.transfers.empty();
  const bool storage_running = app.storage && !app.storage->transfer_rows.empty();
  // Progress changes without user input, so the page asks for its own redraws while work is
  // running.
  if (running || cloud_running || storage_running) app.repaint.request_after(ACTIVITY_REPAINT);

  const bool offer = own_offer_waiting(app);
  const std::vector<const records::Package*> unseen = unseen_packages(app.requests);
  if (offer) offer_card(app);
  // The flags were taken before any card was drawn. A cancel made in this frame therefore brings
  // up the empty state in a later one.
  if (!running && !finished && unseen.empty() && !cloud_running && !storage_running && !offer) empty_state(app);
  if (running) session_card(app, frame, s);
  if (!unseen.empty()) packages_card(app, unseen);
  if (cloud_running) cloud_card(app);
  if (storage_running) storage_card(app);
  if (finished) finished_card(app);
}

}  // namespace quarn::gui
