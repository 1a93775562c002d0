#include "readdata/iohandle.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "base/outputform.h"
#include "base/runoutputs.h"
#include "base/sysutils.h"
#include "readdata/bgzfhandle.h"

const char* IOHandle::errorString() { return strerror(errorCode); }

namespace {

// A file read under another name than *.gz is still bgzip-compressed when it starts so.
bool hasGzipMagic(const char* path) {
  int fd = ::open(path, O_RDONLY);
  if (fd < 0) return false;
  unsigned char magic[2] = {0, 0};
  bool gz = ::read(fd, magic, 2) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
  closeInputDescriptor(fd, path);
  return gz;
}

// A file read is opened as BGZF when it starts so, and, as it always was, when its name ends in
// exactly ".gz" or ".bgz"; a plain file under another spelling (".GZ") stays readable as text.
bool namedGzForReading(const char* path) {
  const char* base = strrchr(path, '/');
  base = base ? base + 1 : path;
  const char* dot = strrchr(base, '.');
  return dot && (strcmp(dot + 1, "gz") == 0 || strcmp(dot + 1, "bgz") == 0);
}

}  // namespace

bool IOHandle::namesCompressed(const char* path) { return outputform::of(path) == outputform::kBgzf; }

IOHandle* IOHandle::create(const char* path, const char* mode) {
  IOHandle* h = nullptr;
  if (mode[0] != 'r' && strcmp(path, "-") == 0) {
    // A copy of the descriptor, so that deleting the handle leaves standard output open (see
    // closeChecked); whatever stdio holds goes out first.
    fflush(stdout);
    const int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) h = new POSIXIOHandle(fd, true);
  } else if (mode[0] == 'r' ? namedGzForReading(path) || hasGzipMagic(path) : namesCompressed(path)) {
    BGZFHandle proto;
    std::unique_ptr<IOHandle> opened(proto.open(path, mode));
    // Every compressed input is opened here (BAM inputs in BAMImpl::open), so a file cut short
    // is refused before a byte of it is taken as data.
    if (opened && mode[0] == 'r') static_cast<BGZFHandle*>(opened.get())->requireEndBlock(path);
    h = opened.release();
  } else {
    POSIXIOHandle proto(-1, false);
    h = proto.open(path, mode);
  }
  if (!h) fprintf(stderr, "Failed to open %s: %s\n", runoutputs::finalName(path).c_str(), strerror(errno));
  return h;
}

ssize_t IOHandle::vprintf(const char* format, va_list args) {
  char local[1024];
  va_list again;
  va_copy(again, args);
  int len = vsnprintf(local, sizeof local, format, args);
  if (len < 0) {
    va_end(again);
    return -1;
  }
  if (len < static_cast<int>(sizeof local)) {
    va_end(again);
    return write(local, len);
  }
  std::unique_ptr<char[]> heap(new char[static_cast<size_t>(len) + 1]);
  vsnprintf(heap.get(), static_cast<size_t>(len) + 1, format, again);
  va_end(again);
  return write(heap.get(), len);
}

POSIXIOHandle::POSIXIOHandle(int fd_, bool write)
    : fd(fd_), pos(0), size(-1), cur(nullptr), bufSize(kBufferSize), avail(0) {
  rw_mode = write;
  if (fd < 0) return;
  // A writer never seeks: it may share an offset with others (standard output), which must
  // stay where it is.
  if (!write) {
    size = lseek(fd, 0, SEEK_END);
    if (size >= 0) lseek(fd, 0, SEEK_SET);
  }
  buffer.reset(new char[kBufferSize]);
  cur = buffer.get();
  avail = write ? kBufferSize : 0;
}

POSIXIOHandle::~POSIXIOHandle() {
  if (fd < 0) return;
  if (rw_mode) flush();  // a failure can only be recorded here; callers close first
  if (shared) return;
  if (readPath.empty()) ::close(fd);
  else closeInputDescriptor(fd, readPath);
}

int POSIXIOHandle::close() {
  if (fd < 0) return 0;
  int rc = rw_mode ? flush() : 0;
  if (!shared && ::close(fd) != 0 && rc == 0) {
    errorCode = errno;
    rc = -1;
  }
  fd = -1;
  return rc;
}

int POSIXIOHandle::fill() {
  assert(!rw_mode);
  ssize_t r;
  do {
    r = shared ? pread(fd, buffer.get(), bufSize, pos) : ::read(fd, buffer.get(), bufSize);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    errorCode = errno;
    return -1;
  }
  avail = static_cast<int>(r);
  pos += r;
  cur = buffer.get();
  return 0;
}

ssize_t POSIXIOHandle::read(void* buf, size_t n) {
  if (fd < 0 || rw_mode) {
    errorCode = EBADF;
    return -1;
  }
  char* out = static_cast<char*>(buf);
  size_t done = 0;
  while (done < n) {
    if (avail == 0) {
      if (fill() < 0) return -1;
      if (avail == 0) return done;
    }
    size_t k = std::min(static_cast<size_t>(avail), n - done);
    memcpy(out + done, cur, k);
    cur += k;
    avail -= static_cast<int>(k);
    done += k;
  }
  return n;
}

