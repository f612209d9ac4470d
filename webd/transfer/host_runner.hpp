#pragma once
// The daemon's task for one hosting the page started: it announces the session, runs agent's host
// job over the session's shared offer (one receiver at a time, waiting again after each), reports
// a "hosting" record every 250 ms from the job's snapshot (nothing requested while it waits, the
// transfer's figures while a receiver takes files, the paths' rates and the notices), and ends
// with "done" or "error". The
// web seeds are mirrored first, while the session says "connecting". When
// the sessions API aborts it, the job is cancelled and nothing more is published.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/catalog/catalog.hpp"
#include "agent/jobs/fanout_job.hpp"
#include "agent/jobs/host_job.hpp"
#include "agent/send/compression_choice.hpp"
#include "core/settings/security_profile.hpp"
#include "nat/session_records.hpp"
#include "core/jobs/job_snapshot.hpp"
#include "s3/web_seed_mirror.hpp"
#include "webd/events/ws_event.hpp"
#include "webd/state/app_state.hpp"

namespace quarn::webd {

inline constexpr std::chrono::milliseconds HOST_TICK_EVERY{250};
// How long the room waits for a receiver: the first time, and once one was served.
inline constexpr std::chrono::seconds HOST_SESSION_FIRST_WAIT{600};
inline constexpr std::chrono::seconds HOST_SESSION_LATER_WAIT{30};

// What the host route settled for the session.
struct SessionOptions {
  ConnectOptions connect;  // its wait is replaced by the two below
  std::chrono::milliseconds first_wait = HOST_SESSION_FIRST_WAIT;
  std::chrono::milliseconds later_wait = HOST_SESSION_LATER_WAIT;
  // Several receivers may share the code, each served on its own connection.
  bool fanout = false;
};

struct HostSession {
  std::string transfer_id;
  std::string room_code;
  std::string signal_url;
  SessionOptions options;
  CompressionChoice compression;
  std::uint64_t rate_cap = 0;  // bytes per second, 0: none
  std::shared_ptr<SharedCatalog> catalog;
  std::shared_ptr<SenderFlags> flags;  // none: the job's own
  std::vector<std::string> notices;  // what listing the offer skipped, for the first record
  // The saved storage connection the picked paths' regular files are mirrored to as web seeds
  // before the room is joined; blank: none.
  std::string web_seed_connection;
  std::vector<std::string> picked_paths;
};

struct HostRunnerSeams {
  HostJobSeams job;
  FanoutHostingSeams lobby;
  s3::OpenStorageIntegration open_storage;  // the saved connections
};

// What the page's records remember of the job's events between snapshots: whether the last wait
// for a receiver failed, and why (until a receiver is reached).
struct HostWaiting {
  bool reconnecting = false;
  std::string reason;
  bool last_delivered = false;  // the last receiver got what it selected
};
void note_host_event(HostWaiting& waiting, const jobs::JobEvent& event);

// The page's "hosting" record from the job's snapshot: the receiver being served (its code, route
// word and paths' rates), a speed test's figures, or the transfer's while a receiver takes files.
ProgressEvent hosting_record(const std::string& id, const jobs::JobSnapshot& snapshot, const HostWaiting& waiting,
                             std::vector<std::string> notices = {},
                             ledger::Bottleneck bottleneck = ledger::Bottleneck::None);

// Runs as the session's task; the registry keeps its last status and meter when it ends.
boost::asio::awaitable<void> run_host_session(AppState state, HostSession session, HostRunnerSeams seams = {});

}  // namespace quarn::webd
