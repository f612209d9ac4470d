#pragma once
// What the transfers with a person wait on: the live inbox of tag events, the clock's sleeps and
// whether anybody can answer a prompt. All are process-wide seams so a test can script the inbox
// and count the waits; an empty member takes the product's (the hub's inbox through the
// signalling client, a timer on the runtime, standard input).

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "signal/tag_event.hpp"

namespace quarn::cli {

struct InboxTimedOut {};
// An event, none once the inbox ended, or the wait's own limit passed first.
using InboxStep = std::variant<std::optional<TagEvent>, InboxTimedOut>;

// An open inbox. `next` waits without limit; `next_within` at most the given time.
struct PersonInbox {
  std::function<boost::asio::awaitable<std::optional<TagEvent>>()> next;
  std::function<boost::asio::awaitable<InboxStep>(std::chrono::milliseconds)> next_within;
};

struct PersonSeams {
  std::function<boost::asio::awaitable<Result<PersonInbox>>(std::string signal_url)> open_inbox;
  // A failed sleep ends a wait that would otherwise go on for ever (the listener's).
  std::function<boost::asio::awaitable<Result<void>>(std::chrono::milliseconds)> sleep;
  // Whether somebody may be at the keyboard to answer a prompt: standard input is a terminal.
  std::function<bool()> input_is_terminal;
};

void set_person_seams(PersonSeams seams);
PersonSeams person_seams();

}  // namespace quarn::cli
