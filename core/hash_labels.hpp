#pragma once
// Fixed labels written raw at the start of every security hash and signed message. They are part of
// the peer protocol: changing one breaks the security code and identity checks with every other
// program, so they are frozen. Each scheme has its own length, so no two layouts can collide.

#include <string_view>

namespace quarn {

inline constexpr std::string_view SAS_COMMIT_LABEL = "quarn-sas-commit-v1";
inline constexpr std::string_view SAS_TRANSCRIPT_LABEL = "quarn-sas-v1";
inline constexpr std::string_view IDENTITY_BINDING_LABEL = "quarn-identity-v1";

static_assert(SAS_COMMIT_LABEL.size() == 19);
static_assert(SAS_TRANSCRIPT_LABEL.size() == 12);
static_assert(IDENTITY_BINDING_LABEL.size() == 17);
static_assert(SAS_COMMIT_LABEL != SAS_TRANSCRIPT_LABEL && SAS_COMMIT_LABEL != IDENTITY_BINDING_LABEL &&
              SAS_TRANSCRIPT_LABEL != IDENTITY_BINDING_LABEL);

}  // namespace quarn
