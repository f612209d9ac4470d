#pragma once
// The outermost shell of `quarn`: the worker thread with its 8 MiB stack, the one-time process
// set-up, the asynchronous runtime, and the exit status of the command's outcome.
//
// Exit statuses: 0 success (and help/version), 1 failure, 2 command line refused, 3 version
// mismatch, 101 internal fault.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/shell/dispatch.hpp"
#include "cli/shell/output.hpp"
#include "core/auth/token_store.hpp"
#include "core/error.hpp"
#include "transport/tls_init.hpp"

namespace quarn::cli {

inline constexpr int EXIT_FAILURE_STATUS = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_VERSION_MISMATCH = 3;
inline constexpr int EXIT_INTERNAL_FAULT = 101;
inline constexpr std::size_t WORKER_STACK_BYTES = 8 * 1024 * 1024;

// The process entry: runs cli_main on the worker thread and gives the status to exit with.
int quarn_main(int argc, char** argv);

// On the worker thread: set-up, runtime, command. Returns on success; ends the process itself
// with the parser's status or the failure's.
void cli_main(std::vector<std::string> args);

// Writes "quarn: error: {message}" to standard error and, under --json, the error event to
// standard output (kind "Usage" when the command set its usage mark, "PeerCancelled" for a
// cancellation); gives 2 after the usage mark, 3 when the error's wire kind is a version mismatch,
// else 1.
int report_failure(const Error& error, Output out, const UsageMark& usage);

// The process set-up the daemon shares: the TLS libraries, and the stored sign-in's account.
using quarn::init_tls_libraries;
using quarn::auth::open_stored_account;

}  // namespace quarn::cli
