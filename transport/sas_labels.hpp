#pragma once
// Fixed labels of the security-code agreement. Every program of the system must use exactly these
// bytes: a peer with other labels computes other codes. Frozen; never change them.

#include <string_view>

namespace quarn {

// TLS 1.3 exporter label (RFC 8446 section 7.5) for the security-code keying material.
inline constexpr std::string_view SAS_EXPORTER_LABEL = "EXPORTER-quarn-sas";
// Domain label at the front of the LAN code's hash input.
inline constexpr std::string_view LAN_SAS_DOMAIN_LABEL = "quarn-lan-sas-v1";

static_assert(SAS_EXPORTER_LABEL.size() == 18);
static_assert(LAN_SAS_DOMAIN_LABEL.size() == 16);

}  // namespace quarn
