#pragma once
// The web seeds a `send` advertises: copies of the regular files uploaded to a saved S3-compatible
// storage integration and presigned for a day (--mirror-s3, the storage layer's mirror with the
// command's notes on standard error), then the NAME=URL entries the user gave (--web-seed).
// Presigned links are bearer links: they go into the catalog only, never into a log or a status line.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/catalog/catalog_offer.hpp"
#include "core/error.hpp"
#include "s3/web_seed_mirror.hpp"

namespace quarn::cli {

using quarn::s3::MIRROR_LINK_LIFETIME;
using quarn::s3::mirror_object_key;
using quarn::s3::OpenStorageIntegration;
using StorageBackend = quarn::s3::IntegrationKind;
using quarn::s3::StorageIntegration;

// Uploads every regular FILE argument (in order) and maps its file name to a presigned URL.
// Folders and paths that are no regular file are skipped with a note on standard error. Errors:
// the integration's own, "bad file name: {}", "--mirror-s3: no regular files to mirror",
// "web-seed mirroring needs an S3 backend (presigned URLs)" (before any upload), the upload's.
boost::asio::awaitable<Result<void>> mirror_to_s3(const std::vector<std::string>& files, const std::string& profile,
                                                  const OpenStorageIntegration& open, WebSeedTable& seeds);

// Adds each NAME=URL entry (split at the first "=", neither side trimmed; a later entry replaces an
// earlier one of the same name), or fails with "--web-seed must be NAME=URL, got '{}'".
Result<void> add_web_seed_entries(const std::vector<std::string>& entries, WebSeedTable& seeds);

}  // namespace quarn::cli
