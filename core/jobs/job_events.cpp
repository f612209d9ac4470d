/*
 * Turns job events into fixed words for front ends: one for the kind of event, and one for the
 * route a connection took.
 */
#include "core/jobs/job_events.hpp"

namespace quarn::jobs {

namespace {
// There is no catch-all overload, so adding an alternative to JobEvent without a name here stops
// the build.
struct NameOf {
  std::string_view operator()(const Connecting&) const { return "connecting"; }
  std::string_view operator()(const RouteReached&) const { return "route"; }
  std::string_view operator()(const ConnectionLost&) const { return "lost"; }
  std::string_view operator()(const SecurityCodePrompt&) const { return "security-code"; }
  std::string_view operator()(const Progress&) const { return "progress"; }
  std::string_view operator()(const FileStarted&) const { return "file-started"; }
  std::string_view operator()(const FileDone&) const { return "file-done"; }
  std::string_view operator()(const Notice&) const { return "notice"; }
  std::string_view operator()(const Measuring&) const { return "measuring"; }
  std::string_view operator()(const PeerLeft&) const { return "peer-left"; }
  std::string_view operator()(const Finished&) const { return "finished"; }
};
}  // namespace

std::string_view event_name(const JobEvent& event) { return std::visit(NameOf{}, event); }

std::string route_word(const RouteReached& route) {
  // Only Https is told apart; Auto and Quic share the other words, so a relayed Quic route reads
  // "relay" and a direct one "ice".
  if (route.transport == RouteTransport::Https) return route.relayed ? "https-relay" : "https";
  return route.relayed ? "relay" : "ice";
}

}  // namespace quarn::jobs
