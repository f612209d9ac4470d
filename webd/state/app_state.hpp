#pragma once
// The daemon's shared application state: built once at start-up and copied into the router, its
// guard and every handler. A copy shares every record; only the plain values at the top are its
// own. Each shared record carries its own lock, and no code holds two of them at once.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/bench/benchmark.hpp"
#include "agent/jobs/speedtest_job.hpp"
#include "agent/speedtest/speedtest.hpp"
#include "core/async/async_mutex.hpp"
#include "core/async/broadcast.hpp"
#include "core/async/doorbell.hpp"
#include "core/async/event_channel.hpp"
#include "tag/client.hpp"
#include "webd/events/ws_event.hpp"
#include "webd/state/session_entry.hpp"

namespace quarn::webd {

struct CloudTransfers;

// The registry of transfer sessions by transfer id, with the latest progress event of each, under
// one lock. The event broadcast to the page's sockets, EVENT_SLOTS deep, is outside that lock: a
// send never waits.
struct SessionsState {
  static constexpr std::size_t EVENT_SLOTS = 512;

  AsyncMutex lock;
  std::map<std::string, SessionEntry> entries;
  std::map<std::string, ProgressEvent> last_events;
  // What a page that opens its socket late needs besides the latest event to draw a card whole:
  // the latest catalog and the files finished since, both kept apart from `last_events`.
  struct Replay {
    std::optional<ProgressEvent> catalog;
    std::deque<ProgressEvent> ready;  // the last READY_KEPT "fileReady" records
  };
  static constexpr std::size_t READY_KEPT = 1000;
  std::map<std::string, Replay> replays;
  // Transfer ids in the order their sessions started, so the oldest ended ones go first.
  std::vector<std::string> started;
  Broadcast<WsEvent> events{EVENT_SLOTS};
};

// What the page shows of the firewall. Written by a plain thread at start-up as well as by
// handlers, so it sits behind a blocking mutex, held only to read or write the fields.
struct FirewallState {
  bool checked = false;
  bool enabled = false;
  bool rule_present = false;
  bool busy = false;
  std::optional<std::string> message;
};
struct FirewallRecord {
  std::mutex lock;
  FirewallState state;
};

// The storage-integrations API's state (webd/api/s3api/s3api_state.hpp): no connection and no job
// at start.
struct StorageState;

// The hosted cloud files API's state: no upload in flight at start.
struct CloudState {
  AsyncMutex lock;
};

// The person-to-person transfer in progress.
struct TagSession {
  std::string room_code;  // begins "t#"
  std::string peer_tag;
  std::optional<std::string> peer_key;
  bool verified = false;
};

// An offer this daemon made to a person and still holds: the recipient's canonical tag and the
// files to send once the offer is accepted.
struct StagedOffer {
  std::string to;
  std::shared_ptr<SharedCatalog> catalog;
};

// What the daemon knows of the signed-in account's tag. Written field by field by the tag
// supervisor (the only writer of `account_id`), the tag routes and the inbox.
struct TagInfo {
  std::optional<std::string> account_id;  // none while signed out
  std::optional<std::string> tag;         // only while the hub reports it claimed
  std::optional<std::vector<std::string>> hub_caps;  // as the inbox connection last heard them
  bool loaded = false;       // the tag profile was read (or the hub has no tag directory)
  bool unsupported = false;  // the hub has no tag directory
  bool claimed = false;
  bool enabled = false;  // the hub-side switch
  bool has_key = false;
  bool key_registering = false;  // the key is published or being published: no second publication
  bool identity_ready = false;   // the account's seed is installed for this process
  bool inbox_up = false;
  // By offer id; dropped with the account, on an answer the inbox hears and once the list reports
  // the offer ended.
  std::map<std::string, StagedOffer> staged_offers;
};

// Identity-tag state. The peer expected in a room is kept with that room, so two tag sessions never
// overwrite each other's.
struct TagState {
  // Cuts the tag supervisor's wait short.
  Doorbell wake;
  // A plain lock, held only for a few field reads and writes, never across a wait.
  std::mutex info_lock;
  TagInfo info;
  // Moved by every stop of the inbox; an inbox task ends once it differs from its start value.
  std::atomic<std::uint64_t> generation{0};
  // Moved, under `info_lock`, by every route that writes what the hub answered about the profile;
  // a profile read that began before such a write is stale and is dropped.
  std::atomic<std::uint64_t> profile_writes{0};
  std::mutex inbox_lock;
  std::shared_ptr<SessionTask> inbox;
  // The "offers no profile key" notice was printed for this account.
  std::atomic<bool> no_key_reported{false};
  // Where the tag machinery's lines go; standard error when empty.
  std::function<void(std::string_view)> line;
  // The hub client every tag request of the daemon goes through, its connections kept alive.
  tag::KeptTagClient client;
  AsyncMutex lock;
  std::optional<TagSession> tag_session;
  std::map<std::string, std::string> expected_peer;  // room code -> peer tag
};

// A security-code question waiting for the page: the sending side of its one answer.
using SasAnswer = EventChannel<bool>::Sender;

template <class T>
struct Locked {
  AsyncMutex lock;
  T value;
  // Set, under the lock, when a holder left by an exception: the value may be half changed, so it
  // is never read or changed again.
  bool poisoned = false;
};

// Marks a record poisoned when the scope holding its lock is left by an exception. Made after the
// lock is taken, so it ends before the lock is released.
class PoisonOnThrow {
 public:
  explicit PoisonOnThrow(bool& poisoned) : poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
  ~PoisonOnThrow() {
    if (std::uncaught_exceptions() > exceptions_) poisoned_ = true;
  }
  PoisonOnThrow(const PoisonOnThrow&) = delete;
  PoisonOnThrow& operator=(const PoisonOnThrow&) = delete;

