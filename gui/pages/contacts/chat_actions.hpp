#pragma once
// What the contacts page's widgets ask for. No widget starts work itself: each appends one
// ChatAction to the frame's list, and the page carries the list out in order after drawing.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "signal/tag_event.hpp"

namespace quarn::gui {

namespace chat_action {
struct SendMessage {
  std::string peer;
  std::string local_id;
  std::string body;
  friend bool operator==(const SendMessage&, const SendMessage&) = default;
};
struct LoadMessages {
  std::string peer;
  std::optional<std::int64_t> before;
  friend bool operator==(const LoadMessages&, const LoadMessages&) = default;
};
struct RequestContact {
  std::string tag;  // normalized
  friend bool operator==(const RequestContact&, const RequestContact&) = default;
};
struct AcceptContact {
  std::string tag;
  friend bool operator==(const AcceptContact&, const AcceptContact&) = default;
};
struct DeclineContact {
  std::string tag;
  friend bool operator==(const DeclineContact&, const DeclineContact&) = default;
};
struct RemoveContact {
  std::string tag;
  friend bool operator==(const RemoveContact&, const RemoveContact&) = default;
};
struct DeleteMessage {
  std::string peer;
  std::string message_id;
  friend bool operator==(const DeleteMessage&, const DeleteMessage&) = default;
};
struct SendFiles {
  std::string peer;
  friend bool operator==(const SendFiles&, const SendFiles&) = default;
};
struct AcceptOffer {
  TagEvent offer;
  friend bool operator==(const AcceptOffer&, const AcceptOffer&) = default;
};
struct DeclineOffer {
  std::string offer_id;
  friend bool operator==(const DeclineOffer&, const DeclineOffer&) = default;
};
struct CancelOffer {
  std::string offer_id;
  friend bool operator==(const CancelOffer&, const CancelOffer&) = default;
};
struct OpenActivity {
  friend bool operator==(const OpenActivity&, const OpenActivity&) = default;
};
struct SignIn {
  friend bool operator==(const SignIn&, const SignIn&) = default;
};
struct OpenClaim {
  friend bool operator==(const OpenClaim&, const OpenClaim&) = default;
};
}  // namespace chat_action

using ChatAction =
    std::variant<chat_action::SendMessage, chat_action::LoadMessages, chat_action::RequestContact,
                 chat_action::AcceptContact, chat_action::DeclineContact, chat_action::RemoveContact,
                 chat_action::DeleteMessage, chat_action::SendFiles, chat_action::AcceptOffer,
                 chat_action::DeclineOffer, chat_action::CancelOffer, chat_action::OpenActivity, chat_action::SignIn,
                 chat_action::OpenClaim>;

using ChatActions = std::vector<ChatAction>;

}  // namespace quarn::gui
