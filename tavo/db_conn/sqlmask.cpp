#include "sqlmask.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "consoletrace.h"
#include "dbpool.h"
#include "logger.h"

namespace dbutils {
namespace {

// Cuts at most maxLen bytes at a character boundary ("..." appended) and
// escapes control characters, so the text fits on one log line.
std::string CutForDiagnostics(std::string_view masked, size_t maxLen) {
  size_t keep = masked.size();
  if (keep > maxLen) {
    keep = maxLen;
    while (keep > 0 && (static_cast<unsigned char>(masked[keep]) & 0xC0) == 0x80) --keep;
  }
  std::string out;
  out.reserve(keep + 3);
  utils::AppendLogEscaped(out, masked.substr(0, keep));
  if (keep < masked.size()) out += "...";
  return out;
}

bool WordByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return std::isalnum(b) || c == '_' || b >= 0x80;
}

// Every quoted part of an error text of unknown shape replaced by "?". The
// server quotes the values it shows without escaping them: a quote opens a
// value only where no word goes before it (so "can't" stays), and the value
// runs to the last quote of its kind that no word follows, so that a quote
// inside it (as in "a' b") never ends it early.
std::string MaskQuoted(std::string_view err, size_t maxLen) {
  std::string out;
  out.reserve(std::min(err.size(), maxLen));
  for (size_t i = 0; i < err.size() && out.size() <= maxLen; ++i) {
    const char c = err[i];
    if (c == '`') {
      size_t end = err.find('`', i + 1);
      if (end == std::string_view::npos) end = err.size() - 1;
      out.append(err.substr(i, end - i + 1));
      i = end;
      continue;
    }
    if ((c != '\'' && c != '"') || (i > 0 && WordByte(err[i - 1]))) {
      out += c;
      continue;
    }
    size_t j = err.size();
    for (size_t k = err.size(); k > i + 1; --k) {
      if (err[k - 1] == c && (k == err.size() || !WordByte(err[k]))) {
        j = k - 1;
        break;
      }
    }
    out += c;
    out += '?';
    if (j < err.size()) out += c;
    i = j;
  }
  return out;
}

// Message shapes of the server and the client by error number. In a shape,
// {k} is a name, kept (the shortest text up to what follows); {v} a value,
// masked (the longest text up to what follows, so that quotes inside it do
// not end it early); {n} a number; {w} words of the server (letters, blanks,
// '_', '/'). Text
// after the last slot must end the message.
struct Shape {
  unsigned number;
  std::string_view text;
};
constexpr Shape kShapes[] = {
    {1044, "Access denied for user '{k}'@'{k}' to database '{k}'"},
    {1045, "Access denied for user '{k}'@'{k}' (using password: {w})"},
    // MaskRefusedLogin's forms (connstring.h).
    {1045, "Access denied for user '***'@'{k}' (using password: {w}); the connection string has no ':' between user "
           "and password"},
    {1045, "Access denied for user '***'; the connection string has no ':' between user and password"},
    {1048, "Column '{k}' cannot be null"},
    {1049, "Unknown database '{k}'"},
    {1050, "Table '{k}' already exists"},
    {1051, "Unknown table '{k}'"},
    {1054, "Unknown column '{k}' in '{w}'"},
    {1062, "Duplicate entry '{v}' for key '{k}'"},
    {1064, "{k} to use near '{v}' at line {n}"},
    {1114, "The table '{k}' is full"},
    {1146, "Table '{k}' doesn't exist"},
    {1264, "Out of range value for column '{k}' at row {n}"},
    {1265, "Data truncated for column '{k}' at row {n}"},
    {1292, "Incorrect {w} value: '{v}' for column {k} at row {n}"},
    {1292, "Truncated incorrect {w} value: '{v}'"},
    {1366, "Incorrect {w} value: '{v}' for column {k} at row {n}"},
    {1406, "Data too long for column '{k}' at row {n}"},
    {2002, "Can't connect to server on '{k}' ({n})"},
    {2002, "Can't connect to local server through socket '{k}' ({n})"},
    {2003, "Can't connect to server on '{k}' ({n})"},
    {2005, "Unknown server host '{k}' ({n})"},
    {2013, "Lost connection to server at '{k}', system error: {n}"},
};

bool AllOf(std::string_view s, bool (*ok)(char)) { return !s.empty() && std::all_of(s.begin(), s.end(), ok); }
bool NumberByte(char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '-'; }
bool WordsByte(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == ' ' || c == '_' || c == '/'; }

// msg in the shape, with its values masked; false when it is not.
bool MaskByShape(std::string_view shape, std::string_view msg, std::string& out) {
  size_t at = 0;  // in msg
  while (!shape.empty()) {
    const size_t slot = shape.find('{');
    const std::string_view lit = shape.substr(0, slot);
    if (msg.substr(at, lit.size()) != lit) return false;
    out.append(lit);
    at += lit.size();
    if (slot == std::string_view::npos) return at == msg.size();
    const char kind = shape[slot + 1];
    shape.remove_prefix(slot + 3);
    // What follows the slot: up to the next slot, or the end of the message.
    const std::string_view next = shape.substr(0, shape.find('{'));
    const bool last = next.size() == shape.size();
    size_t end;
    if (last) {
      if (msg.size() < at + next.size() || msg.substr(msg.size() - next.size()) != next) return false;
      end = msg.size() - next.size();
    } else {
      end = kind == 'v' ? msg.rfind(next) : msg.find(next, at);
      if (end == std::string_view::npos || end < at) return false;
    }
    const std::string_view part = msg.substr(at, end - at);
    if ((kind == 'n' && !AllOf(part, NumberByte)) || (kind == 'w' && !AllOf(part, WordsByte))) return false;
    out.append(kind == 'v' ? std::string_view("?") : part);
    at = end;
  }
  return at == msg.size();
}

}  // namespace

