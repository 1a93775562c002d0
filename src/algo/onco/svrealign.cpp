/*
 * Aligns the sequences of unresolved candidates and leftover breakpoints with an external command
 * and turns the hits into calls. realignUnexplainedBreakpoints runs the steps in order: write the
 * FASTQ, run the command, read the SAM back, write the calls. Read names carry the evidence type,
 * a contig or side, and an index into the candidate or breakpoint list, so those lists must keep
 * their order until the SAM is read. While reading, SamReadBack improves the candidates in place,
 * and breakpoint hits are gathered separately for emitRealignedBreakpointCalls.
 */
#include "algo/onco/svrealign.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "algo/onco/svdepth.h"
#include "algo/onco/svevidence.h"
#include "algo/onco/svphases.h"
#include "algo/onco/svtables.h"
#include "algo/onco/svvcf.h"
#include "base/runoutputs.h"
#include "base/runsignals.h"
#include "base/strictparse.h"
#include "base/sysutils.h"

extern char** environ;

namespace {

void writeRecord(FILE* file, const std::string& path, const std::string& name, const std::string& seq) {
  // FASTQ wants a quality line as long as the sequence, and the sequence itself serves, since its
  // letters are valid quality characters. Output is buffered, so a full disk may show up only
  // later; the phase checks the stream again when closing it.
  if (fprintf(file, "@%s\n%s\n+\n%s\n", name.c_str(), seq.c_str(), seq.c_str()) < 0)
    throw std::runtime_error("Failed to write re-alignment FASTQ " + runoutputs::finalName(path) + ": " +
                             strerror(errno));
}

// Read-name prefixes of the exchange, numbered by their evidence type codes.
enum Prefix { kRS, kDS, kIS, kDD, kID, kFS, kFD, kUnknown };

// The cast relies on the numbers in the type-code table matching the order of Prefix.
Prefix prefixCode(const std::string& s) {
  auto it = svEvidenceTypeCodes().find(s);
  return it == svEvidenceTypeCodes().end() ? kUnknown : static_cast<Prefix>(it->second);
}

// Tumour over normal depth, -1 unless there are both.
float depthRatio(const std::vector<float>& depths) { return depths.size() == 2 ? depths[1] / depths[0] : -1.0f; }

bool parseIndex(const std::string& s, size_t& out) {
  // Nine digits fit a 32-bit size_t as well, so the sum cannot overflow.
  if (s.empty() || s.size() > 9) return false;
  size_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + static_cast<size_t>(ch - '0');
  }
  out = v;
  return true;
}

// getline may move and enlarge the buffer, so it is kept across lines and freed once, also when an
// exception leaves the reader.
struct LineBuffer {
  char* buffer = nullptr;
  size_t capacity = 0;
  ~LineBuffer() { free(buffer); }
};

// One read-back: the hits of the paired candidates collected until the other side's record.
class SamReadBack {
 public:
  // The caches and names are held by reference and must outlive this object. Exactly two pileups
  // make depth comparisons possible; otherwise hits are judged by position alone.
  SamReadBack(std::vector<DepthCache>& caches, const std::vector<std::string>& names, int32_t maxSVSize)
      : caches_(caches), names_(names), twoDepths_(names.size() == 2), maxSVSize_(maxSVSize) {}

