// The PairHMM object: engine factory and per-thread slots, and the read-likelihood driver.
#include "algo/vcall/pairhmm.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include "algo/vcall/pairhmmbatch.h"
#include "algo/vcall/pairhmmengine.h"
#include "algo/vcall/pairhmmvector.h"
#include "base/cpufeatures.h"
#include "readdata/read.h"
#include "readdata/readclip.h"

namespace {

// The first letter gives the precision, d for double and f for float, and initThreadEngines relies
// on it: each f name needs a d name with the same ending. Keep the table in step with the chain in
// createEngineWith; a name listed only here would pass checkEngineName and then fail in
// initThreadEngines.
const char* const kEngineNames[] = {"drh",    "frh",    "dhr",    "fhr",    "drhsse", "frhsse",
                                    "dhrsse", "fhrsse", "drhavx", "frhavx", "dhravx", "fhravx"};

// A thread's two engines: the working one and its double-precision twin. They live as long as
// the thread.
struct ThreadEngines {
  PairHMM::Engine* slot1 = nullptr;
  PairHMM::Engine* slot2 = nullptr;
  ~ThreadEngines() {
    delete slot1;
    delete slot2;
  }
};
thread_local ThreadEngines threadEngines;

std::string validNames() {
  std::string names;
  for (const char* n : kEngineNames) names += std::string(names.empty() ? "" : ", ") + n;
  return names;
}

}  // namespace

PairHMM::Engine* PairHMM::createEngine(const char* name) { return createEngineWith(name, cpuFeatures()); }

// Names match exactly, case included; a null or unknown name gives null rather than an exception.
// The caller owns the returned engine.
PairHMM::Engine* PairHMM::createEngineWith(const char* name, const CpuFeatures& f) {
  if (!name) return nullptr;
  const std::string n = name;
  if (n == "drh") return new EngineRH<double>();
  if (n == "frh") return new EngineRH<float>();
  if (n == "dhr") return new EngineHR<double>();
  if (n == "fhr") return new EngineHR<float>();
  if (n == "drhsse") return new EngineRHSSE<double>(f);
  if (n == "frhsse") return new EngineRHSSE<float>(f);
  if (n == "dhrsse") return new EngineHRSSE<double>(f);
  if (n == "fhrsse") return new EngineHRSSE<float>(f);
  if (n == "drhavx") return new EngineRHAVX<double>(f);
  if (n == "frhavx") return new EngineRHAVX<float>(f);
  if (n == "dhravx") return new EngineHRAVX<double>(f);
  if (n == "fhravx") return new EngineHRAVX<float>(f);
  return nullptr;
}

// Every choice is single precision, so a thread on the automatic engine also gets a double twin.
const char* PairHMM::automaticEngineName(const CpuFeatures& f) {
  if (f.avx()) return "fhravx";
  if (f.sse41() && f.ssse3()) return "frhsse";
  return "frh";
}

void PairHMM::checkEngineName() {
  const char* name = std::getenv("phmm");
  if (!name) return;
  for (const char* n : kEngineNames) {
    if (std::strcmp(name, n) != 0) continue;
    // A vector engine this processor cannot run ends the run here, before any output, rather
    // than on the first worker that computes.
    try {
      // The temporary is destroyed at once; it is built only so that the engine's constructor can
      // throw on an unsupported processor.
      std::unique_ptr<Engine>(createEngine(name));
    } catch (const std::runtime_error& e) {
      // std::invalid_argument does not derive from std::runtime_error, so this translation lets
      // callers handle an unknown name and an unsupported engine with one catch.
      throw std::invalid_argument(e.what());
    }
    return;
  }
  throw std::invalid_argument(std::string("Invalid phmm engine '") + name + "': valid engines are " + validNames());
}

