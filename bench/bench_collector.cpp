// Frames/s from the relay's flood mode to the collector's dispatch on one
// topic (a counting handler on "/vey-gnss/status", lanes on DefaultWorkers),
// against a bare Beast WebSocket reader of the same frames from the same
// relay. Loopback, one topic, frames of about 300 bytes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "logger.h"
#include "collector.h"
#include "ws_relay.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Number of frames per benchmark iteration; the rate counters multiply it by the iteration count,
// so both benchmarks must send exactly this many per pass.
constexpr long kFrames = 100000;

const std::string& Frame() {
  static const std::string f =
      R"({"__topic":"/vey-gnss/status","uuid":"A1B2C3D4E5F60718","lng":"120.1234567","lat":"30.7654321",)"
      R"("h":"12.5","inputv":"12.31","batteryv":"12.05","temp":"36.5","gnsssat":"24","charge":"1",)"
      R"("ccid":"89860012345678901234","cops":"46000","ver":"v1.2.3","time":"2026-12-14 21:00:00",)"
      R"("sdfree":"1024","cpu":"12","mem":"40","rawwritedelay":"1.5"})";
  return f;
}

// Polls every 5 ms, with no timeout, until the relay reports at least n subscribers. Frames
// published before the subscription is in place could miss the reader, and the loops that wait for
// kFrames frames would then never finish.
void WaitSubscribed(testsupport::WsRelay& relay, int n) {
  while (relay.Subscribers("/vey-gnss/status") < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void BM_CollectorDispatch(benchmark::State& state) {
  utils::SetLogger(nullptr);
  testsupport::WsRelay relay;
  std::atomic<long> count{0};
  // Starts at -1, a value the running count cannot reach, so nothing is notified before the first
  // iteration sets a real target.
  std::atomic<long> target{-1};
  std::mutex mu;
  std::condition_variable cv;
  tollgate::TopicHandlers handlers;
  handlers[0] = [&](const wrapper::SuperValue&) {
    // Only the frame that reaches the target takes the mutex; the others cost two atomic
    // operations. Taking it before the notify keeps the wake-up from falling between the waiter's
    // check and its sleep.
    if (count.fetch_add(1) + 1 == target.load()) {
      std::lock_guard lk(mu);
      cv.notify_all();
    }
  };
  tollgate::WsCollector collector(handlers);
  collector.Start(relay.Url("/ws/cmd/service"));
  WaitSubscribed(relay, 1);
  for (auto _ : state) {
    // Set before publishing, or the last frame could be handled against the old target and wake
    // nobody. The count is never reset: the first pass waits for 0 + 100000, the second for 100000
    // + 100000.
    target.store(count.load() + kFrames);
    relay.Publish(Frame(), kFrames);
    std::unique_lock lk(mu);
    // The predicate also covers the case where all the frames were handled before this wait began.
    cv.wait(lk, [&] { return count.load() >= target.load(); });
  }
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(kFrames) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  // Stopped while the counters, mutex and condition variable that the handler captures by
  // reference still exist.
  collector.Stop(std::chrono::seconds(5));
}
// Wall-clock time is used because this thread mostly sleeps while other threads handle the frames.
BENCHMARK(BM_CollectorDispatch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_BareBeastReader(benchmark::State& state) {
  testsupport::WsRelay relay;
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), relay.Port()});
  ws.handshake("127.0.0.1:" + std::to_string(relay.Port()), "/ws/cmd/service");
  ws.write(asio::buffer(std::string(R"({"__topic":"/cmd","cmd":"subscribe","channels":"/vey-gnss/status"})")));
  beast::flat_buffer buf;
  ws.read(buf);  // the relay's answer
  buf.consume(buf.size());
  WaitSubscribed(relay, 1);
  size_t bytes = 0;
  for (auto _ : state) {
    relay.Publish(Frame(), kFrames);
    // Reads on the publishing thread, one message per call, so it needs no counter or wake-up; it
    // starts once Publish has returned.
    for (long i = 0; i < kFrames; i++) {
      bytes += ws.read(buf);
      // Without this, each read would append to the earlier frames and the buffer would keep
      // growing.
      buf.consume(buf.size());
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(kFrames) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  beast::error_code ec;
  // The error_code overload keeps a failed close from throwing out of the benchmark.
  ws.close(websocket::close_code::normal, ec);
}
BENCHMARK(BM_BareBeastReader)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
