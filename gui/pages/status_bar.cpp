#include "gui/pages/status_bar.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <utility>

#include <imgui.h>

#include "core/clock.hpp"
#include "core/display_text.hpp"
#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/link_meter.hpp"
#include "gui/pages/page_bodies.hpp"
#include "gui/pages/status_row.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/fonts.hpp"

namespace quarn::gui {
namespace {

constexpr float CODE_PT = 16;
constexpr float METER_RESERVE_PT = 240;  // what the usage line leaves for the meter
constexpr float USAGE_MIN_PT = 40;

std::int64_t signed_count(std::uint64_t n) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(n, max));
}

std::string cap_text(std::uint64_t cap) {
  return cap == 0 ? translate_or("cloud.unlimited", "unlimited") : format_bytes(signed_count(cap));
}

// The state dot, the text and the separator after them.
void draw_state_badge(StatusRow& row, GuiApp& app, const StatusSnapshot& s) {
  const std::uint8_t role = app.transfer_page == PAGE_NONE ? app.page : app.transfer_page;
  const StateBadge badge = state_badge(s.state, role);
  const std::string text = translate_or(badge.key, badge.fallback);
  if (row.dot(app.items, "statusbar.state_dot", badge.colour))
    ImGui::SetTooltip("%s", translate_or("statusbar.state_tip", "Connection state").c_str());
  row.label(app.items, "statusbar.state", text, current_palette().text);
  row.separator();
}

// The verified peer, or "Verify:" and the code that copies on a click; nothing without a code or
// outside a session.
void draw_verification(StatusRow& row, GuiApp& app, const StatusSnapshot& s, Frame& frame) {
  if (s.sas.empty() || !session_running(s.state)) return;
  const std::optional<std::string> tag = app.transfer_peer.with([](const TransferPeer& p) {
    return p.tag && p.verified ? p.tag : std::nullopt;
  });
  if (tag) {
    row.dot(app.items, "statusbar.verified_dot", STATUS_GREEN);
    row.label(app.items, "statusbar.verified", verified_peer_text(*tag), current_palette().text);
  } else {
    const std::string hint =
        translate_or("sas.compare_hint",
                     "Compare this code with the other person OUT OF BAND (a call or message). It must be identical on "
                     "both sides. If the codes differ, someone is relaying your transfer (man-in-the-middle) — reject "
                     "it.") +
        "\n\n" + translate_or("sas.click_copy", "Click to copy the code to the clipboard.");
    if (row.label(app.items, "status.verify", translate_or("status.verify", "Verify:"), current_palette().text))
      ImGui::SetTooltip("%s", hint.c_str());
    const StatusRow::Click code = row.clickable_text(app.items, "statusbar.sas", s.sas, fonts().mono, CODE_PT,
                                                      strong_text_colour(), false);
    if (code.hovered) ImGui::SetTooltip("%s", hint.c_str());
    if (code.clicked) {
      frame.set_clipboard_text(s.sas);
      app.toast = std::pair{translate_or("common.copied", "Copied to clipboard"), app_clock().mono_now()};
    }
  }
  row.separator();
}

// The path label made one clickable area that opens the Connection window.
void draw_transport_indicator(StatusRow& row, GuiApp& app, const StatusSnapshot& s) {
  NetworkInputs in{s.state, s.lan, s.relayed, s.transport, s.ipv6, show_cloud_protocol(app), std::nullopt};
  if (in.cloud_line_flag && s.state != SESSION_CONNECTED) in.cloud_line = cloud_protocol_label(app);
  bool cloud_hovered = false;
  const KitRect r = draw_network_label(row, app.items, in, &cloud_hovered);
  ImGui::SetCursorScreenPos(ImVec2(r.x, r.y));
  const bool clicked = ImGui::InvisibleButton("##statusbar.transport", ImVec2(std::max(r.width, 1.0f), std::max(r.height, 1.0f)));
  if (ImGui::IsItemHovered()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    // The innermost tip wins: the cloud line's own over the area's.
    const std::string tip = cloud_hovered ? translate_or("cloud.protocol_tip",
                                                         "Cloud storage runs over HTTPS (TCP + TLS) via the edge — not "
                                                         "the QUIC path the peer-to-peer transfers use.")
                                          : translate_or("settings.transport_tip",
                                                         "Auto tries UDP (QUIC) first, then HTTPS (TCP) if UDP is "
                                                         "blocked — recommended. QUIC forces UDP (fastest); HTTPS forces "
                                                         "TCP (firewall-friendly). A forced choice must match on BOTH "
                                                         "peers.");
    ImGui::SetTooltip("%s", tip.c_str());
  }
  app.items.add_item({"statusbar.transport", "", network_label(in).text, r, true});
  if (clicked) app.connection_window_open = true;
}

