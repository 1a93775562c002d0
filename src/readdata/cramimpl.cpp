#include "readdata/cramimpl.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/profile.h"
#include "base/runoutputs.h"
#include "base/strictparse.h"
#include "base/sysutils.h"
#include "readdata/bamrecord.h"
#include "readdata/cram/cramlib.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cramindex.h"
#include "readdata/cramrefcache.h"
#include "readdata/indexcoverage.h"
#include "readdata/pieceledger.h"

namespace {

// Keys the library accepts, in the order they are handed to it.
const std::vector<std::string> kWriteKeys = {
    "verbose",  "prefix",    "reads_per_slice", "slices_per_container", "bases_per_container",
    "embed_ref", "no_ref",   "use_bzip2",       "use_rans",             "use_lzma",
    "version",  "multi_ref_per_slice", "compression_level", "bam_compression"};
const std::vector<std::string> kReadKeys = {"verbose", "decode_md", "ignore_md5", "ignore_crc32",
                                            "bam_compression"};

void freeBamHeader(BamHeader* h) {
  bam_header_destroy(h);
  std::free(h);
}

// The cause named when a file cannot be read: one newer than CRAM 3.0 most likely uses
// compression methods that cannot be decoded here, and must not pass for a damaged file; its
// version alone is the cause. Otherwise the cause the library named, if any.
std::string unreadableCause(cram_fd* fd, const char* otherwise) {
  const int v = CramLib::version(fd);
  if (v <= 0x300) return *CramLib::cause(fd) ? CramLib::cause(fd) : otherwise;
  return "CRAM version " + std::to_string(v >> 8) + "." + std::to_string(v & 0xff) +
         " is not supported (versions up to 3.0 are)";
}

// The last reference for which a .bai lists chunks of records; -1 when it lists none.
int32_t lastReferenceListed(const BamIndex& index) {
  for (int32_t tid = static_cast<int32_t>(index.bins.size()) - 1; tid >= 0; --tid) {
    for (const auto& [bin, chunks] : index.bins[tid]) {
      if (bin != static_cast<int32_t>(kBamPseudoBin) && !chunks.empty()) return tid;
    }
  }
  return -1;
}

CramIndex* cramIndexOf(BAMHandle* handle) {
  if (!handle->index) return nullptr;
  CramIndex* index = dynamic_cast<CramIndex*>(handle->index);
  if (!index) throw std::runtime_error("CRAM file " + handle->path + " has an index that is not a CRAM index");
  return index;
}

}  // namespace

CRAMImpl::CRAMImpl(const std::string& path) : BAMHandle(path, "CRAM") {}

