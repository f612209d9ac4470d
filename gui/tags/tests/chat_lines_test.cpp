// A conversation's bookkeeping (where its unnumbered messages stand, its smallest positive number,
// its span of numbers) against a walk over its messages after every change the chat makes to a
// conversation, in a scripted order and in a long seeded random one; and, in the random one, each
// history merge against the plain rule it follows (a page's message is dropped when it repeats in
// the page, was deleted here, is before the cleared marks, or is shown already with no number or
// with one in the page's range, which a shown message without a number then takes).

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gui/pages/conversation/message_menu.hpp"
#include "gui/tags/chat_logic.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

// What a walk over the lines finds.
struct Walked {
  // Indexes into the lines, in ascending order, of those whose number is 0.
  std::vector<std::size_t> unnumbered;
  // Negative numbers are left out here but do count in the span. For the numbers 9, 0, -3, 3 the
  // walk finds unnumbered {1}, smallest positive 3 and span -3 to 9.
  std::optional<std::int64_t> smallest_positive;
  // Empty when no line has a number, so an empty conversation and one of pending sends alone look
  // the same here.
  std::optional<std::pair<std::int64_t, std::int64_t>> span;
};

Walked walk(const ChatLines& lines) {
  Walked w;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::int64_t seq = lines[i].seq;
    // 0 means no number yet. Skipping the rest keeps it from pulling the low end of the span down
    // to 0.
    if (seq == 0) {
      w.unnumbered.push_back(i);
      continue;
    }
    if (seq > 0 && (!w.smallest_positive || seq < *w.smallest_positive)) w.smallest_positive = seq;
    // The first numbered line sets both ends; starting from 0 would wrongly put 0 into a span such
    // as 5 to 7.
    if (!w.span) w.span = std::pair{seq, seq};
    w.span->first = std::min(w.span->first, seq);
    w.span->second = std::max(w.span->second, seq);
  }
  return w;
}

// Compares what the lines keep for themselves with a new walk. The checks are EXPECTs, so one
// stale value does not hide the other two.
void expect_fresh(const ChatLines& lines, const std::string& after) {
  const Walked w = walk(lines);
  EXPECT_EQ(lines.unnumbered(), w.unnumbered) << "after " << after;
  EXPECT_EQ(lines.smallest_positive(), w.smallest_positive) << "after " << after;
  EXPECT_EQ(lines.numbered_span(), w.span) << "after " << after;
}

const std::string DELETED(TAG_MESSAGE_DELETED);

// Sender and body are fixed: the tests tell messages apart by id and time, and a delete event is
// the same record with another kind.
TagEvent live_event(std::string id, std::int64_t ts, std::string kind = std::string(TAG_MESSAGE)) {
  TagEvent e;
  e.kind = std::move(kind);
  e.id = std::move(id);
  e.from = "bob";
  e.body = "hello";
  e.ts = ts;
  return e;
}

// Oldest first in the conversation; the hub sends newest first.
std::vector<tag::ChatMessage> hub_page(std::vector<std::pair<std::string, std::int64_t>> oldest_first) {
  // Times follow the numbers, so {"m5", 5} gets the time 1005.
  std::vector<tag::ChatMessage> out;
  for (auto it = oldest_first.rbegin(); it != oldest_first.rend(); ++it)
    out.push_back({it->first, it->second, false, "b", 1000 + it->second});
  return out;
}

class ChatLinesTest : public ::testing::Test {
 protected:
  // Declared before config_, which takes its path. On destruction the variable is restored first
  // and the directory goes last.
  quarn::testing::TempDir dir_{"quarn-chat-lines"};
  quarn::testing::ScopedEnv config_{"QUARN_CONFIG_ROOT", dir_.path()};
  ChatState chat_;
  // Looked up anew on each call, and operator[] creates the conversation on first use, so a step
  // may call this before anything was added.
  ChatLines& lines() { return chat_.conversations["bob"].messages; }
};

