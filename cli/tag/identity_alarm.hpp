#pragma once
// The boxed warning that stops a transfer with a person whose identity key no longer matches the
// key pinned for their tag. Pure text; the caller prints it.

#include <string>
#include <string_view>

namespace quarn::cli {

// The box title; other commands find an alarm inside an error text by it.
inline constexpr std::string_view IDENTITY_ALARM_TITLE = "quarntag identity alarm";

// The alarm for `tag` (without "@"): `changed` when the person presented a different key, otherwise
// the person presented none although the pin is verified. Starts with a line break, ends without.
std::string tag_identity_alarm(std::string_view tag, bool changed);

}  // namespace quarn::cli
