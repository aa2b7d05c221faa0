/*
 * Puts request values into SQL text without letting them change its structure. FillTemplate copies
 * a template, tracks which quote it is inside, and replaces each $name$ the lookup knows: escaped
 * inside quotes, as it stands when marked trusted, and otherwise only if BareRequestValue accepts
 * it. CheckedOrderBy does the same job for sort lists, which it rebuilds from checked names and
 * directions. Both validators write their result anew and return none for input that does not fit.
 */
#include "sqltemplate.h"

#include <cctype>
#include <vector>

#include "fmt.h"
#include "strutil.h"

namespace PrjHttpServ {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Plain decimals only: "-12" and "3.50" pass, while "", "+1", ".5", "5." and "1e5" do not.
bool IsNumber(std::string_view v) {
  size_t i = 0;
  if (i < v.size() && v[i] == '-') ++i;
  const size_t digits = i;
  while (i < v.size() && IsDigit(v[i])) ++i;
  if (i == digits) return false;
  if (i < v.size() && v[i] == '.') {
    const size_t frac = ++i;
    while (i < v.size() && IsDigit(v[i])) ++i;
    if (i == frac) return false;
  }
  return i == v.size();
}

void SkipBlanks(std::string_view v, size_t& i) {
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
}

// Inside '...' and "..." the quote and the backslash doubled; inside `...`
// the backquote doubled.
std::string EscapeQuoted(std::string_view v, char quote) {
  if (quote == '\'') return utils::EscapeSQLStr(v);
  std::string out;
  out.reserve(v.size() + 8);
  for (char c : v) {
    // The quote is doubled in either case, the backslash only inside double quotes, as it escapes
    // nothing inside backquotes.
    if (c == quote || (quote == '"' && c == '\\')) out += c;
    out += c;
  }
  return out;
}

bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

// Accepts an empty text, one number, or a comma-separated list of single-quoted strings. Each
// string is decoded and quoted again, so 'it''s' , 'b' comes back as two freshly escaped items
// joined by a bare comma.
std::optional<std::string> BareRequestValue(std::string_view v) {
  if (v.empty() || IsNumber(v)) return std::string(v);
  std::string out;
  size_t i = 0;
  for (;;) {
    SkipBlanks(v, i);
    if (i >= v.size() || v[i] != '\'') return std::nullopt;
    ++i;
    std::string content;
    bool closed = false;
    while (i < v.size()) {
      const char c = v[i];
      // A backslash yields the next character literally, so \' does not end the string and \n
      // becomes the letter n.
      if (c == '\\' && i + 1 < v.size()) {
        content += v[i + 1];
        i += 2;
      } else if (c == '\'' && i + 1 < v.size() && v[i + 1] == '\'') {
        content += '\'';
        i += 2;
      } else if (c == '\'') {
        ++i;
        closed = true;
        break;
      } else {
        content += c;
        ++i;
      }
    }
    if (!closed) return std::nullopt;
    if (!out.empty()) out += ',';
    out += '\'' + utils::EscapeSQLStr(content) + '\'';
    SkipBlanks(v, i);
    if (i == v.size()) return out;
    if (v[i] != ',') return std::nullopt;
    // After a comma the loop demands another quoted string, so a trailing comma is refused.
    ++i;
  }
}

std::pair<std::string, utils::Error> FillTemplate(std::string_view tmpl, const PlaceLookup& lookup) {
  std::string out;
  out.reserve(tmpl.size() + 32);
  char quote = 0;  // the quote the template is inside of, 0 outside
  size_t i = 0;
  while (i < tmpl.size()) {
    const char c = tmpl[i];
    if (quote != 0) {
      // An escape pair is copied whole, so \' does not close the quote and \$ starts no
      // placeholder.
      if (c == '\\' && quote != '`' && i + 1 < tmpl.size()) {
        out.append(tmpl.substr(i, 2));
        i += 2;
        continue;
      }
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    }
    if (c == '$') {
      const size_t end = tmpl.find('$', i + 1);
      if (end != std::string_view::npos) {
        const std::string_view name = tmpl.substr(i + 1, end - i - 1);
        if (auto val = lookup(name)) {
          if (quote != 0) {
            out += EscapeQuoted(val->text, quote);
          } else if (val->trusted) {
            out += val->text;
          } else if (auto bare = BareRequestValue(val->text)) {
            out += *bare;
          } else {
            return {std::string(), utils::Errorf("参数[%s]的值不合法: 引号外的占位符只接受数字或引号括起的值列表",
                                                 std::string(name))};
          }
          // Scanning resumes behind the placeholder, so quotes or dollar signs in the inserted
          // value are never read as template text.
          i = end + 1;
          continue;
        }
      }
    }
    // A $ without a known name is copied as is and the scan moves one character. In "$a$b$" with
    // only b known, "$a" stays and $b$ is filled.
    out += c;
    ++i;
  }
  return {std::move(out), utils::Error()};
}

// Turns "t.name desc, id" into `t`.`name` DESC,`id`. An empty list or a trailing comma gives none,
// because a name must follow.
std::optional<std::string> CheckedOrderBy(std::string_view orderby) {
  std::string out;
  size_t i = 0;
  for (;;) {
    SkipBlanks(orderby, i);
    std::vector<std::string> parts;
    for (;;) {
      const size_t b = i;
      while (i < orderby.size() && IsNameChar(orderby[i])) ++i;
      if (i == b) return std::nullopt;
      parts.emplace_back(orderby.substr(b, i - b));
      if (i < orderby.size() && orderby[i] == '.' && parts.size() == 1) {
        ++i;
        continue;
      }
      break;
    }
    if (!out.empty()) out += ',';
    for (size_t p = 0; p < parts.size(); ++p) {
      if (p > 0) out += '.';
      out += '`' + parts[p] + '`';
    }
    const size_t afterName = i;
    SkipBlanks(orderby, i);
    if (i < orderby.size() && orderby[i] != ',') {
      // Something other than a blank or comma touches the name, such as a bracket or the second
      // dot of "a.b.c".
      if (i == afterName) return std::nullopt;
      const size_t b = i;
      while (i < orderby.size() && std::isalpha(static_cast<unsigned char>(orderby[i]))) ++i;
      std::string dir(orderby.substr(b, i - b));
      for (auto& ch : dir) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (dir != "ASC" && dir != "DESC") return std::nullopt;
      out += ' ' + dir;
      SkipBlanks(orderby, i);
    }
    if (i == orderby.size()) return out;
    if (orderby[i] != ',') return std::nullopt;
    ++i;
  }
}

}  // namespace PrjHttpServ
