#include "cli/grammar/matches.hpp"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace quarn::cli {

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  const std::string s(text);  // inet_pton wants a terminated string
  IpAddress ip;
  if (s.find('\0') != std::string::npos) return std::nullopt;
  if (inet_pton(AF_INET, s.c_str(), ip.octets.data()) == 1) return ip;
  ip.v6 = true;
  if (inet_pton(AF_INET6, s.c_str(), ip.octets.data()) == 1) return ip;
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, octets.data(), buf, sizeof buf);
  return buf;
}

std::string_view kind_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::Flag: return "flag";
    case ValueKind::Text: return "text";
    case ValueKind::Path: return "path";
    case ValueKind::U64: return "unsigned 64-bit";
    case ValueKind::I64: return "signed 64-bit";
    case ValueKind::USize: return "word-size unsigned";
    case ValueKind::F64: return "floating-point";
    case ValueKind::Ip: return "IP address";
    case ValueKind::Choice: return "value set";
  }
  return "unknown";
}

ConvError missing_subcommand() {
  return {ConvErrorKind::MissingSubcommand, "a subcommand is required but one was not provided"};
}
ConvError invalid_subcommand(std::string_view name) {
  return {ConvErrorKind::InvalidSubcommand, fmt::format("the subcommand '{}' wasn't recognized", name)};
}
ConvError missing_argument(std::string_view id) {
  return {ConvErrorKind::MissingRequiredArgument,
          fmt::format("the following required argument was not provided: {}", id)};
}

void definition_mismatch(std::string_view id, std::string_view reason) {
  std::fputs(fmt::format("Mismatch between definition and access of `{}`: {}\n", id, reason).c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(101);
}

Matches::~Matches() = default;

Matches& Matches::add(std::string id, Value v) {
  args_[std::move(id)].push_back(std::move(v));
  return *this;
}

Matches& Matches::set_subcommand(std::string name, Matches sub) {
  sub_ = std::make_unique<Sub>(Sub{std::move(name), std::move(sub)});
  return *this;
}

bool Matches::has(std::string_view id) const {
  auto it = args_.find(id);
  return it != args_.end() && !it->second.empty();
}

const std::vector<Value>* Matches::values(std::string_view id) const {
  auto it = args_.find(id);
  return it == args_.end() ? nullptr : &it->second;
}

std::optional<std::pair<std::string, Matches>> Matches::take_subcommand() {
  if (!sub_) return std::nullopt;
  auto sub = std::move(sub_);
  return std::pair{std::move(sub->name), std::move(sub->matches)};
}

namespace {

void check_kind(std::string_view id, const Value& v, ValueKind kind, const ValueSet* set) {
  if (v.kind != kind) {
    definition_mismatch(id, fmt::format("could not read the {} value as {}", kind_name(v.kind), kind_name(kind)));
  }
  if (set != nullptr && v.set != set) {
    definition_mismatch(id, fmt::format("a {} value read as {}", v.set ? v.set->name : "plain", set->name));
  }
}

}  // namespace

std::optional<Value> Matches::take_one(std::string_view id, ValueKind kind, const ValueSet* set) {
  auto it = args_.find(id);
  if (it == args_.end() || it->second.empty()) return std::nullopt;
  if (it->second.size() > 1) definition_mismatch(id, "several values for a single-valued argument");
  Value v = std::move(it->second.front());
  args_.erase(it);
  check_kind(id, v, kind, set);
  return v;
}

std::vector<Value> Matches::take_all(std::string_view id, ValueKind kind) {
  auto it = args_.find(id);
  if (it == args_.end()) return {};
  std::vector<Value> out = std::move(it->second);
  args_.erase(it);
  for (const auto& v : out) check_kind(id, v, kind, nullptr);
  return out;
}

std::optional<Value> Reader::required(std::string_view id, ValueKind kind, const ValueSet* set) {
  auto v = m_.take_one(id, kind, set);
  if (!v) fail(missing_argument(id));
  return v;
}

bool Reader::flag(std::string_view id) {
  auto v = required(id, ValueKind::Flag);
  return v && std::get<bool>(v->data);
}

std::string Reader::text(std::string_view id) {
  auto v = required(id, ValueKind::Text);
  return v ? std::get<std::string>(std::move(v->data)) : std::string{};
}

std::optional<std::string> Reader::opt_text(std::string_view id) {
  auto v = m_.take_one(id, ValueKind::Text);
  if (!v) return std::nullopt;
  return std::get<std::string>(std::move(v->data));
}

std::vector<std::string> Reader::texts(std::string_view id) {
  std::vector<std::string> out;
  for (auto& v : m_.take_all(id, ValueKind::Text)) out.push_back(std::get<std::string>(std::move(v.data)));
  return out;
}

std::filesystem::path Reader::path(std::string_view id) {
  auto v = required(id, ValueKind::Path);
  return v ? std::get<std::filesystem::path>(std::move(v->data)) : std::filesystem::path{};
}

std::optional<std::filesystem::path> Reader::opt_path(std::string_view id) {
  auto v = m_.take_one(id, ValueKind::Path);
  if (!v) return std::nullopt;
  return std::get<std::filesystem::path>(std::move(v->data));
}

std::uint64_t Reader::u64(std::string_view id) {
  auto v = required(id, ValueKind::U64);
  return v ? std::get<std::uint64_t>(v->data) : 0;
}

std::optional<std::uint64_t> Reader::opt_u64(std::string_view id) {
  auto v = m_.take_one(id, ValueKind::U64);
  if (!v) return std::nullopt;
  return std::get<std::uint64_t>(v->data);
}

std::int64_t Reader::i64(std::string_view id) {
  auto v = required(id, ValueKind::I64);
  return v ? std::get<std::int64_t>(v->data) : 0;
}

std::optional<std::int64_t> Reader::opt_i64(std::string_view id) {
  auto v = m_.take_one(id, ValueKind::I64);
  if (!v) return std::nullopt;
  return std::get<std::int64_t>(v->data);
}

std::size_t Reader::usize(std::string_view id) {
  auto v = required(id, ValueKind::USize);
  return v ? static_cast<std::size_t>(std::get<std::uint64_t>(v->data)) : 0;
}

std::vector<std::size_t> Reader::usizes(std::string_view id) {
  std::vector<std::size_t> out;
  for (auto& v : m_.take_all(id, ValueKind::USize)) out.push_back(static_cast<std::size_t>(std::get<std::uint64_t>(v.data)));
  return out;
}

double Reader::f64(std::string_view id) {
  auto v = required(id, ValueKind::F64);
  return v ? std::get<double>(v->data) : 0.0;
}

std::vector<IpAddress> Reader::ips(std::string_view id) {
  std::vector<IpAddress> out;
  for (auto& v : m_.take_all(id, ValueKind::Ip)) out.push_back(std::get<IpAddress>(v.data));
  return out;
}

}  // namespace quarn::cli
