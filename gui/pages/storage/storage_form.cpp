// The connection editor's form: the check before saving or testing, and the conversions between a
// saved connection and the form. The secret never passes through them: a form made from a saved
// connection starts with an empty secret, and a profile made from a form holds none.
#include "gui/pages/storage/storage_form.hpp"

#include "core/text.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/storage/storage_entries.hpp"

namespace quarn::gui {

namespace {

std::string trimmed(std::string_view s) { return std::string(trim_white_space(s)); }

bool plain_http(std::string_view endpoint) {
  constexpr std::string_view scheme = "http://";
  return endpoint.size() >= scheme.size() && ascii_lower(endpoint.substr(0, scheme.size())) == scheme;
}

}  // namespace

// Decides which rows connection_form_grid draws. An unknown provider returns the defaults with a
// null `preset`, so callers must test it before use.
EditorShape editor_shape(std::string_view provider_id) {
  EditorShape s;
  s.preset = s3_provider_preset(provider_id);
  if (!s.preset) return s;
  const ProviderKind kind = s.preset->kind;
  const ProviderForm form = provider_form(kind);
  s.drive = kind == ProviderKind::GoogleDrive;
  s.endpoint_required = !s.drive && s.preset->needs_endpoint;
  s.region_shown = !s.drive && s.preset->needs_region;
  // Gcs and Other get a secret but no access key; a local mount and Drive get neither.
  s.credentials_shown = !s.drive && kind != ProviderKind::LocalMount;
  s.access_key_shown = kind == ProviderKind::S3 || kind == ProviderKind::AzureBlob;
  s.checksum_shown = kind == ProviderKind::S3;
  s.bucket_label = form.bucket_label;
  s.access_key_label = form.access_key_label;
  s.secret_label = form.secret_label;
  return s;
}

// A saved connection counts as having its secret even when the field is blank, as blank keeps the
// stored one. A new connection needs the field both touched and not empty.
bool form_secret_present(const ConnectionForm& f) {
  return f.original_id.has_value() || (f.secret_entered && !f.secret.empty());
}

std::optional<std::string> validate_s3_form(const ConnectionForm& f) {
  if (trim_white_space(f.name).empty()) return translate("s3.err_name");
  const ProviderPreset* preset = s3_provider_preset(f.provider_id);
  if (!preset) return translate("s3.err_provider");
  const ProviderKind kind = preset->kind;
  // Drive is settled here: its grid has no endpoint, bucket or key rows, so the later checks would
  // report fields the user cannot see.
  if (kind == ProviderKind::GoogleDrive) {
    if (form_secret_present(f)) return std::nullopt;
    return translate_or("s3.gdrive_err_signin", "Sign in with Google to create this integration.");
  }
  if (trim_white_space(f.bucket).empty()) return translate("s3.err_bucket");
  const std::string_view endpoint = trim_white_space(f.endpoint);
  if (preset->needs_endpoint && endpoint.empty()) return translate("s3.err_endpoint");
  // Any capitalisation of the scheme: the client refuses them all without the opt-in.
  if (plain_http(endpoint) && !f.allow_http)
    return translate_or("s3.err_http_requires_opt_in", "Enable \u201CAllow http://\u201D to use an unencrypted endpoint.");
  // The same kinds as access_key_shown in editor_shape. Change the two together, or a hidden field
  // could block saving.
  if ((kind == ProviderKind::S3 || kind == ProviderKind::AzureBlob) && trim_white_space(f.access_key).empty())
    return translate_or("s3.err_access_key", "An access key is required for this provider.");
  if (kind != ProviderKind::LocalMount && !form_secret_present(f))
    return translate_or("s3.err_secret", "A secret or credential is required for this provider.");
  return std::nullopt;
}

ConnectionForm connection_form_from_profile(const s3::Profile& p) {
  ConnectionForm f;
  f.name = p.name;
  f.provider_id = p.provider_id;
  f.endpoint = p.endpoint;
  f.region = p.region;
  f.bucket = p.bucket;
  f.access_key = p.access_key;
  f.prefix = p.prefix;
  // Marks the form as an edit: profile_from_form reuses this id, and form_secret_present accepts a
  // blank secret.
  f.original_id = p.id;
  f.path_style = p.path_style;
  f.allow_http = p.allow_http;
  f.checksum = p.checksum;
  f.focus_name = true;
  return f;
}

s3::Profile profile_from_form(const ConnectionForm& f) {
  s3::Profile p = s3::new_profile(trim_white_space(f.name), f.provider_id);
  // When editing, the saved id replaces the new profile's, so the result still stands for the same
  // connection.
  if (f.original_id) p.id = *f.original_id;
  p.endpoint = trimmed(f.endpoint);
  p.region = trimmed(f.region);
  p.bucket = trimmed(f.bucket);
  p.access_key = trimmed(f.access_key);
  p.path_style = f.path_style;
  p.allow_http = f.allow_http;
  p.checksum = f.checksum;
  // White space goes first, then the slashes at both ends: " /backups/2026/ " becomes
  // "backups/2026", and "/" alone becomes empty.
  std::string_view prefix = trim_white_space(f.prefix);
  while (prefix.starts_with('/')) prefix.remove_prefix(1);
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  p.prefix = std::string(prefix);
  // Replaces whatever another provider left in the bucket field, which a Drive form does not show.
  // The connection list prints this text after the provider's name.
  if (const ProviderPreset* preset = s3_provider_preset(f.provider_id); preset && preset->kind == ProviderKind::GoogleDrive)
    p.bucket = "Google Drive";
  return p;
}

}  // namespace quarn::gui
