#include "driver/runinputs.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <strings.h>
#include <stdexcept>
#include <unistd.h>

#include "algo/readproc/qualcaltable.h"
#include "base/sysutils.h"
#include "driver/driverconfig.h"
#include "readdata/bamhandle.h"
#include "readdata/cramimpl.h"
#include "readdata/fastareader.h"
#include "readdata/mergedheader.h"
#include "readdata/readcache.h"
#include "readdata/partrecord.h"
#include "readdata/partseal.h"
#include "readdata/regionresolver.h"
#include "readdata/readtransform.h"

namespace {
const char kNoCoor[] = "NO_COOR";
}  // namespace

RunInputs::RunInputs() = default;
RunInputs::~RunInputs() = default;

void RunInputs::open(DriverConfig& cfg, AlgoContext& context, std::ostringstream& runLog) {
  if (!cfg.referencePath.empty()) {
    reference_ = std::make_unique<FastaReader>(cfg.referencePath);
    cfg.reference = reference_.get();
    context.reference = reference_.get();
  }
  if (!cfg.inputPaths.empty()) {
    // Sizes first, so that a missing input still shows in the log before the run stops on it.
    runLog << "input file size:";
    for (const std::string& path : cfg.inputPaths) runLog << " " << fileSize(path.c_str());
    runLog << "\n";
  }
  for (const std::string& path : cfg.inputPaths) {
    std::unique_ptr<BAMHandle> handle;
    try {
      handle = BAMHandle::create(path.c_str(), cfg.reference, true, true);
    } catch (const std::exception&) {
      // A part of another kind is named by what made it and what joins it, rather than by what
      // reading it as reads tripped over.
      partrecord::Record made;
      partrecord::Carrier carrier;
      if (partrecord::anyRecord(path, &made, &carrier)) {
        const std::string cause = partrecord::otherPartCause("", partrecord::Carrier::kSam, made, carrier);
        if (!cause.empty()) throw std::invalid_argument("Input file " + path + " " + cause);
      }
      throw;
    }
    if (!handle->setOptions(cfg.cramReadOptions)) throw DriverExit{1};
    if (!handle->hasReadCount()) ++inputsWithoutReadCount;
    cfg.inputs.push_back(handle.get());
    handles_.push_back(std::move(handle));
  }
  if (handles_.empty()) return;
  cache_ = std::make_unique<ReadCache>(cfg.inputs);
  cache = cache_.get();
  context.readCache = cache;
  if (handles_.size() > 1) {
    const MergedHeader& header = cache_->header;
    // A part cut short or changed, its record included, is refused before its reads are taken
    // as the part's or its record is believed. A record of an older build is refused below.
    for (size_t i = 0; i < cfg.inputPaths.size() && i < header.coLinesByInput.size(); ++i) {
      const std::vector<std::string>& co = header.coLinesByInput[i];
      const bool isPart = std::any_of(co.begin(), co.end(), [](const std::string& line) {
        return partrecord::isLine(partrecord::Carrier::kSam, line) &&
               !partrecord::isOldLine(partrecord::Carrier::kSam, line);
      });
      if (isPart) partseal::require(cfg.inputPaths[i], "");
    }
    std::vector<std::vector<std::string>> readGroups;
    for (const auto& ids : header.inputReadGroups) {
      readGroups.emplace_back();
      for (const auto& [id, index] : ids) readGroups.back().push_back(id);
    }
    // Parts are taken in one order whatever order they came in: the reads that tie on every sort
    // key, the read groups and the @PG lines follow the order of the inputs, and so does the
    // part record of a run over them.
    const std::vector<size_t> order =
        partrecord::checkReadInputs(cfg.inputPaths, header.coLinesByInput, readGroups, &loneParts_);
    bool reordered = false;
    for (size_t k = 0; k < order.size(); ++k) reordered = reordered || order[k] != k;
    if (reordered) {
      std::vector<std::string> paths;
      std::vector<BAMHandle*> inputs;
      std::vector<std::unique_ptr<BAMHandle>> handles;
      for (size_t i : order) {
        paths.push_back(cfg.inputPaths[i]);
        inputs.push_back(cfg.inputs[i]);
        handles.push_back(std::move(handles_[i]));
      }
      cfg.inputPaths.swap(paths);
      cfg.inputs.swap(inputs);
      handles_.swap(handles);
      cache_.reset();
      cache_ = std::make_unique<ReadCache>(cfg.inputs);
      cache = cache_.get();
      context.readCache = cache;
    }
  } else if (!cache_->header.coLinesByInput.empty()) {
    // A part given alone: its record is believed once its seal is checked, and only when it
    // would refuse the run (refuseReachPastLoneParts), so that a whole file costs nothing more.
    for (const std::string& text : cache_->header.coLinesByInput[0]) {
      partrecord::Record record;
      std::string cause;
      if (partrecord::isLine(partrecord::Carrier::kSam, text) && !partrecord::isOldLine(partrecord::Carrier::kSam, text) &&
          partrecord::parseLine(partrecord::Carrier::kSam, text, &record, &cause)) {
        loneParts_.push_back(partrecord::LonePart{cfg.inputPaths[0], std::move(record)});
        loneUnsealed_ = true;
        break;
      }
    }
  }
  // After the parts' seals, which tell a changed part more precisely than its index can.
  for (const std::unique_ptr<BAMHandle>& handle : handles_) handle->requireIndexCovers();

  // Filter tables come before the tables of -q.
  for (const std::string& spec : cfg.readFilters) {
    std::string name, rest;
    splitAtFirst(spec.c_str(), ",", &name, &rest);
    if (name != "QualCalFilter") {
      fprintf(stderr,
              "Unknown read filter name %s in --read_filter %s: the read filters are QualCalFilter "
              "(--read_filter QualCalFilter,table=TABLE[,prior=N][,min_qual=N][,levels=N/N/...][,indel=true|false]"
              "[,rounding=up|down])\n",
              name.c_str(), spec.c_str());
      throw DriverExit{1};
    }
    std::map<std::string, std::string> keyValues;
    if (spec.find(',') != std::string::npos) {
      addSettingList("--read_filter " + name, rest.c_str(), &keyValues, QualCalParams::sameValue);
    }
    QualCalParams params;
    if (!params.parse(keyValues)) {
      fprintf(stderr, "Failed to parse qcal string \"%s\"\n", spec.c_str());
      throw DriverExit{1};
    }
    auto table = std::make_unique<QualCalTable>(params.table, 0);
    params.apply(table.get());
    table->load();
    cfg.qualCalTables.push_back(table.get());
    cfg.qualCalIndelFlags.push_back(params.noIndel);
    tables_.push_back(std::move(table));
  }
  for (const std::string& path : cfg.qualCalPaths) {
    auto table = std::make_unique<QualCalTable>(path, 0);
    table->load();
    cfg.qualCalTables.push_back(table.get());
    cfg.qualCalIndelFlags.push_back(0);
    tables_.push_back(std::move(table));
  }
  if (!cfg.qualCalTables.empty()) cache_->transform->assignTables(cfg.qualCalTables, cfg.qualCalIndelFlags);
}

