#include "agent/session/route_plan.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/core.h>

#include "core/error_class.hpp"
#include "core/text.hpp"

namespace quarn {

namespace {

// A count beyond what a timer can hold is as good as no end; keep it representable.
constexpr std::uint64_t LONGEST_LIMIT_MS = 100ull * 365 * 24 * 3600 * 1000;

std::string interface_entry(const LocalInterface& i) {
  const std::string name = i.label && !i.label->empty() ? *i.label : std::string("?");
  const std::string ip = i.address.ip_string();
  if (i.index) return fmt::format("{} [{} if#{}]", name, ip, *i.index);
  return fmt::format("{} [{}]", name, ip);
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += ", ";
    out += parts[k];
  }
  return out;
}

// The interfaces of a multiconnect sender on the HTTPS transport, with the line they give.
Result<std::vector<LocalInterface>> bonding_interfaces(const ConnectOptions& options, const InterfaceResolver& resolve,
                                                       std::vector<std::string>& lines) {
  std::vector<LocalInterface> found = resolve ? resolve(options.interfaces) : std::vector<LocalInterface>{};
  if (!options.interfaces.empty() && found.empty()) {
    std::vector<std::string> asked;
    for (const auto& ip : options.interfaces) asked.push_back(ip.to_string());
    return fail(ErrorKind::Invalid,
                fmt::format("multiconnect: none of the requested interfaces [{}] are usable local addresses right now "
                            "— run `quarn interfaces` to see what's available",
                            joined(asked)));
  }
  if (found.size() < 2) {
    lines.push_back(fmt::format("[multiconnect] only {} usable interface(s) resolved — bonding needs ≥2 separate links "
                                "to help; continuing on the available one(s)\n",
                                found.size()));
  } else {
    std::vector<std::string> entries;
    for (const auto& i : found) entries.push_back(interface_entry(i));
    lines.push_back(fmt::format("[multiconnect] bonding {} interfaces: {}\n", found.size(), joined(entries)));
  }
  return found;
}

}  // namespace

std::optional<std::chrono::milliseconds> auto_https_budget(std::optional<std::string_view> value) {
  const std::optional<std::chrono::milliseconds> fallback = AUTO_HTTPS_DEFAULT_LIMIT;
  if (!value) return fallback;
  std::string_view t = trim_white_space(*value);
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return fallback;
  std::uint64_t n = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return fallback;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return fallback;
    n = n * 10 + digit;
  }
  if (n == 0) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(n, LONGEST_LIMIT_MS)));
}

Error no_direct_route_error() { return Error(ErrorKind::NotFound, std::string(NO_DIRECT_ROUTE_TEXT)); }

bool tls_only(const RungPlan& plan) {
  return !plan.rungs.empty() &&
         std::ranges::all_of(plan.rungs, [](Rung r) { return r == Rung::Https || r == Rung::HttpsRelay; });
}

Error no_tls_route_error(const Error& last, bool reconnect) {
  const std::string text = fmt::format("{} ({})", NO_TLS_ROUTE_TEXT, last.message);
  if (!reconnect && wire_kind_of(last) != WireErrorKind::Timeout) return Error(ErrorKind::NotFound, text);
  Error kept = last;
  kept.message = text;
  return kept;
}

Result<RouteDecision> plan_route(const ConnectOptions& asked, Role role, const InterfaceResolver& resolve,
                                 std::optional<std::string_view> https_budget_env, bool direct_only) {
  RouteDecision d{QuicRoute{}, asked, {}};
  const ConnectOptions& options = d.options;
  if (direct_only && !asked.lan) {
    if (asked.force_relay || asked.force_turn) return fail(ErrorKind::Invalid, std::string(PARANOID_RELAY_POLICY_TEXT));
    d.options.no_fallback = true;
    d.options.no_turn = true;
    d.options.turn_servers.clear();
  }
  if (options.lan) {
    d.route = LanRoute{options.signal_timeout.value_or(LAN_DISCOVERY_DEFAULT_LIMIT)};
    return d;
  }
  TransportSetting transport = options.transport;
  if (options.multiconnect && transport == TransportSetting::Auto) {
    d.lines.emplace_back(MULTICONNECT_AUTO_LINE);
    transport = TransportSetting::Quic;
  }
  switch (transport) {
    case TransportSetting::Quic:
      return d;
    case TransportSetting::Auto: {
      if (options.force_relay) return d;
      RungPlan plan;
      plan.label = "auto";
      if (options.force_turn) plan.rungs = {Rung::Ice};
      else if (options.no_fallback) plan.rungs = {Rung::Ice, Rung::Https};
      else plan.rungs = {Rung::Ice, Rung::Https, Rung::HttpsRelay, Rung::Relay};
      plan.https_rung_limit = auto_https_budget(https_budget_env);
      plan.direct_only = direct_only;
      d.route = LadderRoute{std::move(plan)};
      return d;
    }
    case TransportSetting::Https:
      break;
  }
  if (options.force_turn) return fail(ErrorKind::Invalid, std::string(HTTPS_TURN_POLICY_TEXT));
  RungPlan plan;
  plan.label = "https";
  if (role == Role::Sender && options.multiconnect) {
    auto found = bonding_interfaces(options, resolve, d.lines);
    if (!found) return std::unexpected(found.error());
    plan.interfaces = std::move(*found);
  }
  // TLS rungs alone: the hub's WebSocket relay would carry QUIC.
  if (options.force_relay) plan.rungs = {Rung::HttpsRelay};
  else if (options.no_fallback) plan.rungs = {Rung::Https};
  else plan.rungs = {Rung::Https, Rung::HttpsRelay};
  plan.https_rung_limit = HTTPS_TRANSPORT_RUNG_LIMIT;
  plan.direct_only = direct_only;
  d.route = LadderRoute{std::move(plan)};
  return d;
}

}  // namespace quarn
