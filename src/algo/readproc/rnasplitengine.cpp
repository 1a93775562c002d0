#include "algo/readproc/rnasplitengine.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "base/profile.h"
#include "readdata/contig.h"
#include "readdata/editdistance.h"
#include "readdata/fastareader.h"
#include "readdata/read.h"
#include "readdata/readcache.h"
#include "readdata/readwriter.h"

namespace {

uint32_t clampLocus(int64_t v) { return static_cast<uint32_t>(v < 0 ? 0 : v > UINT32_MAX ? UINT32_MAX : v); }

// A read of zero reference length covers its start base, an unmapped read that base alone: the
// read cache places reads so, and a step takes a piece only where the cache would hand it over.
int64_t coveredEnd(const Read* r) { return static_cast<int64_t>(r->placedEnd()); }

}  // namespace

RNASplitReadsAtJunction::Engine::Engine(AlgoContext* ctx, RNASplitReadsAtJunction* algo)
    : ReadWriter::Engine(ctx, algo), rna_(algo) {}

RNASplitReadsAtJunction::Engine::~Engine() { free(record_.data); }

void RNASplitReadsAtJunction::Engine::begin() {
  ReadWriter::Engine::begin();
  // The first step reads from readahead before the shard on.
  windowStart = clampLocus(int64_t(ctx->shard.start) - std::max(rna_->readbehind, rna_->readahead));
  windowEnd = clampLocus(int64_t(ctx->shard.end) + rna_->readahead);
  readsHistogram_.clear();
  splicesHistogram_.clear();
}

uint32_t RNASplitReadsAtJunction::Engine::windowStartAfter(uint32_t end) const {
  // Reads that end before the next step's read range, 2 x readahead before this step's end, are
  // no longer needed; a readbehind shorter than that would drop reads still to be written.
  return clampLocus(int64_t(end) - std::max<int64_t>(rna_->readbehind, 2 * int64_t(rna_->readahead)));
}

void RNASplitReadsAtJunction::Engine::skip(uint32_t start, uint32_t end) {
  windowStart = windowStartAfter(end);
  // The stretch is whole steps but for a shard's shorter last one; each would have held no
  // piece and no splice.
  const uint64_t step = std::max<uint32_t>(ctx->stepSize, 1);
  const auto steps = static_cast<int32_t>((uint64_t(end - start) + step - 1) / step);
  readsHistogram_[0] += steps;
  splicesHistogram_[0] += steps;
}

void RNASplitReadsAtJunction::Engine::process(uint32_t start, uint32_t end) {
  const int64_t ra = rna_->readahead;
  windowStart = windowStartAfter(end);
  uint32_t ws, we;
  rnaSplitWorkRange(start, end, ctx->shard.start, ctx->shard.end, rna_->readahead, ws, we);
  {
    PROFILE_SCOPE("fetch_ref");
    refStart = clampLocus(ws - 2 * ra);
    // Bounded by the contig, so that a large readahead does not size the buffer beyond it.
    uint32_t wanted = clampLocus(we + 2 * ra);
    if (ctx->contig) wanted = std::min(wanted, ctx->contig->start + ctx->contig->length);
    ref.resize(wanted > refStart ? wanted - refStart : 0);
    const int n = ref.empty() ? 0 : ctx->reference->fetch(ctx->shard.contig, refStart, wanted, ref.data());
    // Without reference bases the step's reads still go out, only unclipped.
    if (n < 0) throw std::runtime_error(algo->name + ": cannot read the reference of contig " + ctx->shard.contig);
    ref.resize(static_cast<size_t>(n));
    refEnd = refStart + static_cast<uint32_t>(n);
  }
  std::list<Read*> reads;
  {
    PROFILE_SCOPE("fetch");
    ctx->readCache->getReads(clampLocus(ws - ra), clampLocus(we + ra), 0, reads);
  }
  PROFILE_SCOPE("calc");
  splitAndWrite(ws, we, reads);
}

