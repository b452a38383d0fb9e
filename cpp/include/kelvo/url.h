// URL helpers: the scheme as Python's urllib reports it, and credentials kept out of text.
#ifndef KELVO_URL_H_
#define KELVO_URL_H_

#include <string>
#include <string_view>

namespace kelvo {

// The URL's scheme, lower-cased, as `urllib.parse.urlsplit(url).scheme` reports it; empty when
// the URL has none.
std::string url_scheme(std::string_view url);

// `text` with the password of every URL in it replaced by "***": "rtsp://user:secret@host/x"
// becomes "rtsp://user:***@host/x". Text without credentials is returned unchanged. Used on
// every URL, error message and debug text before kelvo writes it anywhere.
std::string mask_password(std::string_view text);

}  // namespace kelvo

#endif  // KELVO_URL_H_
