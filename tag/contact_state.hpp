#pragma once
// A listed contact's state as the front ends show it. The hub has written both spellings of the two
// pending states; any other word (the empty one too) is a state no front end knows, and its contact
// is left out of the list. Pure.

#include <optional>
#include <string_view>

namespace quarn::tag {

enum class ContactState { Trusted, PendingOut, PendingIn };

// "trusted", "pendingOut" or "pending_out", "pendingIn" or "pending_in", compared exactly.
std::optional<ContactState> contact_state(std::string_view word);

// "trusted", "pendingOut", "pendingIn".
std::string_view contact_state_text(ContactState state);

}  // namespace quarn::tag
