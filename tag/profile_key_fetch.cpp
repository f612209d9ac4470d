/*
 * Picks which hub to ask, builds a client for it and leaves the fetching, sealing and unlocking to
 * unlock_profile_with_key.
 */
#include "tag/profile_key_fetch.hpp"

#include "core/sealed.hpp"
#include "core/text.hpp"
#include "core/userdirs.hpp"

namespace quarn::tag {

boost::asio::awaitable<Result<ProfileKeyOutcome>> fetch_profile_key(std::string signal_url, ProfileKeyFetch how) {
  if (!active_account()) co_return ProfileKeyOutcome::Done;
  if (auto sealed_at = read_seal_marker_signal()) {
    const auto trimmed = trim_white_space(*sealed_at);
    if (!trimmed.empty()) signal_url = std::string(trimmed);
  }
  // Built only after the marker has had its say, so that the client and the URL handed on below
  // name one hub.
  TagClient client = tag_client(signal_url);
  if (how.token) client.token = std::move(how.token);
  auto unlock = unlock_profile_with_key(std::move(client), std::move(signal_url), std::move(how.storage_profile_ids),
                                        std::move(how.lines));
  co_return co_await std::move(unlock);
}

}  // namespace quarn::tag
