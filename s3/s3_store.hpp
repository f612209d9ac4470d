#pragma once
// The object store over an S3 bucket, on one lane client and the signed request builder. Objects
// live under the profile's bucket with keys as given; the caller joins any prefix.

#include <memory>
#include <string>
#include <vector>

#include "core/http_stream.hpp"
#include "s3/object_store.hpp"
#include "s3/profile.hpp"

namespace quarn::s3 {

// Above this a copy goes part by part, as CopyObject refuses larger sources.
inline constexpr std::uint64_t COPY_OBJECT_LIMIT = std::uint64_t(5) << 30;

// A refusal reads "{status}: {Code}: {Message}" from the service's error body; 404 is kind
// NotFound, 401 and 403 Auth, 400 and 416 Invalid.
std::unique_ptr<ObjectStore> open_s3_store(Profile profile, http::StreamClient client, std::string secret_key);
// The same over several clients (each bound to its own local address): the parts of a multipart
// upload go through them in turn, part n through lane (n - 1) mod count, everything else through
// the first. None without a client.
std::unique_ptr<ObjectStore> open_s3_store(Profile profile, std::vector<http::StreamClient> lanes,
                                           std::string secret_key);

}  // namespace quarn::s3
