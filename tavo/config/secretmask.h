// URLs and connection strings as messages show them: every log line and
// error text that shows one passes it through MaskConnString (or, for a
// longer text holding some, MaskConnStrings); no caller prints one raw.
//
// A URL ("scheme://…") is parsed (RFC 3986) and shown by its scheme, host,
// port and path; its user-info is masked whole, and every value of its
// query, of its path parameters (";k=v" in a segment) and of its fragment
// is masked. A URL that does not parse is masked whole.
//
// A connection string (user:password@tcp(host:port)/db?k=v) is shown with
// everything from the first ':' of its credentials up to the last '@'
// masked; credentials without ':' are masked whole (they may be a password
// whose ':' is missing). Masking never depends on the characters of a
// password: it may hold blanks, quotes, ':' and '@'.
//
// Thread rule: free functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace PrjConf {

// A URL, masked; "***" when it does not parse as "scheme://authority…":
//   "ws://u:p@h:1/x;k=v?token=t&a=#f" -> "ws://***@h:1/x;k=***?token=***&a=#***".
std::string MaskUrl(std::string_view url);

// One connection string, URL or other single text, masked:
//   "u:pw@tcp(h)/db" -> "u:***@tcp(h)/db", "kit@PW@tcp(h)/db" -> "***@tcp(h)/db",
//   "kit;PW@tcp(h)/db" -> "***@tcp(h)/db", "ws://…" -> MaskUrl.
// Any other text holding '@', '?', '#' or ';' (a URL without its scheme,
// such as "u:P@host/ws?t=T") is masked whole; a text holding none of them
// is shown as it is.
std::string MaskConnString(std::string_view value);
// A JSON text (whole or cut) with every string in it, member names too,
// masked as MaskConnString masks one.
std::string MaskConnStringsInJSON(std::string_view json);
// Any other text: each URL in it ("scheme://" up to a blank, a quote or a
// character that no URL holds, and past the text's last '@' when one
// follows; a closing bracket or quote that matches the one before it left
// out) masked as MaskUrl masks one; in the rest,
// from its first ':' up to its last '@' replaced by "***" (from its start
// when it holds no ':' before that '@' but another '@').
std::string MaskConnStrings(std::string_view text);

}  // namespace PrjConf
