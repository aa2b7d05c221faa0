/*
 * Runs SQL on MySQL sessions through the C client library. A DBPool holds at most one session: its
 * statement calls first pass through Ready, which connects on demand and applies a changed lock
 * wait, then go to RunText or, with arguments, to RunPrepared. Results come back as stored rows,
 * or one row at a time through a RowSink. A failure reaches AfterError, which drops a dead session
 * and, inside a transaction, marks it lost until Commit, Rollback or Close. A ConnSource shares
 * idle sessions between pools under its own mutex; Close resets a session before giving it back.
 */
#include "dbpool.h"

#include <mysql.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "conncut.h"
#include "dbtime.h"

namespace dbutils {
namespace {

// The assignments bounding both lock waits of a session: a row lock
// (innodb_lock_wait_timeout) and a table held by another client, a global
// read lock or a backup lock (lock_wait_timeout, a day by default).
std::string LockWaitAssignments(int sec) {
  const std::string n = std::to_string(sec);
  // LEAST against the global value means the wait is only ever lowered: with sec 10, a global 50
  // gives 10 and a global 5 stays 5. Comparing with the session's value instead would make a
  // lowered wait stick, since a later, higher sec could not raise it again.
  return "innodb_lock_wait_timeout = LEAST(@@GLOBAL.innodb_lock_wait_timeout, " + n +
         "), lock_wait_timeout = LEAST(@@GLOBAL.lock_wait_timeout, " + n + ")";
}

// The session never runs with NO_BACKSLASH_ESCAPES, whatever the server's
// default mode is, and waits for a lock at most lockWait seconds.
std::string InitCommand(int lockWait) {
  // The added commas let REPLACE match a whole mode name wherever it stands:
  // "A,NO_BACKSLASH_ESCAPES,B" becomes ",A,NO_BACKSLASH_ESCAPES,B,", then ",A,B,", and TRIM leaves
  // "A,B". With that mode on, a backslash in a literal would be an ordinary character, and text
  // escaped with backslashes would be read differently.
  return "SET SESSION sql_mode = TRIM(BOTH ',' FROM REPLACE(CONCAT(',', @@SESSION.sql_mode, ','), "
         "',NO_BACKSLASH_ESCAPES,', ',')), " +
         LockWaitAssignments(lockWait);
}

std::string LockWaitStatement(int sec) { return "SET SESSION " + LockWaitAssignments(sec); }

}  // namespace

// Trailing semicolons and spaces are cut because the text ends up inside parentheses: "SELECT 1 ;
// " shrinks from 11 to 8 characters. The newline before the closing parenthesis ends a trailing
// "-- comment", which would otherwise swallow it.
std::string ReadOnlyText(std::string_view sql) {
  size_t end = sql.size();
  while (end > 0 && (sql[end - 1] == ';' || std::isspace(static_cast<unsigned char>(sql[end - 1])))) end--;
  std::string out;
  out.reserve(end + 40);
  out.append(kReadOnlyPrefix).append(sql.substr(0, end)).append("\n)");
  return out;
}

namespace {

// ReadPrepared asks this both when it binds a column and when it reads the value back, so both
// steps use the same 64-bit member of Scalar.
bool IsIntType(int t) {
  return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_LONG || t == MYSQL_TYPE_INT24 ||
         t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_YEAR;
}

// The leading "Error <number>" is what DbErrorNumber parses; with another form the number reads as
// 0 and a lost connection is no longer recognised by it.
utils::Error StmtError(MYSQL_STMT* st) {
  return utils::Errorf("Error %d (%s): %s", mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st));
}

// unique_ptr skips its deleter for a null pointer, so a failed init or a statement without a
// result set needs no special case in the early returns.
struct StmtCloser {
  void operator()(MYSQL_STMT* st) const { mysql_stmt_close(st); }
};
struct ResFreer {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};

}  // namespace

ConnSource::ConnSource(ConnConfig cfg, size_t maxIdle) : cfg_(std::move(cfg)), maxIdle_(maxIdle) {}

ConnSource::~ConnSource() { Retire(); }

size_t ConnSource::IdleCount() const {
  std::lock_guard lk(mu_);
  return idle_.size();
}

void ConnSource::Retire() {
  // The flag is set before the lock is taken, and Give looks at it again under the lock. So a
  // session given back meanwhile is either in the list swapped out here or is closed by Give
  // itself; none stays behind.
  retired_.store(true);
  std::vector<Idle> drop;
  {
    std::lock_guard lk(mu_);
    drop.swap(idle_);
  }
  // Closed outside the lock, because mysql_close talks to the server and would hold up the other
  // users of the source.
  for (auto& i : drop) mysql_close(i.my);
}

void ConnSource::SetLossObserver(LossObserver fn) {
  // Kept behind a shared pointer so that ReportLoss can go on using an observer that is replaced
  // during its call. A replaced observer may therefore still be running after this returns. An
  // empty function removes the observer.
  auto obs = fn ? std::make_shared<const LossObserver>(std::move(fn)) : nullptr;
  std::lock_guard lk(mu_);
  lossObserver_ = std::move(obs);
}

