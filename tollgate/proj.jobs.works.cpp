// Works not built yet: each runs and does nothing.
#include "proj.jobs.h"

namespace tollgate {

void SitefailureWork(JobDAO&, const utils::Clock&) {}
void MpofflineWork(JobDAO&, const utils::Clock&) {}
void MpofflinetimeWork(const utils::Clock&) {}

}  // namespace tollgate
