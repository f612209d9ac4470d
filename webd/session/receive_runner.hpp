#pragma once
// The daemon's task for one receiving transfer the page started: it announces the session, makes
// the local identity, starts the session receive job of agent/jobs with its events mapped to the
// page's records, samples the progress every 250 ms, and ends with an "error" or "disconnected"
// record; aborted, it cancels the job and publishes nothing more.
// Every outcome reaches the page as a published record; nothing is returned.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/jobs/session_receive.hpp"
#include "core/jobs/job_snapshot.hpp"
#include "webd/events/ws_event.hpp"
#include "webd/state/app_state.hpp"

namespace quarn::webd {

inline constexpr std::chrono::milliseconds TICK_EVERY{250};

struct ReceiveJob {
  std::string transfer_id;
  std::string signal_url;
  std::string room_code;
  std::filesystem::path destination;
  ConnectOptions options;  // its wait is the first attempt's (600 s from the join route)
  SessionCommands commands;
  // When given, the bytes of each file stored are added to it as the file is stored, however the
  // receive ends later.
  std::shared_ptr<std::atomic<std::uint64_t>> stored_bytes;
};

// The security code and route word of the current connection, shared by the tick and the handlers.
struct SessionInfo {
  std::mutex mu;
  std::string sas;
  std::string path;
};

// The page's records of a receive from the job's snapshots: a plain state machine over what the
// job sampled, its rate smoothed by the job.
class ReceiveTicker {
 public:
  explicit ReceiveTicker(std::string transfer_id);
  struct Out {
    std::optional<ProgressEvent> notices;  // broadcast only
    std::optional<ProgressEvent> status;   // published
  };
  // `notices`: the lines queued for the user since the last tick; `bottleneck`: the verdict at the
  // snapshot's rate.
  Out tick(const jobs::JobSnapshot& snapshot, std::vector<std::string> notices,
           ledger::Bottleneck bottleneck = ledger::Bottleneck::None);

 private:
  std::string id_;
  std::uint64_t last_speedtest_ = 0;
};

// "https-relay", "https", "relay" or "ice".
std::string route_word(bool https, bool relayed);

// The page's "fileReady" record of a finished file.
ProgressEvent file_ready_event(const std::string& transfer_id, const FileReady& ready);
// The page's "catalog" record.
ProgressEvent catalog_event(const std::string& transfer_id, const CatalogArrived& catalog, const SessionInfo& info);

struct ReceiveRunnerSeams {
  std::function<Result<TlsIdentity>()> make_identity;  // empty: make_self_signed_cert
  ReceiveJobSeams job;
  SessionReceiveSeams session;
  // Asked for the machine's public address; empty: the IP-echo service (see lookup_public_address).
  std::function<std::optional<std::string>()> public_address;
};

// Runs as a task of its own; the registry keeps its last status and meter when it ends.
boost::asio::awaitable<void> handle_receive(AppState state, ReceiveJob job, ReceiveRunnerSeams seams = {});

// On every connection: stores its QUIC connection and relayed flag in the session's entry, then,
// while the meter holds no public address, asks `ask` (none: the IP-echo service, whose address
// QUARN_IP_ECHO_URL replaces only when it names a loopback host) and keeps the answer. Failures are
// ignored.
boost::asio::awaitable<void> lookup_public_address(std::string transfer_id, std::shared_ptr<QuicConnection> quic,
                                                   bool relayed, AppState state, std::shared_ptr<ProgressMeter> meter,
                                                   std::function<std::optional<std::string>()> ask = {});

}  // namespace quarn::webd
