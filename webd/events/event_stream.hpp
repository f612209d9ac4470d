#pragma once
// The fan-out behind `/api/events`: the writers' two calls (kept progress and broadcast-only
// events) and the route that upgrades a page's request and serves its socket. A writer never waits
// for a page; a page that falls behind the ring skips what it missed.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include <boost/asio/awaitable.hpp>

#include "webd/events/ws_event.hpp"
#include "webd/state/app_state.hpp"

namespace quarn::webd {

struct WebRequest;

// Sends the event to every socket subscribed now; true when there was one (callers may ignore it).
bool broadcast_event(const AppState& state, WsEvent event);

// Stores the event as its transfer's latest (a page that connects later gets it first), then
// broadcasts it.
boost::asio::awaitable<void> publish_session_status(const AppState& state, ProgressEvent event);

// The same from code that cannot wait: the store and the broadcast run on a task of their own on
// `executor`.
void post_session_status(const boost::asio::any_io_executor& executor, const AppState& state, ProgressEvent event);

// GET /api/events: the upgrade, its own Host and Origin check (403 "cross-origin websocket
// rejected"), then the page's socket on a task of its own.
boost::asio::awaitable<void> events_handler(WebRequest& req);

}  // namespace quarn::webd
