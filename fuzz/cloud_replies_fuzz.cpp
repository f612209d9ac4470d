// The hub's hosted-storage answers as the cloud client reads them: listing entries, operation
// results, created portals, upload plans, branding, the QUIC upload's verdict, package lists. Each
// decoder sees the same parsed body; a refusal carries a message.
#include "cloud/brand.hpp"
#include "cloud/files.hpp"
#include "cloud/packages.hpp"
#include "cloud/quic_upload.hpp"
#include "cloud/upload.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace quarn;

namespace {

template <class R>
void decoded(const json::JsonResult<R>& r) {
  if (!r) fuzz::check_refusal(r.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = json::parse(fuzz::text_of(data, size));
  if (!v) {
    fuzz::check_refusal(v.error());
    return 0;
  }
  decoded(cloud::decode_entry(*v));
  decoded(cloud::decode_listing(*v));
  decoded(cloud::decode_op_result(*v));
  decoded(cloud::decode_portal_created(*v));
  decoded(cloud::decode_upload_plan(*v));
  decoded(cloud::decode_branding(*v));
  decoded(cloud::decode_packages(*v));
  decoded(cloud::decode_packages_since(*v));
  if (auto verdict = cloud::quic_verdict(*v); !verdict)
    fuzz::require(verdict.error().variant != cloud::CloudError::Variant::Message || !verdict.error().text.empty(),
                  "QUIC verdict refusal without a message");
  return 0;
}
