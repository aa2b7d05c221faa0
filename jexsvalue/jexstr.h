// JStr: the text of a value node or of a member key. Up to 22 bytes are held
// inline; longer text is either a heap copy owned by the JStr or a view of
// bytes that someone else keeps alive (the input of the JSON reader, or the
// text arena of a ValueCache). A trivial type: the owner calls Release().
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace jexsvalue {

class JStr {
 public:
  static constexpr size_t kInline = 22;

  std::string_view view() const {
    uint8_t t = tag();
    if (t <= kInline) return {reinterpret_cast<const char*>(b_), t};
    return {ext_ptr(), ext_len()};
  }
  const char* data() const { return tag() <= kInline ? reinterpret_cast<const char*>(b_) : ext_ptr(); }
  size_t size() const {
    uint8_t t = tag();
    return t <= kInline ? t : ext_len();
  }
  bool empty() const { return size() == 0; }
  bool owns_heap() const { return tag() == kHeap; }

  // Copies s (inline when short, else onto the heap).
  void Set(std::string_view s) {
    Release();
    if (s.size() <= kInline) {
      if (!s.empty()) std::memcpy(b_, s.data(), s.size());  // an empty view may have no data
      b_[23] = static_cast<uint8_t>(s.size());
      return;
    }
    char* p = static_cast<char*>(std::malloc(s.size()));
    if (!p) throw std::bad_alloc();
    std::memcpy(p, s.data(), s.size());
    set_ext(p, s.size(), kHeap);
  }
  // Refers to s without copying; s must outlive this text.
  void SetView(std::string_view s) {
    Release();
    set_ext(s.data(), s.size(), kView);
  }
  // Frees a heap copy; the text becomes empty.
  void Release() {
    if (tag() == kHeap) std::free(const_cast<char*>(ext_ptr()));
    b_[23] = 0;
  }

 private:
  static constexpr uint8_t kView = 0x40, kHeap = 0x41;
  uint8_t tag() const { return b_[23]; }
  const char* ext_ptr() const {
    const char* p;
    std::memcpy(&p, b_, sizeof p);
    return p;
  }
  size_t ext_len() const {
    size_t n;
    std::memcpy(&n, b_ + 8, sizeof n);
    return n;
  }
  void set_ext(const char* p, size_t n, uint8_t t) {
    std::memcpy(b_, &p, sizeof p);
    std::memcpy(b_ + 8, &n, sizeof n);
    b_[23] = t;
  }

  alignas(8) uint8_t b_[24];
};

}  // namespace jexsvalue
