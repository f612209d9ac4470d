#pragma once
// The object store over a local folder. Every path is walked from the root's descriptor one
// component at a time without following symbolic links, so no key reaches outside the root.
// Objects are written to a hidden temporary in their folder, synced and renamed into place.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "s3/object_store.hpp"

namespace quarn::s3 {

// Names beginning with this are the store's temporaries: never listed, never valid in a key.
inline constexpr std::string_view LOCAL_TEMP_PREFIX = ".quarn-part-";

// The key's segments; a segment that is empty, ".", "..", holds NUL or is a temporary's name
// fails (kind Invalid) with "bad object key: {key}".
Result<std::vector<std::string>> split_object_key(std::string_view key);

// The root is canonicalised and opened here; it must be an existing folder.
Result<std::unique_ptr<ObjectStore>> open_local_store(const std::string& root);

}  // namespace quarn::s3
