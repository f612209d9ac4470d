#include "cli/commands/config.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/core.h>

#include "cli/shell/output.hpp"
#include "core/display_text.hpp"
#include "core/sealed.hpp"
#include "core/settings/settings.hpp"
#include "core/text.hpp"
#include "core/userdirs.hpp"

namespace quarn::cli {

namespace {

using namespace std::string_view_literals;

constexpr std::array TRANSPORTS{"auto"sv, "quic"sv, "https"sv};
constexpr std::array CIPHERS{"auto"sv, "aes128"sv, "aes256"sv, "chacha20"sv};
constexpr std::array CODECS{"off"sv, "zstd"sv, "lz4"sv};
constexpr std::array LEVELS{"fast"sv, "default"sv, "max"sv};
constexpr std::array THEMES{"auto"sv, "light"sv, "dark"sv};
constexpr std::array SPEED_UNITS{"mbps"sv, "mbs"sv};
constexpr std::array STORAGE_UNITS{"mb"sv, "gb"sv, "mib"sv};
constexpr std::array PROFILES{"simple"sv, "standard"sv, "paranoid"sv};
constexpr std::array HTTP_MODES{"auto"sv, "h2-adaptive"sv, "http1"sv};
constexpr std::array SPEEDTEST_TRANSPORTS{"quic"sv, "https"sv};

using K = SettingKind;

const std::array<SettingSpec, 42> SCHEMA{{
    {"language", K::Text, {}},
    {"signal", K::Text, {}},
    {"transport", K::Text, TRANSPORTS},
    {"cipher", K::Text, CIPHERS},
    {"relay", K::Bool, {}},
    {"no_fallback", K::Bool, {}},
    {"allow_fanout", K::Bool, {}},
    {"web_seed_s3", K::Text, {}},
    {"force_turn", K::Bool, {}},
    {"multiconnect", K::Bool, {}},
    {"selected_ifaces", K::List, {}},
    {"bandwidth_mbps", K::Number, {}},
    {"compress_codec", K::Text, CODECS},
    {"compress_level", K::Text, LEVELS},
    {"dark_mode", K::Bool, {}},
    {"theme", K::Text, THEMES},
    {"speed_units", K::Text, SPEED_UNITS},
    {"storage_units", K::Text, STORAGE_UNITS},
    {"resume_on_start", K::Bool, {}},
    {"show_start_page", K::Bool, {}},
    {"auto_update", K::Bool, {}},
    {"tag_enabled", K::Bool, {}},
    {"gen_words", K::Bool, {}},
    {"share_usage", K::Bool, {}},
    {"share_diagnostics", K::Bool, {}},
    {"diagnostics_enabled", K::Bool, {}},
    {"security_profile", K::Text, PROFILES},
    {"enforce_verification", K::Bool, {}},
    {"out_dir", K::Text, {}},
    {"cloud_dest_dir", K::Text, {}},
    {"cloud_quic", K::Bool, {}},
    {"cloud_http_mode", K::Text, HTTP_MODES},
    {"s3_dest_dir", K::Text, {}},
    {"s3_parallelism", K::WholeNumber, {}},
    {"s3_multipath", K::Bool, {}},
    {"s3_ifaces", K::List, {}},
    {"speedtest_server", K::Text, {}},
    {"speedtest_transport", K::Text, SPEEDTEST_TRANSPORTS},
    {"speedtest_streams", K::WholeNumber, {}},
    {"speedtest_secs", K::WholeNumber, {}},
    {"speedtest_multiconnect", K::Bool, {}},
    {"hw_bench", K::AppWritten, {}},
}};

std::string joined(std::span<const std::string_view> items, std::string_view sep) {
  std::string out;
  for (auto item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

std::optional<bool> parse_switch(std::string_view t) {
  if (t == "1" || t == "on" || t == "yes" || t == "true") return true;
  if (t == "0" || t == "no" || t == "off" || t == "false") return false;
  return std::nullopt;
}

std::optional<std::uint64_t> parse_whole(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty() || t.front() < '0' || t.front() > '9') return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_number(std::string_view t) {
  // from_chars takes no "+": the sign is optional either way.
  if (t.starts_with('+') && !t.substr(1).starts_with('-')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  // Out of range is still a number: strtod gives the infinity or the tiny value it stands for.
  if (ec == std::errc::result_out_of_range && end == t.data() + t.size()) return std::strtod(std::string(t).c_str(), nullptr);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

json::Value list_value(std::string_view text) {
  json::Array items;
  for (;;) {
    const auto comma = text.find(',');
    const auto piece = trim_white_space(text.substr(0, comma));
    if (!piece.empty()) items.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return json::Value(std::move(items));
}

bool has_value(const json::Object& map, std::string_view key) {
  const auto* v = map.find(key);
  return v && !v->is_null();
}

Result<void> check_user_file_readable() {
  auto stored = read_user_settings();
  if (stored) return {};
  if (stored.error().kind == ErrorKind::Locked) return fail(ErrorKind::Locked, std::string(PROFILE_LOCKED_TEXT));
  return fail(ErrorKind::Io, "could not read the settings file");
}

Result<void> config_get(const std::string& key) {
  if (auto spec = lookup_setting(key); !spec) return std::unexpected(spec.error());
  auto map = stored_settings_map();
  if (!map) return std::unexpected(map.error());
  if (!has_value(*map, key)) return fail(ErrorKind::NotFound, fmt::format("'{}' is not set", key));
  write_stdout(setting_display(*map->find(key)) + "\n");
  return {};
}

Result<void> config_set(const std::string& key, const std::string& text) {
  auto spec = lookup_setting(key);
  if (!spec) return std::unexpected(spec.error());
  auto value = setting_value_from_text(**spec, text);
  if (!value) return std::unexpected(value.error());
  if (auto readable = check_user_file_readable(); !readable) return readable;
  if (auto saved = change_stored_setting(key, std::move(*value)); !saved) return saved;
  write_stdout(fmt::format("{}={}\n", key, text));
  return {};
}

Result<void> config_unset(const std::string& key) {
  if (auto spec = lookup_setting(key); !spec) return std::unexpected(spec.error());
  if (auto readable = check_user_file_readable(); !readable) return readable;
  if (auto saved = change_stored_setting(key, std::nullopt); !saved) return saved;
  write_stdout(fmt::format("{} unset\n", key));
  return {};
}

Result<void> config_list(bool all) {
  auto map = stored_settings_map();
  if (!map) return std::unexpected(map.error());
  std::string out;
  for (const SettingSpec& row : SCHEMA) {
    if (has_value(*map, row.key)) {
      if (row.kind == SettingKind::AppWritten) {
        out += fmt::format("{}=(json — `quarn config get {}`)\n", row.key, row.key);
      } else {
        out += fmt::format("{}={}\n", row.key, setting_display(*map->find(row.key)));
      }
    } else if (all) {
      out += fmt::format("{}=(unset)\n", row.key);
    }
  }
  write_stdout(out);
  return {};
}

Result<void> config_path() {
  auto dir = user_config_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  write_stdout((*dir / SETTINGS_FILE_NAME).string() + "\n");
  return {};
}

}  // namespace

std::span<const SettingSpec> settings_schema() { return SCHEMA; }

Result<const SettingSpec*> lookup_setting(std::string_view key) {
  for (const SettingSpec& row : SCHEMA) {
    if (row.key == key) return &row;
  }
  std::string keys;
  for (const SettingSpec& row : SCHEMA) {
    if (!keys.empty()) keys += "\n  ";
    keys += row.key;
  }
  return fail(ErrorKind::Invalid, fmt::format("unknown setting '{}'. Valid keys:\n  {}", key, keys));
}

Result<json::Value> setting_value_from_text(const SettingSpec& spec, std::string_view text) {
  if (!spec.choices.empty() && std::find(spec.choices.begin(), spec.choices.end(), text) == spec.choices.end()) {
    return fail(ErrorKind::Invalid, fmt::format("'{}' is not a valid {} — expected one of: {}", text, spec.key,
                                                joined(spec.choices, ", ")));
  }
  switch (spec.kind) {
    case SettingKind::Bool:
      if (auto b = parse_switch(text)) return json::Value(*b);
      return fail(ErrorKind::Invalid, fmt::format("'{}' is not a boolean (true or false)", text));
    case SettingKind::WholeNumber:
      if (auto n = parse_whole(text)) return json::Value(*n);
      return fail(ErrorKind::Invalid, fmt::format("'{}' is not a whole number", text));
    case SettingKind::Number:
      if (auto d = parse_number(text)) return std::isfinite(*d) ? json::Value(*d) : json::Value(nullptr);
      return fail(ErrorKind::Invalid, fmt::format("'{}' is not a number", text));
    case SettingKind::Text:
      return json::Value(text);
    case SettingKind::List:
      return list_value(text);
    case SettingKind::AppWritten:
      break;
  }
  return fail(ErrorKind::Invalid,
              fmt::format("'{}' is written by the app — run `quarn benchmark hardware` to refresh it", spec.key));
}

Result<json::Object> stored_settings_map() {
  return settings_to_json_object(load_settings());
}

Result<void> config_set_value(const json::Object& map) {
  const auto known = app_settings_keys();
  for (const auto& member : map) {
    if (std::find(known.begin(), known.end(), member.key) == known.end()) {
      return fail(ErrorKind::Invalid, fmt::format("rejected by the settings schema: unknown field '{}'", member.key));
    }
  }
  auto record = settings_from_json_object(map);
  if (!record) return fail(ErrorKind::Invalid, "rejected by the settings schema: " + record.error().message);
  return save_settings_checked(*record);
}

Result<void> change_stored_setting(std::string_view key, std::optional<json::Value> value) {
  auto updated = update_user_settings([&](AppSettings& record) -> Result<void> {
    json::Object map = settings_to_json_object(record);
    if (value) map.set(std::string(key), *value);
    else map.erase(key);
    auto decoded = settings_from_json_object(map);
    if (!decoded) return fail(ErrorKind::Invalid, "rejected by the settings schema: " + decoded.error().message);
    record = std::move(*decoded);
    return {};
  });
  if (!updated) return std::unexpected(std::move(updated.error()));
  return {};
}

std::string setting_display(const json::Value& value) {
  if (const auto* s = value.as_string()) return escape_unsafe_chars(*s);
  if (const auto* items = value.as_array()) {
    std::string out;
    for (std::size_t i = 0; i < items->size(); ++i) {
      if (i > 0) out += ',';
      out += setting_display((*items)[i]);
    }
    return out;
  }
  return escape_unsafe_chars(json::to_string(value));
}

Result<void> check_config_key(const ConfigCommand& command) {
  return std::visit(
      [](const auto& c) -> Result<void> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, config::Get> || std::is_same_v<C, config::Set> ||
                      std::is_same_v<C, config::Unset>) {
          if (auto spec = lookup_setting(c.key); !spec) return std::unexpected(std::move(spec.error()));
        }
        return {};
      },
      command);
}

Result<void> run_config_command(const ConfigCommand& command) {
  return std::visit(
      [](const auto& c) -> Result<void> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, config::Get>) return config_get(c.key);
        if constexpr (std::is_same_v<C, config::Set>) return config_set(c.key, c.value);
        if constexpr (std::is_same_v<C, config::Unset>) return config_unset(c.key);
        if constexpr (std::is_same_v<C, config::List>) return config_list(c.all);
        if constexpr (std::is_same_v<C, config::Path>) return config_path();
      },
      command);
}

}  // namespace quarn::cli