void PairHMM::initThreadEngines() {
  ThreadEngines& t = threadEngines;
  if (t.slot1) return;
  const char* env = std::getenv("phmm");
  std::string name = env ? env : automaticEngineName(cpuFeatures());
  std::unique_ptr<Engine> e(createEngine(name.c_str()));
  if (!e) {
    throw std::runtime_error("Invalid phmm engine '" + name + "': valid engines are " + validNames());
  }
  // Stays null when the working engine is already double, which turns off the recomputation in
  // computeLikelihoods.
  std::unique_ptr<Engine> twin;
  if (name[0] != 'd') {
    // For example, "fhravx" becomes "dhravx": same layout and instruction set, wider numbers.
    name[0] = 'd';
    twin.reset(createEngine(name.c_str()));
  }
  // The slots are filled only after both engines exist. If either construction throws, slot1 is
  // still null and a later call on this thread starts afresh.
  t.slot1 = e.release();
  t.slot2 = twin.release();
}

// Creates nothing: both slots are null until initThreadEngines has run on this same thread.
PairHMM::Engine* PairHMM::threadEngine(int slot) {
  return slot == 1 ? threadEngines.slot1 : slot == 2 ? threadEngines.slot2 : nullptr;
}

PairHMM::PairHMM(std::unique_ptr<Model> m) : model(std::move(m)) { checkEngineName(); }

PairHMM::~PairHMM() = default;

bool PairHMM::Model::setParam(const std::map<std::string, double>&) { return true; }

void PairHMM::Model::finishRead(const ReadClip&, double*, int, int) const {}

