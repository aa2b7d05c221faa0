/*
 * Keeps the open failure scopes of a thread as a chain through outer_; scopes must end in the
 * reverse order of their making.
 */
#include "failure_note.h"

namespace utils {
namespace {

thread_local FailureScope* current = nullptr;

}  // namespace

FailureScope::FailureScope() : outer_(current) { current = this; }

FailureScope::~FailureScope() { current = outer_; }

void FailureScope::Clear() {
  failed_ = false;
  kind_ = FailureKind::kDatabase;
  first_ = Error();
  count_ = 0;
}

FailureScope* FailureScope::Current() { return current; }

void NoteFailure(FailureKind kind, const Error& err) {
  FailureScope* s = current;
  if (!s || !err) return;
  ++s->count_;
  // Later failures are only counted; kind and error stay the first one's.
  if (s->failed_) return;
  s->failed_ = true;
  s->kind_ = kind;
  s->first_ = err;
}

}  // namespace utils
