#pragma once
// `quarn cloud portal packages` and `delete-package`: what senders delivered through the portals.

#include <boost/asio/awaitable.hpp>

#include "cli/grammar/family_records.hpp"
#include "cli/shell/dispatch.hpp"
#include "cloud/client.hpp"

namespace quarn::cli::cloudcmd {

boost::asio::awaitable<CommandResult> run_packages(const quarn::cloud::CloudClient& client,
                                                   const cli::portal::Packages& verb, bool json);
boost::asio::awaitable<CommandResult> run_delete_package(const quarn::cloud::CloudClient& client,
                                                         const cli::portal::DeletePackage& verb, bool json);

}  // namespace quarn::cli::cloudcmd
