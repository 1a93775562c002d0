/*
 * Gathers reads that hint at structural variants, namely abnormal read pairs and clipped reads,
 * into a point file, a mate file and a BAM. The constructor checks the options and registers the
 * three outputs, and init() builds the BAM header and opens the final writer and the two mergers.
 * Each engine then writes files of its own per shard: begin() opens them, process() adds evidence
 * step by step and end() closes them and passes them on. mergeResult() feeds them to the mergers
 * and the writer, and finalize() completes the outputs. Engines read the options, sample index and
 * header from the shared REri, so init() must come before their begin().
 */
#include "algo/onco/reri.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/onco/rericlips.h"
#include "algo/vcall/calleroptions.h"
#include "base/optionparser.h"
#include "base/profile.h"
#include "base/runoutputs.h"
#include "base/strictparse.h"
#include "base/sysutils.h"
#include "base/version.h"
#include "readdata/bamrecord.h"
#include "readdata/contig.h"
#include "readdata/mergedheader.h"
#include "readdata/read.h"
#include "readdata/readcache.h"
#include "readdata/readwriter.h"
#include "readdata/samheader.h"
#include "readdata/vcfmerger.h"

namespace {

// parseOptions() also knows syn_mode, max_isize and min_isize. They are not in this table, so only
// the constructor that takes a settings map can pass them.
const OptionDesc kOptions[] = {
    {"normal_sample", 1, 0, nullptr},
    {"tumor_sample", 1, 0, nullptr},
    {"max_locus_gap", 1, 0, nullptr, nullptr, kOptInt, 0, INT32_MAX},
    {"min_read_support", 1, 0, nullptr, nullptr, kOptInt, 0, INT32_MAX},
    {"max_seq_padding", 1, 0, nullptr, nullptr, kOptInt, 0, INT32_MAX},
    {"min_mut_len", 1, 0, nullptr, nullptr, kOptInt, 0, INT32_MAX},
    {"init_min_read_support", 1, 0, nullptr, nullptr, kOptInt, 0, INT32_MAX},
    {"min_maq_sv", 1, 0, nullptr, nullptr, kOptInt, 0, 255},
    fileName({"bam_tmp_output", 1, 0, nullptr}),
    fileName({"mate_tmp_output", 1, 0, nullptr}),
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<REri, false> reriBuilder("REri");

// Secondary (0x100) and supplementary (0x800) alignments are not part of this mask.
constexpr int kReadMask = 0x604;  // unmapped, failing quality checks, duplicate
constexpr int32_t kMergerLinesPerPart = 1000000;
constexpr int32_t kMergerGroups = 256;


}  // namespace

// Returns the first class that fits, so the order of the tests matters: a mate's strand, contig
// and position are looked at only once the mate is known to be mapped.
int32_t classifyPair(const Read* r, const REriOptions& o) {
  // In SAM a mapping quality of 255 means that none is available, so it is turned away whatever
  // the minimum is.
  if (r->mapq == 255 || r->mapq < o.minMaqSv) return kREriNone;
  // Passes only reads that are paired (0x1) and themselves mapped (0x4 clear).
  if ((r->flag & 0x5) != 0x1) return kREriNone;
  if (r->flag & 0x8) return kREriMateUnmapped;
  const bool reverse = r->flag & 0x10, mateReverse = r->flag & 0x20;
  if (reverse == mateReverse) return kREriOrientation;
  // A mate on another contig is abnormal whatever the two positions are.
  if (r->mtid != r->tid) return kREriDistance;
  // The distance runs from the forward read to the reverse one, so both reads of a pair get the
  // same value: forward at 1000 and reverse at 1300 give 300 from either side. It is negative when
  // the reverse read lies first, and the 64-bit type keeps that sign.
  const int64_t d = reverse ? static_cast<int64_t>(r->pos) - r->mpos : static_cast<int64_t>(r->mpos) - r->pos;
  // Both limits are themselves abnormal: a distance equal to maxIsize or minIsize is already
  // evidence.
  return d >= o.maxIsize || d <= o.minIsize ? kREriDistance : kREriNone;
}

// Does two jobs in one pass: it counts the tumour depth at each base of [start, end) and collects
// the abnormal pairs. tumorDepth is rebuilt on each call, and is empty when end is not above
// start.
std::vector<SVEvidenceRead> collectPairEvidence(uint32_t start, uint32_t end, const std::list<Read*>& reads,
                                                const REriOptions& options,
                                                const std::function<bool(const Read*)>& isTumor,
                                                std::vector<uint64_t>& tumorDepth) {
  // lists[class][sample][strand]: sample 0 normal, 1 tumour; strand 0 reverse, 1 forward.
  std::vector<const Read*> lists[3][2][2];
  tumorDepth.assign(end > start ? end - start : 0, 0);
  for (const Read* r : reads) {
    const bool tumor = isTumor(r);
    if (tumor) {
      // The read is cut to the window, because the depth vector has entries for the window alone.
      const uint32_t lo = std::max<uint32_t>(start, r->pos), hi = std::min<uint32_t>(end, r->end);
      for (uint32_t p = lo; p < hi; ++p) ++tumorDepth[p - start];
    }
    // A read that begins before the window adds to the depth above but gives no pair evidence
    // here.
    if (r->pos < start || r->pos >= end) continue;
    const int32_t c = classifyPair(r, options);
    if (c == kREriNone) continue;
    // The class value is used directly as an index into lists and kThreshold, so kREriNone has to
    // be dropped before this line.
    lists[c][tumor ? 1 : 0][(r->flag & 0x10) ? 0 : 1].push_back(r);
  }
  static constexpr size_t kThreshold[3] = {2, 2, 3};
  std::vector<SVEvidenceRead> out;
  for (int c = 0; c < 3; ++c) {
    // A class is kept when the tumour has more reads than the threshold on at least one strand,
    // counted over the whole window. For class 0 three forward reads are enough, while two forward
    // and two reverse are not. Normal reads do not count towards this, but they are written too
    // once the class is kept.
    if (lists[c][1][0].size() <= kThreshold[c] && lists[c][1][1].size() <= kThreshold[c]) continue;
    for (int sample = 0; sample < 2; ++sample)
      for (int strand = 0; strand < 2; ++strand)
        for (const Read* r : lists[c][sample][strand]) out.push_back({r, c, sample, strand});
  }
  return out;
}

// Writes the line from the mate's side: the mate's contig and position come first, and the read's
// own place goes into the apr fields. Returns false and leaves `out` alone when the mate has no
// known contig.
bool formatMateLine(std::string& out, const SVEvidenceRead& e, const std::vector<Contig>& contigs) {
  const Read* r = e.read;
  if (r->mtid < 0 || static_cast<size_t>(r->mtid) >= contigs.size()) return false;
  char buf[256];
  // Only numbers pass through the fixed buffer; the contig and read names, whose length is not
  // bounded here, are appended directly.
  const int n = snprintf(buf, sizeof buf, "\t%u\t", static_cast<uint32_t>(r->mpos + 1));
  out.assign(contigs[r->mtid].name);
  out.append(buf, n);
  out += r->name;
  // The position column is 1-based but aprpos is 0-based, and aprrname is the contig's index, not
  // its name. A read at 0-based 999 with its mate at 1299 gives 1300 in the column and aprpos=999.
  snprintf(buf, sizeof buf, "\t*\t*\t%d\t*\tAR=%d;TN=%d;OR=%d;aprrname=%d;aprpos=%u;aprmapq=%d;aprend=%d\n",
           static_cast<int>(r->flag), e.AR, e.TN, e.OR, r->tid, static_cast<uint32_t>(r->pos),
           static_cast<int>(r->mapq), static_cast<int>(r->end));
  out += buf;
  return true;
}

// ---- algorithm ----

class REri::Engine : public Algo::Engine {
 public:
  Engine(AlgoContext* ctx, REri* algo)
      : Algo::Engine(ctx, algo),
        a(algo),
        bamWriter(ReadWriterBase::create(algo->bamOutput.writePath(), ctx->reference, algo->writerOptions, "bam")) {}
  // Removes the files of a shard that never ended.
  ~Engine() override {
    // end() sets each stream to null before closing it, so files already handed to a result are
    // left alone here.
    for (auto& f : {std::make_pair(&point, &pointShard), std::make_pair(&mate, &mateShard)}) {
      if (*f.first) {
        fclose(*f.first);
        unlink(f.second->c_str());
      }
    }
  }
  void begin() override;
  void process(uint32_t start, uint32_t end) override;
  // A step without reads adds no evidence.
  bool skipsEmptySteps() const override { return true; }
  Algo::Result* end() override;

