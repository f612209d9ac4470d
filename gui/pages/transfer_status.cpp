/*
 * Draws the state of the running session from top to bottom. draw_status_line first takes a
 * StatusCopy under the session's lock, so the drawing itself holds no lock and works on one
 * consistent set of values. The session's state then picks the blocks: warning, progress, links
 * and receivers belong to a connected session, the bare text to a connecting or failed one. Rows
 * are wrapped in ImGui groups so that record_group can note each as a single rectangle.
 */
#include "gui/pages/transfer_status.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <imgui.h>

#include "agent/report/progress.hpp"
#include "core/clock.hpp"
#include "core/display_text.hpp"
#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/fonts.hpp"
#include "gui/widgets/kit.hpp"
#include "gui/pages/frames.hpp"

namespace quarn::gui {
namespace {

// ImGui adds its own item spacing after the empty item, so the gap seen is a little more than
// `points`.
void vertical_space(float points) { ImGui::Dummy(ImVec2(0, points * pt_scale())); }

// The formatter takes a signed count; a value past the signed maximum is held there instead of
// turning negative.
std::int64_t signed_bytes(std::uint64_t n) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max()));
}

// What the line draws from the session's record, copied under its lock in one go.
struct StatusCopy {
  std::uint8_t state = SESSION_IDLE;
  std::string status_text;
  std::vector<LinkRate> links;
  std::vector<ReceiverRow> receivers;
  bool relay_limited = false;
  TransferCounts counts;
};

// The members are filled by position, so this list must keep the order of StatusCopy's fields. The
// relay flag sits behind a pointer that may be null, which reads as not limited.
StatusCopy copy_status(const GuiApp& app) {
  return app.transfer.with([](const SessionStatus& s) {
    return StatusCopy{s.state, s.status_text, s.links, s.receivers, s.relay_limited && s.relay_limited->load(),
                      s.counts};
  });
}

// The group just ended as an item of the frame, so tests and the debug output find its rectangle.
void record_group(ItemTable& items, std::string id, std::string label) {
  // These queries describe the last item, so the call must come directly after the EndGroup or the
  // widget it records.
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  items.add_item({std::move(id), "", std::move(label), {min.x, min.y, size.x, size.y}, true});
}

void relay_warning(ItemTable& items) {
  coloured_label(items, translate_or("status.relay_limited", "\xE2\x9A\xA0 relay limited (~1 MiB/s)"), RELAY_WARNING);
  // Must follow the label at once, as the hover test applies to the last item drawn. The "%s"
  // keeps a percent sign in a translation from being read as a format.
  if (ImGui::IsItemHovered())
    ImGui::SetTooltip("%s", translate_or("status.relay_limited_tip",
                                         "The signaling relay is throttling this transfer to its byte cap. Run your own "
                                         "signaling server with a higher -relay-bytes-per-sec for full-speed relayed "
                                         "transfers.")
                                .c_str());
}

