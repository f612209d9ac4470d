#pragma once
// A receive job: the whole receiving side of one transfer, whatever front end asked for it. It
// establishes the session, has the security code confirmed, runs the receive loop, and after a
// transient failure waits a jittered back-off and connects again to the same peer, resuming what
// was stored. It reports through typed job events and ends on its own cancellation slot.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/catalog/peer_records.hpp"
#include "agent/jobs/selection.hpp"
#include "agent/jobs/transfer_abort.hpp"
#include "agent/report/progress.hpp"
#include "agent/report/usage_flush.hpp"
#include "agent/session/establish.hpp"
#include "agent/session/reconnect.hpp"
#include "agent/session/sas.hpp"
#include "core/error.hpp"
#include "core/jobs/job_handle.hpp"
#include "nat/session_records.hpp"
#include "transport/tls_identity.hpp"

namespace quarn {

// How long the session set-up waits for the peer when the options name no limit.
inline constexpr std::chrono::seconds DEFAULT_PEER_WAIT{30};

// 1 s first delay, 20 s longest, no time budget, 12 attempts.
ReconnectPolicy receive_default_policy();
// What the default becomes at the first resumable connection: a 900 s budget per outage and no
// attempt limit.
ReconnectPolicy receive_resumable_policy();

// What a receive takes and where it puts it.
struct ReceiveTarget {
  SelectMode selection = SelectAll{};
  bool every_file = false;  // an accepted offer: every file, nobody is asked
  std::filesystem::path destination;
  std::optional<std::string> web_seed;  // a one-file receive's web seed
  // Given the catalog's files, an error text when the selection cannot be met (the sender is then
  // told and the attempt ends with it); empty: every selection is met.
  std::function<std::optional<std::string>(const std::vector<FileManifest>&)> check_selection;
  // The job's abort, set by the job: each attempt publishes its session there.
  std::shared_ptr<TransferAbort> abort;
  // Each file once it is stored and verified, in receive order, once for the whole receive (a file
  // finished after a reconnect too); called inline on the receive's task.
  std::function<void(const jobs::FileDone&)> on_file_done;
  // Where the first catalog is listed and a pick is asked: the command line's terminal; empty: the
  // catalog is not listed and a pick takes every file.
  SelectionTerminal terminal;
};

using ReceiveLoopResult = Result<std::vector<std::string>>;
// One receive over one established session: the saved paths in receive order, or the failure.
using ReceiveLoop =
    std::function<boost::asio::awaitable<ReceiveLoopResult>(EstablishedSession, std::shared_ptr<ProgressMeter>)>;

// The product's loop for a target: one sink, one saved selection and one finished-files map for the
// whole receive, so a reconnect resumes. Lines for the user go to `notice` (none: dropped).
ReceiveLoop receive_loop_for(const ReceiveTarget& target, std::function<void(std::string_view)> notice = {});

// The pieces a test replaces; an empty member takes the product's.
struct ReceiveJobSeams {
  std::function<boost::asio::awaitable<Result<EstablishedSession>>(EstablishRequest)> establish;
  std::function<ReceiveLoop(const ReceiveTarget&)> make_loop;
  // The security-code comparison; none: the gate under the request's security with nobody to ask.
  std::function<boost::asio::awaitable<bool>(SasPrompt)> confirm;
  // Whether `confirm` always has someone to ask (a job's own step), so a refusal is the user's.
  bool confirm_asks = false;
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
  RandomU64 random;
  // Starts a connection's usage report against the signalling URL (empty in LAN mode).
  std::function<PendingUsageReport(std::string signal_url, std::string route_label, std::shared_ptr<ProgressMeter>,
                                   std::vector<RungOutcome>)>
      usage;
};

// How a front end's receive session differs from the command line's on the same job: the code is
// asked only on the first connection (a prompt that stops waiting when the connection closes is
// cancelled), attempts from the second on wait at most `retry_wait_cap` for the peer, and every
// successful connection chooses the policy anew, `long_policy` for a peer that comes back.
struct SessionReceiveRules {
  bool confirm_first_only = false;
  std::optional<std::chrono::milliseconds> retry_wait_cap;
  std::optional<ReconnectPolicy> long_policy;
  // Each connection as it is reached, before the code is compared.
  std::function<void(const EstablishedSession&)> on_connected;
  // Waits for the comparison while watching the connection; empty: confirm_while_open.
  std::function<boost::asio::awaitable<Result<bool>>(boost::asio::awaitable<bool>, const DataConn*)> confirm_gate;
};

struct ReceiveJobRequest {
  std::string room_code;
  ConnectOptions options;
  std::string signal_url;
  TlsIdentity identity;
  ReconnectPolicy policy = receive_default_policy();
  ReceiveTarget target;
  std::shared_ptr<ProgressMeter> progress;  // none: the job makes its own
  // How the job is cancelled (Ctrl-C, a request); none: it has one of its own that nobody raises.
  std::shared_ptr<TransferAbort> abort;
  // Closes the connection after the last file: a process that lives on (a daemon, a test) must
  // not keep the finished session's streams waiting. A program that exits right after leaves it.
  bool close_when_done = false;
  SessionReceiveRules rules;  // the command line's: all empty
};

struct ReceiveOutcome {
  std::vector<std::string> files;
  PendingUsageReport usage;  // the successful connection's report, for the caller to flush
};

// The whole receive: the received files, or the failure that ended it. Connection events go to
// `reporter`; a cancelled abort ends the job instead of another attempt.
boost::asio::awaitable<Result<ReceiveOutcome>> run_receive_job(ReceiveJobRequest request, ReceiveJobSeams seams,
                                                               std::shared_ptr<jobs::JobReporter> reporter);

}  // namespace quarn
