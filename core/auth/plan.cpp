/*
 * Maps a plan claim to a Plan value and back to its word, and builds the text that shows an
 * account to its user.
 */
#include "core/auth/plan.hpp"

#include "core/text.hpp"

namespace quarn::auth {

Plan parse_plan(const std::optional<std::string>& word) {
  if (!word) return Plan::Free;
  std::string w(trim_white_space(*word));
  for (auto& c : w)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (w == "basic") return Plan::Basic;
  if (w == "premium") return Plan::Premium;
  if (w == "max") return Plan::Max;
  return Plan::Free;
}

std::string_view plan_name(Plan plan) {
  switch (plan) {
    case Plan::Free: return "free";
    case Plan::Basic: return "basic";
    case Plan::Premium: return "premium";
    case Plan::Max: return "max";
  }
  // Reached only for a value outside the four enumerators, such as one cast from an integer;
  // without it the function would end with no return value.
  return "free";
}

std::string display_name(std::string_view username, const std::optional<std::string>& email) {
  if (email && !email->empty() && *email != username) return std::string(username) + " <" + *email + ">";
  return std::string(username);
}

}  // namespace quarn::auth
