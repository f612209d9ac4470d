#pragma once
// The identity-tag state and the chat page's state, both owned by the application record and
// touched only on the UI thread. Jobs never see them: each job gets copies (the channel's sender,
// the cached client, the stamp) and reports with exactly one stamped TagMsg, which
// handle_tag_event applies at the frame's drain; a message whose stamp is not the current
// generation belongs to an older account or hub and is dropped.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/event_channel.hpp"
#include "core/identity.hpp"
#include "gui/tags/chat_lines.hpp"
#include "gui/tags/task_handle.hpp"
#include "signal/tag_event.hpp"
#include "signal/tag_inbox.hpp"
#include "tag/chat_prefs.hpp"
#include "tag/client.hpp"
#include "tag/records.hpp"

namespace quarn::gui {

using TagInstant = std::chrono::steady_clock::time_point;

// One contact as the views read it; `state` 0 trusted, 1 the user's request awaits the peer, 2 the
// peer's request awaits the user.
inline constexpr std::uint8_t CONTACT_TRUSTED = 0;
inline constexpr std::uint8_t CONTACT_PENDING_OUT = 1;
inline constexpr std::uint8_t CONTACT_PENDING_IN = 2;
struct ContactEntry {
  std::int64_t since = 0;  // Unix seconds
  std::string tag;         // without the at sign
  std::optional<std::string> pubkey;
  bool online = false;
  std::uint8_t state = CONTACT_TRUSTED;
  friend bool operator==(const ContactEntry&, const ContactEntry&) = default;
};

// The claim window's status, its alternatives in their order.
struct ClaimIdle {
  friend bool operator==(const ClaimIdle&, const ClaimIdle&) = default;
};
struct ClaimInvalid {
  friend bool operator==(const ClaimInvalid&, const ClaimInvalid&) = default;
};
struct ClaimChecking {
  std::string handle;
  friend bool operator==(const ClaimChecking&, const ClaimChecking&) = default;
};
struct ClaimAvailable {
  std::string handle;
  friend bool operator==(const ClaimAvailable&, const ClaimAvailable&) = default;
};
struct ClaimTaken {
  std::string handle;
  std::vector<std::string> suggestions;
  friend bool operator==(const ClaimTaken&, const ClaimTaken&) = default;
};
struct ClaimClaiming {
  friend bool operator==(const ClaimClaiming&, const ClaimClaiming&) = default;
};
struct ClaimFailed {
  std::string text;
  friend bool operator==(const ClaimFailed&, const ClaimFailed&) = default;
};
using ClaimStatus = std::variant<ClaimIdle, ClaimInvalid, ClaimChecking, ClaimAvailable, ClaimTaken, ClaimClaiming, ClaimFailed>;

// The last offer-accept job's outcome.
struct AcceptOutcome {
  std::string offer_id;
  std::string sender;
  tag::TagResult<tag::AcceptResult> result;
  friend bool operator==(const AcceptOutcome&, const AcceptOutcome&) = default;
};

// The last handle lookup's outcome.
struct LookupFound {
  std::string tag;
  std::optional<std::string> pubkey;
  friend bool operator==(const LookupFound&, const LookupFound&) = default;
};
struct LookupNotFound {
  friend bool operator==(const LookupNotFound&, const LookupNotFound&) = default;
};
struct LookupFailed {
  std::string text;
  friend bool operator==(const LookupFailed&, const LookupFailed&) = default;
};
struct LookupOutcome {
  std::string handle;  // the handle asked for
  std::variant<LookupFound, LookupNotFound, LookupFailed> result;
  friend bool operator==(const LookupOutcome&, const LookupOutcome&) = default;
};

// A pinned key as the pins file holds it.
struct PinnedEntry {
  std::string tag;
  std::string pubkey;
  std::int64_t first_seen = 0;
  std::int64_t last_verified = 0;
  bool verified = false;
  friend bool operator==(const PinnedEntry&, const PinnedEntry&) = default;
};

struct SendResult {
  std::string peer;
  std::string local_id;
  tag::TagResult<tag::SentMessage> result;
  friend bool operator==(const SendResult&, const SendResult&) = default;
};

struct HistoryResult {
  std::uint64_t before = 0;  // the request's cursor, 0 when it had none
  std::string peer;
  tag::TagResult<std::vector<tag::ChatMessage>> result;
  friend bool operator==(const HistoryResult&, const HistoryResult&) = default;
};

struct ContactError {
  std::string tag;
  std::string text;
  friend bool operator==(const ContactError&, const ContactError&) = default;
};

struct DeleteError {
  std::string message_id;
  std::string text;
  friend bool operator==(const DeleteError&, const DeleteError&) = default;
};

// The tag job channel's messages, one per job result or hub event, each with the stamp of the
// job that made it. The variant's index is the message's number.
namespace tag_msg {
struct ProfileLoaded {
  std::uint64_t stamp = 0;
  tag::TagResult<tag::TagProfile> result;
};
struct AvailabilityChecked {
  std::uint64_t stamp = 0;
  std::string handle;
  tag::TagResult<tag::TagAvailability> result;
};
struct Suggestions {
  std::uint64_t stamp = 0;
  std::vector<std::string> handles;
};
struct Claimed {
  std::uint64_t stamp = 0;
  std::string handle;  // the handle asked for
  tag::TagResult<tag::TagProfile> result;
};
struct TagSettingsSaved {
  std::uint64_t stamp = 0;
  tag::TagResult<bool> result;  // the enabled value the hub confirmed
};
struct HubConnected {
  std::uint64_t stamp = 0;
  std::vector<std::string> caps;
};
struct HubEvent {
  std::uint64_t stamp = 0;
  TagEvent event;
};
struct HubDisconnected {
  std::uint64_t stamp = 0;
};
struct ContactsLoaded {
  std::uint64_t stamp = 0;
  tag::TagResult<std::vector<ContactEntry>> result;
  std::optional<std::vector<PinnedEntry>> pins;  // read beside the list; absent when the read failed
  std::uint64_t pins_read = 0;                    // the read's number (TagState::pins_reads)
};
struct Resolved {
  std::uint64_t stamp = 0;
  tag::TagResult<tag::TagResolution> result;
  std::string handle;  // the handle asked for
};
struct OfferCreated {
  std::uint64_t stamp = 0;
  tag::TagResult<tag::OutgoingOffer> result;
};
struct OfferAccepted {
  std::uint64_t stamp = 0;
  tag::TagResult<tag::AcceptResult> result;
  std::string offer_id;
  std::string sender;
};
struct MessageSent {
  std::uint64_t stamp = 0;
  tag::TagResult<tag::SentMessage> result;
  std::string peer;
  std::string local_id;
};
struct MessagesLoaded {
  std::uint64_t stamp = 0;
  tag::TagResult<std::vector<tag::ChatMessage>> result;
  std::string peer;
  std::uint64_t before = 0;
};
struct ContactAction {
  std::uint64_t stamp = 0;
  tag::TagResult<void> result;
  std::string tag;
};
struct MessageDeletion {
  std::uint64_t stamp = 0;
  std::string message_id;
  std::optional<std::string> error;
};
// The hub refused the user's cancel of an own offer or decline of an incoming one. The offer
// itself travels along so that it can go back where the user saw it.
enum class Answer : std::uint8_t { Cancel, Decline };
struct OfferAnswerFailed {
  std::uint64_t stamp = 0;
  std::string offer_id;
  Answer answer = Answer::Decline;
  tag::TagError error;
  std::optional<TagEvent> declined;             // a decline: the inbox event
  std::optional<tag::OutgoingOffer> canceled;   // a cancel: the outgoing offer
};
// The account's identity seed loaded (or minted and stored) off the frame, for the frame to install
// as the one transfers sign with. The seed is wiped when the message goes.
struct IdentitySeed {
  Ed25519Seed bytes{};
  IdentitySeed() = default;
  explicit IdentitySeed(const Ed25519Seed& seed) : bytes(seed) {}
  IdentitySeed(const IdentitySeed& o) = default;
  IdentitySeed& operator=(const IdentitySeed& o) = default;
  ~IdentitySeed();
};
struct IdentityKeyLoaded {
  std::uint64_t stamp = 0;
  std::expected<IdentitySeed, std::string> result;  // the seed, or the store's cause
  bool minted = false;                              // this load made the seed
};
// The hub refused the user's public key; the text is the error's display text.
struct KeyRegisterFailed {
  std::uint64_t stamp = 0;
  std::string text;
};
// The pins file read on its own, after the window pinned a key.
struct PinsLoaded {
  std::uint64_t stamp = 0;
  std::optional<std::vector<PinnedEntry>> pins;  // absent when the read failed
  std::uint64_t pins_read = 0;
};
}  // namespace tag_msg

using TagMsg = std::variant<tag_msg::ProfileLoaded, tag_msg::AvailabilityChecked, tag_msg::Suggestions, tag_msg::Claimed,
                            tag_msg::TagSettingsSaved, tag_msg::HubConnected, tag_msg::HubEvent, tag_msg::HubDisconnected,
                            tag_msg::ContactsLoaded, tag_msg::Resolved, tag_msg::OfferCreated, tag_msg::OfferAccepted,
                            tag_msg::MessageSent, tag_msg::MessagesLoaded, tag_msg::ContactAction,
                            tag_msg::MessageDeletion, tag_msg::OfferAnswerFailed, tag_msg::IdentityKeyLoaded,
                            tag_msg::KeyRegisterFailed, tag_msg::PinsLoaded>;

// The stamp a message carries.
std::uint64_t tag_msg_stamp(const TagMsg& msg);

// What the subscription waits with between attempts; the real one is a timer. Tests put a wait
// of their own here to see the ladder without sleeping through it.
using BackoffWait = std::function<boost::asio::awaitable<void>(std::chrono::seconds)>;
struct TagSubscriptionOptions {
  TagInboxOptions inbox;
  BackoffWait wait;  // empty: a steady timer
};

// The enabled value just learned from the hub: 0 off, 1 on, 2 nothing new.
inline constexpr std::uint8_t ENABLED_NOTHING_NEW = 2;

struct TagState {
  TagState();
  TagState(const TagState&) = delete;
  TagState& operator=(const TagState&) = delete;

