#pragma once
// The object store over a Google Cloud Storage bucket by the JSON API. Writers go by one resumable
// upload in 5 MiB chunks, so the object appears with the last chunk; copies are rewrites repeated
// until the service says they are done. Requests carry a service account's access token, or none
// for a public bucket when no key is given.

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/http_stream.hpp"
#include "s3/gdrive_endpoints.hpp"
#include "s3/object_store.hpp"

namespace quarn::s3 {

struct GcsConfig {
  std::string bucket;
  std::string key_json;  // the service account's key file; empty: no credentials
  GoogleEndpoints endpoints;
};

// "gs://{bucket}" (a trailing "/" allowed) gives the bucket; another form fails "bad GCS URL: {}".
Result<std::string> gcs_bucket_from_url(std::string_view url);

// Reads the key here, so a malformed one fails at open without sending anything.
Result<std::unique_ptr<ObjectStore>> open_gcs_store(GcsConfig config, http::StreamClient client);

}  // namespace quarn::s3