bool ConnSource::HasLossObserver() const {
  std::lock_guard lk(mu_);
  return lossObserver_ != nullptr;
}

void ConnSource::ReportLoss(const ConnLoss& loss) const {
  std::shared_ptr<const LossObserver> obs;
  {
    std::lock_guard lk(mu_);
    obs = lossObserver_;
  }
  // Called without the lock held, so an observer may use the source, for instance IdleCount,
  // without a deadlock.
  if (obs) (*obs)(loss);
}

// The lock wait is a third of the read timeout, capped at most: 30 s with a cap of 50 gives 10, 20
// s gives 6. The server can then report a lock timeout (1205) before the client's read gives up,
// which would cost the whole connection. A read timeout of 0 sets no such bound.
int LockWaitFor(const ConnConfig& cfg, int most) {
  if (cfg.readTimeoutSec == 0) return most;
  return std::min(static_cast<int>(cfg.readTimeoutSec / 3), most);
}

// Returns an idle session that answered a ping, or nullptr when none is left, and then the caller
// opens a new one. The caller owns what it gets. Taking from the back reuses the most recently
// returned session, so surplus ones age at the front and get dropped.
MYSQL* ConnSource::Take() {
  for (;;) {
    Idle got{};
    std::vector<Idle> stale;
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lk(mu_);
      // The oldest ones first: those idle too long are closed.
      size_t keep = 0;
      while (keep < idle_.size() && now - idle_[keep].since > kIdleDropAfter) ++keep;
      // Give appends with the current time under the lock, so the list is ordered by age and the
      // expired sessions form a prefix. With idle times of 9, 7 and 2 minutes and a limit of 5,
      // keep ends at 2 and the first two go.
      stale.assign(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(keep));
      idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(keep));
      if (!idle_.empty()) {
        got = idle_.back();
        idle_.pop_back();
      }
    }
    for (auto& i : stale) mysql_close(i.my);
    if (got.my == nullptr) return nullptr;
    // Registered before the ping, so that the ping already runs on a session known to the stop's
    // cut. One that cannot be registered is closed and the next idle one is tried.
    if (!NoteInUse(got.my)) {
      mysql_close(got.my);
      continue;
    }
    // A session the server closed while it lay idle is found here, instead of failing the caller's
    // first statement.
    if (mysql_ping(got.my) != 0) {
      ForgetInUse(got.my);
      mysql_close(got.my);
      continue;
    }
    reused_.fetch_add(1);
    return got.my;
  }
}

// Takes ownership in every case: the session is kept or closed, and the caller must not touch it
// again. It must arrive already reset, since Take hands it out after no more than a ping.
void ConnSource::Give(MYSQL* my) {
  if (my == nullptr) return;
  ForgetInUse(my);
  if (!retired_.load()) {
    std::lock_guard lk(mu_);
    // The second look at the flag, now under the lock, pairs with Retire: without it a session
    // could be added after Retire had emptied the list.
    if (!retired_.load() && idle_.size() < maxIdle_) {
      idle_.push_back(Idle{my, std::chrono::steady_clock::now()});
      return;
    }
  }
  mysql_close(my);
}

DBPool::DBPool(ConnConfig cfg) : cfg_(std::move(cfg)) {}

// The configuration is read from source before the pointer is moved away. Members are initialised
// in declaration order, so cfg_ has to stay declared ahead of source_.
DBPool::DBPool(ConnSourcePtr source) : cfg_(source->Config()), source_(std::move(source)) {}

DBPool::~DBPool() { Close(); }

// Reads the error from the handle, so my_ must be set and this must run before AfterError, which
// may close it.
utils::Error DBPool::ClientError() {
  return NoteServer(utils::Errorf("Error %d (%s): %s", mysql_errno(my_), mysql_sqlstate(my_), mysql_error(my_)));
}

// Adds the address to network errors only, at the end, so the number in front stays readable for
// DbErrorNumber. Host "db1" and port 3306 give ", server db1:3306"; an IPv6 host such as "::1" is
// bracketed, "[::1]:3306", to keep its colons apart from the port.
utils::Error DBPool::NoteServer(utils::Error err) const {
  if (!IsNetworkError(err)) return err;
  std::string text(err.Text());
  text += kServerNote;
  if (cfg_.unixSocket) {
    text += cfg_.socket;
  } else {
    const bool v6 = cfg_.host.find(':') != std::string::npos;
    text += v6 ? "[" + cfg_.host + "]" : cfg_.host;
    text += ":" + std::to_string(cfg_.port);
  }
  return utils::NewError(std::move(text));
}

