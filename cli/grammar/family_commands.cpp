// The s3, tag and cloud families: every subcommand with its argument ids, kinds, defaults and
// relations, which the family records read. Help texts of the family commands are added with the
// family handlers; until then only the names show in the help.

#include <cctype>
#include <charconv>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "core/text.hpp"

#include "cli/grammar/commands.hpp"

namespace quarn::cli {
namespace {

Arg pos(std::string id, bool required = true) {
  return {.id = std::move(id), .positional = true, .required = required};
}
Arg pos_default(std::string id, std::string value) {
  return {.id = std::move(id), .default_value = std::move(value), .positional = true};
}
Arg pos_many(std::string id) { return {.id = std::move(id), .positional = true, .required = true, .repeatable = true}; }
Arg text(std::string id) { return {.id = std::move(id)}; }
Arg text_default(std::string id, std::string value) {
  return {.id = std::move(id), .default_value = std::move(value)};
}
Arg required_text(std::string id) { return {.id = std::move(id), .required = true}; }
Arg number(std::string id, ValueKind kind, std::string default_value = {}) {
  Arg a{.id = std::move(id), .kind = kind};
  if (!default_value.empty()) a.default_value = std::move(default_value);
  return a;
}
Arg path(std::string id, bool positional = false) {
  return {.id = std::move(id), .kind = ValueKind::Path, .positional = positional, .required = positional};
}
Arg interfaces() { return {.id = "interface", .kind = ValueKind::Ip, .value_name = "IP", .repeatable = true}; }
Arg size(std::string id) {
  return {.id = std::move(id), .kind = ValueKind::U64, .value_name = "SIZE",
          .parser = [](std::string_view, std::string_view word) -> Result<Value> {
            if (!is_valid_utf8(word)) return fail(ErrorKind::Invalid, "invalid UTF-8 was detected");
            auto bytes = parse_size_arg(word);
            if (!bytes) return std::unexpected(bytes.error());
            return Value::u64(*bytes);
          }};
}

void add_portal_options(CommandDef& cmd) {
  cmd.arg(text("password"))
      .arg(size("max_package"))
      .arg(size("max_daily"))
      .arg(text("notify"))
      .arg(number("expires_days", ValueKind::U64));
}

}  // namespace

CommandDef build_s3_commands(CommandDef s3) {
  s3.subcommand("providers");
  s3.subcommand("add")
      .arg(required_text("name"))
      .arg(required_text("provider"))
      .arg(text_default("bucket", ""))
      .arg(text_default("endpoint", ""))
      .arg(text_default("region", ""))
      .arg(text_default("access_key", ""))
      .arg(text_default("secret", ""))
      .flag("path_style", "")
      .flag("allow_http", "")
      .flag("checksum", "")
      .arg(text_default("prefix", ""));
  s3.subcommand("ls");
  s3.subcommand("rm").arg(pos("name"));
  s3.subcommand("test").arg(pos("name"));
  s3.subcommand("create-bucket").arg(pos("name"));
  s3.subcommand("autotune").arg(pos("name")).arg(number("mb", ValueKind::U64, "32"));
  s3.subcommand("speedtest")
      .arg(pos("name"))
      .arg(number("mb", ValueKind::U64, "16"))
      .arg(number("parallel", ValueKind::USize, "8"));
  s3.subcommand("delete").arg(pos("name")).arg(pos("key"));
  s3.subcommand("mv").arg(pos("name")).arg(pos("from")).arg(pos("to"));
  s3.subcommand("mkdir").arg(pos("name")).arg(pos("path"));
  s3.subcommand("list").arg(pos("name")).arg(pos_default("prefix", ""));
  s3.subcommand("up")
      .arg(pos("name"))
      .arg(pos("local"))
      .arg(pos_default("dest", ""))
      .arg(number("parallel", ValueKind::USize, "8"))
      .arg(interfaces());
  s3.subcommand("down")
      .arg(pos("name"))
      .arg(pos("key"))
      .arg(pos_default("out", ""))
      .arg(number("parallel", ValueKind::USize, "8"))
      .arg(interfaces());
  return s3;
}

CommandDef build_tag_commands(CommandDef tag) {
  tag.subcommand("me");
  tag.subcommand("suggest").arg(pos("base", false));
  tag.subcommand("check").arg(pos("name"));
  tag.subcommand("claim").arg(pos("name"));
  tag.subcommand("enable");
  tag.subcommand("disable");
  auto contacts = tag.subcommand("contacts");
  for (const char* name : {"add", "accept", "decline", "rm"}) contacts.subcommand(name).arg(pos("tag"));
  contacts.optional_subcommand();
  auto offers = tag.subcommand("offers");
  auto accept = offers.subcommand("accept");
  accept.arg(pos("id")).arg(text("out"));
  add_tag_conn_args(accept);
  offers.subcommand("decline").arg(pos("id"));
  offers.subcommand("cancel").arg(pos("id"));
  offers.optional_subcommand();
  auto send = tag.subcommand("send");
  send.arg(pos("to")).arg(pos_many("file"));
  add_tag_conn_args(send);
  tag.subcommand("msg").arg(pos("to")).arg(pos_many("text"));
  tag.subcommand("log").arg(pos("peer")).arg(number("limit", ValueKind::I64, "50"));
  auto pins = tag.subcommand("pins");
  pins.subcommand("forget").arg(pos("tag"));
  pins.optional_subcommand();
  auto listen = tag.subcommand("listen");
  listen.arg(required_text("out")).flag("auto_accept_contacts", "");
  add_tag_conn_args(listen);
  return tag;
}

CommandDef build_cloud_commands(CommandDef cloud) {
  cloud.subcommand("status");
  cloud.subcommand("ls").arg(pos_default("path", ""));
  cloud.subcommand("up").arg(path("local", true)).arg(pos_default("dest", "")).flag("force", "");
  cloud.subcommand("down").arg(pos("path")).arg(path("to")).flag("dir", "").flag("zip", "").exclusive("dir", "zip");
  cloud.subcommand("rm").arg(pos("path")).flag("dir", "");
  cloud.subcommand("mkdir").arg(pos("path"));
  for (const char* name : {"mv", "cp"}) {
    cloud.subcommand(name).arg(pos("from")).arg(pos("to")).flag("dir", "").flag("overwrite", "");
  }
  cloud.subcommand("share")
      .arg(pos("path"))
      .flag("dir", "")
      .arg(text("password"))
      .arg(number("expires_hours", ValueKind::U64))
      .arg(number("max_downloads", ValueKind::U64))
      .arg(text("name"))
      .arg(text("message"));
  cloud.subcommand("shares");
  cloud.subcommand("edit-share")
      .arg(pos("token"))
      .arg(number("expires_secs", ValueKind::U64))
      .arg(number("max_downloads", ValueKind::U64))
      .arg(text("password"))
      .flag("clear_password", "")
      .arg(text("name"))
      .flag("clear_name", "")
      .arg(text("message"))
      .flag("clear_message", "");
  cloud.subcommand("unshare").arg(pos("token"));
  build_portal_commands(cloud.subcommand("portal")).require_subcommand();
  auto brand = cloud.subcommand("brand");
  brand.subcommand("show");
  brand.subcommand("set").arg(text("name")).arg(path("logo"));
  brand.subcommand("clear-logo");
  brand.require_subcommand();
  cloud.subcommand("speedtest")
      .arg(number("mb", ValueKind::U64, "16"))
      .arg(number("parallel", ValueKind::USize, "4"))
      .flag("forget", "");
  return cloud;
}

CommandDef build_portal_commands(CommandDef portal) {
  auto create = portal.subcommand("create");
  create.arg(pos("name")).arg(text("dest")).arg(text("message")).flag("optional_email", "");
  add_portal_options(create);
  portal.subcommand("list").flag("all", "");
  auto edit = portal.subcommand("edit");
  edit.arg(pos("token"))
      .arg(text("name"))
      .arg(text("dest"))
      .arg(text("message"))
      .flag("clear_message", "")
      .flag("require_email", "")
      .flag("optional_email", "")
      .arg(text("password"))
      .flag("clear_password", "")
      .arg(size("max_package"))
      .arg(size("max_daily"))
      .arg(text("notify"))
      .arg(number("expires_days", ValueKind::U64))
      .exclusive("require_email", "optional_email")
      .exclusive("message", "clear_message")
      .exclusive("password", "clear_password");
  for (const char* name : {"enable", "disable", "delete", "duplicate"}) portal.subcommand(name).arg(pos("token"));
  portal.subcommand("delete-package").arg(pos("id")).flag("keep_files", "");
  portal.subcommand("packages").arg(pos("token", false)).arg(number("since", ValueKind::I64)).exclusive("since", "token");
  return portal;
}

Result<std::uint64_t> parse_size_arg(std::string_view input) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  auto trim = [&](std::string_view s) {
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return std::string_view{};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
  };
  const std::string_view text = trim(input);
  const auto syntax = [&] {
    return fail(ErrorKind::Invalid,
                fmt::format("'{}': give a number with K, M, G or T (binary units), e.g. 10G or 500M", text));
  };
  const auto too_large = [&] { return fail(ErrorKind::Invalid, fmt::format("'{}': too large", text)); };

