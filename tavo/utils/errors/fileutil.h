// Files and paths: where the program lies, the log directory, path splitting,
// whole-file reads and writes and line reading.
//
// Path splitting treats both "/" and "\" as separators where a path may come
// from a Windows-style configuration (PathBase, ExtractFilePath); paths made
// here are joined with "/".
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"

namespace utils {

inline constexpr std::string_view PathSeparator = "/";
// Relative to the working directory; dump files and log files go here.
inline constexpr std::string_view LogDir = "log/";

inline constexpr uint64_t KB = 1024;
inline constexpr uint64_t MB = KB * 1024;
inline constexpr uint64_t GB = MB * 1024;
inline constexpr uint64_t TB = GB * 1024;

// Bound of every configuration file the program reads (ReadRegularFile).
inline constexpr size_t kConfigFileMaxBytes = 4 * MB;

// The absolute directory of the running program (from /proc/self/exe), no
// trailing separator.
std::pair<std::string, Error> GetCurrentDirectory();
// The same, the error dropped ("" then).
std::string GetExecuteFileDirectory();
// GetExecuteFileDirectory() taken once, at first use.
const std::string& AppDir();
// The program's file name with its extension (base of the first word of the
// command line).
std::string GetExecuteFileName();

// The last element: trailing "/" and "\" dropped, then the text after the
// last "/" or "\"; "" gives ".", separators only give "/".
std::string PathBase(std::string_view path);
// "\" turned into "/", then the directory part, cleaned lexically ("." when
// there is none).
std::string ExtractFilePath(std::string_view path);
// The path without its extension (the text from the last "." that no "/"
// follows).
std::string DeleteFileNameExt(std::string_view path);
// PathBase of the path, without the path's extension: "server" for
// "D:\srv\server.exe", "" for ".hidden".
std::string ExtractFileNameWithOutPathAndExt(std::string_view path);
// Lexical cleaning of a "/" path ("a//b/../c" gives "a/c", "" gives ".").
std::string CleanPath(std::string_view path);

// true when the path can be examined; false without error when it does not
// exist; false and the error otherwise.
std::pair<bool, Error> PathExists(const std::string& path);
bool FileIsExists(const std::string& path);
// Creates the directory and its missing parents (0777); true when it exists
// afterwards as a directory.
bool ForceCreatePath(const std::string& path);
// Creates the directory of a file path when missing.
Error ForceCreateFilePath(const std::string& path);

std::pair<std::string, Error> ReadFile(const std::string& path);
// The whole of a regular file of at most maxBytes. Anything else is refused
// without waiting and without reading on: a FIFO, a device, a directory
// ("open <path>: not a regular file"), a longer file ("read <path>: larger
// than <maxBytes> bytes"). refused, when given, tells those from the other
// errors (a missing or unreadable file).
std::pair<std::string, Error> ReadRegularFile(const std::string& path, size_t maxBytes, bool* refused = nullptr);
// A regular file opened to read (close-on-exec, without waiting: a FIFO, a
// device or a directory is refused, "open <path>: not a regular file"), its
// size at opening in *size when given. The descriptor, or -1 and the error;
// refused as ReadRegularFile tells it.
std::pair<int, Error> OpenRegularFile(const std::string& path, int64_t* size = nullptr, bool* refused = nullptr);
// Bounds of a walk beneath a root: named steps of a path (and directories
// deep), and symbolic links followed, as many as the kernel follows.
inline constexpr size_t kMaxDepthBeneath = 64;
inline constexpr int kMaxLinksBeneath = 40;
// A regular file opened to read beneath the directory rootFd, named by rel
// relative to it ("/"-separated; empty and "." steps skipped, a trailing
// "/" asks for a directory). No name outside rootFd is ever looked up,
// whatever is renamed meanwhile: a symbolic link met is followed only while
// it stays beneath rootFd (a relative target that never climbs above it);
// an absolute target or one that climbs out is refused ("open <rel>:
// outside the root"). More than kMaxDepthBeneath steps or directories deep
// ("File name too long") or kMaxLinksBeneath links ("Too many levels of
// symbolic links") are refused; the walk holds no descriptor but the one
// it returns (openat2 with RESOLVE_BENEATH, or the same walk in user space
// holding one directory at a time). A FIFO, a device or a directory is
// refused ("open <rel>: not a regular file") and *isDir tells a directory,
// when given. Otherwise as OpenRegularFile.
std::pair<int, Error> OpenRegularFileBeneath(int rootFd, std::string_view rel, int64_t* size = nullptr,
                                             bool* refused = nullptr, bool* isDir = nullptr);
namespace detail {
// On: OpenRegularFileBeneath walks in the kernel (switched off by the first
// ENOSYS); tests turn it off to walk in user space.
std::atomic<bool>& OpenBeneathInKernel();
}  // namespace detail
// A file opened to write, made with mode when missing, flags added to
// O_CREAT (e.g. O_WRONLY | O_APPEND): only a regular file is taken, without
// waiting; a FIFO or a device is refused ("open <path>: not a regular
// file"). The descriptor (close-on-exec, blocking), or -1 and the error.
std::pair<int, Error> OpenRegularFileToWrite(const std::string& path, int flags, mode_t mode);
// Creates or truncates the file (0666; a regular file, opened as
// OpenRegularFileToWrite opens it) and writes all bytes; the count written.
std::pair<int64_t, Error> NewFileData(const std::string& path, std::string_view bytes);

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so
// that no file opened later takes a standard stream's number (and is then
// written to, or replaced by a redirection of standard error). Only system
// calls: a program calls it first, before any static set-up.
void OpenClosedStandardFds();

// Writes all of data to the file descriptor in as few writes as it takes
// (short writes and interruptions retried); false when the descriptor
// refuses it.
bool WriteAllFd(int fd, std::string_view data);

// Calls fn(index, line) for each line (without "\n" or "\r\n") until fn says
// false or the input ends; lines longer than 4096 bytes come in pieces. The
// line is valid only during the call. Returns how many lines fn accepted.
using LineFunc = std::function<bool(int64_t index, std::string_view line)>;
std::pair<int64_t, Error> ReadPerLine(std::istream& in, const LineFunc& fn);

// "%.2f TB " ... "%.2f KB " above each unit, else "%d B".
std::string HumanFilesizeU(uint64_t n);

// "op path: reason" for a failed system call (errno).
Error SysError(std::string_view op, std::string_view path, int err);

// A new file beside path ("<path>.<16 random hex digits>.tmp"), made with
// O_EXCL|O_NOFOLLOW so that nothing already at that name (a link
// included) is opened: the descriptor (write-only, close-on-exec) and its
// name in tmp, or -1 and the error.
std::pair<int, Error> CreateFreshFile(const std::string& path, std::string& tmp, mode_t mode = 0666);

}  // namespace utils
