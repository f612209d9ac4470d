/*
 * Lays out the form as a two-column table, redrawn from `GuiApp` state each frame, and drives the
 * handle field across frames. An edit clears the chosen handle and stamps the time; a later frame,
 * once typing has paused, starts a lookup; a frame after the answer arrives adopts it if the text
 * still names the same handle. `app.tag_input`, `app.target_tag` and `app.tag_view` carry this
 * between frames. Picks from the suggestions and requests from the file list are collected while
 * drawing and applied once their group is closed.
 */
#include "gui/pages/transfer_panel.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "core/clock.hpp"
#include "core/display_text.hpp"
#include "core/tag.hpp"
#include "core/text.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/code_form.hpp"
#include "gui/pages/contacts/contact_search.hpp"
#include "gui/pages/conversation/contacts_pieces.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/offer_lines.hpp"
#include "gui/pages/page_bodies.hpp"
#include "gui/pages/receive_page.hpp"
#include "gui/pages/send_page.hpp"
#include "gui/pages/transfer_panel_pieces.hpp"
#include "gui/security/offer_services.hpp"
#include "gui/tags/resolve_job.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/kit.hpp"
#include "signal/limits.hpp"

namespace quarn::gui {
namespace {

// In points; it is multiplied by `pt_scale()` where the column is set up.
constexpr float LABEL_COLUMN_PT = 110;

// Expects a row to be open, and leaves the second column current so that the caller draws its
// field straight after. An empty text still takes the first column, which keeps the field aligned.
void label_cell(GuiApp& app, std::string_view text) {
  ImGui::TableSetColumnIndex(0);
  ImGui::AlignTextToFramePadding();
  kit_label(app.items, text);
  ImGui::TableSetColumnIndex(1);
}

void next_row() { ImGui::TableNextRow(); }

// Empty without a signed-in account. The plan is copied out inside the accessor, so no reference
// to the sign-in state outlives the call.
std::string account_plan(const GuiApp& app) {
  return app.sign_in.with([](const SignInState& s) { return s.account_id ? s.plan : std::string(); });
}

// The typed handle in canonical form, or none for text that is no handle.
std::optional<std::string> typed_handle(const std::string& input) {
  auto normalized = normalize_tag(trim_white_space(input));
  if (!normalized) return std::nullopt;
  return std::move(*normalized);
}

void start_resolve_lookup(GuiApp& app, std::string handle) {
  start_resolve(app.tag_view, TagJobSite{app.runtime->executor(), app.repaint}, app.signal_url, std::move(handle));
}

// H1-H8: the refresh, the quiet period and its lookup, the automatic choice, the suggestions, the
// cell and what it picked.
void handle_field(GuiApp& app, const TransferStatusInput& in) {
  TagState& tags = app.tag_view;
  poll_tag_updates(app, app.signal_url, TAG_REFRESH);
  // The width is held between 240 and 420 points: a request for 100 gives 240 and one for 600
  // gives 420.
  const float width = std::min(std::max(in.field_width, HANDLE_FIELD_MIN), HANDLE_FIELD_MAX);

  // `edited_at` is set exactly while an edit waits for its lookup. With an edit at 0 ms and frames
  // every 60 ms, the frame at 360 ms still waits and the one at 420 ms starts the lookup. Another
  // edit moves the stamp and the wait begins again.
  if (tags.edited_at) {
    const TagInstant now = app_clock().mono_now();
    if (now - *tags.edited_at < TAG_QUIET) {
      // Asks for the next frame, since otherwise nothing here would bring the code back to notice
      // that the period has ended.
      app.repaint.request_after(TAG_QUIET_REPAINT);
    } else {
      // Cleared before the text is examined, so the pause is handled once even when the text is no
      // valid handle and no lookup starts.
      tags.edited_at.reset();
      if (auto handle = typed_handle(app.tag_input)) {
        if (in.start_lookup)
          in.start_lookup(app, std::move(*handle));
        else
          start_resolve_lookup(app, std::move(*handle));
      }
    }
  }

  // The answer is compared with the text as it stands now, because it may arrive after more
  // typing: a result for "ann" is not chosen once the field reads "anna". A handle already chosen
  // is left alone.
  if (!app.target_tag && tags.lookup) {
    if (const auto* found = std::get_if<LookupFound>(&tags.lookup->result)) {
      const auto handle = typed_handle(app.tag_input);
      if (handle && *handle == tags.lookup->handle) app.target_tag = found->tag;
    }
  }

  const TagSuggestions suggestions = tag_suggestions(tags);
  // The quiet period counts as checking too, so the spinner shows from the first keystroke and not
  // just once the lookup runs.
  const bool checking = tags.lookup_running || tags.edited_at.has_value();
  std::optional<std::string> picked;
  ImGui::PushID("tag-target");
  ImGui::BeginGroup();
  // The values are matched to `TagTargetCell` by position, so reordering its fields changes what
  // is passed. The cell points at locals of this function and must not be kept after the call. The
  // last value is a copy of the lookup, which stays as it was even if an edit resets the original.
  tag_target_area(app, TagTargetCell{&tags.lookup, &app.tag_input, &app.target_tag, &tags.edited_at, width,
                                     &suggestions.trusted, HANDLE_NOTE, &suggestions.recent, &picked,
                                     loading_contacts(tags), checking, tags.lookup});
  ImGui::EndGroup();
  ImGui::PopID();
  // Applied after the group is drawn, so the field and its list see one consistent state during
  // the frame. The copy must come before the move. Dropping the stamp and the old lookup keeps the
  // picked handle from being looked up again or shown beside an older answer.
  if (picked) {
    app.tag_input = *picked;
    app.target_tag = std::move(*picked);
    tags.edited_at.reset();
    tags.lookup.reset();
  }
}

void target_row(GuiApp& app, const TransferStatusInput& in) {
  label_cell(app, translate_or("offer.target_tag", "To a @tag"));
  // Any state other than "accepted" or "done" keeps the waiting view in place of the field.
  const bool waiting_answer =
      app.outgoing_offer && app.outgoing_offer->state != "accepted" && app.outgoing_offer->state != "done";
  // The second condition covers the time in which the offer is still being sent and no
  // `outgoing_offer` need exist yet.
  if (waiting_answer || (app.offer_sending && app.target_tag)) {
    ImGui::BeginGroup();
    draw_offer_waiting(app);
    ImGui::EndGroup();
  } else {
    handle_field(app, in);
  }
}

void files_row(GuiApp& app, const TransferStatusInput& in) {
  label_cell(app, translate_or("form.files", "Files"));
  SendFilesInput files;
  // The section draws from a snapshot and returns what the user asked for; the catalog is changed
  // afterwards by `apply_send_requests`, not in the middle of the list.
  files.entries = catalog_snapshot(*app.send_catalog);
  files.width = in.field_width;
  files.list_height = in.list_height;
  files.running = in.busy;
  files.max_file_size = max_file_size_text(hub_limits(), account_plan(app));
  ImGui::BeginGroup();
  const SendRequests requests = send_files_section(app, files);
  ImGui::EndGroup();
  apply_send_requests(app, requests);
}

// Below the field, while it has the focus or no handle is chosen and there is something to list:
// the matching contacts, recent handles and the lookup's answer. The list never takes the focus
// from the field; a pick goes to the cell's `picked`.
void search_popup(GuiApp& app, const TagTargetCell& cell, bool focused, ImVec2 at, float width) {
  // Static, so that the references below have something lasting to bind to when the cell brings no
  // list.
  static const std::vector<std::string> NONE;
  const std::vector<std::string>& trusted = cell.trusted ? *cell.trusted : NONE;
  const std::vector<std::string>& recent = cell.recent ? *cell.recent : NONE;
  const std::string query = offer_query(trim_white_space(*cell.tag_input));
  if (!offer_popup_shown(focused, cell.target_tag->has_value(), !trusted.empty() || !recent.empty(), !query.empty()))
    return;
  const float s = pt_scale();
  ImGui::SetNextWindowPos(at);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 6 * s);
  // The 8-point margin on both sides is the 16 subtracted from the results' width below, so the
  // two must change together. At scale 1 a 320-pixel field leaves 304 for the content.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8 * s, 8 * s));
  // This is an ordinary window and not an ImGui popup, so it has to be given the popup background
  // itself.
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::GetStyleColorVec4(ImGuiCol_PopupBg));
  ImGui::Begin("##tag-search-popup", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoMove);
  // Typing keeps the focus on the window behind, which could otherwise cover the list, so it is
  // raised on every frame it is shown.
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  const ImVec2 pos = ImGui::GetWindowPos(), box = ImGui::GetWindowSize();
  app.items.add_item({"offer.tag_popup", "", "", {pos.x, pos.y, box.x, box.y}, true});
  ContactSearch search{.query = query,
                       .trusted = trusted,
                       .recent = recent,
                       .contacts_loading = cell.loading_contacts,
                       .lookup_running = cell.checking,
                       .lookup = cell.lookup,
                       .note_colour = cell.note_colour,
                       .repaint = &app.repaint};
  // Takes the pick, and drops it, when the cell has nowhere to put one.
  std::optional<std::string> unused;
  // As wide as the field, the popup's margins included.
  contacts_search_results(app.items, width - 16 * s, search, cell.picked ? *cell.picked : unused);
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);
}

}  // namespace

