#pragma once
// The hub's structured log: one JSON object per line on standard error, with "timestamp", "level",
// "fields" (the message under "message" plus named values) and "target". Plain spdlog calls from
// any component land in the same output.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "signal-server/base/hub_env.hpp"

namespace quarn::hub {

enum class LogLevel { Trace, Debug, Info, Warn, Error };

struct LogField {
  std::string_view key;
  std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool> value;
};

// The filter comes from SPDLOG_LEVEL ("debug", "info,quarn_signal=trace", ...); "info" when it is
// unset or does not parse. Returns the filter in force; the libraries' notices are warnings from then on.
std::string install_json_logger(const EnvLookup& env);

// A structured event: `message` goes under "fields.message" beside the named values.
void log_event(LogLevel level, std::string_view message, std::initializer_list<LogField> fields = {},
               std::string_view target = "quarn_signal");

// The JSON line for one event (no line feed); exposed for tests.
std::string format_log_line(std::string_view timestamp, std::string_view level, std::string_view target,
                            std::string_view message, std::initializer_list<LogField> fields);

// True when every comma-separated piece is a level or name=level that spdlog knows.
bool valid_log_filter(std::string_view filter);

}  // namespace quarn::hub
