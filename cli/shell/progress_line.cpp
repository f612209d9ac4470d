/*
 * Turns a transfer's counts and connection states into terminal text. A progress line starts from
 * format_progress_line; human_progress_line appends the label and verdict as they are, while
 * fitted_progress_line builds ever shorter candidates, measures them with display_columns and
 * returns the first that fits. File labels, connection errors, room codes and hub names pass
 * through escape_unsafe_chars before they reach a line. No state is kept between calls, and only
 * report_connection_status writes anything; the other functions return their result.
 */
#include "cli/shell/progress_line.hpp"

#include <cmath>
#include <limits>

#include <fmt/core.h>

#include "cli/shell/output.hpp"
#include "core/display_text.hpp"
#include "core/text.hpp"

namespace quarn::cli {

// Both range tests must come before the cast, because converting a double outside the target's
// range is undefined behaviour.
std::uint64_t saturating_u64(double v) {
  // Written as a negated test because a comparison with NaN is false, so `v <= 0` would let NaN
  // through.
  if (!(v > 0)) return 0;  // negative and NaN
  // The bound is 2^64, which a double holds exactly; the largest 64-bit integer itself would be
  // rounded to it.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::string format_eta(double seconds) {
  // Tested before the conversion, which would turn infinity into a huge hour count and NaN into
  // "0:00".
  if (!std::isfinite(seconds)) return "—";
  const std::uint64_t s = saturating_u64(seconds);
  // Fractions are dropped and only the seconds are padded: 65.9 gives "1:05", and 3725 takes the
  // next line to "1:02:05".
  if (s < 3600) return fmt::format("{}:{:02}", s / 60, s % 60);
  return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

std::string format_progress_line(std::string_view prefix, double rate, std::optional<double> eta,
                                 std::uint64_t done, std::uint64_t total) {
  // Rounds down, so 999 of 1000 is still 99%, and a total of 0 shows 0%. The value is not capped:
  // 150 of 100 reads 150%.
  const std::uint64_t pct = total == 0 ? 0 : done * 100 / total;
  // An absent eta drops the whole part, while an infinite one keeps it as "ETA —".
  std::string eta_part = eta ? fmt::format(" · ETA {}", format_eta(*eta)) : std::string();
  return fmt::format("{}: {:>3}% ({} / {}) · {}/s{}", prefix, pct, format_size(done), format_size(total),
                     format_size(saturating_u64(rate)), eta_part);
}

// Works on the start offsets of characters, not on bytes, so the cut cannot split a multi-byte
// character.
std::string shorten_label(std::string_view label) {
  std::vector<std::size_t> starts;  // byte offset of every character
  std::size_t i = 0;
  while (i < label.size()) {
    starts.push_back(i);
    // A byte that does not decode counts as one character and is stepped over, so the loop goes
    // on.
    if (next_code_point(label, i) < 0) ++i;
  }
  if (starts.size() <= 32) return std::string(label);
  // With 40 characters the text is cut at starts[8], leaving 32 characters after the ellipsis.
  return "…" + std::string(label.substr(starts[starts.size() - 32]));
}

// bottleneck_of_label searches through these texts, so they must stay distinct for a label to lead
// back to its value.
std::string_view bottleneck_label(Bottleneck b) {
  switch (b) {
    case Bottleneck::SourceDisk: return "source-disk";
    case Bottleneck::SenderCpu: return "sender-cpu";
    case Bottleneck::Network: return "network";
    case Bottleneck::ReceiverCpu: return "receiver-cpu";
    case Bottleneck::DestDisk: return "dest-disk";
    case Bottleneck::ReceiverSide: return "receiver-side";
    case Bottleneck::SenderOrNetwork: return "sender-or-network";
  }
  // Reached only by a value that is none of the enumerators.
  return "network";
}

std::optional<Bottleneck> bottleneck_of_label(std::string_view label) {
  // A new enumerator must be added to this list too, or its label would not be recognised.
  for (Bottleneck b : {Bottleneck::SourceDisk, Bottleneck::SenderCpu, Bottleneck::Network, Bottleneck::ReceiverCpu,
                       Bottleneck::DestDisk, Bottleneck::ReceiverSide, Bottleneck::SenderOrNetwork})
    if (bottleneck_label(b) == label) return b;
  return std::nullopt;
}

std::string human_progress_line(std::string_view prefix, double smoothed_rate, std::int64_t done,
                                std::int64_t total, std::string_view label, std::optional<Bottleneck> verdict) {
  // Negative counts become 0 before the unsigned casts below, where -1 would turn into an enormous
  // size.
  const std::int64_t d = std::max<std::int64_t>(done, 0);
  const std::int64_t t = std::max<std::int64_t>(total, 0);
  std::optional<double> eta;
  // The rate test also keeps zero and NaN out of the division. With 3000 bytes left at 1000
  // bytes/s the result is 3, shown as "0:03".
  if (smoothed_rate > 1.0 && t - d >= 0) eta = static_cast<double>(t - d) / smoothed_rate;
  std::string line = format_progress_line(prefix, smoothed_rate, eta, static_cast<std::uint64_t>(d),
                                          static_cast<std::uint64_t>(t));
  // Shortening comes before escaping so that the limit counts the name's own characters and the
  // cut cannot land inside an escape.
  if (!label.empty()) line += fmt::format(" · {}", escape_unsafe_chars(shorten_label(label)));
  if (verdict) line += fmt::format(" · {}", bottleneck_label(*verdict));
  return line;
}

namespace {

// Inclusive code point ranges drawn two columns wide, with emoji blocks beside the East Asian
// ones: U+4E2D and U+1F600 both match.
bool wide_code_point(long cp) {
  return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0x303E) || (cp >= 0x3041 && cp <= 0x33FF) ||
         (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xA000 && cp <= 0xA4CF) ||
         (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) ||
         (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
         (cp >= 0x1F900 && cp <= 0x1F9FF) || (cp >= 0x20000 && cp <= 0x3FFFD);
}

// Combining marks and variation selectors: "e" followed by U+0301 takes one column in all.
bool zero_width_code_point(long cp) {
  return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x1DC0 && cp <= 0x1DFF) ||
         (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0xFE20 && cp <= 0xFE2F) || (cp >= 0xFE00 && cp <= 0xFE0F);
}

std::size_t code_point_columns(long cp) {
  if (cp < 0) return 1;
  if (zero_width_code_point(cp)) return 0;
  return wide_code_point(cp) ? 2 : 1;
}

// The longest start of `text` that fits in `columns`.
std::string cut_to_columns(std::string_view text, std::size_t columns) {
  std::size_t used = 0, i = 0, end = 0;
  while (i < text.size()) {
    std::size_t at = i;
    const long cp = next_code_point(text, at);
    if (cp < 0) at = i + 1;
    const std::size_t w = code_point_columns(cp);
    // A wide character that would straddle the limit is left out, so three of them cut to 5
    // columns give 4. Marks of width 0 still pass when the limit is reached and stay with their
    // character.
    if (used + w > columns) break;
    used += w;
    i = at;
    end = at;
  }
  return std::string(text.substr(0, end));
}

// "…" and the longest end of `text` that fits in `columns` with it.
std::string keep_end_in_columns(std::string_view text, std::size_t columns) {
  if (display_columns(text) <= columns) return std::string(text);
  // Below two columns there is no room for the ellipsis and a character.
  if (columns < 2) return std::string();
  std::vector<std::size_t> starts;
  std::size_t i = 0;
  while (i < text.size()) {
    starts.push_back(i);
    if (next_code_point(text, i) < 0) ++i;
  }
  // Tries tails from the longest down, so the first that fits is the longest. "abcdefghij" in 8
  // columns becomes "…defghij": seven columns and one for the ellipsis.
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::string_view tail = text.substr(starts[k]);
    if (display_columns(tail) + 1 <= columns) return "…" + std::string(tail);
  }
  // Reached when even the last character is too wide, such as a two-column one with `columns` at
  // 2.
  return std::string();
}

}  // namespace

