#include "token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cmath>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "numconv.h"
#include "process.h"
#include "supervalue.h"

namespace tollgate {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr const char* kHeader = R"({"alg":"HS256","typ":"JWT"})";

struct KeyState {
  std::mutex mu;
  std::string key;
};

KeyState& Key() {
  static auto* k = new KeyState;  // read by request threads until exit
  return *k;
}

std::string SigningKey() {
  std::lock_guard lk(Key().mu);
  return Key().key;
}

std::string Hmac(const std::string& key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// "e" read as the claim rule says: numbers and numeric texts, fractions
// rounded half away from zero; anything else -1.
int64_t ExpiryClaim(const wrapper::SuperValue& claims) {
  auto e = claims.ValueByName("e");
  if (!e) return -1;
  double v = 0;
  switch (e->Val()->Type()) {
    case jexsvalue::TypeInt:
      return e->Int();
    case jexsvalue::TypeFloat:
    case jexsvalue::TypeDouble:
      v = e->Double();
      break;
    case jexsvalue::TypeString:
    case jexsvalue::TypeRawString: {
      const std::string s = e->String();
      char* end = nullptr;
      errno = 0;
      v = std::strtod(s.c_str(), &end);
      if (s.empty() || end != s.c_str() + s.size() || errno != 0) return -1;
      break;
    }
    default:
      return -1;
  }
  if (!std::isfinite(v) || std::fabs(v) > 9e15) return -1;
  return static_cast<int64_t>(std::round(v));
}

}  // namespace

std::pair<std::string, utils::Error> TokenSigningKeyOf(const wrapper::SuperValue& conf) {
  auto v = conf.ValueByName(kTokenKeySetting);
  if (!v) return {};
  if (!v->IsString()) {
    return {"", utils::Errorf("setting \"%s\" is not a string: the token signing key must be a text",
                              kTokenKeySetting)};
  }
  return {v->String(), {}};
}

void SetTokenSigningKey(const std::string& key) {
  std::lock_guard lk(Key().mu);
  Key().key = key;
}

bool HasTokenSigningKey() { return !SigningKey().empty(); }

std::string Base64URLEncode(std::string_view data) {
  std::string out;
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t n = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t n = uint8_t(data[i]) << 16;
    if (rest == 2) n |= uint8_t(data[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    if (rest == 2) out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

bool Base64URLDecode(std::string_view text, std::string& out) {
  out.clear();
  if (text.size() % 4 == 1) return false;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = DecodeChar(c);
    if (v < 0) return false;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  // Left-over bits of the last letter must be zero (one spelling per text).
  return (acc & ((1u << bits) - 1)) == 0;
}

std::string MakeToken(const std::string& id, const utils::Time& expiry) {
  const std::string key = SigningKey();
  if (key.empty()) return "";
  const int64_t minutes = expiry.Sub(tokenEpoch()).Nanoseconds() / (60 * int64_t{1000000000});
  wrapper::SuperValue claims = wrapper::NewSVObject();
  claims.SetKeyValues(std::string("e"), minutes, std::string("u"), id);
  const std::string signing = Base64URLEncode(kHeader) + "." + Base64URLEncode(claims.AsJSONBytes(true));
  return signing + "." + Base64URLEncode(Hmac(key, signing));
}

std::pair<utils::Error, std::string> GetIDFromToken(const std::string& token) {
  return GetIDFromTokenAt(token, utils::Now());
}

std::pair<utils::Error, std::string> GetIDFromTokenAt(const std::string& token, const utils::Time& now) {
  const auto fail = [](const char* text) { return std::pair{utils::Error(text), std::string()}; };
  const auto dot1 = token.find('.');
  const auto dot2 = dot1 == std::string::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string::npos || token.find('.', dot2 + 1) != std::string::npos)
    return fail("token contains an invalid number of segments");
  std::string headerText, claimsText, sig;
  if (!Base64URLDecode(std::string_view(token).substr(0, dot1), headerText) ||
      !Base64URLDecode(std::string_view(token).substr(dot1 + 1, dot2 - dot1 - 1), claimsText) ||
      !Base64URLDecode(std::string_view(token).substr(dot2 + 1), sig))
    return fail("token is malformed: illegal base64 data");
  auto [header, herr] = wrapper::NewSVFromBuf(headerText);
  if (herr || !header || !header->IsObject()) return fail("token is malformed: header is not a JSON object");
  auto [claims, cerr] = wrapper::NewSVFromBuf(claimsText);
  if (cerr || !claims || !claims->IsObject()) return fail("token is malformed: claims are not a JSON object");
  // The algorithm is pinned: "none" and every other method are refused.
  auto alg = header->ValueByName("alg");
  if (!alg || !alg->IsString() || alg->String() != "HS256") return fail("token signing method is not allowed");
  const std::string key = SigningKey();
  if (key.empty()) return fail("token signing key is not configured");
  const std::string mac = Hmac(key, std::string_view(token).substr(0, dot2));
  if (sig.size() != mac.size() || CRYPTO_memcmp(sig.data(), mac.data(), mac.size()) != 0)
    return fail("signature is invalid");

  const int64_t e = ExpiryClaim(*claims);
  if (e <= 0) return fail("TOKEN is invalid");
  // Expiry in whole seconds; a claim beyond the range never expires.
  const int64_t epochSec = tokenEpoch().Unix();
  if (e <= (INT64_MAX / 60) - epochSec) {
    const int64_t expSec = epochSec + e * 60;
    if (now.Unix() > expSec || (now.Unix() == expSec && now.Nanosecond() > 0)) return fail("TOKEN expired");
  }
  auto u = claims->ValueByName("u");
  if (!u || !u->IsString()) return fail("TOKEN is invalid");
  return {utils::Error(), u->String()};
}

}  // namespace tollgate
