#pragma once
// `quarn config`: reads and changes the stored settings profile the client programs share. Only
// stored values are shown (never built-in defaults); a change rewrites only its own key.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/grammar/command_line.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace quarn::cli {

enum class SettingKind { Bool, WholeNumber, Number, Text, List, AppWritten };

struct SettingSpec {
  std::string_view key;
  SettingKind kind;
  std::span<const std::string_view> choices;  // empty: any value of the kind
};

// The 42 keys `config` knows, in the order `list` shows them.
std::span<const SettingSpec> settings_schema();

// The row of exactly this key (case-sensitive, untrimmed), or the message listing every key.
Result<const SettingSpec*> lookup_setting(std::string_view key);

// The value `set` stores for this text, as a JSON value (null for a number that is not finite).
Result<json::Value> setting_value_from_text(const SettingSpec& spec, std::string_view text);

// The settings as stored: one member per field that has a value.
Result<json::Object> stored_settings_map();

// Decodes the whole map into the record and saves it.
Result<void> config_set_value(const json::Object& map);

// Sets (or, with none, removes) one key in the shared file, leaving every other key as the file
// holds it when the lock is taken.
Result<void> change_stored_setting(std::string_view key, std::optional<json::Value> value);

// A value as `get` and `list` print it: texts bare, lists joined by ",", the rest as compact JSON;
// unsafe characters escaped.
std::string setting_display(const json::Value& value);

// The key `get`, `set` or `unset` names, when no setting has it: the unknown-setting error.
Result<void> check_config_key(const ConfigCommand& command);
Result<void> run_config_command(const ConfigCommand& command);

}  // namespace quarn::cli
