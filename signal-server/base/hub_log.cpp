#include "signal-server/base/hub_log.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/core.h>
#include <spdlog/cfg/helpers.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "core/json_writer.hpp"
#include "core/notices.hpp"
#include "core/text.hpp"

namespace quarn::hub {
namespace {

// A structured event travels through spdlog as "\x1e" + its finished line: it is formatted by the
// thread that logs it, so the sink's lock is held only to copy the line out.
constexpr char EVENT_MARK = '\x1e';

std::string level_name(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    default: return "ERROR";
  }
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, us % 1000000);
}

// Log lines replace bytes that are not UTF-8 and spell doubles as log readers have always seen them.
constexpr json::WriteOptions LOG_JSON{.bad_utf8 = json::BadUtf8::ReplaceSubpart, .doubles = json::DoubleForm::Positional};

void write_field_value(json::Writer& w, const LogField& f) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string_view>) w.string(v);
        else if constexpr (std::is_same_v<V, bool>) w.boolean(v);
        else if constexpr (std::is_same_v<V, double>) w.number(v);
        else w.integer(v);
      },
      f.value);
}

// The message first, then the named values; a repeated key keeps its first place and takes its last
// value, "message" included.
std::string fields_text(std::string_view message, std::initializer_list<LogField> fields) {
  const auto last = [&](std::string_view key) {
    const LogField* found = nullptr;
    for (const LogField& f : fields)
      if (f.key == key) found = &f;
    return found;
  };
  std::string out;
  json::Writer w(out, LOG_JSON);
  w.begin_object().key("message");
  if (const LogField* m = last("message")) write_field_value(w, *m);
  else w.string(message);
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    const auto same = [&](const LogField& f) { return f.key == it->key; };
    if (it->key == "message" || std::any_of(fields.begin(), it, same)) continue;
    write_field_value(w.key(it->key), *last(it->key));
  }
  w.end_object();
  return out;
}

// `fields` is the text of an object.
std::string line_from(std::string_view timestamp, std::string_view level, std::string_view target,
                      std::string_view fields) {
  std::string line;
  json::Writer w(line, LOG_JSON);
  w.begin_object().key("timestamp").string(timestamp).key("level").string(level);
  w.key("fields").raw(fields).key("target").string(target).end_object();
  return line;
}

class JsonFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    if (!payload.empty() && payload.front() == EVENT_MARK) {
      dest.append(payload.data() + 1, payload.data() + payload.size());
    } else {
      const std::string_view name(msg.logger_name.data(), msg.logger_name.size());
      const std::string line = line_from(rfc3339_utc(msg.time), level_name(msg.level),
                                         name.empty() ? "quarn_signal" : name, fields_text(payload, {}));
      dest.append(line.data(), line.data() + line.size());
    }
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<JsonFormatter>(); }
};

bool known_level(std::string_view l) {
  static constexpr std::string_view names[] = {"trace", "debug", "info",     "warning", "warn",
                                               "error", "err",   "critical", "off"};
  for (auto n : names)
    if (n == l) return true;
  return false;
}

spdlog::level::level_enum to_spdlog(LogLevel l) {
  switch (l) {
    case LogLevel::Trace: return spdlog::level::trace;
    case LogLevel::Debug: return spdlog::level::debug;
    case LogLevel::Info: return spdlog::level::info;
    case LogLevel::Warn: return spdlog::level::warn;
    default: return spdlog::level::err;
  }
}

}  // namespace

bool valid_log_filter(std::string_view filter) {
  filter = trim_white_space(filter);
  if (filter.empty()) return false;
  while (true) {
    const auto comma = filter.find(',');
    auto piece = trim_white_space(filter.substr(0, comma));
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos) {
      if (trim_white_space(piece.substr(0, eq)).empty()) return false;
      piece = trim_white_space(piece.substr(eq + 1));
    }
    if (!known_level(piece)) return false;
    if (comma == std::string_view::npos) return true;
    filter.remove_prefix(comma + 1);
  }
}

std::string install_json_logger(const EnvLookup& env) {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_formatter(std::make_unique<JsonFormatter>());
  auto logger = std::make_shared<spdlog::logger>("", sink);
  spdlog::set_default_logger(logger);
  auto filter = env("SPDLOG_LEVEL");
  std::string chosen = filter && valid_log_filter(*filter) ? std::string(trim_white_space(*filter)) : "info";
  spdlog::set_level(spdlog::level::info);
  spdlog::cfg::helpers::load_levels(chosen);
  // The libraries' lines for the operator (a receive buffer below what the QUIC lane asks for, a
  // refused interface pin) are warnings of this log, one event each.
  set_notice_writer([](std::string_view line) {
    while (line.ends_with('\n')) line.remove_suffix(1);
    log_event(LogLevel::Warn, line);
  });
  return chosen;
}

void log_event(LogLevel level, std::string_view message, std::initializer_list<LogField> fields,
               std::string_view target) {
  const auto l = to_spdlog(level);
  if (!spdlog::default_logger_raw()->should_log(l)) return;
  std::string payload(1, EVENT_MARK);
  payload += line_from(rfc3339_utc(std::chrono::system_clock::now()), level_name(l), target,
                       fields_text(message, fields));
  spdlog::default_logger_raw()->log(l, spdlog::string_view_t(payload.data(), payload.size()));
}

std::string format_log_line(std::string_view timestamp, std::string_view level, std::string_view target,
                            std::string_view message, std::initializer_list<LogField> fields) {
  return line_from(timestamp, level, target, fields_text(message, fields));
}

}  // namespace quarn::hub
