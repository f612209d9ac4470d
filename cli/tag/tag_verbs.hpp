#pragma once
// What the verbs of `quarn tag` share: the client every verb receives, the conversion of the
// client's errors into the command's error, and line padding by characters.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/grammar/family_records.hpp"
#include "cli/shell/dispatch.hpp"
#include "cli/shell/output.hpp"
#include "cli/tag/identity_alarm.hpp"
#include "cli/tag/person_seams.hpp"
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

// The verbs print in the invocation's output mode `out`.
asio::awaitable<CommandResult> run_me(const quarn::tag::TagClient& c, Output out);
asio::awaitable<CommandResult> run_suggest(const quarn::tag::TagClient& c, const cli::tag::Suggest& verb, Output out);
asio::awaitable<CommandResult> run_check(const quarn::tag::TagClient& c, const cli::tag::Check& verb, Output out);
asio::awaitable<CommandResult> run_claim(const quarn::tag::TagClient& c, const cli::tag::Claim& verb, Output out);
asio::awaitable<CommandResult> run_set_enabled(const quarn::tag::TagClient& c, bool enabled, Output out);

asio::awaitable<CommandResult> run_msg(const quarn::tag::TagClient& c, const cli::tag::Msg& verb, Output out);
asio::awaitable<CommandResult> run_log(const quarn::tag::TagClient& c, const cli::tag::Log& verb, Output out);

CommandResult run_pins(const cli::tag::Pins& verb, Output out);

// One incoming offer as its JSON event, or as one line and an expiry line for a human.
void print_incoming_offer(const quarn::tag::IncomingOffer& offer, Output out);
asio::awaitable<CommandResult> run_offers_command(const quarn::tag::TagClient& c, const cli::tag::Offers& verb,
                                                 const std::string& signal_url, CommandContext& ctx);

// This account's identity seed, made when there is none, as the process's seed; on failure the
// earlier seed stays.
asio::awaitable<Result<void>> install_identity_key();
// Checks the sender's key against the pin, accepts `offer` at the hub and receives it into `out`
// (the Downloads folder without one); a key that no longer matches its pin is an identity alarm.
asio::awaitable<PersonTransferEnd> accept_tag_offer(const quarn::tag::IncomingOffer& offer,
                                                    std::optional<std::filesystem::path> out, const TagConnArgs& conn,
                                                    const quarn::tag::TagClient& c, const std::string& signal_url,
                                                    CommandContext& ctx);

// `quarn tag send`: the offer to a person, the wait for their answer and the transfer.
asio::awaitable<CommandResult> tag_send_to_person(const cli::tag::Send& verb, const quarn::tag::TagClient& c,
                                                  const std::string& signal_url, CommandContext& ctx);
// The sender's wait on the person's answer: the room the hub minted, or the text that ends the send.
asio::awaitable<Result<std::string>> wait_for_answer(const quarn::tag::TagClient& c, std::string offer_id,
                                                     std::string handle, std::optional<PersonInbox> inbox);
// The bytes of the regular files below `folder`, links not followed; saturates; 0 when unlistable.
std::uint64_t folder_size(const std::filesystem::path& folder);

// What the listener hands over with each incoming offer; the finished set lives as long as it runs.
struct ListenerOffer {
  std::shared_ptr<std::set<std::string>> finished;
  bool auto_accept = false;
  bool assume_yes = false;
  std::filesystem::path out;
  TagConnArgs conn;
  const quarn::tag::TagClient* client = nullptr;
  std::string signal_url;
  CommandContext* ctx = nullptr;
};
// Shows an offer once and receives it when it may be received unattended; an error (an identity
// alarm) stops the listener.
asio::awaitable<Result<void>> handle_listener_offer(const quarn::tag::IncomingOffer& offer, const ListenerOffer& l);
asio::awaitable<CommandResult> run_listen(const quarn::tag::TagClient& c, const cli::tag::Listen& verb,
                                          const std::string& signal_url, CommandContext& ctx);

asio::awaitable<CommandResult> run_contacts_command(const quarn::tag::TagClient& c, const cli::tag::Contacts& verb,
                                                    Output out);

// The lines of a message body: split at line breaks (a CR before one goes with it), a last line
// only when text follows the last break.
std::vector<std::string> body_lines(std::string_view body);

}  // namespace quarn::cli::tagcmd
