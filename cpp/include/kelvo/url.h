// URL helpers: the scheme as Python's urllib reports it, the parts of a camera URL, and
// credentials kept out of text.
//
// One reading of the user info decides both what goes to a source element as credentials and
// what is masked in text. It is lenient, as camera users write URLs: the user info is
// everything between "://" and the last '@' before the first '/' that follows "://", so a raw
// '#', '?', ')', '\'', '"', '<', '>', ']', space or '@' in a password still counts as password.
// A '/' in a password must be percent-encoded ("%2F"); a URL whose host has a port that is not
// a number but that has an '@' further on (the typical unencoded '/') is read as if its user
// info reached that '@', so that such a password is still masked.
#ifndef KELVO_URL_H_
#define KELVO_URL_H_

#include <string>
#include <string_view>

namespace kelvo {

// The URL's scheme, lower-cased, as `urllib.parse.urlsplit(url).scheme` reports it; empty when
// the URL has none.
std::string url_scheme(std::string_view url);

// A URL in its parts. Before it is read, control characters and spaces in front of it are
// dropped and tab, CR and LF removed wherever they stand (as urlsplit does).
struct ParsedUrl {
  std::string scheme;          // as url_scheme()
  bool has_authority = false;  // "scheme://" follows the scheme
  bool has_user = false;
  bool has_password = false;
  std::string user;      // percent-decoded: every "%XX" but "%00"; any other '%' stays
  std::string password;  // percent-decoded as `user`
  std::string host;      // as written; an IPv6 address keeps its brackets
  bool host_valid = true;  // false: an unclosed '[', text after ']', spaces or control characters
  bool has_port = false;   // a ':' follows the host
  std::string port;        // as written after the ':' (may be empty or not a number)
  std::string location;    // the URL without its user info (and without the '@')
};

ParsedUrl parse_url(std::string_view url);

// `text` with every secret in it replaced by "***": the password of every URL
// ("rtsp://user:secret@host/x" becomes "rtsp://user:***@host/x"), and the value given to
// anything named like a password ("user-pw=secret", "proxy-pw = 'a b'", "?pwd=x&", names
// with the words pw, pwd, pass, passwd, password, passphrase, secret or token). Text without
// secrets is returned unchanged. Used on every URL, error message, pipeline description and
// debug text before kelvo writes it anywhere.
std::string mask_password(std::string_view text);

}  // namespace kelvo

#endif  // KELVO_URL_H_