void RunInputs::refuseReachPastLoneParts(const DriverConfig& cfg, bool unmapped) const {
  for (const partrecord::LonePart& part : loneParts_) {
    const std::string beyond = partrecord::reachBeyond(part.record, cfg.intervalList ? &cfg.intervalsByContig : nullptr,
                                                       cfg.mode == kModeSharded ? &cfg.shardRegions : nullptr, unmapped);
    if (beyond.empty()) continue;
    if (loneUnsealed_) partseal::require(part.path, "");
    throw std::invalid_argument("Input file " + part.path + " is a part of a --shard split, holding " +
                                partrecord::spanText(part.record) + " alone, and the run reaches " + beyond +
                                " beyond it: a part of the split is missing; give every part of the split, or keep "
                                "the run within the part (--shard, --interval)");
  }
}

void RunInputs::readIntervals(DriverConfig& cfg) {
  std::vector<Contig> dictionary;
  if (cfg.reference) {
    std::map<std::string, int> byName;
    cfg.reference->getContigs(dictionary, byName);
  } else if (cache_) {
    dictionary = cache_->header.contigs;
  }
  // Without a reference or inputs no contig is known: region strings keep their plain reading.
  const bool haveDictionary = cfg.reference || cache_;
  const RegionResolver resolver(dictionary);

  if (cfg.intervalText) {
    const char* text = cfg.intervalText->c_str();
    cfg.intervalList = std::make_unique<IntervalList>();
    IntervalList& list = *cfg.intervalList;
    // A readable file is an interval file; anything else is a list of region strings.
    if (access(text, R_OK) == 0) {
      if (!list.load(text, haveDictionary ? &resolver : nullptr)) throw DriverExit{1};
    } else if (haveDictionary) {
      if (!list.parse(text, resolver)) throw std::invalid_argument("Invalid --interval: " + list.errorCause);
    } else if (!list.parse(text)) {
      throw DriverExit{1};
    }
    list.pad(cfg.intervalPadding);
    list.sortAndMerge();
    list.toIntervalMap(cfg.intervalsByContig);
  }

  for (const std::string& text : cfg.shardTexts) {
    std::vector<Interval> found;
    std::string cause;
    if (!haveDictionary) {
      std::vector<char> copy(text.begin(), text.end());
      copy.push_back('\0');
      if (!parseIntervalMap(copy.data(), cfg.shardRegions)) throw DriverExit{1};
      continue;
    }
    if (!resolver.resolveList(text, &found, &cause)) throw std::invalid_argument("Invalid --shard: " + cause);
    if (found.empty()) throw std::invalid_argument("Invalid --shard '" + text + "': no region");
    for (const Interval& iv : found) {
      auto it = cfg.shardRegions.try_emplace(iv.contig).first;
      it->second.push_back(Interval{it->first.c_str(), iv.start, iv.end});
    }
  }
}

