// Google Drive's answers as the storage integration reads them: file records, id-only replies, the
// about record, a files.list page, the token endpoint's answer, and the size text inside a record.
// A refusal is an Invalid error with a message; an accepted page's sizes are digits or absent.
#include "fuzz/fuzz_support.hpp"
#include "s3/gdrive_records.hpp"

using namespace quarn;

namespace {

template <class R>
void decoded(const Result<R>& r) {
  if (!r) fuzz::check_refusal(r.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  decoded(s3::decode_file_meta(text));
  decoded(s3::decode_id_only(text));
  decoded(s3::decode_drive_about_user(text));
  decoded(s3::decode_about(text));
  decoded(s3::decode_token_response(text));
  auto page = s3::decode_drive_page(text);
  decoded(page);
  if (page)
    for (const auto& f : page->files) (void)s3::drive_file_size(f);
  return 0;
}