  // Handles one hit of a candidate that has a single sequence (DS or IS). Several hits may arrive
  // for the same candidate, and the best so far stays in the candidate itself.
  void single(Prefix prefix, RealignCandidate& c, int64_t pos) {
    if (prefix == kDS) {
      // The hit nearest to pos1 wins. With pos1 1000 and pos2 5000, a hit at 3000 replaces pos2,
      // and a later one at 8000 does not.
      if (std::llabs(pos - c.pos1) < std::llabs(static_cast<int64_t>(c.pos2) - c.pos1)) c.pos2 = static_cast<int32_t>(pos);
      return;
    }
    // `p` is the junction inside the aligned sequence, and `d` its distance from pos2 counted
    // along the candidate's direction. A hit at 1900 with junction 100 gives p = 2000; with pos2
    // 1500, d is 500 for direction 1 and -500, on the wrong side, for direction -1.
    const int64_t p = pos + c.junction1, d = (p - c.pos2) * c.direction;
    if (d < 0 || d > maxSVSize_) return;
    if (twoDepths_) {
      std::vector<float> depth = depthAround(caches_, names_, static_cast<int32_t>(p), c.contig);
      // Worked out before the depth is moved into the candidate. The hit with the lowest
      // tumour-over-normal ratio is kept.
      const float r = depthRatio(depth);
      if (r < c.ratio1) {
        c.ratio1 = r;
        c.pos1 = static_cast<int32_t>(p);
        (c.direction == -1 ? c.depth1 : c.depth2) = std::move(depth);
      }
    } else if (d < static_cast<int64_t>(c.junction1) + c.pos1 - c.pos2) {
      c.pos1 = static_cast<int32_t>(p);
    }
  }

  // Takes one hit of a two-sequence candidate (DD or ID). Left hits are stored, and each right hit
  // is then compared with those stored so far, so the left records must come first in the SAM. The
  // FASTQ is written in that order.
  void paired(Prefix prefix, size_t index, bool left, RealignCandidate& c, const std::string& rname, int64_t pos,
              bool forward) {
    const int strand = forward ? 1 : 0;
    // Reference position of the junction. SAM gives the leftmost aligned base, so on the reverse
    // strand the offset counts from the other end: 100 bases at 1000 with junction 30 give 1030
    // forward and 1070 reverse. For DD the junction is the end of the left sequence and the start
    // of the right one, which swap places on the reverse strand.
    int64_t p;
    if (prefix == kDD)
      p = left ? (forward ? pos + static_cast<int64_t>(c.seq.size()) : pos)
               : (forward ? pos : pos + static_cast<int64_t>(c.seq2.size()));
    else if (left)
      p = forward ? pos + c.junction1 : pos + static_cast<int64_t>(c.seq.size()) - c.junction1;
    else
      p = forward ? pos + c.junction2 : pos + static_cast<int64_t>(c.seq2.size()) - c.junction2;
    // True for the first left hit of a candidate; further left hits of the same one add to what is
    // stored.
    const bool newCandidate = left && (prefix != lastPrefix_ || index != lastIndex_);
    if (left) {
      lastPrefix_ = prefix;
      lastIndex_ = index;
    }
    if (prefix == kID && twoDepths_) {
      std::vector<float> depth = depthAround(caches_, names_, static_cast<int32_t>(p), rname);
      if (newCandidate) {
        depthSlots_.clear();
        // A new pair has to beat the ratios the candidate already has, not just any other pair.
        bestSum_ = c.ratio1 + c.ratio2;
      }
      if (left) {
        auto slots = depthSlots_.find(rname);
        if (slots == depthSlots_.end()) {
          slots = depthSlots_.emplace(rname, std::vector<DepthSlot>(2)).first;
          // Starting from the candidate's own depth means that a left hit must show a lower ratio
          // than the candidate to claim the slot. The position keeps its no-hit value until one
          // does.
          for (DepthSlot& s : slots->second) s.depth = c.depth1;
        }
        DepthSlot& slot = slots->second[strand];
        if (depthRatio(depth) < depthRatio(slot.depth)) {
          slot.depth = std::move(depth);
          slot.pos = p;
        }
      } else {
        pairInversionHits(c, p, forward, depth, rname);
      }
      return;
    }
    if (left) {
      // Hits of the previous candidate must not pair with right hits of this one.
      if (newCandidate) positions_.clear();
      auto& lists = positions_[rname];
      if (lists.empty()) lists.resize(2);
      lists[strand].push_back(p);
    } else {
      closestHitWithDepth(c, p, forward, rname);
    }
  }

 private:
  struct DepthSlot {
    std::vector<float> depth;
    // The largest int32_t value marks a slot that no left hit has claimed.
    int64_t pos = 2147483647;
  };

