// Dangling-end recovery of the kmer graph.
#include <algorithm>
#include <stdexcept>

#include "algo/assembler/kmergraph.h"
#include "algo/assembler/smithwaterman.h"

namespace GRAPH {
namespace {

using vertex = SeqKmerGraph::vertex;

constexpr SWParameters kDanglingSWParameters{25, -50, -110, -6};

char lastBase(const SeqKmerGraph& g, vertex v) {
  const Kmer* k = g.data(v).kmer;
  return k->bases[k->length - 1];
}

// One base per vertex, the first vertex included, so index i of the string is vertex i of the
// path; mergeTailIntoReference counts on that to turn alignment offsets into vertices. The path
// ACG, CGT, GTT spells GTT.
std::string tailBases(const SeqKmerGraph& g, const std::vector<vertex>& path) {
  std::string s;
  s.reserve(path.size());
  for (vertex v : path) s += lastBase(g, v);
  return s;
}

// Heads are spelled from the reference end up, so a vertex without incoming edges contributes
// its whole kmer backwards.
std::string headBases(const SeqKmerGraph& g, const std::vector<vertex>& path) {
  // Index i is vertex i of the path until a vertex without incoming edges adds k bases for one
  // vertex. With k = 3, the path GTA, CGT, ACG spells A, T and then ACG backwards, giving ATGCA:
  // five bases for three vertices. This is why mergeHeadIntoReference can meet a mismatch past the
  // end of the branch.
  std::string s;
  for (vertex v : path) {
    const Kmer* k = g.data(v).kmer;
    if (g.inDegree(v) == 0)
      for (uint64_t i = k->length; i > 0; --i) s += k->bases[i - 1];
    else
      s += k->bases[k->length - 1];
  }
  return s;
}

// The branch against the reference stretch, with a final deletion dropped; false when the
// aligner refuses the pair.
bool alignBranch(const std::string& ref, const std::string& branch, Cigar& cigar) {
  if (ref.empty() || branch.empty()) return false;
  SMITHWATERMAN::SWPairwiseAlignment sw(LEADING_OVERHANG_AS_INDEL);
  SWAlignmentResult res(&cigar);
  sw.align(res, ref.data(), static_cast<int32_t>(ref.size()), branch.data(),
           static_cast<int32_t>(branch.size()), kDanglingSWParameters);
  // Reference left over past the end of the branch shows up as a closing deletion. Cutting 5M3D to
  // 5M lets tailCigarAccepted see the M it asks for.
  if (!cigar.empty() && cigar.back().op == &CigarOperator::D) cigar.pop_back();
  return true;
}

// Adds source->target unless it exists, from a non-reference template of multiplicity 1.
void addMergeEdge(SeqKmerGraph& g, vertex s, vertex t) {
  SeqKmerGraph::edge e;
  // An edge that exists already keeps its counts.
  if (g.findEdge(s, t, e)) return;
  g.appendEdge(s, t, g.createEdge(false, 1));
}

}  // namespace

std::vector<vertex> DanglingBranchRecovery::findBranchPathUpwards(vertex v, int pruneFactor) const {
  const SeqKmerGraph& g = *graph;
  std::vector<vertex> path;
  // No step bound is needed when v starts without outgoing edges: coming back to a walked vertex
  // would take a second outgoing edge there, and the walk stops at such a vertex.
  while (g.inDegree(v) == 1 && g.outDegree(v) < 2) {
    SeqKmerGraph::edge e = *g.inEdges(v).first;
    // A weak edge discards v and all collected below it, so the branch then ends at the source of
    // that edge: for a->b->c->d with branch point a and b->c too weak, the result is a, b. The
    // clamp keeps a negative factor from becoming a huge unsigned threshold.
    if (g.edgeData(e).pruningMultiplicity() < static_cast<uint64_t>(std::max(pruneFactor, 0)))
      path.clear();
    else
      path.push_back(v);
    v = g.source(e);
  }
  path.push_back(v);
  // The walk also stops at a vertex with no or several incoming edges; without a fork there, no
  // neighbouring path exists to align against.
  if (g.outDegree(v) < 2) return {};
  std::reverse(path.begin(), path.end());
  return path;
}

std::vector<vertex> DanglingBranchRecovery::findBranchPathDownwards(vertex v, int pruneFactor) const {
  const SeqKmerGraph& g = *graph;
  std::vector<vertex> path;
  if (g.data(v).isRef) {
    path.push_back(v);
  } else {
    // A branch that runs into a cycle of single out-edges never reaches the reference; the
    // step bound ends such a walk.
    size_t steps = 0, limit = g.numVertices();
    // Stops at the first reference vertex, at a fork or at a dead end; the last two leave a
    // non-reference vertex in front after the reversal, which yields an empty branch.
    while (g.outDegree(v) == 1) {
      if (++steps > limit) return {};
      SeqKmerGraph::edge e = *g.outEdges(v).first;
      if (g.edgeData(e).pruningMultiplicity() < static_cast<uint64_t>(std::max(pruneFactor, 0)))
        path.clear();
      else
        path.push_back(v);
      v = g.target(e);
      if (g.data(v).isRef) break;
    }
    path.push_back(v);
  }
  std::reverse(path.begin(), path.end());
  if (!g.data(path.front()).isRef) return {};
  return path;
}

std::vector<vertex> DanglingBranchRecovery::referencePathDownwards(vertex v, vertex excludedTarget) const {
  const SeqKmerGraph& g = *graph;
  std::vector<vertex> path;
  const size_t limit = g.numVertices();
  while (v && path.size() < limit) {
    path.push_back(v);
    vertex next = nullptr;
    for (auto [it, end] = g.outEdges(v); it != end; ++it)
      if (g.edgeData(*it).isRef) {
        next = g.target(*it);
        break;
      }
    // Past the last reference edge, or from a branch point off the reference, the path goes on
    // only where exactly one other way out is left.
    if (!next) {
      // The edges into the branch's second vertex are excluded.
      int n = 0;
      for (auto [it, end] = g.outEdges(v); it != end; ++it)
        if (g.target(*it) != excludedTarget) {
          next = g.target(*it);
          ++n;
        }
      if (n != 1) next = nullptr;
    }
    v = next;
  }
  return path;
}

std::vector<vertex> DanglingBranchRecovery::referencePathUpwards(vertex v) const {
  const SeqKmerGraph& g = *graph;
  std::vector<vertex> path;
  const size_t limit = g.numVertices();
  while (v && path.size() < limit) {
    path.push_back(v);
    vertex next = nullptr;
    // Unlike the downward walk, this one follows reference edges alone and lists vertices against
    // the edge direction, the order findBranchPathDownwards uses.
    for (auto [it, end] = g.inEdges(v); it != end; ++it)
      if (g.edgeData(*it).isRef) {
        next = g.source(*it);
        break;
      }
    v = next;
  }
  return path;
}

bool DanglingBranchRecovery::mergeTailIntoReference(const std::vector<vertex>& branch,
                                                    const std::vector<vertex>& ref,
                                                    const std::string& branchBases,
                                                    const std::string& refBases, const Cigar& cigar) {
  if (cigar.empty() || cigar.back().op != &CigarOperator::M)
    throw std::runtime_error("The last cigar is not M");
  const int64_t refLength = cigar.getReferenceLength();
  const int64_t lastRefIndex = refLength - 1;
  const int64_t readLength = cigar.getReadLength();
  int64_t suffix = 0;
  for (int64_t bi = static_cast<int64_t>(branchBases.size()) - 1, ri = lastRefIndex;
       bi >= 0 && ri >= 0 && ri < static_cast<int64_t>(refBases.size()) && branchBases[bi] == refBases[ri];
       --bi, --ri)
    ++suffix;
  // The join sits just above the matching run at the end. For 8M with a mismatch at index 3, m is
  // 4, refIndex is 7 - 4 + 1 = 4 and branchIndex is 8 - 4 - 1 = 3: the edge from branch[3] to
  // ref[4] closes a bubble around the mismatch.
  const int64_t m = std::min<int64_t>(suffix, cigar.back().length);
  if (m == 0) return false;
  // When all of the branch matches after a leading deletion, the branch point is itself the first
  // matched base, so the target moves one vertex down. For 2D4M, branchIndex clamps to 0 and
  // refIndex is 5 - 4 + 2 = 3, which skips ref[1] and ref[2]; without the shift one deleted base
  // would be lost.
  const bool leadingDeletion = cigar.front().op == &CigarOperator::D;
  const int64_t refIndex =
      (leadingDeletion && cigar.front().length + m == refLength) ? lastRefIndex - m + 2 : lastRefIndex - m + 1;
  // One past the reference path (a leading deletion, an insertion and a one-base match) has
  // no vertex to join.
  if (refIndex <= 0 || refIndex >= static_cast<int64_t>(ref.size())) return false;
  const int64_t branchIndex = std::max<int64_t>(readLength - m - 1, 0);
  if (branchIndex >= static_cast<int64_t>(branch.size())) return false;
  addMergeEdge(*graph, branch[branchIndex], ref[refIndex]);
  return true;
}

void DanglingBranchRecovery::recoverDanglingTails(int pruneFactor, int minDanglingBranchLength) {
  SeqKmerGraph& g = *graph;
  // A merge adds its edge above the end of the branch, so a vertex collected here still has no
  // outgoing edge when its turn comes.
  std::vector<vertex> dangling;
  for (auto [it, end] = g.vertexRange(); it != end; ++it)
    if (g.outDegree(*it) == 0 && !g.isRefSink(*it)) dangling.push_back(*it);
  for (vertex v : dangling) {
    if (g.outDegree(v) > 0) throw std::runtime_error("recover dangling tail for vertex out-degree > 0");
    std::vector<vertex> branch = findBranchPathUpwards(v, pruneFactor);
    if (branch.empty() || g.isRefSource(branch.front())) continue;
    // At least two vertices are required whatever the setting, because branch[1] is read next.
    if (static_cast<size_t>(std::max(1, minDanglingBranchLength)) >= branch.size()) continue;
    std::vector<vertex> ref = referencePathDownwards(branch.front(), branch[1]);
    std::string branchBases = tailBases(g, branch), refBases = tailBases(g, ref);
    Cigar cigar;
    if (!alignBranch(refBases, branchBases, cigar)) continue;
    if (!tailCigarAccepted(cigar)) continue;
    mergeTailIntoReference(branch, ref, branchBases, refBases, cigar);
  }
}

// Replaces the dangling source by n vertices spelled from its kmer with reference bases in front,
// so that branch[p] exists for the caller. With three vertices and p = 4, n is 3 and r is 5, which
// is p + 1; the branch grows to 2 + 3 = 5 vertices.
bool DanglingBranchRecovery::extendHeadAlongReference(std::vector<vertex>& branch,
                                                      const std::vector<vertex>& ref, int n) {
  SeqKmerGraph& g = *graph;
  const size_t r = static_cast<size_t>(n) + (branch.size() - 1);
  if (r >= ref.size()) return false;
  vertex last = branch.back();
  if (g.outDegree(last) == 0) return false;
  branch.pop_back();
  const Kmer* refKmer = g.data(ref[r]).kmer;
  const Kmer* lastKmer = g.data(last).kmer;
  const char* text = factory->keepText(std::string(refKmer->bases, static_cast<size_t>(n)) +
                                       std::string(lastKmer->bases, lastKmer->length));
  SeqKmerGraph::edge first = *g.outEdges(last).first;
  vertex t = g.target(first);
  const int32_t multiplicity = g.edgeData(first).multiplicity;
  g.removeEdge(last, first);
  const uint64_t k = static_cast<uint64_t>(g.kmerSize);
  // Offset n is the old kmer itself on a fresh vertex; each lower offset takes in one more
  // reference base at the front. Counting down links each new vertex to the one made before it.
  for (int i = n; i >= 1; --i) {
    const uint64_t id = factory->findOrAdd(text + i, k, kmerHash(text + i, k));
    vertex nv = g.addKmerVertex(*factory, id);
    SeqKmerGraph::edge e = g.appendEdge(nv, t, g.createEdge(false, 1));
    g.edgeData(e).multiplicity = multiplicity;
    branch.push_back(nv);
    t = nv;
  }
  return true;
}

bool DanglingBranchRecovery::mergeHeadIntoReference(std::vector<vertex>& branch,
                                                    const std::vector<vertex>& ref,
                                                    const std::string& branchBases,
                                                    const std::string& refBases, const Cigar& cigar) {
  if (cigar.empty() || cigar.front().op != &CigarOperator::M)
    throw std::runtime_error("The first Cigar element is not M");
  const int64_t L = cigar.front().length;
  // One mismatch is allowed per full kmer length of the first M, and at least one: with k = 25, 60
  // bases allow two and 20 bases allow one.
  const int64_t limit = maxMismatchesInDanglingHead >= 1
                            ? maxMismatchesInDanglingHead
                            : std::max<int64_t>(1, L / graph->kmerSize);
  int64_t mismatches = 0, p = -1;
  for (int64_t i = 0; i < L && i < static_cast<int64_t>(branchBases.size()) &&
                      i < static_cast<int64_t>(refBases.size());
       ++i) {
    if (branchBases[i] == refBases[i]) continue;
    if (++mismatches > limit) return false;
    p = i;
  }
  // p is -1 when nothing differs, and then there is no bubble to make; the upper bound keeps ref[p
  // + 1] inside the path.
  if (p <= 0 || p >= static_cast<int64_t>(ref.size()) - 1) return false;
  if (p >= static_cast<int64_t>(branch.size()) &&
      !extendHeadAlongReference(branch, ref, static_cast<int>(p - static_cast<int64_t>(branch.size()) + 2)))
    return false;
  // Both paths run against the edges, so the vertex above position p is ref[p + 1]. Bases past the
  // last mismatch are then read from the reference, while branch[p] keeps the differing base.
  addMergeEdge(*graph, ref[p + 1], branch[p]);
  return true;
}

void DanglingBranchRecovery::recoverDanglingHeads(int pruneFactor, int minDanglingBranchLength) {
  SeqKmerGraph& g = *graph;
  // Extensions add vertices, so the list is taken first.
  std::vector<vertex> dangling;
  for (auto [it, end] = g.vertexRange(); it != end; ++it)
    if (g.inDegree(*it) == 0 && !g.isRefSource(*it)) dangling.push_back(*it);
  for (vertex v : dangling) {
    std::vector<vertex> branch = findBranchPathDownwards(v, pruneFactor);
    if (branch.empty() || g.isRefSink(branch.front())) continue;
    if (static_cast<int64_t>(minDanglingBranchLength) >= static_cast<int64_t>(branch.size())) continue;
    std::vector<vertex> ref = referencePathUpwards(branch.front());
    std::string branchBases = headBases(g, branch), refBases = headBases(g, ref);
    Cigar cigar;
    if (!alignBranch(refBases, branchBases, cigar)) continue;
    if (!headCigarAccepted(cigar)) continue;
    mergeHeadIntoReference(branch, ref, branchBases, refBases, cigar);
  }
}

void SeqKmerGraph::recoverDanglingTails(int pruneFactor, int minDanglingBranchLength, KMerFactory& f) {
  DanglingBranchRecovery r{-1, &f, this};
  r.recoverDanglingTails(pruneFactor, minDanglingBranchLength);
}

void SeqKmerGraph::recoverDanglingHeads(int pruneFactor, int minDanglingBranchLength, KMerFactory& f) {
  // The -1 makes mergeHeadIntoReference derive its mismatch limit from the aligned length.
  DanglingBranchRecovery r{-1, &f, this};
  r.recoverDanglingHeads(pruneFactor, minDanglingBranchLength);
}

}  // namespace GRAPH