void RunInputs::buildContigs(DriverConfig& cfg) {
  if (cfg.reference) cfg.reference->getContigs(contigs, contigMap);
  if (!cache_) return;
  if (cfg.reference) {
    const std::string mismatch = cache_->header.referenceMismatch(contigs, cfg.referencePath);
    if (!mismatch.empty()) throw std::invalid_argument(mismatch);
    const std::string disorder = cache_->header.contigOrderMismatch(contigs, cfg.referencePath);
    if (!disorder.empty()) throw std::invalid_argument(disorder);
    if (cache_->header.checkContigOrder(contigs) < 0) throw DriverExit{1};
    if (cfg.intervalList && !cfg.intervalList->checkContigs(contigs, 0, cfg.referencePath)) throw DriverExit{1};
    checkCramDigests(cfg);
  }
  // The inputs' merged contigs, in reference order, are what the run traverses. The name map
  // is rebuilt from them alone, so that no stale index can point past the new list.
  contigs = cache_->header.contigs;
  contigMap.clear();
  for (size_t i = 0; i < contigs.size(); ++i) contigMap[contigs[i].name] = static_cast<int>(i);
  std::string reads;
  for (const std::string& path : cfg.inputPaths) reads += (reads.empty() ? "" : ", ") + path;
  if (cfg.intervalList && !cfg.intervalList->checkContigs(contigs, 1, "the reads of " + reads)) throw DriverExit{1};
}

std::vector<std::string> RunInputs::referenceMd5s(const std::vector<Contig>& of, int threads) {
  std::vector<Contig> missing;
  for (const Contig& c : of) {
    if (!md5s_.count(c.name)) missing.push_back(c);
  }
  const std::vector<std::string> computed = partrecord::contigMd5s(*reference_, missing, threads);
  for (size_t i = 0; i < missing.size(); ++i) md5s_[missing[i].name] = computed[i];
  std::vector<std::string> out;
  for (const Contig& c : of) out.push_back(md5s_[c.name]);
  return out;
}

