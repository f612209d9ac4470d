/*
 * Builds the storage tests' surroundings: temporary folders and environment, a keyring, four
 * storage servers, and five saved connections under a signed-in account. start() runs these steps
 * in order, because later ones use addresses and credentials from earlier ones. The first failure
 * sets error_ and ends the start, leaving the remaining servers null, so the server accessors may
 * be used only after ok().
 */
#include "tests/support/gui/storage_world.hpp"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "core/sealed.hpp"
#include "core/userdirs.hpp"
#include "s3/profile_store.hpp"

namespace quarn::testing {

namespace {

s3::Profile connection(const char* id, const char* name, const char* provider) {
  s3::Profile p;
  p.id = id;
  p.name = name;
  p.provider_id = provider;
  return p;
}

}  // namespace

StorageWorld::StorageWorld() { start(); }

StorageWorld::~StorageWorld() {
  // The key and the active account outlive this object unless cleared. This happens in the
  // destructor's body, before the members holding the environment overrides are destroyed.
  derive_profile_key(std::nullopt);
  set_active_account(std::nullopt);
}

void StorageWorld::start() {
  namespace fs = std::filesystem;
  fs::create_directories(local_folder());
  fs::create_directories(scratch());
  home_ = dir_.path() + "/home";
  fs::create_directories(home_);
  // The configuration root and HOME are redirected before the keyring and the servers start and
  // before any connection is saved.
  root_env_.emplace("QUARN_CONFIG_ROOT", (dir_.path() + "/config").c_str());
  home_env_.emplace("HOME", home_.c_str());

  keyring_ = std::make_unique<KeyringSession>();
  if (!keyring_->ok()) {
    error_ = "keyring: " + keyring_->error();
    return;
  }
  s3_ = std::make_unique<S3rver>();
  if (!s3_->ok()) {
    error_ = "s3rver: " + s3_->error();
    return;
  }
  azurite_ = std::make_unique<Azurite>();
  if (!azurite_->ok()) {
    error_ = "azurite: " + azurite_->error();
    return;
  }
  gcs_ = std::make_unique<FakeGcs>();
  if (!gcs_->ok()) {
    error_ = "fake Cloud Storage: " + gcs_->error();
    return;
  }
  google_ = std::make_unique<FakeGoogle>();
  if (!google_->ok()) {
    error_ = "fake Google: " + google_->error();
    return;
  }
  // This has to follow Azurite's start, because the emulator URL is its origin.
  env_.emplace(EnvOverride::Values{{"QUARN_GDRIVE_CLIENT_ID", "fake-client.apps"},
                                   {"QUARN_GDRIVE_CLIENT_SECRET", "fake-secret"},
                                   {"QUARN_AZURE_EMULATOR_URL", azurite_->origin()}});
  google_api_for_gcs(false);

  s3::Profile s3 = connection(S3_ID, "s3rver", "minio");
  s3.endpoint = s3_->endpoint();
  s3.bucket = s3_->bucket();
  s3.access_key = S3rver::access_key;
  s3.path_style = true;
  s3.allow_http = true;
  s3::Profile azure = connection(AZURE_ID, "Azurite", "azure-blob");
  azure.endpoint = azurite_->account_endpoint();
  azure.bucket = azurite_->container();
  azure.access_key = Azurite::account;
  azure.allow_http = true;
  s3::Profile gcs = connection(GCS_ID, "Cloud Storage", "google-cloud");
  gcs.bucket = gcs_->bucket();
  s3::Profile drive = connection(DRIVE_ID, "Drive", "google-drive");
  drive.bucket = "Google Drive";
  // The same address is passed to add_grant() below, which ties this connection to the grant kept
  // as its secret.
  drive.access_key = DRIVE_EMAIL;
  s3::Profile local = connection(LOCAL_ID, "Local folder", "local-mount");
  local.bucket = local_folder();

  saved_ = {s3, azure, gcs, drive, local};
  // secrets_ runs parallel to saved_: the same index means the same connection, and both the save
  // loop and secret() rely on it. The local folder has an empty entry to keep the lengths equal.
  secrets_ = {S3rver::secret_key, Azurite::account_key, gcs_->key_json(), google_->add_grant(DRIVE_EMAIL), ""};

  sign_in();
  for (std::size_t i = 0; i < saved_.size(); ++i) {
    if (auto added = s3::add_s3_profile(saved_[i], secrets_[i]); !added) {
      error_ = "save " + saved_[i].id + ": " + added.error().message;
      return;
    }
  }
}

void StorageWorld::sign_in() {
  set_active_account(std::string(ACCOUNT));
  // The profile's key in memory: the file and the secrets are sealed (a service account's key file
  // is longer than the OS credential store takes).
  ProfileKeyMaterial material;
  // A fixed fill gives the same key on every call, so signing in again can open what start()
  // sealed.
  material.material.bytes.fill(0x3c);
  material.generation = KEY_GENERATION;
  material.account = ACCOUNT;
  derive_profile_key(std::move(material));
}

const s3::Profile& StorageWorld::saved(std::string_view id) const {
  auto it = std::ranges::find_if(saved_, [&](const s3::Profile& p) { return p.id == id; });
  // An unknown id throws here, while secret() answers it with an empty string, the same as for the
  // local folder.
  if (it == saved_.end()) throw std::out_of_range("no saved connection " + std::string(id));
  return *it;
}

std::string StorageWorld::secret(std::string_view id) const {
  auto it = std::ranges::find_if(saved_, [&](const s3::Profile& p) { return p.id == id; });
  return it == saved_.end() ? std::string() : secrets_[static_cast<std::size_t>(it - saved_.begin())];
}

void StorageWorld::google_api_for_gcs(bool gcs) {
  // Needs both servers up, as start() ensures before its own call: the chosen one is dereferenced
  // for its URL.
  google_base_.reset();
  google_base_.emplace("QUARN_GOOGLE_API_BASE", (gcs ? gcs_->base_url() : google_->base_url()).c_str());
}

}  // namespace quarn::testing
