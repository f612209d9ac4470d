#pragma once
// Asio's view of the hub runtime, for translation units that use Asio anyway.

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "signal-server/runtime.hpp"

namespace quarn::hub {

boost::asio::io_context& io_context(Runtime& rt);
boost::asio::thread_pool& blocking_pool(Runtime& rt);

}  // namespace quarn::hub
