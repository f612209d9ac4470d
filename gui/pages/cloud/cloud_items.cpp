// The selection, the inline editors and the item kinds as the frame's dispatch applies them.
#include <algorithm>
#include <utility>

#include "gui/pages/cloud/cloud_entries.hpp"

namespace quarn::gui {

namespace {

// Merges the lambdas into one visitor by bringing in each one's call operator. The generic lambda
// at the end of the list takes the kinds that have no lambda of their own here.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Needs `row` below the number of rows, which the caller checks; that also keeps `rows - 1` from
// wrapping on an empty list. A Shift click leaves the anchor where it was, so with the anchor at
// 2, Shift on 5 selects 2 to 5 and a following Shift on 0 selects 0 to 2.
void click(CloudTab& tab, std::size_t row, std::uint32_t mods) {
  const std::size_t rows = tab.entries.size();
  const bool ctrl = (mods & CLICK_CTRL) != 0;
  if ((mods & CLICK_SHIFT) != 0) {
    // The anchor may date from a longer listing: 9 with four rows becomes 3. With no anchor the
    // range is the clicked row alone.
    const std::size_t a = std::min(tab.anchor.value_or(row), rows - 1);
    if (!ctrl) tab.selection.clear();
    for (std::size_t r = std::min(a, row); r <= std::max(a, row); ++r) tab.selection.insert(r);
    return;
  }
  if (ctrl) {
    // `erase` returns how many it removed, so 0 means the row was not selected and is added
    // instead.
    if (!tab.selection.erase(row)) tab.selection.insert(row);
    tab.anchor = row;
    return;
  }
  tab.selection = {row};
  tab.anchor = row;
}

}  // namespace

void apply_cloud_item_action(CloudTab& tab, GuiApp& app, const CloudAction& action) {
  const auto row_ok = [&](std::size_t row) { return row < tab.entries.size(); };
  std::visit(
      Overloaded{
          [&](const act::Click& a) {
            if (row_ok(a.row)) click(tab, a.row, a.mods);
          },
          [&](const act::ContextSelect& a) {
            // A row that is already selected keeps the whole selection, so what follows can act on
            // all the selected rows.
            if (!row_ok(a.row) || tab.selection.contains(a.row)) return;
            tab.selection = {a.row};
            tab.anchor = a.row;
          },
          [&](const act::SelectNone&) {
            tab.selection.clear();
            tab.anchor.reset();
          },
          [&](const act::DeleteAsk& a) {
            // The entries are copied, not their indices, so the question keeps its items even if
            // the listing changes while it is open.
            std::vector<records::Entry> items;
            for (std::size_t row : a.rows)
              if (row_ok(row)) items.push_back(tab.entries[row]);
            if (items.empty()) return;
            tab.delete_confirm = std::move(items);
            tab.focus_request = CLOUD_FOCUS_DELETE;
          },
          [&](const act::Copy& a) { clip_selection(tab, app, a.rows, false); },
          [&](const act::Cut& a) { clip_selection(tab, app, a.rows, true); },
          [&](const act::Paste&) {
            if (!tab.clipboard.empty()) paste_clipboard(tab, app);
          },
          [&](const act::MoveTo& a) { open_move_picker(tab, app, a.rows, true); },
          [&](const act::CopyTo& a) { open_move_picker(tab, app, a.rows, false); },
          [&](const act::DropInto& a) {
            if (a.items.empty()) return;
            MoveJob job;
            // `total` is fixed here because the job erases its items as it finishes them.
            job.total = a.items.size();
            job.items = a.items;
            job.dest = a.dest;
            job.is_move = !a.copy;
            start_move_job(tab, app, std::move(job));
          },
          [&](const act::RenameStart& a) {
            if (!row_ok(a.row)) return;
            tab.rename_row = a.row;
            tab.rename_text = tab.entries[a.row].name;
            tab.focus_request = CLOUD_FOCUS_RENAME;
          },
          [&](const act::RenameSave&) {
            if (!tab.rename_row) return;
            // The row is emptied before the task starts, so a second save returns at the check
            // above instead of renaming twice.
            const std::size_t row = *std::exchange(tab.rename_row, std::nullopt);
            start_rename_task(tab, app, row, std::exchange(tab.rename_text, {}));
          },
          [&](const act::RenameCancel&) {
            tab.rename_row.reset();
            tab.rename_text.clear();
          },
          [&](const act::NewFolder&) {
            tab.new_folder_open = true;
            tab.new_folder_name.clear();
          },
          [&](const act::NewFolderCreate&) {
            // Closing the row before the task starts makes a repeated create do nothing.
            if (!tab.new_folder_open) return;
            tab.new_folder_open = false;
            start_new_folder_task(tab, app, std::exchange(tab.new_folder_name, {}));
          },
          [&](const act::NewFolderCancel&) {
            tab.new_folder_open = false;
            tab.new_folder_name.clear();
          },
          [&](const auto&) {},
      },
      action);
}

}  // namespace quarn::gui
