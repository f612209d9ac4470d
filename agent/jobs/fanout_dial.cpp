// The lobby's connection step apart from the lobby: the set-up's headers and the sender's name
// one line sink each, so the two do not meet in one file.

#include "agent/jobs/fanout_lobby.hpp"
#include "agent/session/establish.hpp"

namespace quarn {

boost::asio::awaitable<Result<EstablishedSession>> fanout_dial(FanoutDial dial) {
  EstablishRequest r;
  r.options = std::move(dial.options);
  r.signal_url = std::move(dial.signal_url);
  r.room_code = std::move(dial.room);
  r.identity = std::move(dial.identity);
  r.role = Role::Sender;
  r.notice = std::move(dial.notice);
  auto establishing = establish_session(std::move(r));
  co_return co_await std::move(establishing);
}

}  // namespace quarn
