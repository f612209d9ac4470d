/*
 * Settles one effective wait for a transfer to a person, stored in the connection arguments and
 * again as a duration, and checks typed tag names through normalize_tag.
 */
#include "cli/shell/tag_args.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "core/display_text.hpp"
#include "core/tag.hpp"

namespace quarn::cli {

TagConnectOptions tag_connect_options(std::string code, const TagConnArgs& args, const std::string& signal) {
  TagConnectOptions out{std::move(code), tag_conn_args_into_conn_args(args, signal), std::chrono::seconds(0)};
  std::uint64_t secs = args.wait.value_or(TAG_ROOM_WAIT_SECS);
  if (secs == 0) secs = UNLIMITED_WAIT_SECS;
  out.conn.wait = secs;
  // The cap at 2^40 keeps the signed cast in range: 31536000 passes unchanged, while 2^63 would
  // otherwise turn negative.
  out.wait = std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(secs, 1ull << 40)));
  return out;
}

Result<std::string> parse_tag_name_arg(std::string_view typed) {
  auto name = normalize_tag(typed);
  if (name) return *name;
  return fail(ErrorKind::Invalid,
              fmt::format("'{}' is not a valid @tag ({}) — 3-32 characters, a-z 0-9 _, starting with a letter",
                          escape_unsafe_chars(typed), name.error().message));
}

}  // namespace quarn::cli
