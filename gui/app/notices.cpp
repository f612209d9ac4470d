#include "gui/app/notices.hpp"

#include <chrono>
#include <utility>

#include <imgui.h>

#include "core/clock.hpp"
#include "core/display_text.hpp"
#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "platform/desktop_notifier.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;

constexpr auto CARD_LIFE = 8s;
constexpr auto CARD_REPAINT = 250ms;
constexpr float CARD_RIGHT = 322, CARD_TOP = 46, CARD_WIDTH = 306, CARD_GAP = 6;

void take_toast(GuiApp& app, std::optional<std::string>& source) {
  if (auto text = std::exchange(source, std::nullopt)) app.toast = std::pair(std::move(*text), app_clock().mono_now());
}

void close_views(GuiApp& app) {
  app.show_settings = app.show_activity = app.show_start = app.show_speedtest = app.show_contacts = false;
}

void show_page(GuiApp& app, std::uint8_t page) {
  if (app.page != page) {
    app.page = page;
    app.page_prompt.reset();
    if (page == PAGE_RECEIVE && !transfer_active(app)) app.room_code.clear();
  }
  close_views(app);
}

void carry_out(GuiApp& app, NoticeAction action) {
  std::visit(
      [&](auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, NoticeOpenChat>) {
          close_views(app);
          app.show_contacts = true;
          app.chat_to_open = std::move(a.handle);
        } else if constexpr (std::is_same_v<A, NoticeShowReceive>) {
          show_page(app, PAGE_RECEIVE);
        } else if constexpr (std::is_same_v<A, NoticeShowActivity>) {
          close_views(app);
          app.show_activity = true;
        } else {
          show_page(app, PAGE_REQUESTS);
        }
      },
      action);
}

}  // namespace

void hand_over_toasts(GuiApp& app, Frame&) {
  take_toast(app, app.tag_toast);
  take_toast(app, app.requests_toast);
  take_toast(app, app.brand_toast);
}

void push_notices(GuiApp& app, std::vector<std::string> lines) {
  for (std::string& line : lines) app.notices.push_back(std::move(line));
  if (app.notices.size() > NOTICES_KEPT)
    app.notices.erase(app.notices.begin(), app.notices.end() - static_cast<std::ptrdiff_t>(NOTICES_KEPT));
}

void push_notice(GuiApp& app, std::string line) { app.notices.push_back(std::move(line)); }

void move_tag_notices(GuiApp& app, Frame&) {
  if (!app.tag_notices.empty()) push_notices(app, std::exchange(app.tag_notices, {}));
}

void notify(GuiApp& app, Frame& frame, std::string title, std::string body, NoticeAction action) {
  if (app.notice_cards.size() >= NOTICE_CARDS_KEPT)
    app.notice_cards.erase(app.notice_cards.begin(),
                           app.notice_cards.end() - static_cast<std::ptrdiff_t>(NOTICE_CARDS_KEPT - 1));
  if (!frame.focused) {
    frame.request_attention = true;
    platform::DesktopNotifier{}.show(title, body);
  }
  app.notice_cards.push_back({app_clock().mono_now(), std::move(title), std::move(body), std::move(action)});
  app.repaint.request();
}

std::string offer_summary(const TagEvent& offer) {
  constexpr std::size_t NAMES_SHOWN = 3;
  std::string text;
  for (std::size_t i = 0; i < offer.files.size() && i < NAMES_SHOWN; ++i) {
    if (i) text += ", ";
    text += escape_unsafe_chars(offer.files[i].name);
  }
  if (offer.files.size() > NAMES_SHOWN) text += ", \u2026";
  std::uint64_t total = offer.total_bytes;
  if (total == 0)
    for (const TagFile& f : offer.files) total += f.size;
  if (!text.empty()) text += " \u00B7 ";
  return text + format_bytes(static_cast<std::int64_t>(total));
}

void cards_for_tag_events(GuiApp& app, Frame& frame) {
  for (TagEvent& event : std::exchange(app.tag_other_events, {})) {
    const std::string tag = handle_label(event.from);
    if (event.kind == TAG_CONTACT_REQUEST) {
      notify(app, frame, translate_args("chat.contact_request_notif", "{tag} wants to add you as a contact", {{"tag", tag}}),
             "", NoticeOpenChat{event.from});
    } else if (event.kind == TAG_CONTACT_ACCEPTED) {
      notify(app, frame, translate_args("chat.contact_accepted_notif", "{tag} accepted your contact request", {{"tag", tag}}),
             "", NoticeOpenChat{event.from});
    } else if (event.kind == TAG_OFFER && !frame.focused && !app.muted_chats.contains(event.from)) {
      notify(app, frame, translate_args("notif.offer", "Incoming files from {tag}", {{"tag", tag}}), offer_summary(event),
             NoticeShowReceive{});
    }
  }
}

