#include "gui/pages/start_tips.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include "core/site.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/site_links.hpp"
#include "gui/widgets/controls.hpp"

namespace quarn::gui {
namespace {

struct Line {
  const char* key;
  const char* english;
};

// The weak text colour: the text tinted half-way towards the window fill.
Rgba weak_text() {
  const Palette& p = current_palette();
  auto mid = [](std::uint8_t a, std::uint8_t b) { return static_cast<std::uint8_t>((a + b) / 2); };
  return {mid(p.text.r, p.window_fill.r), mid(p.text.g, p.window_fill.g), mid(p.text.b, p.window_fill.b), 255};
}

void card_heading(ItemTable& items, const Line& title, const Line& link, SitePage page) {
  ImGui::TextUnformatted(translate_or(title.key, title.english).c_str());
  items.add_text(translate_or(title.key, title.english));
  ImGui::SameLine();
  link_label(items, link.key, translate_or(link.key, link.english), site_url(page));
  ImGui::Dummy(ImVec2(0, 2 * pt_scale()));
}

void bullet(ItemTable& items, const Line& line) {
  const std::string text = "\u2022 " + translate_or(line.key, line.english);
  const Rgba c = weak_text();
  const float scale = 14.0f / 15.0f;
  ImGui::SetWindowFontScale(scale);
  ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(c.r, c.g, c.b, c.a));
  ImGui::TextWrapped("%s", text.c_str());
  ImGui::PopStyleColor();
  ImGui::SetWindowFontScale(1);
  items.add_text(text);
}

constexpr Line TIPS[] = {
    {"start.vpn_note",
     "For the fastest direct connection, turn off VPNs and Cloudflare WARP \u2014 they can force transfers through a "
     "slower relay"},
    {"start.tip_transport", "For the fastest transfers prefer QUIC and peer-to-peer connections; avoid relays"},
    {"start.tip_multiconnect", "Don't use Multiconnect when you have only one physical line"},
    {"start.tip_tests", "Run the speed test and the hardware test to find your bottlenecks"},
    {"start.tip_firewall", "Add a firewall exception so quarn can receive QUIC (UDP) connections"},
    {"start.tip_compress",
     "Use Compress only for compressible data \u2014 skip it for video, audio and archives (already compressed)"},
};

}  // namespace

void start_how_panel(ItemTable& items) {
  card_heading(items, {"start.how_title", "How it works"}, {"start.how_link", "(see tutorial)"}, SitePage::Tutorial);
  bullet(items, {"start.step1", "The sender picks files or folders and presses Send \u2014 quarn creates a transfer code"});
  bullet(items, {"start.step2",
                 "The sender shares the code with the receiver \u2014 the receiver enters it and presses Receive"});
  // The step-3 row: its link follows the text 4 pt on when both fit the width, else below it.
  const Line step3{"start.step3",
                   "Connection established, both sides compare the 8-digit security code (SAS) \u2014 the transfer "
                   "runs encrypted"};
  const std::string more = translate_or("start.more_link", "(more)");
  const float text_width = ImGui::CalcTextSize(("\u2022 " + translate_or(step3.key, step3.english)).c_str()).x * 14 / 15;
  const float wrap = ImGui::GetCurrentWindowRead()->DC.TextWrapPos;
  const float room = (wrap > 0 ? wrap : ImGui::GetWindowContentRegionMax().x) - ImGui::GetCursorPosX();
  const bool one_line = text_width + 4 * pt_scale() + ImGui::CalcTextSize(more.c_str()).x <= room;
  bullet(items, step3);
  if (one_line) ImGui::SameLine(0, 4 * pt_scale());
  link_label(items, "start.more_link", more, site_url(SitePage::Security));
}

void start_tips_panel(ItemTable& items) {
  card_heading(items, {"start.tips_title", "Tips"}, {"start.tips_link", "(see more)"}, SitePage::Tips);
  for (const Line& line : TIPS) bullet(items, line);
}

}  // namespace quarn::gui
