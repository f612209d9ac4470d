#pragma once
// The fan-out role of the session driver: one room code that several receivers share, each with a
// sender of its own. While the lobby runs the status is "hosting" (state 2) with a row per receiver
// in join order and each row's rate sampled from the receiver's own record, the samples summed into
// the host's delivered bytes that the status bar's meter reads; when the lobby ends the
// rows go, the state is 1 with the reason, and a new lobby follows after the host's back-off. A
// refusal the hub will not take back ends it in state 4.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/jobs/fanout_job.hpp"
#include "core/jobs/job_handle.hpp"
#include "gui/state/session_status.hpp"
#include "gui/transfer/session_request.hpp"

namespace quarn::gui {

inline constexpr std::chrono::milliseconds FANOUT_SAMPLE_EVERY{400};

using FanoutSeams = FanoutHostingSeams;

std::shared_ptr<jobs::JobHandle> run_fanout_host(SessionRequest request, const boost::asio::any_io_executor& executor,
                                                 FanoutSeams seams = {});

// One rate sample of every row at `now`. A receiver's delivered count moves once per acknowledged
// chunk, often less often than the rows are sampled, so a rate is what the count moved over the time
// since it moved before (the first move counts from the row's creation), and it stays between moves.
// While the count stands still the rate is at most the last move's size over the wait so far, and
// it is 0 once the receiver has all of its bytes or its count fell. A clock that did not move leaves
// the row as it was. Returns the bytes all the rows' counts moved since their last samples, what the
// host delivered over this sample (a count cleared for its receiver's next selection moved by what
// it holds now).
std::uint64_t sample_receivers(std::vector<ReceiverRow>& rows, std::chrono::steady_clock::time_point now);

}  // namespace quarn::gui
