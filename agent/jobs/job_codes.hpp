#pragma once
// A job's security codes put to a front end's question: each SecurityCodePrompt the job reports
// is asked on the front end's executor, and the answer goes back through the job's own handle, so
// a question belongs to its job alone and answering one never answers another.

#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "agent/session/sas.hpp"
#include "core/jobs/job_events.hpp"
#include "core/jobs/job_handle.hpp"

namespace quarn {

class JobCodeAnswers : public std::enable_shared_from_this<JobCodeAnswers> {
 public:
  // `security`: the job's level and switch, which each question carries.
  JobCodeAnswers(boost::asio::any_io_executor executor, SasHandler ask, SecurityOptions security);
  // The job the answers go to; made before it, so its listener can call `heard`.
  void attach(std::weak_ptr<jobs::JobHandle> job);
  // Inline on the job's thread; other events are ignored.
  void heard(const jobs::JobEvent& event);

 private:
  boost::asio::any_io_executor executor_;
  SasHandler ask_;
  SecurityOptions security_;
  std::mutex mu_;
  std::weak_ptr<jobs::JobHandle> job_;
};

// The prompt a job's SecurityCodePrompt event stands for.
SasPrompt sas_prompt_of(const jobs::SecurityCodePrompt& code);

}  // namespace quarn
