#include "readdata/cram/cram_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strictparse.h"
#include "base/sysutils.h"
#include "readdata/bgzfhandle.h"
#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_fd.h"

namespace {

// Reference ids beyond this are taken as a corrupt file rather than allocating a head per id
// up to them.
constexpr int kMaxIndexRefid = 1 << 24;
// The most entries reserved ahead from the index file's size; more grow as they come.
constexpr off_t kMaxReservedLines = 1 << 20;

inline bool is_blank(char c) { return c == '\t' || c == ' ' || c == '\r'; }

// The fields of an index line: six numbers between blanks (a carriage return before the line's
// end counts as one), or false with the cause.
bool split_fields(const char* p, const char* end, int64_t* v, std::string* why) {
  static const char* const kNames[6] = {"reference id", "alignment start", "alignment span",
                                        "container offset", "slice offset", "slice size"};
  auto blank = is_blank;
  int n = 0;
  std::string_view words[7];
  while (p < end) {
    while (p < end && blank(*p)) p++;
    const char* q = p;
    while (q < end && !blank(*q)) q++;
    if (q > p) {
      if (n == 7) break;
      words[n++] = std::string_view(p, static_cast<size_t>(q - p));
    }
    p = q;
  }
  if (n != 6) {
    *why = (n == 0 ? std::string("is blank") : "has " + std::string(n == 7 ? "more than 6" : std::to_string(n)) +
                                                   (n == 1 ? " field" : " fields")) +
           ", where an index line has 6 numbers";
    return false;
  }
  for (int i = 0; i < 6; i++) {
    if (!strictparse::parse_field_integer<int64_t>(words[i], v[i])) {
      *why = "its " + std::string(kNames[i]) + " '" + std::string(words[i]) + "' is not a number";
      return false;
    }
  }
  // Each field as the format stores it; the end of the alignment must still be a position.
  const int64_t lo[6] = {-1, 0, 0, 0, 0, 0};
  const int64_t hi[6] = {INT_MAX, INT_MAX, INT_MAX, INT64_MAX, INT_MAX, INT_MAX};
  for (int i = 0; i < 6; i++) {
    if (v[i] < lo[i] || v[i] > hi[i]) {
      *why = "its " + std::string(kNames[i]) + " " + std::to_string(v[i]) + " is out of range";
      return false;
    }
  }
  if (v[1] + v[2] - 1 > INT_MAX) {
    *why = "its alignment span " + std::to_string(v[2]) + " runs past the largest position";
    return false;
  }
  return true;
}

// Lines are read 8 bytes at a time: every buffer of lines keeps this many readable bytes past
// its last '\n'.
constexpr size_t kLineSlack = 8;
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the first character of a word is its low byte");

// How many of the 8 characters of `w` (first in the low byte) are decimal digits before the
// first that is not (8 when all are), and in the low bytes of `*t` their values: `w` less '0' in
// every byte. A byte's borrow reaches only bytes after it, which the count leaves out.
inline unsigned leading_digits(uint64_t w, uint64_t* t) {
  *t = w - 0x3030303030303030u;
  // Bit 7 of a byte is set where it is below '0' (borrowing) or above '9': of 0x0A and up, the
  // 0x76 added reaches bit 7 without carrying out of the byte.
  const uint64_t other = (*t | (*t + 0x7676767676767676u)) & 0x8080808080808080u;
  return other ? static_cast<unsigned>(__builtin_ctzll(other)) / 8 : 8;
}

// The number that the low `k` (1 to 8) bytes of `t`, digit values, spell, the first most
// significant.
inline uint64_t digits_value(uint64_t t, unsigned k) {
  uint64_t v = t << (8 * (8 - k));                                // leading zeros fill the rest
  v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFu;                 // pairs of digits
  v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFu;               // fours
  return (v * 10000 + (v >> 32)) & 0xFFFFFFFFu;                  // eight
}

inline uint64_t load_word(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The run of decimal digits at `p`, at most 18 of them, into `*n`: past them, or null when
// there is none or more than 18. A run of fewer than 8 digits, the common case, takes one word.
inline const char* plain_number(const char* p, int64_t* n) {
  static constexpr uint64_t kPow10[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
  uint64_t t;
  unsigned k = leading_digits(load_word(p), &t);
  if (k == 0) return nullptr;
  uint64_t value = digits_value(t, k);
  unsigned count = k;
  while (k == 8) {
    k = leading_digits(load_word(p + count), &t);
    count += k;
    if (count > 18) return nullptr;
    if (k) value = value * kPow10[k] + digits_value(t, k);
  }
  *n = static_cast<int64_t>(value);
  return p + count;
}

// The common line, parsed without building anything: six fields of plain decimal digits (the
// first may be "-1") between blanks, each within its range, up to the '\n' that ends the line
// (every line handed here has one, and kLineSlack readable bytes after it). The '\n', or null
// for anything else, which split_fields then takes apart and names; a line this takes,
// split_fields takes alike.
const char* plain_fields(const char* p, int64_t* v) {
  while (is_blank(*p)) p++;
  const bool minus = *p == '-';
  p += minus;
#pragma GCC unroll 6
  for (int i = 0; i < 6; i++) {
    if (i > 0) {
      // A field ends at a blank (or the line's end, which the next field then does not find).
      if (!is_blank(*p)) return nullptr;
      do p++;
      while (is_blank(*p));
    }
    if (!(p = plain_number(p, &v[i]))) return nullptr;
  }
  while (is_blank(*p)) p++;
  if (*p != '\n') return nullptr;
  if (minus && v[0] != 1) return nullptr;
  // The end of the alignment, start + span - 1, must still be a position.
  if ((v[0] | v[1] | v[2] | v[4] | v[5]) > INT_MAX || v[1] + v[2] > int64_t{INT_MAX} + 1) return nullptr;
  if (minus) v[0] = -1;
  return p;
}

// The per-reference containment trees of the entries, built one line at a time in line order.
struct Trees {
  cram_index** idx;
  int32_t* nidx;
  cram_index* head = nullptr;           // current reference list, or null before the first line
  int head_refid = INT_MIN;
  std::vector<cram_index*> stack;       // ancestors of the next entry; [0] is the head

  Trees(cram_index** idx_, int32_t* nidx_) : idx(idx_), nidx(nidx_) {}

  // Creates the array with its head of reads without coordinates; false out of memory.
  bool start() {
    *idx = static_cast<cram_index*>(std::calloc(1, sizeof(cram_index)));
    if (!*idx) return false;
    *nidx = 1;
    (*idx)[0] = cram_index{{-1, INT_MIN, INT_MAX, 0, 0, 0}, 0, 0, nullptr};
    return true;
  }

  // Appends `entry` to `parent`'s nested entries: 16 at first, then doubling.
  static cram_index* append(cram_index* parent, const cram_index& entry) {
    if (parent->nslice == parent->nalloc) {
      int n = parent->nalloc ? parent->nalloc * 2 : 16;
      void* p = std::realloc(parent->e, sizeof(cram_index) * static_cast<size_t>(n));
      if (!p) return nullptr;
      parent->e = static_cast<cram_index*>(p);
      parent->nalloc = n;
    }
    cram_index* e = &parent->e[parent->nslice++];
    *e = entry;
    return e;
  }

  // Places the entry of line `l` (its reference id at most kMaxIndexRefid); false out of memory.
  bool add(const cram_index_line& l) {
    const int refid = l.refid;
    if (refid != head_refid) {
      if (refid + 2 > *nidx) {
        size_t n = static_cast<size_t>(refid) + 2;
        void* p2 = std::realloc(*idx, sizeof(cram_index) * n);
        if (!p2) return false;
        *idx = static_cast<cram_index*>(p2);
        std::memset(*idx + *nidx, 0, sizeof(cram_index) * (n - static_cast<size_t>(*nidx)));
        *nidx = static_cast<int32_t>(n);
      }
      head = &(*idx)[refid + 1];
      // A reference whose lines come back after another's keeps the entries it had: a file
      // sorted by coordinate never does this, and the entries dropped would hide the slices
      // they list from the checks that refuse such a file.
      if (!head->e) *head = cram_index{{refid, INT_MIN, INT_MAX, 0, 0, 0}, 0, 0, nullptr};
      head_refid = refid;
      stack.clear();
      stack.push_back(head);
    }
    const cram_index entry{l, 0, 0, nullptr};
    while (stack.size() > 1) {
      const cram_index* top = stack.back();
      if (top->start <= entry.start && entry.end <= top->end) break;
      stack.pop_back();
    }
    // A head counts its entries that get nested ones, so that freeing need not look at the rest.
    if (stack.size() == 2 && !stack.back()->e) head->len++;
    cram_index* e = append(stack.back(), entry);
    if (!e) return false;
    stack.push_back(e);
    return true;
  }

  static void free_nested(cram_index* e, std::vector<std::pair<cram_index*, int>>* walk);
  static void free_list(cram_index* head, std::vector<std::pair<cram_index*, int>>* walk);
};

struct Loader {
  const char* name;
  std::string* why;                     // the cause of a failure, when asked for
  std::vector<cram_index_line>* lines;  // every entry in line order, when asked for
  Trees* trees;                         // when asked for
  int64_t number = 0;                   // of the line read last

  // -1 after the message: on standard error, or into `why`.
  int fail(const std::string& cause) {
    if (why) {
      *why = cause;
    } else {
      std::fprintf(stderr, "Malformed index file %s.crai: %s\n", name, cause.c_str());
    }
    return -1;
  }

  // The line at `p` that plain_fields did not take, through split_fields: its '\n', or null after
  // the message naming its fault. Apart, so that the common line's path stays short.
  [[gnu::cold, gnu::noinline]] const char* strict_fields(const char* p, const char* limit, int64_t* v) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(limit - p)));
    std::string cause;
    if (split_fields(p, nl, v, &cause)) return nl;
    fail("line " + std::to_string(number) + (cause.rfind("its ", 0) == 0 ? ": " : " ") + cause);
    return nullptr;
  }

