/*
 * Keeps a frame's items and texts in two vectors in drawing order. Entries are removed by clear
 * alone, so an item count taken before a group is drawn still marks the group's start for
 * disable_from.
 */
#include "gui/widgets/kit_items.hpp"

#include <algorithm>
#include <utility>

namespace quarn::gui {

void ItemTable::clear() {
  items_.clear();
  texts_.clear();
}

void ItemTable::add_item(KitItem item) { items_.push_back(std::move(item)); }

void ItemTable::add_text(std::string text) { texts_.push_back(std::move(text)); }

void ItemTable::disable_from(std::size_t first) {
  for (std::size_t i = first; i < items_.size(); ++i) items_[i].enabled = false;
}

// The key pass covers the whole table before the id pass begins, so a later item's key wins over
// an earlier item's id. The pointer is good until an item is added or the table cleared.
const KitItem* ItemTable::find(std::string_view key_or_id) const {
  for (const KitItem& item : items_)
    if (item.key == key_or_id) return &item;
  for (const KitItem& item : items_)
    if (item.id == key_or_id) return &item;
  return nullptr;
}

bool ItemTable::has_text(std::string_view text) const {
  return std::find(texts_.begin(), texts_.end(), text) != texts_.end();
}

}  // namespace quarn::gui
