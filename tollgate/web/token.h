// The login token: a JSON Web Token in compact form, header
// {"alg":"HS256","typ":"JWT"}, exactly the claims "e" (expiry as whole
// minutes from tokenEpoch, fraction dropped) and "u" (user id), signed with
// HMAC-SHA-256 and the token signing key.
//
// The key is a setting ("token-signing-key" of the application
// configuration) with no value built in: without it no token is made and
// none is accepted. A key that is not a string is refused at start-up (a
// true or a number would otherwise sign as "true" or its digits); a key
// shorter than kTokenKeyMinBytes is warned about at every start. Only
// "alg":"HS256" verifies; signatures are compared in
// constant time. Tokens never reach a log.
//
// Thread rule: the key is set once at start-up (SetTokenSigningKey) and read
// under a mutex by any thread; the rest is stateless.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "error.h"
#include "supervalue.h"
#include "timeutil.h"

namespace tollgate {

inline constexpr const char* kTokenKeySetting = "token-signing-key";
inline constexpr size_t kTokenKeyMinBytes = 32;

// The key the configuration gives: empty when absent or empty; an error
// naming the setting, never the value, when it is not a string.
std::pair<std::string, utils::Error> TokenSigningKeyOf(const wrapper::SuperValue& conf);

void SetTokenSigningKey(const std::string& key);
bool HasTokenSigningKey();

// base64url without padding; decoding refuses padding and other letters.
std::string Base64URLEncode(std::string_view data);
bool Base64URLDecode(std::string_view text, std::string& out);

// The token for the user, valid until expiry; empty without a signing key.
std::string MakeToken(const std::string& id, const utils::Time& expiry);
// (error, user id) of a token at the time now (default: the current time).
std::pair<utils::Error, std::string> GetIDFromToken(const std::string& token);
std::pair<utils::Error, std::string> GetIDFromTokenAt(const std::string& token, const utils::Time& now);

}  // namespace tollgate