namespace {

// Whether `regions` (any order, overlaps allowed) cover every base of `c`; a missing map covers
// everything.
bool coversWhole(const IntervalMap* regions, const Contig& c) {
  if (!regions) return true;
  auto it = regions->find(c.name);
  if (it == regions->end()) return false;
  std::vector<Interval> sorted = it->second;
  std::sort(sorted.begin(), sorted.end(), [](const Interval& a, const Interval& b) { return a.start < b.start; });
  uint64_t reached = 0;
  for (const Interval& iv : sorted) {
    if (iv.start > reached) return false;
    reached = std::max<uint64_t>(reached, iv.end);
  }
  return reached >= c.length;
}

}  // namespace

void RunInputs::checkCramDigests(const DriverConfig& cfg) {
  const MergedHeader& header = cache_->header;
  // Only the contigs the run reads whole. A region's slices are checked against their own
  // checksums as they are decoded, as samtools checks them; hashing the whole contig to
  // compare it with its @SQ digest would cost a region read of a human chr1 a quarter of a
  // gigabyte of hashing, whatever the region holds.
  std::vector<Contig> checked;
  for (const Contig& c : contigs) {
    if (!header.cramMd5Inputs.count(c.name)) continue;
    if (!coversWhole(cfg.intervalList ? &cfg.intervalsByContig : nullptr, c)) continue;
    if (!coversWhole(cfg.mode == kModeSharded ? &cfg.shardRegions : nullptr, c)) continue;
    checked.push_back(c);
  }
  const std::vector<std::string> md5s = referenceMd5s(checked, cfg.threadCount);
  // As the reader was handed it: ignore_md5=00 checks like ignore_md5=0.
  const bool checks = CRAMImpl::setting(cfg.cramReadOptions, "ignore_md5") == 0;
  for (size_t i = 0; i < checked.size(); ++i) {
    const std::string& given = header.md5s.at(checked[i].name);
    if (strcasecmp(given.c_str(), md5s[i].c_str()) == 0) continue;
    BAMHandle* input = header.inputs[header.cramMd5Inputs.at(checked[i].name)];
    const std::string& path = input->path;
    // The @SQ digest alone does not decide: as samtools does, the reads are decoded against the
    // reference given where the slices' own checksums agree with it.
    CRAMImpl* cram = dynamic_cast<CRAMImpl*>(input);
    const std::string slice = cram ? cram->firstSliceMismatch(checked[i].name) : "";
    if (slice.empty()) {
      fprintf(stderr, "Warning: the @SQ line of %s gives contig %s M5:%s, where %s has MD5 %s; its reads are decoded against %s%s\n",
              path.c_str(), checked[i].name, given.c_str(), cfg.referencePath.c_str(), md5s[i].c_str(),
              cfg.referencePath.c_str(), checks ? ", each slice checked against its own checksum" : "");
      continue;
    }
    throw std::invalid_argument(path + " was written against another reference than " + cfg.referencePath +
                                " (one of the same contig names and lengths): contig " + checked[i].name + " of " +
                                cfg.referencePath + " has MD5 " + md5s[i] + ", where the @SQ line of " + path +
                                " gives M5:" + given + "; give -r the reference that " + path +
                                " was written against, as its reads are stored as differences from its bases (" +
                                slice + ")");
  }
}

void RunInputs::addNoCoor() {
  contigMap[kNoCoor] = static_cast<int>(contigs.size());
  contigs.push_back(Contig{kNoCoor, 0, 0});
}

