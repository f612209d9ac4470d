#include "cli/tag/tag_services.hpp"

#include <exception>
#include <mutex>
#include <utility>

#include "cli/shell/output.hpp"
#include "core/display_text.hpp"

namespace quarn::cli {

namespace {

struct Slot {
  std::mutex mu;
  TagServices services;
};

Slot& slot() {
  static Slot s;
  return s;
}

TagServices current() {
  auto& s = slot();
  std::lock_guard lock(s.mu);
  return s.services;
}

}  // namespace

void set_tag_services(TagServices services) {
  auto& s = slot();
  std::lock_guard lock(s.mu);
  s.services = std::move(services);
}

std::optional<TagPin> tag_pin(std::string_view tag) {
  const TagServices services = current();
  if (!services.tag_pin) return std::nullopt;
  try {
    return services.tag_pin(tag);
  } catch (const std::exception&) {
    // An unreadable pin store knows no pin: the prompt then asks.
    return std::nullopt;
  }
}

void record_tag_pin(std::string_view tag, std::string_view key, bool verified) {
  const TagServices services = current();
  if (!services.record_tag_pin) return;
  try {
    services.record_tag_pin(tag, key, verified);
  } catch (const std::exception&) {
    // A pin that cannot be recorded changes no outcome.
  }
}

boost::asio::awaitable<std::expected<void, TagClientError>> complete_offer(std::string offer_id) {
  const TagServices services = current();
  if (!services.complete_offer)
    co_return std::unexpected(TagClientError{TagClientError::Kind::Other, "the identity-tag client is not part of this build"});
  auto completing = services.complete_offer(std::move(offer_id));
  co_return co_await std::move(completing);
}

boost::asio::awaitable<void> close_finished_offer(std::string offer_id) {
  auto completing = complete_offer(std::move(offer_id));
  auto completed = co_await std::move(completing);
  if (completed || completed.error().kind == TagClientError::Kind::NotOpen) co_return;
  write_stderr("note: could not close the offer: " + tag_directory_missing(completed.error()) + "\n");
}

std::string tag_directory_missing(const TagClientError& error) {
  switch (error.kind) {
    case TagClientError::Kind::NotSignedIn: return "not signed in — run `quarn login` first";
    case TagClientError::Kind::NoDirectory:
      return "this signaling server has no quarntag directory (self-hosted without it, or an older build)";
    case TagClientError::Kind::NotOpen:
    case TagClientError::Kind::Other: break;
  }
  return escape_unsafe_chars(error.text);
}

}  // namespace quarn::cli