  EventChannel<TagMsg> job_rx;  // drained only by handle_tag_event
  EventChannel<TagMsg>::Sender job_tx = job_rx.sender();

  std::optional<TagInstant> profile_fetched_at;
  std::optional<TagInstant> contacts_refreshed_at;  // absent: a refresh is due now
  std::optional<TagInstant> claim_edited_at;
  std::optional<TagInstant> edited_at;  // the last edit of the recipient's handle field
  ClaimStatus claim_status;
  std::string claim_input;
  std::vector<std::string> handle_suggestions;
  bool claim_dialog_requested = false;
  bool claim_prompt_dismissed = false;
  bool suggestions_requested = false;
  std::deque<TagEvent> offer_popups;
  std::optional<tag::TagClient> cached_client;
  std::optional<AcceptOutcome> accept_outcome;
  std::optional<tag::TagResult<tag::OutgoingOffer>> sent_offer;
  std::uint64_t generation = 0;
  std::string cached_client_url;
  std::vector<TagEvent> inbox;  // "offer" and "contactRequest" events awaiting the user
  std::vector<TagEvent> accepted_offers;
  std::vector<std::string> tag_notices;
  std::vector<ContactEntry> contacts;
  std::vector<PinnedEntry> pins;
  // Reads of the pins file started, and the one `pins` came from: a read started before a pin was
  // written and answered after a later read never takes the pin back out.
  std::uint64_t pins_reads = 0;
  std::uint64_t pins_shown_read = 0;
  std::vector<std::string> closed_offers;
  std::vector<TagEvent> message_events;
  std::vector<SendResult> send_results;
  std::vector<HistoryResult> history_results;
  std::vector<TagEvent> notifications;
  std::vector<ContactError> contact_errors;
  std::vector<DeleteError> delete_errors;
  std::optional<std::string> my_tag;
  std::optional<std::string> account;
  std::optional<std::vector<std::string>> hub_caps;
  std::optional<std::string> claim_toast;
  std::optional<LookupOutcome> lookup;
  std::shared_ptr<std::atomic<std::uint64_t>> shared_generation;
  std::uint32_t unseen_offers = 0;
  std::optional<TagTask> subscription;
  bool handle_enabled = true;
  bool profile_loaded = false;
  bool tag_unsupported = false;
  bool profile_fetching = false;
  bool tag_switch_on = false;
  bool subscribed = false;
  bool contacts_refreshing = false;
  bool lookup_running = false;
  bool key_registered = false;
  bool identity_key_installed = false;
  bool identity_key_loading = false;               // an installation's load runs
  std::optional<std::string> identity_key_failure;  // the cause last noticed, so one notice per cause
  bool tag_claimed = false;                         // the profile reports a claimed handle
  bool key_publish_due = false;                     // the hub lacks the key: publish once it is loaded
  bool reset_pending = false;
  std::uint8_t enabled_choice = ENABLED_NOTHING_NEW;

