#pragma once
// What a chat bubble shows: the reply quote split off the body, the body's colour by the message's
// delivery state, the time label beside the bubble, the bubble fills, and the wrapped text block
// that draws it all within the bubble's width.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/tags/tag_state.hpp"
#include "gui/widgets/kit_items.hpp"
#include "gui/widgets/palette.hpp"

struct ImFont;
struct ImVec2;

namespace quarn::gui {

// A bubble's text as it is drawn: the quote (12 pt oblique, dimmed) over the rest of the body. A
// failed message is struck through in the error colour whatever else holds; a pending one is
// dimmed. Both texts are the peer's: their unsafe characters show as escapes, line by line.
struct BubbleText {
  std::optional<std::string> quote;
  std::string body;
  Rgba colour;
  bool struck = false;
  friend bool operator==(const BubbleText&, const BubbleText&) = default;
};
BubbleText bubble_text_of(const ChatLine& message);

// The label beside a bubble, in local time: "%H:%M" for today, "%d.%m %H:%M" for another day of
// this year, "%d.%m.%y %H:%M" for another year; empty for a time at or before 1970.
std::string message_time_label(std::int64_t ts, std::int64_t now);

// The user's own bubbles: the selection colour faded to 30 % (straight alpha, so the fade is the
// alpha's alone). The peer's: the widgets' fill, which stands apart from the page in both themes
// (the faint background is the page's own colour in the light one).
Rgba own_bubble_fill(const Palette& p);
Rgba peer_bubble_fill(const Palette& p);

// Text broken into the lines that fit `width` pixels at `px` pixels of `font`: at each "\n", then
// at word ends (inside a word too long for a line).
struct TextLines {
  std::vector<std::string_view> lines;
  float width = 0;   // the widest line
  float height = 0;  // lines × line height
};
TextLines wrap_text(ImFont* font, float px, std::string_view text, float width);

// A bubble's text laid out once per frame: measured first (the bubble's frame needs the size),
// then drawn at a corner.
struct MessageTextBlock {
  BubbleText text;
  TextLines quote;
  TextLines body;
  float gap = 0;  // between the quote and the body
  float width() const;
  float height() const;
};
MessageTextBlock layout_message_text(const ChatLine& message, float width);
// Draws the block with its top left at `at`; records the drawn texts.
void draw_message_text(ItemTable& items, const MessageTextBlock& block, ImVec2 at);

// The block laid out in the width left in the current region (at most `width`) and drawn there as
// one item.
void message_text(ItemTable& items, const ChatLine& message, float width);

}  // namespace quarn::gui
