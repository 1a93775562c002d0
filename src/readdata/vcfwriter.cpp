#include "readdata/vcfwriter.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "base/runoutputs.h"
#include "readdata/bgzfhandle.h"
#include "readdata/iohandle.h"
#include "readdata/vcfheader.h"

// A BGZF stream's end-of-file block and the stdio buffer below it reach the file only when
// it closes, and a full disk, or a network file system's failed write-back, often shows itself
// only there.
int completeOutput(IOHandle* out) {
  if (out->flush() < 0) return -1;
  return out->close();
}

VCFWriter::Result::~Result() { delete contig; }

VCFWriter::RecordGuard::RecordGuard(VCFWriter* w, uint32_t s, uint32_t e)
    : writer(w), start(s), end(e), exceptions(std::uncaught_exceptions()) {}

VCFWriter::RecordGuard::~RecordGuard() noexcept(false) {
  if (std::uncaught_exceptions() > exceptions) return;
  if (writer->contig && writer->output) {
    writer->contig->add(start, end, writer->output->tell());
  }
}

VCFWriter::VCFWriter(const std::string& n) : name(n) {}

VCFWriter::VCFWriter(const std::string& n, const IndexOptions& o) : name(n), options(o) {}

VCFWriter::~VCFWriter() {}

void VCFWriter::fail(const std::string& suffix) const { throw std::runtime_error(name + suffix); }

void VCFWriter::requireOutput(const char* what) const {
  if (!output || !index) fail(std::string(": ") + what + " without an open output");
}

void VCFWriter::initClone(VCFWriter* c) const {
  c->name = name;
  c->options = options;
  c->isClone = true;
  c->prototype = output.get();
  c->index = index;
}

VCFWriter* VCFWriter::clone() {
  VCFWriter* c = new VCFWriter(name, options);
  initClone(c);
  return c;
}

void VCFWriter::open(const std::string& p) {
  IOHandle* h = prototype ? prototype->open(p.c_str(), "w") : IOHandle::create(p.c_str(), "w");
  if (!h) fail(": failed to open output file " + runoutputs::finalName(p));
  output.reset(h);
  path = p;
  contig.reset();
  if (!isClone) {
    ownIndex.reset(GenomeIndex::create(p.c_str(), options));
    index = ownIndex.get();
  }
}

void VCFWriter::writeHeader(VCFHeader& header) {
  requireOutput("header written");
  header.write(output.get());
  if (output->error()) {
    fail(": failed to write vcf header to file " + runoutputs::finalName(path) + ", " + output->errorString());
  }
}

void VCFWriter::beginContig(const char* contigName) {
  requireOutput("contig begun");
  contig.reset(index->newContigIndex(contigName));
  contig->start(output->tell());
}

void VCFWriter::endContigIntoIndex() {
  Result done;
  endContig(&done);
  GenomeIndex::ContigIndex* finished = done.contig;
  done.contig = nullptr;
  if (finished) index->addContigIndex(finished);
}

void VCFWriter::endContig(Result* result) {
  if (!contig) return;
  contig->finish();
  delete result->contig;
  result->contig = contig.release();
}

void VCFWriter::endEmptyContig(const char* contigName, Result* result) {
  if (!index) fail(": contig ended without an index");
  std::unique_ptr<GenomeIndex::ContigIndex> empty(index->newContigIndex(contigName));
  empty->start(0);
  empty->finish();
  delete result->contig;
  result->contig = empty.release();
}

void VCFWriter::closeContig() {
  if (!contig) return;
  if (contig->recordCount < 1 && !options.partial) {
    contig.reset();
    return;
  }
  contig->finish();
  index->addContigIndex(contig.release());
}

void VCFWriter::appendPart(const GenomeIndex::ContigIndex& part, IOHandle* source) {
  BlockMap moved;
  int rc = output->copyRange(source, part.startOffset, part.lastOffset, &moved);
  if (rc == -1) fail(": Incompatible temp file format");
  if (rc == -2) fail(std::string(": failed to read from temp file, ") + source->errorString());
  if (rc < 0) fail(": failed to write to file " + runoutputs::finalName(path) + ", " + output->errorString());
  contig->add(part, moved);
}

