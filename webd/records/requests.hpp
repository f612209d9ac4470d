#pragma once
// The small request records of the transfer, cloud, share, storage and identity-tag routes.

#include <string>

#include "webd/records/record_reader.hpp"

namespace quarn::webd::records {

struct TokenReq {
  std::string token;
  static constexpr RecordNames NAMES{"struct TokenReq", "struct TokenReq with 1 element"};
  static constexpr Field<TokenReq> FIELDS[] = {{"token", true, &TokenReq::token}};
};

// The storage connection form.
struct SaveReq {
  std::string id;
  std::string name;
  std::string provider;
  std::string endpoint;
  std::string region;
  std::string bucket;
  std::string access_key;
  std::string secret;
  bool path_style = false;
  bool allow_http = false;
  bool checksum = false;
  std::string prefix;
  static constexpr RecordNames NAMES{"struct SaveReq", "struct SaveReq with 12 elements"};
  static constexpr Field<SaveReq> FIELDS[] = {
      {"id", false, &SaveReq::id},
      {"name", true, &SaveReq::name},
      {"provider", true, &SaveReq::provider},
      {"endpoint", false, &SaveReq::endpoint},
      {"region", false, &SaveReq::region},
      {"bucket", true, &SaveReq::bucket},
      {"accessKey", false, &SaveReq::access_key},
      {"secret", false, &SaveReq::secret},
      {"pathStyle", false, &SaveReq::path_style},
      {"allowHttp", false, &SaveReq::allow_http},
      {"checksum", false, &SaveReq::checksum},
      {"prefix", false, &SaveReq::prefix},
  };
};

struct PeerReq {
  std::string tag;
  static constexpr RecordNames NAMES{"struct PeerReq", "struct PeerReq with 1 element"};
  static constexpr Field<PeerReq> FIELDS[] = {{"tag", true, &PeerReq::tag}};
};

struct MoveReq {
  std::string from;
  std::string to;
  bool dir = false;
  bool overwrite = false;
  static constexpr RecordNames NAMES{"struct MoveReq", "struct MoveReq with 4 elements"};
  static constexpr Field<MoveReq> FIELDS[] = {
      {"from", true, &MoveReq::from},
      {"to", true, &MoveReq::to},
      {"dir", false, &MoveReq::dir},
      {"overwrite", false, &MoveReq::overwrite},
  };
};

struct IdReq {
  std::string id;
  static constexpr RecordNames NAMES{"struct IdReq", "struct IdReq with 1 element"};
  static constexpr Field<IdReq> FIELDS[] = {{"id", true, &IdReq::id}};
};

// An empty path is the root.
struct PathReq {
  std::string path;
  static constexpr RecordNames NAMES{"struct PathReq", ""};
  static constexpr Field<PathReq> FIELDS[] = {{"path", false, &PathReq::path}};
};

struct EndReq {
  std::string transfer_id;
  static constexpr RecordNames NAMES{"struct EndReq", "struct EndReq with 1 element"};
  static constexpr Field<EndReq> FIELDS[] = {{"transferId", true, &EndReq::transfer_id}};
};

// The page's answer to a security-code question.
struct ConfirmSasReq {
  std::string confirm_id;
  bool accept = false;
  static constexpr RecordNames NAMES{"struct ConfirmSasReq", "struct ConfirmSasReq with 2 elements"};
  static constexpr Field<ConfirmSasReq> FIELDS[] = {
      {"confirmId", true, &ConfirmSasReq::confirm_id},
      {"accept", true, &ConfirmSasReq::accept},
  };
};

// Which chooser /api/pick opens: "folders" for the folder one, anything else for files.
struct PickReq {
  std::string kind;
  static constexpr RecordNames NAMES{"struct PickReq", "struct PickReq with 1 element"};
  static constexpr Field<PickReq> FIELDS[] = {{"kind", false, &PickReq::kind}};
};

}  // namespace quarn::webd::records
