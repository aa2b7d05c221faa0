// What one logging call costs the caller: SafeLogger (1024 records, the
// application logger's size) against spdlog's asynchronous logger (its
// default thread pool: 8192 messages, one worker, callers wait when full),
// both handing every record to a sink that discards it. Same message, same
// three values. Built only when spdlog is installed (scripts/bench.sh
// installs it).
#include <benchmark/benchmark.h>

#include <spdlog/async.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <memory>

#include "logger.h"

namespace {

class NullWriter : public utils::ILogWriter {
 public:
  void LogWrite(const utils::LogRecordPtr& rec) override { benchmark::DoNotOptimize(rec.get()); }
  void Close() override {}
};

void BM_SafeLogger_Infof(benchmark::State& st) {
  static std::shared_ptr<utils::SafeLogger> logger;
  if (st.thread_index() == 0) {
    logger = utils::NewSafeLogger(1024);
    logger->AddWriter(std::make_shared<NullWriter>());
  }
  for (auto _ : st) logger->Infof("device %s online, voltage %.2f, n=%d", "robot-0001", 12.25, 42);
  st.SetItemsProcessed(st.iterations());
  if (st.thread_index() == 0) {
    logger->Close();
    logger.reset();
  }
}
BENCHMARK(BM_SafeLogger_Infof)->Threads(1)->Threads(4)->UseRealTime();

std::shared_ptr<spdlog::logger> SpdlogAsync() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    spdlog::init_thread_pool(8192, 1);
    auto sink = std::make_shared<spdlog::sinks::null_sink_mt>();
    return std::make_shared<spdlog::async_logger>("bench", sink, spdlog::thread_pool(),
                                                  spdlog::async_overflow_policy::block);
  }();
  return logger;
}

void BM_SpdlogAsync_Info(benchmark::State& st) {
  static std::shared_ptr<spdlog::logger> logger;
  if (st.thread_index() == 0) logger = SpdlogAsync();
  for (auto _ : st) logger->info("device {} online, voltage {:.2f}, n={}", "robot-0001", 12.25, 42);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SpdlogAsync_Info)->Threads(1)->Threads(4)->UseRealTime();

// spdlog with the caller's file, line and function, as SafeLogger takes them.
void BM_SpdlogAsync_InfoWithSource(benchmark::State& st) {
  static std::shared_ptr<spdlog::logger> logger;
  if (st.thread_index() == 0) logger = SpdlogAsync();
  for (auto _ : st) {
    logger->log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, spdlog::level::info,
                "device {} online, voltage {:.2f}, n={}", "robot-0001", 12.25, 42);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SpdlogAsync_InfoWithSource)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
