#pragma once
// `quarn diagnostics`: how much the local diagnostics ledger holds, and deleting it.

#include <expected>
#include <string>

#include "cli/grammar/command_line.hpp"
#include "cli/shell/output.hpp"
#include "core/error.hpp"

namespace quarn::cli {

Result<void> run_diag_command(const DiagnosticsCommand& command, Output out);

}  // namespace quarn::cli