  // The message of a line naming a reference id past kMaxIndexRefid.
  [[gnu::cold, gnu::noinline]] void too_high(int refid) {
    fail("line " + std::to_string(number) + " names reference id " + std::to_string(refid) +
         ", more than any file has");
  }

  // Takes the line at `p`, which ends at the first '\n' before `limit` (kLineSlack readable bytes
  // after it): past that '\n', or null after the failure's message.
  const char* line(const char* p, const char* limit) {
    ++number;
    int64_t v[6];
    const char* nl = plain_fields(p, v);
    if (!nl && !(nl = strict_fields(p, limit, v))) return nullptr;
    const int refid = static_cast<int>(v[0]);
    if (refid > kMaxIndexRefid) return too_high(refid), nullptr;
    const cram_index_line entry{refid, static_cast<int>(v[1]), static_cast<int>(v[1] + v[2] - 1),
                                static_cast<int>(v[4]), static_cast<int>(v[5]), v[3]};
    if (lines) lines->push_back(entry);
    if (trees && !trees->add(entry)) return fail("out of memory"), nullptr;
    return nl + 1;
  }
};

// Frees the nested entries of `e` (not `e` itself) children first, without recursion: a crafted
// file can nest entries as deep as it has lines. Only entries with nested ones of their own are
// walked into; `walk` is scratch.
void Trees::free_nested(cram_index* e, std::vector<std::pair<cram_index*, int>>* walk) {
  if (!e->e) return;
  walk->assign(1, {e, 0});
  while (!walk->empty()) {
    cram_index* top = walk->back().first;
    int i = walk->back().second;
    while (i < top->nslice && !top->e[i].e) i++;
    if (i < top->nslice) {
      walk->back().second = i + 1;
      walk->emplace_back(&top->e[i], 0);
      continue;
    }
    std::free(top->e);
    top->e = nullptr;
    top->nslice = top->nalloc = 0;
    walk->pop_back();
  }
}

