// Status texts of MultiGroupTask and of its group records.
#include <algorithm>
#include <string>
#include <vector>

#include "fmt.h"
#include "jsonbuilder.h"
#include "multigrouptask.h"
#include "utf8.h"

namespace utils {

namespace {

// The first n characters of s.
std::string FirstChars(std::string_view s, size_t n) {
  // Steps by whole decoded characters, so a multi-byte one is never cut: for "组a" and n = 1 the
  // result is the 3 bytes of "组". A shorter string comes back whole.
  size_t at = 0;
  for (size_t i = 0; i < n && at < s.size(); i++) at += DecodeRune(s.substr(at)).size;
  return std::string(s.substr(0, at));
}

std::string IdText(const Key& id) { return FirstChars(id.String(), 32); }

}  // namespace

std::string multi_group_task_channel::StatusString() const {
  std::string out = Sprintf("id: %s(%s)\n", IdText(id), id.IsNone() ? std::string() : id.TypeName());
  out += Sprintf("work: %d/%d(max)\n", task_current_work_cnt.load(), work_max_cnt.load());
  out += Sprintf("task: %d (remain), %d(push fail)\n", queue_size.load(), push_err_n.load());
  if (HasLastPushFailTask()) out += Sprintf("last_push_fail_callstack:%s\n", LastPushFailCallStack());
  if (HasLastPushTask()) {
    std::string stack = LastPushCallStack();
    if (!stack.empty()) out += Sprintf("last_push_callstack:%s\n", stack);
  }
  return out;
}

std::string multi_group_task_channel::String() const {
  JSONBuilder b;
  b.ObjectBegin();
  // The separator is added together with the id, so an empty id leaves no stray one before the
  // next field.
  if (std::string idText = IdText(id); !idText.empty()) b.Add("id", idText).Spliter();
  b.Add("current-work-n", task_current_work_cnt.load())
      .Spliter()
      .Add("max-allow-work-n", work_max_cnt.load())
      .Spliter()
      .Add("remain", queue_size.load())
      .Spliter()
      .Add("push-err-n", push_err_n.load());
  b.ObjectEnd();
  return b.Take();
}

std::string MultiGroupTask::StatusString() const {
  std::string out = "状态:";
  out += isTerminated.load() != 0 ? "停止" : "开启";
  out += "\r\n";
  out += Sprintf("组数量:%d\r\n", channel_size.load());
  out += Sprintf("信号组数量:%d, 信号数量:%d\r\n", SignGroupCount(), SignCount());
  out += Sprintf("当前工作纤程:%d (%d->%d)\r\n", worker_num.load(), config_min_work_num.load(),
                 config_max_work_num.load());
  out += Sprintf("当前任务:%d\r\n", taskcnt.load());
  out += Sprintf("任务计数:push:%d, pop:%d, pushfail:%d\r\n", pushcnt.load(), popcnt.load(),
                 pushfailcnt.load());
  out += "尚未执行完成任务组(最多罗列10组):\r\n";
  // Passing false limits the list to groups with queued tasks, so a group whose last task is still
  // running but whose queue is empty is not shown.
  out += DetailsEx(false, 10);
  return out;
}

std::string MultiGroupTask::DetailsEx(bool all, int max) const {
  // The counters move while we sort: order by one reading of them.
  struct Entry {
    ChannelPtr ch;
    int32_t queued;
    bool pushErr;
    bool failTask;
  };
  std::vector<Entry> list;
  RangeChannels([&](const ChannelPtr& ch) {
    int32_t queued = ch->queue_size.load();
    // These copies keep the comparison consistent during the sort; live counters could change
    // between two comparisons, and std::sort needs a stable strict order.
    if (all || queued > 0) list.push_back({ch, queued, ch->push_err_n.load() > 0, ch->HasLastPushFailTask()});
    return true;
  });
  // Groups with waiting tasks come first, then those with push errors, then those with a recorded
  // failed task, then the longer queue. For A (5 queued, no error), B (1 queued, error) and C (0
  // queued, error) the order is B, A, C.
  std::sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) {
    if ((a.queued > 0) != (b.queued > 0)) return a.queued > 0;
    if (a.pushErr != b.pushErr) return a.pushErr;
    if (a.failTask != b.failTask) return a.failTask;
    return a.queued > b.queued;
  });
  std::string out;
  for (size_t i = 0; i < list.size(); i++) {
    // A max of 0 or less means no limit. The cut comes after the sort, so the groups left out are
    // the lowest ranked.
    if (max > 0 && i >= static_cast<size_t>(max)) break;
    if (i > 0) out += "\r\n";
    // Reads the counters afresh, so the printed remainder can differ from the one sorted by, and
    // may even be 0.
    out += list[i].ch->StatusString();
  }
  return out;
}

std::string MultiGroupTask::GroupStatus(const Key& groupid) const {
  ChannelPtr ch = GetChannel(groupid);
  // An unknown group yields the text "NULL", not an empty string.
  return ch ? ch->StatusString() : "NULL";
}

}  // namespace utils
