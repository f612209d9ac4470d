/*
 * Keeps chat lines in display order beside a parallel list of ascending keys that stay with their
 * lines when others are added or removed. Additions update the sequence-number summary through
 * `counted`; removals rebuild it with `recount`. Lines with sequence 0 are remembered by key and
 * turned back into indexes on request.
 */
#include "gui/tags/chat_lines.hpp"

#include <algorithm>
#include <iterator>

namespace quarn::gui {

ChatLines::ChatLines(std::initializer_list<ChatLine> lines) { assign(lines); }

ChatLines& ChatLines::operator=(std::initializer_list<ChatLine> lines) {
  assign(lines);
  return *this;
}

void ChatLines::assign(std::initializer_list<ChatLine> lines) {
  lines_.assign(lines.begin(), lines.end());
  keys_.clear();
  for (std::size_t i = 0; i < lines_.size(); ++i) keys_.push_back(static_cast<std::int64_t>(i));
  next_front_key_ = -1;
  next_back_key_ = static_cast<std::int64_t>(lines_.size());
  recount();
}

// Negative numbers widen the lowest/highest span but never become the smallest positive.
void ChatLines::counted(std::int64_t key, std::int64_t seq) {
  if (seq == 0) {
    unnumbered_.push_back(key);
    return;
  }
  if (seq > 0 && (!smallest_positive_ || seq < *smallest_positive_)) smallest_positive_ = seq;
  if (!lowest_ || seq < *lowest_) lowest_ = seq;
  if (!highest_ || seq > *highest_) highest_ = seq;
}

void ChatLines::push_back(ChatLine line) {
  const std::int64_t key = next_back_key_++;
  counted(key, line.seq);
  lines_.push_back(std::move(line));
  keys_.push_back(key);
}

// With the next front key at -1, three older lines get -3, -2, -1 and the next front key becomes
// -4.
void ChatLines::prepend(std::vector<ChatLine> older) {
  // Keys count down from the front: the first of `older` gets the smallest.
  const std::int64_t first = next_front_key_ - static_cast<std::int64_t>(older.size()) + 1;
  next_front_key_ = first - 1;
  for (std::size_t i = 0; i < older.size(); ++i) counted(first + static_cast<std::int64_t>(i), older[i].seq);
  std::vector<std::int64_t> keys(older.size());
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = first + static_cast<std::int64_t>(i);
  lines_.insert(lines_.begin(), std::make_move_iterator(older.begin()), std::make_move_iterator(older.end()));
  keys_.insert(keys_.begin(), keys.begin(), keys.end());
}

// Call after the line's `seq` has changed, passing its old value. If that was an extreme, only a
// full recount can find the new one; otherwise the extremes still hold and adding the new number
// is enough.
void ChatLines::renumbered(std::size_t index, std::int64_t before) {
  const std::int64_t seq = lines_[index].seq;
  const bool was_extreme = before != 0 && (before == lowest_ || before == highest_ || before == smallest_positive_);
  if (before == 0) std::erase(unnumbered_, keys_[index]);
  if (was_extreme) {
    recount();
    return;
  }
  counted(keys_[index], seq);
}

void ChatLines::erase(std::size_t index) {
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(index));
  keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(index));
  recount();
}

// The key counters keep running, so later keys still ascend.
void ChatLines::clear() {
  lines_.clear();
  keys_.clear();
  recount();
}

void ChatLines::recount() {
  unnumbered_.clear();
  smallest_positive_.reset();
  lowest_.reset();
  highest_.reset();
  for (std::size_t i = 0; i < lines_.size(); ++i) counted(keys_[i], lines_[i].seq);
}

// Erasing leaves gaps in the keys, so the index is searched for, not computed by subtraction. The
// key must be present: an absent one yields the position of the next larger key.
std::size_t ChatLines::index_of_key(std::int64_t key) const {
  return static_cast<std::size_t>(std::lower_bound(keys_.begin(), keys_.end(), key) - keys_.begin());
}

std::optional<std::size_t> ChatLines::find_id(std::string_view id) const {
  const auto at = std::ranges::find_if(lines_, [&](const ChatLine& l) { return l.id == id; });
  if (at == lines_.end()) return std::nullopt;
  return static_cast<std::size_t>(at - lines_.begin());
}

std::vector<std::size_t> ChatLines::unnumbered() const {
  std::vector<std::size_t> out;
  out.reserve(unnumbered_.size());
  for (const std::int64_t key : unnumbered_) out.push_back(index_of_key(key));
  // Prepending records smaller keys after larger ones, so the indexes may come out of order.
  std::ranges::sort(out);
  return out;
}

std::optional<std::pair<std::int64_t, std::int64_t>> ChatLines::numbered_span() const {
  if (!lowest_) return std::nullopt;
  return std::pair{*lowest_, *highest_};
}

}  // namespace quarn::gui