  // Pairs a right hit with the stored left hits of the same contig and strand, and keeps the
  // closest pair if it is closer than the candidate's present positions.
  void closestHitWithDepth(RealignCandidate& c, int64_t p, bool forward, const std::string& rname) {
    auto lists = positions_.find(rname);
    if (lists == positions_.end()) return;
    int64_t best = std::llabs(static_cast<int64_t>(c.pos2) - c.pos1);
    for (int64_t x : lists->second[forward ? 1 : 0]) {
      // On the reverse strand the right sequence lies first on the reference, so the two ends
      // change roles. Left 1000 and right 1500 give a = 1000 and b = 1500 when forward, and the
      // reverse of that otherwise.
      const int64_t a = forward ? x : p, b = forward ? p : x;
      if (twoDepths_) {
        const float r = depthRatio(averageDepth(caches_, names_, static_cast<int32_t>(a), static_cast<int32_t>(b),
                                                rname, rname));
        // With a before b the stretch between them is deleted, so more tumour than normal depth
        // speaks against it. With a after b it is duplicated, and less tumour depth speaks against
        // it.
        if ((a < b && r > 1.0f) || (a > b && r < 1.0f)) continue;
      }
      if (std::llabs(x - p) < best) {
        best = std::llabs(x - p);
        c.pos1 = static_cast<int32_t>(a);
        c.pos2 = static_cast<int32_t>(b);
        c.contig = rname;
      }
    }
  }

  // Joins a right hit with the best left hit on the same contig and strand. The pair replaces the
  // candidate's positions when the sum of both depth ratios falls below the best sum so far: with
  // 1.6 to beat, ratios of 0.5 and 0.6 win with 1.1.
  void pairInversionHits(RealignCandidate& c, int64_t p, bool forward, const std::vector<float>& depth,
                         const std::string& rname) {
    const float r = depthRatio(depth);
    if (r >= c.ratio2) return;
    auto slots = depthSlots_.find(rname);
    if (slots == depthSlots_.end()) return;
    const DepthSlot& slot = slots->second[forward ? 1 : 0];
    if (slot.pos == 2147483647) return;
    // The left junction has to lie before the right one on the forward strand and after it on the
    // reverse strand.
    if (forward ? slot.pos >= p : slot.pos <= p) return;
    const float l = depthRatio(slot.depth);
    if (l + r < bestSum_) {
      bestSum_ = l + r;
      c.pos1 = static_cast<int32_t>(slot.pos);
      c.pos2 = static_cast<int32_t>(p);
      c.direction = forward ? 1 : 0;
      c.contig = rname;
      c.depth1 = slot.depth;
    }
  }

  std::vector<DepthCache>& caches_;
  const std::vector<std::string>& names_;
  const bool twoDepths_;
  const int32_t maxSVSize_;
  // These starting values match no real candidate, so the first left hit counts as a new one.
  Prefix lastPrefix_ = kUnknown;
  size_t lastIndex_ = std::numeric_limits<size_t>::max();
  std::map<std::string, std::vector<std::vector<int64_t>>> positions_;  // contig -> [reverse, forward]
  // By contig, with the same [reverse, forward] order as above; one best left hit for each strand
  // instead of a list.
  std::map<std::string, std::vector<DepthSlot>> depthSlots_;
  float bestSum_ = 0;
};

}  // namespace

// Names look like IS_chr1_7: type, contig, index in `list`. The contig may contain underscores
// itself, because the reader splits at the first and the last one.
void writeSingleCandidateFastq(const std::vector<RealignCandidate>& list, FILE* file, const char* prefix,
                               const std::string& path) {
  for (size_t i = 0; i < list.size(); ++i)
    writeRecord(file, path, std::string(prefix) + "_" + list[i].contig + "_" + std::to_string(i), list[i].seq);
}

// The two sequences of entry 4 become ID_L_4 and ID_R_4, left before right, which is the order
// SamReadBack::paired depends on.
void writePairedCandidateFastq(const std::vector<RealignCandidate>& list, FILE* file, const char* prefix,
                               const std::string& path) {
  for (size_t i = 0; i < list.size(); ++i) {
    writeRecord(file, path, std::string(prefix) + "_L_" + std::to_string(i), list[i].seq);
    writeRecord(file, path, std::string(prefix) + "_R_" + std::to_string(i), list[i].seq2);
  }
}

