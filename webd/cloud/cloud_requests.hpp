#pragma once
// The request records of the cloud folder routes besides the shared PathReq and MoveReq.

#include <string>

#include "webd/records/record_reader.hpp"

namespace quarn::webd::records {

struct RmReq {
  std::string path;
  bool dir = false;
  static constexpr RecordNames NAMES{"struct RmReq", "struct RmReq with 2 elements"};
  static constexpr Field<RmReq> FIELDS[] = {{"path", true, &RmReq::path}, {"dir", false, &RmReq::dir}};
};

struct RenameReq {
  std::string from;
  std::string to;
  static constexpr RecordNames NAMES{"struct RenameReq", "struct RenameReq with 2 elements"};
  static constexpr Field<RenameReq> FIELDS[] = {{"from", true, &RenameReq::from}, {"to", true, &RenameReq::to}};
};

}  // namespace quarn::webd::records
