// The failures a piece of work met on its thread: a request's handler, a
// job's run. The database layer and the queues note every failed statement
// and every refused push here, so the frame that runs the work (the route
// wrappers, the job frames) answers or records the failure even when the
// code that met it did not pass it on.
//
// A FailureScope is the frame's: made on the work's thread before the work
// and read after it. Notes made while no scope is open go nowhere. Scopes
// nest: a note goes to the innermost scope only.
//
// Thread rule: thread-local; a scope belongs to the thread that made it
// and is read and ended there.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace utils {

// What kind of failure was met, for the frame's reply.
enum class FailureKind {
  kDatabase,  // a statement, or the connection for it, failed
  kRefused,   // a queue refused a push (full, or the program stopping)
};

class FailureScope {
 public:
  FailureScope();
  ~FailureScope();
  FailureScope(const FailureScope&) = delete;
  FailureScope& operator=(const FailureScope&) = delete;

  bool Failed() const { return failed_; }
  // The first failure noted (its kind and error).
  FailureKind Kind() const { return kind_; }
  const Error& First() const { return first_; }
  int Count() const { return count_; }
  // Forgets what was noted: for work that met a failure it expected and
  // answered itself (a missing table it then made, say).
  void Clear();

  // This thread's innermost scope, or nullptr.
  static FailureScope* Current();

 private:
  friend void NoteFailure(FailureKind kind, const Error& err);
  FailureScope* outer_;
  bool failed_ = false;
  FailureKind kind_ = FailureKind::kDatabase;
  Error first_;
  int count_ = 0;
};

// Notes err (nothing when empty) in this thread's innermost scope, if any.
void NoteFailure(FailureKind kind, const Error& err);

}  // namespace utils
