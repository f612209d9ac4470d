#pragma once
// Everything the storage page's tests talk to, started once per test: s3rver on 127.0.0.1 (a
// client bound to 127.0.0.2 reaches it too, for bonded transfers), Azurite, the fake Cloud Storage,
// the fake Google (OAuth and Drive, through QUARN_GOOGLE_API_BASE and the QUARN_GDRIVE_CLIENT_*
// pair), a local folder, and a signed-in account of its own (its profile key in memory): a
// temporary configuration root and HOME with a private gnome-keyring, holding one saved connection
// of each kind with its secret.
//
// The fake Google and the fake Cloud Storage both answer at QUARN_GOOGLE_API_BASE; the world points
// it at the fake Google until a test asks for Cloud Storage.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "s3/profile.hpp"
#include "tests/support/azurite.hpp"
#include "tests/support/fake_gcs.hpp"
#include "tests/support/fake_google.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/process.hpp"
#include "tests/support/s3rver.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::testing {

class StorageWorld {
 public:
  // The ids of the saved connections, in the file's order.
  static constexpr const char* S3_ID = "world-s3";
  static constexpr const char* AZURE_ID = "world-azure";
  static constexpr const char* GCS_ID = "world-gcs";
  static constexpr const char* DRIVE_ID = "world-drive";
  static constexpr const char* LOCAL_ID = "world-local";
  static constexpr const char* ACCOUNT = "world-user";
  static constexpr const char* DRIVE_EMAIL = "drive.user@example.test";
  static constexpr std::uint32_t KEY_GENERATION = 1;

  StorageWorld();
  ~StorageWorld();
  StorageWorld(const StorageWorld&) = delete;
  StorageWorld& operator=(const StorageWorld&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  S3rver& s3() { return *s3_; }
  Azurite& azurite() { return *azurite_; }
  FakeGcs& gcs() { return *gcs_; }
  FakeGoogle& google() { return *google_; }
  // The local folder the local-folder connection opens.
  std::string local_folder() const { return dir_.path() + "/local"; }
  // A folder of the test's own for downloads and picked files.
  std::string scratch() const { return dir_.path() + "/scratch"; }
  const std::string& home() const { return home_; }

  const std::vector<s3::Profile>& saved() const { return saved_; }
  const s3::Profile& saved(std::string_view id) const;
  // The stored secret of a saved connection, as the test wrote it.
  std::string secret(std::string_view id) const;

  // The world's account active again with its profile key (a program's start may have signed out).
  void sign_in();

  // QUARN_GOOGLE_API_BASE at the fake Cloud Storage (true) or the fake Google (false).
  void google_api_for_gcs(bool gcs);

 private:
  void start();

  TempDir dir_{"quarn-storage-world"};
  std::string home_;
  std::optional<ScopedEnv> root_env_, home_env_;
  std::unique_ptr<KeyringSession> keyring_;
  std::unique_ptr<S3rver> s3_;
  std::unique_ptr<Azurite> azurite_;
  std::unique_ptr<FakeGcs> gcs_;
  std::unique_ptr<FakeGoogle> google_;
  std::optional<EnvOverride> env_;
  std::optional<ScopedEnv> google_base_;
  std::vector<s3::Profile> saved_;
  std::vector<std::string> secrets_;
  std::string error_;
};

}  // namespace quarn::testing