std::size_t display_columns(std::string_view text) {
  std::size_t cols = 0, i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    const long cp = next_code_point(text, i);
    // Sets the position from the saved start, so an invalid byte advances the scan by exactly one.
    if (cp < 0) i = at + 1;
    cols += code_point_columns(cp);
  }
  return cols;
}

std::string fitted_progress_line(std::string_view prefix, double smoothed_rate, std::int64_t done,
                                 std::int64_t total, std::string_view label, std::optional<Bottleneck> verdict,
                                 std::size_t width) {
  // The default replaces 0 before the subtraction, which would otherwise wrap around to a huge
  // limit.
  const std::size_t limit = (width == 0 ? 80 : width) - 1;
  const std::int64_t d = std::max<std::int64_t>(done, 0);
  const std::int64_t t = std::max<std::int64_t>(total, 0);
  std::optional<double> eta;
  if (smoothed_rate > 1.0 && t - d >= 0) eta = static_cast<double>(t - d) / smoothed_rate;
  const auto base = [&](bool with_eta) {
    return format_progress_line(prefix, smoothed_rate, with_eta ? eta : std::nullopt, static_cast<std::uint64_t>(d),
                                static_cast<std::uint64_t>(t));
  };
  const std::string shown_label = label.empty() ? std::string() : escape_unsafe_chars(shorten_label(label));
  const std::string verdict_part = verdict ? fmt::format(" · {}", bottleneck_label(*verdict)) : std::string();

  const std::string head = base(true);
  // The label with what follows it, its start given up first; a label left shorter than a few
  // characters names nothing, so the verdict goes before it does.
  const auto with_label = [&](const std::string& tail) -> std::optional<std::string> {
    if (shown_label.empty()) return std::nullopt;
    const std::string whole = head + " · " + shown_label + tail;
    if (display_columns(whole) <= limit) return whole;
    // The 3 is the width of the " · " separator.
    const std::size_t rest = display_columns(head) + 3 + display_columns(tail);
    // The label must get at least 8 columns. At limit 79 with a 60-column head, the verdict " ·
    // network" makes `rest` 73 and 81 is too much; without it `rest` is 63 and the label gets 16.
    if (rest + 8 > limit) return std::nullopt;
    return head + " · " + keep_end_in_columns(shown_label, limit - rest) + tail;
  };
  if (auto line = with_label(verdict_part)) return *line;
  if (auto line = with_label("")) return *line;
  // An empty label makes both tries above fail, so the verdict still gets its chance here.
  if (display_columns(head + verdict_part) <= limit) return head + verdict_part;
  if (display_columns(head) <= limit) return head;
  // The remaining time goes first; cut_to_columns returns the shorter line whole if that is
  // enough.
  return cut_to_columns(base(false), limit);
}