void RNASplitReadsAtJunction::Engine::calc(uint32_t ws, uint32_t we, const std::list<Read*>& reads,
                                           std::vector<Piece>& out) {
  const int64_t ra = rna_->readahead;
  OverhangFixer* fixer = rna_->ignoreOverhang ? nullptr : &fixer_;
  fixer_.reset(rna_->overhangMaxBases, rna_->overhangMaxMismatches, ref.data(), static_cast<int32_t>(refStart),
               static_cast<int32_t>(refEnd));
  const int32_t rs = static_cast<int32_t>(std::clamp<int64_t>(ws - ra, 0, INT32_MAX));
  const int32_t re = static_cast<int32_t>(std::clamp<int64_t>(we + ra, 0, INT32_MAX));
  auto releaseAll = [&] {
    for (ReadPiece& p : queue_) p.release();
    queue_.clear();
    fixer_.reset(rna_->overhangMaxBases, rna_->overhangMaxMismatches, nullptr, 0, 0);
    for (const Piece& p : out)
      if (p.second) delete p.first;
    out.clear();
  };
  try {
    for (Read* read : reads) splitReadAtJunctions(read, queue_, rs, re, fixer);
    ++readsHistogram_[fixer ? static_cast<int32_t>(fixer_.pending().size()) : 0];
    ++splicesHistogram_[fixer ? static_cast<int32_t>(fixer_.spliceCount()) : 0];
    // With a fixer every piece went to it and the local queue is empty.
    if (fixer) queue_.swap(fixer_.pending());
    out.reserve(out.size() + queue_.size());
    for (ReadPiece& piece : queue_) {
      piece.applyKeep();
      const Read* r = piece.read;
      if (r && int64_t(r->pos) < int64_t(we) && int64_t(ws) < coveredEnd(r)) {
        out.emplace_back(piece.read, piece.owned != 0);
        piece.read = nullptr;
        piece.owned = 0;
      } else {
        piece.release();
      }
    }
    queue_.clear();
    std::stable_sort(out.begin(), out.end(),
                     [](const Piece& a, const Piece& b) { return readRecordLess(a.first, b.first); });
  } catch (...) {
    releaseAll();
    throw;
  }
}

void RNASplitReadsAtJunction::Engine::splitAndWrite(uint32_t ws, uint32_t we, const std::list<Read*>& reads) {
  const uint32_t first = ownedStart(ws);
  pieces_.clear();
  {
    PROFILE_SCOPE("splitReads");
    calc(ws, we, reads, pieces_);
  }
  PROFILE_SCOPE("write");
  size_t i = 0;
  try {
    for (; i < pieces_.size(); ++i) {
      Read* read = pieces_[i].first;
      const bool owned = pieces_[i].second;
      // An empty work range writes nothing: with readahead beyond the step, the first steps of a
      // region would otherwise write the reads that reach into it more than once.
      const bool write = ws < we && read->pos >= first &&
                         read->pos < we && coveredEnd(read) >= int64_t(ws);
      if (write) {
        read->writeTo(&record_);
        if (record_.qual == rna_->mapqFrom) record_.qual = static_cast<uint8_t>(rna_->mapqTo);
        if (owned) updateEditTags(&record_);
        flush(&record_);
      }
      if (owned) delete read;
    }
  } catch (...) {
    // Piece i failed before its turn ended.
    for (; i < pieces_.size(); ++i)
      if (pieces_[i].second) delete pieces_[i].first;
    pieces_.clear();
    throw;
  }
  pieces_.clear();
}

void RNASplitReadsAtJunction::Engine::updateEditTags(BamRecord* record) {
  if (!bam_aux_find(record, "NM") && !bam_aux_find(record, "MD")) return;
  const uint32_t pos = static_cast<uint32_t>(record->pos);
  const uint32_t end = bam_end_position(record, bam_cigar(record));
  int32_t nm;
  if (pos >= refStart && end <= refEnd) {
    nm = bam_edit_distance(record, ref.data(), refStart, refEnd - refStart);
  } else {
    // A piece reaching beyond the step's reference window, such as a long exon.
    spanRef_.resize(end > pos ? end - pos : 0);
    const int n = spanRef_.empty() ? 0 : ctx->reference->fetch(ctx->shard.contig, pos, end, spanRef_.data());
    if (n < 0) throw std::runtime_error(algo->name + ": cannot read the reference of contig " + ctx->shard.contig);
    nm = bam_edit_distance(record, spanRef_.data(), pos, n);
  }
  bam_set_edit_distance(record, nm);
}

Algo::Result* RNASplitReadsAtJunction::Engine::end() {
  auto* result = new RNASplitReadsAtJunction::Result;
  closePart(result);
  result->readsHistogram = readsHistogram_;
  result->splicesHistogram = splicesHistogram_;
  return result;
}
