#pragma once
// A saved S3 storage profile as the S3 client reads it. The secret key is never part of it: callers
// read it from the secrets store and pass it beside the profile.

#include <string>

namespace quarn::s3 {

struct Profile {
  std::string id;
  std::string name;
  std::string provider_id;
  std::string endpoint;  // empty: AWS's own regional endpoint
  std::string region;    // empty: us-east-1
  std::string bucket;
  std::string access_key;
  bool path_style = false;
  bool allow_http = false;
  std::string prefix;
  bool checksum = false;
};

}  // namespace quarn::s3
