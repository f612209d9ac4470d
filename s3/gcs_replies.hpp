#pragma once
// The JSON answers of Google Cloud Storage as the GCS store reads them, apart from the requests
// that fetch them, so that each reader can be checked on any bytes.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "s3/object_store.hpp"
#include "s3/store_replies.hpp"

namespace quarn::s3 {

// An object resource ({"name", "size" as decimal text, "updated", "etag"}); Invalid "unreadable
// reply" for text that is not an object with a name.
Result<ObjectInfo> decode_gcs_object(std::string_view body);

// One objects.list page: "prefixes" as folders, "items" as objects, "nextPageToken" as where the
// next page starts. Invalid "unreadable reply" for text that is not an object or an item that is
// not an object resource.
Result<ListingPage> decode_gcs_list_page(std::string_view body);

// A rewrite answer: none once it says it is done, else the token to go on from. Invalid for text
// that is not an object, and for an answer neither done nor giving a token.
Result<std::optional<std::string>> decode_gcs_rewrite(std::string_view body);

// A refused request's error as "{status}: {message}" from the JSON error body when it has one,
// else "{status}: {what}"; its kind follows the status.
Error decode_gcs_refusal(unsigned status, std::string_view body, std::string_view what);

}  // namespace quarn::s3
