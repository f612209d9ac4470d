/*
 * Reads the hub's command line into HubConfig and the listen address. For a valued flag,
 * read_command_line picks a description of a right value and a function that checks and stores
 * one; a shared tail then fetches the next argument and applies that function. The small scans
 * below it look through the same arguments for flags the main pass accepts without acting on them.
 * arguments_from makes the list they all take.
 */
#include "signal-server/hub/cli.hpp"

#include <charconv>
#include <functional>
#include <string_view>
#include <type_traits>

#include <fmt/core.h>

#include "core/listen_address.hpp"
#include "core/text.hpp"
#include "signal-server/base/decimal.hpp"

namespace quarn::hub {
namespace {

// The whole text must be one number. std::from_chars takes no leading plus, so "+0.5" has it
// removed first; the second sign check is there because "+-1" would otherwise be read as -1.
std::optional<double> parse_float(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  // `end` short of the text's end means trailing characters, so "0.5x" is refused instead of read
  // as 0.5.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// "-name" or "--name" gives "name"; anything else gives an empty view.
std::string_view flag_name(std::string_view arg) {
  // The two-dash form is tested first, since "--addr" also starts with one dash and would come out
  // as "-addr". A bare "-" or "--" gives an empty name, which read_command_line refuses as an
  // unexpected argument.
  if (arg.starts_with("--")) return arg.substr(2);
  if (arg.starts_with("-")) return arg.substr(1);
  return {};
}

}  // namespace

const char* usage_text() {
  // The defaults quoted here are plain text, not read from HubConfig, so a changed default has to
  // be changed here as well.
  return "quarn-signal [flags]   (each flag also with two dashes; a value is the next argument)\n"
         "  -addr ADDR               listen address for HTTP and /ws (default :8080, every interface)\n"
         "  -enable-relay            relay data: over /ws and on the TCP rendezvous relay\n"
         "  -relay-bytes-per-sec N   /ws relay rate per session (default 1048576; 0 or below = no limit)\n"
         "  -relay-tcp-addr ADDR     TCP rendezvous relay address, with -enable-relay (default :8443); its\n"
         "                           rate per client address is QUARN_RELAY_TCP_BYTES_PER_SEC\n"
         "                           (default 16777216; 0 = no limit)\n"
         "  -max-conns N             connections in all (default 10000; 0 = unlimited)\n"
         "  -max-conns-per-ip N      connections per client address (default 64; 0 = unlimited)\n"
         "  -chaos-loss P            relay fault injection: share of relayed messages dropped, 0 to 1 (default 0)\n"
         "  -chaos-dup P             relay fault injection: share sent twice, 0 to 1 (default 0)\n"
         "  -chaos-delay-ms N        relay fault injection: delay in milliseconds (default 0)\n"
         "  -max-rooms N             accepted and ignored: the room table has no cap\n"
         "  -allow-origin ORIGIN     accepted and ignored\n"
         "  -validate-policy         check QUARN_VERSION_POLICY, print it and exit\n"
         "  -migrate-sqlite PATH     copy an older SQLite history into QUARN_PG and exit\n"
         "  -migrate-again           with -migrate-sqlite: import a file that was imported before\n"
         "  -h, -help                print this text and exit\n";
}

namespace {

// What a right value of each valued flag looks like, as the refusal says it.
constexpr std::string_view LISTEN_ADDRESS = "a listen address such as :8080, 127.0.0.1:8080 or [::1]:8080";
constexpr std::string_view RELAY_ADDRESS = "an address such as :8443 or 127.0.0.1:8443";
// The upper bound is the largest std::uint32_t, the type both connection caps are parsed as.
constexpr std::string_view CONNECTION_CAP = "a whole number from 0 to 4294967295 (0 = unlimited)";
constexpr std::string_view SHARE = "a share from 0 to 1, such as 0.05";

std::optional<double> parse_share(std::string_view text) {
  auto v = parse_float(text);
  // from_chars accepts "nan", and comparisons with NaN are false. Asking for "not inside the
  // range" therefore refuses it, where "below 0 or above 1" would let it through.
  if (!v || !(*v >= 0.0 && *v <= 1.0)) return std::nullopt;
  return v;
}

}  // namespace

// Settings are stored as the flags are read, so a repeated flag's last value stands, and a refusal
// leaves the values of earlier flags in place. Help ends the reading at once, but a bad argument
// before it is refused first.
CliOutcome read_command_line(const std::vector<std::string>& args, HubConfig& config, std::string& listen_addr,
                             std::string* refusal) {
  // `refusal` may be null for a caller that wants only the outcome.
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

    // Each valued flag: what a right value looks like, and what to do with one.
    std::string_view wants;
    // Returns false for a wrong value and then leaves the setting as it was.
    std::function<bool(std::string_view)> take;
    if (name == "addr") {
      wants = LISTEN_ADDRESS;
      // The comma expression stores the value and yields true, so the result tells whether the
      // text was right, not what was stored. The numeric flags below depend on this: a value of 0
      // is accepted like the others.
      take = [&](std::string_view v) { return is_listen_address(v) && (listen_addr = std::string(v), true); };
    } else if (name == "relay-tcp-addr") {
      wants = RELAY_ADDRESS;
      take = [&](std::string_view v) { return is_listen_address(v) && (config.relay_tcp_addr = std::string(v), true); };
    } else if (name == "relay-bytes-per-sec") {
      wants = "a whole number of bytes per second (0 or below = no limit)";
      take = [&](std::string_view v) {
        auto n = parse_decimal<std::int64_t>(v, true);
        return n && (config.relay_bytes_per_sec = *n, true);
      };
    } else if (name == "max-conns" || name == "max-conns-per-ip") {
      wants = CONNECTION_CAP;
      // `field` refers to a HubConfig member, so the lambda can still write through it after this
      // block has ended, which is when `take` is called.
      auto& field = name == "max-conns" ? config.max_conns : config.max_conns_per_ip;
      take = [&field](std::string_view v) {
        auto n = parse_decimal<std::uint32_t>(v, true);
        return n && (field = *n, true);
      };
    } else if (name == "chaos-loss" || name == "chaos-dup") {
      wants = SHARE;
      auto& field = name == "chaos-loss" ? config.chaos_loss : config.chaos_dup;
      take = [&field](std::string_view v) {
        auto p = parse_share(v);
        return p && (field = *p, true);
      };
    } else if (name == "chaos-delay-ms") {
      wants = "a whole number of milliseconds";
      take = [&](std::string_view v) {
        auto n = parse_decimal<std::uint64_t>(v, true);
        return n && (config.chaos_delay_ms = *n, true);
      };
    } else if (name == "max-rooms") {
      // Read and dropped: the room table has no cap.
      wants = "a whole number";
      take = [](std::string_view v) { return parse_decimal<std::uint64_t>(v, true).has_value(); };
    } else if (name == "allow-origin") {
      wants = "an origin such as https://example.com";
      take = [](std::string_view v) { return !v.empty(); };
    } else if (name == "migrate-sqlite") {
      // A separate scan reads the path.
      wants = "the path of the SQLite file to import";
      take = [](std::string_view v) { return !v.empty(); };
    } else {
      return refuse("quarn-signal: unknown flag " + std::string(arg));
    }
    // Checked before the index moves, so a valued flag at the very end is refused instead of
    // reading past the list.
    if (i + 1 >= args.size()) return refuse(fmt::format("quarn-signal: {} needs a value: {}", arg, wants));
    // The next argument is the value even when it starts with a dash, which is how a negative rate
    // can be given. Moving `i` here keeps the loop from reading the value as a flag.
    const std::string_view value = args[++i];
    if (!take(value)) return refuse(fmt::format("quarn-signal: {} needs {}, not \"{}\"", arg, wants, value));
  }
  return CliOutcome::Run;
}

// Needs no HubConfig and does not depend on read_command_line having run.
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

// The first occurrence decides. {"-migrate-sqlite", "old.db"} gives "old.db"; the flag as last
// argument gives nullopt, the same as no flag, and it is read_command_line that refuses that case.
std::optional<std::string> migrate_sqlite_arg(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i] == "-migrate-sqlite" || args[i] == "--migrate-sqlite")
      return i + 1 < args.size() ? std::optional<std::string>(args[i + 1]) : std::nullopt;
  return std::nullopt;
}

std::vector<std::string> arguments_from(int argc, char** argv) {
  std::vector<std::string> out;
  // Starts at 1 to skip the program name. Each argument goes through to_valid_utf8 before anything
  // compares it or quotes it in a refusal.
  for (int i = 1; i < argc; ++i) out.push_back(to_valid_utf8(argv[i]));
  return out;
}

}  // namespace quarn::hub