 private:
  bool& poisoned_;
  int exceptions_;
};

// The hardware benchmark: one run at a time, its stage, and the outcome of the last run. `handle`
// is taken first when both locks are held (only the start route does so).
struct BenchState {
  // Every stage's size: the standard 1024 MiB; only in-process tests choose a smaller one.
  std::uint64_t mib = STANDARD_BENCH_MIB;
  std::mutex handle;
  // Set when the last started run has ended; none before the first start.
  std::shared_ptr<std::atomic<bool>> ended;
  std::mutex lock;  // stage, error and last
  std::string stage;
  std::optional<std::string> error;
  std::optional<BenchReport> last;
  // Reaches the disk stage only.
  BenchCancel cancel = std::make_shared<std::atomic<bool>>(false);
  // For tests: sees each stage as it begins, on the blocking pool, before the stage's work; it may wait.
  std::function<void(std::string_view stage)> on_stage;
};

// What a finished or failed server speed test leaves beside the client's live record; guarded by
// that record's mutex, so a status read sees a run's stage and figures together.
struct SpeedtestOutcomeFields {
  std::optional<double> ping_ms;
  std::optional<double> down_bps;
  std::optional<double> up_bps;
  std::vector<SpeedtestLinkRate> links;
  std::optional<std::string> error;
};

// The server speed test: one run at a time, its live record and the runs that finished, newest
// first. No code holds two of `handle`, the progress mutex and `history_lock` except the start
// route, which takes `handle` first.
struct SpeedtestState {
  static constexpr std::size_t HISTORY_KEPT = 20;

  std::shared_ptr<SpeedtestProgress> progress = std::make_shared<SpeedtestProgress>();
  SpeedtestOutcomeFields outcome;  // under progress->mutex
  std::mutex handle;
  std::shared_ptr<std::atomic<bool>> ended;  // as BenchState's
  std::shared_ptr<SpeedtestJob> job;          // the last run's, under `handle`; the cancel route stops it
  std::mutex history_lock;
  std::deque<SpeedtestReport> history;
  // For tests: the IP-echo service and resolver the runs use.
  SpeedtestSeams seams;
};

// The AES-GCM and ChaCha20 rates of a benchmark that carries both: the figures when both are
// positive and finite, zeros otherwise.
struct CipherFigures {
  double aes_gcm_bps = 0;
  double chacha_bps = 0;
  bool operator==(const CipherFigures&) const = default;
};

// Settled at start-up from the stored benchmark and replaced by each finished benchmark; none
// until a report that carries both rates was seen.
class CipherFiguresSlot {
 public:
  explicit CipherFiguresSlot(std::optional<CipherFigures> figures = std::nullopt) : figures_(figures) {}
  std::optional<CipherFigures> get() const {
    std::lock_guard l(lock_);
    return figures_;
  }
  void set(CipherFigures figures) {
    std::lock_guard l(lock_);
    figures_ = figures;
  }

 private:
  mutable std::mutex lock_;
  std::optional<CipherFigures> figures_;
};

struct AppState {
  std::string csrf_token;
  std::string signal_url;
  std::filesystem::path download_dir;
  // Each transfer's connect options take their cipher figures from here.
  std::shared_ptr<CipherFiguresSlot> cipher_figures;
  std::shared_ptr<const std::string> local_token;
  std::shared_ptr<SessionsState> sessions;
  std::shared_ptr<FirewallRecord> firewall;
  std::shared_ptr<StorageState> storage;
  std::shared_ptr<CloudState> cloud;
  // The cloud uploads and downloads running or ended, and the uploads waiting for confirmation.
  std::shared_ptr<CloudTransfers> cloud_transfers;
  std::shared_ptr<TagState> tag;
  // Lower-case host names the page may be reached by besides the loopback ones.
  std::shared_ptr<const std::vector<std::string>> allowed_hosts;
  std::shared_ptr<Locked<std::set<std::filesystem::path>>> picked_paths;
  std::shared_ptr<Locked<std::set<std::filesystem::path>>> granted_dirs;
  std::shared_ptr<Locked<std::map<std::string, SasAnswer>>> sas_pending;
  std::shared_ptr<std::atomic<bool>> dialog_open;
  std::shared_ptr<SpeedtestState> speedtest;
  std::shared_ptr<BenchState> bench;

  // Serialises this process's read-modify-writes of the settings, chat preferences, storage
  // profiles and pin files.
  std::shared_ptr<AsyncMutex> settings_lock;
  // Moves by one at every sign-out, so work started before it can tell its account is gone.
  std::shared_ptr<std::atomic<std::uint64_t>> sign_out_epoch;
  // One profile-key fetch (and its sealing) or profile reset at a time in this process.
  std::shared_ptr<AsyncMutex> profile_lock;
  // Set while a cloud speed test runs: one at a time, since every run uses the same cloud objects.
  std::shared_ptr<std::atomic<bool>> cloud_speedtest_busy;
};

// What start-up settles before the state exists.
struct AppStateSeed {
  std::string csrf_token;
  std::string signal_url;
  std::filesystem::path download_dir;
  std::string local_token;
  std::vector<std::string> allowed_hosts;
  std::optional<CipherFigures> cipher_figures;
  // The record the start-up probe writes into, and the lock the start-up key fetch held (it may
  // still run); none: fresh ones.
  std::shared_ptr<FirewallRecord> firewall;
  std::shared_ptr<AsyncMutex> profile_lock;
};

// Every record made fresh: empty sets and maps, flags false, the firewall unchecked.
AppState make_app_state(AppStateSeed seed);

}  // namespace quarn::webd
