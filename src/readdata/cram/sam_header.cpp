/*
 * Keeps a SAM header in two forms at once: the raw text in a growing string, and a model of lines
 * and tags grouped by two-letter type. New lines, parsed from text or built from key/value
 * arguments, pass through new_line, add_tag and update_entries; the last gives @SQ and @RG lines
 * an array entry and a name-to-index map for the lookups. Lines, tags and tag text live in pools
 * until the last sam_header_free. sam_header_update changes the model and leaves its scratch pairs
 * at the end of the text, so sam_header_rebuild has to run before the text is used again.
 */
#include "readdata/cram/sam_header.h"

#include <cstdio>

#include "readdata/cram/pooled_alloc.h"

// ---- kstring --------------------------------------------------------------------------------

// The smallest power of two above n.
static size_t pow2_above(size_t n) {
  size_t p = 1;
  while (p <= n) p <<= 1;
  return p;
}

// Room for `need` bytes (text and NUL); the capacity grows to a power of two.
static int ks_reserve(kstring* ks, size_t need) {
  // Strictly below, so one byte beyond `need` stays spare: 7 characters and the NUL make need 8,
  // which takes a capacity of 16.
  if (need < ks->m) return 0;
  size_t m = pow2_above(need);
  // On failure realloc keeps the old buffer, and the string is left as it was.
  char* s = static_cast<char*>(std::realloc(ks->s, m));
  if (!s) return -1;
  ks->s = s;
  ks->m = m;
  return 0;
}

// Takes a byte count, so `p` need not be NUL-terminated. The NUL is put back after each append,
// which lets `s` be handed out as a C string; `l` does not count it.
static int ks_append(kstring* ks, const char* p, size_t n) {
  if (ks_reserve(ks, ks->l + n + 1) < 0) return -1;
  std::memcpy(ks->s + ks->l, p, n);
  ks->l += n;
  ks->s[ks->l] = 0;
  return 0;
}

static int ks_append(kstring* ks, const char* p) { return ks_append(ks, p, std::strlen(p)); }

static int ks_putc(kstring* ks, char c) { return ks_append(ks, &c, 1); }

// Appends formatted text and returns the number of bytes added, or -1 with the length unchanged.
// The first pass writes straight into the spare room; only when the result does not fit is the
// buffer grown and the formatting repeated.
int kstring_printf(kstring* ks, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  size_t room = ks->m - ks->l;
  // A string with no buffer yet has room 0, and vsnprintf then only measures.
  int n = std::vsnprintf(ks->s ? ks->s + ks->l : nullptr, room, fmt, ap);
  va_end(ap);
  if (n < 0) return -1;
  if (static_cast<size_t>(n) + 1 > room) {
    size_t m = pow2_above(ks->l + n + 1);
    char* s = static_cast<char*>(std::realloc(ks->s, m));
    if (!s) return -1;
    ks->s = s;
    ks->m = m;
    // The first pass used up the argument list, so it has to be started afresh.
    va_start(ap, fmt);
    n = std::vsnprintf(ks->s + ks->l, ks->m - ks->l, fmt, ap);
    va_end(ap);
    if (n < 0) return -1;
  }
  ks->l += n;
  return n;
}

// ---- string_pool ----------------------------------------------------------------------------

string_pool* string_pool_create(size_t block_size) {
  string_pool* p = static_cast<string_pool*>(std::malloc(sizeof(string_pool)));
  if (!p) return nullptr;
  // At least 1024 bytes per block. No block is allocated until the first string arrives.
  p->block_size = block_size < 1024 ? 1024 : block_size;
  p->nblocks = 0;
  p->blocks = nullptr;
  return p;
}