  std::size_t split = 0;
  while (split < text.size() && (std::isdigit(static_cast<unsigned char>(text[split])) || text[split] == '.')) ++split;
  const std::string_view number = text.substr(0, split);
  std::string unit(trim(text.substr(split)));
  for (auto& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (unit.ends_with("ib")) unit.resize(unit.size() - 2);
  while (unit.ends_with("b")) unit.pop_back();

  std::uint64_t factor = 1;
  if (unit == "k") factor = 1ULL << 10;
  else if (unit == "m") factor = 1ULL << 20;
  else if (unit == "g") factor = 1ULL << 30;
  else if (unit == "t") factor = 1ULL << 40;
  else if (!unit.empty()) return syntax();
  if (number.empty()) return syntax();

  if (number.find('.') != std::string_view::npos) {
    double value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value, std::chars_format::fixed);
    if (ec != std::errc{} || end != number.data() + number.size()) return syntax();
    const double bytes = value * static_cast<double>(factor);
    if (!std::isfinite(bytes) || bytes >= 18446744073709551616.0) return too_large();
    const double rounded = std::round(bytes);  // halves away from zero
    if (rounded >= 18446744073709551616.0) return too_large();
    return static_cast<std::uint64_t>(rounded);
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc{} || end != number.data() + number.size()) return syntax();
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(value, factor, &bytes)) return too_large();
  return bytes;
}

}  // namespace quarn::cli