// On success my_ holds a session with the standard settings, reused or new. On failure my_ is null
// again, so the next Ready makes a fresh attempt.
utils::Error DBPool::Connect() {
  if (source_) {
    my_ = source_->Take();
    if (my_ != nullptr) return {};
  }
  // Number 2003 puts this among the network errors, so callers treat it as transient and not as a
  // fault of their statement.
  if (ConnectsCut()) return utils::NewError("Error 2003 (HY000): connections cut at the program's stop");
  my_ = mysql_init(nullptr);
  if (!my_) return utils::NewError("Error 2008 (HY000): MySQL client ran out of memory");
  // Set explicitly because the library otherwise takes the host name "localhost" to mean the Unix
  // socket, even when TCP is configured.
  unsigned proto = cfg_.unixSocket ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  mysql_optionsv(my_, MYSQL_OPT_PROTOCOL, &proto);
  mysql_optionsv(my_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  const std::string init = InitCommand(LockWait());
  mysql_optionsv(my_, MYSQL_INIT_COMMAND, init.c_str());
  unsigned noInfile = 0;
  // Turns off LOAD DATA LOCAL, so the server cannot ask this client for a local file.
  mysql_optionsv(my_, MYSQL_OPT_LOCAL_INFILE, &noInfile);
  const unsigned connectFor = ConnectTimeoutSec(cfg_.connectTimeoutSec);
  mysql_optionsv(my_, MYSQL_OPT_CONNECT_TIMEOUT, &connectFor);
  if (cfg_.readTimeoutSec) mysql_optionsv(my_, MYSQL_OPT_READ_TIMEOUT, &cfg_.readTimeoutSec);
  if (cfg_.writeTimeoutSec) mysql_optionsv(my_, MYSQL_OPT_WRITE_TIMEOUT, &cfg_.writeTimeoutSec);
  const char* host = cfg_.unixSocket ? nullptr : cfg_.host.c_str();
  const char* sock = cfg_.unixSocket ? cfg_.socket.c_str() : nullptr;
  const char* db = cfg_.dbname.empty() ? nullptr : cfg_.dbname.c_str();
  // A stop's cut ends the connect too.
  const ConnectWatch watch(my_);
  // Flags 0: no multi-statements.
  if (!mysql_real_connect(my_, host, cfg_.user.c_str(), cfg_.password.c_str(), db, cfg_.unixSocket ? 0 : cfg_.port,
                          sock, 0)) {
    // The error text is built before mysql_close, which frees the handle it is read from.
    utils::Error err = MaskRefusedLogin(cfg_, ClientError());
    mysql_close(my_);
    my_ = nullptr;
    // Only failing to reach the server counts as a loss; a refused login (1045) does not. The
    // report is empty because no session existed yet.
    if (source_ && IsNetworkError(err)) source_->ReportLoss(ConnLoss{});
    return err;
  }
  KeepAlive(my_);
  // An unregistered session is given up even though it works, because a stop could not cut it.
  if (!NoteInUse(my_)) {
    mysql_close(my_);
    my_ = nullptr;
    if (source_) source_->ReportLoss(ConnLoss{});
    return NoteServer(utils::NewError("Error 2004 (HY000): no file number to spare to hold the connection for a cut"));
  }
  if (source_) source_->NoteOpened();
  return {};
}

// A peer that vanished without closing (a cut link, a server host gone)
// ends a TCP connection within about a minute, instead of a read that
// waits for ever; a slow statement of a live server is not limited.
void DBPool::KeepAlive(MYSQL* my) {
  const my_socket fd = mysql_get_socket(my);
  if (fd < 0) return;
  // An idle dead peer is noticed after 30 s plus 3 probes 10 s apart, 60 s in all. Keepalive
  // probes do not cover data already sent and unacknowledged, so TCP_USER_TIMEOUT sets the same 60
  // s for that.
  int on = 1, idle = 30, interval = 10, count = 3;
  unsigned userTimeoutMs = 60000;  // unacknowledged data
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family == AF_UNIX) return;
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
}

utils::Error DBPool::Ready() {
  // After a transaction lost its session, each call gets the original error until Commit, Rollback
  // or Close. Reconnecting here would run the rest of the transaction's statements outside it,
  // each committed on its own.
  if (txLost_) return lostErr_;
  if (!my_) {
    if (auto err = Connect()) return err;
    // -1 stands for the standard wait, which a new session has from its init command and a reused
    // one from its reset.
    sessionLockWait_ = -1;
  }
  usedAt_ = std::chrono::steady_clock::now();
  // The SET is sent only when the wanted wait differs from the session's. After LowerLockWait(2)
  // the next call sends 2 once; after LowerLockWait(-1) the one after that restores the standard
  // wait.
  if (sessionLockWait_ != lockWait_) {
    const std::string sql = LockWaitStatement(lockWait_ < 0 ? LockWait() : lockWait_);
    if (mysql_real_query(my_, sql.data(), sql.size()) != 0) {
      utils::Error err = ClientError();
      AfterError(err);
      return err;
    }
    // Recorded only after the server accepted it, so a failed change is tried again at the next
    // call.
    sessionLockWait_ = lockWait_;
  }
  return {};
}

