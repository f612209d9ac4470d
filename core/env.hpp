#pragma once
// The one reader of the process environment. Every setting is looked up through env_value(), so a
// test puts its own values in with an EnvOverride instead of changing the real environment (which
// other threads of the same process may be reading). The value rules below are shared by the
// settings that use them; a setting with a rule of its own parses env_value() itself.

#include <charconv>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/text.hpp"

namespace quarn {

// The real process environment, read at the call.
std::optional<std::string> process_env_value(std::string_view name);

// A variable's value exactly as set (any bytes, possibly empty), or nothing when it is unset:
// through the newest EnvOverride that names it, else the process environment. Read at every call;
// nothing is cached here.
std::optional<std::string> env_value(std::string_view name);

// --- Value rules (pure, on a value as env_value() gives it) ---

// Set to a value that is valid UTF-8; nothing otherwise.
std::optional<std::string> utf8_value(std::optional<std::string_view> value);

// Trimmed of Unicode white space; nothing when unset or blank. No UTF-8 check.
std::optional<std::string> trimmed_value(std::optional<std::string_view> value);

// Valid UTF-8 and not blank after trimming; the value comes back untrimmed.
std::optional<std::string> text_value(std::optional<std::string_view> value);

// "1", "on", "yes", "true" (trimmed, ASCII letters in any case) are true; everything else,
// unset and not UTF-8 included, is false.
bool switch_value(std::optional<std::string_view> value);

// An unsigned decimal number: valid UTF-8, white space trimmed, one optional leading "+", digits
// only, no overflow of T. Nothing otherwise.
template <class T>
std::optional<T> parse_env_unsigned(std::optional<std::string_view> value) {
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  std::string_view t = trim_white_space(*value);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  T n{};
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return n;
}

// --- Readers by name: env_value() with one of the rules above ---

// Set at all, even to an empty value.
bool env_is_set(std::string_view name);
// The value, or "" when unset.
std::string env_or_empty(std::string_view name);
std::optional<std::string> env_utf8(std::string_view name);
std::optional<std::string> env_trimmed(std::string_view name);
std::optional<std::string> env_text(std::string_view name);
bool env_switch(std::string_view name);

// Puts values over the environment for as long as it lives: a name given a value reads as that
// value, a name given nothing reads as unset, any other name reads as before. The newest living
// override that names a variable wins; they may end in any order. Every thread of the process sees
// them.
class EnvOverride {
 public:
  using Values = std::initializer_list<std::pair<std::string, std::optional<std::string>>>;

  explicit EnvOverride(Values values = {});
  ~EnvOverride();
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

  void set(std::string_view name, std::string_view value);
  void unset(std::string_view name);
  // Back to what the name read before this override.
  void restore(std::string_view name);

 private:
  friend std::optional<std::string> env_value(std::string_view name);
  // Guarded by the reader's lock, shared by all overrides.
  std::map<std::string, std::optional<std::string>, std::less<>> values_;
};

}  // namespace quarn