// The counts are the job's samples; the bottleneck reads the record's stage timings.
void progress_lines(GuiApp& app, const TransferCounts& counts, const ProgressMeter& meter, bool sending) {
  const std::uint64_t total = counts.total_bytes;
  const std::uint64_t done = counts.done_bytes;
  const std::uint64_t done_chunks = counts.done_chunks;
  const std::uint64_t total_chunks = counts.total_chunks;
  // The caller draws this only for a total above 0, which keeps the division defined. The clamp
  // holds the bar at full should `done` pass `total`.
  const float fraction = std::clamp(static_cast<float>(done) / static_cast<float>(total), 0.0f, 1.0f);
  // The cast cuts off rather than rounds, so 99.9 % still reads "99%" and "100%" waits for the
  // full count.
  const std::string percent = std::to_string(static_cast<int>(fraction * 100)) + "%";
  ImGui::ProgressBar(fraction, ImVec2(PROGRESS_BAR_PT * pt_scale(), 0), percent.c_str());
  record_group(app.items, "status.progress_bar", percent);

  kit_label(app.items, translate_args("status.progress", "{done} / {total}  ({dc} / {tc} chunks)",
                                      {{"done", format_bytes(signed_bytes(done))},
                                       {"total", format_bytes(signed_bytes(total))},
                                       {"dc", std::to_string(done_chunks)},
                                       {"tc", std::to_string(total_chunks)}}));

  const double rate = app.rate_meter.rate_ewma;
  // The counts are unsigned, so the subtraction is made only when `total` is the larger; otherwise
  // it would wrap to a huge remainder.
  const double left = total > done ? static_cast<double>(total - done) : 0.0;
  // With 400 MB left at 50 MB/s this is 8 s. At a rate of 1 byte/s or less the time is infinite,
  // which status_duration shows as a dash.
  const double eta = rate > 1.0 ? left / rate : std::numeric_limits<double>::infinity();
  const auto& started = app.rate_meter.rate_started_at;
  // Before the rate meter has a start time the elapsed time shows as 0:00.
  const double elapsed = started ? std::chrono::duration<double>(app_clock().mono_now() - *started).count() : 0.0;
  kit_label(app.items, translate_args("status.rate_line2", "{speed}   \xC2\xB7   ETA {eta}   \xC2\xB7   elapsed {elapsed}",
                                      {{"speed", format_rate(rate)},
                                       {"eta", status_duration(eta)},
                                       {"elapsed", status_duration(elapsed)}}));

  // The baseline is what the receiver already held; only what moved in this session counts.
  const std::uint64_t baseline = meter.resumed_bytes.load();
  // `done < baseline` is tested first because the unsigned difference would wrap. With 100 MiB
  // held before, a count of 150 MiB has moved 50 MiB and names nothing; from 164 MiB on a verdict
  // can show. The negated comparison also turns away a rate that is not a number.
  if (done < baseline || done - baseline < BOTTLENECK_MIN_BYTES || !(rate > 1.0)) return;
  const auto verdict = classify_bottleneck(meter, sending ? TransferSide::Sender : TransferSide::Receiver, rate);
  if (!verdict) return;
  const std::string key = "bn." + std::string(stage_verdict_name(*verdict));
  const std::string what = translate_or(key, stage_verdict_text(*verdict));
  muted_label(app.items, translate_args("bn.line", "Likely bottleneck: {what}", {{"what", what}}));
}

void receivers_block(ItemTable& items, const std::vector<ReceiverRow>& receivers) {
  vertical_space(6);
  ImGui::Separator();
  strong_label(items, translate_args("status.receivers", "Receivers ({n})", {{"n", std::to_string(receivers.size())}}));
  if (receivers.empty())
    muted_label(items, translate_or("status.waiting_receivers_join", "Waiting for receivers to join with this code\xE2\x80\xA6"));
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    // The index keeps the ImGui ids of the rows apart even when two receivers carry the same tag.
    ImGui::PushID(static_cast<int>(i));
    ImGui::BeginGroup();
    receiver_row(items, receivers[i]);
    ImGui::EndGroup();
    record_group(items, "status.receiver." + std::to_string(i), receivers[i].tag);
    ImGui::PopID();
  }
}

}  // namespace

