#include "algo/onco/svsplitread.h"

void runInversionPasses(SVRun&) {}
void runDeletionDuplicationPasses(SVRun&) {}