std::string peer_status_text(std::uint8_t transfer_page, std::uint8_t page, const std::string& peer_tag) {
  const std::uint8_t role = transfer_page == PAGE_NONE ? page : transfer_page;
  const std::string at = handle_label(peer_tag);
  if (role == PAGE_SEND) return translate_args("status.sending_to", "Sending to {tag}", {{"tag", at}});
  return translate_args("status.receiving_from", "Receiving from {tag}", {{"tag", at}});
}

// Trusted contacts are gathered first because the pins are filtered against them. Skipped pins do
// not use up the five places: with ann trusted, bob as the own tag and pins ann, bob, cy, the
// recent list is just cy.
TagSuggestions tag_suggestions(const TagState& s) {
  TagSuggestions out;
  for (const ContactEntry& c : s.contacts)
    if (c.state == CONTACT_TRUSTED) out.trusted.push_back(c.tag);
  for (const PinnedEntry& p : s.pins) {
    if (out.recent.size() >= RECENT_MAX) break;
    if (std::find(out.trusted.begin(), out.trusted.end(), p.tag) != out.trusted.end()) continue;
    if (s.my_tag && *s.my_tag == p.tag) continue;
    out.recent.push_back(p.tag);
  }
  return out;
}

bool loading_contacts(const TagState& s) { return s.contacts_refreshing && s.contacts.empty(); }