// Copies `n` bytes plus a NUL into the last block, or into a new one if they do not fit. Growing
// moves only the array of block records, never the strings, so returned pointers stay valid until
// string_pool_destroy.
char* string_pool_ndup(string_pool* p, const char* s, size_t n) {
  char* dst;
  string_pool_block* last = p->nblocks ? &p->blocks[p->nblocks - 1] : nullptr;
  if (last && last->used + n + 1 < p->block_size) {
    dst = last->str + last->used;
    last->used += n + 1;
  } else {
    // A string too long for a block raises the block size for this block and the later ones.
    if (n + 1 > p->block_size) p->block_size = n + 1;
    string_pool_block* grown = static_cast<string_pool_block*>(
        std::realloc(p->blocks, (p->nblocks + 1) * sizeof(string_pool_block)));
    if (!grown) return nullptr;
    p->blocks = grown;
    char* str = static_cast<char*>(std::malloc(p->block_size));
    if (!str) return nullptr;
    p->blocks[p->nblocks].str = str;
    p->blocks[p->nblocks].used = n + 1;
    // Counted only once its memory exists, so string_pool_destroy never meets a record without a
    // block.
    p->nblocks++;
    dst = str;
  }
  std::strncpy(dst, s, n);
  dst[n] = 0;
  return dst;
}

void string_pool_destroy(string_pool* p) {
  if (!p) return;
  for (size_t i = 0; i < p->nblocks; i++) std::free(p->blocks[i].str);
  std::free(p->blocks);
  std::free(p);
}

// ---- header model ---------------------------------------------------------------------------

static int type_code(const char* type) {
  // Packs the two letters into the integer that keys the type map, first letter high: "SQ" gives
  // 0x5351. The casts keep a char above 127 from turning negative.
  return (static_cast<unsigned char>(type[0]) << 8) | static_cast<unsigned char>(type[1]);
}

static const int kTypeHD = ('H' << 8) | 'D';
static const int kTypeSQ = ('S' << 8) | 'Q';
static const int kTypeRG = ('R' << 8) | 'G';
static const int kTypeCO = ('C' << 8) | 'O';

sam_header* sam_header_new() {
  // Zeroed, so the maps, arrays and counts start empty and sam_header_free can clean up a header
  // that is only partly built.
  sam_header* sh = static_cast<sam_header*>(std::calloc(1, sizeof(sam_header)));
  if (!sh) return nullptr;
  sh->ref_count = 1;
  sh->str_pool = string_pool_create(8192);
  sh->line_pool = pool_create(sizeof(sam_header_line));
  sh->tag_pool = pool_create(sizeof(sam_header_tag));
  // The text is NUL-terminated even while empty.
  if (!sh->str_pool || !sh->line_pool || !sh->tag_pool || ks_reserve(&sh->text, 0) < 0) {
    sam_header_free(sh);
    return nullptr;
  }
  sh->text.s[0] = 0;
  return sh;
}

// Null text gives an empty header; a parse failure gives null and drops everything parsed so far.
// A `len` of 0 means that the text is NUL-terminated.
sam_header* sam_header_parse(const char* text, int len) {
  sam_header* sh = sam_header_new();
  if (!sh) return nullptr;
  if (!text) return sh;
  if (sam_header_add_lines(sh, text, len) < 0) {
    sam_header_free(sh);
    return nullptr;
  }
  return sh;
}

// Appends a new, tagless line to the lines of its type.
static sam_header_line* new_line(sam_header* sh, int code) {
  int absent;
  int64_t b = sam_header_map_put(&sh->types, code, &absent);
  if (b < 0) return nullptr;
  sam_header_line* line = static_cast<sam_header_line*>(pool_alloc(sh->line_pool));
  if (!line) {
    if (absent) sh->types.vals[b] = nullptr;  // an empty list, harmless to walk
    return nullptr;
  }
  line->tag = nullptr;
  // A slot just created holds no list yet, so its value is not read. An existing one may still be
  // null after an earlier allocation failure, and then this line becomes the head.
  sam_header_line* head = absent ? nullptr : sh->types.vals[b];
  if (!head) {
    line->next = line->prev = line;
    line->order = 0;
    sh->types.vals[b] = line;
  } else {
    // The list is circular, so the head's `prev` is the last line and appending needs no walk.
    // `order` counts from 0 within the type.
    sam_header_line* last = head->prev;
    line->order = last->order + 1;
    line->prev = last;
    line->next = head;
    last->next = line;
    head->prev = line;
  }
  return line;
}

