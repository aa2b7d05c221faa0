// Stateless text routines: escapes for SQL, JSON and URLs, hex
// dumps, splitting and cutting, case-insensitive lookup, random keys and
// UTF-8 trimming. Texts are UTF-8; escapes walk them by code point, an
// invalid byte counting as U+FFFD. Safe to call from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace utils {

// The text ready to stand between single quotes in SQL (' and \ doubled).
std::string EscapeSQLStr(std::string_view s);
// The text ready to stand between double quotes in JSON; non-ASCII kept.
std::string EscapeJsonStrSimple(std::string_view s);
// As EscapeJsonStrSimple, but everything beyond ASCII as \uXXXX (upper-case
// hex; beyond U+FFFF as a surrogate pair).
std::string EscapeJsonStr(std::string_view s);
// Appending forms of the two JSON escapes.
void AppendEscapeJsonStrSimple(std::string& out, std::string_view s);
void AppendEscapeJsonStr(std::string& out, std::string_view s);

// Two upper-case hex digits per byte.
std::string Binary2Hex(std::string_view bytes);
// Each byte as two upper-case hex digits followed by sep; only the first n
// bytes when n > 0.
std::string BufToHexStr(std::string_view bytes, int n, std::string_view sep);

// Calls fn(index, part) for every part of s between the separators sep1 and
// sep2. fn returning false stops the walk; the text from the refused part's
// start to the end is then handed over once more. A trailing remainder is
// always handed over (its result ignored). Returns the number of calls.
int RangeStringSep2(std::string_view s, const std::function<bool(int, std::string_view)>& fn,
                    char32_t sep1, char32_t sep2);

using RunePredicate = std::function<bool(char32_t)>;

// Cuts s at the first character pred accepts: (prefix, rest). Inclusive mode
// keeps that character at the end of the prefix, else it begins the rest.
// Nothing accepted (or, not inclusive, the first character accepted) gives
// an empty prefix and the whole text. Both parts are slices of s.
std::pair<std::string, std::string> CutPrefixFunc(std::string_view s, bool inclusive,
                                                  const RunePredicate& pred);
// As CutPrefixFunc, at the (n+1)-th accepted character.
std::pair<std::string, std::string> CutNPrefixFunc(std::string_view s, int n, bool inclusive,
                                                   const RunePredicate& pred);
std::pair<std::string, std::string> CutPrefixByRune(std::string_view s, int n, bool inclusive,
                                                    char32_t r);

// Splits at the first sep: (before, after); without sep (s, ""). An empty
// sep splits after the first character.
std::pair<std::string, std::string> Split2Str(std::string_view s, std::string_view sep);

// Lower-cases by the Unicode simple case rules (C.UTF-8 locale).
std::string UnicodeLower(std::string_view s);
// s without blanks, carriage returns, line feeds and tabs at both ends.
std::string Trim(std::string_view s);
// Equal under simple Unicode case folding (a rune and its upper and lower
// forms are one; invalid bytes read as U+FFFD).
bool EqualFold(std::string_view a, std::string_view b);
// Index of the first entry equal to s ignoring case, or -1.
int StrIndexIgnoreCase(std::string_view s, const std::vector<std::string>& list);

// n characters drawn uniformly from 0-9A-Z (process-wide generator).
std::string RandKeyString(int n);

// Percent-encodes s for the URL part named by mode: 1 path, 2 user
// information, 3 query component (blank as +), 4 fragment; any other mode
// escapes every reserved character.
std::string EscapeExUrl(std::string_view s, int mode);
inline std::string EscapeUrl(std::string_view s) { return EscapeExUrl(s, 1); }

// The valid UTF-8 characters of bytes, in order, invalid bytes skipped, cut
// before the first character that would pass limit bytes.
std::string TrimUtf8Buf(std::string_view bytes, size_t limit);

}  // namespace utils
