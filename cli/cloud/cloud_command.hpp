#pragma once
// The `quarn cloud` family: the one hosted-storage client of an invocation, the verb table the
// family's verbs fill, and the family's arm.

#include <boost/asio/awaitable.hpp>

#include "cli/grammar/command_line.hpp"
#include "cli/shell/dispatch.hpp"
#include "cloud/client.hpp"
#include "core/http_stream.hpp"

namespace quarn::cli {

// The invocation's client: the base URL, lane, QUIC switches and budget from `--signal` and the
// environment, `--quic` on top, then the lane of `--http-mode`, else of the saved `cloud_http_mode`.
// Every request asks the dispatcher's token source. Fails only for an `--http-mode` that names no
// lane, before anything is sent.
Result<quarn::cloud::CloudClient> cloud_command_client(const Cloud& args);

// Runs the verb of `args` with the client of cloud_command_client; `json` is the global switch.
boost::asio::awaitable<CommandResult> run_cloud_command(Cloud args, bool json);

// What every lane of the family's clients is built on besides the lane itself (the system's roots
// and the host's own address by default; tests add their authority or pin a host to loopback).
void set_cloud_lane_options(http::StreamClientOptions options);

void install_cloud_command_arm();

}  // namespace quarn::cli
