#pragma once
// A transfer session's life in the registry, as the sessions API runs it: started with its record,
// queues and task; ended by the page with a final record and its entries dropped; and sessions that
// ended by themselves kept until disconnected, at most KEPT_ENDED of them.

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "webd/state/app_state.hpp"

namespace quarn::webd {

inline constexpr std::size_t KEPT_ENDED = 20;

// Drops the oldest ended sessions past KEPT_ENDED, then registers the new session's record, queues
// and (for a host) its offer and sender flags, and spawns its task on a strand of `executor`.
boost::asio::awaitable<void> start_session(const AppState& state, const boost::asio::any_io_executor& executor,
                                           std::string id, SessionQueues queues, boost::asio::awaitable<void> task,
                                           std::shared_ptr<SharedCatalog> catalog = nullptr,
                                           std::shared_ptr<SenderFlags> host_flags = nullptr);

// Ends the session: closes its queues, aborts its task and waits (bounded) until it stopped, then
// publishes a final "disconnected" record in its role and drops its entry, its latest event and its
// meter. False when there is no such session.
boost::asio::awaitable<bool> end_session(const AppState& state, std::string id);

}  // namespace quarn::webd
