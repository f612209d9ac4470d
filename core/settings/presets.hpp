#pragma once
// The storage providers the clients know: a constant table, looked up by provider id.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quarn {

enum class ProviderKind { S3, AzureBlob, Gcs, LocalMount, GoogleDrive, Other };

// "bucket", "blob", "cloud", "folder", "drive" ("drive" for Other as well).
std::string_view provider_family(ProviderKind kind);
// The kind's own name: "S3", "AzureBlob", "Gcs", "LocalMount", "GoogleDrive", "Other".
std::string_view provider_kind_name(ProviderKind kind);

// What a connection form shows and asks for with a provider of this kind.
struct ProviderForm {
  std::string_view bucket_label;
  std::string_view access_key_label;
  std::string_view secret_label;
  bool needs_credentials;
  bool needs_access_key;
  bool secret_multiline;  // a Google Cloud service-account key is a whole JSON text
  bool oauth;             // the secret comes from a sign-in, not from the user's typing
  bool supports_checksum;
};
ProviderForm provider_form(ProviderKind kind);

struct ProviderPreset {
  std::string_view id;     // lower-case letters, digits and hyphens; unique
  std::string_view name;   // display name
  std::string_view brand;  // "#rrggbb"
  ProviderKind kind;
  bool listed;  // may be offered in provider pickers
  bool path_style;
  bool needs_endpoint;
  bool needs_region;
  std::optional<std::string_view> endpoint_template;  // "https://..." with "{region}"
};

// Every row, in the order pickers offer them.
std::span<const ProviderPreset> provider_presets();

// The row with exactly this id (byte for byte), of any kind.
const ProviderPreset* s3_provider_preset(std::string_view id);

// The row's template with every "{region}" replaced by `region` as given; empty without a template.
std::string preset_endpoint(const ProviderPreset& preset, std::string_view region);

// Listed, and for Google Drive only while its sign-in client is configured.
bool provider_offered(const ProviderPreset& preset);

// The Google Drive OAuth desktop client of this build.
struct GDriveClientConfig {
  std::string client_id;
  std::string client_secret;
};

// QUARN_GDRIVE_CLIENT_ID and QUARN_GDRIVE_CLIENT_SECRET, both set and not blank after trimming.
Result<GDriveClientConfig> gdrive_client_config();

}  // namespace quarn
