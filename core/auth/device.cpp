// Device-authorization sign-in (RFC 8628) with a PKCE proof (RFC 7636).

#include "core/auth/detail.hpp"
#include "core/auth/loopback.hpp"
#include "core/auth/sign_in.hpp"
#include "core/auth/token_store.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"

namespace quarn::auth {
namespace {

// Seconds between polls when the provider's answer names no interval.
constexpr std::uint64_t DEFAULT_INTERVAL = 5;
constexpr std::uint64_t DEFAULT_LIFETIME = 600;
// Seconds added for each slow_down answer; the increase lasts for the rest of the sign-in.
constexpr std::uint64_t SLOW_DOWN_STEP = 5;

// Builds an error text from an HTTP answer, putting the OAuth error in brackets only when the body
// holds one; a body of any other form is left out.
std::string body_or_status(const http::Response& r, std::string_view step) {
  const std::string status = http::status_text(r.status);
  if (auto m = oauth_error_message(r.body)) return fmt::format("{}: HTTP {} ({})", step, status, *m);
  return fmt::format("{}: HTTP {}", step, status);
}

void show_instructions(const DeviceAuth& d) {
  std::string text = "To sign in, visit:\n  " + d.verification_uri + "\n";
  text += "and enter the code:  " + d.user_code + "\n";
  if (d.verification_uri_complete) text += "(or open directly: " + *d.verification_uri_complete + ")\n";
  text += "Waiting for approval…\n";
  write_prompt(text);
}

}  // namespace

// Runs the checks that need no user first, so that a failing store, hub or provider ends the
// sign-in before a code is shown. After that it polls until tokens arrive, the provider gives a
// final error or the lifetime runs out.
boost::asio::awaitable<Result<SignedInProfile>> device_sign_in(std::string hub) {
  auto probe = [] { return probe_token_store(); };
  auto probed = co_await spawn_blocking(probe);
  if (!probed) co_return std::unexpected(std::move(probed.error()));

  auto chosen = oidc_config_for_hub(hub);
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));
  const OidcConfig config = std::move(*chosen);
  auto client = auth_http_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto endpoints = co_await discover(config.issuer, *client);
  if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
  if (!endpoints->device_authorization_endpoint)
    co_return fail(ErrorKind::Other, 
        "this realm has no device_authorization_endpoint (enable the OAuth 2.0 Device Grant on the client)");

  // The provider first sees only the hash of this value; each poll then sends the value itself, so
  // it must stay unchanged for the whole flow.
  auto verifier = random_urlsafe_token();
  if (!verifier) co_return std::unexpected(std::move(verifier.error()));
  http::FormPairs auth_pairs{{"client_id", config.client_id},
                             {"scope", std::string(SIGN_IN_SCOPE)},
                             {"code_challenge", pkce_s256(*verifier)},
                             {"code_challenge_method", "S256"}};
  auto answer = co_await post_form(*client, *endpoints->device_authorization_endpoint, std::move(auth_pairs));
  if (!answer) co_return std::unexpected(std::move(answer.error()).context("device authorization"));
  // An error status still arrives as a successful Result from post_form, so it needs this second
  // check.
  if (!answer->success()) co_return fail(ErrorKind::Other, body_or_status(*answer, "device authorization"));
  auto device = decode_device_auth(answer->body);
  if (!device) co_return std::unexpected(std::move(device.error()).context("device auth parse"));

  show_instructions(*device);
  std::uint64_t interval = device->interval.value_or(DEFAULT_INTERVAL);
  // An interval of 0 would make the loop poll without a pause.
  if (interval == 0) interval = 1;
  const std::uint64_t now = unix_now_seconds();
  const std::uint64_t lifetime = device->expires_in.value_or(DEFAULT_LIFETIME);
  // Caps the sum instead of letting it wrap: with now at 1000 and a lifetime of UINT64_MAX, plain
  // addition would give 999, a deadline already past.
  const std::uint64_t deadline = lifetime > UINT64_MAX - now ? UINT64_MAX : now + lifetime;

  for (;;) {
    // Tested before the pause, so a lifetime of 0 ends here without a single poll.
    if (unix_now_seconds() >= deadline) co_return fail(ErrorKind::Timeout, "device code expired before approval");
    const auto pause = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(interval));
    co_await sign_in_sleep(pause);

    // Built anew each round because post_form takes the pairs by move.
    http::FormPairs poll_pairs{{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                               {"device_code", device->device_code},
                               {"client_id", config.client_id},
                               {"code_verifier", *verifier}};
    auto poll = co_await post_form(*client, endpoints->token_endpoint, std::move(poll_pairs));
    if (!poll) co_return std::unexpected(std::move(poll.error()).context("device token poll"));
    if (poll->success()) {
      auto tokens = decode_token_response(poll->body);
      if (!tokens) co_return std::unexpected(std::move(tokens.error()));
      // The lambda owns its tokens and a copy of config, since it runs on the blocking pool, where
      // saving may wait for the refresh lock.
      auto save = [t = std::move(*tokens), config]() { return save_new_sign_in(t, config); };
      co_return co_await spawn_blocking(std::move(save));
    }
    const auto message = oauth_error_message(poll->body);
    if (!message) co_return fail(ErrorKind::Auth, "device grant failed: " + poll->body);
    // Keeps the part before the first colon: "slow_down: wait longer" gives "slow_down". Without a
    // colon, find returns npos and the whole message is the code.
    const std::string_view code = trim_white_space(std::string_view(*message).substr(0, message->find(':')));
    // Two slow_down answers take an interval of 5 to 10 and then 15. authorization_pending polls
    // again at the same pace, and any other code is final.
    if (code == "slow_down") {
      interval += SLOW_DOWN_STEP;
    } else if (code != "authorization_pending") {
      co_return fail(ErrorKind::Auth, "device grant failed: " + *message);
    }
  }
}

}  // namespace quarn::auth
