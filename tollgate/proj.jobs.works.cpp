// Works not built yet: each runs and does nothing.
#include "proj.jobs.h"

namespace tollgate {

void FaultreportWork(JobDAO&, const utils::Clock&) {}
void DeviceMontableWork(JobDAO&, const utils::Clock&) {}
void MpMontableWork(JobDAO&, const utils::Clock&) {}
void CasterMontableWork(JobDAO&, const utils::Clock&) {}

}  // namespace tollgate
