/*
 * Serves the profile reset in three stages: the CSRF check, the removal under the profile lock on
 * a blocking thread, and the follow-up with its JSON reply. A failure in either of the first two
 * answers at once and skips the rest.
 */
#include "webd/settings/profile_routes.hpp"

#include <string>
#include <vector>

#include "core/httpd/status.hpp"
#include "core/json_writer.hpp"
#include "core/profile_reset.hpp"
#include "core/runtime.hpp"
#include "webd/api/s3api/s3api_state.hpp"
#include "webd/http/json_body.hpp"
#include "webd/http/security_headers.hpp"
#include "webd/http/web_request.hpp"

namespace quarn::webd {

boost::asio::awaitable<void> post_profile_reset(WebRequest& req) {
  if (auto refused = check_csrf(req, req.route.csrf)) {
    co_await req.respond(std::move(*refused));
    co_return;
  }
  Result<std::vector<std::string>> removed;
  {
    // Not beside a key fetch of this process, which could seal the files being removed.
    auto lock = req.state.profile_lock;
    // The guard lasts to the end of this block, so the lock covers the whole removal and is free
    // again before any reply is sent.
    auto guard = co_await lock->lock();
    auto work = [] { return reset_locked_profile(); };
    auto op = spawn_blocking(std::move(work));
    removed = co_await std::move(op);
  }
  if (!removed) {
    co_await req.respond(text_reply(409, removed.error().message));
    co_return;
  }
  // Reached only after a successful removal, so a refused reset disturbs neither the storage job
  // nor the tag supervisor.
  req.state.storage->cancel_current_job();
  req.state.tag->wake.ring();

  std::string body;
  json::Writer w(body);
  w.begin_object().key("ok").boolean(true).key("removed").begin_array();
  for (const std::string& name : *removed) w.string(name);
  w.end_array().end_object();
  co_await req.respond(httpd::json_reply(200, std::move(body)));
}

}  // namespace quarn::webd
