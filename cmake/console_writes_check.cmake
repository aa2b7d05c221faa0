# Writes to standard output or standard error in the program's sources,
# checked:
#   cmake -DSOURCE_DIR=<repository> -P console_writes_check.cmake
# Log lines go through the logger, console trace lines through
# utils::ConsoleTrace (escaped and cut), the core utilities' ordinary lines
# through utils::WriteOrdinaryLine (the logger once it is up). This fails on
# any other printf, puts, fputs, fprintf, perror, putchar, std::cout,
# std::cerr, std::clog, use of stdout or stderr, or write to descriptor 1 or
# 2, outside the files listed below, each a place where the system
# prescribes such a write.
cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "console writes: SOURCE_DIR not given")
endif()

# file|reason
set(allowed
  "tavo/utils/log/logconsolewriter.cpp|the logger's console writer"
  "tavo/utils/log/consoletrace.cpp|the console trace lines of handlers and jobs, escaped and cut (the program sends them to the log)"
  "tavo/utils/log/logger.cpp|the default logger's lines (before the application logger, and from inside its writer task) on standard error, never the fatal dump file"
  "tavo/utils/log/logfilewriter.cpp|the file writer's own diagnostics go to standard error"
  "tavo/utils/errors/panic_guard.cpp|the failure guard reports dumps on standard output and owns the fatal redirection of standard error"
  "tavo/utils/scheduling/timewheel.cpp|the timing wheel's diagnostics (ordinary lines, when asked for standard error) and insertion guard (standard output)"
  "tavo/utils/scheduling/cron.cpp|the cron runner's early-run notice (standard output unless sent elsewhere)"
  "tavo/utils/values/pkginit.cpp|a machine id that cannot be had ends the process (abort), its reason on standard error"
  "tollgate/app/app.cpp|the usage text of a bad command line on standard output"
  "tollgate/app/graceful_stop.cpp|a second stop signal ends the process at once, its line written without the logger, or a stop pipe that cannot be made"
  "tollgate/app/main/main.cpp|failures before the logger exists, on standard error"
  "tollgate/app/main/schema_main.cpp|the schema tool's report on standard output, its usage and errors on standard error"
)
set(allowedFiles)
foreach(_a IN LISTS allowed)
  string(REGEX REPLACE "\\|.*$" "" _f "${_a}")
  list(APPEND allowedFiles "${_f}")
endforeach()

set(patterns
  "(^|[^A-Za-z0-9_])(printf|puts|fputs|fprintf|vprintf|vfprintf|perror|putchar|fputc)[ \t]*\\("
  "std::(cout|cerr|clog)"
  "(^|[^A-Za-z0-9_])(stdout|stderr)([^A-Za-z0-9_]|$)"
  "(STDOUT_FILENO|STDERR_FILENO)"
  "WriteAllFd\\([ \t]*[12][ \t]*,"
  "(^|[^A-Za-z0-9_.>])write\\([ \t]*[12][ \t]*,"
)

set(found "")
foreach(_dir tavo tollgate jexsvalue JexCommonLib)
  file(GLOB_RECURSE _files RELATIVE "${SOURCE_DIR}"
    "${SOURCE_DIR}/${_dir}/*.cpp" "${SOURCE_DIR}/${_dir}/*.h" "${SOURCE_DIR}/${_dir}/*.hpp" "${SOURCE_DIR}/${_dir}/*.c")
  foreach(_f IN LISTS _files)
    if(_f IN_LIST allowedFiles)
      continue()
    endif()
    # One list item a line: a bracket, a semicolon or a backslash of the
    # text would join lines into one item (and hide them) or split one.
    file(READ "${SOURCE_DIR}/${_f}" _text)
    string(REPLACE "\\" "/" _text "${_text}")
    string(REPLACE "[" "<" _text "${_text}")
    string(REPLACE "]" ">" _text "${_text}")
    string(REPLACE ";" "," _text "${_text}")
    string(REPLACE "\n" ";" _lines "${_text}")
    set(_n 0)
    foreach(_line IN LISTS _lines)
      math(EXPR _n "${_n} + 1")
      # Comments are not writes.
      string(REGEX REPLACE "//.*$" "" _code "${_line}")
      string(STRIP "${_code}" _code)
      if(_code STREQUAL "" OR _code MATCHES "^\\*")
        continue()
      endif()
      foreach(_p IN LISTS patterns)
        if(_code MATCHES "${_p}")
          string(APPEND found "  ${_f}:${_n}: ${_code}\n")
          break()
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()

# An entry whose file has gone is stale.
foreach(_f IN LISTS allowedFiles)
  if(NOT EXISTS "${SOURCE_DIR}/${_f}")
    string(APPEND found "  ${_f}: listed as allowed but missing\n")
  endif()
endforeach()

if(found)
  message(FATAL_ERROR "console writes outside the logger and the listed places "
    "(log through GlobalLogger, trace lines through utils::ConsoleTrace):\n${found}")
endif()
message(STATUS "console writes: none outside the listed places")