// The shield while the firewall is known to be on; a click opens its window.
void draw_firewall_shield(StatusRow& row, GuiApp& app) {
  struct Copy {
    bool checked, on, rule_present, adding;
    std::string message;
  };
  const Copy f = app.firewall_state.with([](const FirewallState& s) {
    return Copy{s.checked, s.firewall_on, s.rule_present, s.adding, s.message.value_or("")};
  });
  if (!f.checked || !f.on) return;
  row.separator();
  Rgba colour = STATUS_RED;
  std::string tip;
  if (f.adding) {
    colour = STATUS_AMBER;
    tip = translate_or("firewall.adding", "Adding firewall exception… approve the UAC prompt.");
  } else if (f.rule_present) {
    colour = STATUS_GREEN;
    tip = f.message.empty() ? translate_or("firewall.added", "Firewall exception added.") : f.message;
  } else {
    tip = translate_or("firewall.prompt", "⚠ Windows Firewall is on — allow quarn to receive connections?") + "\n" +
          translate_or("firewall.add_button", "Add exception");
  }
  const StatusRow::Click c = row.shield(app.items, "statusbar.shield", colour);
  if (c.hovered) ImGui::SetTooltip("%s", tip.c_str());
  if (c.clicked) app.firewall_window_open = true;
}

// The plan and usage line, only when the row leaves it more than 40 pt beside the meter's share.
void draw_usage_line(StatusRow& row, GuiApp& app) {
  const std::optional<std::string> text = usage_line_text(app.account_usage);
  if (!text) return;
  const float s = pt_scale();
  const float room = row.room() - StatusRow::separator_width() - METER_RESERVE_PT * s;
  if (room <= USAGE_MIN_PT * s) return;
  row.separator();
  const std::string shown = fit_with_ellipsis(*text, room);
  const StatusRow::Click c = row.clickable_text(app.items, "statusbar.usage", shown, nullptr, 0, weak_text_colour(), true);
  if (c.hovered) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImGui::SetTooltip("%s", translate_or("cloud.account_title", "Account & usage").c_str());
  }
  if (c.clicked) app.account_window_open = true;
}

}  // namespace

StateBadge state_badge(std::uint8_t state, std::uint8_t role_page) {
  switch (state) {
    case SESSION_IDLE:
      return {"statusbar.idle", "Idle", STATUS_GREY};
    case SESSION_CONNECTING:
      return {"statusbar.connecting", "Connecting", STATUS_AMBER};
    case SESSION_CONNECTED:
      return role_page == PAGE_SEND ? StateBadge{"status.hosting", "Hosting — share the code", STATUS_GREEN}
                                    : StateBadge{"status.connected", "Connected", STATUS_GREEN};
    case SESSION_DONE:
      return {"status.disconnected", "Disconnected", STATUS_GREY};
    default:
      return {"status.error", "Error ✖", STATUS_RED};
  }
}

NetworkLabel network_label(const NetworkInputs& in) {
  NetworkLabel out;
  if (in.state == SESSION_CONNECTED) {
    if (in.lan) {
      out = {translate_or("statusbar.net_lan", "LAN · QUIC"), STATUS_GREEN};
    } else if (in.relayed) {
      out = {translate_or("statusbar.net_relay", "HTTPS · relay"), STATUS_RED};
    } else if (in.transport_kind == 1) {
      out = {translate_or("statusbar.net_quic", "P2P · QUIC"), STATUS_GREEN};
    } else if (in.transport_kind == 0) {
      out = {translate_or("statusbar.net_pending", "negotiating…"), STATUS_GREY};
    } else {
      out = {translate_or("statusbar.net_https", "HTTPS"), STATUS_AMBER};
    }
    out.ipv6_tag = in.ipv6;
    return out;
  }
  if (in.cloud_line_flag && in.cloud_line) {
    out.text = *in.cloud_line;
    out.cloud = true;
    out.weak = true;
    return out;
  }
  out.text = translate_or("statusbar.net_idle", "—");
  out.weak = true;
  return out;
}