void writeRemainingBreakpointFastq(const std::vector<PointMu*>& points, const std::string& contig,
                                   const PMUGroups& groups, const PointMap& map, std::vector<RemainingHit>& hits,
                                   FILE* file, const std::string& path, int32_t minMutLen, int32_t minReadSupport,
                                   int32_t initMinMutLen, int32_t initMinReadSupport) {
  // One entry for every point, including those skipped below, so that the index in a read name
  // fits both `points` and `hits`.
  hits.assign(points.size(), RemainingHit());
  for (size_t i = 0; i < points.size(); ++i) {
    const PointMu& p = *points[i];
    if (!isPointAlive(p, groups) || p.meanMapq() < 5.0) continue;
    const int64_t clipped = static_cast<int64_t>(p.alt.size());
    const int32_t support = groupSupport(groups, map, {&p});
    // Two pairs of limits, either of which is enough, so a clip can fall short of one pair and
    // pass by the other. Length must exceed its limit while support may equal it: for limits 20
    // and 3, a clip of 21 with support 3 passes and a clip of 20 does not.
    if ((clipped > minMutLen && support >= minReadSupport) || (clipped > initMinMutLen && support >= initMinReadSupport))
      writeRecord(file, path, "RS_" + contig + "_" + std::to_string(i), p.alt);
  }
}

