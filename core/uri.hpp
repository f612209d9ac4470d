#pragma once
// Absolute URLs as this program reads them: Boost.URL's parse_uri, except that an authority must
// end at "/", "?", "#" or the end of the text. This Boost takes "ws://127.0.0.1.evil.example/ws" as
// the host 127.0.0.1 with the path ".evil.example/ws", so a text naming another host would pass a
// loopback or trusted-host check; such a text is refused here.

#include <string_view>

#include <boost/system/result.hpp>
#include <boost/url/url_view.hpp>

namespace quarn {

boost::system::result<boost::urls::url_view> parse_absolute_uri(std::string_view text);

}  // namespace quarn
