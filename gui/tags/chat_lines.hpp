#pragma once
// A conversation's messages, oldest first, with what a history merge looks up kept beside them:
// where the messages without a number yet stand (those that came live or are still pending), and
// the smallest and largest numbers shown. Every change goes through this type, so the bookkeeping
// follows each one and a merge into a long conversation touches only what the page can concern;
// lines are read as they are and changed in place only through `edit`.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::gui {

// A chat message as the conversation keeps it; `seq` 0 until the hub's number is known.
struct ChatLine {
  std::int64_t seq = 0;
  std::int64_t ts = 0;
  std::string id;
  std::string body;
  bool mine = false;
  bool pending = false;
  bool failed = false;
  friend bool operator==(const ChatLine&, const ChatLine&) = default;
};

class ChatLines {
 public:
  using const_iterator = std::deque<ChatLine>::const_iterator;

  ChatLines() = default;
  ChatLines(std::initializer_list<ChatLine> lines);
  ChatLines& operator=(std::initializer_list<ChatLine> lines);

  const_iterator begin() const { return lines_.begin(); }
  const_iterator end() const { return lines_.end(); }
  std::size_t size() const { return lines_.size(); }
  bool empty() const { return lines_.empty(); }
  const ChatLine& operator[](std::size_t index) const { return lines_[index]; }
  const ChatLine& front() const { return lines_.front(); }
  const ChatLine& back() const { return lines_.back(); }

  // A line after the newest.
  void push_back(ChatLine line);
  // `older`, oldest first, before the oldest line. A deque takes them without moving the lines
  // already there, however long the conversation.
  void prepend(std::vector<ChatLine> older);
  // Changes the line at `index` in place; its number may change too.
  template <class Change>
  void edit(std::size_t index, Change&& change) {
    const std::int64_t before = lines_[index].seq;
    std::forward<Change>(change)(lines_[index]);
    if (lines_[index].seq != before) renumbered(index, before);
  }
  void erase(std::size_t index);
  // Removes every line `drop` holds for; returns how many went.
  template <class Drop>
  std::size_t erase_if(Drop&& drop) {
    std::size_t out = 0;
    const std::size_t n = lines_.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (drop(std::as_const(lines_[i]))) continue;
      if (out != i) {
        lines_[out] = std::move(lines_[i]);
        keys_[out] = keys_[i];
      }
      ++out;
    }
    if (out == n) return 0;
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(out), lines_.end());
    keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(out), keys_.end());
    recount();
    return n - out;
  }
  void clear();

  // The index of the first line with `id`, by a walk.
  std::optional<std::size_t> find_id(std::string_view id) const;

  // The bookkeeping, always as a walk over the lines would find it:
  // the indexes of the lines numbered 0, ascending;
  std::vector<std::size_t> unnumbered() const;
  // the smallest positive number;
  std::optional<std::int64_t> smallest_positive() const { return smallest_positive_; }
  // the smallest and the largest number other than 0.
  std::optional<std::pair<std::int64_t, std::int64_t>> numbered_span() const;

  friend bool operator==(const ChatLines& a, const ChatLines& b) { return a.lines_ == b.lines_; }

 private:
  void assign(std::initializer_list<ChatLine> lines);
  void counted(std::int64_t key, std::int64_t seq);
  void renumbered(std::size_t index, std::int64_t before);
  void recount();
  std::size_t index_of_key(std::int64_t key) const;

  std::deque<ChatLine> lines_;
  // One key per line, ascending: where the line stands, kept however many lines go in before it
  // or leave elsewhere, so that a line is found again by a binary search.
  std::deque<std::int64_t> keys_;
  std::int64_t next_front_key_ = -1;
  std::int64_t next_back_key_ = 0;
  std::vector<std::int64_t> unnumbered_;  // the keys of the lines numbered 0, in no order
  std::optional<std::int64_t> smallest_positive_;
  std::optional<std::int64_t> lowest_;   // the smallest number other than 0
  std::optional<std::int64_t> highest_;  // the largest number other than 0
};

}  // namespace quarn::gui