ssize_t POSIXIOHandle::read_until(void* buf, size_t n, char delim) {
  if (fd < 0 || rw_mode) {
    errorCode = EBADF;
    return -1;
  }
  char* out = static_cast<char*>(buf);
  size_t done = 0;
  while (done < n) {
    if (avail == 0) {
      if (fill() < 0) return -1;
      if (avail == 0) return done;
    }
    size_t k = std::min(static_cast<size_t>(avail), n - done);
    const void* hit = memchr(cur, delim, k);
    if (hit) k = static_cast<const char*>(hit) - cur + 1;
    memcpy(out + done, cur, k);
    cur += k;
    avail -= static_cast<int>(k);
    done += k;
    if (hit) return done;
  }
  return done;
}

ssize_t POSIXIOHandle::write(const void* buf, size_t n) {
  if (fd < 0 || !rw_mode) {
    errorCode = EBADF;
    return -1;
  }
  const char* in = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < n) {
    // A full buffer waits for more data or an explicit flush.
    if (avail == 0 && flush() < 0) return -1;
    size_t k = std::min(static_cast<size_t>(avail), n - done);
    memcpy(cur, in + done, k);
    cur += k;
    avail -= static_cast<int>(k);
    done += k;
  }
  return n;
}

int POSIXIOHandle::flush() {
  if (fd < 0 || !rw_mode) {
    errorCode = EBADF;
    return -1;
  }
  const char* p = buffer.get();
  size_t left = bufSize - avail;
  while (left > 0) {
    ssize_t r = shared ? pwrite(fd, p, left, pos) : ::write(fd, p, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // A write that makes no progress would otherwise spin forever.
      errorCode = r < 0 ? errno : EIO;
      return -1;
    }
    p += r;
    left -= r;
    pos += r;
  }
  cur = buffer.get();
  avail = bufSize;
  return 0;
}

off_t POSIXIOHandle::seek(off_t offset, int whence) {
  if (fd < 0) {
    errorCode = EBADF;
    return -1;
  }
  // A writer counts the bytes it wrote, on a pipe too.
  if (rw_mode && offset == 0 && whence == SEEK_CUR) return pos + (bufSize - avail);
  if (rw_mode || size < 0) {
    errorCode = EBADF;
    return -1;
  }
  if (offset == 0 && whence == SEEK_CUR) return pos - avail;
  int64_t target = offset;
  if (whence == SEEK_CUR)
    target += pos - avail;
  else if (whence == SEEK_END)
    target += size;
  if (target < 0 || target > size) {
    errorCode = EINVAL;
    return -1;
  }
  int64_t bufStart = pos - ((cur - buffer.get()) + avail);
  if (target >= bufStart && target < pos) {
    cur = buffer.get() + (target - bufStart);
    avail = static_cast<int>(pos - target);
    return target;
  }
  cur = buffer.get();
  avail = 0;
  if (!shared && target != pos && lseek(fd, target, SEEK_SET) < 0) {
    errorCode = errno;
    return -1;
  }
  pos = target;
  return target;
}

IOHandle* POSIXIOHandle::clone() {
  if (fd < 0 || rw_mode) {
    errorCode = EBADF;
    return nullptr;
  }
  // Built without a descriptor first so that the constructor's size probe does not move the
  // shared descriptor's offset.
  POSIXIOHandle* c = new POSIXIOHandle(-1, false);
  c->fd = fd;
  c->shared = 1;
  c->buffer.reset(new char[kBufferSize]);
  c->cur = c->buffer.get();
  c->avail = 0;
  c->pos = pos - avail;
  c->size = size;
  return c;
}

IOHandle* POSIXIOHandle::open(const char* path, const char* mode) {
  bool reading = mode[0] == 'r';
  int f = reading ? ::open(path, O_RDONLY) : ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (f < 0) return nullptr;
  POSIXIOHandle* h = new POSIXIOHandle(f, !reading);
  if (reading) h->readPath = path;
  return h;
}

int POSIXIOHandle::copyRange(IOHandle* src, off_t begin, off_t end, BlockMap*) {
  POSIXIOHandle* from = dynamic_cast<POSIXIOHandle*>(src);
  if (!from) {
    errorCode = EINVAL;
    return -1;
  }
  from->seek(begin, SEEK_SET);
  char chunk[1024];
  for (off_t at = begin; at < end;) {
    size_t want = static_cast<size_t>(std::min<off_t>(end - at, sizeof chunk));
    ssize_t got = from->read(chunk, want);
    if (got < 0) return -2;
    if (got == 0) return 0;
    if (write(chunk, got) < 0) return -3;
    at += got;
  }
  return 0;
}