// Only notes the wish; Ready sends it. With a standard wait of 10, 3 is kept as 3, while 10, 20 or
// a negative value become -1, the standard, so the wait is never raised above it.
void DBPool::LowerLockWait(int sec) { lockWait_ = sec < 0 || sec >= LockWait() ? -1 : sec; }

void DBPool::AfterError(const utils::Error& err) {
  // The library ends a connection it found broken inside the failing call,
  // whatever error it then reports: a handle without its socket is lost too.
  if (!my_ || (!IsConnectionEnded(err) && mysql_get_socket(my_) >= 0)) return;
  // Collected before the close, since the thread id is read from the handle and inTx_ tells the
  // observer whether a transaction went down with it.
  const ConnLoss loss{static_cast<uint64_t>(mysql_thread_id(my_)), inTx_, usedAt_};
  ForgetInUse(my_);
  mysql_close(my_);
  my_ = nullptr;
  sessionLockWait_ = -1;
  if (inTx_) {
    txLost_ = true;
    lostErr_ = err;
  }
  if (source_) source_->ReportLoss(loss);
}

utils::Error DBPool::StmtFailure(MYSQL_STMT* st) {
  // A statement's call that met a broken connection may leave its own error
  // empty and report on the connection instead.
  return mysql_stmt_errno(st) != 0 ? NoteServer(StmtError(st)) : ClientError();
}

// The Read* calls free every result and statement they made before they
// return; a connection they found lost is closed only after that, so
// nothing touches a lost handle or a result of it.
std::pair<RowsPtr, utils::Error> DBPool::RunText(std::string_view sql, bool wantRows, ExecResult* res,
                                                 size_t keepRows, size_t* total, const RowSink* sink) {
  usedAt_ = std::chrono::steady_clock::now();
  auto out = ReadText(sql, wantRows, res, keepRows, total, sink);
  if (out.second) AfterError(out.second);
  return out;
}

std::pair<RowsPtr, utils::Error> DBPool::RunPrepared(std::string_view sql, const SqlArgs& args, bool wantRows,
                                                     ExecResult* res, const RowSink* sink) {
  usedAt_ = std::chrono::steady_clock::now();
  auto out = ReadPrepared(sql, args, wantRows, res, sink);
  if (out.second) AfterError(out.second);
  return out;
}

std::pair<RowsPtr, utils::Error> DBPool::ReadText(std::string_view sql, bool wantRows, ExecResult* res,
                                                  size_t keepRows, size_t* total, const RowSink* sink) {
  if (mysql_real_query(my_, sql.data(), sql.size()) != 0) return {nullptr, ClientError()};
  // A streamed result keeps the connection busy until its last row is read, so the loop below runs
  // to the end even when no more rows are wanted. Otherwise the next statement would fail as out
  // of sync.
  const bool streamed = total != nullptr || sink != nullptr;
  const RowFn* each = sink != nullptr ? sink->each : nullptr;
  std::unique_ptr<MYSQL_RES, ResFreer> r(streamed ? mysql_use_result(my_) : mysql_store_result(my_));
  auto rows = std::make_unique<Rows>();
  if (!r) {
    // A missing result is an error only if the statement should have returned columns; with none
    // it was an INSERT, a SET or the like and succeeded.
    if (mysql_field_count(my_) != 0) return {nullptr, ClientError()};
    if (res) {
      res->rowsAffected = static_cast<int64_t>(mysql_affected_rows(my_));
      res->lastInsertId = static_cast<int64_t>(mysql_insert_id(my_));
    }
    return {wantRows ? std::move(rows) : nullptr, utils::Error()};
  }
  if (!wantRows) return {nullptr, utils::Error()};
  unsigned n = mysql_num_fields(r.get());
  MYSQL_FIELD* f = mysql_fetch_fields(r.get());
  for (unsigned i = 0; i < n; ++i) {
    // Character set 63 is MySQL's "binary"; it tells BLOB from TEXT, which share a type code.
    rows->cols_.push_back(ColumnInfo{std::string(f[i].name, f[i].name_length), static_cast<int>(f[i].type),
                                     (f[i].flags & UNSIGNED_FLAG) != 0, f[i].charsetnr == 63});
  }
  if (!streamed) rows->rows_.reserve(mysql_num_rows(r.get()));
  std::vector<bool> timeCols;
  RawRow raw;
  if (sink != nullptr && sink->raw != nullptr && cfg_.parseTime) {
    timeCols.resize(n);
    for (unsigned i = 0; i < n; ++i) timeCols[i] = IsTimeType(rows->cols_[i].type);
    raw.timeCols_ = &timeCols;
  }
  raw.loc_ = &cfg_.loc;
  raw.n_ = n;
  if (sink != nullptr && sink->cols != nullptr && !(*sink->cols)(rows->cols_)) keepRows = 0;
  size_t seen = 0;
  while (MYSQL_ROW row = mysql_fetch_row(r.get())) {
    // Rows past keepRows are counted but not converted. With keepRows 2 and 5 rows, two are kept
    // and seen ends at 5. A sink that returns false sets keepRows to the rows seen so far, which
    // ends the handing out in the same way.
    if (seen++ >= keepRows) continue;
    unsigned long* len = mysql_fetch_lengths(r.get());
    if (sink != nullptr && sink->raw != nullptr) {
      // The raw row points into the library's buffers, which the next fetch overwrites, so the
      // callback must copy what it wants to keep.
      raw.vals_ = row;
      raw.lens_ = len;
      if (!(*sink->raw)(raw)) keepRows = seen;
      continue;
    }
    std::vector<DbValue> vals(n);
    for (unsigned i = 0; i < n; ++i) {
      // A null pointer is SQL NULL and leaves the default DbValue; an empty string has a pointer
      // and length 0. Lengths are used throughout because values may contain zero bytes.
      if (!row[i]) continue;
      std::string_view text(row[i], len[i]);
      if (cfg_.parseTime && IsTimeType(rows->cols_[i].type)) vals[i] = TextToTime(text, cfg_.loc);
      else vals[i] = std::string(text);
    }
    if (each != nullptr) {
      if (!(*each)(vals)) keepRows = seen;
      continue;
    }
    rows->rows_.push_back(std::move(vals));
  }
  if (streamed) {
    if (total != nullptr) *total = seen;
    // While streaming, mysql_fetch_row returns null both at the end and on a failure; only the
    // error number tells them apart. After a failure total holds the rows seen until then.
    if (mysql_errno(my_) != 0) return {nullptr, ClientError()};
  }
  return {std::move(rows), utils::Error()};
}