 private:
  void collectEvidence(uint32_t start, uint32_t end);
  FILE* openShardFile(const std::string& path);

  REri* a;
  std::unique_ptr<ReadWriterBase> bamWriter;
  std::string pointShard, mateShard;
  FILE* point = nullptr;
  FILE* mate = nullptr;
  // These buffers are kept from step to step. tumorDepth is filled by collectPairEvidence() and
  // then read by collectClipEvidence() for the same window.
  std::list<Read*> reads;
  std::vector<uint64_t> tumorDepth;
  std::string line;
};

const OptionDesc* REri::optionTable() { return kOptions; }

REri::REri(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  OptionParser parser(kOptions, name);
  // Help mode returns before any output is registered, which is why init() and finalize() test
  // helpMode before touching the writers.
  if (ctx->mode == kModeHelp) {
    // Hidden, but it answers a help request like every other algorithm; its rows carry no help
    // text, so the option list under the title stays empty.
    helpMode = true;
    printHelp(&parser, "-i input.bam -r reference.fasta [driver_options]", "[algo_options] output_prefix");
    return;
  }
  // Taken before the options are parsed, so the program line in the BAM header shows the arguments
  // as they were given.
  commandLine = ctx->commandLine + " --algo";
  for (int i = 0; i < argc; ++i) commandLine += std::string(" ") + argv[i];
  std::map<std::string, std::string> settings;
  int longIndex = 0, c;
  while ((c = parser.getopt(argc, argv, &longIndex)) != -1) {
    if (c != 0) {
      char what[32];
      snprintf(what, sizeof what, "option %c", c);
      perror(what);
      throw std::invalid_argument(name + ": unknown option ");
    }
    // An option given twice keeps its last value.
    settings[parser.options()[longIndex].name] = optarg;
  }
  parseOptions(settings, argc - optind, argv + optind, false);
}

// Takes settings that are already split into names and values, along with the command line to
// record. With `strict` set an unknown name throws; otherwise it is ignored.
REri::REri(AlgoContext* ctx, const char* name, const std::string& commandLine,
           const std::map<std::string, std::string>& settings, int argc, char** argv, bool strict)
    : Algo(ctx, name), commandLine(commandLine) {
  parseOptions(settings, argc, argv, strict);
}

void REri::parseOptions(const std::map<std::string, std::string>& settings, int argc, char** argv, bool strict) {
  auto count = [&](const std::string& key, const std::string& value) {
    return strictparse::option_integer<int32_t>(name, key, value.c_str(), 0, INT32_MAX);
  };
  // syn_mode is switched on by being present, whatever its value. The numeric options are parsed
  // here from their text, so both constructors go through the same checks.
  for (const auto& [key, value] : settings) {
    if (key == "normal_sample") normalSample = value;
    else if (key == "tumor_sample") tumorSample = value;
    else if (key == "max_locus_gap") options.maxLocusGap = count(key, value);
    else if (key == "min_read_support") options.minReadSupport = callerIntOption(name, key, value.c_str());
    else if (key == "max_seq_padding") options.maxSeqPadding = count(key, value);
    else if (key == "min_mut_len") options.minMutLen = count(key, value);
    else if (key == "init_min_read_support") options.initMinReadSupport = count(key, value);
    else if (key == "min_maq_sv") options.minMaqSv = strictparse::option_integer<int32_t>(name, key, value.c_str(), 0, 255);
    else if (key == "bam_tmp_output") bamPath = value;
    else if (key == "mate_tmp_output") matePath = value;
    else if (key == "syn_mode") options.synMode = 1;
    else if (key == "max_isize") options.maxIsize = callerIntOption(name, key, value.c_str());
    else if (key == "min_isize") options.minIsize = callerIntOption(name, key, value.c_str());
    else if (strict) {
      perror(key.c_str());
      throw std::invalid_argument(name + ": unknown option");
    }
  }
  // Exactly one positional argument is accepted, the output prefix.
  if (argc < 1) throw std::invalid_argument(name + ": missing output file");
  if (argc > 1) throw extraArgument(argv);
  prefix = argv[0];
  // Without a prefix there would be no evidence files for the engines to write.
  if (prefix.empty()) throw std::invalid_argument(name + ": must provide valid output prefix");
  if (!ctx->reference && !ctx->readCache) throw std::invalid_argument(name + ": missing reference and bam input");
  if (!ctx->reference) throw std::invalid_argument(name + ": missing reference");
  if (!ctx->readCache) throw std::invalid_argument(name + ": missing bam input");
  modeMask |= 1u << kModeSharded;
  // Its evidence is gathered per traversal step, and a part of a --shard split would be a
  // complete set of evidence files of its regions that no join puts together. A split is
  // refused before anything is written.
  if (ctx->mode == kModeSharded) {
    throw std::invalid_argument(name + ": --shard is not supported: its partial outputs have no join; run " + name +
                                " on the whole input");
  }
  // The evidence files would otherwise appear beside a device (/dev/stdout.bam, /dev/null.data).
  refuseStreamPrefix(prefix, "the output is the prefix of several evidence files");
  // Every evidence file is named after the prefix, unless named on its own.
  pointOutput = addOutput(prefix + ".data", outputform::kWritesRecords);
  mateOutput = addOutput(matePath.empty() ? prefix + ".mat" : matePath, outputform::kWritesRecords);
  bamOutput = addFileOutput(bamPath.empty() ? prefix + ".bam" : bamPath,
                            "a BAM output is written with its index beside it", outputform::kWritesBam);
  resolveSamples();
  // init() and the engines create their BAM writers with these options, so they must be set by the
  // time construction ends.
  writerOptions["bam_compression"] = "1";
}

void REri::resolveSamples() { resolveTumorNormal(tumorSample, normalSample, false, tumorIndex, normalIndex); }

REri::~REri() {
  // Files still open here belong to a run that did not finish; the mergers then remove their
  // temporary files without writing.
  writer.reset();
  // The header goes after the writer that was opened with it. It is null when init() built none,
  // as in help mode.
  if (header) {
    bam_header_destroy(header);
    free(header);
  }
}

void REri::init() {
  Algo::init();
  if (helpMode) return;
  const std::vector<Contig>& contigs = ctx->readCache->header.contigs;
  pointMerger = std::make_unique<VcfMerger>(&contigs, pointOutput.writePath(), kMergerLinesPerPart, kMergerGroups);
  mateMerger = std::make_unique<VcfMerger>(&contigs, mateOutput.writePath(), kMergerLinesPerPart, kMergerGroups);
  // Without a thread pool the mergers are used as they are.
  if (ctx->pool) {
    pointMerger->setThreadPool(ctx->pool);
    mateMerger->setThreadPool(ctx->pool);
  }
  const std::string pg =
      samHeaderLine("PG", {{"ID", "korvalin-" + name}, {"VN", kProductVersion}, {"CL", commandLine}});
  std::vector<std::string> coLines;
  if (auto record = partRecord()) coLines.push_back(partrecord::line(partrecord::Carrier::kSam, *record));
  // The header promises coordinate order; the sort in collectEvidence() provides it within each
  // step. Engines open their shard BAMs with this same header.
  header = buildBamHeader("@HD\tVN:1.5\tSO:coordinate", contigs, {}, {}, {pg}, coLines);
  writer = ParallelReadWriterBase::create(bamOutput.writePath(), ctx->reference, writerOptions, "bam");
  writer->open(header);
}

Algo::Engine* REri::createEngine(AlgoContext* workerContext) { return new Engine(workerContext, this); }

// Takes ownership of the result, and a null one is ignored.
void REri::mergeResult(const Shard&, Algo::Result* result) {
  if (!result) return;
  std::unique_ptr<Result> r(static_cast<Result*>(result));
  for (auto [path, merger] : {std::make_pair(&r->pointPath, pointMerger.get()),
                              std::make_pair(&r->matePath, mateMerger.get())}) {
    if (path->empty()) continue;
    FILE* in = fopen(path->c_str(), "r");
    if (!in)
      throw std::invalid_argument(name + ": cannot open file " + runoutputs::finalName(*path) + ", " + strerror(errno));
    try {
      merger->add(in);
    } catch (...) {
      fclose(in);
      throw;
    }
    fclose(in);
    // The shard file is deleted as soon as add() returns, so the merger must have taken in its
    // content by then.
    unlink(path->c_str());
  }
  writer->addPart(r->bam.release());
}

// In help mode init() created no writer and no mergers, so there is nothing to finish.
void REri::finalize() {
  if (helpMode) return;
  writer->close();
  pointMerger->merge();
  mateMerger->merge();
}

// ---- engine ----

FILE* REri::Engine::openShardFile(const std::string& path) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f)
    throw std::invalid_argument(a->name + ": cannot open file " + runoutputs::finalName(path) + ", " + strerror(errno));
  return f;
}

