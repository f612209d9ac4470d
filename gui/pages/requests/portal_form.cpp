#include "gui/pages/requests/portal_form.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/core.h>

#include "core/percent_encode.hpp"
#include "core/text.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/cloud/cloud_paths.hpp"

namespace quarn::gui {

namespace {

constexpr double GIB = 1073741824.0;

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

std::optional<std::string> unless_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

std::string too_long(std::string_view label_key, std::size_t max) {
  const std::string label = translate(label_key);
  const std::string limit = std::to_string(max);
  return translate_args("request.too_long", "{field}: at most {max} characters", {{"field", label}, {"max", limit}});
}

// Bytes written as a gigabyte text and compared the way a save compares them.
bool same_limit(std::string_view typed, std::uint64_t stored) {
  return trim_white_space(typed) == format_gigabytes(stored);
}

std::optional<std::uint64_t> gigabyte_bytes(std::string_view text) {
  const GbParse parsed = parse_gigabytes(text);
  if (const auto* bytes = std::get_if<std::uint64_t>(&parsed)) return *bytes;
  return std::nullopt;
}

// Letters, digits and "-._~" stay; every other byte is "%XX".
std::string mail_encode(std::string_view text) {
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t slash = text.find('/', at);
    out += percent_encode_path(text.substr(at, slash == std::string_view::npos ? slash : slash - at));
    if (slash == std::string_view::npos) return out;
    out += "%2F";
    at = slash + 1;
  }
}

}  // namespace

std::optional<std::uint64_t> expiry_secs(std::uint32_t index, bool editing) {
  if (editing) return index < EXPIRY_CHOICES_EDIT.size() ? EXPIRY_CHOICES_EDIT[index].secs : std::nullopt;
  return index < EXPIRY_CHOICES_NEW.size() ? EXPIRY_CHOICES_NEW[index].secs : std::nullopt;
}

std::string_view expiry_label_key(std::uint32_t index, bool editing) {
  if (editing) return EXPIRY_CHOICES_EDIT[std::min<std::size_t>(index, EXPIRY_CHOICES_EDIT.size() - 1)].key;
  return EXPIRY_CHOICES_NEW[std::min<std::size_t>(index, EXPIRY_CHOICES_NEW.size() - 1)].key;
}

std::optional<std::string> validate_request_form(const PortalDialog& form) {
  const std::string_view name = trim_white_space(form.name);
  if (name.empty()) return translate_or("request.name_required", "Give the portal a name.");
  if (char_count(name) > PORTAL_NAME_MAX) return too_long("request.field_name", PORTAL_NAME_MAX);
  if (char_count(form.message) > PORTAL_MESSAGE_MAX) return too_long("request.field_message", PORTAL_MESSAGE_MAX);
  if (char_count(form.recipients) > PORTAL_RECIPIENTS_MAX)
    return too_long("request.field_recipients", PORTAL_RECIPIENTS_MAX);
  if (std::holds_alternative<GbInvalid>(parse_gigabytes(form.max_package_gb)) ||
      std::holds_alternative<GbInvalid>(parse_gigabytes(form.daily_cap_gb)))
    return translate_or("request.number_error",
                        "Enter a number of gigabytes, or leave the field blank for the default.");
  return std::nullopt;
}

