#pragma once
// The tag state's shared steps: the account's identity seed installed for this process, the inbox
// retired, the peer expected in a room kept and forgotten, and the tag machinery's lines.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tag/records.hpp"
#include "webd/state/app_state.hpp"

namespace quarn::webd {

// One line of the tag machinery to the state's line sink (standard error when none is set).
void tag_line(const TagState& tag, std::string_view text);

// Installs the account's identity seed (minting one when none is stored) unless it is installed
// already; a seed that cannot be had becomes the line "[tag] identity key unavailable (<reason>) —
// transfers verify via SAS only" and a later call tries again.
boost::asio::awaitable<void> ensure_identity_loaded(std::shared_ptr<TagState> tag);

// The inbox retired at once: the generation moves first, then the task is aborted (not awaited),
// then `inbox_up` is cleared.
void stop_tag_inbox(TagState& tag);

// The hub's answer to a claim of `asked` taken in: the handle claimed with its key, the profile
// known. It outranks any profile read that was under way meanwhile.
void note_claimed_profile(TagState& tag, const tag::TagProfile& profile, const std::string& asked);

// The peer expected in `room`'s tag session, replacing the one kept for that room.
boost::asio::awaitable<void> set_expected_peer(TagState& tag, std::string room, std::string peer_tag);

// Every room's expected peer forgotten: the account changed.
boost::asio::awaitable<void> forget_tag_identity(TagState& tag);

// The public key text of the account's seed (minted when none is stored), from the blocking pool;
// the seed store's refusal otherwise.
boost::asio::awaitable<Result<std::string>> load_tag_public_key();

}  // namespace quarn::webd
