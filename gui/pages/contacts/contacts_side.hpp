#pragma once
// The contacts page's left column, 250 pt wide: the add-contact form and its status line, then the
// chats (the archived group first, opened and closed by its header) in a scroll area, or a loading
// line, or the empty state.

#include <string>

#include "gui/pages/contacts/contact_list.hpp"

namespace quarn::gui {

class RepaintHandle;

inline constexpr float CONTACTS_SIDE_PT = 250;

struct ContactsSideInput {
  const std::vector<ContactEntry>* contacts = nullptr;
  float height = 0;      // pixels available to the page
  bool loading = false;  // a refresh runs while the list is empty
  ChatMenuBody menu;     // a trusted row's context menu
  const RepaintHandle* repaint = nullptr;
};

void draw_contacts_side(ItemTable& items, ChatState& chat, const ContactsSideInput& in, ChatActions& actions);

// The field bound to add_input and the "+" button (enabled for a text that is not blank); the
// button or Enter in the field submits.
void draw_add_contact(ItemTable& items, ChatState& chat, ChatActions& actions);
// A submission: the trimmed input normalized; RequestContact, the sent line and an emptied field,
// or the format hint as a warning with the text kept.
void submit_add_contact(ChatState& chat, ChatActions& actions);

// The archived group (when any chat is archived), then the active chats.
void draw_chat_rows(ItemTable& items, ChatState& chat, const std::vector<ContactEntry>& contacts, ChatActions& actions,
                    const ChatMenuBody& menu = {});

// The archived group's header: "⏷  Archived chats (n)" open, "⏵  …" closed.
std::string archived_header_text(bool open, std::size_t count);

}  // namespace quarn::gui
