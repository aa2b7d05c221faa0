// Works not built yet: each runs and does nothing.
#include "proj.jobs.h"

namespace tollgate {

void FaultreportWork(JobDAO&, const utils::Clock&) {}

}  // namespace tollgate
