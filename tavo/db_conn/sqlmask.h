// Statement and error texts as log lines and diagnostics pages show them:
// values of statements masked, names kept, control characters escaped, long
// texts cut.
#pragma once

#include <string>
#include <string_view>

namespace dbutils {

// A statement text: the contents of '...' and "..." literals replaced by
// "?", at most maxLen bytes (cut at a character boundary, "..." appended),
// control characters escaped as utils::LogText does (quoted names from a
// request may hold them).
std::string MaskSqlForDiagnostics(std::string_view sql, size_t maxLen = 512);

// Prints a statement before it runs, as a console trace line
// (utils::ConsoleTrace) of MaskSqlForDiagnostics(sql, kConsoleTraceMax):
// every statement text that reaches standard output goes through here.
// Any thread.
void TraceStatement(std::string_view sql);

// The error text of a failed statement or connection, cut and escaped the
// same way. Errors of a known number and message shape keep the names they
// quote (column, table, database, key, user, host, port, socket) and lose
// the values (a duplicate entry, an incorrect value, the statement text
// after "near"). Any other text has every quoted part replaced by "?"
// (apostrophes inside words, as in "doesn't", kept).
std::string MaskSqlErrorForDiagnostics(std::string_view err, size_t maxLen = 512);

}  // namespace dbutils
