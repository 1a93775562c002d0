// Stand-ins for the phases after split-read detection, until they are built: each does nothing.
#include "algo/onco/svphases.h"

struct SVPhaseState {};
void SVPhaseStateDeleter::operator()(SVPhaseState* state) const { delete state; }

void prepareJunctionKmers(SVRun&) {}
void searchTranslocationPartners(SVRun&) {}
void evaluateBreakendPairs(SVRun&) {}
void callAdjacentInsertions(SVRun&) {}
void writeRescuedBreakendPairs(SVRun&, uint32_t, bool, double) {}
void writeDeferredInsertions(SVRun&, uint32_t, int32_t, double) {}
void clusterReadPairs(SVRun&) {}
void realignUnexplainedBreakpoints(SVRun&, const std::map<std::string, std::vector<PointMu*>>&) {}
bool svRealignmentAvailable() { return false; }
