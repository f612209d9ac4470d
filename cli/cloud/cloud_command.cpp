/*
 * Routes a parsed `quarn cloud` command to its handler through a table indexed by the command's
 * position in the CloudCommand variant. install_cloud_command_arm has to run first: it fills the
 * table and registers the arm. Each run then builds a client, looks up the handler and awaits it,
 * and an empty slot ends in a "not available in this build" error. The table and the lane options
 * are shared by the whole process, each behind its own mutex, and are copied out under the lock,
 * so neither lock is held while a verb runs.
 */
#include "cli/cloud/cloud_command.hpp"

#include <array>
#include <mutex>
#include <utility>
#include <variant>

#include <fmt/core.h>

#include "cli/cloud/cloud_verbs.hpp"
#include "cli/cloud/sharing_verbs.hpp"
#include "cli/cloud/speedtest_verb.hpp"
#include "cli/cloud/transfer_verbs.hpp"
#include "cli/shell/output.hpp"
#include "cloud/request.hpp"
#include "core/display_text.hpp"
#include "core/settings/settings.hpp"

namespace quarn::cli {

namespace cloudcmd {

namespace {

// Must follow the order of the alternatives in CloudCommand. One name too many fails to compile,
// but a missing one only leaves an empty name at the end, and a swapped pair goes unnoticed.
constexpr std::array<std::string_view, std::variant_size_v<CloudCommand>> VERB_NAMES = {
    "status", "ls", "up", "down", "rm", "mkdir", "mv", "cp", "share", "shares", "edit-share", "unshare", "portal",
    "brand", "speedtest"};

std::mutex g_verbs_mutex;
std::array<CloudVerb, std::variant_size_v<CloudCommand>> g_verbs;

}  // namespace

void register_cloud_verb(std::size_t index, CloudVerb verb) {
  // An index past the variant is dropped silently; the caller gets no sign of it.
  if (index >= g_verbs.size()) return;
  std::lock_guard lock(g_verbs_mutex);
  g_verbs[index] = std::move(verb);
}

// Returns a copy, so replacing the slot later does not disturb a handler already taken. An index
// out of range and an unfilled slot both give an empty function, which callers must test before
// calling.
CloudVerb cloud_verb(std::size_t index) {
  if (index >= g_verbs.size()) return nullptr;
  std::lock_guard lock(g_verbs_mutex);
  return g_verbs[index];
}

std::string_view cloud_verb_name(std::size_t index) { return index < VERB_NAMES.size() ? VERB_NAMES[index] : ""; }

// The order of the tests matters: variant, then busy, then status, then kind. A busy hub that
// answered 503 is RateLimited, while a plain 503 is ConnectionLost.
WireErrorKind cloud_wire_kind(const CloudError& error) {
  switch (error.variant) {
    case CloudError::Variant::NotSignedIn: return WireErrorKind::AuthRequired;
    case CloudError::Variant::StorageQuota:
    case CloudError::Variant::TrafficLimit: return WireErrorKind::PlanLimit;
    case CloudError::Variant::Message: break;
  }
  // A refusal is the hub's answer, whatever its words say; only a busy hub, or one that says it is
  // unavailable for now (its database down), is worth trying again: the latter as a hub out of reach.
  if (error.busy) return WireErrorKind::RateLimited;
  // With a status present the error's kind is not looked at: a 404 gives Unknown even if the kind
  // were Timeout.
  if (const auto status = quarn::cloud::cloud_error_status(error)) {
    if (*status == 429) return WireErrorKind::RateLimited;
    return *status == 503 ? WireErrorKind::ConnectionLost : WireErrorKind::Unknown;
  }
  switch (error.kind) {
    case ErrorKind::Io:
    case ErrorKind::Timeout:
    case ErrorKind::Closed:
    case ErrorKind::Unreachable:
    case ErrorKind::ConnectionLost: return WireErrorKind::ConnectionLost;
    default: return WireErrorKind::Unknown;
  }
}

// `extra` is appended after the escaping and reaches the terminal as it is, so it must not carry
// text from the hub.
Error cloud_failure(const CloudError& error, std::string_view extra) {
  return Error(error.kind, cloud_wire_kind(error), escape_unsafe_chars(error.display()) + std::string(extra));
}

}  // namespace cloudcmd

namespace {

namespace asio = boost::asio;

std::mutex g_lane_mutex;
http::StreamClientOptions g_lane_options;

http::StreamClientOptions lane_options() {
  std::lock_guard lock(g_lane_mutex);
  return g_lane_options;
}

CommandResult verb_not_built(std::size_t index) {
  return std::unexpected(Error(ErrorKind::Other, WireErrorKind::Unknown,
                               fmt::format("`quarn cloud {}` is not available in this build",
                                           cloudcmd::cloud_verb_name(index))));
}

}  // namespace

// Reaches only clients built afterwards; cloud_command_client takes its own copy of the options.
void set_cloud_lane_options(http::StreamClientOptions options) {
  std::lock_guard lock(g_lane_mutex);
  g_lane_options = std::move(options);
}

Result<quarn::cloud::CloudClient> cloud_command_client(const Cloud& args) {
  quarn::cloud::CloudClient client = quarn::cloud::new_cloud_client(args.signal, lane_options());
  // The flag can only turn QUIC on; without it the choice made by new_cloud_client stands.
  if (args.quic) client.quic = true;
  client.token = []() { return dispatch_services().access_token(); };
  client.notice = [](std::string_view text) { write_stderr(fmt::format("quarn: {}\n", text)); };
  if (args.http_mode) {
    const auto mode = quarn::cloud::parse_cloud_http_mode(*args.http_mode);
    if (!mode)
      return std::unexpected(Error(ErrorKind::Invalid, WireErrorKind::Unknown,
                                   fmt::format("--http-mode '{}': expected auto, h2-adaptive or http1", *args.http_mode)));
    quarn::cloud::set_http_mode(client, *mode);
  } else if (const auto saved = load_settings().cloud_http_mode) {
    // A saved value that names no lane is ignored, unlike a bad `--http-mode`, so an odd settings
    // file does not block the command. With the flag given, the settings are not read for this at
    // all.
    if (const auto mode = quarn::cloud::parse_cloud_http_mode(*saved)) quarn::cloud::set_http_mode(client, *mode);
  }
  return client;
}

// Takes `args` by value because the verb gets references to the command and the client; both stay
// in this frame until the verb is done. The client is built before the lookup, so a bad
// `--http-mode` is reported even for a verb that has no handler.
asio::awaitable<CommandResult> run_cloud_command(Cloud args, bool json) {
  auto client = cloud_command_client(args);
  if (!client) co_return std::unexpected(std::move(client.error()));
  const std::size_t index = args.command.index();
  const cloudcmd::CloudVerb verb = cloudcmd::cloud_verb(index);
  if (!verb) co_return verb_not_built(index);
  co_return co_await verb(args.command, *client, json);
}

void install_cloud_command_arm() {
  cloudcmd::install_file_verbs();
  cloudcmd::install_share_verbs();
  cloudcmd::install_portal_verbs();
  cloudcmd::install_brand_verbs();
  cloudcmd::install_transfer_verbs();
  cloudcmd::install_speedtest_verb();
  register_command_arm<Cloud>([](CommandContext& ctx) -> asio::awaitable<CommandResult> {
    // A copy, so the parsed command in the context is still whole after `args` is moved on.
    Cloud args = std::get<Cloud>(ctx.cli.command);
    const bool json = ctx.cli.json;
    co_return co_await run_cloud_command(std::move(args), json);
  });
}

}  // namespace quarn::cli
