/*
 * Counts and logs the SQL texts that a queue refuses, drops or fails to run, with one shared state
 * per queue. StateOf finds or makes that state in a process-wide map keyed by queue address, and
 * the logging functions then work on it. Per-table counts are added first and the throttle asked
 * afterwards, so texts whose line is held back show up in a later line or in a flush. The map's
 * lock and a state's own lock are taken one after the other here, not nested. Statements and error
 * texts pass through the masking functions before they are logged.
 */
#include "sql_pass_log.h"

#include <cctype>
#include <cstdio>
#include <optional>
#include <random>
#include <tuple>
#include <vector>
#include <unordered_map>

#include "dbconn.h"
#include "default_timewheel.h"
#include "logger.h"
#include "sql_lexer.h"
#include "sql_queues.h"

namespace tollgate::sqltext {

namespace {

// Gives 16 hex digits from a generator seeded once per process. The lock is needed because each
// draw changes the shared generator.
std::string NewWriterId() {
  static std::mutex mu;
  static std::mt19937_64 rng{(uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()};
  std::lock_guard lk(mu);
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}

// Compares control blocks, not addresses, so it also works once a queue has ended. A weak_ptr kept
// in a state holds its control block, so a new queue at the same address compares as different.
// Two empty pointers compare as equal.
bool SameOwner(const std::weak_ptr<SqlTextQueue>& a, const std::weak_ptr<SqlTextQueue>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

// The refused texts the lines gave, by kind.
std::atomic<int64_t> queueFullLogged{0}, tableLogged{0}, droppedLogged{0};

void CountLogged(std::atomic<int64_t>& kind, int64_t n) { kind.fetch_add(n, std::memory_order_relaxed); }

}  // namespace

// The timer lambda captures this, so the state has to stay at one address. The count lambda copies
// owner while refused is being built, so owner must be initialised before refused.
QueueState::QueueState(std::weak_ptr<SqlTextQueue> q, utils::Clock& c, std::shared_ptr<std::mutex> l)
    : owner(std::move(q)),
      clock(&c),
      throttle(kSqlTextLogEvery, &c),
      lane(std::move(l)),
      writer(NewWriterId()),
      refused(utils::CountReport::Make(
          kSqlTextLogEvery, c,
          // Called by Update only, while the state lives.
          [this](utils::Duration delay, std::function<void()> fn) {
            utils::CountReport::AfterFn after;
            {
              // The timer function is copied under mu and called after the lock is released, so it
              // may run fn at once or reach ConfigRefusalTimer without deadlocking on mu.
              std::lock_guard lk(mu);
              after = refusedAfter;
            }
            if (after) after(delay, std::move(fn));
          },
          [w = owner] {
            // The state holds its queue weakly and does not prolong its life; for an ended queue
            // the count reads as 0.
            auto q = w.lock();
            return q ? int64_t{q->PushFailCnt()} : int64_t{0};
          },
          [](const std::string& datasourceId, int64_t since, int64_t total) {
            CountLogged(queueFullLogged, since);
            utils::GlobalLogger()->WarnTypef("SQL", "SQL队列[%s]已满,%d条SQL被拒绝丢弃(累计%d条)", datasourceId, since,
                                             total);
          })) {
  // With any other clock refusedAfter stays empty, and no delayed line is scheduled until
  // ConfigRefusalTimer sets a function.
  if (clock == &utils::SystemClock::Instance()) {
    refusedAfter = [](utils::Duration delay, std::function<void()> fn) {
      utils::AfterExecute(utils::Key(std::string("sqltext-refused")), delay, std::move(fn));
    };
  }
}

namespace {

// The states of the queues, by address.
struct States {
  std::mutex mu;
  std::unordered_map<const SqlTextQueue*, std::shared_ptr<QueueState>> of;  // under mu
};

States& TheStates() {
  // Never deleted, so the map can still be used while other static objects are being destroyed at
  // exit.
  static auto* s = new States;
  return *s;
}

}  // namespace

// The same queue and clock give the same state on each call. Another clock replaces it with one
// whose counts start at zero but which shares the old lane, so callers holding either state still
// lock the same mutex. A replaced state lives on while someone holds it.
std::shared_ptr<QueueState> StateOf(SqlTextQueue& queue, utils::Clock& clock) {
  auto& mu = TheStates().mu;
  auto* states = &TheStates().of;
  const std::weak_ptr<SqlTextQueue> self = queue.weak_from_this();
  std::lock_guard lk(mu);
  auto& slot = (*states)[&queue];
  std::shared_ptr<std::mutex> lane;
  if (slot && SameOwner(slot->owner, self)) {
    if (slot->clock == &clock) return slot;
    lane = slot->lane;  // another clock starts the log afresh, not the lane
  }
  // A queue made anew at the address of an ended one starts afresh; the
  // entries of ended queues go.
  if (!lane) lane = std::make_shared<std::mutex>();
  // The slot must be filled before the sweep below, which dereferences each entry and would meet a
  // null in a newly added one. The reference stays valid because erasing from an unordered_map
  // affects only the erased elements.
  slot = std::make_shared<QueueState>(self, clock, std::move(lane));
  std::erase_if(*states, [](const auto& e) {
    const auto& w = e.second->owner;
    // A queue not owned by a shared_ptr has an empty weak_ptr, which also reports expired, so its
    // entry is kept rather than taken for an ended queue.
    return SameOwner(w, std::weak_ptr<SqlTextQueue>()) ? false : w.expired();
  });
  return slot;
}

// The function belongs to the state for this clock; a later StateOf with another clock makes a new
// state without it.
void ConfigRefusalTimer(SqlTextQueue& queue, utils::Clock& clock, utils::CountReport::AfterFn after) {
  auto qs = StateOf(queue, clock);
  std::lock_guard lk(qs->mu);
  qs->refusedAfter = std::move(after);
}

void ReportRefusedPushes(SqlTextQueue&, const std::string& datasourceId, QueueState& qs) {
  qs.refused->Update(datasourceId);
}

// The counters cover all queues of the process and are read one by one, so the three values need
// not come from the same instant.
SqlTextRefusals RefusalsLogged() {
  return {queueFullLogged.load(std::memory_order_relaxed), tableLogged.load(std::memory_order_relaxed),
          droppedLogged.load(std::memory_order_relaxed)};
}

int64_t FlushRefusedPushes(SqlTextQueue& queue, const std::string& datasourceId) {
  std::shared_ptr<QueueState> qs;
  {
    // Looks up without comparing clocks, so a flush does not replace a state that runs on another
    // clock. The lock ends with this block because StateOf takes the same non-recursive mutex.
    std::lock_guard lk(TheStates().mu);
    auto it = TheStates().of.find(&queue);
    if (it != TheStates().of.end() && SameOwner(it->second->owner, queue.weak_from_this())) qs = it->second;
  }
  // No pass yet: a fresh state, whose line gives the whole count.
  if (!qs) qs = StateOf(queue, utils::SystemClock::Instance());
  return qs->refused->Flush(datasourceId);
}

int64_t TextsInPass(SqlTextQueue& queue) {
  std::lock_guard lk(TheStates().mu);
  auto it = TheStates().of.find(&queue);
  if (it == TheStates().of.end() || !SameOwner(it->second->owner, queue.weak_from_this())) return 0;
  return it->second->inPass.load();
}

bool DatabaseGone(const utils::Error& err) {
  const unsigned n = dbutils::DbErrorNumber(err);
  // 1153: the server closes the connection after a packet over its limit.
  return dbutils::IsNetworkError(err) || n == 1927 || n == 1053 || n == 1153;
}

// Builds a throttle key under which statements differing only in their numbers fall together. If
// neither parser accepts the text, numbers in the masked text become question marks: "id=42 AND
// t1.x=3.5" gives "id=? AND t1.x=?", the 1 in t1 staying because it follows a letter.
std::string StatementShape(std::string_view sql) {
  if (auto ins = ParseInsert(sql)) return std::string(ins->head) + std::string(ins->tail.substr(0, 64));
  if (auto up = ParseKeyedUpdate(sql)) return "UPDATE " + up->shape;
  std::string masked = dbutils::MaskSqlForDiagnostics(sql, 160);
  std::string out;
  out.reserve(masked.size());
  for (size_t i = 0; i < masked.size(); i++) {
    const char ch = masked[i];
    const bool digit = ch >= '0' && ch <= '9';
    // The cast is needed because isalnum is undefined for negative char values, such as bytes of
    // UTF-8 text.
    const bool inName = i > 0 && (std::isalnum(static_cast<unsigned char>(masked[i - 1])) || masked[i - 1] == '_');
    if (digit && !inName) {
      // One mark stands for the whole number, so 7 and 12345 give the same shape.
      out += '?';
      while (i + 1 < masked.size() && ((masked[i + 1] >= '0' && masked[i + 1] <= '9') || masked[i + 1] == '.')) i++;
      continue;
    }
    out += ch;
  }
  return out;
}

// Without a state there is no throttle, and each failure is logged.
void LogFailure(const std::string& sql, const utils::Error& err, QueueState* qs) {
  std::string suffix;
  if (qs) {
    const std::string number = std::to_string(dbutils::DbErrorNumber(err));
    // A lost connection is keyed by error number alone, since it would fail any statement; keyed
    // by shape, one outage would give a line per kind of statement.
    auto held = qs->throttle.Allow(DatabaseGone(err) ? "fail:" + number : "fail:" + number + ":" + StatementShape(sql));
    if (!held) return;
    suffix = utils::HeldBackSuffix(*held);
  }
  utils::GlobalLogger()->WarnTypef("SQL", "SQL(%s)执行异常:%s%s", dbutils::MaskSqlForDiagnostics(sql),
                                   dbutils::MaskSqlErrorForDiagnostics(err.Text()), suffix);
}

// Not throttled: each dropped text gets its own line, with the byte count of the unmasked text.
void DropText(SqlTextQueue& queue, const std::string& datasourceId, const std::string& sql,
              const utils::Error& err, QueueState& qs) {
  // Logged here, so not again in the "queue full" line: counted and marked
  // reported in one step.
  qs.refused->CountAsReported(1, [&queue] { queue.CountRefused(1); });
  CountLogged(droppedLogged, 1);
  utils::GlobalLogger()->WarnTypef("SQL", "SQL队列[%s]丢弃一条SQL(%d字节):SQL(%s):%s", datasourceId,
                                   static_cast<int64_t>(sql.size()), dbutils::MaskSqlForDiagnostics(sql),
                                   dbutils::MaskSqlErrorForDiagnostics(err.Text()));
}

namespace {

void LogTableRefusals(const std::string& datasourceId, const std::string& table, int64_t since, int64_t total,
                      const std::string& suffix) {
  CountLogged(tableLogged, since);
  utils::GlobalLogger()->WarnTypef("SQL", "SQL队列[%s]表%s等待写入的SQL已达上限%d条,%d条新SQL被拒绝丢弃(累计%d条)%s",
                                   datasourceId, table, kSqlTextTableWaitMax, since, total, suffix);
}

// The counts of table not yet on a line: (since, total), marked given.
std::pair<int64_t, int64_t> Due(std::map<std::string, int64_t>& counted, std::map<std::string, int64_t>& logged,
                                const std::string& table) {
  // With 12 counted and 5 already logged this gives (7, 12) and sets logged to 12; a repeat gives
  // (0, 12). The caller must hold the state's mu. A table not seen before starts at 0 in both
  // maps.
  const int64_t total = counted[table];
  const int64_t since = total - logged[table];
  logged[table] = total;
  return {since, total};
}

// Unlike StateOf this creates nothing and ignores the clock, so asking about a queue without a
// state leaves the map unchanged.
std::shared_ptr<QueueState> ExistingState(SqlTextQueue& queue) {
  std::lock_guard lk(TheStates().mu);
  auto it = TheStates().of.find(&queue);
  if (it != TheStates().of.end() && SameOwner(it->second->owner, queue.weak_from_this())) return it->second;
  return nullptr;
}

}  // namespace

namespace {

using TableCounts = std::map<std::string, int64_t> QueueState::*;

// A per-table line due: the texts since the last line, all of them, and
// the held-back suffix.
struct TableLine {
  int64_t since = 0, total = 0;
  std::string suffix;
};

// n texts of table counted as refused pushes (not in the "queue full"
// line) and in qs.*counted; a line of kind is due at most once per
// kSqlTextLogEvery and table, its count marked given in qs.*logged.
std::optional<TableLine> CountForTable(SqlTextQueue& queue, QueueState& qs, TableCounts counted, TableCounts logged,
                                       const std::string& kind, const std::string& table, int64_t n) {
  qs.refused->CountAsReported(n, [&queue, n] { queue.CountRefused(static_cast<int32_t>(n)); });
  {
    std::lock_guard lk(qs.mu);
    (qs.*counted)[table] += n;
  }
  // Asked after counting, so held-back texts are not lost. Four calls with n = 1, of which the
  // second and third are held back, give lines with (1, 1) and then (3, 4).
  auto held = qs.throttle.Allow(kind + ":" + table);
  if (!held) return std::nullopt;
  TableLine line;
  line.suffix = utils::HeldBackSuffix(*held);
  // The lock was free while the throttle was asked, so the line may include texts another thread
  // has just added. Reading and marking under one lock puts each text on one line only.
  std::lock_guard lk(qs.mu);
  std::tie(line.since, line.total) = Due(qs.*counted, qs.*logged, table);
  return line;
}

void LogRightDrops(const std::string& datasourceId, const std::string& table, int64_t since, int64_t total,
                   const std::string& detail, const std::string& suffix) {
  CountLogged(droppedLogged, since);
  utils::GlobalLogger()->WarnTypef("SQL", "SQL队列[%s]表%s缺少写入权限,%d条SQL被丢弃(累计%d条)%s;请检查账号对该表的INSERT/UPDATE/DELETE权限%s",
                                   datasourceId, table.empty() ? std::string("未知") : table, since, total, detail, suffix);
}

}  // namespace

void RefuseWaiting(SqlTextQueue& queue, const std::string& datasourceId, const std::string& table, int64_t n,
                   QueueState& qs) {
  if (auto line = CountForTable(queue, qs, &QueueState::tableRefused, &QueueState::tableLogged, "tablewait", table, n))
    LogTableRefusals(datasourceId, table, line->since, line->total, line->suffix);
}

// The statement and error shown are those of the call that got its line through; the count beside
// them may also cover earlier, different texts.
void DropForRight(SqlTextQueue& queue, const std::string& datasourceId, const std::string& table, int64_t n,
                  const std::string& sql, const utils::Error& err, QueueState& qs) {
  if (n <= 0) return;
  if (auto line = CountForTable(queue, qs, &QueueState::rightDropped, &QueueState::rightLogged, "rightdrop", table, n))
    LogRightDrops(datasourceId, table, line->since, line->total,
                  ":SQL(" + dbutils::MaskSqlForDiagnostics(sql) + "):" + dbutils::MaskSqlErrorForDiagnostics(err.Text()),
                  line->suffix);
}

// Gives the counts still held back, bypassing the throttle, and returns how many texts that was
// over both kinds. A second call with nothing new returns 0. Lines are collected under the lock
// and written after it is released.
int64_t FlushTableRefusals(SqlTextQueue& queue, const std::string& datasourceId) {
  auto qs = ExistingState(queue);
  if (!qs) return 0;
  std::vector<std::tuple<std::string, int64_t, int64_t>> due, drops;
  {
    std::lock_guard lk(qs->mu);
    for (const auto& kv : qs->tableRefused) {
      // Safe during the iteration: the key is already in tableRefused, so Due only adds to the
      // other map.
      auto [since, total] = Due(qs->tableRefused, qs->tableLogged, kv.first);
      if (since > 0) due.emplace_back(kv.first, since, total);
    }
    for (const auto& kv : qs->rightDropped) {
      auto [since, total] = Due(qs->rightDropped, qs->rightLogged, kv.first);
      if (since > 0) drops.emplace_back(kv.first, since, total);
    }
  }
  int64_t n = 0;
  for (const auto& [table, since, total] : due) {
    LogTableRefusals(datasourceId, table, since, total, "");
    n += since;
  }
  for (const auto& [table, since, total] : drops) {
    LogRightDrops(datasourceId, table, since, total, "", "");
    n += since;
  }
  return n;
}

// Totals since the state was made, logged or not, in table name order, such as "a:3,b:1". Texts
// dropped for a missing right are not included.
std::string TableRefusalsText(SqlTextQueue& queue) {
  auto qs = ExistingState(queue);
  std::string out;
  if (!qs) return out;
  std::lock_guard lk(qs->mu);
  for (const auto& [table, n] : qs->tableRefused) out += (out.empty() ? "" : ",") + table + ":" + std::to_string(n);
  return out;
}

void LogMarkTableFault(const std::string& datasourceId, const utils::Error& err, QueueState& qs) {
  auto held = qs.throttle.Allow("marktable");
  if (!held) return;
  utils::GlobalLogger()->WarnTypef("SQL", "SQL队列[%s]标记表sqltext_pass_mark不可用:%s;请运行tollgate-schema建表%s", datasourceId,
                                   dbutils::MaskSqlErrorForDiagnostics(err.Text()), utils::HeldBackSuffix(*held));
}

void LogWriteRefused(const std::string& datasourceId, const utils::Error& err, QueueState& qs,
                     const std::string& table) {
  // Each table has its own key, so a line about one table does not hold back those about others or
  // about the whole database. No refusal counter changes here, as the texts stay queued.
  auto held = qs.throttle.Allow(table.empty() ? std::string("refused") : "refused:" + table);
  if (!held) return;
  if (!table.empty()) {
    utils::GlobalLogger()->WarnTypef("SQL",
                                     "SQL队列[%s]数据库拒绝写入表%s,该表的SQL留在队列中稍后重试,其他表照常写入:%s;"
                                     "请检查表是否已满、磁盘空间、账号对该表的INSERT/UPDATE/DELETE权限%s",
                                     datasourceId, table, dbutils::MaskSqlErrorForDiagnostics(err.Text()),
                                     utils::HeldBackSuffix(*held));
    return;
  }
  utils::GlobalLogger()->WarnTypef("SQL",
                                   "SQL队列[%s]数据库拒绝写入,SQL留在队列中稍后重试:%s;请检查数据库是否只读(read_only)或未就绪、"
                                   "账号的INSERT/UPDATE/DELETE权限、磁盘空间%s",
                                   datasourceId, dbutils::MaskSqlErrorForDiagnostics(err.Text()), utils::HeldBackSuffix(*held));
}

}  // namespace tollgate::sqltext
