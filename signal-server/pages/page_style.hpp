#pragma once
// The style sheet the hub's public pages share (page.css): the rules the share page and the portal
// page have in common, served once for both; each page keeps only its own rules inline. Include
// only from translation units that use Beast anyway.

#include <span>

#include "signal-server/http/detail/http.hpp"
#include "signal-server/http/detail/route_table.hpp"

namespace quarn::hub {

// The path both pages link to.
inline constexpr std::string_view PAGE_STYLE_PATH = "/storage/page.css";

// GET /storage/page.css: the sheet with its content type, ETag and the public pages' headers,
// "no-cache" so that a browser asks again after the hub changed it. It needs no cloud storage.
StringResponse page_style_reply();

// The family's route rows.
std::span<const Route> page_style_routes();

}  // namespace quarn::hub
