#pragma once
// What the verbs of `quarn tag` share: the client every verb receives, the conversion of the
// client's errors into the command's error, and line padding by characters.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/grammar/family_records.hpp"
#include "cli/shell/dispatch.hpp"
#include "tag/client.hpp"
#include "tag/records.hpp"

namespace quarn::cli::tagcmd {

namespace asio = boost::asio;

// The family's own texts: a hub error worded by tag_directory_missing, its kind kept.
Error tag_failure(const quarn::tag::TagError& error);
inline CommandResult failed(const quarn::tag::TagError& error) { return std::unexpected(tag_failure(error)); }

// `text` and spaces up to `width` characters (code points); longer text is left whole.
std::string pad_right(std::string_view text, std::size_t width);
// Spaces and `text`, right-aligned in `width` characters.
std::string pad_left(std::string_view text, std::size_t width);

asio::awaitable<CommandResult> run_me(const quarn::tag::TagClient& c);
asio::awaitable<CommandResult> run_suggest(const quarn::tag::TagClient& c, const cli::tag::Suggest& verb);
asio::awaitable<CommandResult> run_check(const quarn::tag::TagClient& c, const cli::tag::Check& verb);
asio::awaitable<CommandResult> run_claim(const quarn::tag::TagClient& c, const cli::tag::Claim& verb);
asio::awaitable<CommandResult> run_set_enabled(const quarn::tag::TagClient& c, bool enabled);

asio::awaitable<CommandResult> run_msg(const quarn::tag::TagClient& c, const cli::tag::Msg& verb);
asio::awaitable<CommandResult> run_log(const quarn::tag::TagClient& c, const cli::tag::Log& verb);

CommandResult run_pins(const cli::tag::Pins& verb);

// One incoming offer as its JSON event, or as one line and an expiry line for a human.
void print_incoming_offer(const quarn::tag::IncomingOffer& offer);
asio::awaitable<CommandResult> run_offers_command(const quarn::tag::TagClient& c, const cli::tag::Offers& verb,
                                                 const std::string& signal_url, CommandContext& ctx);

// This account's identity seed, made when there is none, as the process's seed; on failure the
// earlier seed stays.
asio::awaitable<Result<void>> install_identity_key();
// Checks the sender's key against the pin, accepts `offer` at the hub and receives it into `out`
// (the Downloads folder without one).
asio::awaitable<CommandResult> accept_tag_offer(const quarn::tag::IncomingOffer& offer,
                                                std::optional<std::filesystem::path> out, const TagConnArgs& conn,
                                                const quarn::tag::TagClient& c, const std::string& signal_url,
                                                CommandContext& ctx);

asio::awaitable<CommandResult> run_contacts_command(const quarn::tag::TagClient& c, const cli::tag::Contacts& verb);

// The lines of a message body: split at line breaks (a CR before one goes with it), a last line
// only when text follows the last break.
std::vector<std::string> body_lines(std::string_view body);

}  // namespace quarn::cli::tagcmd
