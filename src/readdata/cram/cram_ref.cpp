#include "readdata/cram/cram_ref.h"

#include <pthread.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/threadstart.h"
#include "readdata/cram/cram_fd.h"
#include "readdata/cram/sam_header.h"
#include "readdata/cramrefcache.h"
#include "readdata/md5digest.h"

// ---- Reference table ------------------------------------------------------------------------

cram_refs* cram_refs_create() {
  return static_cast<cram_refs*>(std::calloc(1, sizeof(cram_refs)));
}

static void refs_clear(cram_refs* r) {
  for (int i = 0; i < r->nref; i++) {
    if (r->entries[i]) std::free(r->entries[i]->name);
    std::free(r->entries[i]);
  }
  std::free(r->entries);
  r->entries = nullptr;
  r->nref = 0;
}

void cram_refs_free(cram_refs* r) {
  if (!r) return;
  refs_clear(r);
  std::free(r);
}

int cram_refs_from_header(cram_refs* r, cram_fd*, sam_header* h) {
  refs_clear(r);
  if (!h || h->nref <= 0) return 0;
  r->entries = static_cast<cram_ref_entry**>(std::calloc(h->nref, sizeof(cram_ref_entry*)));
  if (!r->entries) return -1;
  r->nref = h->nref;
  for (int i = 0; i < h->nref; i++) {
    cram_ref_entry* e = static_cast<cram_ref_entry*>(std::calloc(1, sizeof(cram_ref_entry)));
    if (!e) return -1;
    r->entries[i] = e;
    e->name = strdup(h->ref[i].name ? h->ref[i].name : "");
    if (!e->name) return -1;
    e->length = h->ref[i].len;
  }
  return 0;
}

int cram_set_header(cram_fd* fd, sam_header* h) {
  if (fd->header != h) sam_header_free(fd->header);
  fd->header = h;
  if (!fd->refs && !(fd->refs = cram_refs_create())) return -1;
  if (cram_refs_from_header(fd->refs, fd, h) < 0) {
    refs_clear(fd->refs);
    return -1;
  }
  return 0;
}

// ---- Fetching -------------------------------------------------------------------------------

char* cram_fetch_ref(cram_fd* fd, CramRef* provider, int id, int start, int end) {
  cram_refs* r = fd->refs;
  if (id < 0 || !r || id >= r->nref || !r->entries || !r->entries[id]) return nullptr;
  // The library's block and slice fields hold plain char pointers; the bases stay read-only.
  return const_cast<char*>(
      cram_ref_get(provider ? provider : r->provider, r->entries[id]->name, start, end));
}

void cram_release_ref(cram_fd* fd, CramRef* provider, const char* bases) {
  if (!bases) return;
  cram_ref_release(provider ? provider : (fd->refs ? fd->refs->provider : nullptr), bases);
}

// ---- M5 tags --------------------------------------------------------------------------------