// Appends a tag whose text is a pool copy of `n` bytes; the new tag, or null.
static sam_header_tag* add_tag(sam_header* sh, sam_header_line* line, sam_header_tag** last,
                               const char* text, size_t n) {
  sam_header_tag* t = static_cast<sam_header_tag*>(pool_alloc(sh->tag_pool));
  if (!t) return nullptr;
  // The tag points into the string pool and not into the header text, whose buffer moves when it
  // grows.
  t->str = string_pool_ndup(sh->str_pool, text, n);
  if (!t->str) return nullptr;
  t->len = static_cast<int>(n);
  t->next = nullptr;
  if (*last) (*last)->next = t; else line->tag = t;
  *last = t;
  return t;
}

// The part after the "XX:" prefix as a malloc string that the caller frees: "SN:chr1" has length 7
// and gives the 4 bytes "chr1".
static char* copy_value(const sam_header_tag* t) {
  size_t n = t->len > 3 ? t->len - 3 : 0;
  char* s = static_cast<char*>(std::malloc(n + 1));
  if (!s) return nullptr;
  std::memcpy(s, t->str + 3, n);
  s[n] = 0;
  return s;
}

template <class T>
static T* grow_entries(T** arr, int* alloc, int count) {
  // Returns the slot at index `count` without counting it; the caller raises the count once the
  // entry is complete. Growth, from 16 by doubling, may move the array and so invalidates pointers
  // to its entries.
  if (count < *alloc) return &(*arr)[count];
  int n = *alloc ? *alloc * 2 : 16;
  T* a = static_cast<T*>(std::realloc(*arr, n * sizeof(T)));
  if (!a) return nullptr;
  *arr = a;
  *alloc = n;
  return &a[count];
}

// Indexes a just-added @SQ or @RG line by name.
static int update_entries(sam_header* sh, int code, sam_header_line* line) {
  if (code == kTypeSQ) {
    sam_header_ref* r = grow_entries(&sh->ref, &sh->ref_alloc, sh->nref);
    if (!r) return -1;
    *r = sam_header_ref{nullptr, 0, line, line->tag};
    for (sam_header_tag* t = line->tag; t; t = t->next) {
      if (t->str[0] == 'S' && t->str[1] == 'N') {
        char* name = copy_value(t);
        if (!name) return -1;
        // If the tag is repeated, the last one names the entry.
        std::free(r->name);
        r->name = name;
      } else if (t->str[0] == 'L' && t->str[1] == 'N') {
        r->len = static_cast<uint32_t>(std::strtoul(t->str + 3, nullptr, 10));
      }
    }
    if (r->name) {
      int absent;
      int64_t b = sam_header_map_put(&sh->ref_map, r->name, &absent);
      if (b < 0) { std::free(r->name); return -1; }
      // Written whether or not the name was new: of two @SQ lines with one name, both keep their
      // entry, but the lookup finds the later.
      sh->ref_map.vals[b] = sh->nref;
    }
    // A line without SN is counted too, so indices follow the order of the @SQ lines; it just
    // cannot be found by name.
    sh->nref++;
  } else if (code == kTypeRG) {
    sam_header_rg* g = grow_entries(&sh->rg, &sh->rg_alloc, sh->nrg);
    if (!g) return -1;
    *g = sam_header_rg{nullptr, line, line->tag, 0, sh->nrg};
    for (sam_header_tag* t = line->tag; t; t = t->next) {
      if (t->str[0] == 'I' && t->str[1] == 'D') {
        char* name = copy_value(t);
        if (!name) return -1;
        std::free(g->name);
        g->name = name;
        g->name_len = static_cast<int>(std::strlen(name));
      }
    }
    if (g->name) {
      int absent;
      int64_t b = sam_header_map_put(&sh->rg_map, g->name, &absent);
      if (b < 0) { std::free(g->name); return -1; }
      sh->rg_map.vals[b] = sh->nrg;
    }
    sh->nrg++;
  }
  return 0;
}

