#include "signal-server/policy/policy_check.hpp"

#include <algorithm>
#include <variant>

#include <fmt/core.h>

#include "core/json_writer.hpp"

namespace quarn::hub {
namespace {

// One member of the policy's JSON form: a text, a switch, a list of texts or a platform map.
using FormValue = std::variant<std::string, bool, std::vector<std::string>, std::map<std::string, std::string>>;

std::vector<std::pair<std::string_view, FormValue>> form_members(const VersionPolicy& p) {
  std::vector<std::pair<std::string_view, FormValue>> out;
  const auto per_platform = [&](std::string_view key, const std::optional<PerPlatform>& v) {
    if (!v) return;
    std::visit([&](const auto& x) { out.emplace_back(key, x); }, v->value);
  };
  const auto list = [&](std::string_view key, const std::vector<std::string>& v) {
    if (!v.empty()) out.emplace_back(key, v);
  };
  const auto text = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) out.emplace_back(key, v);
  };
  per_platform("minApp", p.min_app);
  per_platform("graceUntil", p.grace_until);
  list("blockedApps", p.blocked_apps);
  out.emplace_back("rejectUnversioned", p.reject_unversioned);
  text("latestApp", p.latest_app);
  text("updateUrl", p.update_url);
  text("notice", p.notice);
  list("disabledCaps", p.disabled_caps);
  return out;
}

void write_form_value(json::Writer& w, const std::string& s) { w.string(s); }
void write_form_value(json::Writer& w, bool b) { w.boolean(b); }
void write_form_value(json::Writer& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const std::string& s : list) w.string(s);
  w.end_array();
}
void write_form_value(json::Writer& w, const std::map<std::string, std::string>& map) {
  w.begin_object();
  for (const auto& [k, v] : map) w.key(k).string(v);
  w.end_object();
}

// Compact with indent < 0; otherwise `indent` spaces per level, one member or element per line.
std::string form_text(const VersionPolicy& p, int indent) {
  std::string out;
  json::Writer w(out, {.indent = indent});
  w.begin_object();
  for (const auto& [key, value] : form_members(p)) {
    w.key(key);
    std::visit([&](const auto& v) { write_form_value(w, v); }, value);
  }
  w.end_object();
  return out;
}

bool recognized(std::string_view key) { return std::ranges::find(POLICY_KEYS, key) != std::end(POLICY_KEYS); }

// The document without the members this build does not know, or nothing when that cannot help.
std::optional<std::string> known_subset(const std::string& text) {
  auto doc = json::parse(text, json::ReadOptions{json::Duplicates::LastWins});
  if (!doc || !doc->is_object()) return std::nullopt;
  json::Object kept;
  bool dropped = false;
  for (const auto& m : *doc->as_object()) {
    if (recognized(m.key))
      kept.set(m.key, m.value);
    else
      dropped = true;
  }
  if (!dropped) return std::nullopt;
  return json::to_string(json::Value(std::move(kept)));
}

}  // namespace

std::string policy_json(const VersionPolicy& policy) { return form_text(policy, -1); }
std::string policy_json_pretty(const VersionPolicy& policy) { return form_text(policy, 2); }

LoadedPolicy load_version_policy(const std::optional<std::string>& text, const Console& console) {
  LoadedPolicy out;
  if (!text) return out;
  auto first = parse_version_policy(*text);
  if (first) {
    out.policy = std::move(*first);
    return out;
  }
  const std::string& reason = first.error().message;
  auto subset = known_subset(*text);
  auto second = subset ? parse_version_policy(*subset) : Result<VersionPolicy>(fail(ErrorKind::Invalid, reason));
  if (!second) {
    out.refusal = reason;
    return out;
  }
  console.err(fmt::format(
      "quarn-signal: WARNING — QUARN_VERSION_POLICY contains field(s) this build does not know; enforcing the "
      "recognized subset. This is a newer-schema config after a rollback, or a typo — verify with `quarn-signal "
      "-validate-policy`. ({})",
      reason));
  out.policy = std::move(*second);
  return out;
}

}  // namespace quarn::hub