std::pair<RowsPtr, utils::Error> DBPool::ReadPrepared(std::string_view sql, const SqlArgs& args, bool wantRows,
                                                      ExecResult* res, const RowSink* sink) {
  std::unique_ptr<MYSQL_STMT, StmtCloser> st(mysql_stmt_init(my_));
  if (!st) return {nullptr, ClientError()};
  auto fail = [&]() -> std::pair<RowsPtr, utils::Error> { return {nullptr, StmtFailure(st.get())}; };
  if (mysql_stmt_prepare(st.get(), sql.data(), sql.size()) != 0) return fail();
  // Checked before binding, because the library reads as many binds as the statement has
  // parameters and would run past a shorter array. The text carries no error number, so AfterError
  // does not take it for a lost connection.
  if (mysql_stmt_param_count(st.get()) != args.size()) {
    return {nullptr, utils::Errorf("sql: expected %d arguments, got %d", mysql_stmt_param_count(st.get()),
                                   args.size())};
  }

  union Scalar {
    signed char b;
    long long i;
    unsigned long long u;
    double d;
  };
  // The binds hold pointers into scalars, times and the caller's strings. The vectors are sized
  // once and must not grow, and all of it has to live until the execute is done.
  std::vector<MYSQL_BIND> pb(args.size());
  std::vector<Scalar> scalars(args.size());
  std::vector<MYSQL_TIME> times(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& b = pb[i];
    std::memset(&b, 0, sizeof b);
    const SqlArg& a = args[i];
    if (std::holds_alternative<std::monostate>(a)) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (auto* v = std::get_if<bool>(&a)) {
      scalars[i].b = *v ? 1 : 0;
      b.buffer_type = MYSQL_TYPE_TINY;
      b.buffer = &scalars[i].b;
    } else if (auto* v = std::get_if<int64_t>(&a)) {
      scalars[i].i = *v;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &scalars[i].i;
    } else if (auto* v = std::get_if<uint64_t>(&a)) {
      scalars[i].u = *v;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.is_unsigned = 1;
      b.buffer = &scalars[i].u;
    } else if (auto* v = std::get_if<double>(&a)) {
      scalars[i].d = *v;
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &scalars[i].d;
    } else if (auto* v = std::get_if<std::string>(&a)) {
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(v->data());
      b.buffer_length = v->size();
    } else if (auto* v = std::get_if<utils::Time>(&a)) {
      MYSQL_TIME& t = times[i];
      std::memset(&t, 0, sizeof t);
      t.time_type = MYSQL_TIMESTAMP_DATETIME;
      // A zero Time keeps the cleared fields and goes out as 0000-00-00 00:00:00. Others are
      // converted to the configured zone first, and the fraction is cut to microseconds: 123456789
      // ns becomes 123456.
      if (!v->IsZero()) {
        utils::CivilTime c = v->In(cfg_.loc).Civil();
        t.year = static_cast<unsigned>(c.year);
        t.month = static_cast<unsigned>(c.month);
        t.day = static_cast<unsigned>(c.day);
        t.hour = static_cast<unsigned>(c.hour);
        t.minute = static_cast<unsigned>(c.minute);
        t.second = static_cast<unsigned>(c.second);
        t.second_part = static_cast<unsigned long>(c.nanosecond / 1000);
      }
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &t;
    }
  }
  if (!pb.empty() && mysql_stmt_bind_param(st.get(), pb.data()) != 0) return fail();
  if (mysql_stmt_execute(st.get()) != 0) return fail();

  std::unique_ptr<MYSQL_RES, ResFreer> meta(mysql_stmt_result_metadata(st.get()));
  auto rows = std::make_unique<Rows>();
  if (!meta) {
    if (res) {
      res->rowsAffected = static_cast<int64_t>(mysql_stmt_affected_rows(st.get()));
      res->lastInsertId = static_cast<int64_t>(mysql_stmt_insert_id(st.get()));
    }
    return {wantRows ? std::move(rows) : nullptr, utils::Error()};
  }
  // Streamed, the rows are read from the server one at a time: the length
  // of the longest value is not known, so a longer value than its buffer is
  // fetched again in full.
  const bool streamed = sink != nullptr;
  if (!streamed) {
    // Must be set before the result is stored; otherwise max_length stays 0 and the buffers sized
    // from it below would be too short.
    my_bool updateMax = 1;
    mysql_stmt_attr_set(st.get(), STMT_ATTR_UPDATE_MAX_LENGTH, &updateMax);
    if (mysql_stmt_store_result(st.get()) != 0) return fail();
  }
  if (!wantRows) return {nullptr, utils::Error()};
  constexpr size_t kStreamedBuf = 4096;

  unsigned n = mysql_num_fields(meta.get());
  MYSQL_FIELD* f = mysql_fetch_fields(meta.get());
  std::vector<MYSQL_BIND> rb(n);
  std::vector<Scalar> num(n);
  std::vector<float> flt(n);
  std::vector<MYSQL_TIME> tms(n);
  std::vector<std::string> bufs(n);
  std::vector<unsigned long> lens(n);
  std::vector<my_bool> nulls(n);
  std::vector<my_bool> cut(n);
  for (unsigned i = 0; i < n; ++i) {
    int type = static_cast<int>(f[i].type);
    rows->cols_.push_back(ColumnInfo{std::string(f[i].name, f[i].name_length), type,
                                     (f[i].flags & UNSIGNED_FLAG) != 0, f[i].charsetnr == 63});
    MYSQL_BIND& b = rb[i];
    std::memset(&b, 0, sizeof b);
    b.length = &lens[i];
    b.is_null = &nulls[i];
    if (IsIntType(type)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.is_unsigned = (f[i].flags & UNSIGNED_FLAG) ? 1 : 0;
      b.buffer = &num[i].i;
    } else if (type == MYSQL_TYPE_FLOAT) {
      b.buffer_type = MYSQL_TYPE_FLOAT;
      b.buffer = &flt[i];
    } else if (type == MYSQL_TYPE_DOUBLE) {
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &num[i].d;
    } else if (IsTimeType(type) || type == MYSQL_TYPE_TIME) {
      b.buffer_type = static_cast<enum_field_types>(type == MYSQL_TYPE_NEWDATE ? MYSQL_TYPE_DATE : type);
      b.buffer = &tms[i];
    } else {
      // Streamed, a declared length of 5 gives 16 bytes, 20 gives 20 and 65535 gives 4096, so wide
      // columns do not reserve their full size. Stored, the longest value is known; the extra byte
      // keeps the buffer non-empty when all values are empty.
      bufs[i].resize(streamed ? std::clamp<size_t>(f[i].length, 16, kStreamedBuf) : f[i].max_length + 1);
      b.error = &cut[i];
      b.buffer_type = MYSQL_TYPE_BLOB;
      b.buffer = bufs[i].data();
      b.buffer_length = bufs[i].size();
    }
  }
  if (n && mysql_stmt_bind_result(st.get(), rb.data()) != 0) return fail();
  bool taking = true;
  if (streamed && sink->cols != nullptr) taking = (*sink->cols)(rows->cols_);
  if (!streamed) rows->rows_.reserve(mysql_stmt_num_rows(st.get()));
  std::vector<DbValue> vals(n);
  std::string longer;
  for (;;) {
    int rc = mysql_stmt_fetch(st.get());
    if (rc == MYSQL_NO_DATA) break;
    // 1 is a real failure. MYSQL_DATA_TRUNCATED still delivers a row and is dealt with per column
    // below.
    if (rc == 1) return fail();
    // The rest is read to its end after the sink said stop.
    if (!taking) continue;
    // vals is reused between rows and may have been moved away by push_back or the callback, so
    // its size is restored. The reset also matters for NULL columns, which are skipped below and
    // would otherwise show the previous row's value.
    if (vals.size() != n) vals.assign(n, DbValue{});
    else std::fill(vals.begin(), vals.end(), DbValue{});
    for (unsigned i = 0; i < n; ++i) {
      if (nulls[i]) continue;
      const ColumnInfo& c = rows->cols_[i];
      if (IsIntType(c.type)) {
        if (c.isUnsigned) vals[i] = static_cast<uint64_t>(num[i].u);
        else vals[i] = static_cast<int64_t>(num[i].i);
      } else if (c.type == MYSQL_TYPE_FLOAT) {
        vals[i] = flt[i];
      } else if (c.type == MYSQL_TYPE_DOUBLE) {
        vals[i] = num[i].d;
      } else if (IsTimeType(c.type) || c.type == MYSQL_TYPE_TIME) {
        vals[i] = MysqlTimeValue(tms[i], c.type, cfg_.parseTime, cfg_.loc);
      } else {
        // A 10000-byte value in a 4096-byte buffer reports length 10000, so it is fetched again
        // from offset 0 into longer. The changed bind is a copy; rb keeps serving the next rows.
        if (rc == MYSQL_DATA_TRUNCATED && cut[i] && lens[i] > bufs[i].size()) {
          longer.resize(lens[i]);
          MYSQL_BIND whole = rb[i];
          unsigned long got = 0;
          whole.buffer = longer.data();
          whole.buffer_length = longer.size();
          whole.length = &got;
          whole.error = nullptr;
          if (mysql_stmt_fetch_column(st.get(), &whole, i, 0) != 0) return fail();
          vals[i] = std::string(longer.data(), std::min<size_t>(got, longer.size()));
        } else {
          vals[i] = std::string(bufs[i].data(), std::min<size_t>(lens[i], bufs[i].size()));
        }
      }
    }
    if (streamed) {
      if (sink->each != nullptr && !(*sink->each)(vals)) taking = false;
      continue;
    }
    rows->rows_.push_back(std::move(vals));
  }
  return {std::move(rows), utils::Error()};
}

