#pragma once
// Download tickets: a signed-in owner's short-lived link to one stored file or folder, for a plain
// browser download that cannot carry a bearer header. Tickets live in memory only, in one table
// behind one mutex; holding a ticket is the whole permission. Include only from translation units
// that use Beast anyway.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "core/auth/plan.hpp"
#include "signal-server/http/detail/route_table.hpp"

namespace quarn::hub {

inline constexpr std::chrono::seconds TICKET_LIFETIME{300};
inline constexpr std::size_t TICKETS_PER_OWNER = 32;
inline constexpr std::size_t TICKET_TABLE_CAPACITY = 20000;

struct DownloadTicket {
  std::chrono::steady_clock::time_point created;
  std::string owner;
  std::string path;  // normalized
  bool dir = false;
  quarn::auth::Plan plan = quarn::auth::Plan::Free;  // as the owner's token gave it at creation
};

struct DownloadTickets {
  // Clock seam for tests; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  std::mutex mutex;
  std::unordered_map<std::string, DownloadTicket> entries;

  std::chrono::steady_clock::time_point now() const {
    return monotonic ? monotonic() : std::chrono::steady_clock::now();
  }
};

// 48 lower-case hex digits from 24 bytes of the process's secure generator.
std::string new_ticket_text();

enum class TicketRefusal { OwnerFull, TableFull };
// Drops the expired tickets, then adds this one unless its owner has TICKETS_PER_OWNER live ones or
// the table holds TICKET_TABLE_CAPACITY; counting and adding are one hold of the lock.
std::expected<void, TicketRefusal> add_download_ticket(DownloadTickets& table, std::string text,
                                                       DownloadTicket ticket);
// A copy of a live ticket; none for an unknown or expired one. Nothing is removed.
std::optional<DownloadTicket> find_download_ticket(DownloadTickets& table, std::string_view text);

// GET /storage/dl/{ticket} (POST /storage/dl-ticket takes its record from its read step).
boost::asio::awaitable<void> download_by_ticket(HubRequest& req);

// The family's route rows.
std::span<const Route> download_ticket_routes();

}  // namespace quarn::hub
