#pragma once
// The pages' icons as symbols the embedded DejaVu Sans holds. The icons the pages name are mostly
// outside the Basic Multilingual Plane, which a 16-bit ImWchar cannot reach, so each has a BMP
// stand-in here, in one table.

#include <string_view>

namespace quarn::gui {

enum class Icon {
  Folder,     // 📁
  File,       // 📄
  Clipboard,  // 📋
  Pin,        // 📌
  Link,       // 🔗
  Picture,    // 🖼
  People,     // 👥
  Inbox,      // 📥
  Package,    // 📦
  Lock,       // 🔒
  Mute,       // 🔇
  Check,
  Cross,
  Warning,
  Gear,
  Star,
  Refresh,
  Mail,
  Play,
  Pause,
  Stop,
  Upload,
  Download,
  Menu,
  Edit,
  Trash,
};

// The symbol as UTF-8.
std::string_view icon_glyph(Icon icon);
// Its code point (all in the BMP).
char16_t icon_code_point(Icon icon);

}  // namespace quarn::gui
