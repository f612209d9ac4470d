#pragma once
// Tag events on the signalling connections of signed-in accounts: the frame that carries one, the
// reader of an offer's stored files summary, the table of subscribed connections and its
// operations, the replay of what is still pending when a connection subscribes, the admission to
// the room of an accepted offer, and the tag half of an account's erasure.
//
// Frames reach a connection only through its bounded outbound queue and never wait: a full or
// closed queue drops that copy.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "signal-server/signalling/outbound.hpp"
#include "signal/message.hpp"
#include "signal/tag_event.hpp"

namespace quarn::hub {

struct HubState;
class TagService;

// One subscribed connection: a further sending handle of its outbound queue.
struct TagSubscriber {
  OutboundSender outbound;
};

inline constexpr std::size_t TAG_SUBSCRIPTIONS_PER_USER = 8;
inline constexpr std::int64_t TAG_REPLAY_MESSAGES = 200;

// {"type":"tagEvent","code":"","payload":{…}}, the payload's members in ascending order of name
// and each written only when set. None when the event cannot be written.
std::optional<std::string> encode_tag_event(const TagEvent& event);

// An offer's files summary: a JSON array of {"n","s"} objects (other members ignored) or
// [name, size] pairs, nothing but white space after it.
json::JsonResult<std::vector<TagFile>> decode_tag_file(std::string_view summary);

inline constexpr std::size_t TAG_FILES_SUMMARY_MAX_BYTES = 16384;

// The summary an offer stores: compact [{"n":…,"s":…},…] in the given order; an error of kind
// Invalid when it would be longer than TAG_FILES_SUMMARY_MAX_BYTES.
Result<std::string> write_files_summary(std::span<const TagFile> files);

// --- The subscription table, each operation under its lock. Closed connections are pruned by
// every operation on their account's entry, and an entry left empty goes.

// Adds the connection to the account's list unless it is there already; a ninth drops the oldest.
boost::asio::awaitable<void> subscribe_tag_events(HubState& hub, std::string subject, OutboundSender to);
// Queues the frame of `event` on every open subscription of the account; how many took it.
boost::asio::awaitable<std::size_t> push_tag_event(HubState& hub, std::string subject, const TagEvent& event);
// Whether the account has an open subscription.
boost::asio::awaitable<bool> tag_user_online(HubState& hub, std::string subject);
// The teardown of a signed-in connection: its own subscription, if any, goes.
boost::asio::awaitable<void> drop_tag_subscriber(HubState& hub, std::string subject, OutboundSender gone);
// Every subscription of the account goes; the connections stay open.
boost::asio::awaitable<void> forget_tag_subscribers(HubState& hub, std::string subject);

// --- Replay at subscription.

// Reads what is pending for the account (incoming contact requests, open offers, its own accepted
// offers, then the newest undelivered messages, oldest of them first; each with `replay` set),
// queues it on `to` in that order until the queue refuses a frame, then marks exactly the queued
// offers and messages delivered. How many frames were queued; a failed read queues nothing.
boost::asio::awaitable<Result<std::size_t>> replay_tag_events(std::shared_ptr<TagService> tags, std::string subject,
                                                              OutboundSender to);

// --- Rooms of accepted offers.

// "t#" and anything after it, lower case only.
bool is_tag_room_code(std::string_view code);

// Whether `subject` is the party of the accepted offer whose room token is `code` that `role`
// names: the sender as sender, the recipient as receiver, the recipient's tag enabled. Any failure
// is a refusal.
boost::asio::awaitable<bool> tag_room_authorized(std::shared_ptr<TagService> tags, std::string code,
                                                 std::string subject, Role role);

// --- Erasure.

// The account's subscriptions, then its rows of the five tag tables (contacts, offers and messages
// on either side). The number of rows deleted; the first failing statement ends it, earlier ones
// stay done.
boost::asio::awaitable<Result<std::uint64_t>> erase_user_tags(HubState& hub, std::string subject);

}  // namespace quarn::hub
