// The application logger's costs: what one Infof costs the caller (format and
// enqueue) and how many records per second the per-type file writer puts on
// disk, flushing every record or through an 8 KiB cache.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "fmt.h"
#include "logfilewriter.h"
#include "logformat.h"
#include "logger.h"
#include "timeutil.h"

namespace {

class NullWriter : public utils::ILogWriter {
 public:
  void LogWrite(const utils::LogRecordPtr& rec) override { benchmark::DoNotOptimize(rec.get()); }
  void Close() override {}
};

// Reference: formatting the same message alone.
void BM_SprintfOnly(benchmark::State& st) {
  for (auto _ : st) {
    std::string s = utils::Sprintf("device %s online, voltage %.2f, n=%d", "robot-0001", 12.25, 42);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SprintfOnly);

// Infof on a SafeLogger of 1024 records whose writer task discards them.
void BM_Infof_Caller(benchmark::State& st) {
  static std::shared_ptr<utils::SafeLogger> logger;
  if (st.thread_index() == 0) {
    logger = utils::NewSafeLogger(1024);
    logger->AddWriter(std::make_shared<NullWriter>());
  }
  for (auto _ : st) logger->Infof("device %s online, voltage %.2f, n=%d", "robot-0001", 12.25, 42);
  if (st.thread_index() == 0) {
    logger->Close();
    logger.reset();
  }
}
BENCHMARK(BM_Infof_Caller)->Threads(1)->Threads(4)->UseRealTime();

// The writer side of one line: the default console format.
void BM_FormatLogRecord(benchmark::State& st) {
  utils::LogRecord r;
  r.Level = utils::LevelInfo;
  r.Created = utils::Now();
  r.Source = "tollgate::devices::OnDeviceStatus:118";
  r.Msg = "device robot-0001 online, voltage 12.25, n=42";
  for (auto _ : st) {
    std::string line = utils::FormatLogRecord("[%D %T] [%L] %M (%s)\r\n", &r);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_FormatLogRecord);

// Records handed to a new file writer, timed until Close has written them
// all. 4000 records of one type stay within the lane's bound of 4096.
void FileWriterRun(benchmark::State& st, int64_t cache) {
  std::string dir = "/tmp/bench-logfile-" + std::to_string(getpid());
  constexpr int kRecords = 4000;
  std::vector<utils::LogRecordPtr> recs;
  for (int i = 0; i < kRecords; i++) {
    auto r = std::make_shared<utils::LogRecord>();
    r->Level = utils::LevelInfo;
    r->Created = utils::Now();
    r->Source = "tollgate::OnDeviceStatus:118";
    r->Typestr = "SQL";
    r->Msg = utils::Sprintf("update gnss_device set fonline=1, fvoltage=%.2f where fdeviceid='robot-%04d'", 12.5, i);
    recs.push_back(std::move(r));
  }
  for (auto _ : st) {
    st.PauseTiming();
    std::filesystem::remove_all(dir);
    auto w = utils::NewLoggerTypeFileWriter(dir + "/app-%E.log");
    w->ConfigFileCacheSize(cache);
    st.ResumeTiming();
    for (const auto& r : recs) w->LogWrite(r);
    w->Close();
  }
  st.SetItemsProcessed(st.iterations() * kRecords);
  std::filesystem::remove_all(dir);
}

void BM_FileWriter_FlushEach(benchmark::State& st) { FileWriterRun(st, 0); }
BENCHMARK(BM_FileWriter_FlushEach)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileWriter_Cache8K(benchmark::State& st) { FileWriterRun(st, 8192); }
BENCHMARK(BM_FileWriter_Cache8K)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
