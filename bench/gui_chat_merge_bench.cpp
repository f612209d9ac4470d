// The chat upkeep's own cost beside what the user waits for anyway, in one run:
// - a 50-message history page merged into a conversation of 500 and of 5,000 messages whose chat
//   has 500 locally deleted ids (the upkeep's hidden-message and duplicate checks);
// - 1,000 live message events applied in one frame;
// - the same page's list_messages round trip over loopback HTTP (a scripted tag service answering
//   the page's JSON at once, so the figure is the client's floor: a real hub only adds to it);
// - a preferences save (the file's lock, the read, the write) beside a plain write_sealed_file of
//   the same text.
// The goal: the merge under 5 % of the round trip.
#include <benchmark/benchmark.h>

#include <fmt/core.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "core/sealed.hpp"
#include "gui/tags/chat_logic.hpp"
#include "tag/chat_prefs.hpp"
#include "tag/operations.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

using namespace quarn;
using namespace quarn::gui;

namespace {

constexpr int PAGE = 50;
constexpr int DELETED = 500;
const std::string BODY = "see you at the station at eight, the usual platform";

// A conversation of `count` messages (seq 10,001 on) and a chat with DELETED local deletes.
ChatState conversation_of(int count) {
  ChatState chat;
  Conversation& c = conversation_entry("bob", chat);
  for (int i = 0; i < count; ++i)
    c.messages.push_back(ChatLine{10'001 + i, 1'700'000'000 + i, fmt::format("m{}", 10'001 + i), BODY, i % 2 == 0});
  c.oldest_seq = 10'001;
  ChatPref& p = chat.chat_prefs["bob"];
  for (int i = 0; i < DELETED; ++i) p.deleted.push_back(fmt::format("d{}", i));
  return chat;
}

// The page before the conversation, newest first as the hub sends it.
std::vector<tag::ChatMessage> older_page() {
  std::vector<tag::ChatMessage> page;
  for (int i = 0; i < PAGE; ++i) {
    const int seq = 10'000 - i;
    page.push_back({fmt::format("m{}", seq), seq, false, BODY, 1'600'000'000 + seq});
  }
  return page;
}

void BM_MergeHistoryPage(benchmark::State& state) {
  const ChatState start = [&] {
    ChatState s = conversation_of(static_cast<int>(state.range(0)));
    // The conversation's first page (empty here) leaves the chat's deleted ids indexed, as the
    // window keeps them between pages.
    merge_history_page(s, "bob", {});
    return s;
  }();
  const auto page = older_page();
  for (auto _ : state) {
    state.PauseTiming();
    ChatState chat;
    chat.conversations = start.conversations;
    chat.chat_prefs = start.chat_prefs;
    chat.deleted_sets = start.deleted_sets;
    state.ResumeTiming();
    merge_history_page(chat, "bob", page);
    benchmark::DoNotOptimize(chat.conversations["bob"].messages.size());
    // The copy's teardown is the bench's own work, not the merge's.
    state.PauseTiming();
    chat = ChatState();
    state.ResumeTiming();
  }
}

void BM_LiveEventsInOneFrame(benchmark::State& state) {
  std::vector<TagEvent> events;
  for (int i = 0; i < 1000; ++i) {
    TagEvent e;
    e.kind = std::string(TAG_MESSAGE);
    e.id = fmt::format("live{}", i);
    e.from = fmt::format("peer{}", i % 20);
    e.body = BODY;
    e.ts = 1'700'000'000 + i;
    events.push_back(std::move(e));
  }
  for (auto _ : state) {
    state.PauseTiming();
    ChatState chat = conversation_of(500);
    state.ResumeTiming();
    for (const TagEvent& e : events) add_live_message(chat, e, false);
    benchmark::DoNotOptimize(chat.conversations.size());
    state.PauseTiming();
    chat = ChatState();
    state.ResumeTiming();
  }
}

std::string page_json() {
  std::string out = R"({"messages":[)";
  for (int i = 0; i < PAGE; ++i) {
    if (i) out += ",";
    out += fmt::format(R"({{"id":"m{0}","seq":{0},"dir":"in","body":"{1}","ts":{2}}})", 10'000 - i, BODY,
                       1'600'000'000 + i);
  }
  return out + "]}";
}

void BM_ListMessagesRoundTrip(benchmark::State& state) {
  const std::string body = page_json();
  quarn::testing::HttpStub stub([&](const quarn::testing::StubRequest&) { return quarn::testing::StubResponse{200, body}; });
  Runtime rt(2);
  tag::TagClient client = tag::tag_client("");
  client.base = stub.base_url() + "/tag";
  client.token = []() -> boost::asio::awaitable<Result<std::string>> { co_return std::string("tok"); };
  for (auto _ : state) {
    auto page = boost::asio::co_spawn(rt.executor(), tag::list_messages(client, "bob", 10'001), boost::asio::use_future).get();
    if (!page || page->size() != PAGE) state.SkipWithError("the page did not arrive");
  }
}

struct PrefsDir {
  quarn::testing::TempDir dir{"quarn-chat-bench"};
  quarn::testing::ScopedEnv env{"QUARN_CONFIG_ROOT", dir.path()};
};

ChatState stored_chats() {
  ChatState chat = conversation_of(0);
  for (int i = 0; i < 200; ++i) chat.chat_prefs[fmt::format("peer{}", i)].cleared_seq = i;
  return chat;
}

void BM_PrefsSave(benchmark::State& state) {
  PrefsDir dir;
  ChatState chat = stored_chats();
  for (const auto& [peer, _] : chat.chat_prefs) chat.prefs_changed.insert(peer);
  save_chat_prefs(chat);
  std::int64_t n = 0;
  for (auto _ : state) {
    edit_chat_pref(chat, "bob").cleared_ts = ++n;
    save_chat_prefs(chat);
    if (!chat.prefs_changed.empty()) state.SkipWithError("the save wrote nothing");
  }
}

void BM_PlainSealedWrite(benchmark::State& state) {
  PrefsDir dir;
  const std::string text = tag::encode_prefs_file(stored_chats().chat_prefs);
  const auto path = *tag::chat_prefs_path();
  for (auto _ : state)
    if (!write_sealed_file(path, text)) state.SkipWithError("the write failed");
}

}  // namespace

BENCHMARK(BM_MergeHistoryPage)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LiveEventsInOneFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListMessagesRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PrefsSave)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainSealedWrite)->Unit(benchmark::kMicrosecond);