// Fractions of a second are cut off: 59.9 gives "0:59", 3725.9 gives "1:02:05". Minutes are padded
// to two digits only behind an hour.
std::string status_duration(double seconds) {
  if (!std::isfinite(seconds)) return "\xE2\x80\x94";
  const double clamped = std::max(seconds, 0.0);
  constexpr double largest = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
  // Casting a double beyond the integer's range is undefined, so such values are caught first. As
  // a double the maximum rounds up to 2^64, hence >= and not >.
  const std::uint64_t s = clamped >= largest ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(clamped);
  const std::uint64_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  const auto two = [](std::uint64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  if (s >= 3600) return std::to_string(h) + ":" + two(m) + ":" + two(sec);
  return std::to_string(m) + ":" + two(sec);
}

void link_rate_row(ItemTable& items, const LinkRate& link) {
  // The name can be the peer's text: escaped, so no direction character reorders the row.
  kit_label(items, "  " + escape_unsafe_chars(link.name));
  ImGui::SameLine();
  kit_label(items, format_rate(link.rate));
}

void receiver_row(ItemTable& items, const ReceiverRow& row) {
  // Only the part after the last '#' is shown: "desk#ab12" gives "#ab12". A tag without one is
  // shown whole behind the "#".
  const std::size_t hash = row.tag.rfind('#');
  // The label is the receiver's own text: escaped, so no direction character reorders the row.
  muted_label(items, "#" + escape_unsafe_chars(hash == std::string::npos ? row.tag : row.tag.substr(hash + 1)));
  ImGui::SameLine();
  kit_label(items, translate_or("status.sas_short", "SAS:"));
  ImGui::SameLine();
  // The font may be missing; push and pop test the same condition so that ImGui's font stack stays
  // balanced.
  if (fonts().mono) ImGui::PushFont(fonts().mono);
  strong_label(items, row.sas);
  if (fonts().mono) ImGui::PopFont();
  if (row.relayed) {
    ImGui::SameLine();
    muted_label(items, translate_or("status.via_relay", "(via relay)"));
  }
  ImGui::SameLine();
  // Returning here also keeps a total of 0 out of the division below.
  if (row.total_bytes < 1) {
    muted_label(items, translate_or("status.idle_lower", "idle"));
    return;
  }
  const float fraction =
      std::clamp(static_cast<float>(row.done_bytes) / static_cast<float>(row.total_bytes), 0.0f, 1.0f);
  ImGui::ProgressBar(fraction, ImVec2(RECEIVER_BAR_PT * pt_scale(), 0), "");
  ImGui::SameLine();
  kit_label(items, format_rate(row.bytes_per_sec));
}

void draw_status_line(GuiApp& app) {
  const StatusCopy s = copy_status(app);
  // A transfer keeps the side it was started for even while another page is open; without one the
  // open page decides.
  const std::uint8_t side = app.transfer_page != PAGE_NONE ? app.transfer_page : app.page;
  const bool sending = side == PAGE_SEND;

  if (s.state == SESSION_CONNECTED && s.relay_limited) relay_warning(app.items);
  // The copied shared_ptr keeps the meter alive for this draw, even if app.progress is replaced
  // meanwhile.
  const std::shared_ptr<ProgressMeter> meter = app.progress;
  if (s.state == SESSION_CONNECTED && meter && s.counts.total_bytes > 0) progress_lines(app, s.counts, *meter, sending);
  if (s.state == SESSION_CONNECTED && !s.links.empty()) {
    vertical_space(2);
    for (std::size_t i = 0; i < s.links.size(); ++i) {
      // Idle links are left out, and so is a rate that is not a number. The index still counts
      // them: with rates 0 and 5000 the one row drawn is "status.link.1".
      if (!(s.links[i].rate >= 1.0)) continue;
      ImGui::PushID(static_cast<int>(i));
      ImGui::BeginGroup();
      link_rate_row(app.items, s.links[i]);
      ImGui::EndGroup();
      record_group(app.items, "status.link." + std::to_string(i), s.links[i].name);
      ImGui::PopID();
    }
  }
  if (sending && app.settings.allow_fanout.value_or(false) && s.state == SESSION_CONNECTED) receivers_block(app.items, s.receivers);
  // While a session connects again its text is what a person waits on ("reconnecting… (why)").
  if (s.state == SESSION_CONNECTING && !s.status_text.empty()) kit_label(app.items, s.status_text);
  if (s.state == SESSION_FAILED && !s.status_text.empty()) coloured_label(app.items, s.status_text, FAILURE_RED);
}

}  // namespace quarn::gui
