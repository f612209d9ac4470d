#include "signal-server/hub/cli.hpp"

#include <charconv>
#include <string_view>
#include <type_traits>

#include "core/text.hpp"
#include "signal-server/base/decimal.hpp"

namespace quarn::hub {
namespace {

std::optional<double> parse_float(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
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
  return "quarn-signal [flags]   (each flag also with two dashes; a value is the next argument)\n"
         "  -addr ADDR               listen address for HTTP and /ws (default :8080, every interface)\n"
         "  -enable-relay            relay data: over /ws and on the TCP rendezvous relay\n"
         "  -relay-bytes-per-sec N   /ws relay rate per session (default 1048576; 0 or below = no limit)\n"
         "  -relay-tcp-addr ADDR     TCP rendezvous relay address, with -enable-relay (default :8443); its\n"
         "                           rate per client address is QUARN_RELAY_TCP_BYTES_PER_SEC\n"
         "                           (default 16777216; 0 = no limit)\n"
         "  -max-conns N             connections in all (default 10000; 0 = unlimited)\n"
         "  -max-conns-per-ip N      connections per client address (default 64; 0 = unlimited)\n"
         "  -chaos-loss P            relay fault injection: share of relayed messages dropped (default 0)\n"
         "  -chaos-dup P             relay fault injection: share sent twice (default 0)\n"
         "  -chaos-delay-ms N        relay fault injection: delay in milliseconds (default 0)\n"
         "  -max-rooms N             accepted and ignored: the room table has no cap\n"
         "  -allow-origin ORIGIN     accepted and ignored\n"
         "  -validate-policy         check QUARN_VERSION_POLICY, print it and exit\n"
         "  -migrate-sqlite PATH     copy an older SQLite history into QUARN_PG and exit\n"
         "  -migrate-again           with -migrate-sqlite: import a file that was imported before\n"
         "  -h, -help                print this text and exit\n";
}

CliOutcome read_command_line(const std::vector<std::string>& args, HubConfig& config, std::string& listen_addr,
                             std::string* refusal) {
  const auto refuse = [&](std::string why) {
    if (refusal) *refusal = std::move(why);
    return CliOutcome::Refused;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "-h" || arg == "-help" || arg == "--help") return CliOutcome::Help;
    const auto name = flag_name(arg);
    if (name.empty()) return refuse("quarn-signal: unexpected argument \"" + std::string(arg) + "\"");
    if (name == "enable-relay") {
      config.enable_relay = true;
      continue;
    }
    if (name == "validate-policy" || name == "migrate-again") continue;  // separate scans read these
    static constexpr std::string_view valued[] = {
        "addr",           "relay-bytes-per-sec", "max-conns",    "max-conns-per-ip", "chaos-loss",     "chaos-dup",
        "chaos-delay-ms", "relay-tcp-addr",      "allow-origin", "max-rooms",        "migrate-sqlite"};
    bool known = false;
    for (auto v : valued) known = known || v == name;
    if (!known) return refuse("quarn-signal: unknown flag " + std::string(arg));
    std::optional<std::string_view> value;
    if (i + 1 < args.size()) value = args[++i];

    if (name == "addr") {
      if (value) listen_addr = std::string(*value);
    } else if (name == "relay-bytes-per-sec") {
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
    // -allow-origin and -max-rooms only consume their value; a separate scan reads -migrate-sqlite's.
  }
  return CliOutcome::Run;
}

bool wants_policy_validation(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "-validate-policy" || a == "--validate-policy") return true;
  return false;
}

bool wants_import_again(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "-migrate-again" || a == "--migrate-again") return true;
  return false;
}

std::optional<std::string> migrate_sqlite_arg(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i] == "-migrate-sqlite" || args[i] == "--migrate-sqlite")
      return i + 1 < args.size() ? std::optional<std::string>(args[i + 1]) : std::nullopt;
  return std::nullopt;
}

std::vector<std::string> arguments_from(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.push_back(to_valid_utf8(argv[i]));
  return out;
}

}  // namespace quarn::hub
