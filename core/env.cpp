/*
 * Looks a setting up by name, first in the stack of live EnvOverride objects and then in the
 * process environment, and reads the raw value as text, trimmed text or a switch. The lookup is
 * env_value's alone; the value functions only interpret what they are given, so they serve values
 * from elsewhere too. One mutex guards the stack and the values of every override on it.
 */
#include "core/env.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace quarn {

namespace {

// One lock for the stack of overrides and their values: reads are rare (settings are read where
// they are used), and a test may change an override while transfer threads read through it.
struct Overrides {
  std::mutex mu;
  std::vector<const EnvOverride*> stack;  // oldest first
};

// Built at the first call, so an EnvOverride made during static initialisation already finds it.
Overrides& overrides() {
  static Overrides o;
  return o;
}

}  // namespace

std::optional<std::string> process_env_value(std::string_view name) {
  // The name is copied because getenv needs a terminating null, which a string_view does not
  // promise.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_value(std::string_view name) {
  {
    auto& o = overrides();
    std::lock_guard lock(o.mu);
    // Newest first. A stored nullopt is a hit too: it ends the search, and the name reads as unset
    // even when the environment has it.
    for (auto it = o.stack.rbegin(); it != o.stack.rend(); ++it) {
      const auto& values = (*it)->values_;
      if (auto found = values.find(name); found != values.end()) return found->second;
    }
  }
  return process_env_value(name);
}

std::optional<std::string> utf8_value(std::optional<std::string_view> value) {
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return std::string(*value);
}

std::optional<std::string> trimmed_value(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const std::string_view t = trim_white_space(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Blank text counts as no value, but text that passes keeps its outer spaces, unlike in
// trimmed_value.
std::optional<std::string> text_value(std::optional<std::string_view> value) {
  if (!value || !is_valid_utf8(*value) || trim_white_space(*value).empty()) return std::nullopt;
  return std::string(*value);
}

// " Yes " is trimmed and folded to "yes", so it is on; "2", an absent value and invalid UTF-8 are
// off.
bool switch_value(std::optional<std::string_view> value) {
  const auto text = text_value(value);
  if (!text) return false;
  std::string word(trim_white_space(*text));
  for (auto& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

bool env_is_set(std::string_view name) { return env_value(name).has_value(); }

std::string env_or_empty(std::string_view name) { return env_value(name).value_or(std::string()); }

// The view points into env_value's temporary, gone after this statement, hence the copy utf8_value
// returns.
std::optional<std::string> env_utf8(std::string_view name) { return utf8_value(env_value(name)); }

std::optional<std::string> env_trimmed(std::string_view name) { return trimmed_value(env_value(name)); }

std::optional<std::string> env_text(std::string_view name) { return text_value(env_value(name)); }

bool env_switch(std::string_view name) { return switch_value(env_value(name)); }

EnvOverride::EnvOverride(Values values) {
  auto& o = overrides();
  std::lock_guard lock(o.mu);
  for (const auto& [name, value] : values) values_.insert_or_assign(name, value);
  // The stack holds this address, so the object must stay where it is until its destructor runs.
  o.stack.push_back(this);
}

EnvOverride::~EnvOverride() {
  auto& o = overrides();
  std::lock_guard lock(o.mu);
  // Searched by address rather than popped, so overrides may end in any order.
  o.stack.erase(std::find(o.stack.begin(), o.stack.end(), this));
}

void EnvOverride::set(std::string_view name, std::string_view value) {
  std::lock_guard lock(overrides().mu);
  values_.insert_or_assign(std::string(name), std::string(value));
}

void EnvOverride::unset(std::string_view name) {
  std::lock_guard lock(overrides().mu);
  values_.insert_or_assign(std::string(name), std::nullopt);
}

// Lookups fall through to older overrides and the environment again, which unset would hide.
void EnvOverride::restore(std::string_view name) {
  std::lock_guard lock(overrides().mu);
  if (auto it = values_.find(name); it != values_.end()) values_.erase(it);
}

}  // namespace quarn