void VCFWriter::merge(Result* result, IOHandle* source) {
  requireOutput("part appended");
  const GenomeIndex::ContigIndex* part = result ? result->contig : nullptr;
  if (!part || !contig || contig->name != part->name) {
    closeContig();
    if (!part) return;
    // The contig starts where the part's first byte will land: consecutive parts of one
    // contig then build one contig index.
    contig.reset(index->newContigIndex(part->name.c_str()));
    contig->start(output->tell());
  }
  if (part->recordCount < 1) return;
  appendPart(*part, source);
}

void VCFWriter::mergeTempFile(Result* result, const std::string& partPath) {
  requireOutput("part appended");
  std::unique_ptr<IOHandle> source(output->open(partPath.c_str(), "r"));
  if (!source) fail(": failed to open temp file " + runoutputs::finalName(partPath) + ", " + strerror(errno));
  merge(result, source.get());
}

std::unique_ptr<GenomeIndex> VCFWriter::loadAppendedIndex(const char* file) {
  std::unique_ptr<GenomeIndex> loaded(GenomeIndex::create(file, options));
  if (!loaded->load(file)) fail(": failed to load index for file " + runoutputs::finalName(file));
  if (loaded->recordCount == 0) return nullptr;
  // Records of a contig still open are not counted by the index yet; exchanging it then would
  // put that contig after the ones of the file appended now.
  if (index->recordCount == 0 && !(contig && contig->recordCount > 0)) {
    // The output takes the kind, contigs and settings of the first file that has records. A
    // contig opened but not registered yet is the writer's and survives the exchange.
    ownIndex.reset(loaded->clone());
    index = ownIndex.get();
  }
  return loaded;
}

void VCFWriter::merge(const char* file) {
  requireOutput("file appended");
  std::unique_ptr<GenomeIndex> loaded = loadAppendedIndex(file);
  if (!loaded) return;

  std::unique_ptr<IOHandle> in(output->open(file, "r"));
  if (!in) fail(": failed to open file " + runoutputs::finalName(file));

  if (output->tell() == 0) {
    // Header lines go out as they are, piece by piece when longer than the buffer.
    char buf[1024];
    int64_t afterHeader = 0;
    for (;;) {
      ssize_t n = in->read_until(buf, sizeof buf - 1, '\n');
      if (n < 0) fail(std::string(": failed to read from temp file, ") + in->errorString());
      if (n == 0 || buf[0] != '#') break;
      for (;;) {
        if (output->write(buf, n) != n) {
          fail(": failed to write to file " + runoutputs::finalName(path) + ", " + output->errorString());
        }
        if (buf[n - 1] == '\n') break;
        n = in->read_until(buf, sizeof buf - 1, '\n');
        if (n < 0) fail(std::string(": failed to read from temp file, ") + in->errorString());
        if (n == 0) break;
      }
      if (n == 0) break;
      afterHeader = in->tell();
    }
    in->seek(afterHeader, SEEK_SET);
  }

  // The contig indexes stay the loaded index's; the result only carries them one at a time.
  struct Borrowed : Result {
    ~Borrowed() override { contig = nullptr; }
  } carrier;
  for (const Contig& c : loaded->contigs) {
    auto it = loaded->contigIndexes.find(c.name);
    if (it == loaded->contigIndexes.end() || !it->second || it->second->recordCount == 0) continue;
    carrier.contig = it->second.get();
    merge(&carrier, in.get());
  }
}

void VCFWriter::close() {
  if (output) {
    if (!isClone) merge(nullptr, nullptr);
    if (completeOutput(output.get()) < 0) {
      fail(": failed to close output file " + runoutputs::finalName(path) + ", " + output->errorString());
    }
    output.reset();
  }
  if (!isClone && ownIndex) {
    const bool saved = !runoutputs::indexable(path) || ownIndex->save(path.c_str());
    ownIndex.reset();
    index = nullptr;
    if (!saved) fail(": failed to save index for file " + runoutputs::finalName(path));
  }
}
