/*
 * Translates between the hub's state words and ContactState: reading accepts two spellings of each
 * pending state, while writing gives only the camel-case one, so "pending_in" comes back out as
 * "pendingIn".
 */
#include "tag/contact_state.hpp"

namespace quarn::tag {

std::optional<ContactState> contact_state(std::string_view word) {
  if (word == "trusted") return ContactState::Trusted;
  if (word == "pendingOut" || word == "pending_out") return ContactState::PendingOut;
  if (word == "pendingIn" || word == "pending_in") return ContactState::PendingIn;
  return std::nullopt;
}

std::string_view contact_state_text(ContactState state) {
  switch (state) {
    case ContactState::Trusted: return "trusted";
    case ContactState::PendingOut: return "pendingOut";
    case ContactState::PendingIn: return "pendingIn";
  }
  return "trusted";
}

}  // namespace quarn::tag
