#pragma once
// The transfers with a person against a scripted tag service: the hub's offer listing changes at
// each wait the command makes, the live inbox is a script of steps, and the send driver is a
// stand-in that records the room it was given and what the prompt context held then.

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands/send.hpp"
#include "cli/shell/sas_prompt_slots.hpp"
#include "cli/tag/person_seams.hpp"
#include "cli/tag/tests/tag_fixture.hpp"

namespace quarn::cli::testing {

class PersonTest : public TagCommandTest {
 protected:
  void SetUp() override {
    TagCommandTest::SetUp();
    PersonSeams seams;
    seams.open_inbox = [this](std::string url) -> boost::asio::awaitable<Result<PersonInbox>> {
      std::lock_guard lock(script_mu_);
      opened_urls_.push_back(url);
      if (openings_.empty()) co_return fail(ErrorKind::Unreachable, "signal dial: connection refused");
      std::optional<std::deque<InboxStep>> steps = std::move(openings_.front());
      openings_.pop_front();
      if (!steps) co_return fail(ErrorKind::Unreachable, "signal dial: connection refused");
      auto queue = std::make_shared<std::deque<InboxStep>>(std::move(*steps));
      PersonInbox inbox;
      inbox.next_within = [this, queue](std::chrono::milliseconds limit) -> boost::asio::awaitable<InboxStep> {
        co_return take(*queue, limit);
      };
      inbox.next = [this, queue]() -> boost::asio::awaitable<std::optional<TagEvent>> {
        for (;;) {
          InboxStep step = take(*queue, std::chrono::milliseconds(0));
          if (auto* e = std::get_if<std::optional<TagEvent>>(&step)) co_return std::move(*e);
        }
      };
      co_return inbox;
    };
    seams.sleep = [this](std::chrono::milliseconds d) -> boost::asio::awaitable<Result<void>> {
      std::lock_guard lock(script_mu_);
      sleeps_.push_back(d.count());
      advance();
      // A listener has nothing else that ends it: the script stops it after its last sleep.
      if (sleeps_.size() >= max_sleeps_) co_return fail(ErrorKind::Cancelled, "stopped by the test");
      co_return Result<void>();
    };
    seams.input_is_terminal = [this] { return at_terminal_; };
    set_person_seams(std::move(seams));

    SendServices services;
    services.ladder = [this](SendLadderArgs args) -> boost::asio::awaitable<Result<void>> {
      std::lock_guard lock(script_mu_);
      ladder_rooms_.push_back(args.room_code);
      const SasPromptContext context = sas_prompt_context();
      ladder_context_ = context.tag.value_or("") + "/" + context.detail.value_or("");
      args.progress->done_bytes = ladder_bytes_;
      if (ladder_alarm_) store_sas_prompt_text(*ladder_alarm_);
      if (ladder_error_) co_return fail(ErrorKind::ConnectionLost, *ladder_error_);
      co_return Result<void>();
    };
    set_send_services(std::move(services));
  }
  void TearDown() override {
    set_person_seams({});
    set_send_services({});
    set_sas_prompt_context();
    (void)take_sas_prompt_text();
    TagCommandTest::TearDown();
  }

  // The listings the hub gives, one per poll from the first on, the last one repeated.
  void listings(std::vector<std::string> bodies) {
    std::lock_guard lock(script_mu_);
    listings_ = std::move(bodies);
    poll_ = 0;
    reply("GET /tag/offers", StubResponse{200, listings_.front()});
  }
  // The next opening of the inbox: its steps, or none for a refused opening. Without any queued
  // opening an opening is refused.
  void opening(std::optional<std::deque<InboxStep>> steps) {
    std::lock_guard lock(script_mu_);
    openings_.push_back(std::move(steps));
  }

  std::vector<std::int64_t> sleeps() {
    std::lock_guard lock(script_mu_);
    return sleeps_;
  }
  std::size_t posts_to(const std::string& target) const {
    std::size_t n = 0;
    for (const auto& r : requests()) n += r.method == "POST" && r.target == target ? 1 : 0;
    return n;
  }

  static InboxStep event(std::string kind, std::string id, std::string room = {}) {
    return std::optional<TagEvent>(TagEvent{.kind = std::move(kind), .id = std::move(id), .room = std::move(room)});
  }
  static InboxStep ended() { return std::optional<TagEvent>(); }

  std::mutex script_mu_;
  std::vector<std::string> listings_{R"({"incoming":[],"outgoing":[]})"};
  std::size_t poll_ = 0;
  std::deque<std::optional<std::deque<InboxStep>>> openings_;
  std::vector<std::string> opened_urls_;
  std::vector<std::int64_t> sleeps_;
  std::vector<std::int64_t> inbox_limits_;
  std::size_t max_sleeps_ = 1000;
  bool at_terminal_ = false;
  std::vector<std::string> ladder_rooms_;
  std::string ladder_context_;
  std::uint64_t ladder_bytes_ = 3;
  std::optional<std::string> ladder_error_;
  std::optional<std::string> ladder_alarm_;

 private:
  // Each wait of the command is a moment in which the hub's listing may move on.
  void advance() {
    if (poll_ + 1 < listings_.size()) ++poll_;
    reply("GET /tag/offers", StubResponse{200, listings_[poll_]});
  }
  InboxStep take(std::deque<InboxStep>& queue, std::chrono::milliseconds limit) {
    std::lock_guard lock(script_mu_);
    inbox_limits_.push_back(limit.count());
    advance();
    if (queue.empty()) return ended();
    InboxStep step = std::move(queue.front());
    queue.pop_front();
    return step;
  }
};

}  // namespace quarn::cli::testing
