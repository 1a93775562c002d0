#include "algo/assembler/kmergraph.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "algo/assembler/assemblytables.h"
#include "base/logger.h"
#include "base/profile.h"
#include "readdata/mergedheader.h"
#include "readdata/read.h"

const char kmerGraphNoSample[] = "";

namespace {
// The graph builder's named logger, made before main with the other modules' loggers; the
// builder's problems surface through the assembler that drives it, so nothing writes here yet.
const Logger kmerGraphLogger("KmerGraphBuilder");
}  // namespace

void KmerGraphInput::addSequence(const char* name, const char* sample, const char* bases,
                                 int32_t start, int32_t stop, int32_t count, bool isReference) {
  sequences.push_back({sample, name, bases, start, stop, count, isReference});
}

void KmerGraphInput::addReadRuns(const Read& read, int32_t start, int32_t stop,
                                 const uint8_t* quals) {
  const int32_t len = stop - start;
  if (len < 1) return;
  const char* bases = read.bases() + start;
  const uint8_t* q = quals + start;
  auto usable = [&](int32_t i) {
    return bases[i] != 'N' && static_cast<int8_t>(q[i]) >= minBaseQuality;
  };
  const char* sample = kmerGraphNoSample;
  if (auto* br = dynamic_cast<const BAMRead*>(&read); br && br->readGroup && br->readGroup->sample)
    sample = br->readGroup->sample;
  const char* name = read.name ? read.name : "";
  int32_t i = 0;
  while (i < len) {
    while (i < len && !usable(i)) ++i;
    if (i >= len) break;
    int32_t e = i + 1;
    while (e < len && usable(e)) ++e;
    if (e - i >= minKmerSize) addSequence(name, sample, bases, i, e, 1, false);
    i = e + 1;
  }
}

