#pragma once
// The request records of the tag routes: the JSON bodies of the switch and the claim, and the
// queries of the suggestions and the availability check.

#include <string>

#include "webd/http/query_record.hpp"
#include "webd/records/record_reader.hpp"

namespace quarn::webd {

struct EnabledReq {
  bool enabled = false;
  static constexpr records::RecordNames NAMES{"struct EnabledReq", "struct EnabledReq with 1 element"};
  static constexpr records::Field<EnabledReq> FIELDS[] = {{"enabled", true, &EnabledReq::enabled}};
};

struct ClaimReq {
  std::string tag;
  static constexpr records::RecordNames NAMES{"struct ClaimReq", "struct ClaimReq with 1 element"};
  static constexpr records::Field<ClaimReq> FIELDS[] = {{"tag", true, &ClaimReq::tag}};
};

struct SuggestQuery {
  std::string base;
  static constexpr QueryField<SuggestQuery> QUERY[] = {{"base", false, &SuggestQuery::base}};
};

struct CheckQuery {
  std::string tag;
  static constexpr QueryField<CheckQuery> QUERY[] = {{"tag", false, &CheckQuery::tag}};
};

}  // namespace quarn::webd
