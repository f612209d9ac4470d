#pragma once
// A yes-or-no question on standard error, answered by one line of input.

#include <string_view>

namespace quarn::cli {

// Writes "{question} [y/N]: " and reads one line from `input`: yes when it starts, after blanks,
// with "y" or "Y". A closed or broken input is no.
bool ask_yes_no(std::string_view question, int input = 0);

}  // namespace quarn::cli
