// The K most probable source-to-sink paths of a sequence graph, the candidate haplotypes of
// one kmer size.
#pragma once

#include <string>
#include <vector>

#include "algo/assembler/graph.h"

namespace GRAPH {

struct GraphPath {
  double score = 0;  // log10 probability: 0 at the sink, negative above it
  std::string bases;
  bool isReference = false;  // every edge of the path is a reference edge
};

// Replaces paths with at most K paths from the reference source (the recorded one, else found
// by reference edges) to the reference sink, in descending score order; an edge's probability
// is max(multiplicity, 0.5) over the summed weights of its vertex's edges whose targets reach
// the sink. With debug, each vertex's paths go to standard error. Renumbers the vertices'
// index words (never their numbers). No paths when there is no source; std::runtime_error
// "findBestPaths: cycle through vertex ..." when a path from the source runs into a cycle.
void findBestPaths(SeqGraph& graph, int K, std::vector<GraphPath>& paths, bool debug);

}  // namespace GRAPH
