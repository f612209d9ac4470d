#pragma once
// `quarn login`, `logout` and `whoami`: the account the command-line program acts for.

#include <boost/asio/awaitable.hpp>

#include "cli/grammar/command_line.hpp"
#include "cli/shell/dispatch.hpp"

namespace quarn::cli {

boost::asio::awaitable<CommandResult> run_login(Login options);
boost::asio::awaitable<CommandResult> run_logout();
boost::asio::awaitable<CommandResult> run_whoami();

}  // namespace quarn::cli
