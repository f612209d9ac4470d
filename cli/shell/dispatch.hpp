#pragma once
// The command dispatcher of `quarn`: parses the command line, applies the global options, unlocks
// a sealed profile when it can, prepares the process-wide transfer settings for the commands that
// open a transfer session and runs the command's arm. Arms register in a table by command.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/session/sas.hpp"
#include "cli/grammar/command_line.hpp"
#include "cli/grammar/parse.hpp"
#include "cli/shell/output.hpp"
#include "core/error.hpp"
#include "core/settings/settings.hpp"
#include "transport/tls_identity.hpp"

namespace quarn::cli {

// A command's outcome: success or the one error the entry prints; its kind, and the peer's wire
// kind when it is the peer's report, travel with it to the exit status.
using CommandResult = Result<void>;

// The mark a command sets when its failure is the user's request that cannot be met (a refused
// code, hub URL or path, or a usage error found only once the peer's offer was known): the program
// then ends with status 2 and the error event's kind "Usage". One per invocation; copies share it,
// so a check deep in the receive can set it for the command that runs the receive.
class UsageMark {
 public:
  void set(bool failed = true) const { failed_->store(failed); }
  bool is_set() const { return failed_->load(); }
  // Sets the mark and gives `error` as the command's failure.
  std::unexpected<Error> failure(Error error) const {
    set();
    return std::unexpected(std::move(error));
  }

 private:
  std::shared_ptr<std::atomic<bool>> failed_ = std::make_shared<std::atomic<bool>>(false);
};

struct CommandContext {
  Cli cli;
  std::optional<AppSettings> settings;  // loaded by the transfer set-up only
  std::optional<TlsIdentity> identity;  // the session's certificate, transfer set-up only
  UsageMark usage;
  // The question each of the command's jobs puts its security code to, transfer set-up only; none:
  // nobody, so a code that must be confirmed stops the transfer.
  SasHandler ask;
  // The level and switch every job of the command runs under, chosen by the transfer set-up from
  // the flags and the settings (the standard level without the switch before it).
  SecurityOptions security;

  // The output mode the command line chose.
  Output out() const { return Output(cli.json); }
};

using CommandArm = std::function<boost::asio::awaitable<CommandResult>(CommandContext&)>;

namespace detail {
template <class T, class... Ts>
constexpr std::size_t index_in(std::variant<Ts...>*) {
  std::size_t i = 0;
  (void)((std::is_same_v<T, Ts> ? false : (++i, true)) && ...);
  return i;
}
}  // namespace detail

// The position of a command record in `Command` (its declaration order).
template <class C>
constexpr std::size_t command_index() {
  constexpr std::size_t i = detail::index_in<C>(static_cast<Command*>(nullptr));
  static_assert(i < std::variant_size_v<Command>, "not a command record");
  return i;
}

// "send", "egress-check", ... by position.
std::string_view command_name(std::size_t index);
// send, batch, recv and tag run the transfer set-up before their arm.
bool needs_transfer_setup(std::size_t index);

// Replaces the arm of one command; an empty function removes it.
void register_command_arm(std::size_t index, CommandArm arm);
template <class C>
void register_command_arm(CommandArm arm) {
  register_command_arm(command_index<C>(), std::move(arm));
}
void clear_command_arms();

// Registers the arms this program is built with (called once by the entry).
void install_command_arms();

// Services the dispatcher calls that live elsewhere. An empty member means the built-in default.
struct DispatchServices {
  // Fetches the profile key from the key service at this signalling URL and unseals the profile.
  std::function<boost::asio::awaitable<Result<void>>(std::string signal_url)> fetch_profile_key;
  // The unlock's time-out: completes after the duration (tests complete it at once).
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  // The terminal's question for a command's security codes; the argument is --yes.
  std::function<SasHandler(bool assume_yes)> sas_question;
  // A fresh access token of the signed-in account (default: the sign-in client's).
  std::function<boost::asio::awaitable<Result<std::string>>()> access_token;
};
// Replaces all of them (tests); the single setters below replace one and leave the others.
void set_dispatch_services(DispatchServices services);
DispatchServices dispatch_services();
void set_profile_key_fetch(decltype(DispatchServices::fetch_profile_key) fetch);
void set_sas_question(decltype(DispatchServices::sas_question) question);

inline constexpr std::chrono::milliseconds PROFILE_UNLOCK_TIMEOUT{5000};

// The hub whose key service holds the active account's profile key: the seal marker's, else the
// profile metadata's, else the built-in one.
std::string profile_signal_url();
// The same without the built-in fallback: none when the profile records no hub.
std::optional<std::string> recorded_signal_url();

// A command that ran: its result, and what reporting a failure needs.
struct CommandEnding {
  CommandResult result;
  Output out;
  UsageMark usage;
};

// Help, version and refused command lines end the program with ParseExit; anything else with
// the command's ending.
using DispatchOutcome = std::variant<ParseExit, CommandEnding>;
boost::asio::awaitable<DispatchOutcome> run_command(std::vector<std::string> args);

// The steps of run_command, for callers that have parsed already.
boost::asio::awaitable<void> unlock_profile();
boost::asio::awaitable<CommandResult> transfer_setup(CommandContext& ctx);

}  // namespace quarn::cli
