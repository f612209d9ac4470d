#pragma once
// The small records the frame shares with background work, each kept in its own Shared<T> cell of
// GuiApp. The jobs that fill them own their meaning; the frame only copies what it draws.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "gui/firewall/firewall_state.hpp"

namespace quarn::gui {

// The sign-in state the sign-in flows write.
struct SignInState {
  std::optional<std::string> account_id;  // the identity provider's subject
  std::string name;
  std::string picture_url;
  std::string plan;
  bool signing_in = false;       // a browser sign-in runs; at most one at a time
  std::string status;            // the last sign-in's status text, empty when none
  std::string error;             // the last sign-in's error text, empty when none
  std::uint64_t generation = 0;  // changes whenever the active account changes
};

// The account's cloud plan and usage as last fetched; a cap of 0 is unlimited. The account status
// refresh fills it; without a plan the status bar shows no usage line.
struct AccountUsage {
  std::optional<std::string> plan;
  std::uint64_t storage_used = 0, storage_cap = 0;
  std::uint64_t upload_used = 0, upload_cap = 0;
  std::uint64_t download_used = 0, download_cap = 0;
};

// The profile-key fetch.
struct ProfileKeyFetch {
  enum class Phase { Idle, Running, Done, NoKey, Failed } phase = Phase::Idle;
  std::string error;  // with Failed
};

// One security-code confirmation waiting for the user's answer.
struct SasPrompt {
  std::string code;
  std::optional<std::string> peer_tag;  // the handle the session expects, when known
  std::string role_text;                // "sending" or "receiving"
  std::optional<std::string> peer_key;  // the identity key the peer presented, when any
  bool pass_through = false;            // the engine's request: the peer asks for verification
  bool relayed = false;                 // the session runs through a relay
  bool first_contact = false;           // no pin for the handle yet, or one not verified
  bool key_changed = false;             // the peer's key differs from the pinned one
  bool no_key = false;                  // the pin is verified but the peer presented no key
  // Whether the session still waits for the answer; a prompt whose session stopped is dropped.
  std::function<bool()> waiting;
  // Answers once: true when the user confirmed.
  std::function<void(bool)> answer;
};
using SasPrompts = std::deque<SasPrompt>;

// What a notification card does when clicked.
struct NoticeOpenChat {
  std::string handle;  // the conversation, without the at sign
  friend bool operator==(const NoticeOpenChat&, const NoticeOpenChat&) = default;
};
struct NoticeShowReceive {
  friend bool operator==(const NoticeShowReceive&, const NoticeShowReceive&) = default;
};
struct NoticeShowActivity {
  friend bool operator==(const NoticeShowActivity&, const NoticeShowActivity&) = default;
};
struct NoticeShowRequests {
  friend bool operator==(const NoticeShowRequests&, const NoticeShowRequests&) = default;
};
using NoticeAction = std::variant<NoticeOpenChat, NoticeShowReceive, NoticeShowActivity, NoticeShowRequests>;

// A card in the window's corner (at most four, oldest first), gone when clicked or 8 s old.
struct NoticeCard {
  std::chrono::steady_clock::time_point created;
  std::string title;
  std::string body;  // may be empty
  NoticeAction action;
};

// One downloadable file of a release, as the signed release manifest lists it.
struct ReleaseAsset {
  std::string platform;
  std::string kind;
  std::string file;     // the file's name, shown; never used as a path
  std::string url;
  std::string sha256;   // 64 hex digits, or empty when the manifest gave none
  std::string version;  // replaces the manifest's version for this file when not empty
  friend bool operator==(const ReleaseAsset&, const ReleaseAsset&) = default;
};

// The updater's state, its alternatives in their order.
struct UpdateIdle {};
struct UpdateChecking {};
struct UpdateUpToDate {};
struct UpdateAvailable {
  std::string version;    // the offered version's text, from the signed manifest
  std::string notes_url;  // on the product site, or empty
  ReleaseAsset asset;
};
struct UpdateDownloading {};
struct UpdateReady {
  std::string version;
  std::string installer;  // the staged package's full path
};
struct UpdateFailed {
  std::string error;
};
using UpdateState = std::variant<UpdateIdle, UpdateChecking, UpdateUpToDate, UpdateAvailable, UpdateDownloading,
                                 UpdateReady, UpdateFailed>;

}  // namespace quarn::gui