GbParse parse_gigabytes(std::string_view text) {
  std::string number(trim_white_space(text));
  if (number.empty()) return GbBlank{};
  for (char& c : number)
    if (c == ',') c = '.';
  double value = 0;
  const char* end = number.data() + number.size();
  const auto [ptr, ec] = std::from_chars(number.data(), end, value);
  if (ec != std::errc() || ptr != end || !std::isfinite(value) || !(value > 0)) return GbInvalid{};
  const double bytes = std::round(value * GIB);
  // 2^64 is the first value past the range.
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

std::string format_gigabytes(std::uint64_t bytes) {
  if (bytes == 0) return {};
  std::string text = fmt::format("{:.2f}", static_cast<double>(bytes) / GIB);
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text.empty() ? "0" : text;
}

PortalDialog form_from_portal(const records::Portal& portal) {
  PortalDialog form;
  form.mode = DialogEdit{portal};
  form.name = portal.name;
  form.dest_path = portal.dest_path;
  form.message = portal.message;
  form.recipients = portal.notify_emails;
  form.max_package_gb = format_gigabytes(portal.max_package_bytes);
  form.daily_cap_gb = format_gigabytes(portal.max_daily_bytes);
  form.require_email = portal.require_email;
  return form;
}

PortalDialog new_portal_form() {
  PortalDialog form;
  form.mode = DialogNew{};
  form.require_email = true;
  return form;
}

quarn::cloud::PortalPatch create_body(const PortalDialog& form) {
  quarn::cloud::PortalPatch body;
  body.name = trimmed(form.name);
  body.dest_path = unless_empty(trimmed(form.dest_path));
  body.message = unless_empty(trimmed(form.message));
  body.require_email = form.require_email;
  // A password goes as typed; one of blanks alone is none.
  if (!trim_white_space(form.password).empty()) body.password = form.password;
  body.max_package_bytes = gigabyte_bytes(form.max_package_gb);
  body.max_daily_bytes = gigabyte_bytes(form.daily_cap_gb);
  body.notify_emails = unless_empty(trimmed(form.recipients));
  body.expires_secs = expiry_secs(form.expiry, false);
  return body;
}

std::optional<quarn::cloud::PortalPatch> update_patch(const PortalDialog& form) {
  const records::Portal* stored = form.edited();
  if (stored == nullptr) return std::nullopt;
  quarn::cloud::PortalPatch patch;
  bool changed = false;
  auto set = [&changed](auto& member, auto value) {
    member = std::move(value);
    changed = true;
  };
  if (std::string name = trimmed(form.name); name != stored->name) set(patch.name, std::move(name));
  if (std::string dest = trimmed(form.dest_path); !dest.empty() && dest != stored->dest_path)
    set(patch.dest_path, std::move(dest));
  if (std::string message = trimmed(form.message); message != trim_white_space(stored->message))
    set(patch.message, std::move(message));
  if (form.require_email != stored->require_email) set(patch.require_email, form.require_email);
  // A password goes as typed: blanks around it are part of it. One of blanks alone is none.
  if (form.clear_password) {
    set(patch.password, std::string());
  } else if (!trim_white_space(form.password).empty()) {
    set(patch.password, form.password);
  }
  if (!same_limit(form.max_package_gb, stored->max_package_bytes))
    set(patch.max_package_bytes, gigabyte_bytes(form.max_package_gb).value_or(0));
  if (!same_limit(form.daily_cap_gb, stored->max_daily_bytes))
    set(patch.max_daily_bytes, gigabyte_bytes(form.daily_cap_gb).value_or(0));
  if (std::string emails = trimmed(form.recipients); emails != trim_white_space(stored->notify_emails))
    set(patch.notify_emails, std::move(emails));
  if (const auto secs = expiry_secs(form.expiry, true)) set(patch.expires_secs, *secs);
  if (!changed) return std::nullopt;
  return patch;
}

std::string request_mail_link(const records::Portal& portal) {
  std::string subject =
      translate_args("request.mail_subject", "Please send me files: {name}", {{"name", portal.name}});
  if (subject.find(portal.name) == std::string::npos) subject = portal.name;
  std::string body = translate_args("request.mail_body", "Upload here: {url}", {{"url", portal.url}});
  if (body.find(portal.url) == std::string::npos) body = portal.url;
  if (const std::string_view message = trim_white_space(portal.message); !message.empty())
    body = std::string(message) + "\n\n" + body;
  return "mailto:?subject=" + mail_encode(subject) + "&body=" + mail_encode(body);
}

}  // namespace quarn::gui