std::string MaskSqlForDiagnostics(std::string_view sql, size_t maxLen) {
  std::string out;
  out.reserve(std::min(sql.size(), maxLen));
  for (size_t i = 0; i < sql.size() && out.size() <= maxLen; ++i) {
    char c = sql[i];
    if (c == '`') {
      // A quoted name stays as it is.
      size_t end = sql.find('`', i + 1);
      if (end == std::string_view::npos) end = sql.size() - 1;
      out.append(sql.substr(i, end - i + 1));
      i = end;
      continue;
    }
    if (c != '\'' && c != '"') {
      out += c;
      continue;
    }
    // A literal: backslash escapes and doubled quotes stay inside it.
    size_t j = i + 1;
    for (; j < sql.size(); ++j) {
      if (sql[j] == '\\') {
        ++j;
      } else if (sql[j] == c) {
        if (j + 1 < sql.size() && sql[j + 1] == c) ++j;
        else break;
      }
    }
    out += c;
    out += '?';
    if (j < sql.size()) out += c;
    i = j;
  }
  return CutForDiagnostics(out, maxLen);
}

std::string MaskSqlErrorForDiagnostics(std::string_view err, size_t maxLen) {
  // "Error <number> (<state>): <message>"
  unsigned number = 0;
  size_t msgAt = std::string_view::npos;
  if (err.starts_with("Error ")) {
    auto r = std::from_chars(err.data() + 6, err.data() + err.size(), number);
    const size_t close = err.find("): ");
    if (r.ec == std::errc() && err.substr(r.ptr - err.data(), 2) == " (" && close != std::string_view::npos) {
      msgAt = close + 3;
    }
  }
  if (msgAt != std::string_view::npos) {
    std::string_view msg = err.substr(msgAt);
    // The server the pool names after a network error.
    std::string_view server;
    const size_t note = msg.rfind(kServerNote);
    if (number >= 2000 && note != std::string_view::npos &&
        msg.find_first_of("' ", note + kServerNote.size()) == std::string_view::npos) {
      server = msg.substr(note);
      msg = msg.substr(0, note);
    }
    for (const auto& s : kShapes) {
      if (s.number != number) continue;
      std::string out(err.substr(0, msgAt));
      if (MaskByShape(s.text, msg, out)) return CutForDiagnostics(out.append(server), maxLen);
    }
  }
  return CutForDiagnostics(MaskQuoted(err, maxLen), maxLen);
}

}  // namespace dbutils

namespace dbutils {

void TraceStatement(std::string_view sql) {
  // Cut and escaped already: ConsoleTrace cuts nothing more.
  const std::string masked = MaskSqlForDiagnostics(sql, utils::kConsoleTraceMax);
  utils::ConsoleTrace(masked, true, masked.size());
}

}  // namespace dbutils