void REri::Engine::begin() {
  Algo::Engine::begin();
  // process() fetches up to windowEnd in the last step, so it is limited to the contig's length
  // here.
  if (ctx->contig && windowEnd > ctx->contig->length) windowEnd = ctx->contig->length;
  // Each path and stream is stored before the next file is opened. If the second open throws, the
  // destructor still finds the first file and removes it.
  pointShard = shardFileName(a->pointOutput);
  point = openShardFile(pointShard);
  mateShard = shardFileName(a->mateOutput);
  mate = openShardFile(mateShard);
  bamWriter->open(ctx->shard.shardNumber, a->header, false, true);
}

void REri::Engine::process(uint32_t start, uint32_t end) {
  PROFILE_SCOPE("Engine_exec");
  // The last step of a shard reaches on to windowEnd. With a shard end of 5000 and windowEnd 5200,
  // the step from 4000 to 5000 reads up to 5200, and the evidence is collected over that longer
  // range too.
  const uint32_t fetchEnd = end == ctx->shard.end ? windowEnd : end;
  // Moved forward before the early return, so an empty step advances the window as well.
  windowStart = end;
  if (start >= end) return;
  reads.clear();
  {
    PROFILE_SCOPE("fetch");
    ctx->readCache->getReads(start, fetchEnd, kReadMask, reads);
  }
  if (!reads.empty()) collectEvidence(start, fetchEnd);
}