  // Seams for tests: the token every built client asks (empty: the sign-in's), and the
  // subscription's limits wait and back-off.
  tag::TokenSource token;
  TagSubscriptionOptions subscription_options;
};

struct ReplyTo {
  std::string message_id;
  std::string preview;
};

// One chat's conversation. Its messages keep, beside them, what a history merge looks up (see
// ChatLines), so a page merged into a long conversation does not walk all of it.
struct Conversation {
  std::optional<std::int64_t> oldest_seq;  // the cursor for the next older page
  std::optional<ReplyTo> reply_to;
  std::int64_t last_ts = 0;
  ChatLines messages;
  std::string draft;
  std::uint32_t unread = 0;
  bool loaded = false;
  bool loading = false;
  bool has_older = false;
};

// The per-chat preferences kept in chat_prefs.json, in the codec the daemon shares.
using ChatPref = tag::ChatPref;

struct PendingDelete {
  std::string peer;
  std::string message_id;
  std::size_t index = 0;
  bool also_for_peer = false;  // the peer's copy goes too
};

struct AddStatus {
  std::string text;
  bool is_error = false;
};

// The chat page's state (its fields only; the chat views fill and read them).
struct ChatState {
  std::map<std::string, Conversation> conversations;
  std::map<std::string, ChatPref> chat_prefs;
  std::set<std::string> prefs_changed;  // chats changed since the file was last read
  // Each chat's `deleted` list as a set, for the history merges and live messages to look ids up
  // in: made at a chat's first lookup, kept up by the deletes, and dropped for a chat whose list
  // may have changed otherwise (edit_chat_pref, a read of the file).
  std::map<std::string, std::unordered_set<std::string>> deleted_sets;
  bool prefs_unreadable = false;        // the last read failed: saves write nothing
  std::optional<PendingDelete> pending_delete;
  std::map<std::string, std::string> deleting;  // message id to peer, while a delete for both sides runs
  std::optional<AddStatus> add_status;
  std::optional<std::string> selected_chat;
  std::string add_input;
  bool archived_expanded = false;
  bool scroll_to_bottom = false;
  bool send_requested = false;  // the composer asks for its draft to go out
  std::uint64_t local_id_counter = 0;
};

// Back to the state of a fresh account: a new stamp (also in shared_generation), the subscription
// aborted, every flag, result and queue cleared, the claim window at its start. The channel, the
// cached client and `account` stay.
void reset_tag_state(TagState& s);

// Moves the stamp on without a reset: every job in flight becomes stale. Returns the new stamp.
std::uint64_t bump_tag_generation(TagState& s);

// The tag client for `hub_url`: the cached one when it was built for exactly this text, else a
// new one that replaces it. The copy shares the cached HTTP client.
tag::TagClient cached_tag_client(TagState& s, std::string_view hub_url);

}  // namespace quarn::gui
