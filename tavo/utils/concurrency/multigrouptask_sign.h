// Sign groups of MultiGroupTask: registrations (id, callback) collected in
// named groups and triggered together. A trigger is one task of the pool
// under the sign group's id; Execute runs the group's callbacks one after
// another and refuses (-1) while another Execute of the group is running,
// warning (an ordinary line, ordinary_lines.h) once that one has run for more
// than 10 s.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "clock.h"
#include "key.h"
#include "multigrouptask.h"
#include "syncmap.h"
#include "timeutil.h"

namespace utils {

class SignRecPool;

// One registration. Records come from a process-wide pool.
struct MultiGroupTaskSignRec : std::enable_shared_from_this<MultiGroupTaskSignRec> {
  Key id;
  Key groupid;
  MultiGroupTask::SignFunc cb;
  SignRecPool* ownerPool = nullptr;
  std::atomic<int32_t> releaseflag{0};  // 1 while in use

  // Hands the record back to its pool; a second release is a Panic
  // ("[BUG]多次归还").
  void Release();
};

// The process-wide pool of sign records (bounded, thread-safe).
class SignRecPool {
 public:
  static SignRecPool& Instance();
  std::shared_ptr<MultiGroupTaskSignRec> Get();
  void Put(std::shared_ptr<MultiGroupTaskSignRec> rec);
  size_t IdleCount() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<MultiGroupTaskSignRec>> idle_;
};

class MultiGroupTaskSignGroup {
 public:
  MultiGroupTaskSignGroup(Key groupid, const Clock& clock) : groupid(std::move(groupid)), clock_(clock) {}

  // True when rec's id was not in the group and now is.
  bool Add(const std::shared_ptr<MultiGroupTaskSignRec>& rec);
  void Remove(const Key& id);
  int Count() const;
  // Runs every callback with rec's Args; the number run, or -1 while
  // another Execute of this group runs.
  int Execute(MultiGroupTaskRec& rec);

  const Key groupid;
  SyncMap<Key, std::shared_ptr<MultiGroupTaskSignRec>> list;
  std::atomic<int32_t> dispflag{0};  // 1 while Execute runs

  Time LastDispTime() const;
  std::string LastDispStr() const;

 private:
  const Clock& clock_;
  mutable std::mutex mu_;  // lastdisp_t, lastdispstr
  Time lastdisp_t;
  std::string lastdispstr;
};

}  // namespace utils