// Pair evidence goes to the BAM and the mate file, then clip evidence to the point file. The pair
// pass has to run first, since it fills the tumorDepth that the clip pass uses.
void REri::Engine::collectEvidence(uint32_t start, uint32_t end) {
  const int32_t tumorIndex = a->tumorIndex;
  auto isTumor = [tumorIndex](const Read* r) {
    // Reads come from the read cache, which makes every one a BAMRead.
    const ReadGroupInfo* rg = static_cast<const BAMRead*>(r)->readGroup;
    // A read without a read group, or from any sample other than the tumour, counts as normal.
    return rg && rg->sampleIndex == tumorIndex;
  };
  std::vector<SVEvidenceRead> evidence = collectPairEvidence(start, end, reads, a->options, isTumor, tumorDepth);
  // The evidence arrives grouped by class, sample and strand, and the BAM needs it by position.
  // Comparing contig indexes as unsigned puts -1, a read without a contig, last.
  std::stable_sort(evidence.begin(), evidence.end(), [](const SVEvidenceRead& x, const SVEvidenceRead& y) {
    if (x.read->tid != y.read->tid) return static_cast<uint32_t>(x.read->tid) < static_cast<uint32_t>(y.read->tid);
    return bam_record_compare_deep(&static_cast<const BAMRead*>(x.read)->record,
                                   &static_cast<const BAMRead*>(y.read)->record, 2, nullptr, nullptr, 1, 0) < 0;
  });
  const std::vector<Contig>& contigs = ctx->readCache->header.contigs;
  // One record serves all the reads. Appending tags may move its data buffer, so the buffer is
  // freed through the record, once, after the loop or in the catch.
  BamRecord record{};
  try {
    for (const SVEvidenceRead& e : evidence) {
      e.read->writeTo(&record);
      // These are the same three values that formatMateLine() prints, so a read carries equal
      // labels in both files.
      for (auto [tag, value] : {std::make_pair("AR", e.AR), std::make_pair("TN", e.TN), std::make_pair("OR", e.OR)}) {
        uint8_t bytes[4];
        memcpy(bytes, &value, 4);  // BAM integers are little-endian, as is every host we build for
        bam_aux_append(&record, tag, 'i', 4, bytes);
      }
      // A read whose mate has no contig gets no mate line but is still written to the BAM.
      if (formatMateLine(line, e, contigs)) fwrite(line.data(), 1, line.size(), mate);
      bamWriter->write(&record);
    }
  } catch (...) {
    free(record.data);
    throw;
  }
  free(record.data);
  for (const SVPointRecord& rec : collectClipEvidence(start, end, reads, a->options, isTumor, tumorDepth)) {
    line = formatPointLine(ctx->shard.contig, rec);
    fwrite(line.data(), 1, line.size(), point);
  }
}

// Closes the shard's files and passes their paths and the BAM part to the result; from then on
// mergeResult() is in charge of deleting the two text files.
Algo::Result* REri::Engine::end() {
  auto result = std::make_unique<Result>();
  bamWriter->close();
  result->bam = std::make_unique<ParallelReadWriterBase::Result>();
  result->bam->path = bamWriter->partName;
  result->bam->data = std::move(bamWriter->data);
  for (auto [f, path] : {std::make_pair(&point, &pointShard), std::make_pair(&mate, &mateShard)}) {
    FILE* stream = *f;
    *f = nullptr;
    // The member is already null here, so the destructor cannot close the stream a second time. If
    // the point file fails, the mate file is still open and the destructor removes it.
    if (!closeChecked(stream)) {
      // The error text is saved first because unlink() can overwrite errno.
      const std::string cause = strerror(errno);
      unlink(path->c_str());
      throw std::runtime_error(a->name + ": failed to write " + runoutputs::finalName(*path) + ", " + cause);
    }
  }
  result->pointPath = pointShard;
  result->matePath = mateShard;
  reads.clear();
  return result.release();
}
