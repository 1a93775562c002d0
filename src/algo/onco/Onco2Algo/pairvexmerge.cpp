#include "algo/onco/Onco2Algo/pairvexmerge.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/runoutputs.h"
#include "base/strictparse.h"
#include "readdata/iohandle.h"
#include "readdata/vcffilemerger.h"
#include "readdata/vcfheader.h"
#include "readdata/vcfwriter.h"

namespace {

const char kName[] = "Pairvex";

std::unique_ptr<IOHandle> openInput(const std::string& path) {
  errno = 0;
  std::unique_ptr<IOHandle> in(IOHandle::create(path.c_str(), "r"));
  if (!in) throw std::runtime_error("Failed to open file " + path + ", " + strerror(errno));
  return in;
}

// One data line of an input, however long, split for its position; header lines are skipped.
// Lines are copied into the output as they are, so a line that is no complete record of this
// file's columns ends the merge instead of reaching the final VCF.
class DataLines {
 public:
  // `in` stands at the first data line, after the header that its reader consumed.
  DataLines(IOHandle* h, const std::string& p, size_t samples)
      : in(h), path(p), columns(samples ? 9 + samples : 0), chunk(65536) {
    lineNumber = headerLines();
  }

  // The next data line whole, its line feed included; false at the end of the file. A last
  // line without its line feed is a file cut short: these files are written whole.
  bool next(std::string& line) {
    for (;;) {
      line.clear();
      for (;;) {
        const ssize_t n = in->read_until(chunk.data(), chunk.size(), '\n');
        if (n < 0) {
          throw std::runtime_error(std::string(kName) + ": failed to read file " + path + ", " + in->errorString());
        }
        if (n == 0) break;
        line.append(chunk.data(), static_cast<size_t>(n));
        if (chunk[static_cast<size_t>(n) - 1] == '\n') break;
      }
      if (line.empty()) return false;
      ++lineNumber;
      if (line.back() != '\n') bad("the file ends inside a line");
      if (line[0] != '#') return true;
    }
  }

  // Splits a copy of `line` into `record` and finds its contig in `contigs`; a line that is no
  // record, or one on a contig outside the reference, is an error naming the file and line.
  int32_t parse(const std::string& line, const VcfHandle::ContigMap& contigs, const std::vector<Contig>& lengths,
                VCFCache::Record* record) {
    const size_t size = line.size() - 1;
    if (line.find('\0') < size) bad("NUL byte in the line");
    if (line.find('\r') < size) bad("carriage return in the line");
    size_t tabs = 0, posBegin = 0, posEnd = 0;
    for (size_t i = 0; i < size; ++i) {
      if (line[i] != '\t') continue;
      ++tabs;
      if (tabs == 1) posBegin = i + 1;
      if (tabs == 2) posEnd = i;
    }
    if (tabs + 1 < 8 || (columns && tabs + 1 != columns)) {
      bad(std::to_string(tabs + 1) + " columns, expected " + (columns ? std::to_string(columns) : "at least 8"));
    }
    const std::string_view chrom(line.data(), posBegin - 1);
    auto it = contigs.find(chrom);
    if (it == contigs.end()) bad("contig " + std::string(chrom) + " is not in the reference");
    const std::string_view posText(line.data() + posBegin, posEnd - posBegin);
    uint32_t pos = 0;
    if (!strictparse::parse_field_integer<uint32_t>(posText, pos, 1, lengths[static_cast<size_t>(it->second)].length)) {
      bad("invalid POS '" + std::string(posText) + "'");
    }
    scratch.assign(line, 0, size);
    if (const int error = record->parse(&scratch[0]); error < 0) {
      bad(std::string("malformed record: ") + VCFCache::Record::errorText(error));
    }
    if (record->offsets[VCFCache::Record::kRef] + 1 >= record->offsets[VCFCache::Record::kAlt]) bad("empty REF");
    return it->second;
  }

 private:
  // The lines before the handle's position, counted on a second reader so that messages give
  // the line of the file, not of its data; 0 when the file cannot be read twice.
  int64_t headerLines() {
    const off_t target = in->tell();
    std::unique_ptr<IOHandle> probe(in->clone());
    if (target <= 0 || !probe || probe->seek(0, SEEK_SET) != 0) return 0;
    int64_t n = 0;
    while (probe->tell() < target) {
      const ssize_t got = probe->read_until(chunk.data(), chunk.size(), '\n');
      if (got <= 0) return 0;
      n += chunk[static_cast<size_t>(got) - 1] == '\n';
    }
    return n;
  }

  [[noreturn]] void bad(const std::string& cause) const {
    throw std::runtime_error(std::string(kName) + ": " + path + ":" + std::to_string(lineNumber) + ": " + cause);
  }

