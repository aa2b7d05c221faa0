// The floor of a dashboard route: one statement fetched through Connector/C
// and every row walked, in a loop on a number of threads for a time; prints
// "<requests/s> <p50 ms> <p99 ms> <rows>". With "connect" each fetch opens
// and closes its own connection, as a request of the server does.
// Usage: webapi_bare_fetch <facts.env> <db> <threads> <seconds> <reuse|connect> <sql>
#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Bytes of every value read, so that the walk is not left out.
std::atomic<size_t> g_bytes{0};

std::map<std::string, std::string> ReadFacts(const char* path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

struct Conn {
  MYSQL* m = nullptr;
  ~Conn() {
    if (m) mysql_close(m);
  }
};

bool Open(Conn& c, const std::map<std::string, std::string>& f, const std::string& db) {
  c.m = mysql_init(nullptr);
  if (!c.m) return false;
  mysql_options(c.m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  return mysql_real_connect(c.m, f.at("DB_HOST").c_str(), f.at("DB_USER").c_str(), f.at("DB_PASSWORD").c_str(),
                            db.c_str(), static_cast<unsigned>(std::stoi(f.at("DB_PORT"))), nullptr, 0) != nullptr;
}

// Rows of one fetch; -1 on failure.
long Fetch(MYSQL* m, const std::string& sql) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return -1;
  MYSQL_RES* res = mysql_store_result(m);
  if (!res) return -1;
  const unsigned cols = mysql_num_fields(res);
  long rows = 0;
  size_t bytes = 0;
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    const unsigned long* len = mysql_fetch_lengths(res);
    for (unsigned i = 0; i < cols; i++) bytes += row[i] ? len[i] : 0;
    rows++;
  }
  mysql_free_result(res);
  g_bytes += bytes;
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s <facts.env> <db> <threads> <seconds> <reuse|connect> <sql>\n", argv[0]);
    return 2;
  }
  const auto facts = ReadFacts(argv[1]);
  const std::string db = argv[2];
  const int threads = std::atoi(argv[3]);
  const auto limit = std::chrono::seconds(std::atoi(argv[4]));
  const bool connectEach = std::string(argv[5]) == "connect";
  const std::string sql = argv[6];
  mysql_library_init(0, nullptr, nullptr);

  std::mutex mu;
  std::vector<double> lat;
  std::atomic<long> lastRows{0};
  std::atomic<bool> failed{false};
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) {
    pool.emplace_back([&] {
      mysql_thread_init();
      std::vector<double> mine;
      Conn kept;
      if (!connectEach && !Open(kept, facts, db)) failed = true;
      while (!failed && Clock::now() - start < limit) {
        const auto t0 = Clock::now();
        long rows;
        if (connectEach) {
          Conn c;
          rows = Open(c, facts, db) ? Fetch(c.m, sql) : -1;
        } else {
          rows = Fetch(kept.m, sql);
        }
        if (rows < 0) {
          failed = true;
          break;
        }
        lastRows = rows;
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      std::lock_guard lk(mu);
      lat.insert(lat.end(), mine.begin(), mine.end());
      mysql_thread_end();
    });
  }
  for (auto& th : pool) th.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed || lat.empty()) {
    std::fprintf(stderr, "fetch failed\n");
    return 1;
  }
  std::sort(lat.begin(), lat.end());
  const auto pct = [&](double p) { return lat[std::min(lat.size() - 1, static_cast<size_t>(p * lat.size()))]; };
  std::printf("%.1f %.2f %.2f %ld\n", lat.size() / secs, pct(0.50), pct(0.99), lastRows.load());
  mysql_library_end();
  return 0;
}
