/*
 * Turns a chat message into the text of its bubble in three steps: the body is split and escaped,
 * both parts are wrapped to a width, and the lines are painted through the window's draw list.
 * Layout and drawing are separate so that the size is known before anything is painted. The
 * wrapped lines are views into the escaped strings and not copies, so those strings have to
 * outlive them.
 */
#include "gui/pages/conversation/message_text.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <ctime>

#include <imgui.h>

#include "core/display_text.hpp"

#include "gui/pages/frames.hpp"
#include "gui/pages/status_row.hpp"
#include "gui/tags/chat_logic.hpp"
#include "gui/widgets/fonts.hpp"

namespace quarn::gui {
namespace {

constexpr float QUOTE_PT = 12;
constexpr float BODY_PT = 15;

ImU32 col(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }

// A font that was not loaded falls back: italic to body, and body to ImGui's current font.
ImFont* body_font() { return fonts().body ? fonts().body : ImGui::GetFont(); }
ImFont* quote_font() { return fonts().italic ? fonts().italic : body_font(); }

bool same_day(const std::tm& a, const std::tm& b) { return a.tm_year == b.tm_year && a.tm_yday == b.tm_yday; }

// The length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t sequence_length(unsigned char lead) {
  // The lead byte 0xE2 of "↩" gives 3; a continuation byte (0x80 to 0xBF) falls through to 1.
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

void wrap_paragraph(ImFont* font, float px, std::string_view para, float width, TextLines& out) {
  const float scale = px / font->FontSize;
  const char* s = para.data();
  const char* end = para.data() + para.size();
  if (s == end) {
    // An empty paragraph still yields one line, so blank lines in a message keep their height.
    out.lines.emplace_back();
    return;
  }
  while (s < end) {
    const char* eol = font->CalcWordWrapPositionA(scale, s, end, std::max(width, 1.0f));
    // When not even one character fits, a whole UTF-8 sequence is taken anyway: the loop has to
    // advance, and a character must not be cut in two. The bound by `end` covers a sequence broken
    // off at the end of the text.
    if (eol <= s) eol = std::min(end, s + sequence_length(static_cast<unsigned char>(*s)));
    const char* line_end = eol;
    while (line_end > s && (line_end[-1] == ' ' || line_end[-1] == '\t')) --line_end;
    out.lines.emplace_back(s, static_cast<std::size_t>(line_end - s));
    out.width = std::max(out.width, font->CalcTextSizeA(px, FLT_MAX, 0, s, line_end).x);
    // Blanks at a wrap are dropped, so the next line starts with a word; blanks that open the
    // paragraph stay.
    s = eol;
    while (s < end && (*s == ' ' || *s == '\t')) ++s;
  }
}

}  // namespace

BubbleText bubble_text_of(const ChatLine& message) {
  BubbleText out;
  // The peer wrote the body: each line escaped, the line breaks it meant kept.
  ReplyQuote split = split_reply_quote(message.body);
  if (split.quote) out.quote = escape_unsafe_lines(*split.quote);
  out.body = escape_unsafe_lines(split.rest);
  const Palette& p = current_palette();
  if (message.failed) {
    out.colour = p.error;
    out.struck = true;
  } else if (message.pending) {
    out.colour = weak_text_colour();
  } else {
    out.colour = p.text;
  }
  return out;
}

std::string message_time_label(std::int64_t ts, std::int64_t now) {
  if (ts <= 0) return {};
  const std::time_t at_t = static_cast<std::time_t>(ts);
  const std::time_t now_t = static_cast<std::time_t>(now);
  std::tm at{}, today{};
  if (!localtime_r(&at_t, &at) || !localtime_r(&now_t, &today)) return {};
  // The calendar day decides, not the age: at 00:10 a message sent twenty minutes earlier already
  // shows its day and month.
  const char* format = same_day(at, today)               ? "%H:%M"
                       : at.tm_year == today.tm_year ? "%d.%m %H:%M"
                                                        : "%d.%m.%y %H:%M";
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &at);
  return std::string(buf, n);
}

Rgba own_bubble_fill(const Palette& p) {
  Rgba c = p.selection_bg;
  // Only the alpha is scaled: 200 becomes 60.
  c.a = static_cast<std::uint8_t>(std::lround(c.a * 0.3));
  return c;
}

Rgba peer_bubble_fill(const Palette& p) { return p.inactive.bg_fill; }

TextLines wrap_text(ImFont* font, float px, std::string_view text, float width) {
  TextLines out;
  // "a\n\nb" gives three paragraphs, the middle one empty, and a text without a newline gives one.
  std::size_t from = 0;
  while (true) {
    const std::size_t nl = text.find('\n', from);
    wrap_paragraph(font, px, text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from),
                   width, out);
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  out.height = static_cast<float>(out.lines.size()) * px;
  return out;
}

float MessageTextBlock::width() const { return std::max(quote.width, body.width); }
float MessageTextBlock::height() const { return quote.height + gap + body.height; }

MessageTextBlock layout_message_text(const ChatLine& message, float width) {
  const float s = pt_scale();
  MessageTextBlock b;
  // The text is stored in the block before it is wrapped, because the lines point into it.
  b.text = bubble_text_of(message);
  if (b.text.quote) {
    b.quote = wrap_text(quote_font(), QUOTE_PT * s, *b.text.quote, width);
    b.gap = 2 * s;
  }
  b.body = wrap_text(body_font(), BODY_PT * s, b.text.body, width);
  // A body that is all quote keeps no empty line under it.
  if (b.text.quote && b.text.body.empty()) {
    b.body = {};
    b.gap = 0;
  }
  return b;
}

void draw_message_text(ItemTable& items, const MessageTextBlock& b, ImVec2 at) {
  const float s = pt_scale();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const auto draw_lines = [&](const TextLines& lines, ImFont* font, float px, Rgba colour, bool struck) {
    for (const std::string_view line : lines.lines) {
      if (!line.empty()) {
        draw->AddText(font, px, at, col(colour), line.data(), line.data() + line.size());
        if (struck) {
          const float w = font->CalcTextSizeA(px, FLT_MAX, 0, line.data(), line.data() + line.size()).x;
          // The strike sits a little below the middle, on a half pixel so that a thin line stays
          // sharp: a line at y 100 and 15 px high is struck at 108.5.
          const float y = std::floor(at.y + px * 0.55f) + 0.5f;
          draw->AddLine(ImVec2(at.x, y), ImVec2(at.x + w, y), col(colour), std::max(1.0f, s));
        }
      }
      at.y += px;
    }
  };
  if (b.text.quote) {
    draw_lines(b.quote, quote_font(), QUOTE_PT * s, weak_text_colour(), false);
    // The table gets the whole text, not the wrapped lines.
    items.add_text(*b.text.quote);
    at.y += b.gap;
  }
  draw_lines(b.body, body_font(), BODY_PT * s, b.text.colour, b.text.struck);
  if (!b.text.body.empty() || !b.text.quote) items.add_text(b.text.body);
}

void message_text(ItemTable& items, const ChatLine& message, float width) {
  const MessageTextBlock block = layout_message_text(message, std::min(width, ImGui::GetContentRegionAvail().x));
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Painting through the draw list does not move the cursor, so the dummy reserves the block's
  // space; the corner is read before it.
  ImGui::Dummy(ImVec2(block.width(), block.height()));
  draw_message_text(items, block, at);
}

}  // namespace quarn::gui