  IOHandle* in;
  const std::string& path;
  size_t columns;  // 0: sites only, at least 8
  int64_t lineNumber = 0;
  std::vector<char> chunk;
  std::string scratch;
};

// The value of INFO entry `key` (given with its "="), only where an entry begins.
const char* infoValue(const char* info, const char* key) {
  const size_t n = strlen(key);
  for (const char* p = info; p && *p; p = strchr(p, ';'), p = p ? p + 1 : nullptr) {
    if (strncmp(p, key, n) == 0) return p + n;
  }
  return nullptr;
}

bool overlaps(int64_t start, int64_t end, const SVMergeRecord* sv, int32_t contig) {
  return sv && sv->contig == contig && start < sv->maskEnd && sv->maskStart < end;
}

// A file that never existed, or cannot be removed, is no error at this point; one the run
// finished is no longer expected at the commit.
void removeQuietly(const std::string& path) { runoutputs::removeWritten(path); }

}  // namespace

PairvexFiles::PairvexFiles(const std::string& out)
    : output(out), smallVcf(out + "_hap.vcf"), evidencePrefix(out + "_sv.data"), svVcf(out + "_sv.vcf") {}

void svMaskInterval(const VCFCache::Record& record, int64_t ext, int64_t* maskStart, int64_t* maskEnd) {
  if (ext < 0) {
    *maskStart = *maskEnd = 0;
    return;
  }
  const char* info = record.line + record.offsets[VCFCache::Record::kInfo];
  int64_t s = record.start;
  int64_t e = record.end;
  if (const char* end = infoValue(info, "END=")) e = strtol(end, nullptr, 10);
  if (strstr(info, "IMPRECISE")) {
    // The lower bound of CIPOS widens the start, the upper bound of CIEND the end.
    if (const char* cipos = infoValue(info, "CIPOS=")) s = std::max<int64_t>(0, s + strtol(cipos, nullptr, 10));
    if (const char* ciend = infoValue(info, "CIEND=")) {
      const char* comma = strchr(ciend, ',');
      const char* stop = strchr(ciend, ';');
      if (comma && (!stop || comma < stop)) e = std::max<int64_t>(0, e + strtol(comma + 1, nullptr, 10));
    }
  }
  *maskStart = s > ext ? s - ext : 0;
  *maskEnd = e + ext;
}

PairvexMerge::PairvexMerge(const PairvexFiles& f, int64_t ext, bool keep)
    : files(f), maskExtension(ext), keepIntermediates(keep) {}

void PairvexMerge::mergeVcfs(const VCFHeader& commandLine, const std::vector<Contig>& contigs) {
  // The inputs are opened first, so that a run whose intermediates are missing leaves an
  // earlier output alone.
  std::unique_ptr<IOHandle> small = openInput(files.smallVcf);
  std::unique_ptr<IOHandle> sv = openInput(files.svVcf);
  VCFWriter writer(kName);
  writer.open(files.output);
  try {
    mergeInto(writer, small.get(), sv.get(), commandLine, contigs);
    writer.close();
  } catch (...) {
    // Half an output with or without an index must not pass for a finished one.
    removeQuietly(files.output);
    removeQuietly(files.output + ".tbi");
    removeQuietly(files.output + ".idx");
    throw;
  }
  small.reset();
  sv.reset();
  if (!keepIntermediates) removeIntermediates();
}

