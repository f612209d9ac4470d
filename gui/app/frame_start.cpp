/*
 * Runs the opening steps of a frame, several of which act once or only when something has arrived.
 * The window fit is worked out from the shell's measurements alone and handed back through the
 * frame as a requested size and position; it is tried each frame until the monitor is known. The
 * benchmark outcome is moved out of a shared slot into the application record. The toast fades by
 * the clock and schedules its own next frame while it shows.
 */
#include "gui/app/frame_start.hpp"

#include <algorithm>
#include <cmath>

#include <imgui.h>

#include "core/clock.hpp"
#include "gui/account/profile_unlock.hpp"
#include "gui/pages/transfer_panel_pieces.hpp"

namespace quarn::gui {
namespace {

// std::max(v, 0.0f) returns a NaN unchanged because comparisons with NaN are false, so
// measurements are cleaned here before that clamp.
float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

}  // namespace

void refresh_account(GuiApp& app, Frame&) { reload_account_if_changed(app); }
void start_profile_key_fetch(GuiApp& app, Frame&) { start_profile_unlock(app); }

WindowFit window_fit(const Frame& frame) {
  WindowFit fit;
  if (!frame.monitor_size || !frame.inner || !frame.outer) return fit;
  const ScreenSize monitor = *frame.monitor_size;
  // Written as a negated test so that a NaN size also leaves the fit undecided.
  if (!(monitor.width >= 200 && monitor.height >= 200)) return fit;
  fit.decided = true;
  const float scale = std::max(frame.content_scale, 0.1f);
  // A 1920 x 1080 monitor leaves 1912 x 1036 at scale 1 and 952 x 496 at scale 2.
  const float avail_w = monitor.width / scale - 8, avail_h = monitor.height / scale - 44;
  const ScreenSize inner = frame.inner->size, outer = frame.outer->size;
  const float deco_w = std::max(finite_or_zero(outer.width - inner.width), 0.0f);
  const float deco_h = std::max(finite_or_zero(outer.height - inner.height), 0.0f);
  // The target never exceeds a finite current size, so the fit only shrinks. With 1036 available,
  // 30 of decoration and an inner height of 1020, the target is 1006.
  const float target_w = std::isfinite(inner.width) ? std::min(avail_w - deco_w, inner.width) : avail_w - deco_w;
  const float target_h = std::isfinite(inner.height) ? std::min(avail_h - deco_h, inner.height) : avail_h - deco_h;
  if (inner.width - target_w > 0.5f || inner.height - target_h > 0.5f) fit.inner_size = ScreenSize{target_w, target_h};
  // Zero is applied last and wins over the upper limit. With 1912 available and a window 1200 wide
  // the limit is 712, so a corner at 900 moves to 712 and one at -50 to 0.
  auto clamp_corner = [](float corner, float upper) {
    if (std::isfinite(upper)) corner = std::min(corner, upper);
    return std::max(corner, 0.0f);
  };
  const ScreenPoint corner = frame.outer->min;
  const ScreenPoint pos{clamp_corner(corner.x, avail_w - (deco_w + target_w)),
                        clamp_corner(corner.y, avail_h - (deco_h + target_h))};
  // The half-unit tolerance keeps rounding differences from causing a move.
  if (std::abs(pos.x - corner.x) > 0.5f || std::abs(pos.y - corner.y) > 0.5f) fit.outer_position = pos;
  return fit;
}

void fit_window(GuiApp& app, Frame& frame) {
  if (app.window_fitted) return;
  const WindowFit fit = window_fit(frame);
  if (!fit.decided) return;
  // Set even when nothing had to change, so a later move or resize by the user is not undone.
  app.window_fitted = true;
  if (fit.inner_size) frame.set_inner_size = fit.inner_size;
  if (fit.outer_position) frame.set_outer_position = fit.outer_position;
}

void take_bench_result(GuiApp& app, Frame&) {
  // The exchange empties the slot as it reads it, so an outcome is handled in one frame only.
  std::optional<Result<BenchReport>> outcome =
      app.bench_result.with([](std::optional<Result<BenchReport>>& slot) { return std::exchange(slot, std::nullopt); });
  if (!outcome) return;
  app.bench_running = false;
  // A failure leaves last_bench as it was, so the rates of an earlier successful run stay in use.
  if (!*outcome) {
    app.bench_error = outcome->error().message;
    return;
  }
  const BenchReport* report = &**outcome;
  app.last_bench = *report;
  app.bench_error.reset();
}

std::optional<float> toast_alpha(std::chrono::nanoseconds elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // At 1.6 s the strength is 0.2 / 0.4 = 0.5; up to 1.4 s the quotient is at least 1 and is
  // clamped.
  if (seconds > 1.8) return std::nullopt;
  return static_cast<float>(std::clamp((1.8 - seconds) / 0.4, 0.0, 1.0));
}

void draw_toast(GuiApp& app, Frame&) {
  if (!app.toast) return;
  const std::optional<float> alpha = toast_alpha(app_clock().mono_now() - app.toast->second);
  if (!alpha) {
    app.toast.reset();
    return;
  }
  auto scaled = [a = *alpha](ImU32 colour) {
    ImVec4 c = ImGui::ColorConvertU32ToFloat4(colour);
    return ImVec4(c.x * a, c.y * a, c.z * a, c.w * a);
  };
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y - 64 * app.scale), ImGuiCond_Always,
                          ImVec2(0.5f, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_PopupBg, scaled(ImGui::GetColorU32(ImGuiCol_PopupBg)));
  ImGui::PushStyleColor(ImGuiCol_Border, scaled(ImGui::GetColorU32(ImGuiCol_Border)));
  ImGui::PushStyleColor(ImGuiCol_Text, scaled(ImGui::GetColorU32(ImGuiCol_Text)));
  constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_Tooltip | ImGuiWindowFlags_NoDecoration |
                                     ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoInputs |
                                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                                     ImGuiWindowFlags_NoNav;
  if (ImGui::Begin("##toast", nullptr, flags)) toast_row(app.toast->first);
  // ImGui requires End after Begin even when Begin returns false.
  ImGui::End();
  ImGui::PopStyleColor(3);
  // Without this request an idle window might draw no further frame and the toast would stay; 50
  // ms gives about eight steps over the 0.4 s fade.
  app.repaint.request_after(std::chrono::milliseconds(50));
}

}  // namespace quarn::gui
