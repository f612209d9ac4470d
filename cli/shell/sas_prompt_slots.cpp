/*
 * Keeps both values in function-local statics, each built on first use and touched only under its
 * own mutex. The context is read by copy, as often as wanted, while the text is handed out once,
 * since taking it empties the slot.
 */
#include "cli/shell/sas_prompt_slots.hpp"

#include <mutex>
#include <utility>

namespace quarn::cli {

namespace {

struct ContextSlot {
  std::mutex mu;
  SasPromptContext value;
};

struct TextSlot {
  std::mutex mu;
  std::optional<std::string> value;
};

ContextSlot& context_slot() {
  static ContextSlot slot;
  return slot;
}

TextSlot& text_slot() {
  static TextSlot slot;
  return slot;
}

}  // namespace

void set_sas_prompt_context(std::optional<std::string> tag, std::optional<std::string> detail, bool verified) {
  SasPromptContext next{std::move(tag), std::move(detail), verified};
  auto& slot = context_slot();
  std::lock_guard lock(slot.mu);
  // The old strings leave in `next`, which was declared before the lock and is therefore destroyed
  // after the mutex is released.
  std::swap(slot.value, next);
}

SasPromptContext sas_prompt_context() {
  auto& slot = context_slot();
  std::lock_guard lock(slot.mu);
  return slot.value;
}

void mark_sas_prompt_verified() {
  auto& slot = context_slot();
  std::lock_guard lock(slot.mu);
  slot.value.verified = true;
}

void store_sas_prompt_text(std::string text) {
  auto& slot = text_slot();
  std::lock_guard lock(slot.mu);
  slot.value = std::move(text);
}

std::optional<std::string> take_sas_prompt_text() {
  auto& slot = text_slot();
  std::lock_guard lock(slot.mu);
  return std::exchange(slot.value, std::nullopt);
}

}  // namespace quarn::cli
