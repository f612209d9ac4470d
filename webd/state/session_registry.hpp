#pragma once
// The registry's calls: each takes the sessions lock for the moment of its change or lookup, and
// none waits for anything else while it holds it. Removing entries is the sessions API's.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "webd/state/app_state.hpp"

namespace quarn::webd {

// Stores `record` as the session's record, dropping the one it replaces.
boost::asio::awaitable<void> register_session(const AppState& state, std::string id,
                                              std::shared_ptr<SessionRecord> record);
// Stores the sending ends of a receive session's command queues, dropping the ones it replaces.
boost::asio::awaitable<void> register_session_queues(const AppState& state, std::string id, SessionQueues queues);
// Stores the session's task, aborting the task it replaces.
boost::asio::awaitable<void> register_session_task(const AppState& state, std::string id,
                                                   std::shared_ptr<SessionTask> task);
// Stores the session's progress meter, replacing any stored before.
boost::asio::awaitable<void> register_progress_meter(const AppState& state, std::string id,
                                                     std::shared_ptr<ProgressMeter> meter);
// Stores the session's current connection: its QUIC connection (none on TLS over TCP) and relayed flag.
boost::asio::awaitable<void> register_session_connection(const AppState& state, std::string id,
                                                         std::shared_ptr<QuicConnection> quic, bool relayed);
// The session's record; none when no session of that id registered one.
boost::asio::awaitable<std::shared_ptr<SessionRecord>> find_session_entry(const AppState& state, std::string id);
// A copy of the whole entry, for the sessions API and tests.
boost::asio::awaitable<std::optional<SessionEntry>> session_entry(const AppState& state, std::string id);

}  // namespace quarn::webd
