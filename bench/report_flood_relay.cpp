// A data-collection service that floods station reports, for the program's
// memory under a report flood (bench/report_flood_rss.sh): the test relay on
// 127.0.0.1; once the program subscribed to "/vey-gnss/status" it sends
// <frames> reports as fast as the socket takes them, round the stations
// "fl000001".."fl<stations>", each report a realistic one of about 450
// bytes. It keeps at most two rounds of stations queued, so its own memory
// stays small.
//
// Usage: report_flood_relay <frames> <stations>
// Prints "url <ws url>", then "subscribed", then "delivered <n>" when the
// last frame was written; serves (keeps the connections) until killed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "ws_relay.h"

namespace {

const std::string kTopic = "/vey-gnss/status";

std::string Report(long station, long n) {
  char id[16];
  std::snprintf(id, sizeof id, "fl%06ld", station);
  return std::string(R"({"__topic":"/vey-gnss/status","uuid":")") + id + R"(","lastTemperature":)" +
         std::to_string(20 + n % 15) + R"(,"lastInputvoltage":"12.)" + std::to_string(n % 10) +
         R"(","lastBatteryvoltage":"12.4","t":)" + std::to_string(1800000000 + n) +
         R"(,"cpu-usage":12.5,"mem-free":40.2,"mem-all":512,"monitor-driver-all":30000,)"
         R"("monitor-driver-free":21000,"build-time":"2026-11-02 10:00:00","runsecs":86400,)"
         R"("lng":120.1234567,"lat":30.7654321,"h":12.5,"tx-speed":1.5,"rx-speed":2.5,)"
         R"("tx-bytes":1024000,"rx-bytes":2048000,"gnss-satn":24,"raw-write-delay":1.5,"rssi":"[-67]"})";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: report_flood_relay <frames> <stations>\n";
    return 2;
  }
  const long frames = std::atol(argv[1]);
  const long stations = std::atol(argv[2]);
  if (frames <= 0 || stations <= 0) return 2;
  testsupport::WsRelay relay;
  std::cout << "url " << relay.Url("/ws") << std::endl;
  while (relay.Subscribers(kTopic) < 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::cout << "subscribed" << std::endl;
  long queued = 0;
  while (queued < frames) {
    // Two rounds of stations at most wait in the relay.
    while (queued - relay.Delivered(kTopic) > stations)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<std::string> batch;
    for (long s = 1; s <= stations && queued < frames; s++, queued++) batch.push_back(Report(s, queued));
    relay.PublishBatch(std::move(batch));
  }
  while (relay.Delivered(kTopic) < frames) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::cout << "delivered " << relay.Delivered(kTopic) << std::endl;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
