#pragma once
// The identity-tag commands' arguments: the connection options of a transfer to a person and the
// tag-name check.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "agent/jobs/tag_transfer.hpp"
#include "cli/grammar/command_line.hpp"
#include "core/error.hpp"

namespace quarn::cli {

// The agent's room wait of a transfer to or from a person, as the --wait default.
inline constexpr std::uint64_t TAG_ROOM_WAIT_SECS = static_cast<std::uint64_t>(quarn::TAG_ROOM_WAIT.count());
inline constexpr std::uint64_t UNLIMITED_WAIT_SECS = 31'536'000;  // what "wait without limit" becomes

// The connection settings of a transfer to or from a person, for the agent's option builder.
struct TagConnectOptions {
  std::string code;
  ConnArgs conn;              // the choices and switches unchanged; `wait` is the effective one
  std::chrono::seconds wait;  // 600 s without --wait; --wait 0 gives UNLIMITED_WAIT_SECS
};
TagConnectOptions tag_connect_options(std::string code, const TagConnArgs& args, const std::string& signal = {});

// The normalised tag name, or the refusal naming the typed name (terminal-safe) and the reason.
Result<std::string> parse_tag_name_arg(std::string_view typed);

}  // namespace quarn::cli
