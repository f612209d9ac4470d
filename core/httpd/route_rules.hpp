#pragma once
// The words a route row is written in: its method and the body the table reads before the handler
// runs. Free of Beast, so route lists can be read without it.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quarn::httpd {

enum class Method : std::uint8_t { Get, Post, Put, Patch, Delete };
std::string_view method_name(Method m);

// What the table reads before the handler runs. Handlers of other bodies (uploads, streams) read
// them themselves.
enum class BodyRule : std::uint8_t {
  None,
  Json,            // a whole JSON body, refused before the handler when it cannot be read
  JsonIfDeclared,  // as Json when the request declares a content type; without one, no body
  Text,            // a whole UTF-8 text body, whatever its content type
  Bytes,           // a whole body of any bytes, whatever its content type
  Stream,          // nothing: the handler streams the body itself, without the cap (NO_BODY_LIMIT)
};

// The cap on a whole JSON or text body.
inline constexpr std::size_t WHOLE_BODY_LIMIT = 2 * 1024 * 1024;
// The limit a streamed body is read with when its route lifts the cap.
inline constexpr std::uint64_t NO_BODY_LIMIT = UINT64_MAX;

}  // namespace quarn::httpd
