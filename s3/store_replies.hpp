#pragma once
// The XML answers of the S3 and Azure Blob services as the object-store layer reads them, apart from
// the requests that fetch them, so that each reader can be checked on any bytes.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "s3/object_store.hpp"

namespace quarn::s3 {

// One page of a listing: the folders and objects it names, and where the next page starts.
struct ListingPage {
  std::vector<std::string> folders;
  std::vector<ObjectInfo> objects;
  std::optional<std::string> next;
};

// A ListBucketResult. With `delimited` (ListObjectsV2 with a delimiter) a truncated page continues
// from its token, otherwise (ListObjects) from its last key. Invalid for text that is not XML and for
// a truncated page with nothing to continue from.
Result<ListingPage> decode_s3_list_page(std::string_view body, bool delimited);

// An Azure EnumerationResults page; Invalid for text that is not one.
Result<ListingPage> decode_azure_list_page(std::string_view body);

// The UploadId of an InitiateMultipartUploadResult; empty when the body holds none.
std::string decode_upload_id(std::string_view body);

// The ETag of a CopyPartResult; empty when the body holds none.
std::string decode_copy_part_etag(std::string_view body);

// A UTC time in strptime's `format`; the epoch for text that does not match.
std::chrono::system_clock::time_point parse_utc_time(const std::string& text, const char* format);

}  // namespace quarn::s3