namespace {

constexpr int kM5Threads = 16;
// The bases are hashed in spans so that the provider never holds a whole chromosome.
constexpr int kM5Span = 4194304;

struct cram_m5_item {
  cram_fd* fd;
  sam_header* h;
  char digest[33];
  int index;                 // reference of the header
  int status;                // 0 not computed, 1 computed, -1 failed
  std::exception_ptr error;  // an exception of the provider, raised again on the writing thread
};

struct cram_m5_thread {
  pthread_t thread;
  cram_m5_item* items;
  int first, end;    // references [first, end) of the header
  CramRef* provider;  // own clone, or null for an empty group
};

struct CloneFree {
  void operator()(CramRef* r) const { cram_ref_free(r); }
};

sam_header_line* sq_line(sam_header* h, int i) {
  const char* name = h->ref[i].name;
  return name ? sam_header_find(h, "SQ", "SN", name) : nullptr;
}

// The MD5 of reference i as 32 lowercase hexadecimal digits; 0, or -1 when the bases cannot be
// read. `provider` null means the handle's own.
int ref_md5(cram_fd* fd, CramRef* provider, int i, char digest[33]) {
  const cram_ref_entry* e = fd->refs->entries[i];
  CramRef* p = provider ? provider : fd->refs->provider;
  if (!p) throw std::runtime_error("CramRef: missing reference");
  // The provider serves no more than the contig holds; hashing the header's length over a
  // shorter contig would read past the bases it hands out.
  int64_t held = cram_ref_length(p, e->name);
  if (held >= 0 && held < e->length) {
    std::fprintf(stderr, "Reference %s holds %lld bases, fewer than the header's %lld\n", e->name,
                 static_cast<long long>(held), static_cast<long long>(e->length));
    return -1;
  }
  if (e->length > INT32_MAX) {
    std::fprintf(stderr, "Reference %s is too long for CRAM\n", e->name);
    return -1;
  }

  Md5 md5;
  const int len = static_cast<int>(e->length);
  for (int first = 1; first <= len;) {
    int last = len - first < kM5Span ? len : first + kM5Span - 1;
    char* bases = cram_fetch_ref(fd, p, i, first, last);
    if (!bases) return -1;
    md5.update(bases, static_cast<size_t>(last - first + 1));
    cram_release_ref(fd, p, bases);
    first = last + 1;
  }
  unsigned char md[16];
  md5.finish(md);
  std::memcpy(digest, md5HexOf(md).c_str(), 33);
  return 0;
}

// One thread's group of references, each through the thread's own provider clone.
void* cram_m5_worker(void* arg) {
  cram_m5_thread* t = static_cast<cram_m5_thread*>(arg);
  for (int i = t->first; i < t->end; i++) {
    cram_m5_item* item = &t->items[i];
    sam_header_line* line = sq_line(item->h, i);
    if (!line || sam_header_find_key(item->h, line, "M5", nullptr)) continue;
    item->status = 0;
    try {
      item->status = ref_md5(item->fd, t->provider, i, item->digest) == 0 ? 1 : -1;
    } catch (...) {
      item->status = -1;
      item->error = std::current_exception();
    }
  }
  return nullptr;
}

// Finishes reference `item` on the writing thread, in header order.
int cram_update_m5_tag(cram_fd* fd, sam_header* h, cram_m5_item* item) {
  if (item->error) std::rethrow_exception(item->error);
  sam_header_line* line = sq_line(h, item->index);
  if (!line) return -1;
  if (sam_header_find_key(h, line, "M5", nullptr)) return 0;
  if (item->status == 0) item->status = ref_md5(fd, nullptr, item->index, item->digest) == 0 ? 1 : -1;
  if (item->status != 1) return -1;
  return sam_header_update(h, line, "M5", item->digest, nullptr) < 0 ? -1 : 0;
}

}  // namespace

int cram_add_m5_tags(cram_fd* fd, sam_header* h) {
  if (!fd->refs || fd->no_ref) return 0;
  if (!h || h->nref <= 0) return 0;  // nothing to tag
  cram_refs* r = fd->refs;
  if (!r->entries) return -1;
  const int n = h->nref;

  std::vector<cram_m5_item> items(static_cast<size_t>(n));
  int64_t total = 0;
  for (int i = 0; i < n; i++) {
    if (i >= r->nref || !r->entries[i]) return -1;
    items[i].fd = fd;
    items[i].h = h;
    items[i].digest[0] = 0;
    items[i].index = i;
    items[i].status = 0;
    total += r->entries[i]->length;
  }

  // Groups of about equal length, so that one long chromosome does not wait behind many short
  // contigs. References left over once 16 groups are closed are done on this thread.
  cram_m5_thread threads[kM5Threads] = {};
  std::unique_ptr<CramRef, CloneFree> clones[kM5Threads];
  const int64_t target = std::max<int64_t>(total / kM5Threads, 1);
  int closed = 0, first = 0, i = 0;
  for (int64_t sum = 0; i < n && closed < kM5Threads; i++) {
    sum += r->entries[i]->length;
    if (sum >= target) {
      threads[closed].first = first;
      threads[closed].end = i + 1;
      closed++;
      first = i + 1;
      sum = 0;
    }
  }
  int groups = closed;
  if (closed < kM5Threads && first < n) {
    threads[closed].first = first;
    threads[closed].end = n;
    groups++;
  }
  for (int k = 0; k < groups; k++) {
    clones[k].reset(cram_ref_clone(r->provider));
    threads[k].provider = clones[k].get();
  }

  // One thread per group. A thread that cannot start ends the run (ThreadStartError) once the
  // threads already started are joined: they work on this frame's items.
  int started = 0;
  std::exception_ptr startFailure;
  for (int k = 0; k < groups; k++) {
    threads[k].items = items.data();
    try {
      threadstart::create(&threads[k].thread, cram_m5_worker, &threads[k]);
    } catch (...) {
      startFailure = std::current_exception();
      break;
    }
    started++;
  }
  int joinFailure = 0;
  for (int k = 0; k < started; k++) {
    int rc = pthread_join(threads[k].thread, nullptr);
    if (rc != 0 && !joinFailure) joinFailure = rc;
  }
  if (startFailure) std::rethrow_exception(startFailure);
  if (joinFailure) throw std::system_error(joinFailure, std::generic_category(), "CRAM checksum thread");

  for (int k = 0; k < n; k++)
    if (cram_update_m5_tag(fd, h, &items[k]) < 0) return -1;
  return 0;
}
