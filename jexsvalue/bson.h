// The BSON codec of the value tree.
//
// Reading a document fills a target object: each element sets the member of
// its key (a repeated key reuses the member, retyped when its type differs);
// an array document fills a target array by the decimal keys (an index inside
// the array replaces that element, any other appends). Elements: double
// TypeDouble, string TypeString, binary subtype 2 TypeBinary (the inner
// block), other binaries TypeExt (ExtType 5, subtype byte first), object id
// TypeBinary (ExtType 7), boolean TypeTrue (byte 1) or TypeFalse, UTC
// date-time TypeDateTime, int32 and int64 TypeInt, timestamp TypeInt (ExtType
// 17, the stored bytes), decimal128 TypeBinary (ExtType 19); every other type
// a TypeNull (the payloads of regular expressions, DB pointers, code and
// symbols are skipped). Nothing is read beyond a document's size or the
// input, and documents nested deeper than kMaxNestingDepth are refused. The
// first error ends the read; what was read before it stays.
//
// Writing: objects as documents (keys decoded first; a key is written up to
// any zero byte in it), arrays as array documents, and every other value as
// the payload of its element; NaN and Inf are written as doubles.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "jexvalue.h"

namespace jexsvalue {

// What a document read gives: the size in its first four bytes, the
// position reached in the input and the error.
struct BsonRead {
  int64_t size = 0;
  int64_t pos = 0;
  utils::Error err;
};

// Reads a document into target (made an object when it is not one). New
// records come from cache, or are standalone without one. share (with a
// cache): the cache keeps one copy of the input and keys, strings and bytes
// are views into it; otherwise each is copied.
BsonRead parseBsonDocument(std::string_view data, jexsvalue::ValueCache* cache, bool share, JexValue* target);
// The same for an array document into target (made an array).
BsonRead parseBsonArray(std::string_view data, jexsvalue::ValueCache* cache, JexValue* target, bool share);

// Writers, each appending to buf. A tree nested deeper than kMaxNestingDepth
// is refused with a Panic.
std::string& writeObjBsonValue(JexValue* v, std::string& buf);
std::string& writeArrayBsonValue(JexValue* v, std::string& buf);
// The element type byte of a value (none: 0x0A).
uint8_t writeBsonElementType(JexValue* v);
// The payload of a value that is neither object nor array.
std::string& writeSimpleBsonValue(JexValue* v, std::string& buf);
std::string& putLittI64(std::string& buf, int64_t v);
// An object as a document, an array as an array document, anything else as
// its bare payload.
std::string& Value2Bson(JexValue* v, std::string& buf);

}  // namespace jexsvalue