// Returns -1 for a line that breaks the format, after printing it, and 0 at the end of the file. A
// record whose name leads to no entry is reported and skipped, and a read error throws. Candidates
// and hits changed before a failure stay changed.
int readRealignedSam(FILE* file, const std::string& name, const RemainingPoints& remaining,
                     std::vector<DepthCache>& depthCaches, const std::vector<std::string>& pileupNames,
                     RemainingHits& hits, const RealignLists& lists, int32_t maxSVSize) {
  LineBuffer in;
  SamReadBack back(depthCaches, pileupNames, maxSVSize);
  std::vector<std::string> fields;
  ssize_t n;
  while ((n = getline(&in.buffer, &in.capacity, file)) >= 0) {
    std::string line(in.buffer, static_cast<size_t>(n));
    // The carriage return can be seen only once the newline is gone, so the order matters.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '@') continue;
    fields.clear();
    for (size_t from = 0;;) {
      size_t tab = line.find('\t', from);
      fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    // SAM has eleven mandatory columns; optional tags may follow.
    if (fields.size() < 11) {
      std::string message = "Wrong line from: " + name + ":";
      for (const std::string& f : fields) message += " " + f;
      fprintf(stderr, "%s\n", message.c_str());
      return -1;
    }
    int32_t flag = 0;
    int64_t pos = 0;
    if (!strictparse::parse_field_integer<int32_t>(fields[1], flag, 0, 65535) ||
        !strictparse::parse_field_integer<int64_t>(fields[3], pos, 0, INT32_MAX)) {
      fprintf(stderr, "Wrong FLAG or POS from: %s: %s %s\n", name.c_str(), fields[1].c_str(), fields[3].c_str());
      return -1;
    }
    // Bit 4 marks an unmapped read, which has no position to use.
    if (flag & 4) continue;
    const std::string& qname = fields[0];
    // Splitting at the outer underscores leaves the middle whole: RS_HLA_A_12 gives RS, HLA_A and
    // 12. If both searches find the same underscore, a part is missing.
    const size_t first = qname.find('_'), last = qname.rfind('_');
    if (first == std::string::npos || first == last) {
      std::string message = "Wrong Qname:";
      if (first == std::string::npos)
        message += " " + qname;
      else
        message += " " + qname.substr(0, first) + " " + qname.substr(first + 1);
      fprintf(stderr, "%s\n", message.c_str());
      return -1;
    }
    const std::string prefixText = qname.substr(0, first), middle = qname.substr(first + 1, last - first - 1);
    const Prefix prefix = prefixCode(prefixText);
    if (prefix == kUnknown) {
      fprintf(stderr, "Unrecognized SV prefix: %s\n", prefixText.c_str());
      continue;
    }
    // Known evidence types, but this exchange writes no records for them, so they are passed over
    // without a message.
    if (prefix == kFS || prefix == kFD) continue;
    const bool forward = !(flag & 16);
    const std::string& rname = fields[2];
    size_t index = 0;
    bool known = parseIndex(qname.substr(last + 1), index);
    std::vector<RealignCandidate>* list = prefix == kDS ? lists.DS : prefix == kIS ? lists.IS
                                          : prefix == kDD ? lists.DD : prefix == kID ? lists.ID : nullptr;
    if (prefix == kRS) {
      auto points = remaining.find(middle);
      auto h = hits.find(middle);
      // The tests are ordered so that neither iterator is used before it is known to point at an
      // entry.
      known = known && points != remaining.end() && h != hits.end() && index < points->second.size() &&
              index < h->second.size();
      if (known) {
        RemainingHit& hit = h->second[index];
        const PointMu& p = *points->second[index];
        const bool own = rname == middle;
        // The first hit is taken wherever it lies. After that only hits on the breakpoint's own
        // contig can replace it: they beat another contig, and among themselves the nearest wins.
        // For a breakpoint at chr1:5000, hits at chr2:900, chr1:9000 and chr1:5600 end with
        // chr1:5600.
        if (hit.pos == 2147483647 ||
            (own && (hit.rname != middle || std::llabs(pos - p.pos) < std::llabs(static_cast<int64_t>(hit.pos) - p.pos))))
          hit = {rname, static_cast<int32_t>(pos)};
        continue;
      }
    } else if (prefix == kDS || prefix == kIS) {
      // These candidates are completed on their own contig in forward direction; other hits are
      // ordinary alignments and no cause for a message.
      if (!forward || rname != middle) continue;
      known = known && index < list->size();
      if (known) {
        back.single(prefix, (*list)[index], pos);
        continue;
      }
    } else {
      known = known && index < list->size() && (middle == "L" || middle == "R");
      if (known) {
        back.paired(prefix, index, middle == "L", (*list)[index], rname, pos, forward);
        continue;
      }
    }
    fprintf(stderr, "No re-alignment candidate named %s; record skipped\n", qname.c_str());
  }
  // getline returns -1 for the end of the file and for an error alike, so the stream has to tell
  // which it was.
  if (ferror(file)) throw std::runtime_error("Failed to read re-alignment output " + name + ": " + strerror(errno));
  return 0;
}

// Writes one imprecise call for a breakpoint whose hit fits: a deletion or duplication on the same
// contig within the size limits, or a fusion on another contig if `fus` is set.
void emitRealignedBreakpointCalls(const RemainingPoints& remaining, const RemainingHits& hits, PMUGroups& groups,
                                  std::vector<JunctionSeq>& junctions, SVVcfWriter& vcf, int32_t& svCount,
                                  int32_t minSVSize, int32_t maxSVSize, bool fus) {
  for (const auto& [contig, points] : remaining) {
    auto h = hits.find(contig);
    if (h == hits.end()) {
      fprintf(stderr, "Unable to find hit record for %s\n", contig.c_str());
      continue;
    }
    for (size_t i = 0; i < points.size() && i < h->second.size(); ++i) {
      PointMu& p = *points[i];
      const RemainingHit& hit = h->second[i];
      if (hit.pos == 2147483647 || !isPointAlive(p, groups)) continue;
      const int64_t clipped = static_cast<int64_t>(p.alt.size());
      const char base = p.alt.empty() ? 'N' : p.alt[0];
      if (hit.rname == contig) {
        // `a` is where the sequence leaves the reference and `b` where it resumes. For an 'R'
        // point at 1000 with its hit at 1500, a < b gives a deletion from 1000 to 1499. For the
        // other side with a clip of 30, a hit at 1500 and the point at 1000, a = 1530 and b = 1000
        // give a duplication from 1000 to 1529.
        const int64_t a = p.side == 'R' ? p.pos : hit.pos + clipped, b = p.side == 'R' ? hit.pos : p.pos;
        const int64_t length = std::llabs(b - a);
        if (minSVSize <= length && length <= maxSVSize)
          vcf.writeImpreciseSV(a < b - 1 ? kSVTypeDEL : kSVTypeDUP, contig, static_cast<int32_t>(std::min(a, b)),
                               static_cast<int32_t>(std::max(a, b) - 1), svCount, base);
      } else if (fus) {
        const int64_t a = p.side == 'R' ? p.pos + clipped : p.pos, b = hit.pos;
        vcf.writeImpreciseSV(kSVTypeFUS, contig, static_cast<int32_t>(std::min(a, b)),
                             static_cast<int32_t>(std::max(a, b) - 1), svCount, base);
      }
      // Runs for every live point with a hit, also when the size limits or `fus` kept a call from
      // being written. The stored number is where the clipped part begins in the joined sequence.
      junctions.push_back({p.ref + p.alt, static_cast<int32_t>(p.ref.size())});
      consumePoint(p, groups);
    }
  }
}

void runRealignCommand(const std::string& command, const std::string& reference, int fastq, int sam,
                       bool keepStderr) {
  // The command's last simple command opens its exchange files anew, as it did when they were
  // named by path (its own offsets; `>` empties the SAM), but by names that lead to the
  // descriptors the run made them with (held at kFastq and kSam in the command's process, and
  // closed for that command once it has them): a link that someone puts at the name of the
  // run's folder meanwhile is never followed. The earlier parts of its text have the files on
  // standard input and output. The paths travel as positional parameters and the reference
  // path is an argument, so no character of theirs is ever parsed by the shell.
  constexpr int kFastq = 8, kSam = 9;
  const std::string fastqName = "/proc/self/fd/" + std::to_string(kFastq),
                    samName = "/proc/self/fd/" + std::to_string(kSam);
  // For the command "map -t 4" the shell sees: map -t 4 "$1" < "$2" > "$3" 8<&- 9<&-, plus the
  // redirection of standard error unless it is kept. The quotes keep each path one word.
  const std::string script = command + " \"$1\" < \"$2\" > \"$3\" " + std::to_string(kFastq) + "<&- " +
                             std::to_string(kSam) + "<&-" + (keepStderr ? "" : " 2>/dev/null");
  // The "sh" after the script fills $0, so the reference becomes $1, the FASTQ $2 and the SAM $3.
  const char* argv[] = {"/bin/sh",         "-c",           script.c_str(), "sh", reference.c_str(),
                        fastqName.c_str(), samName.c_str(), nullptr};
  auto failed = [&command](const char* what) {
    // Saved at once, because building the message may change errno.
    const int err = errno;
    throw std::runtime_error(std::string(what) + " the re-alignment command '" + command + "': " + strerror(err));
  };
  // Read from its start also by the parts of the text that share the run's offset.
  if (lseek(fastq, 0, SEEK_SET) != 0) failed("Failed to run");
  // Found before the fork, as getrlimit is not among the calls that are async-signal-safe. It
  // bounds the closing loop in the child; an unlimited or unreadable limit falls back to 65536.
  struct rlimit files;
  const int maxFd = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                        ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, std::numeric_limits<int>::max()))
                        : 65536;
  // Puts the run's own messages ahead of what the command prints to standard error.
  fflush(stdout);
  fflush(stderr);
  // fork and exec rather than posix_spawn: the child gets back the open-file limit the run was
  // started with before it runs the command. Between the two only async-signal-safe calls. The
  // command leads a process group of its own, which a run that is stopped stops too.
  const pid_t pid = runsignals::forkCommand();
  if (pid < 0) failed("Failed to run");
  // The exchange files are opened close-on-exec. Copies made by dup2 onto another number do not
  // inherit that flag, so they stay open across execve.
  if (pid == 0) {
    // Copied from 0 and 1 once those are set, whatever numbers the run's descriptors have.
    if (dup2(fastq, STDIN_FILENO) < 0 || dup2(sam, STDOUT_FILENO) < 0 || dup2(STDIN_FILENO, kFastq) < 0 ||
        dup2(STDOUT_FILENO, kSam) < 0) {
      // _exit skips the exit handlers and stream buffers that the child copied from the run. The
      // parent reads 126 as a command that cannot be run.
      _exit(126);
    }
    // No descriptor of the run beyond these: its outputs, inputs, folders and pipes stay the run's.
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, static_cast<unsigned>(kFastq - 1), 0U) != 0 ||
        syscall(SYS_close_range, static_cast<unsigned>(kSam + 1), ~0U, 0U) != 0)
