#pragma once
// What the verbs of `quarn cloud` share: the verb table, the conversion of the client's errors into
// the command's error with the kind the error event reports, and the verbs built here.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "cli/grammar/family_records.hpp"
#include "cli/shell/dispatch.hpp"
#include "cloud/client.hpp"
#include "cloud/error.hpp"
#include "core/proto.hpp"

namespace quarn::cli::cloudcmd {

namespace asio = boost::asio;
using quarn::cloud::CloudClient;
using quarn::cloud::CloudError;

// One verb's handler: its parsed record (the alternative of `CloudCommand` it was registered for),
// the invocation's client and the --json switch.
using CloudVerb = std::function<asio::awaitable<CommandResult>(const CloudCommand& command, const CloudClient& client,
                                                               bool json)>;

// The position of a verb record in `CloudCommand`.
template <class V>
constexpr std::size_t cloud_verb_index() {
  constexpr std::size_t i = cli::detail::index_in<V>(static_cast<CloudCommand*>(nullptr));
  static_assert(i < std::variant_size_v<CloudCommand>, "not a cloud verb record");
  return i;
}

// Replaces the handler of the verb at `index` in `CloudCommand`; an empty function removes it.
void register_cloud_verb(std::size_t index, CloudVerb verb);
template <class V>
void register_cloud_verb(CloudVerb verb) {
  register_cloud_verb(cloud_verb_index<V>(), std::move(verb));
}
CloudVerb cloud_verb(std::size_t index);
// "status", "ls", ... by position in `CloudCommand`.
std::string_view cloud_verb_name(std::size_t index);

// The kind the error event names: not signed in is AuthRequired, a quota or traffic refusal
// PlanLimit, a request that never got its answer or a 503 ConnectionLost, a 429 or a hub that stayed
// busy past the retry window RateLimited, anything else Unknown. Read from the error's variant,
// status and kind, never from its text.
WireErrorKind cloud_wire_kind(const CloudError& error);

// The command's error: the client error's text, the hub's words in it made safe for the terminal
// (`extra` appended), with its kind and the wire kind above.
Error cloud_failure(const CloudError& error, std::string_view extra = {});
inline CommandResult failed(const CloudError& error, std::string_view extra = {}) {
  return std::unexpected(cloud_failure(error, extra));
}

// "unlimited" for 0, else format_size.
std::string format_limit(std::uint64_t bytes);

asio::awaitable<CommandResult> run_status(const CloudClient& client, bool json);
asio::awaitable<CommandResult> run_ls(const CloudClient& client, const cli::cloud::Ls& verb, bool json);
asio::awaitable<CommandResult> run_mkdir(const CloudClient& client, const cli::cloud::Mkdir& verb, bool json);
asio::awaitable<CommandResult> run_rm(const CloudClient& client, const cli::cloud::Rm& verb, bool json);

// `mv` and `cp`: one request to the hub's move or copy route.
enum class Transfer { Move, Copy };
struct MoveOrCopy {
  Transfer op = Transfer::Move;
  std::string from, to;
  bool dir = false, overwrite = false;
};
asio::awaitable<CommandResult> run_move_or_copy(const CloudClient& client, MoveOrCopy verb, bool json);

// The verbs above in the table.
void install_file_verbs();

}  // namespace quarn::cli::cloudcmd