std::pair<RowsPtr, utils::Error> DBPool::Query(std::string_view sql, const SqlArgs& args) {
  return Fetch(ReadOnlyText(sql), args);
}

std::pair<RowsPtr, utils::Error> DBPool::Fetch(std::string_view sql, const SqlArgs& args) {
  if (auto err = Ready()) return {nullptr, err};
  // The two paths differ in value types: without arguments the text protocol delivers numbers as
  // strings, so a count of 5 is "5", while a prepared statement delivers it as an int64_t or
  // uint64_t.
  return args.empty() ? RunText(sql, true, nullptr) : RunPrepared(sql, args, true, nullptr);
}

std::pair<RowsPtr, utils::Error> DBPool::QueryUpTo(std::string_view sql, size_t keepRows, size_t* total) {
  if (auto err = Ready()) return {nullptr, err};
  return RunText(ReadOnlyText(sql), true, nullptr, keepRows, total);
}

utils::Error DBPool::QueryEach(std::string_view sql, const RowFn& fn, size_t* total) {
  if (auto err = Ready()) return err;
  // The sink only points at the caller's functions, which is enough because they are called before
  // RunText returns.
  const RowSink sink{&fn, nullptr, nullptr};
  return RunText(ReadOnlyText(sql), true, nullptr, SIZE_MAX, total, &sink).second;
}

