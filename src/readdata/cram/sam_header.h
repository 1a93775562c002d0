// The CRAM library's model of a SAM header: the text together with its parsed lines, every
// line type keeping its lines in order, every line its tags in order, and the @SQ and @RG
// lines indexed by name. Also the three small building blocks it is made of, which other
// layers of the library use too: the open-addressing map, the string pool and the kstring.
//
// Results follow the library's convention: 0 or -1, a pointer or null. Malformed text is
// reported on standard error as "<message> at line <n>: \"<line>\""; allocation failures
// give -1 or null without a message.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

struct cram_pool;

// ---- kstring: an owned, growable, NUL-terminated byte string -------------------------------

struct kstring {
  size_t l;  // length, without the NUL
  size_t m;  // capacity
  char* s;   // malloc-family bytes, owned
};

// Appends printf-style text; the number of characters appended, or -1 when memory runs out.
int kstring_printf(kstring* ks, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// ---- string_pool: strings carved from large blocks, released only all together -------------

struct string_pool_block {
  char* str;
  size_t used;
};

struct string_pool {
  size_t block_size;           // raised for good when a single string does not fit
  size_t nblocks;
  string_pool_block* blocks;   // strings are carved from the last one
};

// A pool with blocks of max(block_size, 1024) bytes and no block yet; null when memory runs out.
string_pool* string_pool_create(size_t block_size);
// A NUL-terminated copy of n bytes (a NUL among them ends the copy; zeros fill the rest), or null.
char* string_pool_ndup(string_pool* p, const char* s, size_t n);
void string_pool_destroy(string_pool* p);

// ---- Open-addressing map --------------------------------------------------------------------
//
// Keys are never removed. Bucket positions are part of the observable behaviour: the order in
// which sam_header_rebuild writes the line types is the order of their buckets, so the probe
// sequence and the in-place growth below must not change.

// 16-bit line type codes (first character × 256 + second) hash to themselves.
struct sam_header_int_key {
  using type = int32_t;
  static uint32_t hash(int32_t k) { return static_cast<uint32_t>(k); }
  static bool equal(int32_t a, int32_t b) { return a == b; }
};

// Names hash with X31 and compare as NUL-terminated strings; the map keeps the caller's
// pointer, so the name must outlive the map.
struct sam_header_str_key {
  using type = const char*;
  static uint32_t hash(const char* s) {
    uint32_t h = static_cast<unsigned char>(*s);
    if (h)
      for (++s; *s; ++s) h = (h << 5) - h + static_cast<unsigned char>(*s);
    return h;
  }
  static bool equal(const char* a, const char* b) { return std::strcmp(a, b) == 0; }
};

template <class KeyOps, class V>
struct sam_header_map {
  using key_type = typename KeyOps::type;
  uint32_t n_buckets;    // a power of two; 0 before the first key, then at least 4
  uint32_t size;         // number of keys
  uint32_t upper_bound;  // growth threshold
  uint32_t* flags;       // 2 bits per bucket: bit 1 empty, bit 0 moved (only while growing)
  key_type* keys;
  V* vals;
};

namespace sam_header_map_detail {
inline bool is_empty(const uint32_t* f, uint32_t i) { return (f[i >> 4] >> ((i & 15u) << 1)) & 2u; }
inline bool is_moved(const uint32_t* f, uint32_t i) { return (f[i >> 4] >> ((i & 15u) << 1)) & 1u; }
inline bool is_either(const uint32_t* f, uint32_t i) { return (f[i >> 4] >> ((i & 15u) << 1)) & 3u; }
inline void set_moved(uint32_t* f, uint32_t i) { f[i >> 4] |= 1u << ((i & 15u) << 1); }
inline void set_in_use(uint32_t* f, uint32_t i) { f[i >> 4] &= ~(2u << ((i & 15u) << 1)); }
inline size_t flag_words(uint32_t n) { return n < 16 ? 1 : n >> 4; }
}  // namespace sam_header_map_detail

// True when bucket i holds a key.
template <class K, class V>
inline bool sam_header_map_in_use(const sam_header_map<K, V>* h, uint32_t i) {
  return !sam_header_map_detail::is_either(h->flags, i);
}

// The bucket of `key`, or n_buckets when it is absent.
template <class K, class V>
uint32_t sam_header_map_get(const sam_header_map<K, V>* h, typename K::type key) {
  using namespace sam_header_map_detail;
  if (!h->n_buckets) return 0;
  uint32_t mask = h->n_buckets - 1, step = 0;
  uint32_t i = K::hash(key) & mask, last = i;
  while (!is_empty(h->flags, i) && (is_moved(h->flags, i) || !K::equal(h->keys[i], key))) {
    i = (i + (++step)) & mask;
    if (i == last) return h->n_buckets;
  }
  return is_either(h->flags, i) ? h->n_buckets : i;
}

// Grows the table to `new_n` buckets in place: keys are moved one by one into their buckets of
// the new size, a key still waiting in the bucket it lands on being swapped out and placed next.
template <class K, class V>
int sam_header_map_grow(sam_header_map<K, V>* h, uint32_t new_n) {
  using namespace sam_header_map_detail;
  using key_type = typename K::type;
  size_t words = flag_words(new_n);
  uint32_t* nf = static_cast<uint32_t*>(std::malloc(words * sizeof(uint32_t)));
  if (!nf) return -1;
  std::memset(nf, 0xaa, words * sizeof(uint32_t));  // every bucket empty
  if (h->n_buckets < new_n) {
    key_type* nk = static_cast<key_type*>(std::realloc(h->keys, new_n * sizeof(key_type)));
    if (!nk) { std::free(nf); return -1; }
    h->keys = nk;
    V* nv = static_cast<V*>(std::realloc(h->vals, new_n * sizeof(V)));
    if (!nv) { std::free(nf); return -1; }
    h->vals = nv;
  }
  uint32_t new_mask = new_n - 1;
  for (uint32_t j = 0; j != h->n_buckets; ++j) {
    if (is_either(h->flags, j)) continue;
    key_type key = h->keys[j];
    V val = h->vals[j];
    set_moved(h->flags, j);
    for (;;) {
      uint32_t step = 0, i = K::hash(key) & new_mask;
      while (!is_empty(nf, i)) i = (i + (++step)) & new_mask;
      set_in_use(nf, i);
      if (i < h->n_buckets && !is_either(h->flags, i)) {
        key_type tk = h->keys[i]; h->keys[i] = key; key = tk;
        V tv = h->vals[i]; h->vals[i] = val; val = tv;
        set_moved(h->flags, i);
      } else {
        h->keys[i] = key;
        h->vals[i] = val;
        break;
      }
    }
  }
  std::free(h->flags);
  h->flags = nf;
  h->n_buckets = new_n;
  h->upper_bound = static_cast<uint32_t>(h->n_buckets * 0.77 + 0.5);
  return 0;
}

// The bucket of `key`, inserting it when absent (*absent then 1, else 0); the caller sets the
// value. -1 when memory runs out.
template <class K, class V>
int64_t sam_header_map_put(sam_header_map<K, V>* h, typename K::type key, int* absent) {
  using namespace sam_header_map_detail;
  if (h->size >= h->upper_bound) {
    if (sam_header_map_grow(h, h->n_buckets ? h->n_buckets * 2 : 4) < 0) return -1;
  }
  uint32_t mask = h->n_buckets - 1, step = 0;
  uint32_t i = K::hash(key) & mask, last = i;
  while (!is_empty(h->flags, i) && !K::equal(h->keys[i], key)) {
    i = (i + (++step)) & mask;
    if (i == last) return -1;  // cannot happen below the growth threshold
  }
  *absent = is_empty(h->flags, i) ? 1 : 0;
  if (*absent) {
    h->keys[i] = key;
    set_in_use(h->flags, i);
    ++h->size;
  }
  return i;
}

template <class K, class V>
void sam_header_map_free(sam_header_map<K, V>* h) {
  std::free(h->flags);
  std::free(h->keys);
  std::free(h->vals);
  *h = sam_header_map<K, V>{};
}

// ---- The header model -----------------------------------------------------------------------

// One tag of a line: "XX:value", or the whole comment of a @CO line; text in the string pool.
struct sam_header_tag {
  sam_header_tag* next;
  char* str;
  int len;
};

// One header line. The lines of one type form a circular doubly linked list whose head the
// type map holds, so head->prev is the type's last line.
struct sam_header_line {
  sam_header_line* next;
  sam_header_line* prev;
  sam_header_tag* tag;  // first tag
  int order;            // 0 for the first line of its type, then last line's order + 1
};

struct sam_header_ref {
  char* name;             // own copy of SN, or null when the line has none
  uint32_t len;           // LN read in base 10; 0 when absent
  sam_header_line* line;
  sam_header_tag* tag;    // the line's first tag
};

struct sam_header_rg {
  char* name;             // own copy of ID, or null
  sam_header_line* line;
  sam_header_tag* tag;
  int name_len;
  int index;              // position among the @RG entries
};

using sam_header_type_map = sam_header_map<sam_header_int_key, sam_header_line*>;
using sam_header_name_map = sam_header_map<sam_header_str_key, int>;

struct sam_header {
  // What was parsed, then lines added later and the tag texts of sam_header_update (so the text
  // must be rebuilt before it is used after an update); always NUL-terminated.
  kstring text;
  sam_header_type_map types;  // type code → head line
  string_pool* str_pool;      // the texts of all tags
  cram_pool* line_pool;       // sam_header_line records
  cram_pool* tag_pool;        // sam_header_tag records
  int nref;
  int ref_alloc;
  sam_header_ref* ref;        // in line order
  sam_header_name_map ref_map;
  int nrg;
  int rg_alloc;
  sam_header_rg* rg;          // in line order
  sam_header_name_map rg_map;
  int ref_count;              // holders; sam_header_free releases at 0
};

// An empty header held once; null when memory runs out.
sam_header* sam_header_new();
// A new header from `len` bytes of text (0: NUL-terminated; a null text gives the empty header);
// null when the text is malformed (the message is printed) or memory runs out.
sam_header* sam_header_parse(const char* text, int len);
// Appends text and parses the appended lines; -1 on the first malformed line, whose
// predecessors stay added.
int sam_header_add_lines(sam_header* sh, const char* lines, int len);
// Adds one line of a two-character type with key/value pairs ended by a null key; the line's
// order among its type, or -1.
int sam_header_add(sam_header* sh, const char* type, ...);
// As sam_header_add, with the pairs given directly first and then those of `ap`, each sequence
// ended by a null key.
int sam_header_vadd(sam_header* sh, const char* type, va_list ap, ...);
// The @SQ line whose SN is `value` (type "SQ", key "SN"); null for any other kind of line.
sam_header_line* sam_header_find(sam_header* sh, const char* type, const char* key,
                                 const char* value);
// The line's first tag whose key is `key`. `prev` (when given) receives the tag before it, or,
// when no tag matches, the line's last tag (null for a line without tags).
sam_header_tag* sam_header_find_key(sam_header* sh, sam_header_line* line, const char* key,
                                    sam_header_tag** prev);
// Sets key/value pairs (ended by a null key) on a line, replacing a tag of the same key in place
// or appending a new one. The @SQ and @RG entries are not changed.
int sam_header_update(sam_header* sh, sam_header_line* line, ...);
sam_header_rg* sam_header_find_rg(sam_header* sh, const char* name);
// Regenerates the text from the model: the first @HD line, then every other type in map bucket
// order, each type's lines in order. -1 (old text kept) when memory runs out.
int sam_header_rebuild(sam_header* sh);
int sam_header_length(sam_header* sh);
char* sam_header_text(sam_header* sh);
// Drops one holder; the last releases everything. Null is ignored.
void sam_header_free(sam_header* sh);
