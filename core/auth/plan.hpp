#pragma once
// The account's plan as its sign-in claims name it, and how an account is shown to its user.

#include <optional>
#include <string>
#include <string_view>

namespace quarn::auth {

enum class Plan { Free, Basic, Premium, Max };

// The claim word trimmed and compared without regard to ASCII case: "basic", "premium", "max";
// anything else, and no word at all, is the free plan.
Plan parse_plan(const std::optional<std::string>& word);
// "free", "basic", "premium", "max".
std::string_view plan_name(Plan plan);

// "name <mail>" when the e-mail is present, not empty and not the username; else the username.
std::string display_name(std::string_view username, const std::optional<std::string>& email);

}  // namespace quarn::auth