void PairHMM::computeLikelihoods(const std::vector<ReadClip>& reads, const std::vector<Allele>& alleles, double* out,
                                 uint32_t first, uint32_t last, int32_t debug) const {
  const int nAlleles = static_cast<int>(alleles.size());
  int maxRead = 0, maxHap = 0, refIndex = -1;
  for (uint32_t r = first; r < last; ++r) {
    maxRead = std::max(maxRead, static_cast<int>(reads[r].readEnd - reads[r].readStart));
  }
  for (int a = 0; a < nAlleles; ++a) {
    maxHap = std::max(maxHap, alleles[a].length);
    // If several alleles carry a nonzero tag, the last one counts as the reference; with none,
    // refIndex stays -1.
    if (alleles[a].tag != 0) refIndex = a;
  }
  // Haplotypes in byte order, so that neighbours share long prefixes for the engine's reuse.
  std::vector<int> order(nAlleles);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](int x, int y) {
    const Allele& p = alleles[x];
    const Allele& q = alleles[y];
    // Only the common length is compared, then the shorter goes first, so "AC" sorts before "ACG"
    // and memcmp never reads past either allele.
    int c = std::memcmp(p.bases, q.bases, static_cast<size_t>(std::min(p.length, q.length)));
    return c != 0 ? c < 0 : p.length < q.length;
  });

  if (!threadEngines.slot1) initThreadEngines();
  Engine* e = threadEngines.slot1;
  Engine* twin = threadEngines.slot2;
  const int bufferLength = model->bufferLength(maxRead);
  e->resize(maxRead, maxHap, bufferLength);

  auto oneRead = [&](uint32_t r) {
    double* row = out + static_cast<size_t>(r) * nAlleles;
    // A positive debug is a cell number counted from 1, row by row. With 3 alleles, debug 5 gives
    // (5 - 1) / 3 = read 1, and the test in the loop below picks allele 1, since 1 * 3 + 1 = 4.
    const bool debugRead = debug < 0 || (debug > 0 && static_cast<int64_t>(r) == (debug - 1) / nAlleles);
    const ReadClip& clip = reads[r];
    model->prepareRead(clip, e, debugRead);
    const int n = static_cast<int>(clip.readEnd - clip.readStart);
    const char* bases = clip.read->bases() + clip.readStart;
    for (int k = 0; k < nAlleles; ++k) {
      // Computation follows the sorted order, but the result is stored under the allele's original
      // index.
      const int a = order[k];
      const Allele& h = alleles[a];
      if (debug < 0 || (debug > 0 && static_cast<int64_t>(debug) - 1 == static_cast<int64_t>(r) * nAlleles + a)) {
        fprintf(stderr, "%s\t%.*s\n", h.tag != 0 ? "REF" : "HAP", h.length, h.bases);
      }
      double lk = e->compute(n, bases, h.length, h.bases, debugRead);
      if (lk < -64.12 && twin) {
        // Single precision has underflowed here: recompute this cell in double precision on
        // the twin, leaving the working engine's reuse state alone.
        twin->resize(maxRead, maxHap, bufferLength);
        // The twin may still hold another read, so it is prepared again for each cell that falls
        // below the threshold.
        model->prepareRead(clip, twin, debugRead);
        lk = twin->compute(n, bases, h.length, h.bases, debugRead);
      }
      row[a] = lk;
    }
    model->finishRead(clip, row, nAlleles, refIndex);
  };

  // Must precede the loops: without alleles a row has no first cell to test for NaN, and oneRead
  // would divide by zero when debug is positive.
  if (nAlleles == 0) return;
  // The batch takes no debug argument, so any debug request goes through the one-read path.
  if (debug != 0 || !PairHmmBatch::handles(e)) {
    for (uint32_t r = first; r < last; ++r) {
      if (!std::isnan(out[static_cast<size_t>(r) * nAlleles])) oneRead(r);
    }
    return;
  }
  // Reads of like length side by side, so that a batch's lanes idle little past their ends.
  std::vector<uint32_t> pending;
  for (uint32_t r = first; r < last; ++r) {
    if (std::isnan(out[static_cast<size_t>(r) * nAlleles])) continue;
    if (reads[r].readEnd > reads[r].readStart) {
      pending.push_back(r);
    } else {
      // Empty clips never enter a batch.
      oneRead(r);
    }
  }
  std::stable_sort(pending.begin(), pending.end(), [&](uint32_t x, uint32_t y) {
    return reads[x].readEnd - reads[x].readStart < reads[y].readEnd - reads[y].readStart;
  });
  // One batch object per thread, kept between calls, so concurrent calls share no working state.
  thread_local PairHmmBatch batch;
  const size_t lanes = static_cast<size_t>(batch.lanes());
  for (size_t i = 0; i < pending.size(); i += lanes) {
    // The last group may be partial: with 16 lanes, 40 pending reads run as 16, 16 and 8.
    const int count = static_cast<int>(std::min(lanes, pending.size() - i));
    batch.run(*model, twin, reads, alleles, order, pending.data() + i, count, out, maxRead, maxHap,
              bufferLength);
    // Runs after the whole group is computed, because finishRead needs complete rows. Rows are
    // addressed by read index, so sorting by length does not affect where results land.
    for (int g = 0; g < count; ++g) {
      const uint32_t r = pending[i + static_cast<size_t>(g)];
      model->finishRead(reads[r], out + static_cast<size_t>(r) * nAlleles, nAlleles, refIndex);
    }
  }
}

// quals, ins and del are indexed from the start of the clip, while the bases are offset by
// readStart; each needs at least len entries.
void dumpReadClip(FILE* out, const ReadClip& clip, const uint8_t* quals, const char* ins, const char* del) {
  const int len = static_cast<int>(clip.readEnd - clip.readStart);
  // Turns a 0-based half-open range into a 1-based inclusive one: refStart 99 and refEnd 150 print
  // as 100-150.
  fprintf(out, "%s\t%u-%u\t", clip.read->name ? clip.read->name : "", clip.refStart + 1, clip.refEnd);
  fwrite(clip.read->bases() + clip.readStart, 1, static_cast<size_t>(len), out);
  fputc('\t', out);
  // Qualities are printed in the FASTQ manner, offset by 33, so 30 appears as '?'. The ins and del
  // bytes below are written as they are.
  for (int i = 0; i < len; ++i) fputc(quals[i] + 33, out);
  fputc('\t', out);
  fwrite(ins, 1, static_cast<size_t>(len), out);
  fputc('\t', out);
  fwrite(del, 1, static_cast<size_t>(len), out);
  fputc('\n', out);
}
