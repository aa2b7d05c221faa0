// The app unit: start-up and wiring, the only unit that knows every
// subsystem (the SQL-text queues' workers, the job table, main).
//
// The start-up sequence of the program (RunApp, which main() calls): the
// configuration (unknown settings named, app_settings.h), the data sources,
// the queues' workers, the registries, the collector, the jobs and the HTTP
// server, in that order; then the stop (graceful_stop.h).
#pragma once

#include <string>
#include <vector>

namespace tollgate {

// The start-up sequence: everything from StartProj to the end of serving.
// args[0] is the program path as given. buildStamp is the 14-digit build
// time, version the project's version and commit ("1.0.0 (commit abc1234)"),
// printed alone on standard output for "--version". Returns the exit
// status: 0 after a stop signal (graceful_stop.h), or after "--version",
// 1 without an application configuration or for a setting or file refused
// (a data-source file that does not parse or lacks "main" or "logs", an
// address setting that is no URL, a missing certificate), 2 for an unknown
// option (after
// the usage text on standard output, since standard error goes to the dump
// file), 3 when the server could not listen or stopped serving, 4 without a
// listen address ("http.addr"). Whenever the queues ran, what they hold is
// written before it returns (within the drain bound).
int RunApp(const std::vector<std::string>& args, const std::string& buildStamp, const std::string& version);

// "appname" and "approot" of a program path: its last component (trailing
// separators ignored) and the absolute directory.
std::string AppNameOf(const std::string& programPath);
std::string AppRootOf(const std::string& programPath);

}  // namespace tollgate
