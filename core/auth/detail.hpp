#pragma once
// Steps shared by the sign-in flows; not for use outside core/auth.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/auth/sign_in_records.hpp"
#include "core/http.hpp"

namespace quarn::auth {

// The text goes to the user: the sign-in seam's writer, else the program's notice writer.
void write_prompt(std::string_view text);

// One request on the blocking pool.
boost::asio::awaitable<Result<http::Response>> send_request(http::Client client, http::Request request);

// Stores the tokens of a sign-in just made, in turn with every program's refresh of the stored one.
Result<SignedInProfile> save_new_sign_in(const TokenResponse& tokens, const OidcConfig& config);

// POST of form-encoded pairs.
boost::asio::awaitable<Result<http::Response>> post_form(http::Client client, std::string url,
                                                         http::FormPairs pairs);

}  // namespace quarn::auth
