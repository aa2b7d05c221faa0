/*
 * Builds the names of the monthly tables and holds two process-wide settings, the clock that dates
 * them and the main schema's name. The public name functions give MakeName a prefix, a shard count
 * and a suffix; it takes the month from TableNameClock and the shard from IdHashNumber. The clock
 * pointer is atomic, but the schema name is a plain string handed out by reference, so changing it
 * while another thread reads it is a data race.
 */
#include "table_names.h"

#include <openssl/sha.h>

#include <atomic>
#include <cstdio>
#include <ctime>

namespace tollgate {
namespace {

std::atomic<const utils::Clock*> g_clock{nullptr};
std::string g_mainSchema = "Quarn";

// Both cases give the same value, so an id written in capitals falls on the same shard; -1 means
// no hex digit.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes YYYY_MM into out (8 bytes with the terminator).
void FormatMonth(utils::Clock::WallTime t, char out[8]) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // Fills the caller's tm, where localtime would share one buffer between threads.
  localtime_r(&secs, &tm);
  int year = tm.tm_year + 1900;
  int mon = tm.tm_mon + 1;
  // Each digit is cut out by division: for 2031, 2031 / 100 is 20 and 20 % 10 is 0.
  out[0] = static_cast<char>('0' + year / 1000 % 10);
  out[1] = static_cast<char>('0' + year / 100 % 10);
  out[2] = static_cast<char>('0' + year / 10 % 10);
  out[3] = static_cast<char>('0' + year % 10);
  out[4] = '_';
  out[5] = static_cast<char>('0' + mon / 10);
  out[6] = static_cast<char>('0' + mon % 10);
  out[7] = '\0';
}

// prefix + month + "_" + shard + suffix
std::string MakeName(std::string_view prefix, std::string_view id, int shards, std::string_view suffix) {
  char month[8];
  FormatMonth(TableNameClock().Now(), month);
  int shard = IdHashNumber(id) % shards;
  std::string name;
  name.reserve(prefix.size() + 11 + suffix.size());
  name.append(prefix);
  name.append(month, 7);
  name.push_back('_');
  // Shard 7 is written "7" and shard 12 "12". There is room for two digits, so a family can have
  // at most 100 shards.
  if (shard >= 10) name.push_back(static_cast<char>('0' + shard / 10));
  name.push_back(static_cast<char>('0' + shard % 10));
  name.append(suffix);
  return name;
}

}  // namespace

void SetTableNameClock(const utils::Clock* clock) { g_clock.store(clock, std::memory_order_release); }

const utils::Clock& TableNameClock() {
  const utils::Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : utils::SystemClock::Instance();
}

uint16_t IdHashNumber(std::string_view id) {
  unsigned char small[64];
  std::string large;
  unsigned char* key = small;
  // The stack buffer serves ids of up to 129 characters, which make 64 pairs; longer ones use the
  // heap.
  if (id.size() / 2 > sizeof small) {
    large.resize(id.size() / 2);
    key = reinterpret_cast<unsigned char*>(large.data());
  }
  size_t n = 0;
  for (size_t i = 0; i + 1 < id.size(); i += 2) {
    int hi = HexDigit(id[i]);
    int lo = HexDigit(id[i + 1]);
    if (hi < 0 || lo < 0) break;
    key[n++] = static_cast<unsigned char>(hi << 4 | lo);
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // An id that does not start with a hex pair, the empty one included, hashes zero bytes, so all
  // such ids share one shard.
  SHA256(key, n, digest);
  // Digest bytes 1 and 2 give 1 * 256 + 2 = 258, which is shard 3 of 15.
  return static_cast<uint16_t>(digest[0] << 8 | digest[1]);
}

std::string MonthText(utils::Clock::WallTime t) {
  char month[8];
  FormatMonth(t, month);
  return std::string(month, 7);
}

std::string Hash(std::string_view deviceId) { return MakeName("gnss_receiver_", deviceId, kDeviceShards, "_log"); }

std::string DevicemsgHash(std::string_view deviceId) {
  return MakeName("gnss_real_", deviceId, kDeviceShards, "_status");
}

std::string DeviceHash(std::string_view deviceId) {
  return MakeName("gnss_speed_", deviceId, kDeviceShards, "_history");
}

std::string MpHash(std::string_view mountPoint, std::string_view base) {
  std::string prefix;
  prefix.reserve(base.size() + 1);
  prefix.append(base);
  prefix.push_back('_');
  return MakeName(prefix, mountPoint, kDeviceShards, "_log");
}

std::string CasterHash(std::string_view casterId) {
  return MakeName("gnss_stream_server_", casterId, kCasterShards, "_log");
}

void SetMainSchemaName(std::string_view name) { g_mainSchema = std::string(name); }

const std::string& MainSchemaName() { return g_mainSchema; }

std::string MainTable(std::string_view table) {
  std::string s;
  // The 3 counts two backquotes and the dot.
  s.reserve(g_mainSchema.size() + table.size() + 3);
  s.push_back('`');
  s.append(g_mainSchema);
  s.append("`.");
  s.append(table);
  return s;
}

}  // namespace tollgate