#endif
      for (int fd = 3; fd < maxFd; ++fd) {
        if (fd != kFastq && fd != kSam) close(fd);
      }
    restoreStartOpenFileLimit();
    execve("/bin/sh", const_cast<char* const*>(argv), environ);
    // Reached only if execve failed, since on success it does not return.
    _exit(127);
  }
  int status = 0;
  int waited;
  // A signal can interrupt the wait while the command still runs, so it is taken up again.
  while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  // Kept for the message below, before the following calls can change errno.
  const int err = errno;
  runsignals::commandEnded(pid);
  // A run that is ending stopped the command: its end, not the command's, is what the run reports.
  if (runsignals::commandsStopped()) runoutputs::abandonRun(255);
  if (waited < 0) {
    throw std::runtime_error("Failed to wait for the re-alignment command '" + command + "': " + strerror(err));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  // 127 and 126 are the shell's own codes for a command it cannot find or cannot execute, so they
  // get a clearer text than a bare number.
  std::string cause;
  if (WIFSIGNALED(status))
    cause = "killed by signal " + std::to_string(WTERMSIG(status));
  else if (WEXITSTATUS(status) == 127)
    cause = "command not found (exit status 127)";
  else if (WEXITSTATUS(status) == 126)
    cause = "command cannot be run (exit status 126)";
  else
    cause = "exit status " + std::to_string(WEXITSTATUS(status));
  throw std::runtime_error("Re-alignment command '" + command + "' failed: " + cause);
}