std::string_view transport_name(RouteTransport t) {
  switch (t) {
    case RouteTransport::Auto: return "auto";
    case RouteTransport::Quic: return "quic";
    case RouteTransport::Https: return "https";
  }
  return "auto";
}

std::string_view route_text(RouteTransport t, bool relayed) {
  switch (t) {
    case RouteTransport::Auto: return "connected";
    case RouteTransport::Quic: return relayed ? "relay (QUIC)" : "direct/ICE (QUIC)";
    case RouteTransport::Https: return relayed ? "HTTPS relay (TCP)" : "HTTPS (TCP)";
  }
  return "connected";
}

std::string connection_status_text(const ConnStatus& status) {
  if (const auto* c = std::get_if<conn_status::Connecting>(&status)) {
    if (c->attempt <= 1) return "connecting…\n";
    return fmt::format("reconnecting (attempt {})…\n", c->attempt);
  }
  if (const auto* l = std::get_if<conn_status::Lost>(&status)) {
    // Raised to at least 1 so that a short delay does not read "0s": 0.4 shows 1, and 2.9 shows 2.
    const std::uint64_t secs = std::max<std::uint64_t>(saturating_u64(l->delay_secs), 1);
    // Having no peer yet is reported as waiting, not as an error, but only until the first
    // connection; later losses take the last text of this branch.
    if (!l->ever_connected && l->waited_at)
      return fmt::format("no peer joined code {} on hub {} yet\nretrying in {}s…\n", escape_unsafe_chars(l->waited_at->first),
                         escape_unsafe_chars(l->waited_at->second), secs);
    if (!l->ever_connected)
      return fmt::format("could not connect (attempt {}): {}\nretrying in {}s…\n", l->attempt,
                         escape_unsafe_chars(l->error), secs);
    return fmt::format("connection lost (attempt {}): {}\nretrying in {}s…\n", l->attempt,
                       escape_unsafe_chars(l->error), secs);
  }
  // The two other alternatives have returned by now, so this one must be held.
  const auto& c = std::get<conn_status::Connected>(status);
  const std::string_view v6 = c.ipv6 ? " over IPv6" : "";
  if (c.reconnected)
    return fmt::format("reconnected via {}{} — resuming  (new SAS {})\n", route_text(c.transport, c.relayed), v6, c.sas);
  return fmt::format("connected via {}{}\nverification code (SAS): {}  — compare it with the peer\n",
                     route_text(c.transport, c.relayed), v6, c.sas);
}

// The security code is left out of the event; it appears only in the standard-error text.
json::Value connected_event(const conn_status::Connected& c) {
  json::Object o;
  o.set("event", "connected");
  o.set("ipv6", c.ipv6);
  o.set("reconnected", c.reconnected);
  o.set("relayed", c.relayed);
  o.set("transport", transport_name(c.transport));
  return o;
}

void report_connection_status(Output out, const ConnStatus& status) {
  // The event goes out before the text, and the text is written for each kind of status.
  if (const auto* c = std::get_if<conn_status::Connected>(&status)) out.event(connected_event(*c));
  write_stderr(connection_status_text(status));
}

}  // namespace quarn::cli
