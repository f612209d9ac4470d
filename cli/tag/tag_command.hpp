#pragma once
// The `quarn tag` family: its arm, the profile-key fetch the dispatcher runs before a command of a
// sealed profile, and the identity-tag services the transfer commands read.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "cli/grammar/family_records.hpp"
#include "cli/shell/dispatch.hpp"

namespace quarn::cli {

// Runs one verb against the tag service named by `signal_url` (or QUARN_TAG_URL).
boost::asio::awaitable<CommandResult> run_tag_command(TagCommand command, std::string signal_url, CommandContext& ctx);

// Unlocks (or seals) the active account's profile with its key: the one kept from an earlier start,
// else the tag service's. Not signed in and a hub without a tag service are no failures.
boost::asio::awaitable<Result<void>> fetch_profile_key(std::string signal_url);

// The tag arm, the profile-key fetch and the pin and offer services of the transfer commands.
void install_tag_command_arm();

}  // namespace quarn::cli
