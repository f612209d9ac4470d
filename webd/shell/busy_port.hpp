#pragma once
// What holds a port the daemon could not bind: another copy of it (whose page is opened instead)
// or something else. The other daemon's token goes only to a listener of this OS user.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::webd {

// One LISTEN entry of /proc/net/tcp or /proc/net/tcp6.
struct ListenEntry {
  std::array<std::uint8_t, 16> addr{};  // IPv4 as ::ffff:a.b.c.d
  std::uint16_t port = 0;
  uid_t uid = 0;
  bool operator==(const ListenEntry&) const = default;
};

// The LISTEN entries of such a table's text (the header line and other states skipped).
std::vector<ListenEntry> parse_proc_net_tcp(std::string_view text, bool v6);

// An address as the table holds it (IPv4 mapped into IPv6).
std::array<std::uint8_t, 16> mapped_address(std::string_view ip_text);

// Whether every LISTEN entry that serves one of `targets` on `port` (the address itself or a
// wildcard) belongs to `uid`, and there is at least one.
bool listener_owned_by(const std::vector<ListenEntry>& entries, const std::vector<std::array<std::uint8_t, 16>>& targets,
                       std::uint16_t port, uid_t uid);

enum class Holder { Daemon, Other };

struct ProbeOutcome {
  Holder holder = Holder::Other;
  std::optional<std::string> token;  // the token read from the file, when there was one
};

// Reads the other daemon's token from `config_dir` (when known), asks GET /api/defaults of the
// listen address within 2 seconds, with the token only when the listener is this user's: 401 from
// such a listener or any 2xx means a daemon.
ProbeOutcome probe_busy_port(std::string_view addr, const std::optional<std::filesystem::path>& config_dir);

}  // namespace quarn::webd