KitRect status_bar_network(ItemTable& items, const NetworkInputs& in) {
  StatusRow row(ImGui::GetCursorScreenPos(), ImGui::GetFrameHeight(), ImGui::GetContentRegionAvail().x);
  const KitRect r = draw_network_label(row, items, in, nullptr);
  ImGui::SetCursorScreenPos(ImVec2(r.x, r.y + std::max(r.height, ImGui::GetFrameHeight())));
  ImGui::Dummy(ImVec2(0, 0));
  return r;
}

KitRect draw_network_label(StatusRow& row, ItemTable& items, const NetworkInputs& in, bool* cloud_hovered) {
  const NetworkLabel label = network_label(in);
  const float start = row.x();
  if (label.dot) row.dot(items, "statusbar.net_dot", *label.dot);
  const bool hovered = row.label(items, "statusbar.net", label.text, label.weak ? weak_text_colour() : current_palette().text);
  if (label.ipv6_tag) row.label(items, "statusbar.ipv6", "IPv6", weak_text_colour());
  if (label.cloud && cloud_hovered) *cloud_hovered = hovered;
  if (label.cloud && hovered && !cloud_hovered)
    ImGui::SetTooltip("%s", translate_or("cloud.protocol_tip",
                                         "Cloud storage runs over HTTPS (TCP + TLS) via the edge — not the QUIC path "
                                         "the peer-to-peer transfers use.")
                                .c_str());
  return {start, row.top(), row.x() - row.spacing() - start, row.height()};
}

std::string connection_path_text(std::uint8_t state, bool lan, bool relayed, std::uint8_t transport_kind, bool ipv6) {
  if (state != SESSION_CONNECTED) return translate_or("statusbar.net_idle", "—");
  std::string text;
  if (lan) {
    text = translate_or("statusbar.net_lan", "LAN · QUIC");
  } else if (relayed) {
    text = translate_or("statusbar.net_relay", "HTTPS · relay");
  } else if (transport_kind == 0) {
    text = translate_or("statusbar.net_pending", "negotiating…");
  } else if (transport_kind == 1) {
    text = translate_or("statusbar.net_quic", "P2P · QUIC");
  } else {
    text = translate_or("statusbar.net_https", "HTTPS");
  }
  if (ipv6) text += " · IPv6";
  return text;
}

bool show_cloud_protocol(const GuiApp& app) {
  return (app.page == PAGE_CLOUD || app.page == PAGE_REQUESTS) && !app.show_settings && !app.show_activity &&
         !app.show_speedtest;
}

std::string verified_peer_text(std::string_view tag) {
  return translate_args("status.verified_peer", "Verified {tag}", {{"tag", handle_label(tag)}});
}

std::optional<std::string> usage_line_text(const AccountUsage& u) {
  if (!u.plan) return std::nullopt;
  // The plan is the server's text: escaped once it is upper-cased, so the escape keeps its case.
  const std::string plan = escape_unsafe_chars(upper_case_full(*u.plan));
  const std::string storage_used = format_bytes(signed_count(u.storage_used));
  const std::string storage_cap = cap_text(u.storage_cap);
  std::string line = translate_args("cloud.plan_line", "Plan: {plan}", {{"plan", plan}});
  line += " · ";
  line += translate_args("cloud.storage_line", "Storage: {used} / {cap}", {{"used", storage_used}, {"cap", storage_cap}});
  line += " · ⬆ " + format_bytes(signed_count(u.upload_used)) + " / " + cap_text(u.upload_cap);
  line += " · ⬇ " + format_bytes(signed_count(u.download_used)) + " / " + cap_text(u.download_cap);
  return line;
}

void draw_status_bar(const StatusSnapshot& s, GuiApp& app, Frame& frame) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const float height = std::max(ImGui::GetFrameHeight(), avail.y);
  StatusRow row(start, height, avail.x);
  draw_state_badge(row, app, s);
  draw_verification(row, app, s, frame);
  draw_transport_indicator(row, app, s);
  draw_firewall_shield(row, app);
  draw_usage_line(row, app);
  // The meter against the right edge.
  const MeterInputs meter{s.down_rate, s.up_rate, s.link_count, s.state};
  const float width = link_meter_width(meter);
  ImGui::SetCursorScreenPos(ImVec2(std::max(row.x(), start.x + avail.x - width), start.y));
  draw_link_meter(app, meter, height);
}

}  // namespace quarn::gui
