#pragma once
// The sending commands of `quarn`: `send` offers files to one receiver, `batch` runs a queue of
// such sends one after the other, `code` prints a fresh room code. Both senders hand their files
// to the agent's reconnecting send driver with a progress printer running beside it.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/jobs/send_ladder.hpp"
#include "cli/commands/connect_options.hpp"
#include "cli/commands/web_seeds.hpp"
#include "cli/grammar/command_line.hpp"
#include "cli/shell/dispatch.hpp"
#include "core/error.hpp"
#include "transport/tls_identity.hpp"

namespace quarn::cli {

// What the sending commands call that lives elsewhere; an empty member means the product's.
struct SendServices {
  std::function<boost::asio::awaitable<Result<void>>(SendLadderArgs)> ladder;  // reconnect_ladder
  OpenStorageIntegration open_integration;  // the saved integrations unless replaced
};
// Replaces them all (tests); `send_services` gives the current ones with the defaults filled in.
void set_send_services(SendServices services);
SendServices send_services();

// The connection step of the send driver: session establishment against `signal_url` with these
// options, the request's room hold as the wait for the peer, its preferred route and pinned
// fingerprint, in the sending role.
EstablishFn send_establish(quarn::ConnectOptions options, std::string signal_url, TlsIdentity identity);

// --compress when it names a codec (with --compress-level), else QUARN_COMPRESS.
CompressionChoice compression_choice(const ConnArgs& args);

// One run of the send driver: a fresh progress record and printer (labelled `printer_label`), the
// connection options built now, the driver, the printer stopped whatever the outcome. `web_seeds`
// is the offer's table of copies.
struct SendDriverRun {
  Result<void> result;
  std::shared_ptr<ProgressMeter> progress;
};
boost::asio::awaitable<SendDriverRun> run_send_driver(const CommandContext& ctx, const ConnArgs& conn,
                                                      std::string room_code, std::vector<std::string> paths,
                                                      std::string printer_label, WebSeedTable web_seeds = {});

boost::asio::awaitable<CommandResult> run_send(const CommandContext& ctx, const Send& send);
boost::asio::awaitable<CommandResult> run_batch(const CommandContext& ctx, const Batch& batch);
// Writes a fresh code (twelve words with --words, else 30 base32 characters) to standard output.
CommandResult run_code(const Code& code);

// Registers send, batch and code with the dispatcher.
void install_send_command_arms();

}  // namespace quarn::cli
