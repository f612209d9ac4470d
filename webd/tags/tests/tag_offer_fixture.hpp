#pragma once
// The offer routes' tests: the tag API's daemon in front of a scripted tag service that answers
// each route with its own reply, and paths picked the way the chooser gives them.

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/tests/local_state_fixture.hpp"
#include "webd/picker/picker.hpp"
#include "webd/tags/tests/tag_people_fixture.hpp"

namespace quarn::webd::tagtest {

class TagOfferTest : public TagPeopleTest {
 protected:
  // "METHOD /tag/..." answered by its route's reply, anything else by `answer`.
  void start_routed() {
    stub_.emplace([this](const StubRequest& r) {
      std::lock_guard lock(mu_);
      const auto it = routes_.find(r.method + " " + r.path);
      return it == routes_.end() ? answer_ : it->second;
    });
    start_daemon(stub_signal(*stub_));
  }
  void route(const std::string& method_path, unsigned status, std::string body) {
    std::lock_guard lock(mu_);
    routes_[method_path] = {status, std::move(body)};
  }
  std::vector<StubRequest> sent(const std::string& method, const std::string& path) const {
    std::vector<StubRequest> out;
    for (const auto& r : stub_->requests())
      if (r.method == method && r.path == path) out.push_back(r);
    return out;
  }
  // As the chooser hands them over: each path becomes a picked item, a folder a granted one.
  void pick(const std::vector<std::string>& paths) {
    std::string listing;
    for (const auto& p : paths) listing += p + "\n";
    run(record_picked_items(state(), picked_items_from_output(listing)));
  }
  std::map<std::string, StagedOffer> staged() {
    TagState& tag = *state().tag;
    std::lock_guard lock(tag.info_lock);
    return tag.info.staged_offers;
  }
  void stage(const std::string& id, const std::string& to) {
    TagState& tag = *state().tag;
    std::lock_guard lock(tag.info_lock);
    tag.info.staged_offers[id] = StagedOffer{to, new_shared_catalog()};
  }
  std::string dir(const std::string& name) {
    const auto p = std::filesystem::path(files_.path()) / name;
    std::filesystem::create_directories(p);
    return p.string();
  }
  std::string file(const std::string& rel, const std::string& bytes) {
    const auto p = std::filesystem::path(files_.path()) / rel;
    std::filesystem::create_directories(p.parent_path());
    quarn::test::write_bytes(p, bytes);
    return p.string();
  }

  std::map<std::string, StubResponse> routes_;
  quarn::testing::TempDir files_{"quarn-offer-files"};
};

}  // namespace quarn::webd::tagtest
