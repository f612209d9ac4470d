// The tag-event frame, the files summary's reader and the table of subscribed connections. The
// table's lock is held only for the look-up, the pruning and the hand-offs, which never wait.
#include "signal-server/signalling/tag_events.hpp"

#include <algorithm>

#include "core/json_writer.hpp"
#include "signal-server/state/hub_state.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

using Subscribers = std::vector<std::shared_ptr<TagSubscriber>>;

void prune_closed(Subscribers& list) {
  std::erase_if(list, [](const auto& sub) { return sub->outbound.closed(); });
}

}  // namespace

// Written straight out rather than through a value tree: a push encodes once, then only copies. The
// payload's members come in the byte order of their names, as the value tree would have them.
std::optional<std::string> encode_tag_event(const TagEvent& e) {
  std::string out;
  out.reserve(96 + e.body.size() + e.key.size() + e.files.size() * 32);
  json::Writer w(out);
  w.begin_object();
  w.key("type").string(msg_kind_name(MsgKind::TagEvent));
  w.key("code").string("");
  w.key("payload");
  write_tag_event(w, e);
  w.end_object();
  return out;
}

json::JsonResult<std::vector<TagFile>> decode_tag_file(std::string_view summary) {
  auto value = json::parse(summary);
  if (!value) return std::unexpected(std::move(value.error()));
  return tag_file_from_value(*value);
}

asio::awaitable<void> subscribe_tag_events(HubState& hub, std::string subject, OutboundSender to) {
  auto& table = hub.tag_subscribers;
  auto held = co_await table.lock.lock();
  if (!held) co_return;
  auto& list = table.by_user[subject];
  prune_closed(list);
  const bool present =
      std::any_of(list.begin(), list.end(), [&](const auto& sub) { return sub->outbound.same_queue(to); });
  if (present || to.closed()) {
    if (list.empty()) table.by_user.erase(subject);
    co_return;
  }
  if (list.size() >= TAG_SUBSCRIPTIONS_PER_USER) list.erase(list.begin());
  list.push_back(std::make_shared<TagSubscriber>(TagSubscriber{std::move(to)}));
}

asio::awaitable<std::size_t> push_tag_event(HubState& hub, std::string subject, const TagEvent& event) {
  auto frame = encode_tag_event(event);
  if (!frame) co_return 0;
  auto& table = hub.tag_subscribers;
  auto held = co_await table.lock.lock();
  if (!held) co_return 0;
  const auto it = table.by_user.find(subject);
  if (it == table.by_user.end()) co_return 0;
  auto& list = it->second;
  // The writer grew the text as it went; a frame that may wait in 8 full queues holds its size only.
  frame->shrink_to_fit();
  const auto shared = std::make_shared<const std::string>(std::move(*frame));
  std::size_t queued = 0;
  // The queues' own answers prune the closed ones: no second look under each queue's lock.
  std::erase_if(list, [&](const auto& sub) {
    const auto outcome = try_queue_frame(sub->outbound, OutFrame::shared_text(shared));
    if (outcome == QueueOutcome::Queued) ++queued;
    return outcome == QueueOutcome::Closed;
  });
  if (list.empty()) table.by_user.erase(it);
  co_return queued;
}

asio::awaitable<bool> tag_user_online(HubState& hub, std::string subject) {
  auto& table = hub.tag_subscribers;
  auto held = co_await table.lock.lock();
  if (!held) co_return false;
  const auto it = table.by_user.find(subject);
  if (it == table.by_user.end()) co_return false;
  prune_closed(it->second);
  if (!it->second.empty()) co_return true;
  table.by_user.erase(it);
  co_return false;
}

asio::awaitable<void> drop_tag_subscriber(HubState& hub, std::string subject, OutboundSender gone) {
  auto& table = hub.tag_subscribers;
  auto held = co_await table.lock.lock();
  if (!held) co_return;
  const auto it = table.by_user.find(subject);
  if (it == table.by_user.end()) co_return;
  std::erase_if(it->second,
                [&](const auto& sub) { return sub->outbound.same_queue(gone) || sub->outbound.closed(); });
  if (it->second.empty()) table.by_user.erase(it);
}

asio::awaitable<void> forget_tag_subscribers(HubState& hub, std::string subject) {
  auto& table = hub.tag_subscribers;
  auto held = co_await table.lock.lock();
  if (!held) co_return;
  table.by_user.erase(subject);
}

bool is_tag_room_code(std::string_view code) { return code.starts_with("t#"); }

}  // namespace quarn::hub
