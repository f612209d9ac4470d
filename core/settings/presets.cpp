/*
 * Answers questions about storage providers from one constant table and a few switches over the
 * provider kind. Callers find a row by id, then use its kind to get form labels and its template
 * to build an endpoint. Nothing here keeps changing state; only the Google Drive answers depend on
 * the environment, which is read again on each call.
 */
#include "core/settings/presets.hpp"

#include <array>
#include <cstdlib>

#include "core/env.hpp"
#include "core/text.hpp"

namespace quarn {

namespace {

using K = ProviderKind;

// Values are positional: after the kind come listed, path_style, needs_endpoint and needs_region,
// so swapping two flags still compiles. MinIO, for example, is listed, uses path style and needs
// an endpoint but no region. The array size must match the rows, since a larger one would add rows
// with an empty id.
constexpr std::array<ProviderPreset, 16> PRESETS{{
    {"amazon-s3", "Amazon S3", "#ff9900", K::S3, true, false, false, true, std::nullopt},
    {"minio", "MinIO", "#c72e49", K::S3, true, true, true, false, std::nullopt},
    {"wasabi", "Wasabi", "#01cd3e", K::S3, true, false, false, true, "https://s3.{region}.wasabisys.com"},
    {"digitalocean-spaces", "DigitalOcean Spaces", "#0080ff", K::S3, true, false, false, true,
     "https://{region}.digitaloceanspaces.com"},
    {"storj", "Storj", "#2683ff", K::S3, true, true, false, false, "https://gateway.storjshare.io"},
    {"lyve-cloud", "Lyve Cloud", "#00b2a9", K::S3, true, false, true, true, "https://s3.{region}.lyvecloud.seagate.com"},
    {"ibm-cos", "IBM Cloud Object Storage", "#0f62fe", K::S3, true, false, true, true,
     "https://s3.{region}.cloud-object-storage.appdomain.cloud"},
    {"qumulo-s3", "Qumulo S3", "#1f3a93", K::S3, true, true, true, false, std::nullopt},
    {"other-s3", "Other S3-compatible", "#6b7280", K::S3, true, true, true, false, std::nullopt},
    {"azure-blob", "Azure Blob Storage", "#0078d4", K::AzureBlob, true, false, false, false, std::nullopt},
    {"google-cloud", "Google Cloud Storage", "#4285f4", K::Gcs, true, false, false, false, std::nullopt},
    {"local-mount", "Desktop / mounted storage (NAS)", "#64748b", K::LocalMount, true, true, false, false, std::nullopt},
    {"google-drive", "Google Drive", "#1fa463", K::GoogleDrive, true, false, false, false, std::nullopt},
    {"dropbox", "Dropbox", "#0061ff", K::Other, false, false, false, false, std::nullopt},
    {"onedrive", "OneDrive / SharePoint", "#0364b8", K::Other, false, false, false, false, std::nullopt},
    {"box", "Box", "#0061d5", K::Other, false, false, false, false, std::nullopt},
}};

}  // namespace

std::string_view provider_family(ProviderKind kind) {
  switch (kind) {
    case K::S3: return "bucket";
    case K::AzureBlob: return "blob";
    case K::Gcs: return "cloud";
    case K::LocalMount: return "folder";
    case K::GoogleDrive:
    case K::Other: return "drive";
  }
  // Reached only by a number outside the enumeration; it gets the same answer as Other.
  return "drive";
}

std::string_view provider_kind_name(ProviderKind kind) {
  switch (kind) {
    case K::S3: return "S3";
    case K::AzureBlob: return "AzureBlob";
    case K::Gcs: return "Gcs";
    case K::LocalMount: return "LocalMount";
    case K::GoogleDrive: return "GoogleDrive";
    case K::Other: return "Other";
  }
  return "Other";
}

ProviderForm provider_form(ProviderKind kind) {
  switch (kind) {
    case K::S3: return {"Bucket", "Access key", "Secret key", true, true, false, false, true};
    case K::AzureBlob: return {"Container", "Account name", "Account key", true, true, false, false, false};
    // Credentials are needed but no access key: the whole service-account JSON is the secret,
    // hence the multi-line flag.
    case K::Gcs: return {"Bucket", "Access key", "Service account JSON", true, false, true, false, false};
    case K::LocalMount: return {"Folder path", "Access key", "Secret key", false, false, false, false, false};
    case K::GoogleDrive: return {"Drive", "Google account", "Google sign-in", true, false, false, true, false};
    // Other shares the fallback below with values outside the enumeration.
    case K::Other: break;
  }
  return {"Bucket", "Access key", "Secret key", true, false, false, false, false};
}

std::span<const ProviderPreset> provider_presets() { return PRESETS; }

// Unlisted rows such as "dropbox" are found too. The pointer refers to the static table, so it
// stays valid and must not be freed.
const ProviderPreset* s3_provider_preset(std::string_view id) {
  for (const ProviderPreset& p : PRESETS)
    if (p.id == id) return &p;
  return nullptr;
}

std::string preset_endpoint(const ProviderPreset& preset, std::string_view region) {
  if (!preset.endpoint_template) return {};
  constexpr std::string_view placeholder = "{region}";
  const std::string_view t = *preset.endpoint_template;
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = t.find(placeholder, pos)) != std::string_view::npos; pos = hit + placeholder.size()) {
    out.append(t.substr(pos, hit - pos));
    out.append(region);
  }
  out.append(t.substr(pos));
  return out;
}

bool provider_offered(const ProviderPreset& preset) {
  if (!preset.listed) return false;
  if (preset.id == "google-drive") return gdrive_client_config().has_value();
  return true;
}

Result<GDriveClientConfig> gdrive_client_config() {
  auto id = env_trimmed("QUARN_GDRIVE_CLIENT_ID");
  auto secret = env_trimmed("QUARN_GDRIVE_CLIENT_SECRET");
  // One variable without the other counts as not configured, which also keeps Google Drive out of
  // provider_offered.
  if (!id || !secret)
    return fail(ErrorKind::NotFound,
                "Google Drive is not configured in this build: set QUARN_GDRIVE_CLIENT_ID and "
                "QUARN_GDRIVE_CLIENT_SECRET");
  return GDriveClientConfig{std::move(*id), std::move(*secret)};
}

}  // namespace quarn
