#pragma once
// The receiving commands: `recv`, and the receive of an identity-tag offer that the tag commands
// accepted. Both run the same driver: establish the session, have the security code confirmed,
// run the receive loop, and after a transient failure wait a jittered back-off and connect again
// to the same peer, resuming what was stored.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/jobs/receive_job.hpp"
#include "agent/jobs/selection.hpp"
#include "agent/report/progress.hpp"
#include "agent/report/usage_flush.hpp"
#include "agent/session/establish.hpp"
#include "agent/session/reconnect.hpp"
#include "agent/session/sas.hpp"
#include "cli/grammar/command_line.hpp"
#include "cli/shell/dispatch.hpp"
#include "cli/shell/output.hpp"
#include "cli/shell/progress_line.hpp"
#include "cli/tag/identity_alarm.hpp"
#include "core/error.hpp"
#include "core/settings/settings.hpp"
#include "nat/session_records.hpp"
#include "transport/tls_identity.hpp"

namespace quarn::cli {

using quarn::DEFAULT_PEER_WAIT;
using quarn::receive_default_policy;
using quarn::receive_resumable_policy;
using quarn::ReceiveTarget;

// `--pick` beats `--files`, which beats every file; `--all` changes nothing.
SelectMode recv_selection(const Recv& args);
// `--out`, else the settings' `out_dir` (when not blank), else the default download folder; an error
// when there is none of them.
Result<std::filesystem::path> recv_destination(const Recv& args, const std::optional<AppSettings>& settings = {});

// The refusal of a `--files` list that names an index past the `offered` files: the message names the
// valid range. None for any other selection, or when every index is offered.
std::optional<std::string> listed_out_of_range(const SelectMode& selection, std::size_t offered);

using quarn::ReceiveLoop;
using quarn::ReceiveLoopResult;

// The offered files listed on standard error and a pick's answer read from standard input.
SelectionTerminal stdio_selection_terminal();

// The product's loop for a target: the receive job's loop, its lines for the user and the listing of
// the offered files on standard error, a pick asked on the terminal, and a `--files` index past the
// catalog refused as a usage error (set on `usage`).
ReceiveLoop cli_receive_loop_for(const ReceiveTarget& target, UsageMark usage);

// The pieces a test replaces; an empty member takes the product's. The receive job's own, plus the
// command line's usage flush, status lines and progress printer.
struct ReceiveSeams : quarn::ReceiveJobSeams {
  std::function<boost::asio::awaitable<void>(PendingUsageReport)> flush_usage;
  std::function<void(const ConnStatus&)> report;
  // Starts the progress printer on the record with its label and gives the call that stops it.
  std::function<std::function<void()>(boost::asio::any_io_executor, std::shared_ptr<const ProgressMeter>,
                                      std::string label)>
      printer;
};
// Process-wide seams the two commands use (tests); members left empty take the product's.
void set_receive_seams(ReceiveSeams seams);

struct ReceiveRequest {
  std::string room_code;
  ConnectOptions options;
  std::string signal_url;
  TlsIdentity identity;
  ReconnectPolicy policy = receive_default_policy();
  ReceiveTarget target;
  std::shared_ptr<ProgressMeter> progress;
  // The command's job: Ctrl-C cancels it.
  std::shared_ptr<TransferAbort> abort;
  // The command's output mode, and the mark a refused selection sets.
  Output out;
  UsageMark usage;
  // The question the job puts its security code to, under the level and switch of `options`;
  // none: nobody, so a code that must be confirmed stops the receive.
  SasHandler ask;
};

// `seams` with each empty member taken from the process-wide seams, else the product's (which print
// in the mode `out` and set `usage` on a usage error). The second form confirms the codes with
// `request`'s question when no seam does.
ReceiveSeams filled_receive_seams(ReceiveSeams seams, Output out, UsageMark usage);
ReceiveSeams filled_receive_seams(ReceiveSeams seams, Output out, UsageMark usage, const ReceiveRequest& request);

using quarn::ReceiveOutcome;

// The received files, or the failure that ended the receive.
boost::asio::awaitable<Result<ReceiveOutcome>> receive_with_reconnect(ReceiveRequest request, ReceiveSeams seams = {});

// The `recv` command over the dispatcher's context (the transfer set-up has run).
boost::asio::awaitable<CommandResult> run_recv(CommandContext& ctx);

// An offer from a person that the tag commands accepted.
struct AcceptedOffer {
  std::string room_code;
  std::string from_tag;  // the sender's tag name, without "@"
  std::string offer_id;
};
// The receive of an accepted offer under the command's security; an identity alarm the prompt
// raised is its end. `ask` as in ReceiveRequest.
boost::asio::awaitable<PersonTransferEnd> receive_tag_offer(AcceptedOffer offer, std::filesystem::path destination,
                                                            ConnArgs conn, TlsIdentity identity, Output out,
                                                            SecurityOptions security, SasHandler ask = {});

// Registers the `recv` arm with the dispatcher.
void install_receive_command_arm();

}  // namespace quarn::cli
