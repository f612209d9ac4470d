#pragma once
// The contact list's refresh and the user's contact actions. A view that shows contacts calls
// poll_tag_updates every frame with its own interval; the refresh starts when the list is at least
// that many whole seconds older than the previous answer (or was marked due), never while one runs,
// never signed out or on a hub without the tag service. The same step reloads the pinned keys, so
// that the list and the pins are compared on fresh data. Each contact action is one request whose
// outcome is posted as ContactAction; the dispatch applies it.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gui/tags/tag_jobs.hpp"

namespace quarn::gui {

// The pins file's entries, in its order; none when it is missing or cannot be read. Blocking (a
// small local file).
std::vector<PinnedEntry> load_pinned_keys();

// The hub's contacts in reply order, each state word mapped; entries with a word no front end knows
// are left out.
std::vector<ContactEntry> contact_entries(const std::vector<tag::Wire>& wire);

// GET /contacts, posted as ContactsLoaded with the pins of read number `pins_read`.
boost::asio::awaitable<TagMsg> refresh_contacts_job(TagJob job, std::uint64_t pins_read);

// The pins file read again without the contact list (a pin the window just wrote), posted as
// PinsLoaded. Needs no account and no hub.
void start_pins_reload(TagState& s, const TagJobSite& site);

void poll_tag_updates(TagState& s, const TagJobSite& site, std::string_view hub_url, std::chrono::seconds interval);

enum class ContactVerb { Request, Accept, Decline, Remove };

// One contact action for `peer` (a handle without "@"), posted as ContactAction. A removal puts the
// handle in the path as one encoded segment.
boost::asio::awaitable<TagMsg> contact_action_job(TagJob job, ContactVerb verb, std::string peer);
void start_contact_action(TagState& s, const TagJobSite& site, std::string_view hub_url, ContactVerb verb,
                          std::string peer);

}  // namespace quarn::gui
