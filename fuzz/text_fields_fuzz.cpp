// Short texts peers and the hub's environment hand over: the client's app version, TURN and STUN
// URLs, RFC 3339 dates, the version policy document and the trusted-proxy list entries.
#include "fuzz/fuzz_support.hpp"
#include "nat/ice_url.hpp"
#include "signal-server/base/policy.hpp"
#include "signal-server/base/proxy.hpp"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  (void)hub::parse_app_version(text);
  (void)hub::parse_rfc3339(text);
  if (auto url = parse_ice_url(text); !url) {
    fuzz::check_refusal(url.error());
  } else {
    fuzz::require(url->port != 0 && !url->host.empty(), "ICE URL without host or port");
  }
  if (auto p = hub::parse_version_policy(text); !p) fuzz::require(!p.error().message.empty(), "policy refusal without a message");
  if (auto net = hub::parse_proxy_entry(text); !net) fuzz::require(!net.error().message.empty(), "proxy entry refusal without a message");
  return 0;
}