void PairvexMerge::mergeInto(VCFWriter& writer, IOHandle* small, IOHandle* sv, const VCFHeader& commandLine,
                             const std::vector<Contig>& contigs) {
  VCFHeader header, svHeader;
  header.parse(small, files.smallVcf);
  if (small->error()) {
    throw std::runtime_error(std::string(kName) + ": failed to read file " + files.smallVcf + ", " +
                             small->errorString());
  }
  svHeader.parse(sv, files.svVcf);
  if (sv->error()) {
    throw std::runtime_error(std::string(kName) + ": failed to read file " + files.svVcf + ", " + sv->errorString());
  }
  // Lines are copied as they are, so a sample column must mean the same sample in both files;
  // both are written for the same pair, so a header without them (or without its column line)
  // is a damaged file.
  if (header.samples.size() != svHeader.samples.size()) {
    throw std::runtime_error(std::string(kName) + ": file " + files.smallVcf + " has " +
                             std::to_string(header.samples.size()) + " sample columns, but " + files.svVcf + " has " +
                             std::to_string(svHeader.samples.size()));
  }
  for (size_t k = 0; k < header.samples.size(); ++k) {
    if (header.samples[k] != svHeader.samples[k]) {
      throw std::runtime_error(std::string(kName) + ": sample column " + std::to_string(k + 1) + " of " + files.svVcf +
                               " is " + svHeader.samples[k] + ", but " + header.samples[k] + " in " + files.smallVcf);
    }
  }
  const size_t smallSamples = header.samples.size();
  std::vector<int> columns;
  header.merge(commandLine, columns, false);
  header.merge(svHeader, columns, false);
  writer.getIndex()->setContigs(contigs);
  writer.writeHeader(header);

  VcfHandle::ContigMap contigMap;
  VcfHandle::buildContigMap(contigs, &contigMap);
  VCFCache::Record parsed;

  std::vector<SVMergeRecord> svs;
  DataLines svLines(sv, files.svVcf, svHeader.samples.size());
  std::string line;
  while (svLines.next(line)) {
    const int32_t contig = svLines.parse(line, contigMap, contigs, &parsed);
    const char* filter = parsed.line + parsed.offsets[VCFCache::Record::kFilter];
    if (strcmp(filter, ".") != 0 && strcmp(filter, "PASS") != 0) continue;
    SVMergeRecord r{line, contig, parsed.start, parsed.end, 0, 0};
    svMaskInterval(parsed, maskExtension, &r.maskStart, &r.maskEnd);
    svs.push_back(std::move(r));
  }
  // Stable, so that calls at one position keep the caller's order whatever the sort does.
  std::stable_sort(svs.begin(), svs.end(), [](const SVMergeRecord& a, const SVMergeRecord& b) {
    return a.contig != b.contig ? a.contig < b.contig : a.start < b.start;
  });

  DataLines smallLines(small, files.smallVcf, smallSamples);
  int32_t smallContig = -1;
  uint32_t smallStart = 0;
  auto nextSmall = [&]() {
    if (!smallLines.next(line)) return false;
    const int32_t contig = smallLines.parse(line, contigMap, contigs, &parsed);
    // The calls are interleaved by position, which only works on a file in genome order.
    if (contig < smallContig || (contig == smallContig && parsed.start < smallStart)) {
      throw std::runtime_error(std::string(kName) + ": record " + parsed.line + ":" + std::to_string(parsed.start + 1) +
                               " of file " + files.smallVcf + " is out of genome order");
    }
    smallContig = contig;
    smallStart = parsed.start;
    return true;
  };
  auto masked = [&](const SVMergeRecord* a, const SVMergeRecord* b) {
    if (maskExtension == 0) return false;
    return overlaps(parsed.start, parsed.end, a, smallContig) || overlaps(parsed.start, parsed.end, b, smallContig);
  };

  int32_t lastContig = -1;
  size_t next = 0;
  const SVMergeRecord* prev = nullptr;
  const SVMergeRecord* beforePrev = nullptr;
  bool haveSmall = nextSmall();
  while (haveSmall && next < svs.size()) {
    const SVMergeRecord& n = svs[next];
    if (smallContig < n.contig || (smallContig == n.contig && parsed.start < n.start)) {
      if (!masked(prev, &n))
        writeMergedRecord(line, smallContig, parsed.start, parsed.end, writer, &lastContig, contigs);
      haveSmall = nextSmall();
    } else {
      writeMergedRecord(n.line, n.contig, n.start, n.end, writer, &lastContig, contigs);
      beforePrev = prev;
      prev = &n;
      ++next;
    }
  }
  for (; haveSmall; haveSmall = nextSmall()) {
    if (!masked(prev, beforePrev))
      writeMergedRecord(line, smallContig, parsed.start, parsed.end, writer, &lastContig, contigs);
  }
  for (; next < svs.size(); ++next) {
    const SVMergeRecord& n = svs[next];
    writeMergedRecord(n.line, n.contig, n.start, n.end, writer, &lastContig, contigs);
  }
  if (lastContig >= 0) writer.endContigIntoIndex();
}

void PairvexMerge::writeMergedRecord(const std::string& line, int32_t contig, uint32_t start, uint32_t end,
                                     VCFWriter& writer, int32_t* lastContig, const std::vector<Contig>& contigs) {
  if (contig != *lastContig) {
    if (*lastContig >= 0) writer.endContigIntoIndex();
    writer.beginContig(contigs[static_cast<size_t>(contig)].name);
    *lastContig = contig;
  }
  IOHandle* out = writer.getOutput();
  VCFWriter::RecordGuard entry(&writer, start, end > start ? end : start + 1);
  if (out->write(line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    throw std::runtime_error(std::string(kName) + ": failed to write to file " + runoutputs::finalName(files.output) +
                             ", " + out->errorString());
  }
}

std::vector<std::string> PairvexMerge::intermediates(const PairvexFiles& files) {
  const std::string& prefix = files.evidencePrefix;
  return {files.smallVcf,    files.smallVcf + ".idx", files.smallVcf + ".tbi", prefix,
          files.svVcf,       files.svVcf + ".idx",    prefix + ".data",        prefix + ".data.idx",
          prefix + ".data.tbi", prefix + ".bam",      prefix + ".bam.bai",     prefix + ".mat",
          prefix + ".mat.idx",  prefix + ".mat.tbi"};
}

void PairvexMerge::removeIntermediates() const {
  for (const std::string& path : intermediates(files)) removeQuietly(path);
}
