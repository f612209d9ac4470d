#pragma once
// The frame the signalling benchmarks share: a relayData envelope carrying one 1,400-byte datagram.

#include <cstdint>
#include <string>
#include <vector>

#include "signal/message.hpp"
#include "signal/payload_records.hpp"

inline std::string relay_frame() {
  std::vector<std::uint8_t> datagram(1400);
  for (std::size_t i = 0; i < datagram.size(); ++i) datagram[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return quarn::encode_envelope({quarn::MsgKind::RelayData, "alpha-bravo-charlie-delta-echo-foxtrot",
                                 quarn::Role::Sender, to_value(quarn::RelayData{datagram})});
}
