#pragma once
// Small services every hub handler shares: the hub's clock in whole Unix seconds, the e-mail
// plausibility test of the portal routes and the body of the JSON error reply.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarn::hub {

// Whole seconds since 1970-01-01 UTC, the fraction dropped; 0 for a clock before 1970.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);
std::uint64_t unix_now();

// An at sign that is neither the first nor the last byte, a full stop somewhere after the first
// at sign, no Unicode white space anywhere and fewer than 255 characters. Nothing more: this only
// catches typing slips, deliverability is the mail system's business.
bool looks_like_email(std::string_view text);

// {"error":"<message>"}, compact, no line feed.
std::string json_error_body(std::string_view message);

}  // namespace quarn::hub
