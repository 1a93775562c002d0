# The costliest tests, in seconds of a run alone on a quiet machine (ctest's COST). ctest -j
# starts tests in order of cost, and in a fresh build tree it knows no other: started first,
# these run beside the many short ones instead of alone at the end of a two-core run. Read by
# ctest after the discovered tests are listed; a name no longer listed is passed over.
set_tests_properties(
  CramOutputRun.ACramWrittenBesideTheCallersHoldsTheRunsReads
  ScatterGather.PartsJoinByWhatTheyRecord
  ScatterGather.GvcfJoinsEqualTheSingleRunWhereverTheCutFalls
  CramInput.DamagedContainersAreRefusedOrReadPastAsSamtoolsReads
  ValidLayouts.ReadsOfEveryLayoutAreReadAsSamtoolsReadsThem
  PROPERTIES COST 60)
set_tests_properties(
  GenotyperSparse.PassingOverStretchesWithoutReadsKeepsEveryRecord
  IndexCoverage.VcfIndexesAreCheckedWholeAndAWholeFileRunReadsEveryRecord
  DedupDense.OpticalDuplicatesAndTheirHistogramAgreeWithPicard
  IndexCoverage.ValidIndexesLeadEveryPieceWhateverTheThreadsShardsAndSteps
  IndexCoverage.IndexesThatCoverTheirDataAreReadAsSamtoolsReadsThem
  ValidLayouts.VariantFilesOfEveryLayoutAreReadAsBcftoolsReadsThem
  PROPERTIES COST 40)
set_tests_properties(
  CommandLine.MistakesAreRefusedAtSetUpNamingTheCause
  GVCFtyperRun.EveryInputCountEndsAtEveryThreadCountWithOneThreadsRecords
  PROPERTIES COST 30)
