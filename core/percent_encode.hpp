#pragma once
// Putting user text into a URL: paths and query values keep their "/" readable, route segments
// (tokens, ids, handles) encode it too so one value can never reach another route.

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quarn {

// Every byte but the ASCII letters, the digits and "-._~/" becomes "%XX" (upper-case hex): a space
// gives %20, "ü" gives %C3%BC, "&" and "=" give %26 and %3D.
std::string percent_encode_path(std::string_view text);

// The same with "/" encoded as %2F; "", "." and ".." fail (kind Invalid) since they would name
// the route itself or its parent.
Result<std::string> percent_encode_segment(std::string_view text);

}  // namespace quarn