static int parse_error(const char* msg, int lno, const char* line, size_t n) {
  std::fprintf(stderr, "%s at line %d: \"%.*s\"\n", msg, lno, static_cast<int>(n), line);
  return -1;
}

static bool type_char_ok(char c) { return c >= 'A' && c <= 'z'; }

int sam_header_add_lines(sam_header* sh, const char* lines, int len) {
  if (len < 0) return -1;
  // A length of 0 stands for "up to the NUL".
  size_t n = len ? static_cast<size_t>(len) : std::strlen(lines);
  size_t base = sh->text.l;
  if (ks_append(&sh->text, lines, n) < 0) return -1;
  // Parse the header's own copy: the caller's text need not stay valid.
  const char* hdr = sh->text.s + base;
  // Numbers the lines of this call's text, not of the whole header; used in error messages only.
  int lno = 1;
  // Each turn handles one line and leaves `i` just past its newline. For "@SQ\tSN:chr1\tLN:10\n"
  // the line ends at j = 17, its tags span 4 to 11 and 12 to 17, and i becomes 18, the end.
  // Nothing in the loop may append to the text, since that could move the buffer under `hdr`.
  for (size_t i = 0; i < n; lno++) {
    const char* nl = static_cast<const char*>(std::memchr(hdr + i, '\n', n - i));
    size_t j = nl ? static_cast<size_t>(nl - hdr) : n;  // end of this line
    const char* line = hdr + i;
    size_t line_len = j - i;
    if (line_len < 1 || hdr[i] != '@')
      return parse_error("Header line does not start with '@'", lno, line, line_len);
    if (line_len < 3 || !type_char_ok(hdr[i + 1]) || !type_char_ok(hdr[i + 2]))
      return parse_error("Header line does not have a two character key", lno, line, line_len);
    int code = (static_cast<unsigned char>(hdr[i + 1]) << 8) | static_cast<unsigned char>(hdr[i + 2]);
    if (line_len == 3 && nl) {  // a type alone on its line adds nothing
      i = j + 1;
      continue;
    }
    sam_header_line* l = new_line(sh, code);
    if (!l) return -1;
    if (line_len == 3 || hdr[i + 3] != '\t')
      return parse_error("Missing tab", lno, line, line_len);
    sam_header_tag* last = nullptr;
    size_t k = i + 4;
    // A comment is kept whole as a single tag, tabs included, with no key:value check.
    if (code == kTypeCO) {
      if (!add_tag(sh, l, &last, hdr + k, j - k)) return -1;
    } else {
      for (;;) {
        size_t e = k;
        while (e < j && hdr[e] != '\t') e++;
        // Two key characters and the colon are the minimum, so "CN:" with an empty value passes,
        // while an empty field, as after a trailing tab, is refused.
        if (e - k < 3 || hdr[k + 2] != ':')
          return parse_error("Malformed key:value pair", lno, line, line_len);
        if (!add_tag(sh, l, &last, hdr + k, e - k)) return -1;
        if (e >= j) break;
        k = e + 1;
      }
    }
    // Has to follow the tags, because the name and length are read from them.
    if (update_entries(sh, code, l) < 0) return -1;
    i = j + 1;
  }
  return 0;
}