utils::Error DBPool::QueryEach(std::string_view sql, const SqlArgs& args, const ColumnsFn& cols, const RowFn& fn) {
  if (auto err = Ready()) return err;
  const RowSink sink{&fn, &cols, nullptr};
  const std::string text = ReadOnlyText(sql);
  if (args.empty()) return RunText(text, true, nullptr, SIZE_MAX, nullptr, &sink).second;
  return RunPrepared(text, args, true, nullptr, &sink).second;
}

utils::Error DBPool::QueryRaw(std::string_view sql, const ColumnsFn& cols, const RawRowFn& fn, size_t* total) {
  if (auto err = Ready()) return err;
  const RowSink sink{nullptr, &cols, &fn};
  return RunText(ReadOnlyText(sql), true, nullptr, SIZE_MAX, total, &sink).second;
}

std::pair<ExecResult, utils::Error> DBPool::Exec(std::string_view sql, const SqlArgs& args) {
  ExecResult res;
  if (auto err = Ready()) return {res, err};
  auto [rows, err] = args.empty() ? RunText(sql, false, &res) : RunPrepared(sql, args, false, &res);
  return {res, err};
}

utils::Error DBPool::Ping() {
  // Ready may open the connection here, and after a lost transaction it returns that loss, so no
  // ping is sent.
  if (auto err = Ready()) return err;
  if (mysql_ping(my_) != 0) {
    utils::Error err = ClientError();
    AfterError(err);
    return err;
  }
  return {};
}

uint64_t DBPool::SessionId() const { return my_ ? static_cast<uint64_t>(mysql_thread_id(my_)) : 0; }

