#pragma once
// The saved profiles of the active account, in s3_profiles.json of its configuration folder,
// through the sealed-file reader and writer. Secret keys live apart: in the sealed secrets store
// under "s3:{id}" while the profile key is cached, else in the OS credential store (service
// quarn.s3, the id as user name). The add, replace and delete below are one read-modify-write each
// under the file's shared lock (core/shared_json_file.hpp), so neither another program's nor
// another thread's change is lost between them.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "s3/profile.hpp"

namespace quarn::s3 {

inline constexpr std::string_view PROFILES_FILE_NAME = "s3_profiles.json";

// The pretty form: two-space indent, every key in declaration order, no final newline.
std::string profiles_to_json(const ProfilesFile& file);
// Unknown keys skipped, missing optional keys defaulted, repeated keys and trailing text refused.
// The error text is the reader's, without the "parse {path}: " that load adds.
Result<ProfilesFile> profiles_from_json(std::string_view text);

// The saved list; a file that is no profiles file is kept aside as a damaged file and reads as an
// empty list, a profile that does not fit is left out alone. A locked profile is the error.
Result<std::vector<Profile>> load_s3_profiles();
Result<void> save_s3_profiles(const std::vector<Profile>& profiles);
// Stores the secret key of a profile (named s3_secret_key where the front ends call it).
Result<void> s3_secret_key(std::string_view id, std::string_view secret_key);
Result<std::string> read_s3_secret_key(std::string_view id);
// The ids of the saved profiles, in file order (what the profile's sealing moves secrets for).
Result<std::vector<std::string>> s3_profile_ids();
// Appends the profile (no check for another with its id) after storing its secret, even an empty
// one; a secret that cannot be stored leaves the list unwritten.
Result<std::string> add_s3_profile(const Profile& profile, std::string_view secret_key);
// Puts the profile in place of the first one with its id, at the same position: "no profile with
// id <id>" (kind NotFound) when there is none, nothing stored then. An empty secret keeps the
// stored one; a given one is stored first, and its failure leaves the list unwritten.
Result<void> replace_s3_profile(const Profile& profile, std::string_view secret_key);
// Removes every profile with this id, then its secret key from both places.
Result<void> delete_s3_profile(std::string_view id);
// The two halves of that, for callers that report them apart: the list without the id (secrets
// untouched), and the secret key removed from the sealed store (while the key is cached) and from
// the OS credential store, each tried whatever the other did; a missing entry counts as removed.
// The first failure is the result.
Result<void> remove_s3_profile_entry(std::string_view id);
Result<void> forget_s3_secret_key(std::string_view id);

}  // namespace quarn::s3
