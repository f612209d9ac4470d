#pragma once
// How every identity-tag job starts and ends. The starter runs on the UI thread: it takes the
// client from cached_tag_client, the current stamp, a sender of the job channel and the repaint
// handle, and spawns the body on the runtime without keeping its handle. The body makes its
// requests through tag/'s operations and returns one TagMsg; the starter's wrapper posts it (a
// closed channel drops it) and asks for a frame.

#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "gui/app/repaint.hpp"
#include "gui/tags/tag_state.hpp"

namespace quarn::gui {

// What a job body is given: copies only, never the state.
struct TagJob {
  tag::TagClient client;
  std::uint64_t stamp = 0;
};

// Where a job runs and whom it wakes.
struct TagJobSite {
  boost::asio::any_io_executor executor;
  RepaintHandle repaint;
};

// The one starter. `body` is called on the runtime with the job's copies and returns the message
// to post.
template <class Body>
void start_tag_job(TagState& s, const TagJobSite& site, std::string_view hub_url, Body body) {
  TagJob job{cached_tag_client(s, hub_url), s.generation};
  auto run = [](TagJob job, EventChannel<TagMsg>::Sender tx, RepaintHandle repaint,
                Body body) -> boost::asio::awaitable<void> {
    auto op = body(std::move(job));
    TagMsg msg = co_await std::move(op);
    tx.push(std::move(msg));
    repaint.request();
  };
  boost::asio::co_spawn(site.executor, run(std::move(job), s.job_tx, site.repaint, std::move(body)),
                        boost::asio::detached);
}

// A job that posts only sometimes: a failure the state learns otherwise, or has no use for, ends it
// without a message and without a frame.
template <class Body>
void start_tag_job_if(TagState& s, const TagJobSite& site, std::string_view hub_url, Body body) {
  TagJob job{cached_tag_client(s, hub_url), s.generation};
  auto run = [](TagJob job, EventChannel<TagMsg>::Sender tx, RepaintHandle repaint,
                Body body) -> boost::asio::awaitable<void> {
    auto op = body(std::move(job));
    std::optional<TagMsg> msg = co_await std::move(op);
    if (!msg) co_return;
    tx.push(std::move(*msg));
    repaint.request();
  };
  boost::asio::co_spawn(site.executor, run(std::move(job), s.job_tx, site.repaint, std::move(body)),
                        boost::asio::detached);
}

// A job of this machine alone (a file read, a key made), which needs no hub: `body` is called on the
// runtime with the current stamp and returns the message to post.
template <class Body>
void start_local_tag_job(TagState& s, const TagJobSite& site, Body body) {
  auto run = [](std::uint64_t stamp, EventChannel<TagMsg>::Sender tx, RepaintHandle repaint,
                Body body) -> boost::asio::awaitable<void> {
    auto op = body(stamp);
    TagMsg msg = co_await std::move(op);
    tx.push(std::move(msg));
    repaint.request();
  };
  boost::asio::co_spawn(site.executor, run(s.generation, s.job_tx, site.repaint, std::move(body)),
                        boost::asio::detached);
}

// A job that posts nothing (the state learns its effect otherwise) and writes a failure as one line
// on standard error.
template <class Body>
void start_quiet_tag_job(TagState& s, const TagJobSite& site, std::string_view hub_url, Body body) {
  TagJob job{cached_tag_client(s, hub_url), s.generation};
  auto run = [](TagJob job, Body body) -> boost::asio::awaitable<void> {
    auto op = body(std::move(job));
    co_await std::move(op);
  };
  boost::asio::co_spawn(site.executor, run(std::move(job), std::move(body)), boost::asio::detached);
}

// The profile job: the account's tag profile, posted as ProfileLoaded.
void start_profile_job(TagState& s, const TagJobSite& site, std::string_view hub_url);

// The key registration when the hub lacks the user's key: the identity seed's public key posted to
// the hub; a failure is a line on standard error, and a refusal also a notice.
void start_register_key_job(TagState& s, const TagJobSite& site, std::string_view hub_url);

// The account's identity key made the one transfers present: loaded (minted when there is none) on
// the blocking pool and installed when IdentityKeyLoaded is applied, which sets
// identity_key_installed. Nothing while installed or while a load runs.
void install_identity_key(TagState& s, const TagJobSite& site);

}  // namespace quarn::gui