// Frees the entries of `head`: its entries with nested ones, which it counts, are looked for
// only until all are found, so that a flat list (the common one) is released without reading
// it again.
void Trees::free_list(cram_index* head, std::vector<std::pair<cram_index*, int>>* walk) {
  if (!head->e) return;
  for (int i = 0, left = head->len; left > 0 && i < head->nslice; i++) {
    if (head->e[i].e) {
      free_nested(&head->e[i], walk);
      left--;
    }
  }
  std::free(head->e);
  head->e = nullptr;
  head->nslice = head->nalloc = head->len = 0;
}

// Pieces of text to lines: a line cut by the end of a piece waits, then its '\n' and kLineSlack
// bytes after it, until its end comes.
struct LineFeed {
  Loader* ld;
  std::string carry;

  // Takes the lines of the `n` bytes at `p`, which have kLineSlack readable bytes after them;
  // false after a failure's message.
  bool take(const char* p, size_t n) {
    const char* end = p + n;
    if (!carry.empty()) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
      if (!nl) {
        carry.append(p, end);
        return true;
      }
      carry.append(p, nl + 1).append(kLineSlack, '\0');
      if (!ld->line(carry.data(), carry.data() + carry.size())) return false;
      carry.clear();
      p = nl + 1;
    }
    const char* last = static_cast<const char*>(memrchr(p, '\n', static_cast<size_t>(end - p)));
    if (last) {
      for (const char* q = p; q <= last;)
        if (!(q = ld->line(q, last + 1))) return false;
      p = last + 1;
    }
    carry.append(p, end);
    return true;
  }

  // Takes a last line that has no '\n'; false after a failure's message.
  bool finish() {
    if (carry.empty()) return true;
    carry.append(1, '\n').append(kLineSlack, '\0');
    return ld->line(carry.data(), carry.data() + carry.size()) != nullptr;
  }
};

}  // namespace