// The steps share one conversation and each builds on what the earlier ones left. Moving or
// removing one changes which lines the later edits by index hit.
TEST_F(ChatLinesTest, TheBookkeepingFollowsEveryChangeOfAConversation) {
  ChatActions actions;
  // Filled by the first step and read by later ones through reference captures, since the confirm,
  // the failure and the menu delete need the ids the queue gave out.
  std::string first_local, second_local;
  const struct Step {
    const char* name;
    std::function<void()> change;
  } steps[] = {
      {"two pending sends", [&] {
         first_local = queue_outgoing_message("bob", chat_, "one", actions);
         second_local = queue_outgoing_message("bob", chat_, "two", actions);
       }},
      {"a live message", [&] { add_live_message(chat_, live_event("m7", 107), false); }},
      {"the newest page, with the live one in it",
       [&] { merge_history_page(chat_, "bob", hub_page({{"m5", 5}, {"m6", 6}, {"m7", 7}})); }},
      {"an older page", [&] { merge_history_page(chat_, "bob", hub_page({{"m2", 2}, {"m3", 3}, {"m4", 4}})); }},
      {"a page with entries numbered 0 and below (both dropped)",
       [&] { merge_history_page(chat_, "bob", hub_page({{"neg", -4}, {"odd", 0}, {"m1", 1}})); }},
      {"a send confirmed", [&] { apply_send_result(chat_, {"bob", first_local, tag::SentMessage{"hub-8", 108}}); }},
      {"a send failed",
       [&] {
         // The failed line stays in the conversation under its local id; the menu step below finds
         // it by that id.
         apply_send_result(chat_, {"bob", second_local, std::unexpected(tag::TagError::other(ErrorKind::Io, "down"))});
       }},
      {"the page that numbers the confirmed send", [&] { merge_history_page(chat_, "bob", hub_page({{"hub-8", 8}})); }},
      {"a live message not in any page yet", [&] { add_live_message(chat_, live_event("m9", 109), false); }},
      {"the hub deletes the oldest", [&] { apply_message_deleted(chat_, live_event("m1", 0, DELETED)); }},
      {"the hub deletes the newest", [&] { apply_message_deleted(chat_, live_event("hub-8", 0, DELETED)); }},
      {"the hub deletes one without a number", [&] { apply_message_deleted(chat_, live_event("m9", 0, DELETED)); }},
      {"the menu deletes the failed send",
       [&] {
         // Looked up by id because the pages merged since have moved the line.
         const std::optional<std::size_t> at = lines().find_id(second_local);
         ASSERT_TRUE(at);
         // Once this line is gone, m2 to m7 are left in order. The edits by index that follow
         // therefore take m2 from 2 to 0 and then to 70, and m4 from 4 to 40.
         apply_message_action(chat_, {"bob", "me"}, {*at, message_action::Delete{}}, actions);
         ASSERT_FALSE(lines().find_id(second_local));
       }},
      {"the smallest renumbered to none", [&] { lines().edit(0, [](ChatLine& l) { l.seq = 0; }); }},
      {"none renumbered to the largest", [&] { lines().edit(0, [](ChatLine& l) { l.seq = 70; }); }},
      {"a middle one renumbered", [&] { lines().edit(2, [](ChatLine& l) { l.seq = 40; }); }},
      {"erased by index", [&] { lines().erase(lines().size() - 1); }},
      {"erased by a condition", [&] { lines().erase_if([](const ChatLine& l) { return l.seq % 2 == 0; }); }},
      {"a page repeating what is shown", [&] { merge_history_page(chat_, "bob", hub_page({{"m3", 3}, {"m5", 5}})); }},
      {"history cleared", [&] { clear_chat_history("bob", chat_); }},
      {"a live message after the clear", [&] { add_live_message(chat_, live_event("m90", 4'000'000'000), false); }},
      {"assigned whole",
       [&] {
         // Replaces lines and bookkeeping together, with each kind of number at once: positive,
         // none and negative, and the smallest positive one last.
         lines() = {ChatLine{.seq = 9, .id = "a"}, ChatLine{.id = "b"}, ChatLine{.seq = -3, .id = "c"},
                    ChatLine{.seq = 3, .id = "d"}};
       }},
      {"the negative one renumbered", [&] { lines().edit(2, [](ChatLine& l) { l.seq = 5; }); }},
      {"a copy renumbered", [&] {
         ChatLines copy = lines();
         copy.edit(1, [](ChatLine& l) { l.seq = 1; });
         expect_fresh(copy, "the copy renumbered");
         lines() = std::move(copy);
       }},
      {"prepended and pushed", [&] {
         // Two lines in front shift the index of every line behind them. The numbers become 0, 2,
         // 9, 1, 5, 3 and then 11, so only index 0 is unnumbered and the span is 1 to 11.
         lines().prepend({ChatLine{.id = "p0"}, ChatLine{.seq = 2, .id = "p2"}});
         lines().push_back(ChatLine{.seq = 11, .id = "q"});
       }},
      {"cleared", [&] { lines().clear(); }},
  };
  // Checked after each step and not just at the end, so a failure names the change that first left
  // the bookkeeping stale.
  for (const Step& step : steps) {
    step.change();
    expect_fresh(lines(), step.name);
  }
  EXPECT_TRUE(lines().empty());
}

// The plain rule a merge follows, by walks over the whole conversation.
void reference_merge(Conversation& c, const ChatPref& p, const std::vector<tag::ChatMessage>& page) {
  // The page's range counts its entries numbered 0 too: 12, 0, 10 spans 0 to 12. An empty page
  // leaves lo above hi, so no number falls in range.
  std::int64_t lo = INT64_MAX, hi = INT64_MIN;
  for (const tag::ChatMessage& m : page) {
    lo = std::min(lo, m.seq);
    hi = std::max(hi, m.seq);
  }
  const std::set<std::string> deleted(p.deleted.begin(), p.deleted.end());
  // A copy from before the merge, so that a page's message is judged against what was shown and
  // not against what this same page adds.
  std::vector<ChatLine> lines(c.messages.begin(), c.messages.end());
  std::vector<ChatLine> kept;
  std::set<std::string> seen;
  for (const tag::ChatMessage& m : page) {
    // The insert is evaluated first, so an id is remembered even when its entry is then dropped.
    // Of two entries with one id only the first, the newer, can be kept.
    bool drop = !seen.insert(m.id).second || deleted.contains(m.id);
    // A shown line numbered outside the page's range does not block an entry of the same id: with
    // a line m5 numbered 5 and a page of 10 to 20 that holds an m5, both stay.
    for (ChatLine& l : lines)
      if (l.id == m.id && (l.seq == 0 || (l.seq >= lo && l.seq <= hi))) drop = true;
    // With cleared_seq 2, number 2 is dropped and 3 is kept; entries at 0 or below go the same
    // way. A time of 0 is unknown and passes the time mark. Inserting at the front turns the
    // page's newest-first order into oldest first.
    if (!drop && m.seq > p.cleared_seq && !(m.ts != 0 && m.ts <= p.cleared_ts))
      kept.insert(kept.begin(), ChatLine{m.seq, m.ts, m.id, m.body, m.outgoing, false, false});
  }
  // Runs after the drops are settled, because a line that took its number earlier would be judged
  // as a numbered one. The first entry with the id decides, and if that one has no number the line
  // stays without.
  for (ChatLine& l : lines)
    if (l.seq == 0)
      if (const auto at = std::ranges::find_if(page, [&](const tag::ChatMessage& m) { return m.id == l.id; });
          at != page.end())
        l.seq = at->seq;
  // The page's messages go before everything shown, whatever their numbers are; nothing is sorted.
  lines.insert(lines.begin(), kept.begin(), kept.end());
  std::optional<std::int64_t> oldest;
  for (const ChatLine& l : lines)
    if (l.seq > 0 && (!oldest || l.seq < *oldest)) oldest = l.seq;
  // Refilled line by line through the class's own calls, so the expected conversation gets its
  // bookkeeping without the merge under test.
  c.messages.clear();
  for (ChatLine& l : lines) c.messages.push_back(std::move(l));
  // Counts the entries as sent, dropped ones included: a full page means more may follow even if
  // none of it was kept.
  c.has_older = page.size() >= HISTORY_PAGE;
  // With no positive number in sight, the earlier oldest_seq stands.
  if (oldest) c.oldest_seq = oldest;
  // Comes last to override the page size. With cleared_seq 2 and an oldest number of 3, nothing
  // can lie between the two, so there is nothing older to ask for.
  if (c.oldest_seq && *c.oldest_seq <= p.cleared_seq + 1) c.has_older = false;
}

TEST_F(ChatLinesTest, ARandomRunOfChangesNeverLeavesItStaleAndMergesFollowThePlainRule) {
  // A fixed seed repeats the same run each time, so the step number in a failure can be reached
  // again.
  std::mt19937 rng(20270102);
  // Gives 0 to n - 1. n must be above 0, which is why the branches that pick from a list check
  // first that it is not empty.
  auto below = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  ChatActions actions;
  std::vector<std::string> locals;
  // Both ids lie in the m1 to m120 that the steps draw from, so the rule for deleted messages is
  // met during the run, as is the cleared mark by pages that reach down to 2.
  edit_chat_pref(chat_, "bob").deleted = {"m13", "m40"};
  edit_chat_pref(chat_, "bob").cleared_seq = 2;
  int merges = 0;
  for (int step = 0; step < 3000; ++step) {
    const int op = below(10);
    std::string name;
    if (op == 0) {
      name = "a pending send";
      locals.push_back(queue_outgoing_message("bob", chat_, "x", actions));
    } else if (op == 1) {
      name = "a live message";
      // Ids come from the same small pool as the pages, so live messages often meet their own
      // copies in a page.
      add_live_message(chat_, live_event(fmt::format("m{}", 1 + below(120)), 1000 + below(200)), false);
    } else if (op == 2 && !locals.empty()) {
      name = "a send result";
      // A copy, not a reference: the erase on the next line removes the element it came from.
      // Erasing it gives each local id at most one result.
      const std::string local = locals[static_cast<std::size_t>(below(static_cast<int>(locals.size())))];
      std::erase(locals, local);
      if (below(3) == 0)
        apply_send_result(chat_, {"bob", local, std::unexpected(tag::TagError::other(ErrorKind::Io, "down"))});
      else
        apply_send_result(chat_, {"bob", local, tag::SentMessage{fmt::format("m{}", 1 + below(120)), 1100}});
    } else if (op == 3) {
      name = "a hub delete";
      apply_message_deleted(chat_, live_event(fmt::format("m{}", 1 + below(120)), 0, DELETED));
    } else if (op == 4 && !lines().empty()) {
      name = "a menu delete";
      const std::size_t at = static_cast<std::size_t>(below(static_cast<int>(lines().size())));
      // Lines with a local id go through the menu's delete; the others are erased directly from
      // the lines, without the chat's action.
      if (is_local_id(lines()[at].id))
        apply_message_action(chat_, {"bob", "me"}, {at, message_action::Delete{}}, actions);
      else
        lines().erase(at);
    } else if (op == 5 && below(40) == 0) {
      name = "history cleared";
      // Clearing moves the time mark up to at least the current time, while the messages made here
      // are timed around 1000. Without the reset below, every later page entry that has a time
      // would be dropped and the merges would test little.
      clear_chat_history("bob", chat_);
      edit_chat_pref(chat_, "bob").cleared_ts = 0;  // later pages still count
      edit_chat_pref(chat_, "bob").cleared_seq = 2;
    } else {
      name = "a page";
      // A run of numbers anywhere (older, newest, overlapping), some entries without one or
      // repeated, newest first.
      const int top = 1 + below(120), count = 1 + below(HISTORY_PAGE + 5);
      // Up to five entries more than a full page, so that has_older is tried on both sides of the
      // limit.
      std::vector<tag::ChatMessage> page;
      for (int i = 0; i < count; ++i) {
        // Falls to 0 and below when count is larger than top, so pages also hold negative numbers.
        const int seq = top - i;
        const int n = below(12) == 0 ? 0 : seq;
        // About one entry in fifteen takes the id of the page's top message under another number,
        // which makes repeats; about one in eight has no time.
        page.push_back({fmt::format("m{}", below(15) == 0 ? top : seq), n, below(2) == 0, "b", below(8) == 0 ? 0 : 1000 + seq});
      }
      // Copied before the merge, so the plain rule and the real merge start from the same
      // conversation.
      Conversation expected = chat_.conversations["bob"];
      reference_merge(expected, chat_.chat_prefs["bob"], page);
      merge_history_page(chat_, "bob", page);
      const Conversation& got = chat_.conversations["bob"];
      ASSERT_EQ(got.messages, expected.messages) << "merge " << merges;
      ASSERT_EQ(got.oldest_seq, expected.oldest_seq) << "merge " << merges;
      ASSERT_EQ(got.has_older, expected.has_older) << "merge " << merges;
      ++merges;
    }
    expect_fresh(lines(), fmt::format("step {} ({})", step, name));
    // Stops at the first stale step, as the steps after it would only repeat the same fault.
    if (HasFailure()) return;
  }
  // Guards the test itself. Half of the draws, and those whose list was empty, end in a page, so
  // about 1500 of the 3000 steps should merge.
  EXPECT_GT(merges, 1000);
}

}  // namespace
}  // namespace quarn::gui
