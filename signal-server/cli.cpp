/*
 * Turns the program's arguments into settings. arguments_from drops the program name and repairs
 * the text, and the other readers each scan that list on their own. read_command_line is lenient:
 * unknown flags and stray words are skipped without an error.
 */
#include "signal-server/cli.hpp"

#include <charconv>
#include <string_view>
#include <type_traits>

#include "core/text.hpp"
#include "signal-server/decimal.hpp"

namespace quarn::hub {
namespace {

// The whole text must be a number: "0.5" gives 0.5, while "0.5x", an empty text and a value out of
// range give none.
std::optional<double> parse_float(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    // from_chars takes a minus but no plus, so one plus is removed here. A second sign is refused,
    // or "+-1" would be read as -1.
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// "-name" or "--name" gives "name"; anything else gives an empty view.
std::string_view flag_name(std::string_view arg) {
  if (arg.starts_with("--")) return arg.substr(2);
  if (arg.starts_with("-")) return arg.substr(1);
  return {};
}

}  // namespace

const char* usage_text() {
  return "quarn-signal [-addr :8080] [-enable-relay] [-relay-bytes-per-sec N]\n"
         "  [-max-conns N] [-max-conns-per-ip N]   (0 = unlimited)\n"
         "  [-chaos-loss P] [-chaos-dup P] [-chaos-delay-ms N]   (relay fault injection)\n";
}

// Reads from left to right, so a repeated flag's last valid value wins. Help returns at once and
// leaves in config what was set before it.
CliOutcome read_command_line(const std::vector<std::string>& args, HubConfig& config, std::string& listen_addr) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "-h" || arg == "--help") return CliOutcome::Help;
    const auto name = flag_name(arg);
    // flag_name turns "---x" into "-x", hence the second test.
    if (name.empty() || name.starts_with("-")) continue;  // values, stray words, "---x"
    if (name == "enable-relay") {
      config.enable_relay = true;
      continue;
    }
    // These flags take the next argument. The name must match exactly: "-addr=:9000" is unknown
    // and skipped.
    static constexpr std::string_view valued[] = {"addr",      "relay-bytes-per-sec", "max-conns",
                                                  "max-conns-per-ip", "chaos-loss",   "chaos-dup",
                                                  "chaos-delay-ms",   "relay-tcp-addr", "allow-origin",
                                                  "max-rooms"};
    bool known = false;
    for (auto v : valued) known = known || v == name;
    if (!known) continue;
    std::optional<std::string_view> value;
    // Taken whatever it looks like: after "-addr", even "-h" is an address and not a call for
    // help.
    if (i + 1 < args.size()) value = args[++i];

    if (name == "addr") {
      if (value) listen_addr = std::string(*value);
    } else if (name == "relay-bytes-per-sec") {
      // An unreadable number keeps the earlier setting here and for the connection limits. The
      // chaos flags fall back to 0 instead.
      if (auto v = value ? parse_decimal<std::int64_t>(*value, true) : std::nullopt) config.relay_bytes_per_sec = *v;
    } else if (name == "max-conns") {
      if (auto v = value ? parse_decimal<std::uint32_t>(*value, true) : std::nullopt) config.max_conns = *v;
    } else if (name == "max-conns-per-ip") {
      if (auto v = value ? parse_decimal<std::uint32_t>(*value, true) : std::nullopt) config.max_conns_per_ip = *v;
    } else if (name == "chaos-loss") {
      config.chaos_loss = value ? parse_float(*value).value_or(0.0) : 0.0;
    } else if (name == "chaos-dup") {
      config.chaos_dup = value ? parse_float(*value).value_or(0.0) : 0.0;
    } else if (name == "chaos-delay-ms") {
      config.chaos_delay_ms = value ? parse_decimal<std::uint64_t>(*value, true).value_or(0) : 0;
    } else if (name == "relay-tcp-addr") {
      config.relay_tcp_addr = value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
    }
    // -allow-origin and -max-rooms only consume their value.
  }
  return CliOutcome::Run;
}

bool wants_policy_validation(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "-validate-policy" || a == "--validate-policy") return true;
  return false;
}

// The first match decides. A flag without a following path gives none, just like no flag.
std::optional<std::string> migrate_sqlite_arg(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i] == "-migrate-sqlite" || args[i] == "--migrate-sqlite")
      return i + 1 < args.size() ? std::optional<std::string>(args[i + 1]) : std::nullopt;
  return std::nullopt;
}

std::vector<std::string> arguments_from(int argc, char** argv) {
  std::vector<std::string> out;
  // Starts at 1 to leave out the program name.
  for (int i = 1; i < argc; ++i) out.push_back(to_valid_utf8(argv[i]));
  return out;
}

}  // namespace quarn::hub