int cram_index_load(cram_index** idx, int32_t* nidx, const char* fn, std::string* why,
                    std::vector<cram_index_line>* lines) {
  if (idx && *idx) return 0;
  Trees trees(idx, nidx);
  Loader ld{fn, why, lines, idx ? &trees : nullptr, 0};
  if (idx && !trees.start()) return ld.fail("out of memory");

  // The file is decompressed in-process: zlib reads gzip, BGZF (a series of gzip members) and
  // plain text alike.
  std::string path = std::string(fn) + ".crai";
  errno = 0;
  // Opened here rather than by gzopen so that the file's size can give the entries their room
  // at once: a compressed line takes about 8 bytes, a plain one more.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && lines && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    lines->reserve(lines->size() + static_cast<size_t>(std::min<off_t>(st.st_size / 8, kMaxReservedLines)));
  gzFile gz = fd < 0 ? nullptr : gzdopen(fd, "rb");
  if (!gz) {
    if (fd >= 0) ::close(fd);  // gzdopen leaves a descriptor it refused open
    if (!why) std::fprintf(stderr, "Failed to open %s: %s\n", path.c_str(), errno ? std::strerror(errno) : "out of memory");
    if (why) *why = std::string("it cannot be opened: ") + (errno ? std::strerror(errno) : "out of memory");
    return -1;
  }
  LineFeed feed{&ld, {}};
  constexpr unsigned kBufSize = 1 << 16;
  std::unique_ptr<char[]> buf(new char[kBufSize + kLineSlack]);  // not zeroed: gzread fills what is read
  int rc = 0;
  for (;;) {
    int n = gzread(gz, buf.get(), kBufSize);
    if (n < 0) break;  // reported below through gzerror
    if (n == 0) break;
    std::memset(buf.get() + n, 0, kLineSlack);
    if (!feed.take(buf.get(), static_cast<size_t>(n))) {
      gzclose(gz);
      return -1;
    }
  }
  int err = Z_OK;
  const char* msg = gzerror(gz, &err);
  if (err != Z_OK && err != Z_STREAM_END) {
    std::string cause = err == Z_ERRNO ? std::strerror(errno) : msg;
    // zlib names a file it was handed by descriptor "<fd:N>"; the message names it by its path.
    const std::string byDescriptor = "<fd:" + std::to_string(fd) + ">";
    if (err != Z_ERRNO && cause.rfind(byDescriptor, 0) == 0) cause = path + cause.substr(byDescriptor.size());
    if (why) {
      *why = "its compressed text cannot be read (" + cause + ")";
    } else {
      std::fprintf(stderr, "Failed to read %s: %s\n", path.c_str(), cause.c_str());
    }
    rc = -1;
  } else if (!feed.finish()) {
    rc = -1;
  }
  errno = 0;
  if (gzclose(gz) == Z_ERRNO) noteInputCloseFailure(path, errno);
  return rc;
}

