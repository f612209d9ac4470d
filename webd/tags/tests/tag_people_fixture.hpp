#pragma once
// The people routes' tests: the tag API's daemon in front of a scripted tag service whose answer
// the test sets, or of the real hub with accounts that hold their handles.

#include <mutex>
#include <optional>
#include <string>

#include "webd/tags/tests/tag_api_fixture.hpp"

namespace quarn::webd::tagtest {

// 32 bytes of 0x01 and of 0x02, as published keys.
inline const std::string KEY_ONE = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
inline const std::string KEY_TWO = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";

class TagPeopleTest : public TagApiTest {
 protected:
  // Every request is kept by the stub; `answer` sets what each is answered with.
  void start_scripted() {
    stub_.emplace([this](const StubRequest&) {
      std::lock_guard lock(mu_);
      return answer_;
    });
    start_daemon(stub_signal(*stub_));
  }
  void answer(unsigned status, std::string body, std::string content_type = "application/json") {
    std::lock_guard lock(mu_);
    answer_ = {status, std::move(body), std::move(content_type)};
  }
  std::size_t hub_requests() const { return stub_->requests().size(); }
  StubRequest last_request() const {
    const auto sent = stub_->requests();
    return sent.empty() ? StubRequest{} : sent.back();
  }
  quarn::testing::DaemonClient without_csrf() const {
    auto c = client();
    c.csrf.reset();
    return c;
  }

  std::mutex mu_;
  StubResponse answer_{200, "{}"};
  std::optional<HttpStub> stub_;
};

}  // namespace quarn::webd::tagtest