// `tag_input`, `target_tag`, `lookup` and `edited_at` must be set, as they are used unchecked;
// `trusted`, `recent` and `picked` may be null.
void tag_target_cell(GuiApp& app, const TagTargetCell& cell) {
  const float s = pt_scale();
  ImGui::SetNextItemWidth(cell.width * s);
  const std::string hint = translate_or("contacts.search_hint", "@name");
  // True just on frames where the text changed, so a chosen handle survives until the next real
  // edit.
  if (ImGui::InputTextWithHint("##tag-input", hint.c_str(), cell.tag_input)) {
    cell.target_tag->reset();
    cell.lookup->reset();
    *cell.edited_at = app_clock().mono_now();
  }
  // The focus, and the rectangle after it, belong to the last item drawn, so both must be read
  // before the spinner is added.
  const bool focused = ImGui::IsItemActive();
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  app.items.add_item({"offer.tag_input", "contacts.search_hint", *cell.tag_input, {min.x, min.y, size.x, size.y}, true});
  // No repaint of its own: the quiet period's 60 ms frames turn it.
  if (cell.checking || cell.loading_contacts) {
    ImGui::SameLine();
    spinner(14);
  }
  // Placed one item spacing under the field. It is called while idle too and decides for itself
  // whether to show.
  search_popup(app, cell, focused, {min.x, min.y + size.y + ImGui::GetStyle().ItemSpacing.y}, size.x);
  const std::optional<std::string>& target = *cell.target_tag;
  if (cell.trusted && offer_needs_contact_note(target, *cell.trusted)) {
    ImGui::PushStyleColor(ImGuiCol_Text,
                          IM_COL32(cell.note_colour.r, cell.note_colour.g, cell.note_colour.b, cell.note_colour.a));
    small_label(app.items, translate_or("contacts.not_contact_note", "Not one of your contacts yet."));
    ImGui::PopStyleColor();
  }
}

void draw_transfer_status(GuiApp& app, Frame& frame, const TransferStatusInput& in) {
  // Copied out once, so the test for a peer and the text drawn from it agree within this frame.
  const std::optional<std::string> peer_tag = app.transfer_peer.with([](const TransferPeer& p) { return p.tag; });
  const std::string grid_id = "transfer-grid";
  // When ImGui skips the table, `EndTable` must not be called, hence the early return.
  if (!ImGui::BeginTable(grid_id.c_str(), 2, ImGuiTableFlags_SizingFixedFit)) return;
  ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed, LABEL_COLUMN_PT * pt_scale());
  ImGui::TableSetupColumn("field", ImGuiTableColumnFlags_WidthStretch);

  next_row();
  // A running transfer without a peer tag falls through to the code form even in tag mode, because
  // the handle field is drawn while idle only.
  if (in.busy && peer_tag) {
    label_cell(app, "");
    strong_label(app.items, peer_status_text(app.transfer_page, app.page, *peer_tag));
  } else if (!in.busy && in.tag_mode) {
    target_row(app, in);
  } else {
    label_cell(app, translate_or("form.code", "Code"));
    ImGui::BeginGroup();
    code_form(app, frame, {.send_tab = app.page == PAGE_SEND, .running = in.busy, .width = in.field_width});
    ImGui::EndGroup();
  }

  // On a page that is neither Send nor Receive, the grid ends after its first row.
  if (app.page == PAGE_SEND) {
    next_row();
    files_row(app, in);
  } else if (app.page == PAGE_RECEIVE) {
    next_row();
    label_cell(app, translate_or("client.save_to", "Save to"));
    ImGui::BeginGroup();
    save_dir_cell(app, in.busy);
    ImGui::EndGroup();
  }
  ImGui::EndTable();
}

}  // namespace quarn::gui