int cram_index_from_lines(const std::vector<cram_index_line>& lines, cram_index** idx, int32_t* nidx) {
  Trees trees(idx, nidx);
  if (!trees.start()) return -1;
  for (const cram_index_line& l : lines)
    if (!trees.add(l)) return -1;
  return 0;
}

cram_index* cram_index_query(cram_index* idx, int nidx, int refid, int pos, cram_index* from) {
  if (!idx || refid < -1 || refid + 1 >= nidx) return nullptr;
  cram_index* list = from ? from : &idx[refid + 1];
  if (list->nslice == 0 || !list->e) return nullptr;
  for (int i = 0; i < list->nslice; i++) {
    cram_index* e = &list->e[i];
    if (e->start <= pos && pos <= e->end) return e;
    if (e->start > pos) return i ? &list->e[i - 1] : e;
  }
  return &list->e[list->nslice - 1];
}

void cram_index_free(cram_index* idx, int nidx) {
  if (!idx) return;
  std::vector<std::pair<cram_index*, int>> walk;
  for (int i = 0; i < nidx; i++) Trees::free_list(&idx[i], &walk);
  std::free(idx);
}

// ---- Building -------------------------------------------------------------------------------

namespace {

struct ContainerHolder {
  cram_container* c = nullptr;
  ~ContainerHolder() { cram_free_container(c); }
};
struct SliceHolder {
  cram_slice* s = nullptr;
  ~SliceHolder() {
    if (s) cram_free_slice(s, 0);
  }
};

int write_line(BGZFHandle& out, int refid, int start, int span, int64_t offset, int landmark,
               int size) {
  char line[128];
  int n = std::snprintf(line, sizeof line, "%d\t%d\t%d\t%lld\t%d\t%d\n", refid, start, span,
                        static_cast<long long>(offset), landmark, size);
  return out.write(line, static_cast<size_t>(n)) == n ? 0 : -1;
}

// One line per run of records with the same reference in a slice that holds several.
int write_multi_ref_lines(cram_fd* fd, cram_container* c, cram_slice* s, BGZFHandle& out,
                          int landmark, int size, const char* fn) {
  // A slice left out would make its reads unreachable through the index.
  if (cram_decode_slice(fd, c, s, fd->header) != 0) {
    std::fprintf(stderr, "Failed to index %s: cannot decode the slice at %lld + %d\n", fn,
                 static_cast<long long>(c->file_offset), landmark);
    return -1;
  }
  int n = s->hdr->num_records;
  for (int i = 0; i < n;) {
    const cram_record* first = &s->crecs[i];
    int64_t last = first->align_end;
    int j = i + 1;
    for (; j < n && s->crecs[j].ref_id == first->ref_id; j++)
      if (s->crecs[j].align_end > last) last = s->crecs[j].align_end;
    if (last < first->align_end) last = first->align_end;
    int span = static_cast<int>(last - first->align_start + 1);
    if (write_line(out, first->ref_id, first->align_start, span, c->file_offset, landmark, size) < 0) {
      std::fprintf(stderr, "Failed to write %s.crai\n", fn);
      return -1;
    }
    i = j;
  }
  return 0;
}

// The index lines of every slice of the file, into `out`; 0, or -1 after a message.
int build_lines(cram_fd* fd, const char* fn, const std::string& path, BGZFHandle& out) {
  const bool check_counter = std::getenv("cram_check_record_counter") != nullptr;
  int64_t records = 0;

  for (;;) {
    ContainerHolder ch;
    ch.c = cram_read_container(fd);
    cram_container* c = ch.c;
    if (!c) {
      if (fd->err) {
        errno = fd->err;
        std::perror("Cram container read");
        return -1;
      }
      break;
    }
    const int64_t data_start = c->file_offset + c->header_size;
    cram_block* b = cram_read_block(fd);
    if (!b) {
      std::fprintf(stderr, "Failed to index %s: cannot read the compression header at %lld\n", fn,
                   static_cast<long long>(c->file_offset));
      return -1;
    }
    c->comp_hdr_block = b;
    if (b->content_type != CRAM_COMPRESSION_HEADER) {
      std::fprintf(stderr, "Failed to index %s: container at %lld has no compression header\n", fn,
                   static_cast<long long>(c->file_offset));
      return -1;
    }
    c->comp_hdr = cram_parse_compression_header(fd, b);
    if (!c->comp_hdr) {
      return -1;
    }
    const bool eof_container = c->num_landmarks == 0 && c->num_records == 0;
    if (check_counter && !eof_container && c->record_counter != records) {
      std::fprintf(stderr, "Failed to index %s: record counter %lld, expected %lld\n", fn,
                   static_cast<long long>(c->record_counter), static_cast<long long>(records));
      return -1;
    }
    for (int j = 0; j < c->num_landmarks; j++) {
      int64_t pos = ftello(fd->fp);
      if (pos != data_start + c->landmark[j]) {
        std::fprintf(stderr, "Failed to index %s: slice %d of the container at %lld is not at its landmark\n",
                     fn, j, static_cast<long long>(c->file_offset));
        return -1;
      }
      SliceHolder sh;
      sh.s = cram_read_slice(fd);
      cram_slice* s = sh.s;
      if (!s || !s->hdr) {
        std::fprintf(stderr, "Failed to index %s: cannot read slice %d of the container at %lld\n",
                     fn, j, static_cast<long long>(c->file_offset));
        return -1;
      }
      records += s->hdr->num_records;
      int size = static_cast<int>(ftello(fd->fp) - pos);
      int rc;
      if (s->hdr->ref_seq_id != -2)
        rc = write_line(out, s->hdr->ref_seq_id, s->hdr->ref_seq_start, s->hdr->ref_seq_span,
                        c->file_offset, c->landmark[j], size);
      else
        rc = write_multi_ref_lines(fd, c, s, out, c->landmark[j], size, fn);
      if (rc < 0) {
        if (s->hdr->ref_seq_id != -2) std::fprintf(stderr, "Failed to write %s\n", path.c_str());
        return -1;
      }
    }
    if (ftello(fd->fp) != data_start + c->length) {
      std::fprintf(stderr, "Failed to index %s: container at %lld does not match its length\n", fn,
                   static_cast<long long>(c->file_offset));
      return -1;
    }
  }
  return fd->err ? -1 : 0;
}

}  // namespace

int cram_index_build(cram_fd* fd, const char* fn) {
  if (std::strlen(fn) > 4090) {
    std::fprintf(stderr, "Failed to index %s: path too long\n", fn);
    return -1;
  }
  std::string path = std::string(fn) + ".crai";
  BGZFHandle out;
  if (out.openFile(path.c_str(), "w") != 0) {
    std::perror(path.c_str());
    return -1;
  }
  int rc = build_lines(fd, fn, path, out);
  if (out.close() != 0 && rc == 0) {
    std::fprintf(stderr, "Failed to write %s\n", path.c_str());
    rc = -1;
  }
  // An incomplete index would pass for the file's index and hide its later reads.
  if (rc != 0) std::remove(path.c_str());
  return rc;
}
