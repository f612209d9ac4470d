#pragma once
// The daemon's two route tables, in registration order: the root table, and the identity-tag table
// whose sub-paths are mounted at TAG_PREFIX.

#include <span>
#include <string_view>

#include "webd/http/web_route.hpp"

namespace quarn::webd {

inline constexpr std::string_view TAG_PREFIX = "/api/tag";

std::span<const WebRoute> root_route_defs();
std::span<const WebRoute> tag_route_defs();

}  // namespace quarn::webd
