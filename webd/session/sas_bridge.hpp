#pragma once
// The daemon's security-code confirmation: the engine's handler asks the page through the event
// stream and waits, at most SAS_ANSWER_WAIT, for `/api/confirm-sas`. In a person-to-person room it
// first weighs the key the peer presented against the key pinned for the peer's tag: a verified pin
// answers by itself unless the security level demands the question, and an accepted code pins the key.

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "agent/session/sas.hpp"
#include "webd/state/app_state.hpp"

namespace quarn::webd {

struct WebRequest;

inline constexpr std::chrono::seconds SAS_ANSWER_WAIT{300};

// What the question says about the peer's key.
enum class KeyVerdict { Ask, FirstTime, KeyChanged, KeyMissing, Confirm };

// The pin table: `blocks` is whether the security level makes the question mandatory.
KeyVerdict key_verdict(const std::optional<std::string>& peer_key, const std::optional<std::string>& pinned_key,
                       bool pin_verified, bool blocks);

struct SasBridgeSeams {
  // Completes when `d` has passed; the product's is a timer.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds d)> sleep;
};

// The page's question for one transfer's code. It keeps copies of the state's handles.
SasHandler web_sas_handler(const AppState& state, SasBridgeSeams seams = {});

// POST /api/confirm-sas: {"confirmId", "accept"}; 200 with an empty body when the question was
// open, else 404 "no pending SAS confirmation".
boost::asio::awaitable<void> post_confirm_sas(WebRequest& req);

}  // namespace quarn::webd
