#pragma once
// The texts of a running transfer: the progress line and the remaining time in it,
// the bottleneck labels, and the connection status lines with their `connected` event.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "cli/shell/output.hpp"
#include "core/jobs/job_events.hpp"
#include "core/json.hpp"

namespace quarn::cli {

// A byte count or rate as a whole number: negative and NaN give 0, beyond the range the largest value.
std::uint64_t saturating_u64(double v);

// "—" when not finite; "m:ss" below an hour; "h:mm:ss" from an hour on. Negative counts as 0.
std::string format_eta(double seconds);

// "{prefix}: {pct:>3}% ({done} / {total}) · {rate}/s" with " · ETA {eta}" when `eta` is given.
std::string format_progress_line(std::string_view prefix, double rate, std::optional<double> eta,
                                 std::uint64_t done, std::uint64_t total);

// The label as the line shows it: more than 32 characters become "…" and the last 32.
std::string shorten_label(std::string_view label);

enum class Bottleneck { SourceDisk, SenderCpu, Network, ReceiverCpu, DestDisk, ReceiverSide, SenderOrNetwork };
std::string_view bottleneck_label(Bottleneck b);
// The verdict a label names; none for any other text.
std::optional<Bottleneck> bottleneck_of_label(std::string_view label);

// The whole human line of one printer tick. The label is the peer's file name: it is shortened,
// then made terminal-safe.
std::string human_progress_line(std::string_view prefix, double smoothed_rate, std::int64_t done,
                                std::int64_t total, std::string_view label, std::optional<Bottleneck> verdict);

// Terminal columns the text takes: two for East Asian wide and fullwidth characters, none for
// combining marks, one for every other character (an invalid byte counts as one).
std::size_t display_columns(std::string_view text);

// The human line fitted to a terminal `width` columns wide, at most width - 1 columns so that no
// terminal wraps it: the label shrinks first (keeping its end), then the verdict, the label and the
// remaining time are left out in that order, and a line still too long is cut. Width 0 means 80.
std::string fitted_progress_line(std::string_view prefix, double smoothed_rate, std::int64_t done,
                                 std::int64_t total, std::string_view label, std::optional<Bottleneck> verdict,
                                 std::size_t width);

// How the session's data travels, as the status lines and the `connected` event name it.
using RouteTransport = jobs::RouteTransport;
std::string_view transport_name(RouteTransport t);  // "auto", "quic", "https"
std::string_view route_text(RouteTransport t, bool relayed);

// Connection status events of a transfer job, as the job reports them.
namespace conn_status {
using Connecting = jobs::Connecting;
using Connected = jobs::RouteReached;
using Lost = jobs::ConnectionLost;
}  // namespace conn_status
using ConnStatus = std::variant<conn_status::Connecting, conn_status::Connected, conn_status::Lost>;

// The standard-error text of one event (one or two lines).
std::string connection_status_text(const ConnStatus& status);
json::Value connected_event(const conn_status::Connected& c);

// Prints the event on standard error; a Connected event first emits `connected` under --json.
void report_connection_status(Output out, const ConnStatus& status);

}  // namespace quarn::cli
