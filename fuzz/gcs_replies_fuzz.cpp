// Google Cloud Storage's JSON answers: object resources, listing pages, rewrite steps and error
// bodies. A refusal is an Invalid error with a message; a page that says it continues names where;
// a rewrite not done names its token; an error body always gives a "{status}: " text.
#include "fuzz/fuzz_support.hpp"
#include "s3/gcs_replies.hpp"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  if (auto object = s3::decode_gcs_object(text); !object) fuzz::check_refusal(object.error());
  if (auto page = s3::decode_gcs_list_page(text); !page) fuzz::check_refusal(page.error());
  else if (page->next) fuzz::require(!page->next->empty(), "a page continues from nothing");
  if (auto step = s3::decode_gcs_rewrite(text); !step) fuzz::check_refusal(step.error());
  else if (*step) fuzz::require(!(*step)->empty(), "a rewrite goes on from nothing");
  const unsigned status = size ? 400u + data[0] % 200u : 500u;
  const Error refusal = s3::decode_gcs_refusal(status, text, "what");
  fuzz::require(refusal.message.starts_with(std::to_string(status) + ": "), "a refusal without its status");
  return 0;
}
