// The data set of the statistics benchmarks: a private MariaDB server whose
// data directory lies under the bench build directory (bench/stats_db.sh),
// the application's schema, and N stations with a month of their rows, made
// on the server by set-based INSERT ... SELECT from the sequence engine:
//   - "main": gnss_device, one row per station (display code, project, net
//     provider, map);
//   - "logs": status reports of every station at one per reportSecs over the
//     month in the 15 shards of the month (fid, ftime, ftime2, counters with
//     a restart now and then, battery flag, satellites), and gnss_robot_
//     traffic_hour / _data rows for every hour and day of the month and of
//     the month before, but for the month's last hour (hour rows) and last
//     day (day rows): the hourly run at <last day> 23:00:00 and the daily
//     run at <last day> 00:00:00 write those, so a benchmark deletes what
//     its runs wrote by ftime.
// Station i has the id StationId(i): 12 hex digits, so that the shards of
// the name functions spread the stations over the 15 tables.
//
// The set is built once and kept: a marker table in "logs" records the
// options it was built with, and Build returns at once when they match.
//
// Thread rule: one thread at a time; the server outlives the process unless
// StopServer is called.
#pragma once

#include <string>
#include <utility>

#include "error.h"

namespace benchstats {

struct Server {
  std::string host, port, user, password;
  // "user:pw@tcp(host:port)/db" for the data sources.
  std::string ConnString(const std::string& db) const;
};

// The server of TAVO_DB_FACTS when set; else the private server in dir
// (started by stats_db.sh when not running). dir defaults to
// STATS_BENCH_DIR, then to the compiled-in directory under the build dir.
std::pair<Server, utils::Error> StartServer(std::string dir = "");
// Stops the private server (the data directory stays).
void StopServer(std::string dir = "");

struct Options {
  int stations = 10000;
  // The month whose rows are made: status tables gnss_real_<YYYY_MM>_*.
  int year = 2024;
  int month = 5;
  // Days of the month with rows, from the 1st; 0 for the whole month.
  int days = 0;
  int reportSecs = 600;
  std::string mainDb = "benchstats";
  std::string logsDb = "benchstats_logs";
  // Reads STATS_BENCH_STATIONS / STATS_BENCH_DAYS when set.
  static Options FromEnv();
};

std::string StationId(int i);
// The status table of a station in the month of the options.
std::string StatusTableOf(const Options& o, const std::string& id);

// Builds (or finds built) the set; the seconds it took go to *secs.
utils::Error Build(const Server& s, const Options& o, double* secs = nullptr);

}  // namespace benchstats
