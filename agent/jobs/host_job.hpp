#pragma once
// A host job: one room code that serves one receiver at a time. It waits in the room as the sender,
// serves the receiver that comes over the shared offer, and when that receiver leaves waits again
// for the next one with the same code. A failed wait is retried after a pause that doubles from 1 s
// to 30 s; what the hub refuses (a code it will not take, a sign-in it does not accept, a version it
// turns away, a hub never reached) ends the job instead. A route not found to a receiver ends it
// only while no receiver was served yet.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/catalog/catalog.hpp"
#include "agent/jobs/transfer_job.hpp"
#include "agent/report/usage_flush.hpp"
#include "agent/send/send.hpp"
#include "agent/session/establish.hpp"
#include "core/error.hpp"
#include "nat/session_records.hpp"
#include "transport/tls_identity.hpp"

namespace quarn {

inline constexpr std::chrono::seconds HOST_FIRST_WAIT{600};
inline constexpr std::chrono::seconds HOST_LATER_WAIT{45};
inline constexpr std::chrono::milliseconds HOST_TICK{300};

// The pause before the next wait after `failures` failed ones in a row (1 for the first): 1 s,
// doubling, at most 30 s.
std::chrono::milliseconds host_retry_delay(std::uint32_t failures);

struct HostJobRequest {
  std::string room_code;
  std::string signal_url;
  ConnectOptions options;  // its wait is replaced by the two below
  // How long a wait holds the room for a receiver: until one receiver has been served, and after.
  std::chrono::milliseconds first_wait = HOST_FIRST_WAIT;
  std::chrono::milliseconds later_wait = HOST_LATER_WAIT;
  std::optional<TlsIdentity> identity;  // none: made when the job starts, once for every wait
  std::shared_ptr<SharedCatalog> catalog;
  std::uint8_t codec_preference = 0;  // 0 none, 1 zstd, 2 lz4
  std::uint8_t level_preset = 1;      // 0 fast, 1 default, 2 max
  std::uint64_t rate_cap = 0;         // bytes per second, 0: none
  std::chrono::milliseconds tick_every = HOST_TICK;
  // Shared with the front end, which raises the speed-test invitation there; none: the job's own.
  std::shared_ptr<SenderFlags> flags;
  // Each receiver's security-code step: true when the transfer may go on; none: the job's own (a
  // SecurityCodePrompt event, answered through the job's handle).
  SasHandler confirm;
};

// What the front end hears beside the job's events (each receiver's paths and throttle flag are
// in the job's samples, its leaving a PeerLeft event), inline on the job's thread.
struct HostJobHooks {
  // Runs once before the first wait (mirroring the offer somewhere, say); its failure is its own.
  std::function<boost::asio::awaitable<void>()> prepare;
  // A receiver's connection stands (just before its RouteReached event): for a front end that keeps
  // its handle to show the connection's own figures.
  std::function<void(const EstablishedSession&)> connected;
};

// The pieces a test replaces; an empty one takes the product's.
struct HostJobSeams {
  std::function<boost::asio::awaitable<Result<EstablishedSession>>(EstablishRequest)> establish;
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  // Starts the room watcher for the code; the returned function stops it, and completes once the
  // watcher has left the room.
  std::function<std::function<boost::asio::awaitable<void>()>(std::string signal_url, std::string room_code)>
      watch_room;
  std::function<PendingUsageReport(std::string signal_url, std::string route_label, std::shared_ptr<ProgressMeter>,
                                   std::vector<RungOutcome>)>
      usage;
  std::function<boost::asio::awaitable<Result<void>>(SenderArgs)> send;  // run_sender
};

// The job ends with success when the hub refuses the sign-in after at least one receiver got every
// file it selected, or when the one receiver of a person-to-person room ("t#", which the hub closes
// once its offer is complete) did; with the refusal otherwise, or Cancelled.
std::shared_ptr<TransferJob> start_host_job(const boost::asio::any_io_executor& executor, HostJobRequest request,
                                            JobOptions options, HostJobHooks hooks = {}, HostJobSeams seams = {});

}  // namespace quarn