utils::Error DBPool::Begin(bool repeatableRead) {
  if (inTx_) return utils::NewError("sql: a transaction is already open");
  if (auto err = Ready()) return err;
  if (repeatableRead) {
    // Without SESSION the level holds for the next transaction only, so this must come directly
    // before START TRANSACTION and leaves later transactions as they were.
    if (auto err = RunText("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ", false, nullptr).second) return err;
  }
  auto [rows, err] = RunText("START TRANSACTION", false, nullptr);
  // Set only once the server accepted the start. A session lost during START TRANSACTION thus
  // marks no transaction as lost, and the next call simply reconnects.
  if (!err) inTx_ = true;
  return err;
}

utils::Error DBPool::Commit() {
  if (!inTx_) return utils::NewError("sql: no transaction is open");
  utils::Error err;
  // A lost transaction reports the error that ended it, so the caller does not take its work for
  // committed.
  if (txLost_) err = lostErr_;
  else if (my_) err = RunText("COMMIT", false, nullptr).second;
  // Cleared after the COMMIT and whatever its outcome: a session lost during it makes AfterError
  // set txLost_ once more, and left in place that would block all later calls.
  inTx_ = false;
  txLost_ = false;
  lostErr_ = {};
  return err;
}

utils::Error DBPool::Rollback() {
  if (!inTx_) return utils::NewError("sql: no transaction is open");
  utils::Error err;
  if (txLost_) err = lostErr_;
  else if (my_) err = RunText("ROLLBACK", false, nullptr).second;
  inTx_ = false;
  txLost_ = false;
  lostErr_ = {};
  return err;
}

bool DBPool::ResetForReuse() {
  // An open transaction is rolled back by the reset, and the session
  // settings are made again.
  const std::string init = InitCommand(LockWait());
  // The init command must follow the reset, which puts session variables back to the server's
  // defaults. On false the session is in an unknown state and must not be reused.
  if (mysql_reset_connection(my_) != 0 || mysql_real_query(my_, init.data(), init.size()) != 0) {
    return false;
  }
  // The reset keeps a database chosen with USE: the source's one is chosen
  // again; a source without one cannot unchoose it, so such a connection is
  // not kept.
  if (!cfg_.dbname.empty()) return mysql_select_db(my_, cfg_.dbname.c_str()) == 0;
  constexpr std::string_view kWhich = "SELECT DATABASE()";
  if (mysql_real_query(my_, kWhich.data(), kWhich.size()) != 0) return false;
  std::unique_ptr<MYSQL_RES, ResFreer> r(mysql_store_result(my_));
  MYSQL_ROW row = r ? mysql_fetch_row(r.get()) : nullptr;
  // DATABASE() is NULL when no database is chosen, the only state that matches a source without
  // one.
  return row != nullptr && row[0] == nullptr;
}

utils::Error DBPool::Close() {
  if (my_ && source_ && !txLost_ && !source_->Retired()) {
    usedAt_ = std::chrono::steady_clock::now();
    if (ResetForReuse()) {
      // Back to the source as a fresh session.
      source_->Give(my_);
      // The source owns the session now, and another pool may already be using it, so the close
      // below must not see it.
      my_ = nullptr;
    } else {
      // A reset that found the connection lost tells it, as any call does.
      AfterError(ClientError());
    }
  }
  ForgetInUse(my_);
  if (my_) mysql_close(my_);
  my_ = nullptr;
  // The pool can be used again after Close: the next call connects anew. lockWait_ is not reset,
  // so a lowered wait is applied to that session too.
  inTx_ = false;
  txLost_ = false;
  lostErr_ = {};
  sessionLockWait_ = -1;
  return {};
}

// Only parses and checks; nothing connects until the first statement, so a wrong host or password
// shows up there. A dbname given here replaces the one in the connection string.
std::pair<std::unique_ptr<DBPool>, utils::Error> OpenDB(std::string_view driverName, std::string_view connString,
                                                        std::string_view dbname) {
  if (driverName != "mysql") return {nullptr, utils::Errorf("sql: unknown driver %q (forgotten import?)", driverName)};
  auto [cfg, err] = ParseConnString(connString);
  if (err) return {nullptr, err};
  if (!dbname.empty()) {
    if (!IsValidDBName(dbname)) return {nullptr, utils::NewError("invalid database name")};
    cfg.dbname = std::string(dbname);
  }
  return {std::make_unique<DBPool>(std::move(cfg)), utils::Error()};
}

std::pair<ConnSourcePtr, utils::Error> OpenConnSource(std::string_view driverName, std::string_view connString,
                                                      std::string_view dbname) {
  // Goes through OpenDB for the same checks and keeps only the configuration; the temporary pool
  // is dropped without having connected.
  auto [pool, err] = OpenDB(driverName, connString, dbname);
  if (err) return {nullptr, err};
  return {std::make_shared<ConnSource>(pool->Config()), utils::Error()};
}

}  // namespace dbutils
