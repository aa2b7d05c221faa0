// Paging numbers of list requests. A page and a page size come from the
// request as any 64-bit values; every route that turns them into a LIMIT
// window or a page count goes through these, which never overflow.
//
// Thread rule: no shared state.
#pragma once

#include <cstdint>

namespace PrjHttpServ {

// Rows before page `page` (counted from 1) of `pagesize` rows:
// (page - 1) * pagesize, held at the 64-bit limits when it does not fit.
// A page too far out for any offset thus lies past every row (an empty
// page), and a result that should be negative stays negative.
int64_t PageOffset(int64_t page, int64_t pagesize);

// Pages that `count` rows fill, the last one possibly in part; 0 for a
// page size below 1 or a count below 1.
int64_t PageCount(int64_t count, int64_t pagesize);

}  // namespace PrjHttpServ
