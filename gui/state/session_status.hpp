#pragma once
// The running transfer's status as the transfer driver writes it and the frame reads it, and the
// peer of that transfer. The driver owns the writing; the frame copies what it draws.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/jobs/job_events.hpp"

namespace quarn {
class QuicConnection;
struct ProgressMeter;
}

namespace quarn::gui {

// 0 idle, 1 connecting or reconnecting, 2 connected (a fan-out host: hosting), 3 done, 4 failed.
enum SessionState : std::uint8_t {
  SESSION_IDLE = 0,
  SESSION_CONNECTING = 1,
  SESSION_CONNECTED = 2,
  SESSION_DONE = 3,
  SESSION_FAILED = 4,
};

struct LinkRate {
  std::string name;
  double rate = 0;  // bytes per second
  friend bool operator==(const LinkRate&, const LinkRate&) = default;
};

// One offered file of a joining session: 0 offered, 1 requested, 2 paused, 3 saved. Its key is
// `rel_path`, or `name` for a file at the top of the transfer.
struct FileRow {
  std::string name;
  std::uint64_t size = 0;
  std::uint8_t state = 0;
  std::string rel_path;  // "/" separators; empty at the top level
  double rate = 0;       // bytes per second, once saved
  std::uint64_t hash_eta_ms = 0;
  bool pending = false;  // the host still hashes it
  friend bool operator==(const FileRow&, const FileRow&) = default;
};

// One receiver of a fan-out host, in join order, as its job last sampled it; it stays until the
// lobby ends.
using ReceiverRow = jobs::ReceiverRate;

// The running transfer's counts as its job last sampled them (the job's Progress events).
struct TransferCounts {
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t done_chunks = 0;
  std::uint64_t total_chunks = 0;
  std::string file;  // the moving file's label; `done_bytes` is what it holds so far
  friend bool operator==(const TransferCounts&, const TransferCounts&) = default;
};

struct SessionStatus {
  // Which session wrote the record: every start and every disconnect move it on, and a writer
  // started under an older epoch writes nothing.
  std::uint64_t epoch = 0;
  std::uint8_t state = SESSION_IDLE;
  std::optional<std::chrono::steady_clock::time_point> started_at;
  std::string route;  // the current connection's route label; empty without one
  std::string status_text;
  std::vector<LinkRate> links;  // one-receiver hosting only
  std::vector<FileRow> files;   // a joining session's offered files
  std::vector<ReceiverRow> receivers;  // a fan-out host's receivers
  // A fan-out host's bytes delivered to all of its receivers, as its job last sampled them; empty
  // for any other session. The rate meter counts it: the host's own progress record stays unfed.
  std::optional<std::uint64_t> fanout_bytes;
  // Hosting: how many times a receiver got every file it chose (the host queue moves on after one).
  std::uint64_t completed_transfers = 0;
  // The connection's "relay is throttling" flag, shared with the connection set-up.
  std::shared_ptr<std::atomic<bool>> relay_limited;
  std::shared_ptr<QuicConnection> connection;  // the connection's QUIC side, when it has one
  std::string sas;  // the current connection's security code; empty between connections
  bool relayed = false;
  bool lan = false;
  std::uint8_t transport = 0;  // 0 none yet, 1 QUIC, 2 TLS over TCP
  std::uint8_t transport_kind = 0;  // the same as `transport`, under the name the pages read
  bool ipv6 = false;
  TransferCounts counts;
};

// Connecting or connected.
inline bool session_running(std::uint8_t state) { return state == SESSION_CONNECTING || state == SESSION_CONNECTED; }

// The peer of the running transfer: its handle, and the person offer the session serves.
struct TransferPeer {
  std::optional<std::string> tag;
  std::optional<std::string> offer_id;
  bool verified = false;  // the security code matched a verified pin
};

}  // namespace quarn::gui
