#pragma once
// The tag supervisor: one task for the daemon's life that follows the signed-in account in passes,
// at start, every 15 seconds and whenever the tag state's `wake` rings. A pass resets the tag state
// on an account change, fetches the profile key while the profile has none, reads the account's
// tag profile until it is known, publishes the identity key once, and starts or stops the inbox.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "webd/state/app_state.hpp"

namespace quarn::webd {

inline constexpr std::chrono::seconds TAG_SUPERVISOR_PERIOD{15};

struct TagSupervisorHooks {
  // The inbox task, given the state and the generation it was started with; none starts no inbox.
  std::function<boost::asio::awaitable<void>(AppState state, std::uint64_t generation)> inbox;
  // The wait between passes, cancelled when `wake` rings first; a steady timer when empty.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> pause;
  // Told when a pass has ended.
  std::function<void()> pass_ended;
};

// Never ends on its own. Also listens for sign-ins whose grant the provider refused (see
// auth::set_sign_in_refused_listener): a pass follows at once, which tells the page.
boost::asio::awaitable<void> run_tag_supervisor(AppState state, TagSupervisorHooks hooks);

// From now on a grant the provider refuses signs the account out of this process as it is refused,
// so no route answers for an account the page is already told is signed out; with `tag`, its
// supervisor's pass follows at once. One listener per process: the last call holds.
void follow_refused_sign_ins(std::weak_ptr<TagState> tag = {});

// One pass.
boost::asio::awaitable<void> tag_supervisor_pass(const AppState& state, const TagSupervisorHooks& hooks);

// The "profile" tag event, which tells the page to read /api/tag/me again.
void send_profile_event(const AppState& state);

}  // namespace quarn::webd
