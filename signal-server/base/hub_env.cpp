#include "signal-server/base/hub_env.hpp"

#include <cstdlib>

#include <fmt/core.h>

#include "core/env.hpp"
#include "core/text.hpp"

namespace quarn::hub {

EnvLookup process_env() {
  return [](const std::string& name) { return env_utf8(name); };
}

std::optional<std::string> env_text(const EnvLookup& env, const std::string& name) {
  return text_value(env(name));
}

bool env_switch(const EnvLookup& env, const std::string& name) {
  return switch_value(env(name));
}

namespace {

std::vector<ProxyNetwork> read_trusted_proxies(const EnvLookup& env, const Console& console) {
  std::vector<ProxyNetwork> nets;
  auto text = env_text(env, "QUARN_TRUSTED_PROXIES");
  if (!text) return nets;
  std::string_view rest = *text;
  // Every comma, space and tab separates; empty pieces go to the entry reader like any other.
  while (true) {
    const auto cut = rest.find_first_of(", \t");
    auto entry = parse_proxy_entry(rest.substr(0, cut));
    if (!entry)
      console.err(entry.error().message);
    else if (*entry)
      nets.push_back(**entry);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  if (!nets.empty())
    console.err(fmt::format("quarn-signal: trusting forwarding headers only from {} proxy network(s)", nets.size()));
  return nets;
}

// An unsigned 32-bit count; a value that is not one keeps the default, with a line saying so.
void read_count(const EnvLookup& env, const std::string& name, std::uint32_t& into, const Console& console) {
  auto text = env_text(env, name);
  if (!text) return;
  auto n = parse_env_unsigned<std::uint32_t>(*text);
  if (!n) {
    console.err(fmt::format("quarn-signal: {} is not a count; keeping {}", name, into));
    return;
  }
  into = *n;
}

}  // namespace

void read_hub_env(const EnvLookup& env, HubConfig& config, const Console& console) {
  config.trust_proxy = env_switch(env, "QUARN_TRUST_PROXY");
  config.trusted_proxies = read_trusted_proxies(env, console);
  config.geoip_db = env_text(env, "QUARN_GEOIP_DB");
  config.pg_url = env_text(env, "QUARN_PG");
  config.admin_token = env_text(env, "QUARN_ADMIN_TOKEN");
  config.forget_token = env_text(env, "QUARN_FORGET_TOKEN");
  config.usage_token = env_text(env, "QUARN_USAGE_TOKEN");
  read_count(env, "QUARN_HUB_ADMISSION", config.admission_per_thread, console);
}

}  // namespace quarn::hub
