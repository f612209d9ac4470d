#pragma once
// The request records of the tag routes: the JSON bodies of the switch, the claim, a message sent,
// an offer made and an offer accepted, and the queries of the suggestions, the availability check and a conversation's history.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

struct SendReq {
  std::string to;
  std::string body;
  static constexpr records::RecordNames NAMES{"struct SendReq", "struct SendReq with 2 elements"};
  static constexpr records::Field<SendReq> FIELDS[] = {{"to", true, &SendReq::to}, {"body", true, &SendReq::body}};
};

// An offer to the person `to` of the picked `paths`.
struct OfferCreateReq {
  std::string to;
  std::vector<std::string> paths;
  static constexpr records::RecordNames NAMES{"struct OfferCreateReq", "struct OfferCreateReq with 2 elements"};
  static constexpr records::Field<OfferCreateReq> FIELDS[] = {{"to", true, &OfferCreateReq::to},
                                                              {"paths", false, &OfferCreateReq::paths}};
};

// `outDir` blank: the download folder.
struct OfferAcceptReq {
  std::string out_dir;
  bool also_trust = false;
  static constexpr records::RecordNames NAMES{"struct OfferAcceptReq", "struct OfferAcceptReq with 2 elements"};
  static constexpr records::Field<OfferAcceptReq> FIELDS[] = {{"outDir", false, &OfferAcceptReq::out_dir},
                                                              {"alsoTrust", false, &OfferAcceptReq::also_trust}};
};

// `before` and `limit` go to the hub as given.
struct MessagesQuery {
  std::string peer;
  std::optional<std::int64_t> before;
  std::optional<std::int64_t> limit;
  static constexpr QueryField<MessagesQuery> QUERY[] = {{"peer", true, &MessagesQuery::peer},
                                                        {"before", false, &MessagesQuery::before},
                                                        {"limit", false, &MessagesQuery::limit}};
};

}  // namespace quarn::webd