// ---- the pipeline's phase ----

namespace {

// The exchange files, made anew by the run in its own folder and held from then on: the command
// gets them through the run's descriptors and the run reads the SAM back through its own, so
// that neither follows a link put at the folder's name meanwhile. Removed however the phase ends
// (a file only once the run made it).
struct ExchangeFiles {
  std::string fastq, sam;
  // A descriptor of 0 or more also means that the run made the file and has to remove it.
  int fastqFd = -1, samFd = -1;
  FILE* file = nullptr;
  // The stream has a descriptor of its own, so it is closed in addition to the one held here. A
  // file that could not be made, for instance because the name was taken, keeps -1 and is not
  // removed.
  ~ExchangeFiles() {
    if (file) fclose(file);
    if (fastqFd >= 0) {
      close(fastqFd);
      std::remove(fastq.c_str());
    }
    if (samFd >= 0) {
      close(samFd);
      std::remove(sam.c_str());
    }
  }
};

// A new file at `path`, open for reading and writing: -1 with errno when anything is there (a
// file of the run's own folder is one the run made).
int makeExchangeFile(const std::string& path) {
  // O_EXCL also refuses a symbolic link at that name, even one that leads nowhere.
  return open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
}

// A stream over a second descriptor of `fd` (the offset is shared), or null with errno.
FILE* streamOver(int fd, const char* mode) {
  // fclose on the stream then closes the copy alone, and the original stays open for the command
  // or for a later rewind.
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  FILE* f = fdopen(copy, mode);
  if (!f) {
    // close may overwrite the errno that the caller reports.
    const int err = errno;
    close(copy);
    errno = err;
  }
  return f;
}

}  // namespace


