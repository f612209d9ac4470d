// Credentials and addresses the hub reads from request headers before trusting anything: the
// Authorization value, the JWT's header, a JSON Web Key, the whole token check (with a fixed key,
// so every check before the signature is reached), and the forwarding headers and IP texts. The
// client side's header-value check and its token-claims reader run on the same bytes.
#include "core/auth/sign_in_records.hpp"
#include "fuzz/fuzz_support.hpp"
#include "signal-server/auth/auth.hpp"
#include "signal-server/base/ip_addr.hpp"
#include "signal-server/auth/jwt.hpp"
#include "signal-server/base/proxy.hpp"
#include "signal/bearer.hpp"

using namespace quarn;
using namespace quarn::hub;

namespace {

const VerificationKey& fixed_key() {
  static const VerificationKey key = [] {
    json::Object jwk;
    jwk.set("kty", "RSA");
    jwk.set("n", "2hNGc5yPhtWEBts-WHQ0elONcMwZCrTWSv7W9uZ7VnyfRV8ZQlyCUM4DAnpEEz187yzgD8o_-mGPoOFvSWZ0fq4WsHniiOAJbxYVIcFFX97PmlN2mUKeB2IMzMpFffiIGcR_dgFWP6qE_OO533Y9hKvyPsve5PYf6x7ExkdrvPkfzoVdm7FRvFq4WVsgTag-xVBAU5zOGe5UPYqqfKAh9A8vLFf2DVB6pbG9wzmQmdQ7Wq5y_5lHviSjOTqYVepBYfrD7K3sN8ztB3qlrafl2rfVKUfzByv2g4ssix2-f36vHO05iJvOFbCcSNq1wdFl0yqCMIWFbml7sxN4lgqPYQ");
    jwk.set("e", "AQAB");
    auto k = verification_key(jwk);
    if (!k) fuzz::fault("fixed key refused:", k.error().message);
    return *k;
  }();
  return key;
}

void check_ip(std::string_view text) {
  auto ip = IpAddr::parse(text);
  if (!ip) return;
  auto back = IpAddr::parse(ip->to_string());
  if (!back || back->to_string() != ip->to_string()) fuzz::fault("IP text does not read back:", ip->to_string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all = fuzz::text_of(data, size);
  const auto [first, second] = fuzz::split_nul(all);

  (void)bearer_token(first);
  (void)valid_header_value(first);
  (void)auth::decode_token_claims(first);
  if (auto h = decode_jws_header(first); !h) fuzz::require(!h.error().message.empty(), "JWS header refusal without a message");
  const TokenRules rules{.issuer = "https://id.example/realms/quarn", .audience = std::string("quarn"), .now = 1'700'000'000};
  if (auto c = check_token(first, fixed_key(), rules)) fuzz::fault("forged token accepted");
  if (auto v = json::parse(second); v && v->as_object()) {
    if (auto key = verification_key(*v->as_object())) (void)check_token(first, *key, rules);
  }

  check_ip(first);
  check_ip(second);
  const IpAddr peer = *IpAddr::parse("10.0.0.1");
  const auto net = parse_proxy_entry("10.0.0.0/8");
  std::vector<ProxyNetwork> trusted;
  if (net && *net) trusted.push_back(**net);
  for (bool trust : {false, true}) {
    (void)client_addr(first, second, peer, trust, {});
    (void)client_addr(first, std::nullopt, peer, trust, trusted);
  }
  return 0;
}
