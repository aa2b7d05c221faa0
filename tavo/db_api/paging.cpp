#include "paging.h"

#include <limits>

namespace PrjHttpServ {

int64_t PageOffset(int64_t page, int64_t pagesize) {
  // Both factors fit in 64 bits, so their product fits in 128.
  const __int128 v = (static_cast<__int128>(page) - 1) * pagesize;
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

int64_t PageCount(int64_t count, int64_t pagesize) {
  if (pagesize < 1 || count < 1) return 0;
  return count / pagesize + (count % pagesize != 0 ? 1 : 0);
}

}  // namespace PrjHttpServ
