// Works not built yet: each runs and does nothing.
#include "proj.jobs.h"

namespace tollgate {

void Traffichourstatistics2Work(JobDAO&, const utils::Clock&) {}
void Trafficdaystatistics2Work(JobDAO&, const utils::Clock&) {}
void Trafficmonstatistics2Work(JobDAO&, const utils::Clock&) {}
void SitefailureWork(JobDAO&, const utils::Clock&) {}
void MpofflineWork(JobDAO&, const utils::Clock&) {}
void FaultreportWork(JobDAO&, const utils::Clock&) {}
void MpofflinetimeWork(const utils::Clock&) {}

}  // namespace tollgate
