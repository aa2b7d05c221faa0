// Ordinary lines of the core utilities: a task that could not be posted, a
// worker that could not start, a queue started without a callback, a value
// kind a conversion does not take. They are no crash output, so they never
// go to fd 2, which the fatal redirection points at the dump file: they go
// to the sink once one is set (the program sends them to its logger when
// that is up), else to the process's own standard error
// (WriteProcessStderr: the one saved by the redirection, as it is, never
// waiting for it).
//
// Thread rule: any thread. The sink is a plain function, set during
// start-up; it may be called on any thread and must not write to fd 2.
#pragma once

#include <string_view>

namespace utils {

// text as it is on standard error; the sink gets it without its line end.
void WriteOrdinaryLine(std::string_view text);
// nullptr: back to standard error.
void SetOrdinaryLineSink(void (*sink)(std::string_view line));

}  // namespace utils
