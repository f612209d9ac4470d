#pragma once
// The e-mail plausibility test of the portal routes.

#include <string_view>

namespace quarn::hub {

// An at sign that is neither the first nor the last byte, a full stop somewhere after the first
// at sign, no Unicode white space anywhere and fewer than 255 characters. Nothing more: this only
// catches typing slips, deliverability is the mail system's business.
bool looks_like_email(std::string_view text);

}  // namespace quarn::hub