// Appends the key/value pairs of `args` up to a null key to the text and to the line.
static int add_pairs(sam_header* sh, sam_header_line* l, sam_header_tag** last, va_list args) {
  for (;;) {
    const char* key = va_arg(args, const char*);
    if (!key) return 0;
    const char* val = va_arg(args, const char*);
    // Skips the tab about to be written. After "@RG" the text is 3 long, so the tag starts at 4;
    // adding "\tID:a" brings it to 8, and the tag is the 4 bytes "ID:a". The buffer pointer is
    // read only after the appends, which may move it.
    size_t tag_start = sh->text.l + 1;
    if (ks_putc(&sh->text, '\t') < 0 || ks_append(&sh->text, key) < 0 ||
        ks_putc(&sh->text, ':') < 0 || ks_append(&sh->text, val) < 0 ||
        !add_tag(sh, l, last, sh->text.s + tag_start, sh->text.l - tag_start))
      return -1;
  }
}

// Takes pairs from two places: first the arguments after `ap`, then those in `ap` itself. Both
// lists must end with a null key. Text and model are extended side by side, and the result is the
// line's position within its type, or -1.
int sam_header_vadd(sam_header* sh, const char* type, va_list ap, ...) {
  int code = type_code(type);
  if (ks_putc(&sh->text, '@') < 0 || ks_append(&sh->text, type, 2) < 0) return -1;
  sam_header_line* l = new_line(sh, code);
  if (!l) return -1;
  sam_header_tag* last = nullptr;
  va_list direct;
  va_start(direct, ap);
  int r = add_pairs(sh, l, &last, direct);
  va_end(direct);
  if (r < 0 || add_pairs(sh, l, &last, ap) < 0) return -1;
  if (ks_putc(&sh->text, '\n') < 0) return -1;
  if (update_entries(sh, code, l) < 0) return -1;
  return l->order;
}

int sam_header_add(sam_header* sh, const char* type, ...) {
  va_list args;
  va_start(args, type);
  // The null ends the direct list at once, so all pairs come from `args`.
  int r = sam_header_vadd(sh, type, args, nullptr);
  va_end(args);
  return r;
}

sam_header_line* sam_header_find(sam_header* sh, const char* type, const char* key,
                                 const char* value) {
  // Only @SQ lines looked up by SN are supported; other requests give null, just like a name that
  // is not found.
  if (type_code(type) != kTypeSQ || std::strcmp(key, "SN") != 0) return nullptr;
  uint32_t b = sam_header_map_get(&sh->ref_map, value);
  if (b == sh->ref_map.n_buckets) return nullptr;
  return sh->ref[sh->ref_map.vals[b]].line;
}

// Compares the two key characters only. `prev`, if given, receives the tag before the match, or
// null when the match is first; without a match it receives the last tag, which is where
// sam_header_update links a new one.
sam_header_tag* sam_header_find_key(sam_header*, sam_header_line* line, const char* key,
                                    sam_header_tag** prev) {
  sam_header_tag* before = nullptr;
  for (sam_header_tag* t = line->tag; t; before = t, t = t->next) {
    if (std::strncmp(t->str, key, 2) == 0) {
      if (prev) *prev = before;
      return t;
    }
  }
  if (prev) *prev = before;
  return nullptr;
}

// Sets tags from key/value pairs up to a null key, replacing the text of a tag that exists and
// appending one that does not. The entries and name maps built by update_entries are not touched,
// so lookups go on using the name the line was added with.
int sam_header_update(sam_header* sh, sam_header_line* line, ...) {
  va_list ap;
  va_start(ap, line);
  int r = 0;
  for (;;) {
    const char* key = va_arg(ap, const char*);
    if (!key) break;
    const char* val = va_arg(ap, const char*);
    sam_header_tag* prev;
    sam_header_tag* tag = sam_header_find_key(sh, line, key, &prev);
    if (!tag) {
      tag = static_cast<sam_header_tag*>(pool_alloc(sh->tag_pool));
      if (!tag) { r = -1; break; }
      tag->str = nullptr;
      tag->len = 0;
      tag->next = nullptr;
      if (prev) prev->next = tag; else line->tag = tag;
    }
    size_t start = sh->text.l;
    // The end of the header text serves as scratch space for formatting; the tag then gets its own
    // pool copy. Only the first two characters of the key are used.
    if (kstring_printf(&sh->text, "%2.2s:%s", key, val) < 0) { r = -1; break; }
    size_t n = sh->text.l - start;
    char* copy = string_pool_ndup(sh->str_pool, sh->text.s + start, n);
    if (!copy) { r = -1; break; }
    tag->str = copy;
    tag->len = static_cast<int>(n);
  }
  va_end(ap);
  return r;
}

