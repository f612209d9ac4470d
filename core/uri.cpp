/*
 * Parses with Boost.URL, then tests how the path after an authority begins.
 */
#include "core/uri.hpp"

#include <boost/url/grammar/error.hpp>
#include <boost/url/parse.hpp>

namespace quarn {

boost::system::result<boost::urls::url_view> parse_absolute_uri(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  // Without an authority, as in "mailto:a@b", a path needs no leading slash.
  if (!parsed || !parsed->has_authority()) return parsed;
  const auto path = parsed->encoded_path();
  if (!path.empty() && path.front() != '/') return boost::system::error_code(boost::urls::grammar::error::invalid);
  return parsed;
}

}  // namespace quarn
