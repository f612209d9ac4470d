#include "webd/api/s3api/s3api_profiles.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/settings/presets.hpp"
#include "core/text.hpp"
#include "s3/profile_store.hpp"
#include "webd/api/s3api/s3api_frame.hpp"
#include "webd/settings/profile_store.hpp"

namespace quarn::webd {

namespace {

namespace asio = boost::asio;
using Reply = asio::awaitable<httpd::StringResponse>;

json::Object provider_entry(const ProviderPreset& p) {
  const ProviderForm form = provider_form(p.kind);
  json::Object o;
  o.set("accessKeyLabel", form.access_key_label);
  o.set("brand", p.brand);
  o.set("bucketLabel", form.bucket_label);
  o.set("endpoint", p.endpoint_template ? *p.endpoint_template : std::string_view());
  o.set("family", provider_family(p.kind));
  o.set("id", p.id);
  o.set("name", p.name);
  o.set("needsAccessKey", form.needs_access_key);
  o.set("needsCredentials", form.needs_credentials);
  o.set("needsEndpoint", p.needs_endpoint);
  o.set("needsRegion", p.needs_region);
  o.set("oauth", form.oauth);
  o.set("pathStyle", p.path_style);
  o.set("secretLabel", form.secret_label);
  o.set("secretMultiline", form.secret_multiline);
  o.set("supportsChecksum", form.supports_checksum);
  return o;
}

json::Object saved_entry(const s3::Profile& p) {
  const ProviderPreset* preset = s3_provider_preset(p.provider_id);
  json::Object o;
  o.set("accessKey", p.access_key);
  o.set("allowHttp", p.allow_http);
  o.set("brand", preset ? preset->brand : std::string_view("#6b7280"));
  o.set("bucket", p.bucket);
  o.set("checksum", p.checksum);
  o.set("endpoint", p.endpoint);
  o.set("family", preset ? provider_family(preset->kind) : std::string_view("bucket"));
  o.set("id", p.id);
  o.set("name", p.name);
  o.set("pathStyle", p.path_style);
  o.set("prefix", p.prefix);
  o.set("provider", p.provider_id);
  o.set("providerName", preset ? preset->name : std::string_view("S3"));
  o.set("region", p.region);
  return o;
}

httpd::StringResponse object_reply(json::Object o) { return httpd::json_reply(200, json::to_string(json::Value(std::move(o)))); }

Reply providers_reply() {
  json::Object o;
  o.set("providers", describe_providers());
  co_return object_reply(std::move(o));
}

Reply profiles_reply() {
  auto load = [] { return s3::load_s3_profiles(); };
  auto loading = storage_blocking(std::move(load));
  auto profiles = co_await std::move(loading);
  if (!profiles) co_return storage_error_reply(profiles.error().message);
  json::Array entries;
  for (const s3::Profile& p : *profiles) entries.emplace_back(saved_entry(p));
  json::Object o;
  o.set("profiles", std::move(entries));
  co_return object_reply(std::move(o));
}

Reply save_reply(WebRequest& req) {
  auto reading = read_storage_body<records::SaveReq>(req);
  auto form = co_await std::move(reading);
  if (!form) co_return std::move(form.error());
  const ProviderPreset* preset = s3_provider_preset(trim_white_space(form->provider));
  const bool drive = preset && preset->kind == ProviderKind::GoogleDrive;
  if (trim_white_space(form->name).empty() || (!drive && trim_white_space(form->bucket).empty()))
    co_return storage_error_reply("Name and bucket are required.");
  s3::Profile profile = new_profile_from_form(*form);
  const bool edit = !trim_white_space(form->id).empty();
  std::string secret = form->secret;

  StorageState& st = storage_of(req);
  // The waiting sign-in's token, when this save takes it as the Drive connection's secret (and its
  // e-mail as the account when the form names none).
  std::optional<std::string> taken;
  if (drive) {
    profile.bucket = "Google Drive";
    if (secret.empty()) {
      const bool refused = st.drive_signin.with([&](DriveSignIn& d) {
        if (!d.token) return !edit;
        taken = *d.token;
        secret = *d.token;
        if (trim_white_space(profile.access_key).empty()) profile.access_key = d.email.value_or("");
        return false;
      });
      if (refused) co_return storage_error_reply("Sign in with Google first.");
    }
  }
  const std::string id = profile.id;
  auto saving = save_s3_connection(req.state, std::move(profile), std::move(secret), edit);
  auto saved = co_await std::move(saving);
  if (!saved) co_return storage_error_reply(saved.error().message);
  if (taken)
    st.drive_signin.with([&](DriveSignIn& d) {
      // A newer sign-in that finished meanwhile stays for its own save.
      if (d.token == taken) d.token.reset();
    });
  json::Object o;
  o.set("disconnected", st.disconnect_if_connected(id));
  o.set("id", id);
  co_return storage_ok(std::move(o));
}

Reply delete_reply(WebRequest& req) {
  auto reading = read_storage_body<records::IdReq>(req);
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body.error());
  (void)storage_of(req).disconnect_if_connected(body->id);
  auto deleting = delete_s3_connection(req.state, body->id);
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return storage_error_reply(deleted.error().message);
  co_return storage_ok();
}

}  // namespace

json::Array describe_providers() {
  json::Array out;
  for (const ProviderPreset& p : provider_presets())
    if (provider_offered(p)) out.emplace_back(provider_entry(p));
  return out;
}

asio::awaitable<void> get_s3_providers(WebRequest& req) {
  auto replying = respond_storage(req, providers_reply());
  co_await std::move(replying);
}

asio::awaitable<void> get_s3_profiles(WebRequest& req) {
  auto replying = respond_storage(req, profiles_reply());
  co_await std::move(replying);
}

asio::awaitable<void> post_s3_save(WebRequest& req) {
  auto replying = respond_storage(req, save_reply(req));
  co_await std::move(replying);
}

asio::awaitable<void> post_s3_delete(WebRequest& req) {
  auto replying = respond_storage(req, delete_reply(req));
  co_await std::move(replying);
}

}  // namespace quarn::webd
