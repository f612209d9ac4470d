#pragma once
// A saved storage connection: an S3-compatible bucket or a Google Drive integration. The secret
// key is never part of it; it lives in the sealed secrets store or the OS credential store (see
// profile_store.hpp) and callers pass it beside the profile.

#include <string>
#include <string_view>
#include <vector>

namespace quarn::s3 {

struct Profile {
  std::string id;
  std::string name;
  std::string provider_id;  // a provider preset; "google-drive" marks a Drive integration
  std::string endpoint;     // empty: the preset's endpoint (AWS's own regional one for S3)
  std::string region;       // empty: us-east-1
  std::string bucket;
  std::string access_key;
  bool path_style = false;
  bool allow_http = false;
  std::string prefix;
  bool checksum = false;

  friend bool operator==(const Profile&, const Profile&) = default;
};

struct ProfilesFile {
  std::vector<Profile> profiles;
};

// A fresh profile: id "s3-{unix ns}-{n}" with n from a process-wide counter, every other text
// empty and every switch off.
Profile new_profile(std::string_view name, std::string_view provider_id);

// False only for google-drive while the Drive client credentials are not configured.
bool provider_available(std::string_view provider_id);

}  // namespace quarn::s3
