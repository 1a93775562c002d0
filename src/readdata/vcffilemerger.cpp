#include "readdata/vcffilemerger.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <stdexcept>

#include "base/runoutputs.h"
#include "readdata/genomeindex.h"
#include "readdata/iohandle.h"
#include "readdata/vcfwriter.h"

bool VcfHandle::Record::operator<(const Record& o) const {
  if (contig != o.contig) return contig < o.contig;
  if (pos != o.pos) return pos < o.pos;
  // strcmp compares as unsigned char, which is the byte order wanted.
  return strcmp(line, o.line) < 0;
}

void VcfHandle::buildContigMap(const std::vector<Contig>& contigs, ContigMap* map) {
  map->clear();
  for (size_t i = 0; i < contigs.size(); ++i) (*map)[contigs[i].name] = static_cast<int>(i);
}

int VcfHandle::parseLine(const ContigMap& map, const char* line, uint32_t length, Record* r) {
  const char* tab = static_cast<const char*>(memchr(line, '\t', length));
  if (!tab) return -1;
  auto it = map.find(std::string_view(line, tab - line));
  if (it == map.end()) return 0;
  r->contig = static_cast<uint32_t>(it->second);
  r->pos = static_cast<uint32_t>(strtoul(tab + 1, nullptr, 10));
  r->length = length;
  r->line = line;
  // The span is the third column's width; a line that has none, or an empty one, still
  // covers its own position.
  r->span = 1;
  const char* end = line + length;
  const char* second = static_cast<const char*>(memchr(tab + 1, '\t', end - tab - 1));
  if (second) {
    const char* third = second + 1;
    const char* stop = third;
    while (stop < end && *stop != '\t' && *stop != '\n' && *stop != '\r') ++stop;
    if (stop > third) r->span = static_cast<uint32_t>(stop - third);
  }
  return 1;
}

VcfHandle::VcfHandle(const std::vector<Contig>* contigList, const std::string& p)
    : input(nullptr), path(p), contigs(contigList) {
  errno = 0;
  input = IOHandle::create(path.c_str(), "r");
  if (!input) {
    throw std::runtime_error("VcfHandle: Cannot open file " + runoutputs::finalName(path) + ", " + strerror(errno));
  }
  buildContigMap(*contigs, &contigMap);
}

VcfHandle::~VcfHandle() { delete input; }

void VcfHandle::release(FetchState& s) {
  s.handle = nullptr;
  s.current = nullptr;
  s.lineBuf.reset();
  s.lineCap = 0;
  s.pendingLen = 0;
  s.batch.reset();
  s.batchCap = 0;
  s.used = 0;
  std::vector<Record>().swap(s.records);
  s.nextIndex = 0;
}

size_t VcfHandle::readLine(FetchState& s) {
  if (!s.lineBuf) {
    s.lineBuf.reset(new char[kLineSize]);
    s.lineCap = kLineSize;
  }
  size_t len = 0;
  for (;;) {
    // Keep room for a '\n' that a last line may lack and for the NUL.
    if (s.lineCap - len < 3) {
      std::unique_ptr<char[]> bigger(new char[s.lineCap * 2]);
      memcpy(bigger.get(), s.lineBuf.get(), len);
      s.lineBuf = std::move(bigger);
      s.lineCap *= 2;
    }
    ssize_t r = input->read_until(s.lineBuf.get() + len, s.lineCap - 2 - len, '\n');
    if (r < 0) {
      // A failed read must not pass for the end of the input: the rest would be lost.
      throw std::runtime_error("VcfHandle: failed to read from file " + runoutputs::finalName(path) + ", " +
                               input->errorString());
    }
    if (r == 0) break;
    len += static_cast<size_t>(r);
    if (s.lineBuf[len - 1] == '\n') return len;
  }
  // A last line without its '\n' gets one, or it would run into the next merged line.
  if (len > 0) s.lineBuf[len++] = '\n';
  return len;
}

int VcfHandle::parseRecord(FetchState& s, const char* line, size_t lenWithNul, Record* r) {
  int k = parseLine(contigMap, line, static_cast<uint32_t>(lenWithNul - 1), r);
  if (k < 0) {
    throw std::runtime_error("VcfHandle: " + runoutputs::finalName(path) + " is in incorrect format or corrupted");
  }
  if (k == 0) return 0;
  char* dst = s.batch.get() + s.used;
  memcpy(dst, line, lenWithNul);
  r->line = dst;
  return 1;
}

bool VcfHandle::fill(FetchState& s) {
  s.records.clear();
  s.used = 0;
  s.nextIndex = 0;
  s.current = nullptr;
  if (!s.batch) {
    s.batch.reset(new char[kBatchSize]);
    s.batchCap = kBatchSize;
  }
  size_t len = s.pendingLen;
  s.pendingLen = 0;
  for (;;) {
    if (len == 0) {
      len = readLine(s);
      if (len == 0) break;
    }
    if (s.lineBuf[0] != '#') {
      s.lineBuf[len] = '\0';
      if (s.used + len + 1 > s.batchCap) {
        if (s.used > 0) {
          s.pendingLen = len;
          break;
        }
        // A line longer than a whole batch gets a batch of its own size.
        s.batch.reset(new char[len + 1]);
        s.batchCap = len + 1;
      }
      Record r;
      if (parseRecord(s, s.lineBuf.get(), len + 1, &r)) {
        s.records.push_back(r);
        s.used += len + 1;
      }
    }
    len = 0;
  }
  if (s.records.empty()) {
    release(s);
    return false;
  }
  s.current = &s.records[0];
  s.nextIndex = 1;
  return true;
}

int VcfHandle::next(FetchState& s) {
  if (!s.handle) return 0;
  if (s.nextIndex < s.records.size()) {
    s.current = &s.records[s.nextIndex++];
    return 1;
  }
  return fill(s) ? 1 : 0;
}

void VcfFileMerger::merge(const std::vector<Contig>* contigs,
                          const std::vector<std::string>& inputs, const std::string& output,
                          VCFHeader* header) {
  std::vector<std::unique_ptr<VcfHandle>> handles;
  handles.reserve(inputs.size());
  for (const std::string& in : inputs) handles.emplace_back(new VcfHandle(contigs, in));

  VCFWriter writer("VcfFileMerger");
  writer.open(output);
  writer.getIndex()->setContigs(*contigs);
  if (header) writer.writeHeader(*header);

  std::priority_queue<VcfHandle::iterator> queue;
  for (auto& h : handles) {
    VcfHandle::iterator it(std::make_shared<VcfHandle::FetchState>(h.get()));
    if (h->fill(*it)) queue.push(it);
  }

  int64_t contig = -1;
  IOHandle* out = writer.getOutput();
  while (!queue.empty()) {
    VcfHandle::iterator it = queue.top();
    queue.pop();
    const VcfHandle::Record& r = *it->current;
    if (r.contig != contig) {
      if (contig >= 0) writer.endContigIntoIndex();
      writer.beginContig((*contigs)[r.contig].name);
      contig = r.contig;
    }
    {
      // The entry's end comes from the third column's width, not from REF.
      VCFWriter::RecordGuard entry(&writer, r.pos - 1, r.pos - 1 + r.span);
      if (out->write(r.line, r.length) != static_cast<ssize_t>(r.length)) {
        throw std::invalid_argument("VcfFileMerger: failed to write to file " + runoutputs::finalName(output) + ", " +
                                    out->errorString());
      }
    }
    // Moving on may read a new batch over the line just written.
    if (it->handle->next(*it)) queue.push(it);
  }
  if (contig >= 0) writer.endContigIntoIndex();
  writer.close();
}
