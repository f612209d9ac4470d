// The hub's sign-in and join gates: verifying a bearer token whose 2048-bit key is cached (one
// RS256 check, no request) beside a bare OpenSSL verification of the same signature, and the join
// throttle with 100 entries and with 100,001, where every call scans the whole map.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/core.h>

#include "signal-server/auth/auth.hpp"
#include "signal-server/limits/join_throttle.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/jwt_signer.hpp"

namespace {

using namespace quarn::hub;
namespace testing = quarn::testing;

constexpr const char* ISSUER = "https://id.test/realms/quarn";

struct SignedToken {
  testing::RsaSigner key{2048};
  std::string token = key.token(R"({"alg":"RS256","typ":"JWT","kid":"k1"})",
                                fmt::format(R"({{"iss":"{}","aud":"quarn-api","exp":4000000000,"sub":"alice"}})", ISSUER));
};

quarn::Result<Claims> verify_on(boost::asio::io_context& ctx, const AuthState& auth, const std::string& token) {
  std::optional<quarn::Result<Claims>> out;
  boost::asio::co_spawn(
      ctx, [&]() -> boost::asio::awaitable<void> { out = co_await verify_bearer_token(auth, token); },
      boost::asio::detached);
  ctx.run();
  ctx.restart();
  return std::move(*out);
}

void BM_VerifyBearerTokenCachedKey(benchmark::State& state) {
  SignedToken t;
  const std::string jwks = R"({"keys":[)" + t.key.jwk("k1") + "]}";
  testing::HttpStub stub([&](const testing::StubRequest&) { return testing::StubResponse{200, jwks}; });
  auto auth = make_auth_state(AuthConfig{true, ISSUER, stub.base_url() + "/certs", "quarn-api"}).value();
  boost::asio::io_context ctx;
  if (!verify_on(ctx, auth, t.token)) {  // fills the cache
    state.SkipWithError("first verification failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(verify_on(ctx, auth, t.token));
  state.counters["requests"] = static_cast<double>(stub.count("/certs"));
}
BENCHMARK(BM_VerifyBearerTokenCachedKey);

void BM_BareOpenSslRs256Verify(benchmark::State& state) {
  SignedToken t;
  const auto der = t.key.public_der();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  const std::string data = t.token.substr(0, t.token.rfind('.'));
  const std::string sig = t.key.sign(data);
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    benchmark::DoNotOptimize(EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                              reinterpret_cast<const unsigned char*>(data.data()), data.size()));
    EVP_MD_CTX_free(ctx);
  }
  EVP_PKEY_free(key);
}
BENCHMARK(BM_BareOpenSslRs256Verify);

// A clock that stands still, so stored allowances stay where the set-up left them.
class StillClock : public quarn::Clock {
 public:
  std::chrono::system_clock::time_point wall_now() override { return {}; }
  std::chrono::steady_clock::time_point mono_now() override { return {}; }
  void sleep_for(std::chrono::milliseconds) override {}
};

IpAddr address(std::uint32_t i) {
  return IpAddr::v4({10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                     static_cast<std::uint8_t>(i)});
}

void BM_JoinThrottleCheck(benchmark::State& state) {
  StillClock clock;
  JoinThrottle throttle(&clock);
  const auto spent = static_cast<std::uint32_t>(state.range(0));
  // Entries that have spent some allowance are kept until they refill or the table is full.
  for (std::uint32_t i = 0; i < spent; ++i) {
    throttle.check_rate_limit(address(i), "a");
    throttle.check_rate_limit(address(i), "b");
  }
  if (state.range(0) <= 100) {
    const auto me = address(0);
    for (auto _ : state) benchmark::DoNotOptimize(throttle.check_rate_limit(me, "b"));
  } else {
    // A full table: each new address makes room by dropping the least recently joined one.
    std::uint32_t next = 1u << 20;
    for (auto _ : state) benchmark::DoNotOptimize(throttle.check_rate_limit(address(next++), "a"));
  }
  state.counters["entries"] = static_cast<double>(throttle.size());
}
BENCHMARK(BM_JoinThrottleCheck)->Arg(100)->Arg(100001);

}  // namespace
