// The cloud client's own store (cloud_uploads.json: resumable uploads and speed-test records): a
// refusal is an Invalid error with a message; an accepted store round-trips through its encoder.
#include "cloud/store.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::check_record(
      fuzz::text_of(data, size), [](std::string_view t) { return cloud::decode_resume_store_text(t); },
      [](const cloud::ResumeStore& s) { return cloud::encode_resume_store_text(s); });
  return 0;
}
