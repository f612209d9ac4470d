/*
 * Carries a security-code event from the job's listener to the front end's question and back. The
 * listener call only spawns a coroutine, so the job's thread does not wait for the user; the
 * coroutine asks, then answers through the attached handle.
 */
#include "agent/jobs/job_codes.hpp"

#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace quarn {

namespace asio = boost::asio;

SasPrompt sas_prompt_of(const jobs::SecurityCodePrompt& code) {
  SasPrompt p;
  p.sas = code.sas;
  p.room_code = code.room_code;
  p.peer_fingerprint = code.peer_fingerprint;
  p.identity_binding = code.identity_binding;
  p.role = code.role;
  p.relayed = code.relayed ? 1 : 0;
  p.peer_require_verify = code.peer_require_verify ? 1 : 0;
  return p;
}

JobCodeAnswers::JobCodeAnswers(asio::any_io_executor executor, SasHandler ask, SecurityOptions security)
    : executor_(std::move(executor)), ask_(std::move(ask)), security_(security) {}

void JobCodeAnswers::attach(std::weak_ptr<jobs::JobHandle> job) {
  std::lock_guard lock(mu_);
  job_ = std::move(job);
}

void JobCodeAnswers::heard(const jobs::JobEvent& event) {
  const auto* code = std::get_if<jobs::SecurityCodePrompt>(&event);
  if (!code) return;
  SasPrompt prompt = sas_prompt_of(*code);
  prompt.security = security_;
  // The coroutine holds a shared pointer to this object while the question is open, so the object
  // must already be owned by one.
  asio::co_spawn(
      executor_,
      [](std::shared_ptr<JobCodeAnswers> self, SasPrompt prompt) -> asio::awaitable<void> {
        // Without a question handler the code is refused.
        bool accepted = false;
        if (self->ask_) {
          auto asking = self->ask_(std::move(prompt));
          accepted = co_await std::move(asking);
        }
        // The mutex covers just the read of the handle, which attach may be setting; the answer is
        // given after it is released.
        std::shared_ptr<jobs::JobHandle> job;
        {
          std::lock_guard lock(self->mu_);
          job = self->job_.lock();
        }
        // A job that stopped waiting (its connection ended, or it went away) has nothing to answer.
        if (job) (void)job->answer_security_code(accepted);
      }(shared_from_this(), std::move(prompt)),
      asio::detached);
}

}  // namespace quarn