namespace GRAPH {
namespace {

struct SequenceKmers {
  const KmerSequence* seq;
  size_t firstId;  // the ids of the kmers at positions 0.. start here in the build's id buffer
};

struct SampleSequences {
  const char* sample;
  std::vector<SequenceKmers> seqs;
};

bool isACGT(char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; }

// The successor cache is keyed by base code, which folds case and every non-ACGT byte into one
// slot; it is trusted only for the four exact bytes, so a lower-case or IUPAC base always gets
// the kmer of its own text.
void kmerIds(KMerFactory& f, const KmerSequence& s, int32_t k, uint64_t* ids) {
  const int32_t n = s.stop - k + 1;
  const uint64_t power = kmerHashPower(k);
  uint64_t h = kmerHash(s.bases, k);
  uint64_t prev = f.findOrAdd(s.bases, k, h);
  ids[0] = prev;
  for (int32_t i = 1; i < n; ++i) {
    const char nb = s.bases[i + k - 1];
    // Only an index is kept across findOrAdd, which may move the entries.
    const int code = isACGT(nb) ? assemblyBaseIndex[static_cast<unsigned char>(nb)] : -1;
    const int32_t cached = code >= 0 ? f.entry(prev).next[code] : -1;
    uint64_t id;
    if (!s.isReference && cached >= 0) {
      id = static_cast<uint64_t>(cached);
    } else {
      h = kmerHashRoll(f.kmer(prev)->hash, f.kmer(prev)->bases[0], nb, power);
      id = f.findOrAdd(s.bases + i, k, h);
      if (code >= 0) f.entry(prev).next[code] = static_cast<int32_t>(id);
    }
    ids[i] = prev = id;
  }
}

// Per-thread buffers of the builds, which run by the thousand: their capacity carries over.
struct BuildScratch {
  std::vector<uint64_t> ids;
  std::vector<int32_t> seenIn, countedIn;
  std::vector<MultiSampleEdge*> touched;
};

BuildScratch& buildScratch() {
  thread_local BuildScratch s;
  return s;
}

// How far ahead of the threading step the vertex of a kmer is fetched.
constexpr int32_t kPrefetchSteps = 6;

void dumpThreading(SeqKmerGraph& g, KmerGraphBuilder& b, const KmerSequence& s) {
  char title[512];
  snprintf(title, sizeof title, "threading_%d.%d.%s.%s_%d_%d.dot\n", b.kmerSize, b.dumpCounter++,
           s.sample ? s.sample : "", s.name ? s.name : "", s.start, s.stop);
  std::cerr << title << std::flush;
  writeDot(g, std::cerr, 0, true);
  std::cerr.flush();
}

}  // namespace

SeqKmerGraph::vertex SeqKmerGraph::addKmerVertex(const KMerFactory& factory, uint64_t id) {
  vertex v = addVertex();
  MultiSampleKmerVertex& d = data(v);
  d.kmer = factory.kmer(id);
  d.number = nextNumber();
  d.kmerId = static_cast<int32_t>(id);
  return v;
}

SeqKmerGraph* SeqKmerGraph::build(KmerGraphBuilder& b, int32_t* vertexCounter, int debugFlags) {
  b.refSourceId = -1;
  b.built = false;
  b.dumpCounter = 0;
  b.nonUniqueCounts.clear();
  b.vertexByKmerId.clear();
  const int32_t k = b.kmerSize;
  auto graph = std::make_unique<SeqKmerGraph>(k, vertexCounter, b.sampleCapacity);
  if (b.sampleCapacity == 0) throw std::runtime_error("singleSampleCapacity <= 0");
  KMerFactory& f = *b.factory;

  const KmerGraphInput& in = b.sharedInput ? *b.sharedInput : b.input;
  BuildScratch& scratch = buildScratch();
  std::vector<uint64_t>& allIds = scratch.ids;
  std::vector<SampleSequences> groups;
  {
    PROFILE_SCOPE("\"assemble_kg_build_prepare\"");
    size_t total = 0;
    for (const KmerSequence& s : in.sequences)
      if (s.stop - s.start >= k) total += static_cast<size_t>(s.stop - k + 1);
    allIds.resize(total);
    size_t next = 0;
    for (const KmerSequence& s : in.sequences) {
      if (s.stop - s.start < k) continue;
      auto g = std::find_if(groups.begin(), groups.end(),
                            [&](const SampleSequences& x) { return x.sample == s.sample; });
      if (g == groups.end()) g = groups.insert(groups.end(), SampleSequences{s.sample, {}});
      g->seqs.push_back({&s, next});
      kmerIds(f, s, k, allIds.data() + next);
      next += static_cast<size_t>(s.stop - k + 1);
    }
    b.nonUniqueCounts.assign(f.numIds(), 0);
    b.vertexByKmerId.assign(f.numIds(), nullptr);
  }

  bool refRepeats = false;
  {
    PROFILE_SCOPE("\"assemble_kg_build_calcsize\"");
    // Per id, the last sequence that showed it and the last one that counted it as repeated,
    // so each sequence adds at most 1 per id without sorting its ids.
    std::vector<int32_t>& seenIn = scratch.seenIn;
    std::vector<int32_t>& countedIn = scratch.countedIn;
    seenIn.assign(f.numIds(), -1);
    countedIn.assign(f.numIds(), -1);
    int32_t q = 0;
    for (SampleSequences& g : groups)
      for (SequenceKmers& sk : g.seqs) {
        const uint64_t* ids = allIds.data() + sk.firstId;
        const int32_t n = sk.seq->stop - k + 1;
        if (n >= 2)
          for (int32_t j = 0; j < n; ++j) {
            const uint64_t id = ids[j];
            if (seenIn[id] != q) {
              seenIn[id] = q;
            } else if (countedIn[id] != q) {
              countedIn[id] = q;
              ++b.nonUniqueCounts[id];
            }
          }
        if (q == 0)
          refRepeats = std::any_of(b.nonUniqueCounts.begin(), b.nonUniqueCounts.end(),
                                   [](uint32_t c) { return c != 0; });
        ++q;
      }
  }
  if (refRepeats && !b.allowNonUniqueKmersInRef) {
    PROFILE_SCOPE("\"assemble_kg_build_clear\"");
    return nullptr;
  }

  {
    PROFILE_SCOPE("\"assemble_kg_build_threading\"");
    SeqKmerGraph& G = *graph;
    auto unique = [&](uint64_t id) { return b.nonUniqueCounts[id] == 0; };
    // With one retained count per edge, ending a sample changes only the edges that sample
    // crossed (the retained count becomes the larger of the two), so only those are visited.
    const bool flushTouchedOnly = b.sampleCapacity == 1;
    std::vector<MultiSampleEdge*>& touched = scratch.touched;
    touched.clear();
    auto count = [&](MultiSampleEdge& ed, int32_t n) {
      if (flushTouchedOnly && ed.currentSingleSampleMultiplicity == 0) touched.push_back(&ed);
      ed.multiplicity += n;
      ed.currentSingleSampleMultiplicity += n;
    };
    for (SampleSequences& grp : groups) {
      for (SequenceKmers& sk : grp.seqs) {
        const KmerSequence& s = *sk.seq;
        const uint64_t* ids = allIds.data() + sk.firstId;
        // A sequence starts at its first kmer that can be anchored; the last kmer never starts
        // one, so a run of exactly k bases adds nothing.
        int32_t start = -1;
        if (s.isReference) {
          start = 0;
        } else {
          for (int32_t i = s.start; i < s.stop - k; ++i) {
            bool ok = b.startOnlyAtExistingVertex ? b.vertexByKmerId[ids[i]] != nullptr : unique(ids[i]);
            if (ok) {
              start = i;
              break;
            }
          }
        }
        if (start >= 0) {
          vertex cur = b.vertexByKmerId[ids[start]];
          if (!cur) {
            cur = G.addKmerVertex(f, ids[start]);
            if (unique(ids[start])) b.vertexByKmerId[ids[start]] = cur;
          }
          vertex startVertex = cur;
          // Counts go upstream along the unambiguous chain that spells this kmer's prefix.
          const char* startBases = f.kmer(ids[start])->bases;
          vertex v = startVertex;
          for (int32_t off = k - 2; off >= 0 && G.inDegree(v) == 1; --off) {
            edge e = *G.inEdges(v).first;
            vertex src = G.source(e);
            const Kmer* sk2 = G.data(src).kmer;
            if (sk2->bases[sk2->length - 1] != startBases[off]) break;
            count(G.edgeData(e), s.count);
            v = src;
          }
          const int32_t last = s.stop - k;
          for (int32_t i = start + 1; i <= last; ++i) {
            const uint64_t id = ids[i];
            // Most steps follow the first out-edge of a registered vertex to another one. The
            // memory of the steps ahead is asked for in stages, each reading what the previous
            // stage fetched: the vertex, then its out-edge array, then the edge's counts.
            if (i + kPrefetchSteps <= last) {
              if (void* ahead = b.vertexByKmerId[ids[i + kPrefetchSteps]]) {
                __builtin_prefetch(ahead);
                __builtin_prefetch(static_cast<char*>(ahead) + 64);
              }
              if (void* ahead = b.vertexByKmerId[ids[i + kPrefetchSteps - 2]]) {
                auto [it, end] = G.outEdges(ahead);
                if (it != end) __builtin_prefetch(&*it.base());
              }
              if (void* ahead = b.vertexByKmerId[ids[i + kPrefetchSteps - 4]]) {
                auto [it, end] = G.outEdges(ahead);
                if (it != end) __builtin_prefetch(&G.edgeData(*it));
              }
            }
            bool followed = false;
            for (auto [it, end] = G.outEdges(cur); it != end; ++it) {
              vertex t = G.target(*it);
              if (G.data(t).kmerId != static_cast<int32_t>(id)) continue;
              count(G.edgeData(*it), s.count);
              cur = t;
              followed = true;
              break;
            }
            if (followed) continue;
            vertex next = nullptr;
            bool refEdge = s.isReference;
            if (static_cast<int32_t>(id) != b.refSourceId && b.vertexByKmerId[id]) {
              next = b.vertexByKmerId[id];
              if (s.isReference)
                throw std::runtime_error("unique vertex merged into the reference graph " +
                                         G.data(cur).text() + " -> " + G.data(next).text());
              refEdge = false;
            } else {
              next = G.addKmerVertex(f, id);
              if (unique(id) && !b.vertexByKmerId[id]) b.vertexByKmerId[id] = next;
            }
            MultiSampleEdge& added =
                G.edgeData(G.appendEdge(cur, next, G.createEdge(refEdge, s.count)));
            if (flushTouchedOnly && added.currentSingleSampleMultiplicity != 0)
              touched.push_back(&added);
            cur = next;
          }
          if (s.isReference) {
            if (b.refSourceId >= 0)
              throw std::runtime_error("Found two refSources! prev: " + std::to_string(b.refSourceId) +
                                       ", new: " + std::to_string(G.data(startVertex).kmerId) + " " +
                                       G.data(startVertex).text());
            b.refSourceId = static_cast<int32_t>(ids[start]);
            G.refSource = startVertex;
            G.refSink = cur;
          }
        }
        if (debugFlags & 0x20) dumpThreading(G, b, s);
      }
      if (flushTouchedOnly) {
        for (MultiSampleEdge* ed : touched) ed->flushSingleSampleMultiplicity();
        touched.clear();
      } else {
        for (auto [it, end] = G.edgeRange(); it != end; ++it)
          G.edgeData(*it).flushSingleSampleMultiplicity();
      }
    }
    b.built = true;
    for (void* v : b.vertexByKmerId)
      if (v) G.data(v).info = '+';
  }
  PROFILE_SCOPE("\"assemble_kg_build_clear\"");
  return graph.release();
}

}  // namespace GRAPH
