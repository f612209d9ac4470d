#pragma once
// The requests page's windows for portals: the portal dialog with its form, the destination
// picker and the delete-portal confirmation, drawn in this order after the page body. Each writes
// at most one PageAction into the frame's slot; none starts work itself.

#include "gui/app/gui_app.hpp"
#include "gui/state/request_tab.hpp"
#include "gui/widgets/kit_items.hpp"

namespace quarn::gui {

// The width of the picker's body and the most its folder list takes in height (points).
inline constexpr float PICKER_WIDTH = 360;
inline constexpr float PICKER_LIST_HEIGHT = 220;

void draw_portal_dialog_window(RequestTab& tab, GuiApp& app, PageSlot& slot);
void draw_folder_picker_window(RequestTab& tab, GuiApp& app, PageSlot& slot);
void draw_delete_portal_window(RequestTab& tab, GuiApp& app, PageSlot& slot);
void draw_delete_package_window(RequestTab& tab, GuiApp& app, PageSlot& slot);

// What the form reports beside its fields.
struct PortalFormOut {
  bool pick_folder = false;      // the destination's "…" button was clicked
  bool message_focused = false;  // the message editor holds the keyboard focus
};

// The portal dialog's body: the form grid, the line under it, the buttons and the keys.
void draw_portal_form_body(ItemTable& items, bool picker_open, PortalDialog& dialog, bool focus_first,
                           PortalFormOut& out, PageSlot& slot);
// The grid of the form, disabled while `editable` is off.
void draw_portal_form_grid(ItemTable& items, bool editable, PortalDialog& dialog, bool focus_first, PortalFormOut& out);
// The nine rows of the grid.
void draw_portal_form_fields(ItemTable& items, PortalDialog& dialog, bool focus_name, PortalFormOut& out);
// Row 1's editor: 320 points, at most 100 characters, a counter under it.
void portal_name_field(ItemTable& items, std::string& name, bool focus_name);

void draw_folder_picker_body(ItemTable& items, const FolderPicker& picker, PageSlot& slot);
void draw_delete_portal_body(ItemTable& items, bool take_focus, PageSlot& slot);
// A confirmation's buttons: Delete in the error colour, given the keyboard focus while
// `take_focus` holds, then Cancel; Escape cancels, Enter confirms unless a button holds the
// focus (a focused button takes the key as its own click).
void delete_confirm_buttons(ItemTable& items, bool take_focus, PageSlot& slot, PageAction confirm, PageAction cancel);

}  // namespace quarn::gui