// Runs the whole exchange. Each failure throws, and the ExchangeFiles object then closes and
// removes what exists so far. No call is written before the SAM has been read completely, because
// a later hit can still change a candidate.
void realignUnexplainedBreakpoints(SVRun& run, const std::map<std::string, std::vector<PointMu*>>& remaining) {
  const SVSettings& s = run.settings;
  ExchangeFiles files;
  const std::string fastq = run.workPrefix + ".fq", sam = run.workPrefix + ".sam";
  if ((files.fastqFd = makeExchangeFile(fastq)) >= 0) files.fastq = fastq;
  if (files.fastqFd < 0 || !(files.file = streamOver(files.fastqFd, "w")))
    throw std::runtime_error("Failed to create re-alignment FASTQ " + runoutputs::finalName(fastq) + ": " +
                             strerror(errno));
  // From here until readRealignedSam returns, the four lists and `remaining` must not be reordered
  // or shortened, since the read names hold their indexes.
  writeSingleCandidateFastq(run.IS, files.file, "IS", fastq);
  writePairedCandidateFastq(run.ID, files.file, "ID", fastq);
  writeSingleCandidateFastq(run.DS, files.file, "DS", fastq);
  writePairedCandidateFastq(run.DD, files.file, "DD", fastq);
  RemainingHits hits;
  // hits[contig] creates the entry for the contig even if no point of it is written, so the later
  // lookups find one.
  for (const auto& [contig, points] : remaining)
    writeRemainingBreakpointFastq(points, contig, run.groups, run.points, hits[contig], files.file, fastq,
                                  s.MinMutLen, s.MinReadSupport, s.InitMinMutLen, s.InitMinReadSupport);
  // The error flag has to be read while the stream exists. fclose writes out the rest of the
  // buffer and can fail by itself, so both results count.
  const bool failed = ferror(files.file) != 0;
  const int closed = fclose(files.file);
  // Cleared before the check, or the destructor would close the stream a second time if the throw
  // below is taken.
  files.file = nullptr;
  if (failed || closed != 0)
    throw std::runtime_error("Failed to write re-alignment FASTQ " + runoutputs::finalName(fastq) + ": " +
                             strerror(errno));
  if ((files.samFd = makeExchangeFile(sam)) >= 0) files.sam = sam;
  if (files.samFd < 0)
    throw std::runtime_error("Failed to create re-alignment output " + runoutputs::finalName(sam) + ": " +
                             strerror(errno));

  // Returns only if the command exited with status 0. Its messages on standard error are shown in
  // debug runs and dropped otherwise.
  runRealignCommand(run.mapCommand, run.referencePath, files.fastqFd, files.samFd, run.debug);
  // The SAM the run made, whole, whatever the command did with its name.
  if (lseek(files.samFd, 0, SEEK_SET) != 0 || !(files.file = streamOver(files.samFd, "r")))
    throw std::runtime_error("Failed to read re-alignment output " + runoutputs::finalName(sam) + ": " +
                             strerror(errno));
  if (readRealignedSam(files.file, runoutputs::finalName(sam), remaining, run.depthCaches, run.pileupNames, hits,
                       {&run.IS, &run.ID, &run.DS, &run.DD}, s.MaxSVSize) < 0)
    throw std::runtime_error("Re-alignment command '" + std::string(run.mapCommand) + "' wrote a malformed SAM " +
                             runoutputs::finalName(sam));
  // The size limits are applied here, to the positions as the read-back left them.
  run.vcf->writeInversionCandidates(run.IS, kSVTypeINV, run.svCount, s.MinSVSize, s.MaxSVSize);
  run.vcf->writeInversionCandidates(run.ID, kSVTypeINV, run.svCount, s.MinSVSize, s.MaxSVSize);
  run.vcf->writeDelDupCandidates(run.DS, run.svCount, s.MinSVSize, s.MaxSVSize);
  run.vcf->writeDelDupCandidates(run.DD, run.svCount, s.MinSVSize, s.MaxSVSize);
  // Fusions are written only if the type mask selects FUS; the hits of other contigs still use up
  // their breakpoints.
  emitRealignedBreakpointCalls(remaining, hits, run.groups, run.junctions, *run.vcf, run.svCount, s.MinSVSize,
                               s.MaxSVSize, (s.typeMask & kSVFus) != 0);
}
