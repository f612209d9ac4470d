#pragma once
// The tag service's operations: each sends one request through tag_request and reads the reply
// into its record. Tags are canonical (the caller ran normalize_tag); tags and ids placed in a
// route segment are encoded with "/" too (the hub splits its paths before it decodes them), and
// "", "." and ".." are refused before anything is sent; query values keep "/" readable. The
// history's `before` and `limit` go out as given, a minus sign kept: the hub bounds them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/sealed.hpp"
#include "tag/client.hpp"
#include "tag/records.hpp"

namespace quarn::tag {

namespace asio = boost::asio;

// Each operation holds its arguments by value: it starts only when awaited, after the caller's
// temporaries are gone.

// Handles.
asio::awaitable<TagResult<TagProfile>> fetch_tag_profile(TagClient c);
asio::awaitable<TagResult<TagProfile>> claim_tag(TagClient c, std::string tag, std::string pubkey);
asio::awaitable<TagResult<TagAvailability>> check_tag(TagClient c, std::string tag);
asio::awaitable<TagResult<std::vector<std::string>>> suggest_tags(TagClient c,
                                                                 std::optional<std::string> base = std::nullopt);
asio::awaitable<TagResult<TagSettings>> set_tag_enabled(TagClient c, bool enabled);
asio::awaitable<TagResult<void>> publish_tag_pubkey(TagClient c, std::string pubkey);
asio::awaitable<TagResult<TagResolution>> resolve_tag(TagClient c, std::string tag);

// Contacts.
asio::awaitable<TagResult<std::vector<Wire>>> list_contacts(TagClient c);
asio::awaitable<TagResult<void>> request_contact(TagClient c, std::string tag);
asio::awaitable<TagResult<void>> accept_contact(TagClient c, std::string tag);
asio::awaitable<TagResult<void>> decline_contact(TagClient c, std::string tag);
asio::awaitable<TagResult<void>> remove_contact(TagClient c, std::string tag);

// Offers.
asio::awaitable<TagResult<Created>> create_tag_offer(TagClient c, std::string to,
                                                     std::vector<TagFile> files, std::uint64_t total_bytes);
asio::awaitable<TagResult<TagOffers>> list_tag_offers(TagClient c);
asio::awaitable<TagResult<AcceptResult>> accept_tag_offer(TagClient c, std::string id, bool also_trust);
asio::awaitable<TagResult<void>> decline_tag_offer(TagClient c, std::string id);
asio::awaitable<TagResult<void>> cancel_tag_offer(TagClient c, std::string id);
asio::awaitable<TagResult<void>> complete_offer(TagClient c, std::string id);

// Messages.
asio::awaitable<TagResult<SentMessage>> send_message(TagClient c, std::string to, std::string body);
asio::awaitable<TagResult<std::vector<ChatMessage>>> list_messages(TagClient c, std::string peer,
                                                                   std::optional<std::int64_t> before = std::nullopt,
                                                                   std::optional<std::int64_t> limit = std::nullopt);
asio::awaitable<TagResult<void>> delete_message(TagClient c, std::string id);

// The account's profile key; its digits are wiped once decoded.
asio::awaitable<TagResult<ProfileKey>> fetch_profile_key(TagClient c);

// Whether a refused completion found the offer no longer open: the hub answers a report on an offer
// that is not in its accepted state with a conflict, and after a transfer of the offer has finished
// that means the other party recorded it first (both sides report) or the hub let it lapse. Such a
// refusal leaves nothing to report or retry.
bool offer_not_open(const TagError& e);

// The completion of a finished transfer to a person, sent once; a failure other than an offer no
// longer open becomes the line "[tag] offer_complete failed: <error>" among the program's notices
// and nothing else.
asio::awaitable<void> report_offer_complete(TagClient c, std::string id);
// The same on its own task, with a client built from the signalling URL.
void spawn_offer_complete(const asio::any_io_executor& ex, std::string_view signal_url, std::string id);

}  // namespace quarn::tag
