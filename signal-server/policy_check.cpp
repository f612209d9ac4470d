#include "signal-server/policy_check.hpp"

#include <algorithm>
#include <variant>

#include <fmt/core.h>

#include "core/json.hpp"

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

// Compact with indent < 0; otherwise `indent` spaces per level, one member or element per line.
class FormWriter {
 public:
  explicit FormWriter(int indent) : indent_(indent) {}

  std::string write(const VersionPolicy& p) {
    const auto members = form_members(p);
    open('{', members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      item(1, i);
      key(members[i].first);
      std::visit([&](const auto& v) { value(v, 1); }, members[i].second);
    }
    close('}', members.size(), 0);
    return out_;
  }

 private:
  void open(char c, std::size_t) { out_ += c; }
  void close(char c, std::size_t count, int level) {
    if (indent_ >= 0 && count > 0) newline(level);
    out_ += c;
  }
  void item(int level, std::size_t index) {
    if (index > 0) out_ += ',';
    if (indent_ >= 0) newline(level);
  }
  void newline(int level) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(indent_ * level), ' ');
  }
  void key(std::string_view k) {
    json::write_string(out_, k);
    out_ += indent_ >= 0 ? ": " : ":";
  }
  void value(const std::string& s, int) { json::write_string(out_, s); }
  void value(bool b, int) { out_ += b ? "true" : "false"; }
  void value(const std::vector<std::string>& list, int level) {
    open('[', list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      item(level + 1, i);
      json::write_string(out_, list[i]);
    }
    close(']', list.size(), level);
  }
  void value(const std::map<std::string, std::string>& map, int level) {
    open('{', map.size());
    std::size_t i = 0;
    for (const auto& [k, v] : map) {
      item(level + 1, i++);
      key(k);
      json::write_string(out_, v);
    }
    close('}', map.size(), level);
  }

  int indent_;
  std::string out_;
};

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

std::string policy_json(const VersionPolicy& policy) { return FormWriter(-1).write(policy); }
std::string policy_json_pretty(const VersionPolicy& policy) { return FormWriter(2).write(policy); }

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
  auto second = subset ? parse_version_policy(*subset) : Result<VersionPolicy>(fail(reason));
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
