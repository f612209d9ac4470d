/*
 * Builds the routed test network out of namespaces and runs ip, sysctl and nft inside them. The
 * constructor lays links and routes and keeps the first failed command in error_, apply() turns a
 * policy into an nftables table loaded in the router, and bytes() reads that table's counters back
 * as JSON. Check error() after construction, then call apply() before any traffic: until then
 * nothing is filtered and bytes() gives zeros. The counter names tie apply() to bytes(), so a
 * rename must change both.
 */
#include "tests/e2e/route_net.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace quarn::e2e {

using quarn::testing::CommandResult;
using quarn::testing::run_command;

namespace {

constexpr const char* TABLE = "quarn_routes";

std::string pass_or_stop(bool pass, const std::string& match, const std::string& counter, const char* stop) {
  // The counter stands before the verdict and only in the passing form, so stopped packets are
  // never counted.
  if (pass) return fmt::format("    {} counter name \"{}\" accept\n", match, counter);
  return fmt::format("    {} {}\n", match, stop);
}

// Keeps the first failure of the set-up commands.
void must(const CommandResult& r, std::string& failure) {
  // Set-up carries on after a failure, and later errors may only follow from the first. Silent
  // failures get a text because an empty error means success.
  if (r.exit_code != 0 && failure.empty()) failure = r.output.empty() ? "a set-up command failed" : r.output;
}

}  // namespace

std::string route_net_unavailable_reason() {
  if (auto why = quarn::testing::NetNamespaces::unavailable_reason(); !why.empty()) return why;
  if (!quarn::testing::have_program("nft")) return "nftables is not installed: run scripts/setup";
  if (!quarn::testing::have_program("turnserver")) return "coturn is not installed: run scripts/setup";
  return {};
}

RouteNet::RouteNet(bool sender_behind_nat) {
  sender_ = net_.add("rs");
  receiver_ = net_.add("rr");
  router_ = net_.add("rx");
  net_.link(receiver_, fmt::format("{}/24", ROUTE_RECEIVER_IP), router_, fmt::format("{}/24", ROUTE_ROUTER_IP));
  must(net_.exec(receiver_, {"ip", "route", "add", "default", "via", ROUTE_ROUTER_IP}), error_);
  // Without forwarding the router would take only packets addressed to itself, and the peers could
  // not reach each other.
  must(net_.exec(router_, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}), error_);
  if (!sender_behind_nat) {
    net_.link(sender_, fmt::format("{}/24", ROUTE_SENDER_IP), router_, "10.99.91.1/24");
    must(net_.exec(sender_, {"ip", "route", "add", "default", "via", "10.99.91.1"}), error_);
    return;
  }
  const auto nat = net_.add("rn");
  net_.link(sender_, fmt::format("{}/24", ROUTE_NATTED_SENDER_IP), nat, "10.99.93.1/24");
  // The NAT's outer side takes the address the sender has without NAT; its interface name goes
  // into the masquerade rule.
  const auto outside = net_.link(nat, fmt::format("{}/24", ROUTE_SENDER_IP), router_, "10.99.91.1/24").first;
  must(net_.exec(sender_, {"ip", "route", "add", "default", "via", "10.99.93.1"}), error_);
  must(net_.exec(nat, {"ip", "route", "add", "default", "via", "10.99.91.1"}), error_);
  must(net_.exec(nat, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}), error_);
  must(net_.exec(nat, {"nft", fmt::format("add table ip nat; add chain ip nat post {{ type nat hook postrouting "
                                          "priority srcnat; }}; add rule ip nat post oifname \"{}\" masquerade",
                                          outside)}),
       error_);
}

std::string RouteNet::apply(const RoutePolicy& p, std::uint16_t hub_port, std::uint16_t relay_port) {
  std::string rules = fmt::format("table inet {} {{\n", TABLE);
  for (const char* c : {"direct_udp", "direct_tcp", "turn_udp", "hub_tcp", "relay_tcp"})
    rules += fmt::format("  counter {} {{ }}\n", c);
  rules += "  chain through {\n    type filter hook forward priority 0; policy accept;\n";
  rules += pass_or_stop(p.direct_udp, "meta l4proto udp", "direct_udp", "drop");
  rules += pass_or_stop(p.direct_tcp, "meta l4proto tcp", "direct_tcp", "reject with tcp reset");
  rules += "  }\n";
  // The router's own services, as the peers reach them; what the router sends itself is not counted.
  rules += "  chain local {\n    type filter hook input priority 0; policy accept;\n    iifname \"lo\" accept\n";
  rules += fmt::format("    tcp dport {} counter name \"hub_tcp\" accept\n", hub_port);
  rules += pass_or_stop(p.relay_tcp, fmt::format("tcp dport {}", relay_port), "relay_tcp", "reject with tcp reset");
  rules += pass_or_stop(p.turn, "meta l4proto udp", "turn_udp", "drop");
  rules += "  }\n}\n";
  // nft loads the whole text as one transaction, so a refused rule leaves no partial table.
  // Loading again would append rules behind the earlier ones, which still match first.
  const auto r = run_command({"ip", "netns", "exec", router_, "nft", "-f", "-"}, {}, std::chrono::seconds(30), rules);
  if (r.exit_code != 0) return fmt::format("nft -f refused the table ({}):\n{}", r.output, rules);
  return {};
}

RouteBytes RouteNet::bytes() const {
  RouteBytes out;
  const auto r = net_.exec(router_, {"nft", "-j", "list", "counters", "table", "inet", TABLE});
  if (r.exit_code != 0) return out;
  // With exceptions off, bad JSON gives a discarded value, which fails the is_object() test.
  const auto doc = nlohmann::json::parse(r.output, nullptr, false);
  if (!doc.is_object() || !doc.contains("nftables")) return out;
  for (const auto& item : doc["nftables"]) {
    // The listing also holds entries that are not counters, such as nft's metainfo.
    if (!item.contains("counter")) continue;
    const auto& c = item["counter"];
    const std::string name = c.value("name", std::string());
    const std::uint64_t n = c.value("bytes", std::uint64_t{0});
    if (name == "direct_udp") out.direct_udp = n;
    else if (name == "direct_tcp") out.direct_tcp = n;
    else if (name == "turn_udp") out.turn = n;
    else if (name == "hub_tcp") out.hub = n;
    else if (name == "relay_tcp") out.relay_tcp = n;
  }
  return out;
}

}  // namespace quarn::e2e