void RunInputs::buildPieces(DriverConfig& cfg, std::ostringstream& runLog) {
  IntervalMap& wanted = cfg.intervalsByContig;
  // An interval request that ended up empty (an empty file, padding that shrank every interval
  // away) restricts the run to nothing, exactly like one naming only unknown contigs; it must
  // never fall back to the whole genome.
  if (!cfg.intervalList) {
    for (const Contig& c : contigs) regions.push_back(Interval{c.name, c.start, c.length});
  } else {
    for (const Contig& c : contigs) {
      auto it = wanted.find(c.name);
      if (it == wanted.end()) continue;
      for (const Interval& iv : it->second) {
        regions.push_back(Interval{c.name, std::max(iv.start, c.start), std::min(iv.end, c.length)});
      }
      wanted.erase(it);
    }
    for (const auto& [name, list] : wanted) fprintf(stderr, "Unknown contig %s, ignored\n", name.c_str());
  }

  if (cfg.mode == kModeTraversal) {
    for (size_t i = 0; i < regions.size(); ++i) {
      const Interval& r = regions[i];
      pieces.push_back(Shard{r.contig, r.start, r.end, static_cast<int32_t>(i), 0, &regions[i]});
    }
  } else {
    mergeIntervalMap(cfg.shardRegions);
    const std::vector<Interval>* list = nullptr;
    const char* listContig = nullptr;
    size_t j = 0;
    static const std::vector<Interval> kNone;
    for (size_t i = 0; i < regions.size(); ++i) {
      const Interval& r = regions[i];
      if (r.contig != listContig) {
        listContig = r.contig;
        auto it = cfg.shardRegions.find(r.contig);
        list = it == cfg.shardRegions.end() ? &kNone : &it->second;
        j = 0;
      }
      const int32_t ri = static_cast<int32_t>(i);
      if (strcmp(r.contig, kNoCoor) == 0) {
        if (!list->empty()) {
          const Interval& s = (*list)[std::min(j, list->size() - 1)];
          pieces.push_back(Shard{r.contig, std::max(r.start, s.start), std::min(r.end, s.end), ri, 0, &regions[i]});
        }
        continue;
      }
      while (j < list->size()) {
        const Interval& s = (*list)[j];
        if (s.end <= r.start) {
          ++j;
          continue;
        }
        if (s.start >= r.end) break;
        pieces.push_back(Shard{r.contig, std::max(r.start, s.start), std::min(r.end, s.end), ri, 0, &regions[i]});
        if (s.end <= r.end) ++j;
        else break;
      }
    }
  }

  uint64_t bases = 0;
  for (const Shard& p : pieces) {
    if (p.start < p.end && strcmp(p.contig, kNoCoor) != 0) bases += p.end - p.start;
  }
  if (bases == 0 && regions.empty()) {
    // Reads whose header lists no contig lie on none: the cause is the inputs, not the intervals.
    if (cache_ && cache_->header.contigs.empty()) {
      std::string paths;
      for (const std::string& path : cfg.inputPaths) paths += (paths.empty() ? "" : ", ") + path;
      fprintf(stderr,
              "No contig to traverse: the read inputs (%s) have no @SQ line, so no read lies on a contig of the "
              "reference; give reads aligned to the reference, whose header lists its contigs (samtools view -H "
              "shows them)\n",
              paths.c_str());
    } else {
      fprintf(stderr, "Empty input intervals\n");
    }
    throw DriverExit{1};
  }
  if (bases > 0) runLog << "contig: " << regions.size() << " intervals " << bases << " bases\n";
}

void RunInputs::release(DriverConfig& cfg, AlgoContext& context) {
  // The cache's cursors point into the handles, so it goes before them.
  cache_.reset();
  cache = nullptr;
  context.readCache = nullptr;
  // Closed here rather than by their destructors, so that a failed close (a network file
  // system's error) fails the run naming the input, as samtools fails on it.
  std::string failure;
  for (std::unique_ptr<BAMHandle>& handle : handles_) {
    try {
      handle->close();
    } catch (const std::runtime_error& e) {
      if (failure.empty()) failure = e.what();
    }
  }
  handles_.clear();
  cfg.inputs.clear();
  tables_.clear();
  cfg.qualCalTables.clear();
  if (reference_) {
    BAMHandle::releaseReference(reference_.get());
    reference_.reset();
  }
  cfg.reference = nullptr;
  context.reference = nullptr;
  cfg.intervalList.reset();
  context.intervals = nullptr;
  // Every input is closed by now, the algorithms' with their algorithms; any failed close fails
  // the run before an output is replaced.
  if (failure.empty()) failure = inputCloseFailure();
  if (!failure.empty()) throw std::runtime_error(failure);
}
