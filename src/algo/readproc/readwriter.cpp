#include "algo/readproc/readwriter.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <stdexcept>

#include "algo/partoptions.h"
#include "base/optionparser.h"
#include "base/profile.h"
#include "base/sysutils.h"
#include "base/version.h"
#include "readdata/bamrecord.h"
#include "readdata/cramimpl.h"
#include "readdata/intervallist.h"
#include "readdata/mergedheader.h"
#include "readdata/partseal.h"
#include "readdata/read.h"
#include "readdata/readcache.h"
#include "readdata/partrecord.h"
#include "readdata/readwriter.h"
#include "readdata/samheader.h"

namespace {

const OptionDesc kReadWriterOptions[] = {
    {"bam_compression", 1, 0, "BAM compression: 0-9, 0-faster, 9-better", "6", kOptInt, 0, 9},
    {"output_format", 1, 0, "Output file format: BAM or CRAM; without it, the output\nname decides (.cram is CRAM, anything else BAM)", nullptr, kOptChoice, 0, 0, "BAM,CRAM"},
    repeated({"cram_options", 1, 0, "CRAM output options"}),
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<ReadWriter> readWriterBuilder("ReadWriter");

}  // namespace

ReadWriter::ReadWriter(AlgoContext* ctx, const char* name) : Algo(ctx, name) {}

void ReadWriter::recordCommandLine(int argc, char** argv) {
  programCommandLine = ctx->commandLine + " --algo";
  for (int i = 0; i < argc; ++i) {
    programCommandLine += ' ';
    programCommandLine += argv[i];
  }
}

bool ReadWriter::takeOutputOption(const std::string& opt, const char* arg) {
  if (opt == "bam_compression") {
    takeLevel("--bam_compression", arg, arg);
  } else if (opt == "output_format") {
    outputFormat = arg;
  } else if (opt == "cram_options") {
    std::string level;
    bool levelGiven = false;
    for (const auto& [key, value] : CRAMImpl::addSettings(name + ": --cram_options", arg, &cramOptions_)) {
      if (key == "bam_compression") {
        level = value;
        levelGiven = true;
      } else {
        writerSettings[key] = value;
      }
    }
    // Checked with the options, so that a setting the writer cannot take stops the run before
    // the traversal writes any part.
    CRAMImpl::checkOptions(writerSettings, true);
    if (levelGiven) takeLevel("--cram_options", level, "bam_compression=" + level);
  } else {
    return false;
  }
  return true;
}

void ReadWriter::takeLevel(const char* option, const std::string& text, const std::string& words) {
  const int32_t level = ReadWriterBase::compressionLevel(name, text.c_str());
  if (!levelOption_.empty() && level != level_) {
    throw std::invalid_argument(name + ": " + levelOption_ + " and " + option + " set one value, given as " +
                                levelWords_ + " and as " + words + ": give it once, by one of them");
  }
  if (levelOption_.empty()) {
    levelOption_ = option;
    levelWords_ = words;
    level_ = level;
  }
  // The text goes to the writers unchanged once it is whole.
  writerSettings["bam_compression"] = text;
}

runoutputs::Output ReadWriter::addReadsOutput(const std::string& path) const {
  if (runoutputs::namesStandardOutput(path)) {
    return addFileOutput(path, "a BAM or CRAM output is written with its index beside it", outputform::kWritesReads);
  }
  runoutputs::Output out = addOutput(path, outputform::kWritesReads);
  const outputform::Form named = outputform::of(path);
  const bool cram = outputFormat.empty() ? named == outputform::kCram : strcasecmp(outputFormat.c_str(), "cram") == 0;
  // The format asked for and the one the name says must agree: a CRAM named .bam, or a BAM named
  // .cram, would be read as the other.
  if (!out.stream() && named != outputform::kUnnamed && !outputFormat.empty() &&
      cram != (named == outputform::kCram)) {
    throw std::invalid_argument(name + ": cannot write " + path + ": the name says ." + outputform::extension(path) +
                                " but --output_format " + outputFormat + " writes " + (cram ? "CRAM" : "BAM"));
  }
  // CRAM stores bases against the reference: without one nothing could be written.
  if (cram && !ctx->reference) throw std::invalid_argument(name + ": CRAM output " + path + " needs the reference (-r)");
  out.holds(cram ? runoutputs::Data::kCram : runoutputs::Data::kBam);
  return out;
}

ReadWriter::ReadWriter(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  recordCommandLine(argc, argv);
  OptionParser parser(kReadWriterOptions, name);
  if (ctx->mode == kModeHelp) {
    printHelp(&parser, "-i input.bam [driver_options]", "[algo_options] output.bam");
    return;
  }
  int longIndex = 0, c;
  while ((c = parser.getopt(argc, argv, &longIndex)) != -1) {
    if (c != 0) throw std::invalid_argument(name + ": unknown option");
    const std::string opt = parser.options()[longIndex].name;
    takeOutputOption(opt, optarg);
  }
  const int remaining = argc - optind;
  if (remaining < 1) throw std::invalid_argument(name + ": missing output file");
  if (remaining > 1) throw extraArgument(argv + optind);
  // How a part is stored (format, compression) does not change its reads.
  partOptions = partrecord::parsedOptions(kReadWriterOptions, optind, argv, partoptions::of(name));
  if (!ctx->readCache) throw std::invalid_argument(name + ": missing bam input");
  output = addReadsOutput(argv[optind]);
  modeMask |= 1u << kModeSharded;
}

ReadWriter::~ReadWriter() {
  if (outputHeader) {
    bam_header_destroy(outputHeader);
    free(outputHeader);
  }
  // Completes the output and its index.
  parallelWriter_.reset();
}

void ReadWriter::init() {
  Algo::init();
  if (output.empty()) return;
  if (!ctx->readCache) throw std::invalid_argument(name + ": missing bam input");

  // The inputs' provenance stays: their @PG chain with this run appended, their @SQ fields and
  // their format version.
  const MergedHeader& merged = ctx->readCache->header;
  std::vector<std::string> pgLines = merged.pgLines;
  pgLines.push_back(samChainedPgLine(merged.pgLines, "korvalin-" + name,
                                     {{"VN", kProductVersion}, {"CL", programCommandLine}}));
  // The inputs' part records describe the inputs, not this output: a join of parts is no part,
  // and only a part of a sharded run names its own regions.
  std::vector<std::string> coLines;
  for (const std::string& line : merged.coLines) {
    const bool record = partrecord::isLine(partrecord::Carrier::kSam, line) ||
                        partrecord::isOldLine(partrecord::Carrier::kSam, line);
    if (!record) coLines.push_back(line);
  }
  if (!outputFormat.empty()) {
    if (!strcasecmp(outputFormat.c_str(), "bam")) outputFormat = "bam";
    else if (!strcasecmp(outputFormat.c_str(), "cram")) outputFormat = "cram";
    else throw std::invalid_argument(name + ": Invalid output_format " + outputFormat);
  } else {
    outputFormat = outputform::of(output.name()) == outputform::kCram ? "cram" : "bam";
  }
  if (auto record = partRecord()) {
    // A part is sealed once complete; one written to a stream cannot be.
    coLines.push_back(partrecord::line(partrecord::Carrier::kSam, *record));
    sealOutput = !output.stream();
  }
  outputHeader = buildBamHeader(samHdLine(merged.hdVersion).c_str(), merged.contigs, merged.md5s,
                                merged.rgLines, pgLines, coLines, &merged.sqExtras);
  parallelWriter_ = ParallelReadWriterBase::create(output.writePath(), ctx->reference, writerSettings, outputFormat);
  parallelWriter_->open(outputHeader);
}

void ReadWriter::finalize() {
  if (!parallelWriter_) return;
  parallelWriter_->close();
  if (sealOutput) partseal::seal(output.writePath());
}

Algo::Engine* ReadWriter::createEngine(AlgoContext* workerContext) { return new Engine(workerContext, this); }

void ReadWriter::mergeResult(const Shard&, Algo::Result* result) {
  auto* r = static_cast<ReadWriter::Result*>(result);
  // A shard that wrote nothing left no part.
  if (r->path.empty()) {
    delete r;
    return;
  }
  // The parallel writer takes the part and deletes it through its own base.
  parallelWriter_->addPart(r);
}

ReadWriter::Engine::Engine(AlgoContext* ctx, ReadWriter* algo) : Algo::Engine(ctx, algo) {
  writer_ = ReadWriterBase::create(algo->output.writePath(), ctx->reference, algo->writerSettings, algo->outputFormat);
}

ReadWriter::Engine::~Engine() = default;

void ReadWriter::Engine::begin() {
  Algo::Engine::begin();
  partOpen_ = false;
}

void ReadWriter::Engine::process(uint32_t start, uint32_t end) {
  windowStart = end;
  const uint32_t first = ownedStart(start);
  std::list<Read*> reads;
  {
    PROFILE_SCOPE("fetch");
    ctx->readCache->getReads(start, end, 0, reads);
  }
  PROFILE_SCOPE("write");
  BamRecord record{};
  for (const Read* read : reads) {
    if (read->pos < first) continue;
    read->writeTo(&record);
    flush(&record);
  }
  free(record.data);
}

void ReadWriter::Engine::processNoCoor() {
  std::list<Read*> reads;
  {
    PROFILE_SCOPE("fetch");
    ctx->readCache->getAllReads(0, reads);
  }
  writeAll(reads);
}

bool ReadWriter::Engine::processPastEnd(const std::list<Read*>& reads) {
  writeAll(reads);
  return true;
}

void ReadWriter::Engine::writeAll(const std::list<Read*>& reads) {
  PROFILE_SCOPE("write");
  BamRecord record{};
  for (const Read* read : reads) {
    read->writeTo(&record);
    flush(&record);
  }
  free(record.data);
}

void ReadWriter::Engine::flush(const BamRecord* record) {
  if (!partOpen_) {
    writer_->open(ctx->shard.shardNumber, static_cast<ReadWriter*>(algo)->outputHeader, false, true);
    partOpen_ = true;
    // Every part compresses on the pool: compression is most of a rewrite's work, and when
    // there are fewer shards than threads (a small genome, the unmapped reads, the last shards
    // of a run) the threads left without a shard do it. The bytes are those of the writing
    // thread.
    if (ctx->pool) writer_->setThreadPool(ctx->pool);
  }
  writer_->write(record);
}

void ReadWriter::Engine::closePart(ParallelReadWriterBase::Result* result) {
  if (!partOpen_) return;
  partOpen_ = false;
  writer_->close();
  result->path = writer_->partName;
  result->data = std::move(writer_->data);
}

Algo::Result* ReadWriter::Engine::end() {
  auto* result = new ReadWriter::Result;
  closePart(result);
  return result;
}
