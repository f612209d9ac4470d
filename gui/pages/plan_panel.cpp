#include "gui/pages/plan_panel.hpp"

#include <algorithm>
#include <array>

#include <imgui.h>

#include "core/auth/plan.hpp"
#include "core/clock.hpp"
#include "core/display_text.hpp"
#include "core/sealed.hpp"
#include "core/site.hpp"
#include "core/userdirs.hpp"
#include "gui/account/avatar_download.hpp"
#include "gui/account/sign_in_jobs.hpp"
#include "gui/account/sign_out.hpp"
#include "gui/format/format.hpp"
#include "gui/format/initials.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/settings_pieces.hpp"
#include "gui/pages/sign_in_job.hpp"
#include "gui/pages/site_links.hpp"
#include "gui/widgets/bodies/page_bodies.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/kit.hpp"

namespace quarn::gui {
namespace {

constexpr std::array<const char*, 4> PLAN_WORDS = {"free", "basic", "premium", "max"};

void space(float points) { ImGui::Dummy(ImVec2(0, points * pt_scale())); }

// The 34-point round avatar: the account picture once made, else the initials on the name's colour.
void header_avatar(const std::string& name, std::optional<std::uintptr_t> texture) {
  const AvatarColour c = AVATAR_PALETTE[avatar_colour_index(name)];
  circle_image(34, texture, Rgba{c.r, c.g, c.b, 255}, avatar_initials(name));
}

}  // namespace

void signing_in_row(ItemTable& items, const RepaintHandle* repaint) {
  spinner(14, repaint);
  ImGui::SameLine();
  kit_label(items, translate_or("settings.signing_in", "Signing in\u2026"));
}

MenuRowResponse menu_row(ItemTable& items, std::string_view key, std::string_view label) {
  const float pt = pt_scale();
  const std::string id(key);
  const std::string text = std::string(label) + "##" + id;
  const ImVec2 size(std::max(ImGui::GetContentRegionAvail().x, 200 * pt), 26 * pt);
  MenuRowResponse response;
  response.clicked = ImGui::Button(text.c_str(), size);
  response.hovered = ImGui::IsItemHovered();
  const ImVec2 min = ImGui::GetItemRectMin(), rect = ImGui::GetItemRectSize();
  items.add_item({id, id, std::string(label), {min.x, min.y, rect.x, rect.y}, true});
  return response;
}

bool copy_tag_button(ItemTable& items, const std::string& tag) {
  const std::string text = handle_label(tag);
  strong_label(items, text);
  const bool clicked = ImGui::IsItemClicked();
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  items.add_item({"tag.copy", "tag.copy", text, {min.x, min.y, size.x, size.y}, true});
  if (ImGui::IsItemHovered())
    ImGui::SetTooltip("%s", translate_or("tag.copy_tooltip", "Click to copy your tag.").c_str());
  return clicked;
}

std::optional<std::string> account_identity_line(ItemTable& items, const std::string& display_name,
                                                 const std::optional<std::string>& tag) {
  const auto [name, address] = identity_lines(display_name);
  std::optional<std::string> copy;
  ImGui::BeginGroup();
  strong_label(items, name);
  if (tag && copy_tag_button(items, *tag)) copy = "@" + *tag;
  if (address) muted_label(items, *address);
  ImGui::EndGroup();
  return copy;
}

std::pair<std::string, std::optional<std::string>> identity_lines(const std::string& display_name) {
  // The name comes from the sign-in provider: both lines show its unsafe characters as escapes.
  const auto at = display_name.find(" <");
  if (at == std::string::npos) return {escape_unsafe_chars(display_name), std::nullopt};
  std::string address = escape_unsafe_chars(display_name.substr(at + 2));
  while (!address.empty() && address.back() == '>') address.pop_back();
  return {escape_unsafe_chars(display_name.substr(0, at)), std::move(address)};
}

void draw_account_identity(ItemTable& items, const std::optional<std::string>& tag, const std::string& display_name) {
  const auto [name, address] = identity_lines(display_name);
  ImGui::BeginGroup();
  if (tag) {
    strong_label(items, handle_label(*tag));
    muted_label(items, name);
  } else {
    strong_label(items, name);
  }
  if (address) muted_label(items, *address);
  ImGui::EndGroup();
}

std::optional<std::string> plan_line(const std::optional<HubPlan>& hub, const std::string& stored_plan) {
  std::string plan, limit;
  if (hub) {
    plan = escape_unsafe_chars(hub->plan);
    limit = hub->max_bytes == 0 ? translate_or("plan.unlimited", "unlimited")
                                : format_bytes(static_cast<std::int64_t>(std::min<std::uint64_t>(hub->max_bytes, INT64_MAX)));
  } else if (!stored_plan.empty()) {
    const auth::Plan tier = auth::parse_plan(stored_plan);
    plan = PLAN_WORDS[static_cast<std::size_t>(tier)];
    limit = tier == auth::Plan::Free ? "500 MB" : "unlimited";
  } else {
    return std::nullopt;
  }
  std::string line = translate_or("plan.line", "Plan: {plan} \u00b7 max {limit}");
  const auto fill = [&line](std::string_view name, const std::string& value) {
    for (std::size_t at = line.find(name); at != std::string::npos; at = line.find(name, at + value.size()))
      line.replace(at, name.size(), value);
  };
  fill("{plan}", plan);
  fill("{limit}", limit);
  return line;
}

void plan_panel_host(GuiApp& app, Frame& frame, float width) {
  ImGui::BeginGroup();
  draw_plan_panel(app, frame);
  // Last, so the panel's rows start at the top; the popup takes its width from the next frame on.
  ImGui::Dummy(ImVec2(std::max(width, 260 * pt_scale()), 0));
  ImGui::EndGroup();
}

void draw_plan_panel(GuiApp& app, Frame& frame) {
  ItemTable& items = app.items;
  const SignInState account = app.sign_in.copy();
  const std::optional<std::uintptr_t> picture = avatar_texture_id(app, frame);
  const bool signed_in = account.account_id.has_value();

  if (!signed_in) {
    if (account.signing_in) {
      signing_in_row(items, &app.repaint);
    } else {
      signed_out_header(items);
      space(4);
      ImGui::Separator();
      if (menu_row(items, "settings.sign_in", translate_or("settings.sign_in", "Sign in")).clicked) spawn_sign_in(app);
    }
  } else {
    header_avatar(account.name, picture);
    ImGui::SameLine(0, 8 * pt_scale());
    draw_account_identity(items, app.tag_view.my_tag, account.name);

    if (const auto line = plan_line(hub_limits(), account.plan)) {
      space(4);
      muted_label(items, *line);
    }
    const std::string account_page = site_url(SitePage::Account);
    link_label(items, "plan.manage", translate_or("plan.manage", "Manage plan \u2192"), account_page);
    link_label(items, "settings.signin_methods", translate_or("settings.signin_methods", "Sign-in methods \u2192"),
               account_page + "#sign-in");
    space(4);
    ImGui::Separator();

    if (const auto& tag = app.tag_view.my_tag) {
      // Shown escaped; the copy is the handle itself.
      const MenuRowResponse row = menu_row(items, "tag.copy", handle_label(*tag));
      if (row.clicked) {
        frame.set_clipboard_text("@" + *tag);
        app.toast = std::make_pair(translate_or("tag.copy_toast", "Tag copied to clipboard"), app_clock().mono_now());
      }
      if (row.hovered) ImGui::SetTooltip("%s", translate_or("tag.copy_tooltip", "Click to copy your tag.").c_str());
    } else if (app.tag_view.account && app.tag_view.profile_loaded && !app.tag_view.profile_fetching) {
      if (menu_row(items, "tag.choose_menu", translate_or("tag.choose_menu", "Choose your @tag\u2026")).clicked)
        app.tag_view.claim_dialog_requested = true;
    }

    if (menu_row(items, "settings.twofa", translate_or("settings.twofa", "Two-factor authentication\u2026")).clicked) {
      start_account_job(app, AccountJob::TwoFactor);
      app.repaint.request();
    }

    // The cached key is only looked at; it wipes itself as it goes.
    if (active_account() && !cached_profile_key() && profile_sealed()) {
      const std::string reset = translate_or("account.reset_profile", "Start this profile over\u2026");
      if (menu_row(items, "account.reset_profile", reset).clicked) {
        // The confirmation takes the screen; the popup would stay above it.
        app.reset_dialog_open = true;
        ImGui::CloseCurrentPopup();
      }
    }
    if (menu_row(items, "settings.sign_out", translate_or("settings.sign_out", "Sign out")).clicked)
      start_sign_out(app, false);
  }

  if (!account.error.empty()) {
    space(2);
    coloured_label(items, account.error, Rgba{200, 90, 90, 255});
  }
  const std::string info = app.sign_in.copy().status;
  if (!info.empty()) {
    space(2);
    muted_label(items, info);
  }
}

}  // namespace quarn::gui
