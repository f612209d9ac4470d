#pragma once
// The sending half of one file: the Hello (and the chaining-value layer), the receiver's
// ResumeState, then either the FEC sender or a pool of data workers spread over the bonded
// subflows, with the supervision loop reading acknowledgements until the receiver's Done.
//
// Per-file state lives in FileSendShared, shared by the loop and its workers. Each table has its
// own mutex, held for one lookup or update and never across a wait; counters are atomics. Time
// comes from a PaceClock so the scheduling rules can be driven by a virtual clock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/fec/fec.hpp"
#include "agent/loop/pacer.hpp"
#include "agent/report/progress.hpp"
#include "agent/send/send.hpp"
#include "agent/send/send_prepare.hpp"
#include "agent/send/send_supervision.hpp"
#include "core/async/change_signal.hpp"
#include "core/compress_plan.hpp"
#include "core/line_sink.hpp"
#include "core/manifest.hpp"
#include "transport/data_conn.hpp"
#include "transport/frame.hpp"

namespace quarn {

using SendInstant = std::chrono::steady_clock::time_point;

// One subflow's delivery statistics; kept by the session across files.
struct LinkStat {
  std::optional<SendInstant> window_start;
  std::uint64_t in_flight = 0;  // chunks sent on the link and not yet acknowledged
  double rate = 0.0;            // bytes per second, 0 while unmeasured
  double window_bytes = 0.0;
  bool rescue_busy = false;     // a rescue copy travels on the link
  std::uint32_t workers = 0;    // data workers whose stream runs on the link
};

struct LinkTable {
  std::mutex mutex;
  std::vector<LinkStat> links;
};

// The worker of no stream: a copy sent by a rescue or duplicate.
inline constexpr std::uint64_t NO_WORKER = UINT64_MAX;

struct InFlightEntry {
  SendInstant sent_at;
  std::size_t link = 0;
  bool duplicate = false;
  std::uint64_t worker = NO_WORKER;  // whose stream carries it
  std::uint64_t acks_at = 0;         // the file's acknowledgement count when it was claimed, or went out
};

struct AckClock {
  SendInstant last_ack;
  bool seen = false;
  double ack_gap = 0.0;  // smoothed seconds between acknowledgements
};

// The 200 ms supervision tick and the idle worker poll.
inline constexpr std::chrono::milliseconds SUPERVISION_TICK{200};
inline constexpr std::chrono::milliseconds IDLE_POLL{50};
inline constexpr std::chrono::milliseconds RESCUE_SPACING{500};
inline constexpr std::string_view LOST_ALL_SUBFLOWS = "connection lost: all bonded subflows dropped before completion";

// Per-file shared state of the stream path (and the FEC path's queue and counter).
struct FileSendShared {
  // Fixed for the file.
  FileManifest manifest;
  Codec codec = Codec::None;
  bool cv = false;
  std::optional<StreamTag> nonce;
  std::shared_ptr<const DataConn> conn;
  std::shared_ptr<ProgressMeter> progress;
  PrepareContext prepare;
  PaceClock* clock = &system_pace_clock();
  std::uint64_t kill_after = 0;  // QUARN_TEST_KILL_SUBFLOW_AFTER; 0 is off
  bool debug = false;
  LineSink notice;  // the file's diagnostic lines; empty: dropped

  std::shared_ptr<FecWorkQueue> queue = std::make_shared<FecWorkQueue>();
  std::shared_ptr<std::atomic<std::uint64_t>> remaining = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::mutex in_flight_mutex;
  std::unordered_map<std::uint64_t, InFlightEntry> in_flight;
  std::shared_ptr<LinkTable> links = std::make_shared<LinkTable>();
  std::mutex ack_mutex;
  AckClock ack;
  std::mutex rescue_mutex;
  SendInstant rescue_clock;
  std::atomic<std::uint64_t> kill_count{0};
  std::atomic<bool> kill_mark{false};
  std::atomic<std::uint32_t> active_workers{0};
  // Per link, the workers waiting to take a chunk, longest waiting first (see take_turn).
  std::mutex turn_mutex;
  std::vector<std::deque<std::uint64_t>> turns;
  std::atomic<std::uint64_t> worker_ids{0};
  std::atomic<std::uint64_t> acks{0};  // acknowledgements applied
  std::atomic<std::uint32_t> live_workers{0};  // workers running and not retired
  // Workers whose stream stopped moving: their chunks were given back, they end at their next step.
  std::mutex abandoned_mutex;
  std::vector<std::uint64_t> abandoned;
  std::atomic<bool> halt{false};  // the file has ended: workers stop at their next step
  // Bumped by every applied acknowledgement and when the file halts: an idle worker looks again
  // at once rather than at the end of its poll.
  ChangeSignal wake;