CRAMImpl::~CRAMImpl() {
  if (fd && !writing) {
    // Not closed by the run (which reports a failure itself): a failure is told once, where
    // the run checks its inputs.
    cram_fd* closing = fd;
    fd = nullptr;
    errno = 0;
    if (CramLib::close(closing) != 0) noteInputCloseFailure(path, errno);
  }
  try {
    close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
}

int CRAMImpl::open(const char* mode) {
  fd = CramLib::open(path.c_str(), mode);
  writing = mode[0] != 'r';
  if (!fd) throw std::runtime_error("cannot open cram file " + runoutputs::finalName(path));
  if (!writing && CramLib::version(fd) > 0x300) {
    // Its containers may use compression methods that cannot be decoded here: refused before
    // any is read, rather than when the first one is.
    throw std::invalid_argument(path + ": " + unreadableCause(fd, "") +
                                "; make a 3.0 copy with `samtools view -C --output-fmt-option version=3.0 -T REF.fa -o "
                                "COPY.cram " + path + " && samtools index COPY.cram` and give that");
  }
  if (!writing) {
    // The containers before a cut decode as good data: only the missing end tells of the loss.
    const int whole = CramLib::checkEnd(fd);
    if (whole == -2) {
      throw std::runtime_error("Failed to read " + runoutputs::finalName(path) + ": " + std::strerror(CramLib::error(fd)));
    }
    if (whole == 0) {
      throw std::runtime_error(runoutputs::finalName(path) +
                               " is incomplete: it has no CRAM end-of-file container, so it was cut short (as by a "
                               "writer stopped before it finished); make it again");
    }
  }
  // One slice per container: a container is the unit of encoding work and of codec choice,
  // so smaller containers spread over more workers and hold less memory in flight, at the
  // cost of one compression header per 10000 records. The user's options may still ask for
  // more slices.
  int r = CramLib::setOption(fd, "slices_per_container", 1);
  if (r < 0) throw std::runtime_error("cannot set cram option slices_per_container = 1");
  return r;
}

int CRAMImpl::close() {
  cramRef = nullptr;
  if (fd) {
    cram_fd* closing = fd;
    fd = nullptr;  // a failed close must not be retried on a freed descriptor
    errno = 0;
    if (CramLib::close(closing) != 0) {
      const std::string cause = std::strerror(errno ? errno : EIO);
      if (!writing) throw std::runtime_error("Failed to close input " + path + ": " + cause);
      throw std::runtime_error("Failed to write to " + runoutputs::finalName(path) + ", " + cause);
    }
  }
  if (ownsHeader && header) {
    freeBamHeader(header);
    header = nullptr;
    ownsHeader = false;
  }
  return 0;
}

void CRAMImpl::abandon() {
  cramRef = nullptr;
  if (fd) {
    cram_fd* closing = fd;
    fd = nullptr;
    CramLib::abandon(closing);
  }
  if (ownsHeader && header) {
    freeBamHeader(header);
    header = nullptr;
    ownsHeader = false;
  }
}

void CRAMImpl::setReference(FastaReader* reader) {
  reference = reader;
  if (!reader) return;
  cramRef = CramRef::forReader(reader);
  if (fd) CramLib::setReferenceProvider(fd, cramRef);
}

namespace {

// The versions the writer produces; the library reads 1.0 as well but cannot write it.
const char* const kWritableVersions[] = {"2.0", "2.1", "3.0"};

// Settings that size the slices and containers: a count below 1 would leave the writer
// without room for a record.
bool isSizeKey(const std::string& key) {
  return key == "reads_per_slice" || key == "slices_per_container";
}

// Write settings that each work alone but not together: the file written would not read back
// as its reads. `second` clashes when set to `secondValue`, or to any non-zero value when that
// is 0; `first` when set to any non-zero value.
struct WriteClash {
  const char* first;
  const char* second;
  int secondValue;
  const char* cause;
};
const WriteClash kWriteClashes[] = {
    {"embed_ref", "no_ref", 0,
     "no_ref stores the reads' bases themselves, which leaves no reference to embed; give one of them alone"},
    {"embed_ref", "multi_ref_per_slice", 1,
     "a slice of several references cannot carry a reference; give embed_ref alone to carry the "
     "reference, or multi_ref_per_slice=1 alone to let slices hold several references"},
};

// Whether two values of the setting `key` set it alike: version and prefix by their text, any
// other by the number it is read as (none is 1).
bool sameSetting(const std::string& key, const std::string& a, const std::string& b) {
  if (a == b) return true;
  if (key == "version" || key == "prefix") return false;
  int64_t x = 0, y = 0;
  return strictparse::parse_integer<int64_t>(a.empty() ? "1" : a, x) &&
         strictparse::parse_integer<int64_t>(b.empty() ? "1" : b, y) && x == y;
}

}  // namespace

int CRAMImpl::setting(const std::map<std::string, std::string>& options, const char* key, int absent) {
  auto it = options.find(key);
  if (it == options.end()) return absent;
  int v = 1;
  if (!it->second.empty()) strictparse::parse_integer<int>(it->second, v);
  return v;
}

std::map<std::string, std::string> CRAMImpl::addSettings(const std::string& option, const char* text,
                                                         std::map<std::string, std::string>* given) {
  return addSettingList(option, text, given, sameSetting);
}

void CRAMImpl::checkOptions(const std::map<std::string, std::string>& options, bool writing) {
  const std::vector<std::string>& keys = writing ? kWriteKeys : kReadKeys;
  const char* modeName = writing ? "write" : "read";
  std::string unknown;
  for (const auto& kv : options) {
    bool known = false;
    for (const std::string& k : keys) known = known || k == kv.first;
    if (!known) unknown += " " + kv.first;
  }
  if (!unknown.empty()) {
    std::fprintf(stderr, "supported cram %s options as key/value pairs, separated by \",\":\n",
                 modeName);
    std::vector<std::string> sorted(keys);
    std::sort(sorted.begin(), sorted.end());
    for (const std::string& k : sorted) std::fprintf(stderr, "\t%s\n", k.c_str());
    throw std::invalid_argument(std::string("Unknown cram ") + modeName + " option key:" + unknown);
  }
  const std::string owner = std::string("cram ") + modeName + " option";
  for (const auto& [key, text] : options) {
    // bam_compression belongs to the BAM side, which checks it; prefix is any text.
    if (key == "bam_compression" || key == "prefix") continue;
    if (key == "version") {
      bool writable = false;
      for (const char* v : kWritableVersions) writable = writable || text == v;
      if (!writable) {
        throw std::invalid_argument(owner + ": invalid version " + text + "; the versions written are " +
                                    kWritableVersions[0] + ", " + kWritableVersions[1] + " and " +
                                    kWritableVersions[2]);
      }
      continue;
    }
    // The writer's base limit is a 64-bit count and takes no bare key: check it as the writer
    // reads it, so that what passes here never stops the run once it has begun.
    if (key == "bases_per_container") {
      strictparse::option_integer<int64_t>(owner, key, text.c_str(), 1);
      continue;
    }
    // A key without a value sets it to 1.
    int v = 0;
    if (!text.empty() && (!strictparse::parse_integer<int>(text, v) || (isSizeKey(key) && v < 1))) {
      strictparse::throw_invalid_option(owner, key, text);
    }
  }
  if (!writing) return;
  // A container counts its records in 32 bits: a capacity past that could never be honoured,
  // and is refused before any record is written.
  const int64_t readsPerSlice = setting(options, "reads_per_slice", CramLib::kReadsPerSlice);
  const int64_t slicesPerContainer = setting(options, "slices_per_container", 1);
  if (readsPerSlice * slicesPerContainer > INT32_MAX) {
    strictparse::throw_invalid_option(
        owner, "slices_per_container", options.at("slices_per_container"),
        "at most " + std::to_string(INT32_MAX / readsPerSlice) + " with " +
            (options.count("reads_per_slice") ? "reads_per_slice " : "the default reads_per_slice of ") +
            std::to_string(readsPerSlice) + ", as a container holds at most " + std::to_string(INT32_MAX) +
            " reads");
  }
  for (const WriteClash& c : kWriteClashes) {
    const int second = setting(options, c.second);
    if (setting(options, c.first) == 0 || (c.secondValue ? second != c.secondValue : second == 0)) continue;
    auto named = [&](const char* key) {
      const std::string& text = options.at(key);
      return std::string(key) + (text.empty() ? "" : "=" + text);
    };
    throw std::invalid_argument("cram write options " + named(c.first) + " and " + named(c.second) +
                                " cannot be combined: " + c.cause);
  }
}

bool CRAMImpl::setOptions(const std::map<std::string, std::string>& options) {
  checkOptions(options, writing);
  const std::vector<std::string>& keys = writing ? kWriteKeys : kReadKeys;
  for (const std::string& key : keys) {
    // bases_per_container belongs to the CRAM writer; bam_compression to the BAM side.
    if (key == "bases_per_container" || key == "bam_compression") continue;
    auto it = options.find(key);
    if (it == options.end()) continue;
    int r;
    if (key == "prefix" || key == "version") {
      // The library takes these two as text.
      r = CramLib::setOption(fd, key.c_str(), it->second.empty() ? "1" : it->second.c_str());
    } else {
      r = CramLib::setOption(fd, key.c_str(), setting(options, key.c_str()));  // checked above
    }
    if (r < 0) throw std::runtime_error("cannot set cram option " + key + " = " + it->second);
  }
  return true;
}

std::unique_ptr<BAMHandle> CRAMImpl::clone() {
  cram_fd* second = fd ? CramLib::clone(fd, path.c_str()) : nullptr;
  if (!second) throw std::runtime_error("Failed to clone cram handle for file " + path);
  std::unique_ptr<CRAMImpl> c(new CRAMImpl(path));
  c->fd = second;
  c->writing = writing;
  c->index = index;
  c->ownsIndex = false;
  return c;
}

int CRAMImpl::readHeader() {
  sam_header* own = CramLib::samHeader(fd);
  sam_header* sh = own ? own : CramLib::readSamHeader(fd);
  if (!sh) throw std::runtime_error("Failed to read header from cram file " + path);
  BamHeader* h = CramLib::samHeaderToBam(sh);
  if (sh != own) CramLib::freeSamHeader(sh);
  if (!h) throw std::runtime_error("Failed to read header from cram file " + path);
  header = h;
  ownsHeader = true;
  return 0;
}

int CRAMImpl::writeHeader() {
  sam_header* sh = CramLib::bamHeaderToSam(header);
  if (!sh) throw std::runtime_error("Failed to write to " + runoutputs::finalName(path));
  int r = CramLib::writeSamHeader(fd, sh);
  CramLib::freeSamHeader(sh);
  return r;
}

int CRAMImpl::skipHeader() {
  BamHeader* kept = header;
  bool keptOwned = ownsHeader;
  header = nullptr;
  int r = readHeader();
  freeBamHeader(header);
  header = kept;
  ownsHeader = keptOwned;
  return r;
}

int CRAMImpl::seekUnmapped() { return seek(-1, 0); }

std::string CRAMImpl::firstSliceMismatch(const std::string& contig) {
  CramIndex* cramIndex = cramIndexOf(this);
  const sam_header* sh = fd ? CramLib::samHeader(fd) : nullptr;
  if (!cramIndex || !sh) return "";
  int32_t tid = -1;
  for (int32_t i = 0; i < sh->nref && tid < 0; ++i) {
    if (sh->ref[i].name && contig == sh->ref[i].name) tid = i;
  }
  CramIndex::Place at;
  if (tid < 0 || !cramIndex->placeFor(tid, 0, CramLib::dataStart(fd), &at)) return "";
  std::string cause;
  const int verdict = CramLib::checkSliceReference(fd, at.container, at.slice, at.byLandmark ? 1 : 0,
                                                   indexcoverage::fileSize(path), &cause);
  return verdict == 0 ? cause : "";
}

void CRAMImpl::requireHolds(const CramIndex& cramIndex, int64_t line, const cram_probe& there) {
  const cram_index_line& e = cramIndex.lines()[line];
  // A 1.0 container tells its reference only in its compression header, which is not looked at.
  if (there.found == cram_probe::kNoContainer || there.ref == -2 || there.ref == e.refid || CramLib::version(fd) < 0x200) {
    return;
  }
  const sam_header* sh = CramLib::samHeader(fd);
  auto name = [&](int32_t ref) -> std::string {
    if (ref == -1) return "reads without coordinates";
    if (sh && ref >= 0 && ref < sh->nref && sh->ref[ref].name) return std::string("reads of ") + sh->ref[ref].name;
    return "reads of reference #" + std::to_string(ref);
  };
  throw std::runtime_error(indexcoverage::refusal(
      cramIndex.files(),
      "line " + std::to_string(line + 1) + " lists " + name(e.refid) + " in the container at byte " + std::to_string(e.offset) +
          ", whose header says it holds " + (there.end_of_file ? "nothing: it is the end-of-file container" : name(there.ref)),
      indexcoverage::Failure::kStale));
}

int CRAMImpl::seek(int32_t tid, int32_t from) {
  static ProfileCounter* counter = getProfileCounter("CRAMImpl::seek");
  ProfileScope scope(counter);
  CramIndex* cramIndex = cramIndexOf(this);
  if (!cramIndex) throw std::runtime_error("Region reading of " + path + " needs its index");
  CramIndex::Place at;
  const int64_t dataStart = CramLib::dataStart(fd);
  bool found = cramIndex->placeFor(tid, from, dataStart, &at);
  if (!cramIndex->usesBai()) {
    // The walk through the index begins at the last line that starts at or before the region
    // among those before the first line that reaches it, or at that first line when none does.
    // The lines it passes over from there because their spans end before `from` are checked
    // against their slices once: a line whose span was cut short would otherwise leave the reads
    // of its slice unread. A slice of several references cannot say; its line is believed. The
    // lines before the walk are believed too: looking at each would cost a read of the file for
    // every line before the region, however little the region holds. The line chosen is looked
    // at as well, for what its container holds.
    const std::vector<cram_index_line>& lines = cramIndex->lines();
    const std::vector<uint32_t>& mine = cramIndex->linesOf(tid);
    size_t walkFrom = 0;
    if (tid >= 0 && from > 0) {
      for (size_t k = 0; k < mine.size() && (!found || int64_t(mine[k]) < at.line); ++k) {
        if (int64_t(lines[mine[k]].start) <= int64_t(from) + 1) walkFrom = k;
      }
    }
    const int64_t size = indexcoverage::fileSize(path);
    std::vector<int32_t> landmarks;
    std::vector<cram_probe> slices;
    // Looks at the slices of the lines mine[k..] that lie in one container, up to line `last`, and
    // notes the ends their headers tell. Every slice of a container is found from the container's
    // header, which lists them all: read once for those lines rather than once for each.
    auto lookAt = [&](size_t k, int64_t last) {
      const int64_t offset = lines[mine[k]].offset;
      size_t n = 1;
      while (k + n < mine.size() && lines[mine[k + n]].offset == offset && int64_t(mine[k + n]) <= last) ++n;
      landmarks.clear();
      for (size_t j = k; j < k + n; ++j) landmarks.push_back(lines[mine[j]].slice);
      slices.resize(n);
      // The slices of a container of `tid` that ends before `from` are not looked at: a range
      // read passes such a container by its header alone, and a line there is passed over
      // whatever its slice says.
      const int64_t before = tid >= 0 && CramLib::version(fd) >= 0x200 ? int64_t(from) + 1 : INT64_MIN;
      if (CramLib::probeSlices(fd, offset, landmarks.data(), static_cast<int>(n), size, slices.data(), before) != 0) {
        throw std::runtime_error("Failed to read " + path + ": " + std::strerror(errno ? errno : EIO));
      }
      for (size_t j = 0; j < n; ++j) {
        const uint32_t i = mine[k + j];
        const cram_probe& there = slices[j];
        if (there.found != cram_probe::kNoContainer && there.ref != tid) requireHolds(*cramIndex, i, there);
        if (there.found == cram_probe::kContainer && there.ref == tid) {
          cramIndex->noteEndAtMost(i, int64_t(there.ref_start) + there.ref_span - 1);
          continue;
        }
        const bool told = tid >= 0 && there.found == cram_probe::kSlice && there.slice_ref == tid;
        cramIndex->noteEnd(i, told ? int64_t(there.slice_start) + there.slice_span - 1 : int64_t(lines[i].end));
      }
    };
    for (size_t k = walkFrom; k < mine.size(); ++k) {
      const uint32_t i = mine[k];
      if (found && int64_t(i) > at.line) break;
      // A line known only to end by its container's end is looked at again where that reaches `from`.
      const int64_t seen = cramIndex->seenEnd(i);
      if (seen == CramIndex::kUnseen || (CramIndex::isBound(seen) && CramIndex::boundOf(seen) >= int64_t(from) + 1)) {
        lookAt(k, found ? at.line : INT64_MAX);
      }
      if (int64_t(i) == at.line) break;
      if (tid >= 0 && cramIndex->seenEnd(i) >= int64_t(from) + 1) {
        at = CramIndex::Place{lines[i].offset, lines[i].slice, true, int64_t(i)};
        found = true;
        break;
      }
    }
  }
  if (!found) {
    seekResult = -1;
    return seekResult;
  }
  auto noSlice = [&](const CramIndex::Place& place) {
    throw std::runtime_error(indexcoverage::refusal(
        cramIndex->files(),
        "it lists a slice at byte " + std::to_string(place.container) + (place.byLandmark ? " + " : ", number ") +
            std::to_string(place.slice) + ", where the file begins none",
        indexcoverage::Failure::kLeadsPastRecords));
  };
  // Reading begins just past the slice the .crai lists before the one it chose (the file's first
  // slice for its first line), so that a slice it leaves out between them is read all the same.
  if (at.line >= 0) {
    const int64_t size = indexcoverage::fileSize(path);
    auto look = [&](int64_t offset, int32_t slice) {
      cram_probe there;
      if (CramLib::probe(fd, offset, slice, 1, size, &there) != 0) {
        throw std::runtime_error("Failed to read " + path + ": " + std::strerror(errno ? errno : EIO));
      }
      return there;
    };
    int64_t next = -1;  // the container after the slice listed before, when that was its last
    if (at.line == 0) {
      next = dataStart;
    } else {
      const cram_index_line& before = cramIndex->lines()[at.line - 1];
      if (before.offset != at.container || before.slice != at.slice) {
        const cram_probe there = look(before.offset, before.slice);
        requireHolds(*cramIndex, at.line - 1, there);
        if (there.found != cram_probe::kSlice) noSlice(CramIndex::Place{before.offset, before.slice, true, at.line - 1});
        if (there.next_landmark >= 0) {
          at = CramIndex::Place{before.offset, there.next_landmark, true, at.line};
        } else {
          next = there.next;
        }
      }
    }
    // Containers without slices (end-of-file containers of files joined as they were) are read past.
    while (next >= 0 && next < at.container) {
      const cram_probe there = look(next, -1);
      if (there.found == cram_probe::kNoContainer) noSlice(CramIndex::Place{next, 0, false, at.line});
      if (there.slices > 0) break;
      next = there.next;
    }
    if (next >= 0 && next <= at.container) at = CramIndex::Place{next, 0, false, at.line};
  }
  seekResult = CramLib::seekToSlice(fd, at.container, at.slice, at.byLandmark ? 1 : 0);
  if (seekResult >= 0) return seekResult;
  // The file is named so that a damaged input among several can be found; where no slice
  // begins at all, it is the index that is wrong.
  const std::string cause = unreadableCause(fd, "");
  cram_probe there;
  if (cause.empty() && CramLib::probe(fd, at.container, at.slice, at.byLandmark, indexcoverage::fileSize(path), &there) == 0 &&
      there.found != cram_probe::kSlice) {
    noSlice(at);
  }
  throw std::runtime_error("cram seek error: " + path + (cause.empty() ? "" : ": " + cause));
}

int CRAMImpl::readRecord(BamRecord** record) {
  if (seekResult < 0) return 0;
  if (!*record) {
    *record = static_cast<BamRecord*>(std::calloc(1, sizeof(BamRecord)));
    if (!*record) throw std::bad_alloc();
  }
  int r = CramLib::getBamRecord(fd, record);
  if (r >= 0) {
    BamRecord* b = *record;
    b->auxLen = b->dataLen - 4 * b->nCigar - b->qnameLen - b->seqLen - (b->seqLen + 1) / 2;
    return 56;
  }
  if (r == -1 && CramLib::error(fd)) {
    throw std::runtime_error("Failed to read from " + path + ": " +
                             unreadableCause(fd, "corrupted or truncated"));
  }
  return 0;
}

int CRAMImpl::writeRecord(const BamRecord* record) {
  return CramLib::putBamRecord(fd, const_cast<BamRecord*>(record));
}

int64_t CRAMImpl::tell() { return fd ? CramLib::tell(fd) : 0; }

int CRAMImpl::flush() {
  int r = cram_flush(fd);
  if (r < 0) throw std::runtime_error("Failed to flush cram file " + runoutputs::finalName(path));
  return r;
}

void CRAMImpl::setIndex(BamIndexBase* newIndex) {
  CramIndex* cramIndex = dynamic_cast<CramIndex*>(newIndex);
  if (newIndex && !cramIndex) {
    throw std::invalid_argument("CRAM file " + path + " needs a CRAM index");
  }
  BAMHandle::setIndex(newIndex);
  // Regions are found through the index's lines (placeFor): the library's own range seek, which
  // would need the index attached, is never asked for.
  if (cramIndex && fd && !writing) acceptIndex(cramIndex);
}

void CRAMImpl::acceptIndex(CramIndex* cramIndex) {
  const sam_header* sh = CramLib::samHeader(fd);
  const int32_t nRef = sh ? sh->nref : 0;
  const int64_t size = indexcoverage::fileSize(path);
  const CramIndex::Flaw flaw = cramIndex->findFlaw(nRef, CramLib::dataStart(fd), size);
  using indexcoverage::Failure;
  auto refuse = [&](const std::string& cause, Failure failure) {
    throw std::invalid_argument(indexcoverage::refusal(cramIndex->files(), cause, failure));
  };
  auto damaged = [&](const std::string& cause) {
    throw std::runtime_error("Failed to read from " + path + ": " + cause + ": the file is damaged");
  };
  auto name = [&](int32_t ref) -> std::string {
    if (ref == -1) return "reads without coordinates";
    if (ref >= 0 && ref < nRef && sh->ref[ref].name) return sh->ref[ref].name;
    return "reference #" + std::to_string(ref);
  };
  auto span = [&](int32_t ref, int32_t start, int32_t length) {
    if (ref < 0 || length <= 0) return name(ref);
    return name(ref) + ":" + std::to_string(start) + "-" + std::to_string(int64_t(start) + length - 1);
  };
  // What the file holds where line `number` places a slice; a failure the file shows there
  // (a slice that contradicts its container, reads that cannot be decoded) is raised as the file's.
  auto look = [&](int64_t number) {
    const cram_index_line& e = cramIndex->lines()[number - 1];
    cram_probe there;
    if (CramLib::probe(fd, e.offset, e.slice, 1, size, &there, reference != nullptr) != 0) {
      throw std::runtime_error("Failed to read " + path + ": " + std::strerror(errno ? errno : EIO));
    }
    if (there.damage[0]) throw std::runtime_error("Failed to read from " + path + ": " + there.damage);
    return there;
  };
  // Whether line `number` lists what its slice says it holds; a slice of several references
  // cannot say.
  auto listsTruly = [&](int64_t number, const cram_probe& there) {
    const cram_index_line& e = cramIndex->lines()[number - 1];
    if (there.found != cram_probe::kSlice) return false;
    if (there.slice_ref == -2) return true;
    return there.slice_ref == e.refid &&
           (e.refid < 0 || (there.slice_start == e.start && int64_t(there.slice_start) + there.slice_span - 1 == e.end));
  };
  switch (flaw.kind) {
    case CramIndex::Flaw::kNone:
      break;
    case CramIndex::Flaw::kOutside:
      refuse(flaw.cause, Failure::kDoesNotCover);
      break;
    case CramIndex::Flaw::kOffsetOrder:
      refuse(flaw.cause, Failure::kDamaged);
      break;
    case CramIndex::Flaw::kUnknownReference: {
      // The index may say truly what a damaged file holds there.
      const cram_index_line& e = cramIndex->lines()[flaw.line - 1];
      const cram_probe there = look(flaw.line);
      if (there.found != cram_probe::kNoContainer && there.ref == e.refid) {
        damaged("the container at byte " + std::to_string(e.offset) + " says " + name(e.refid) +
                ", which the file's header lacks");
      }
      if (there.found == cram_probe::kSlice && (there.slice_ref == e.refid || there.slice_ref == -2)) {
        damaged("the container at byte " + std::to_string(e.offset) + (there.slice_ref == -2 ? " holds reads of " : " says ") +
                name(e.refid) + ", which the file's header lacks");
      }
      refuse(flaw.cause, Failure::kDamaged);
      break;
    }
    case CramIndex::Flaw::kSortOrder: {
      // Either line may be wrong, or both true to a file out of order: the slices tell.
      const cram_index_line& later = cramIndex->lines()[flaw.line - 1];
      const cram_index_line& earlier = cramIndex->lines()[flaw.before - 1];
      const cram_probe thereLater = look(flaw.line), thereEarlier = look(flaw.before);
      for (const auto& [number, there] : {std::make_pair(flaw.line, &thereLater), std::make_pair(flaw.before, &thereEarlier)}) {
        if (listsTruly(number, *there)) continue;
        const cram_index_line& e = cramIndex->lines()[number - 1];
        refuse("line " + std::to_string(number) + " lists " + span(e.refid, e.start, e.end - e.start + 1) +
                   " in the slice at byte " + std::to_string(e.offset) + " + " + std::to_string(e.slice) +
                   (there->found == cram_probe::kSlice
                        ? ", which holds " + span(there->slice_ref, there->slice_start, there->slice_span)
                        : ", where the file begins none"),
               Failure::kDamaged);
      }
      throw std::runtime_error("Failed to read from " + path + ": the slice at byte " + std::to_string(later.offset) +
                               " (" + span(later.refid, later.start, later.end - later.start + 1) +
                               ") follows the slice at byte " + std::to_string(earlier.offset) + " (" +
                               span(earlier.refid, earlier.start, earlier.end - earlier.start + 1) +
                               "): the file is not sorted by coordinate or is damaged (a sorted copy is made by "
                               "samtools sort)");
    }
  }
  if (!cramIndex->ledger) {
    std::vector<std::string> contigs;
    for (int32_t i = 0; i < nRef; ++i) contigs.push_back(sh->ref[i].name ? sh->ref[i].name : "");
    cramIndex->ledger = pieceledger::open(cramIndex->files(), std::move(contigs), CramLib::kPlaceShift);
    // The first record is found only where the reference is at hand to decode it, if need be.
    int64_t place = 0;
    int32_t tid = 0, pos = 0;
    const int first = reference ? CramLib::firstPlace(fd, &place, &tid, &pos) : -1;
    if (first > 0) cramIndex->ledger->setStart(pieceledger::Place{place, pieceledger::keyOf(tid, pos)});
    if (first == 0) cramIndex->ledger->setStart(pieceledger::Place{pieceledger::kEndOffset, pieceledger::kEndOfData});
  }
}

void CRAMImpl::requireIndexCovers() {
  CramIndex* cramIndex = cramIndexOf(this);
  if (!cramIndex || !fd) return;
  using indexcoverage::Past;
  const indexcoverage::Indexed files = cramIndex->files();
  const int64_t size = indexcoverage::fileSize(path);
  auto look = [&](int64_t offset, int slice, bool byLandmark) {
    cram_probe there;
    if (CramLib::probe(fd, offset, slice, byLandmark ? 1 : 0, size, &there) != 0) {
      throw std::runtime_error("Failed to read " + path + ": " + std::strerror(errno ? errno : EIO));
    }
    return there;
  };
  auto refuse = [&](const std::string& cause) { throw std::invalid_argument(indexcoverage::refusal(files, cause)); };
  const sam_header* sh = CramLib::samHeader(fd);
  auto name = [&](int32_t ref) -> std::string {
    if (ref == -1) return "reads without coordinates";
    if (ref == -2) return "reads of several references";
    if (sh && ref >= 0 && ref < sh->nref && sh->ref[ref].name) return std::string("reads of ") + sh->ref[ref].name;
    return "reads of reference #" + std::to_string(ref);
  };

  // Where the first container that the index does not list begins: past its last listed one.
  int64_t next = CramLib::dataStart(fd);
  if (cramIndex->usesBai()) {
    // The offsets of a .bai of CRAM are container offset << 16 | slice number.
    const uint64_t listedEnd = cramIndex->baiIndex->lastListed();
    if (listedEnd != kBamNoOffset) {
      const int64_t last = static_cast<int64_t>(listedEnd >> 16);
      if (last >= size) {
        indexcoverage::require<std::invalid_argument>(files, indexcoverage::Finding{Past::kBeyondFile, last});
      }
      const cram_probe there = look(last, -1, false);
      if (there.found == cram_probe::kNoContainer) {
        indexcoverage::require<std::invalid_argument>(files, indexcoverage::Finding{Past::kNoRecordStart, last});
      }
      // The last place it lists holds reads of the last reference it lists (or of several, or of
      // none, where the records without coordinates begin).
      const int32_t lastRef = lastReferenceListed(*cramIndex->baiIndex);
      if (there.ref >= 0 && lastRef >= 0 && there.ref != lastRef) {
        refuse("it lists " + name(lastRef) + " in the container at byte " + std::to_string(last) + ", which holds " +
               name(there.ref));
      }
      next = there.next;
    }
  } else if (!cramIndex->lines().empty()) {
    // The first and the last slice it lists must be where it says, holding what it says: an
    // index of other data (another part of a split, the file before it was made again) rarely
    // passes both.
    const std::vector<cram_index_line>& lines = cramIndex->lines();
    for (const cram_index_line* e : {&lines.front(), &lines.back()}) {
      const cram_probe there = look(e->offset, e->slice, true);
      const std::string where = "byte " + std::to_string(e->offset);
      if (there.found == cram_probe::kNoContainer) {
        refuse("it lists a container at " + where + ", where none begins");
      } else if (there.found == cram_probe::kNoSlice) {
        refuse("it lists a slice at " + where + " + " + std::to_string(e->slice) + ", where the container there begins none");
      } else if (there.slice_ref != -2 && there.slice_ref != e->refid) {
        refuse("it lists " + name(e->refid) + " in the slice at " + where + " + " + std::to_string(e->slice) +
               ", which holds " + name(there.slice_ref));
      }
      next = there.next;
    }
  }
  // Past it, only containers that hold no record may follow (end-of-file containers, which files
  // joined as they were hold before more data, included: the reader reads on past them), and for a
  // .bai, which lists the reads with coordinates, those of the reads without.
  indexcoverage::Finding found{Past::kEnd, next};
  while (next >= 0 && next < size) {
    const cram_probe there = look(next, -1, false);
    found.byte = next;
    if (there.found == cram_probe::kNoContainer) {
      found.past = Past::kNoRecordStart;
      break;
    }
    if (!there.end_of_file && there.records > 0 && !(cramIndex->usesBai() && there.ref == -1)) {
      found.past = Past::kRecords;
      break;
    }
    next = there.next;
  }
  if (next > size) found = indexcoverage::Finding{Past::kBeyondFile, next};
  indexcoverage::require<std::invalid_argument>(files, found);
}

void CRAMImpl::setHeader(BamHeader* newHeader) {
  header = newHeader;
  if (!newHeader) return;
  sam_header* sh = CramLib::bamHeaderToSam(newHeader);
  if (!sh || CramLib::setHeader(fd, sh) != 0) {
    throw std::runtime_error("Failed to set the header of cram file " + runoutputs::finalName(path));
  }
}

// ---- containers of a writer ----

namespace {

// Calls add(entry) for every slice of the container, all at `containerOffset`; with `byRun`,
// once for every reference run of a multi-reference slice, as the index lists it.
template <typename Add>
void forEachSlice(cram_fd* fd, cram_container* c, int64_t containerOffset, bool byRun, Add add) {
  const int n = CramLib::containerSliceCount(c);
  for (int i = 0; i < n; i++) {
    CraiEntry e{};
    if (CramLib::sliceInfo(fd, c, i, &e.refId, &e.start, &e.span, &e.sliceOffset, &e.sliceSize) < 0)
      break;
    e.containerOffset = containerOffset;
    const int runs = byRun ? CramLib::sliceRunCount(c, i) : 0;
    if (runs == 0) add(e);
    for (int k = 0; k < runs; k++) {
      CramLib::sliceRun(c, i, k, &e.refId, &e.start, &e.span);
      add(e);
    }
  }
}

}  // namespace

int CRAMImpl::writeContainer(cram_container* container, int64_t offset, FILE* part,
                             CramIndexHelper* index) {
  if (!index) return CramLib::writeContainerAt(fd, container, offset, part);
  const int64_t containerOffset = tell();
  int r = CramLib::writeContainerAt(fd, container, offset, part);
  forEachSlice(fd, container, containerOffset, true, [&](const CraiEntry& e) { index->addEntry(e); });
  return r;
}

void CRAMImpl::collectSliceIndex(cram_container* container, std::deque<CraiEntry>& entries) {
  // One entry per slice: the writer finds each container's offset in the part by counting
  // slices.
  forEachSlice(fd, container, tell(), false, [&](const CraiEntry& e) { entries.push_back(e); });
}

// ---- region cursor ----

CRAMImpl::FetchState::FetchState(BAMHandle* handle)
    : BAMHandle::FetchState(handle), cram_(dynamic_cast<CRAMImpl*>(handle)) {
  CramIndex* index = handle ? dynamic_cast<CramIndex*>(handle->index) : nullptr;
  if (cram_ && index && index->ledger) tracker.attach(index->ledger);
}

CRAMImpl::FetchState::~FetchState() {
  bam_record_free(saved);
  saved = nullptr;
  bam_record_free(record);
  record = nullptr;
}

std::unique_ptr<BAMHandle::FetchState> CRAMImpl::FetchState::create(BAMHandle* handle) {
  return std::unique_ptr<BAMHandle::FetchState>(new CRAMImpl::FetchState(handle));
}

bool CRAMImpl::FetchState::inWindow(const BamRecord* r) const {
  if (tid < 0) return r->tid < 0;
  if (r->tid != tid || r->pos >= end) return false;
  // Placed on the contig without a position: a window that takes the contig from its start
  // takes them, before its first base.
  if (r->pos < 0) return minStart <= 0;
  if (r->pos < minStart) return false;
  return bam_index_end(r) > start;
}

void CRAMImpl::FetchState::storeWindow(int32_t t, int32_t s, int32_t e, int32_t m) {
  tid = t;
  start = s;
  end = e;
  minStart = m;
  // What follows a window's reference is looked at only as far as to see that it follows: a
  // slice of a later reference is not decoded, so that a run that does not read that reference
  // needs none of its bases.
  if (cram_ && cram_->fd) CramLib::setLastRefWanted(cram_->fd, t >= 0 ? t : -2);
}

bool CRAMImpl::FetchState::next() {
  if (!cram_) return false;
  for (;;) {
    if (stopped_) return false;
    if (!readOrdered()) {
      int64_t place = 0;
      int32_t ref = 0, first = 0;
      if (CramLib::stoppedAt(cram_->fd, &place, &ref, &first)) {
        // Before a slice of a later reference, whose first record is the first past the window.
        stopped_ = true;
        if (tracker.following()) tracker.met(place, pieceledger::keyOf(ref, int64_t(first) - 1), first);
        return false;
      }
      // The end of the data, unless the index listed nothing to read.
      if (cram_->seekResult >= 0) tracker.metEnd();
      return false;
    }
    const BamRecord* r = record;
    if (tracker.following()) {
      int64_t reach = 0;
      const int64_t place = CramLib::lastPlace(cram_->fd, &reach);
      tracker.met(place, pieceledger::keyOf(r->tid, r->pos), reach);
    }
    if (tid >= 0) {
      // Records of earlier references (a slice of several holds them) are read past.
      if (r->tid >= 0 && r->tid < tid) continue;
      if (r->tid != tid || r->pos >= end) return false;
      if (r->pos < 0) {
        if (minStart <= 0) return true;
        continue;
      }
      if (r->pos < minStart) continue;
      // Measured as a BAM's reads are, so that the same reads reach the same windows from
      // either format (an unmapped read keeps one base, whatever CIGAR it carries).
      if (bam_index_end(r) <= start) continue;
      return true;
    }
    if (r->tid < 0) return true;
  }
}

void CRAMImpl::FetchState::readOn(int32_t newTid, int32_t newStart, int32_t newEnd, int32_t newMinStart) {
  storeWindow(newTid, newStart, newEnd, newMinStart);
  if (record) {
    // A batch of the reads without coordinates keeps the record it had not delivered yet; a
    // window left unfinished hands its record on as the one read past it.
    if (tid < 0 || inWindow(record)) return;
    bam_record_free(saved);
    saved = record;
    record = nullptr;
  }
  if (saved) {
    if (inWindow(saved)) {
      record = saved;
      saved = nullptr;
      return;
    }
    // The record read past the last window may lie past this one too; else it lies before it.
    if (saved->tid != tid || saved->pos >= end) return;
    bam_record_free(saved);
    saved = nullptr;
  }
  advance();
}

void CRAMImpl::FetchState::fetch(int32_t newTid, int32_t newStart, int32_t newEnd,
                                 int32_t newMinStart) {
  if (!cram_) return;
  const pieceledger::Scope& scope = pieceledger::scope();
  const bool newPiece = scope.contig && scope.generation != pieceGeneration_;
  if (positioned_ && !newPiece && newTid == tid && (newTid < 0 || newStart >= end)) {
    readOn(newTid, newStart, newEnd, newMinStart);
    return;
  }
  if (newPiece) {
    pieceGeneration_ = scope.generation;
    tracker.begin(newTid);
  }
  bam_record_free(saved);
  saved = nullptr;
  bam_record_free(record);
  record = nullptr;
  restartOrder();
  positioned_ = true;
  stopped_ = false;
  storeWindow(newTid, newStart, newEnd, newMinStart);
  // A piece is read from its start, even where its first window begins later (the reads before
  // were loaded by the piece before it): every record of it passes the reader once, as the
  // ledger's check of where pieces meet requires.
  int32_t from = newTid < 0 ? 0 : newStart;
  if (newPiece && newTid >= 0) from = static_cast<int32_t>(std::min<int64_t>(from, scope.start));
  if (cram_->seek(newTid, from) < 0) return;
  tracker.sought(CramLib::nextPlace(cram_->fd), from);
  advance();
}

void CRAMImpl::FetchState::release() {
  bam_record_free(saved);
  saved = nullptr;
  if (tid >= 0) {
    saved = record;
  } else {
    bam_record_free(record);
  }
  record = nullptr;
}
