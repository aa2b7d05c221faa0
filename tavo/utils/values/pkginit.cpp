/*
 * Derives a three-byte machine id from the host name and holds the process-wide factory registry.
 * MachineId() runs ReadMachineId() on its first call, which hashes the host name through MD5() or
 * falls back to random bytes. Later calls return the same stored bytes.
 */
#include "pkginit.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fmt.h"

namespace utils {
namespace {

std::array<uint8_t, 3> ReadMachineId() {
  std::array<uint8_t, 3> id{};
  char host[256] = {};
  std::string hostErr;
  // The last byte of host stays zero, so a name that fills the buffer is still terminated.
  if (gethostname(host, sizeof host - 1) == 0) {
    std::string hex = MD5(host);
    // Two hex digits make one byte: a digest starting 0fa2b3 gives 0x0f, 0xa2, 0xb3.
    for (size_t i = 0; i < id.size(); i++)
      id[i] = static_cast<uint8_t>(std::stoi(hex.substr(i * 2, 2), nullptr, 16));
    return id;
  }
  // Saved before RAND_bytes runs, since that call may change errno.
  hostErr = std::strerror(errno);
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) == 1) return id;
  std::string msg = Sprintf("cannot get hostname: %v; %v", hostErr, "random source failed");
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::abort();
}

}  // namespace

std::string MD5(std::string_view s) {
  static constexpr char kLowerHex[] = "0123456789abcdef";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr) != 1) {
    throw Panic("MD5 digest failed");
  }
  std::string out;
  out.reserve(2 * n);
  for (unsigned i = 0; i < n; i++) {
    out += kLowerHex[md[i] >> 4];
    out += kLowerHex[md[i] & 0x0F];
  }
  return out;
}

const std::array<uint8_t, 3>& MachineId() {
  static const std::array<uint8_t, 3> id = ReadMachineId();
  return id;
}

FactoryRegistry& CreateFactory() {
  static FactoryRegistry* f = new FactoryRegistry;  // never destroyed
  return *f;
}

}  // namespace utils
