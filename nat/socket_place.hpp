#pragma once
// Where the QUIC path makes its real UDP sockets and reads its interfaces. Programs do it on the
// calling thread; a test hands in a setup that moves a fresh thread into a network namespace, and
// the socket is made (and stays) there.

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/error.hpp"

namespace quarn {

// Runs first on a fresh thread; a non-empty text is why it could not. Empty function: no thread.
using SocketPlace = std::function<std::string()>;

namespace detail {
template <class R>
concept ResultLike = requires { typename R::error_type; };
}

// f() on the calling thread, or on a fresh, joined thread after `place` ran. When `place` fails, a
// Result gives its reason as the error and anything else a default value.
template <class F>
auto made_in(const SocketPlace& place, F f) -> decltype(f()) {
  using R = decltype(f());
  if (!place) return f();
  std::string failure;
  std::optional<R> out;
  std::thread t([&] {
    failure = place();
    if (failure.empty()) out.emplace(f());
  });
  t.join();
  if (out) return std::move(*out);
  if constexpr (detail::ResultLike<R>) {
    return fail(ErrorKind::Other, failure);
  } else {
    return R{};
  }
}

}  // namespace quarn