void cards_for_confirmations(GuiApp& app, Frame& frame) {
  const auto waiting = static_cast<std::uint32_t>(app.sas_prompts.with([](const SasPrompts& p) { return p.size(); }));
  if (waiting > app.seen_connection_requests && !frame.focused)
    notify(app, frame, translate_or("notif.connection", "Incoming connection request"), "", NoticeShowActivity{});
  app.seen_connection_requests = waiting;
}

void draw_notice_cards(GuiApp& app, Frame& frame) {
  const auto now = app_clock().mono_now();
  std::erase_if(app.notice_cards, [&](const NoticeCard& c) { return now - c.created >= CARD_LIFE; });
  if (app.notice_cards.empty()) return;

  const float scale = frame.content_scale > 0 ? frame.content_scale : 1;
  const ScreenRect screen = frame.inner.value_or(
      ScreenRect{{0, 0}, {ImGui::GetIO().DisplaySize.x, ImGui::GetIO().DisplaySize.y}});
  ImGui::SetNextWindowPos(ImVec2(screen.min.x + screen.size.width - CARD_RIGHT * scale, screen.min.y + CARD_TOP * scale));
  ImGui::SetNextWindowSize(ImVec2(CARD_WIDTH * scale, 0));
  constexpr ImGuiWindowFlags FLAGS = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                                     ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                                     ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;
  std::optional<std::size_t> activated;
  if (ImGui::Begin("##notice_cards", nullptr, FLAGS)) {
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImGuiStyle& style = ImGui::GetStyle();
    const float pad = 8 * scale;
    for (std::size_t i = 0; i < app.notice_cards.size(); ++i) {
      const NoticeCard& card = app.notice_cards[i];
      ImGui::PushID(static_cast<int>(i));
      draw->ChannelsSplit(2);
      draw->ChannelsSetCurrent(1);
      const ImVec2 start = ImGui::GetCursorScreenPos();
      ImGui::SetCursorScreenPos(ImVec2(start.x + pad, start.y + pad));
      ImGui::BeginGroup();
      ImGui::PushTextWrapPos(start.x + CARD_WIDTH * scale - pad);
      ImGui::TextUnformatted(card.title.c_str());
      app.items.add_text(card.title);
      if (!card.body.empty()) {
        ImGui::TextUnformatted(card.body.c_str());
        app.items.add_text(card.body);
      }
      ImGui::PopTextWrapPos();
      ImGui::EndGroup();
      const ImVec2 end(start.x + CARD_WIDTH * scale, ImGui::GetItemRectMax().y + pad);
      draw->ChannelsSetCurrent(0);
      draw->AddRectFilled(start, end, ImGui::GetColorU32(ImGuiCol_PopupBg), style.FrameRounding);
      draw->AddRect(start, end, ImGui::GetColorU32(ImGuiCol_Border), style.FrameRounding);
      draw->ChannelsMerge();
      ImGui::SetCursorScreenPos(start);
      ImGui::InvisibleButton("card", ImVec2(end.x - start.x, end.y - start.y));
      // A click counts at its release, so one click never reaches the card that moves up after it.
      if (ImGui::IsItemHovered() && ImGui::IsMouseReleased(ImGuiMouseButton_Left) && !activated) activated = i;
      app.items.add_item({"notice-card-" + std::to_string(i), "", card.title,
                          {start.x, start.y, end.x - start.x, end.y - start.y}, true});
      ImGui::Dummy(ImVec2(0, CARD_GAP * scale - style.ItemSpacing.y));
      ImGui::PopID();
    }
  }
  ImGui::End();
  if (activated) {
    NoticeAction action = std::move(app.notice_cards[*activated].action);
    app.notice_cards.erase(app.notice_cards.begin() + static_cast<std::ptrdiff_t>(*activated));
    carry_out(app, std::move(action));
  }
  app.repaint.request_after(CARD_REPAINT);
}

}  // namespace quarn::gui
