// Login tokens: base64url, claims, expiry at the minute boundary and the
// refusal of every token that was not made by us with our key.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include "process.h"
#include "token.h"

using namespace tollgate;

namespace {

// Craft signs with this key unless told otherwise, and KeyScope installs the same one, so a
// crafted token passes the signature check and is judged on its header and claims.
const std::string kKey = "0123456789ab";

// The HMAC is computed with OpenSSL directly and not through MakeToken, so the expected signatures
// do not depend on the signing code under test. SHA-256 fills 32 bytes of mac, which become 43
// characters without padding.
std::string Sign(const std::string& key, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       mac, &len);
  return Base64URLEncode(std::string(reinterpret_cast<char*>(mac), len));
}

// A token of the given header and claims texts, signed with key.
std::string Craft(const std::string& header, const std::string& claims, const std::string& key = kKey) {
  // The signature covers the two coded parts with the dot between them, not the plain texts.
  std::string s = Base64URLEncode(header) + "." + Base64URLEncode(claims);
  return s + "." + Sign(key, s);
}

// RoundTrips compares this text byte for byte with the header MakeToken writes, so key order and
// spacing matter.
const std::string kHs256 = R"({"alg":"HS256","typ":"JWT"})";

// The signing key is state of the whole process. Tying it to a scope also replaces it when a
// failed ASSERT leaves the test early.
struct KeyScope {
  KeyScope() { SetTokenSigningKey(kKey); }
  ~KeyScope() { SetTokenSigningKey(""); }
};

// The Duration counts nanoseconds, hence the 64-bit factor: (1000, 59) is 60059 seconds after the
// token epoch.
utils::Time EpochPlusMinutes(int64_t m, int64_t extraSec = 0) {
  return tokenEpoch().Add(utils::Duration((m * 60 + extraSec) * int64_t{1000000000}));
}

}  // namespace

TEST(Base64URL, EncodesWithoutPaddingAndDecodesStrictly) {
  // The plain texts of 0 to 4 bytes cover each possible remainder modulo 3. The last case yields
  // the sextets 62, 63, 63, 62, the two values whose characters differ from plain base64.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff\xfe", "-__-"}};
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(Base64URLEncode(plain), coded);
    std::string back;
    ASSERT_TRUE(Base64URLDecode(coded, back)) << coded;
    EXPECT_EQ(back, plain);
  }
  std::string out;
  // In order: padding, the two characters of the plain base64 alphabet, a single character that
  // holds only 6 bits, and "Zh", which starts like "Zg" but leaves unused low bits that are not
  // zero.
  for (const char* bad : {"Zg==", "Zm+v", "Zm/v", "Z", "Zh"}) EXPECT_FALSE(Base64URLDecode(bad, out)) << bad;
}

TEST(Token, CarriesExactlyTheTwoClaimsAndRoundTrips) {
  KeyScope key;
  const std::string token = MakeToken("u1", EpochPlusMinutes(1000, 59));
  const auto dot1 = token.find('.');
  const auto dot2 = token.rfind('.');
  std::string header, claims;
  ASSERT_TRUE(Base64URLDecode(token.substr(0, dot1), header));
  ASSERT_TRUE(Base64URLDecode(token.substr(dot1 + 1, dot2 - dot1 - 1), claims));
  EXPECT_EQ(header, kHs256);
  EXPECT_EQ(claims, R"({"e":1000,"u":"u1"})");  // the fraction of a minute dropped
  auto [err, id] = GetIDFromTokenAt(token, EpochPlusMinutes(999));
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(id, "u1");
}

// Login at minute 500:30 plus 720 hours (43200 minutes) ends at 43700:30, and the claim keeps
// 43700. The token is therefore still good at exactly 43700:00, which is lastGood, and refused one
// nanosecond later.
TEST(Token, ExpiresAtTheStartOfTheMinuteOfItsEnd) {
  KeyScope key;
  const utils::Time login = EpochPlusMinutes(500, 30);
  const std::string token = MakeToken("u1", login.Add(720 * 60 * 60 * utils::Second));
  const utils::Time lastGood = login.Add(720 * 60 * 60 * utils::Second).Add(-30 * utils::Second);
  EXPECT_FALSE(GetIDFromTokenAt(token, lastGood).first);
  auto [err, id] = GetIDFromTokenAt(token, lastGood.Add(utils::Nanosecond));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "TOKEN expired");
}