// The result points into the @RG array, so it holds only until another @RG line is added.
sam_header_rg* sam_header_find_rg(sam_header* sh, const char* name) {
  uint32_t b = sam_header_map_get(&sh->rg_map, name);
  if (b == sh->rg_map.n_buckets) return nullptr;
  return &sh->rg[sh->rg_map.vals[b]];
}

static int put_line(kstring* ks, int code, const sam_header_line* l) {
  char head[3] = {'@', static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  if (ks_append(ks, head, 3) < 0) return -1;
  for (const sam_header_tag* t = l->tag; t; t = t->next) {
    if (ks_putc(ks, '\t') < 0 || ks_append(ks, t->str, t->len) < 0) return -1;
  }
  return ks_putc(ks, '\n');
}

int sam_header_rebuild(sam_header* sh) {
  // Built apart from the current text, which is replaced only when every line has been written; a
  // failure leaves the old text in place.
  kstring ks{0, 0, nullptr};
  if (ks_reserve(&ks, 0) < 0) return -1;
  ks.s[0] = 0;
  const sam_header_type_map* h = &sh->types;
  // Only the first @HD line: a header has one, and it must come first.
  uint32_t hd = sam_header_map_get(h, kTypeHD);
  if (hd != h->n_buckets && h->vals[hd] && put_line(&ks, kTypeHD, h->vals[hd]) < 0) goto fail;
  // The other types follow in bucket order, not in the order they were added; within a type the
  // lines keep their order.
  for (uint32_t b = 0; b < h->n_buckets; b++) {
    if (!sam_header_map_in_use(h, b) || h->keys[b] == kTypeHD) continue;
    const sam_header_line* head = h->vals[b];
    if (!head) continue;
    const sam_header_line* l = head;
    // The list is circular, so the walk ends on coming back to the head.
    do {
      if (put_line(&ks, h->keys[b], l) < 0) goto fail;
      l = l->next;
    } while (l != head);
  }
  std::free(sh->text.s);
  sh->text = ks;
  return 0;
fail:
  std::free(ks.s);
  return -1;
}

int sam_header_length(sam_header* sh) { return static_cast<int>(sh->text.l); }

// The header keeps ownership. Adding, updating or rebuilding may move or replace the buffer, so
// the pointer should be fetched again afterwards.
char* sam_header_text(sam_header* sh) { return sh->text.s; }

void sam_header_free(sam_header* sh) {
  if (!sh) return;
  // Gives up one reference; only the last one releases the memory.
  if (--sh->ref_count > 0) return;
  std::free(sh->text.s);
  sam_header_map_free(&sh->types);
  sam_header_map_free(&sh->ref_map);
  sam_header_map_free(&sh->rg_map);
  // Entry names are separate malloc copies, freed one by one before their array; lines, tags and
  // tag text go with their pools.
  for (int i = 0; i < sh->nref; i++) std::free(sh->ref[i].name);
  std::free(sh->ref);
  for (int i = 0; i < sh->nrg; i++) std::free(sh->rg[i].name);
  std::free(sh->rg);
  string_pool_destroy(sh->str_pool);
  pool_destroy(sh->line_pool);
  pool_destroy(sh->tag_pool);
  std::free(sh);
}
