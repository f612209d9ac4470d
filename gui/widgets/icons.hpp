#pragma once
// The pages' icons as symbols the embedded DejaVu Sans holds. The icons the pages name are mostly
// outside the Basic Multilingual Plane, which a 16-bit ImWchar cannot reach, so each has a BMP
// stand-in here, in one table.

#include <string>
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

// `text` (a catalog's, written for the browser page's fonts) with the symbols the embedded font
// lacks put as their stand-ins: "⛓" as the link icon, "⟨" and "⟩" as "‹" and "›".
std::string with_font_symbols(std::string text);

}  // namespace quarn::gui
