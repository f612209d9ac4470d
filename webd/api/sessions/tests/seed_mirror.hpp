#pragma once
// The page's saved-connection form for the S3 stand-in's bucket, as a hosting's web-seed mirror
// (files under "seeds/").

#include <string>

#include "core/json.hpp"
#include "tests/support/s3rver.hpp"

namespace quarn::webd::testing {

inline std::string seed_mirror_form(const std::string& name, const quarn::testing::S3rver& s3) {
  json::Object o;
  o.set("name", name);
  o.set("provider", "minio");
  o.set("endpoint", s3.endpoint());
  o.set("bucket", s3.bucket());
  o.set("accessKey", quarn::testing::S3rver::access_key);
  o.set("secret", quarn::testing::S3rver::secret_key);
  o.set("pathStyle", true);
  o.set("allowHttp", true);
  o.set("prefix", "seeds");
  return json::to_string(json::Value(std::move(o)));
}

}  // namespace quarn::webd::testing
