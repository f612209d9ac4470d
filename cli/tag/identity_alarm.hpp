#pragma once
// The boxed warning that stops a transfer with a person whose identity key no longer matches the
// key pinned for their tag (pure text; the caller prints it), and the end of a transfer that tells
// such a stop from any other failure.

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quarn::cli {

// The box title.
inline constexpr std::string_view IDENTITY_ALARM_TITLE = "quarntag identity alarm";

// The alarm for `tag` (without "@"): `changed` when the person presented a different key, otherwise
// the person presented none although the pin is verified. Starts with a line break, ends without.
std::string tag_identity_alarm(std::string_view tag, bool changed);

// How a transfer with a person ended. `identity_alarm` marks a failure that is the alarm above (or
// the security-code prompt's): nothing more with that person may go on, so a listener stops.
struct PersonTransferEnd {
  Result<void> result;
  bool identity_alarm = false;
};

// The end a raised alarm gives, its text the failure's.
inline PersonTransferEnd identity_alarm_end(std::string text) {
  return {std::unexpected(Error(ErrorKind::Auth, std::move(text))), true};
}

}  // namespace quarn::cli
