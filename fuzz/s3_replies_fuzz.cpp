// The object stores' XML answers: S3 listing pages (both continuation forms), Azure Blob listing
// pages, multipart starts and part copies, ListParts pages and error documents. A refusal is an
// Invalid error with a message; a page that says it continues names where.
#include "fuzz/fuzz_support.hpp"
#include "s3/multipart.hpp"
#include "s3/store_replies.hpp"

using namespace quarn;

namespace {

void page(const Result<s3::ListingPage>& p) {
  if (!p) {
    fuzz::check_refusal(p.error());
    return;
  }
  if (p->next) fuzz::require(!p->next->empty(), "a page continues from nothing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  page(s3::decode_s3_list_page(text, true));
  page(s3::decode_s3_list_page(text, false));
  page(s3::decode_azure_list_page(text));
  (void)s3::decode_upload_id(text);
  (void)s3::decode_copy_part_etag(text);
  s3::ListedParts parts;
  if (auto marker = s3::read_list_parts_page(text, parts)) fuzz::require(!marker->empty(), "an empty part marker");
  (void)s3::holds_error_document(text);
  return 0;
}
