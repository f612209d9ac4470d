#pragma once
// What a long-running job (a transfer, an upload, a speed test) tells its front end, as typed
// events: the engine never writes to a terminal, and each front end encodes these its own way (the
// command line as its status lines, progress line and --json lines; the daemon and the GUI as their
// own messages).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/line_sink.hpp"

namespace quarn::jobs {

// How the job's data travels once a route is reached.
enum class RouteTransport { Auto, Quic, Https };

// A connection attempt begins (1 for the first).
struct Connecting {
  std::uint32_t attempt = 1;
};

// A connection to the peer is up: the route it took and the security code both sides derived.
struct RouteReached {
  RouteTransport transport = RouteTransport::Auto;
  bool relayed = false;
  bool reconnected = false;
  bool ipv6 = false;
  std::string sas;
  std::string label;  // the route as the set-up named it ("direct (host)", ...); empty when not told
};

// The page's word for a route: "https-relay", "https", "relay" or "ice".
std::string route_word(const RouteReached& route);

// An attempt failed and the job tries again after `delay_secs`.
struct ConnectionLost {
  std::uint32_t attempt = 1;
  std::string error;
  double delay_secs = 0;
  bool ever_connected = true;  // false: no connection of this job existed yet, so none was lost
  // Set when the attempt ended because nobody joined the room in time: the code and hub it waited at.
  std::optional<std::pair<std::string, std::string>> waited_at;
};

// The job waits for the user to compare the security code; the front end answers through the
// job's handle.
struct SecurityCodePrompt {
  std::string sas;
  std::string room_code;
  std::string peer_fingerprint;
  bool relayed = false;
  bool peer_require_verify = false;
  std::uint8_t role = 0;                        // 0 this side sends, 1 it receives
  std::optional<std::string> identity_binding;  // the key the peer presented in a person-to-person room
};

// The sending rate of one network path of the connection.
struct LinkRate {
  std::string name;
  double bytes_per_sec = 0;
  friend bool operator==(const LinkRate&, const LinkRate&) = default;
};

// One receiver of a one-to-many host, in join order: its own counts, the selections it got whole
// (its counts are cleared after each) and its rate.
struct ReceiverRate {
  std::string tag;  // a label of the receiver's room, never the room itself
  std::string sas;
  bool relayed = false;
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t delivered = 0;
  double bytes_per_sec = 0;
  friend bool operator==(const ReceiverRate&, const ReceiverRate&) = default;
};

// One sample of the moving bytes, taken on the job's schedule. While nothing is to move (no chunk
// counted, no speed test) the counts are zero and the rate starts over.
struct Progress {
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t done_chunks = 0;
  std::uint64_t total_chunks = 0;
  double bytes_per_sec = 0;  // smoothed
  std::int64_t elapsed_ms = 0;
  std::string file;  // the file moving now, as the peer named it
  // The stage that limits the transfer ("network", "dest-disk", ...), once it can be told.
  std::optional<std::string> bottleneck;
  std::vector<LinkRate> links;  // each path's sending rate, while a connection stands
  bool speedtest = false;       // the bytes are a speed test's, not the files'
  std::uint64_t speedtest_bps = 0;  // the last speed test's result, 0 before any
  bool relay_limited = false;   // the relay throttles the connection to its byte cap
  std::optional<std::string> public_address;  // this machine's address as the internet sees it
  std::vector<ReceiverRate> receivers;  // a one-to-many host's receivers of the running lobby
  std::uint64_t hosted_bytes = 0;       // what such a host delivered to all of its receivers so far
};

// A file began to move (each once, in order).
struct FileStarted {
  std::string name;
};

// A file was stored and verified (receiving side) or acknowledged (sending side).
struct FileDone {
  std::string name;
  std::string path;  // where it was saved; empty on the sending side
  std::uint64_t bytes = 0;
};

// A line for the user that is neither an error nor the end of the job (a journal that could not be
// flushed, a web seed refused, a resume from a partial copy).
struct Notice {
  std::string text;
  LineLevel level = LineLevel::User;  // a front end shows details and hints only when asked to
};

// The stages of a job that measures a path rather than moving files (the speed test).
enum class MeasureStage { Connecting, RoundTrip, Download, Upload };

// A measuring job reached a stage. `target` names what it measures against once that is known (a
// second Connecting event carries it); `round_trip_ms` is the round trip once it was measured.
struct Measuring {
  MeasureStage stage = MeasureStage::Connecting;
  std::string target;
  std::optional<double> round_trip_ms;
};

// The peer a host served left: its session ended, and whether it got every file it selected.
struct PeerLeft {
  bool delivered = false;
};

// The job ended: what it delivered, or the error that ended it.
struct Finished {
  Result<void> result;
};

using JobEvent =
    std::variant<Connecting, RouteReached, ConnectionLost, SecurityCodePrompt, Progress, FileStarted, FileDone, Notice,
                 Measuring, PeerLeft, Finished>;

// "connecting", "route", "lost", "security-code", "progress", "file-started", "file-done", "notice",
// "measuring", "peer-left", "finished".
std::string_view event_name(const JobEvent& event);

}  // namespace quarn::jobs