TEST(Token, RefusesEveryBadToken) {
  KeyScope key;
  const utils::Time now = EpochPlusMinutes(10);
  const std::string good = MakeToken("u1", EpochPlusMinutes(100));
  const auto dot1 = good.find('.');
  const auto dot2 = good.rfind('.');
  // Claims swapped after signing: the signature no longer fits.
  const std::string tampered = good.substr(0, dot1 + 1) + Base64URLEncode(R"({"e":100,"u":"admin"})") +
                               good.substr(dot2);
  const std::string noneToken = Base64URLEncode(R"({"alg":"none","typ":"JWT"})") + "." +
                                Base64URLEncode(R"({"e":100,"u":"u1"})") + ".";
  // The HS512 and RS256 tokens carry a correct HMAC-SHA256 under kKey, so only the method named in
  // the header can refuse them. The "none" token has an empty signature yet reports the method, so
  // the method has to be judged before the signature.
  const struct {
    const char* name;
    std::string token;
    std::string text;
  } cases[] = {
      {"tampered payload", tampered, "signature is invalid"},
      {"other key", Craft(kHs256, R"({"e":100,"u":"u1"})", "another-key!"), "signature is invalid"},
      {"HS512 header", Craft(R"({"alg":"HS512","typ":"JWT"})", R"({"e":100,"u":"u1"})"),
       "token signing method is not allowed"},
      {"RS256 header", Craft(R"({"alg":"RS256","typ":"JWT"})", R"({"e":100,"u":"u1"})"),
       "token signing method is not allowed"},
      {"none", noneToken, "token signing method is not allowed"},
      {"two parts", good.substr(0, dot2), "token contains an invalid number of segments"},
      {"four parts", good + ".x", "token contains an invalid number of segments"},
      {"bad base64", "a*b.c.d", "token is malformed: illegal base64 data"},
      {"claims not JSON", Craft(kHs256, "e=1"), "token is malformed: claims are not a JSON object"},
      {"no e", Craft(kHs256, R"({"u":"u1"})"), "TOKEN is invalid"},
      {"e zero", Craft(kHs256, R"({"e":0,"u":"u1"})"), "TOKEN is invalid"},
      {"e negative", Craft(kHs256, R"({"e":-3,"u":"u1"})"), "TOKEN is invalid"},
      {"e text", Craft(kHs256, R"({"e":"soon","u":"u1"})"), "TOKEN is invalid"},
      {"e rounds to zero", Craft(kHs256, R"({"e":0.4,"u":"u1"})"), "TOKEN is invalid"},
      {"no u", Craft(kHs256, R"({"e":100})"), "TOKEN is invalid"},
      {"u not text", Craft(kHs256, R"({"e":100,"u":7})"), "TOKEN is invalid"},
      {"expired", Craft(kHs256, R"({"e":9,"u":"u1"})"), "TOKEN expired"},
  };
  for (const auto& c : cases) {
    auto [err, id] = GetIDFromTokenAt(c.token, now);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text(), c.text) << c.name;
    EXPECT_EQ(id, "") << c.name;
  }
  // Numeric texts and fractions are read as the claim rule says.
  EXPECT_EQ(GetIDFromTokenAt(Craft(kHs256, R"({"e":"100","u":"u1"})"), now).second, "u1");
  // 10.5 has to round up to 11: a claim cut to 10 would already have expired at minute 11.
  EXPECT_EQ(GetIDFromTokenAt(Craft(kHs256, R"({"e":10.5,"u":"u1"})"), EpochPlusMinutes(11)).second, "u1");
}

TEST(Token, NothingIsMadeOrAcceptedWithoutAKey) {
  std::string token;
  {
    KeyScope key;
    // Made while the key was set and good until minute 100, so the refusal at minute 1 below can
    // only come from the key.
    token = MakeToken("u1", EpochPlusMinutes(100));
  }
  EXPECT_EQ(MakeToken("u1", EpochPlusMinutes(100)), "");
  auto [err, id] = GetIDFromTokenAt(token, EpochPlusMinutes(1));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "token signing key is not configured");
}
