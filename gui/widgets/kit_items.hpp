#pragma once
// What the kit drew this frame, for tests and the debug output: every interactive item with its id,
// translation key, label, rectangle and whether it was enabled, and every label drawn as text.

#include <string>
#include <string_view>
#include <vector>

namespace quarn::gui {

struct KitRect {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  friend bool operator==(const KitRect&, const KitRect&) = default;
};

struct KitItem {
  std::string id;   // the item's identity within the frame (its ImGui id text)
  std::string key;  // the translation key of its label; empty for an untranslated item
  std::string label;
  KitRect rect;     // screen pixels
  bool enabled = true;
};

class ItemTable {
 public:
  void clear();
  void add_item(KitItem item);
  void add_text(std::string text);
  // Marks the items recorded from index `first` on as disabled (drawn inside a disabled group).
  void disable_from(std::size_t first);

  const std::vector<KitItem>& items() const { return items_; }
  const std::vector<std::string>& texts() const { return texts_; }
  // The first item with this translation key, else the first with this id; null when none.
  const KitItem* find(std::string_view key_or_id) const;
  bool has_text(std::string_view text) const;

 private:
  std::vector<KitItem> items_;
  std::vector<std::string> texts_;
};

}  // namespace quarn::gui
