#pragma once
// The saved storage integrations as `send --mirror-s3` meets them: opened by name or id like the
// s3 family's verbs, uploading a file by the S3 client and presigning its GET.

#include "cli/commands/web_seeds.hpp"

namespace quarn::cli {

// Drive reads as GoogleDrive, Azure, Cloud Storage and local folders as Other, so the mirror
// refuses them before any upload.
using quarn::s3::saved_storage_integrations;

}  // namespace quarn::cli
