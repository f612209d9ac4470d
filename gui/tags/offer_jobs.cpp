#include "gui/tags/offer_jobs.hpp"

#include <algorithm>
#include <utility>

#include "gui/tags/tag_log.hpp"
#include "tag/operations.hpp"

namespace quarn::gui {

namespace asio = boost::asio;

namespace {

// The hub splits its paths before it decodes them, but a "/" in an id is never one the hub made.
std::optional<tag::TagError> refused_id(std::string_view id) {
  if (id.find('/') == std::string_view::npos) return std::nullopt;
  return tag::TagError::bad_request("the id holds \"/\"");
}

asio::awaitable<std::optional<TagMsg>> answer_job(TagJob job, std::string id, tag_msg::Answer answer,
                                                  std::optional<tag::OutgoingOffer> offer,
                                                  std::optional<TagEvent> event) {
  tag::TagResult<void> done;
  if (auto refused = refused_id(id)) {
    done = std::unexpected(std::move(*refused));
  } else if (answer == tag_msg::Answer::Cancel) {
    auto op = tag::cancel_tag_offer(job.client, id);
    done = co_await std::move(op);
  } else {
    auto op = tag::decline_tag_offer(job.client, id);
    done = co_await std::move(op);
  }
  if (done) co_return std::nullopt;
  const char* what = answer == tag_msg::Answer::Cancel ? "cancel" : "decline";
  write_stderr_line(fmt::format("[tag] offer {} failed: {}", what, tag::format_tag_error(done.error())));
  co_return TagMsg(tag_msg::OfferAnswerFailed{job.stamp, std::move(id), answer, std::move(done.error()),
                                              std::move(event), std::move(offer)});
}

}  // namespace

asio::awaitable<TagMsg> create_offer_job(TagJob job, std::string to, std::vector<TagFile> files,
                                         std::uint64_t total_bytes) {
  auto op = tag::create_tag_offer(job.client, to, files, total_bytes);
  auto made = co_await std::move(op);
  if (!made) co_return tag_msg::OfferCreated{job.stamp, std::unexpected(std::move(made.error()))};
  tag::OutgoingOffer offer;
  offer.id = std::move(made->offer_id);
  offer.to = std::move(to);
  offer.total_bytes = total_bytes;
  offer.state = "pending";
  offer.expires_at = made->expires_at;
  co_return tag_msg::OfferCreated{job.stamp, std::move(offer)};
}

void start_offer_job(TagState& s, const TagJobSite& site, std::string_view hub_url, std::string to,
                     std::vector<TagFile> files, std::uint64_t total_bytes) {
  start_tag_job(s, site, hub_url, [to = std::move(to), files = std::move(files), total_bytes](TagJob job) mutable {
    return create_offer_job(std::move(job), std::move(to), std::move(files), total_bytes);
  });
}

asio::awaitable<std::optional<TagMsg>> cancel_offer_job(TagJob job, std::string id, std::optional<tag::OutgoingOffer> offer) {
  auto op = answer_job(std::move(job), std::move(id), tag_msg::Answer::Cancel, std::move(offer), std::nullopt);
  co_return co_await std::move(op);
}

asio::awaitable<std::optional<TagMsg>> decline_offer_job(TagJob job, std::string id, std::optional<TagEvent> event) {
  auto op = answer_job(std::move(job), std::move(id), tag_msg::Answer::Decline, std::nullopt, std::move(event));
  co_return co_await std::move(op);
}

void spawn_cancel_offer(TagState& s, const TagJobSite& site, std::string_view hub_url, std::string offer_id,
                        std::optional<tag::OutgoingOffer> offer) {
  start_tag_job_if(s, site, hub_url, [id = std::move(offer_id), offer = std::move(offer)](TagJob job) mutable {
    return cancel_offer_job(std::move(job), std::move(id), std::move(offer));
  });
}

void start_decline_offer(TagState& s, const TagJobSite& site, std::string_view hub_url, std::string offer_id) {
  std::optional<TagEvent> event;
  const auto at = std::ranges::find_if(s.inbox, [&](const TagEvent& e) { return e.kind == TAG_OFFER && e.id == offer_id; });
  if (at != s.inbox.end()) {
    event = std::move(*at);
    s.inbox.erase(at);
    if (s.unseen_offers > 0) --s.unseen_offers;
  }
  std::erase_if(s.offer_popups, [&](const TagEvent& e) { return e.id == offer_id; });
  start_tag_job_if(s, site, hub_url, [id = std::move(offer_id), event = std::move(event)](TagJob job) mutable {
    return decline_offer_job(std::move(job), std::move(id), std::move(event));
  });
}

asio::awaitable<TagMsg> delete_message_job(TagJob job, std::string message_id) {
  tag::TagResult<void> done;
  if (auto refused = refused_id(message_id)) {
    done = std::unexpected(std::move(*refused));
  } else {
    auto op = tag::delete_message(job.client, message_id);
    done = co_await std::move(op);
  }
  std::optional<std::string> error;
  if (!done) error = tag::format_tag_error(done.error());
  co_return tag_msg::MessageDeletion{job.stamp, std::move(message_id), std::move(error)};
}

void start_delete_message(TagState& s, const TagJobSite& site, std::string_view hub_url, std::string message_id) {
  start_tag_job(s, site, hub_url, [id = std::move(message_id)](TagJob job) mutable {
    return delete_message_job(std::move(job), std::move(id));
  });
}

}  // namespace quarn::gui