  // The first chunk preparation failure, kept as the file's error.
  std::mutex error_mutex;
  std::optional<Error> prepare_error;

  std::uint64_t remaining_count() const { return remaining->load(); }
  std::uint64_t chunk_len(std::uint64_t index) const;
};

// --- Per-file plan and the Hello.

struct FilePlan {
  std::optional<StreamTag> nonce;
  bool cv = false;
  bool fec = false;
  Codec codec = Codec::None;
  bool cv_layer = false;
  std::size_t subflows = 1;
  std::uint32_t worker_cap = 1;
  std::uint32_t workers = 1;
};

// What the plan needs of the connection: subflow count and the QUIC datagram size, if any.
struct PlanInputs {
  FileManifest manifest;
  std::uint32_t streams_per_subflow = 8;
  Codec codec = Codec::None;
  bool redial = false;
  bool cv_requested = false;
  bool fec_requested = false;
  std::size_t cvs_supplied = 0;  // chaining values the caller has, 0 for none
  std::size_t subflows = 1;
  std::optional<std::size_t> max_datagram;  // none without a QUIC connection
};
// `nonce` is used only when the plan has redial.
FilePlan plan_file(const PlanInputs& in, const StreamTag& nonce);

// 256 MiB / (2 × chunk size), between 1 and 32.
std::uint32_t worker_cap(std::uint64_t chunk_size);

// Compact JSON; nonce, codec, cv, cvLayer and fec only when on.
std::string encode_send_hello(const std::string& transfer_id, const FileManifest& manifest, const FilePlan& plan);
// file index, value count, then the values (big-endian counts).
std::vector<std::uint8_t> encode_cv_layer(std::uint32_t file_index, const std::vector<Hash32>& cvs);

// The have-bitmap of a ResumeState (object or one-element array): none for null.
Result<std::optional<std::vector<std::uint8_t>>> decode_resume_state(std::string_view payload);
// Empty, or exactly ceil(n / 8) bytes with no bit at or beyond n.
bool resume_bitmap_valid(const std::vector<std::uint8_t>& bitmap, std::uint64_t chunk_count);

// --- Scheduling (data workers).

// Chunks link `link` may hold unacknowledged at `rate`: what it moves in 3 s, 1 to 32 chunks; link
// 0 holds 4 before its first rate and at least 2. Unbounded, a slow link carried every chunk of
// the file at once, each at a share of its rate, and none ended before the receiver's time-out.
std::uint64_t link_window(std::size_t link, double rate, std::uint64_t chunk_size);
// Whether `link` carries every data worker (and at least one). Such a link carries the whole file,
// as link 0 does on a single connection (a bond whose data streams all go to its one direct
// subflow), so it gets link 0's window: an unmeasured one would otherwise take one chunk at a
// time until its first rate, a second or more.
bool sole_worker_link(const std::vector<LinkStat>& links, std::size_t link);
// link_window, with link 0's rule for a link that carries every worker.
std::uint64_t window_on(const std::vector<LinkStat>& links, std::size_t link, std::uint64_t chunk_size);
// Whether a worker of `link` may take another chunk: within the link's window, and not while the
// transfer's pacer owes a whole chunk to the workers already waiting for their turn.
bool may_take_chunk(FileSendShared& s, std::size_t link);
bool claim_chunk_slot(FileSendShared& s, std::size_t link, std::uint64_t chunk, std::uint64_t worker = NO_WORKER);
void requeue_chunk(FileSendShared& s, std::uint64_t chunk);
std::optional<std::uint64_t> take_front(FileSendShared& s);
// Whether `worker` of `link` waited longest for a chunk (queuing it when it was not waiting), and
// its leaving the queue; whether another worker of the link waits.
bool take_turn(FileSendShared& s, std::size_t link, std::uint64_t worker);
void leave_turn(FileSendShared& s, std::size_t link, std::uint64_t worker);
bool others_waiting(FileSendShared& s, std::size_t link, std::uint64_t worker);
// 12 s before the first acknowledgement, then 3 × the smoothed gap, at least 3 s and at most 120 s:
// a link whose acknowledgements come far apart (a slow or rate-capped one) is not stalled between
// them, so its chunks are not copied while they are still moving.
std::chrono::nanoseconds stall_timeout(const AckClock& clock);
// True for the first caller after 500 ms of quiet, which restarts the clock.
bool rescue_turn(FileSendShared& s, SendInstant now);
// Counts one chunk frame; true for the one write that the kill hook turns into a lost subflow.
bool kill_hook_fires(FileSendShared& s);

struct RescuePick {
  std::uint64_t chunk = 0;
  std::size_t holder = 0;
  std::size_t target = 0;
  bool holder_over_window = false;
};
// How long a chunk on a measured link may go unacknowledged while the others are acknowledged
// before its stream counts as stopped: four times what the link's chunks in flight take, 15-45 s.
// None for a link not yet measured.
std::optional<std::chrono::nanoseconds> overdue_after(const std::vector<LinkStat>& snapshot, std::size_t link,
                                                      std::uint64_t chunk_size);
// The workers whose stream stopped moving: one of their chunks is past overdue_after (30 s on a
// link not yet measured) while two or more other chunks were acknowledged since it was claimed.
// Every chunk those workers hold goes back to the queue front for the next worker in turn, and
// the workers are marked to end; their replacements are the caller's.
std::vector<std::uint64_t> abandon_stuck_streams(FileSendShared& s, SendInstant now);
bool abandoned(FileSendShared& s, std::uint64_t worker);
// Under the in-flight lock: the oldest overdue chunk with a rescue target (re-marked as a duplicate
// sent now), given a snapshot of the link table.
std::optional<RescuePick> pick_rescue(FileSendShared& s, const std::vector<LinkStat>& snapshot, SendInstant now);
// The oldest chunk unacknowledged for more than 3 s, re-marked as a duplicate sent now.
std::optional<std::uint64_t> pick_duplicate(FileSendShared& s, SendInstant now);

// --- Supervision.

// Applies one acknowledgement at `now`; false when the chunk was not in flight.
bool apply_ack(FileSendShared& s, const Ack& ack, SendInstant now);

struct WorkerExitStep {
  bool redial = false;       // a replacement is due (counted in `active` already)
  std::optional<Error> end;  // the file's error
};
// `active` and `budget` are updated in place.
WorkerExitStep on_worker_exit(bool failed, std::uint64_t remaining, std::uint32_t& active, std::uint32_t& budget);
// The wait before the replacements of the `streak`-th burst of lost streams in a row: 0.5 s,
// doubling up to 16 s.
std::chrono::milliseconds redial_delay(std::uint32_t streak);
// The one line a lost subflow (other than the control subflow) prints.
inline constexpr std::string_view SUBFLOW_LOST_LINE = "a path to the peer dropped mid-file; its chunks go on over the others";
// Workers to add when the bond grew from `last` to `now` subflows.
std::uint32_t restripe_count(std::uint64_t remaining, std::uint32_t streams_per_subflow, std::uint32_t cap,
                             std::uint32_t active, std::size_t last, std::size_t now, bool has_nonce);

// --- The loop.

struct SendFileHooks {
  // Debug only: prints while the file waits for the ResumeState; aborted when the file ends.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<std::atomic<bool>> resumed)> resume_heartbeat;
  // zstd only: may change the level while the workers run; aborted when the file ends.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<ProgressMeter>, std::shared_ptr<std::atomic<std::uint8_t>>,
                                             std::shared_ptr<FileSendShared>, CompressLevel)>
      auto_level;
};

struct SendFileOptions {
  PaceClock* clock = nullptr;  // the system clock when null
  SendFileHooks hooks;
};

// The file's failure, if any (ErrorKind::Paused when the receiver paused).
boost::asio::awaitable<Result<void>> send_file_blocks(FileSend file, SendFileOptions options);
// With the heartbeat and the automatic level of agent/send/send_tasks.hpp on the system clock.
boost::asio::awaitable<Result<void>> send_file_blocks(FileSend file);

// One data worker to its end, and the link its stream ran on.
boost::asio::awaitable<WorkerOutcome> run_data_worker(std::shared_ptr<FileSendShared> s);

}  // namespace quarn
