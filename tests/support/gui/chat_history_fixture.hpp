#pragma once
// A long chat for the conversation's benchmark and its scene: messages of mixed lengths, quoted
// replies, forwards, pending and failed sends, and a number of incoming file offers.

#include <cstdint>
#include <string>
#include <vector>

#include "gui/tags/tag_state.hpp"
#include "signal/tag_event.hpp"

namespace quarn::testing {

inline gui::ChatLines chat_history(int count, std::int64_t first_ts) {
  static const char* const WORDS[] = {"ok",       "the photos", "are ready", "tomorrow", "at the lake",
                                      "send them", "thanks",    "big files", "later",    "sounds good"};
  gui::ChatLines out;
  for (int i = 0; i < count; ++i) {
    std::string body;
    const int words = i % 9 == 0 ? 60 : i % 4 == 0 ? 14 : 1 + i % 5;  // long, medium and short lines
    for (int w = 0; w < words; ++w) body += std::string(w ? " " : "") + WORDS[(i + w * 3) % 10];
    if (i % 5 == 0) body = "> " + std::string(WORDS[i % 10]) + " " + WORDS[(i + 1) % 10] + "\n" + body;
    if (i % 11 == 0) body = "> \xE2\x86\xAA @eve\n" + body;
    gui::ChatLine m;
    m.seq = i + 1;
    m.ts = first_ts + i * 60;
    m.id = "m" + std::to_string(i + 1);
    m.body = std::move(body);
    m.mine = i % 3 == 0;
    m.failed = i % 97 == 0;
    out.push_back(std::move(m));
  }
  return out;
}

inline std::vector<TagEvent> offers_from(const std::string& peer, int count) {
  std::vector<TagEvent> out;
  for (int i = 0; i < count; ++i)
    out.push_back(TagEvent{.kind = "offer", .id = "offer" + std::to_string(i), .from = peer,
                           .files = {{"photo_" + std::to_string(i) + ".jpg", 2'000'000}, {"notes.txt", 1'000}},
                           .total_bytes = 2'001'000});
  return out;
}

}  // namespace quarn::testing
