#pragma once
// Two process-wide slots shared by the security-code prompt and the transfers with a person: the
// prompt context (who is on the other side, and whether the prompt verified them) and the abort
// reason the prompt leaves behind when it raises an identity alarm. Each sits behind its own mutex.

#include <optional>
#include <string>

namespace quarn::cli {

struct SasPromptContext {
  std::optional<std::string> tag;     // the other person's tag name, without "@"
  std::optional<std::string> detail;  // a second text the transfer with a person passes along
  bool verified = false;              // set by the prompt when the person was verified
};

// Replaces the context; calling it with nothing clears it.
void set_sas_prompt_context(std::optional<std::string> tag = std::nullopt,
                            std::optional<std::string> detail = std::nullopt, bool verified = false);
SasPromptContext sas_prompt_context();
// Sets the verified flag of the context in place.
void mark_sas_prompt_verified();

// Stores the abort reason, replacing an earlier one.
void store_sas_prompt_text(std::string text);
// The abort reason, leaving the slot empty.
std::optional<std::string> take_sas_prompt_text();

}  // namespace quarn::cli
