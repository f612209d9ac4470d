#pragma once
// The small records the frame shares with background work, each kept in its own Shared<T> cell of
// GuiApp. The jobs that fill them own their meaning; the frame only copies what it draws.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace quarn::gui {

// The sign-in state the sign-in flows write.
struct SignInState {
  std::optional<std::string> account_id;  // the identity provider's subject
  std::string name;
  std::string picture_url;
  std::string plan;
};

// The profile-key fetch.
struct ProfileKeyFetch {
  enum class Phase { Idle, Running, Done, NoKey, Failed } phase = Phase::Idle;
  std::string error;  // with Failed
};

// One security-code confirmation waiting for the user's answer.
struct SasPrompt {
  std::string code;
  std::optional<std::string> peer_tag;
  // Whether the session still waits for the answer; a prompt whose session stopped is dropped.
  std::function<bool()> waiting;
  // Answers once: true when the user confirmed.
  std::function<void(bool)> answer;
};
using SasPrompts = std::deque<SasPrompt>;

// The firewall's state as its reader records it.
struct FirewallState {
  bool known = false;     // the status has been read
  bool changing = false;  // a rule change is under way
  std::string status_text;
  bool domain = false;
  bool private_profile = false;
  bool public_profile = false;
};

// The updater's state, its alternatives in their order.
struct UpdateIdle {};
struct UpdateChecking {};
struct UpdateUpToDate {};
struct UpdateAvailable {
  std::string version;  // the offered version's text
};
struct UpdateDownloading {};
struct UpdateReady {};  // the installer is staged
struct UpdateFailed {
  std::string error;
};
using UpdateState = std::variant<UpdateIdle, UpdateChecking, UpdateUpToDate, UpdateAvailable, UpdateDownloading,
                                 UpdateReady, UpdateFailed>;

}  // namespace quarn::gui
