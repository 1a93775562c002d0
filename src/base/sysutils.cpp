#include "base/sysutils.h"

#include <cpuid.h>
#include <cxxabi.h>
#include <errno.h>
#include <execinfo.h>
#include <malloc.h>
#include <signal.h>
#include <unwind.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <typeinfo>
#include <vector>

#include "base/crashcleanup.h"

// ---------------------------------------------------------------------------------------------
// Crash handlers

namespace {

// What a crash raises, or a kill sends to look like one: the handlers take back the run's
// unfinished files (crashcleanup) before the process ends by the signal.
const int kCrashSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

// The action each crash signal had before the handlers were installed: the default, or a handler
// of a sanitizer's, which then reports the crash as it would have.
struct sigaction previousAction[NSIG];

// Ends the process by `signal` once the unfinished files are gone: with the action the signal
// had before (the default: the status is the signal's own), raised again, as the handler returns,
// while it is blocked.
void endByCrashSignal(int signal) {
  crashcleanup::removeFromHandler();
  struct sigaction& previous = previousAction[signal];
  // An ignored signal would let a fault return to the faulting instruction for ever.
  if (previous.sa_handler == SIG_IGN) previous.sa_handler = SIG_DFL;
  sigaction(signal, &previous, nullptr);
  raise(signal);
}

void crashSignalHandler(int signal) { endByCrashSignal(signal); }

struct Frames {
  void** at;
  int count;
  int room;
};

_Unwind_Reason_Code noteFrame(struct _Unwind_Context* context, void* arg) {
  Frames* frames = static_cast<Frames*>(arg);
  const uintptr_t ip = _Unwind_GetIP(context);
  if (ip == 0 || frames->count == frames->room) return _URC_END_OF_STACK;
  frames->at[frames->count++] = reinterpret_cast<void*>(ip);
  return _URC_NO_REASON;
}

// The return addresses of the calling stack, through the unwinder linked into the program:
// backtrace() would load the shared one by name at its first call, at every start (it allocates
// as it loads, which an abort from inside a corrupted malloc cannot afford).
int stackFrames(void** at, int room) {
  Frames frames{at, 0, room};
  _Unwind_Backtrace(noteFrame, &frames);
  return frames.count;
}

}  // namespace

void abortBacktraceHandler(int signal) {
  void* frames[256];
  int count = stackFrames(frames, 256);
  if (count > 0) {
    static const char kHeader[] = "Backtrace:\n";
    // write(2) rather than stdio: this runs in a signal handler.
    ssize_t ignored = write(STDERR_FILENO, kHeader, sizeof(kHeader) - 1);
    (void)ignored;
    backtrace_symbols_fd(frames, count, STDERR_FILENO);
  }
  // abort() re-raises by itself once the handler returns, but a SIGABRT sent from outside
  // would otherwise be swallowed and the process would run on.
  endByCrashSignal(signal);
}

void uncaughtExceptionHandler() {
  if (std::exception_ptr current = std::current_exception()) {
    // Taken before the rethrow below, while the uncaught exception is the current one.
    const std::type_info* type = abi::__cxa_current_exception_type();
    std::string message;
    try {
      std::rethrow_exception(current);
    } catch (const std::system_error& e) {
      message = e.what();
      if (message.empty()) message = e.code().category().message(e.code().value());
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }

    const char* stored = type ? type->name() : "";
    if (*stored == '*') ++stored;
    int status = 0;
    char* demangled = abi::__cxa_demangle(stored, nullptr, nullptr, &status);
    const char* name = (status == 0 && demangled) ? demangled : stored;
    fprintf(stderr, "Uncaught exception \"%s\": %s\n", name, message.c_str());
    free(demangled);
  }
  abort();
}

void installCrashHandlers() {
  for (int sig : kCrashSignals) {
    struct sigaction action = {};
    if (sigaction(sig, nullptr, &action) != 0) continue;
    // Installed again (a test does): the action before the first stays the one to end with.
    if (action.sa_handler == abortBacktraceHandler || action.sa_handler == crashSignalHandler) continue;
    previousAction[sig] = action;
    action = {};
    action.sa_handler = sig == SIGABRT ? abortBacktraceHandler : crashSignalHandler;
    sigemptyset(&action.sa_mask);
    // On the thread's signal stack (threadstart): a stack overflow leaves none on its own.
    action.sa_flags = SA_ONSTACK;
    sigaction(sig, &action, nullptr);
  }
  std::set_terminate(uncaughtExceptionHandler);
}

namespace {
// The open-file limit the process was started with, kept for the commands it starts.
struct rlimit startOpenFileLimit;
bool startOpenFileLimitKnown = false;
}  // namespace

void settleAllocator() {
  // The largest values glibc moves to by itself (twice the 32 MB ceiling of its mapping
  // threshold for the trim); set, they also end its adjusting.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

void raiseOpenFileLimit() {
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (!startOpenFileLimitKnown) {
    startOpenFileLimit = lim;
    startOpenFileLimitKnown = true;
  }
  if (lim.rlim_cur == lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  // Refused (a hard limit above what the kernel allows): the soft limit stays as it was, and
  // whatever needs more says so when it counts its files.
  setrlimit(RLIMIT_NOFILE, &lim);
}

void restoreStartOpenFileLimit() {
  if (startOpenFileLimitKnown) setrlimit(RLIMIT_NOFILE, &startOpenFileLimit);
}

std::string fileErrorText(int err) {
  std::string text = std::strerror(err);
  if (err != EMFILE && err != ENFILE) return text;
  struct rlimit lim;
  std::string limit = "open-file limit";
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) limit += " of " + std::to_string(lim.rlim_cur);
  if (err == EMFILE) {
    return text + ": the run holds as many files open as its " + limit + " allows; raise the limit (ulimit -n) and run again";
  }
  return text + ": the system holds as many files open as it allows; close other programs' files or raise the "
         "system's limit (sysctl fs.file-max) and run again (the run's own " + limit + " is raised with ulimit -n)";
}

// ---------------------------------------------------------------------------------------------
// System figures

namespace {

// Appends formatted text to a fixed buffer, never beyond its end.
struct TextBuffer {
  char* data;
  size_t size;
  size_t used = 0;

  void append(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (used + 1 >= size) return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(data + used, size - used, format, args);
    va_end(args);
    if (n > 0) used = std::min(size - 1, used + static_cast<size_t>(n));
  }
  size_t remaining() const { return size - used; }
  void truncate(size_t length) {
    used = length;
    data[used] = '\0';
  }
};

void describeSystem(char* buffer, size_t size) {
  TextBuffer text{buffer, size};
  buffer[0] = '\0';

  struct utsname name;
  if (uname(&name) == 0) text.append("os version: %s %s\n", name.sysname, name.release);

  unsigned int eax, ebx, ecx, edx;
  __cpuid(0, eax, ebx, ecx, edx);
  unsigned int maxLeaf = eax;
  char vendor[13];
  memcpy(vendor, &ebx, 4);
  memcpy(vendor + 4, &edx, 4);
  memcpy(vendor + 8, &ecx, 4);
  vendor[12] = '\0';
  text.append("cpu vendor: %s\n", vendor);
  if (maxLeaf == 0) return;

  __cpuid(1, eax, ebx, ecx, edx);
  text.append(" signature: %08x\n", eax);
  text.append("  features: %08x %08x\n", edx, ecx);

  if (maxLeaf < 7) return;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  text.append("  extended: %08x %08x\n", ebx, ecx);

  __cpuid(0x80000000u, eax, ebx, ecx, edx);
  unsigned int maxExtended = eax;
  if (maxExtended <= 0x80000000u) return;
  __cpuid(0x80000001u, eax, ebx, ecx, edx);
  text.append("  amd bits: %08x %08x\n", edx, ecx);

  if (maxExtended <= 0x80000003u) return;
  size_t beforeBrand = text.used;
  text.append("     brand: ");
  if (text.remaining() < 50) {
    text.truncate(beforeBrand);
    return;
  }
  unsigned int brand[12];
  for (unsigned int i = 0; i < 3; ++i) {
    __cpuid(0x80000002u + i, brand[4 * i], brand[4 * i + 1], brand[4 * i + 2], brand[4 * i + 3]);
  }
  char brandText[49];
  memcpy(brandText, brand, 48);
  brandText[48] = '\0';
  text.append("%s\n", brandText);
}

}  // namespace

const char* systemDescription() {
  static char buffer[1024];
  static const bool built = (describeSystem(buffer, sizeof(buffer)), true);
  (void)built;
  return buffer;
}

int64_t fileSize(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  return st.st_size;
}

int onlineProcessors() {
  static const int count = std::max(1, get_nprocs());
  return count;
}

double wallSeconds() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec + tv.tv_usec * 1e-06;
}

int64_t peakResidentBytes() {
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<int64_t>(usage.ru_maxrss) * 1024;
}

// ---------------------------------------------------------------------------------------------
// Positional-read streams

namespace {

struct PreadCookie {
  int fd;              // not owned: it belongs to the stream the cookie was made from
  int bufferSize;
  char* buffer;        // owned; handed to the stream as its buffer
  int64_t position;    // this stream's own read position
  int64_t fileSize;    // at creation; bounds the seeks
};

ssize_t preadRead(void* cookie, char* buf, size_t size) {
  PreadCookie* c = static_cast<PreadCookie*>(cookie);
  ssize_t n = pread(c->fd, buf, size, c->position);
  if (n > 0) c->position += n;
  return n;
}

template <class Cookie>
int preadSeek(void* cookie, off64_t* offset, int whence) {
  Cookie* c = static_cast<Cookie*>(cookie);
  int64_t base;
  switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = c->position; break;
    case SEEK_END: base = c->fileSize; break;
    default: errno = EINVAL; return -1;
  }
  int64_t target;
  if (__builtin_add_overflow(base, static_cast<int64_t>(*offset), &target) || target < 0 ||
      target > c->fileSize) {
    errno = EINVAL;
    return -1;
  }
  c->position = target;
  *offset = target;
  return 0;
}

int preadClose(void* cookie) {
  PreadCookie* c = static_cast<PreadCookie*>(cookie);
  delete[] c->buffer;
  delete c;
  return 0;
}

// A window stream's cookie: the stretch of the file it read last (its window), beneath the
// stream's own small buffer. stdio empties that buffer at every seek, even to bytes it holds; the
// window is what spares reading them from the file again.
struct WindowCookie {
  int fd;                          // not owned
  int64_t position;                // this stream's own read position
  int64_t fileSize;                // at creation; bounds the seeks
  std::unique_ptr<char[]> window;  // `capacity` bytes, of which `windowLength` were read
  size_t capacity;
  int64_t windowStart;             // the file offset of window[0]
  size_t windowLength;
  std::unique_ptr<char[]> buffer;  // the stream's buffer
};

// What a refill reads after a jump, a page: a reading elsewhere in a file mostly needs a few
// headers there, or reads on and soon doubles its fills.
constexpr size_t kFirstFill = 4096;

// Gives what the window holds at the stream's position, at most `size` bytes: stdio asks again for
// the rest, so that a stdio buffer filled after a seek near the window's end reads no more of the
// file than the reading there takes.
ssize_t windowRead(void* cookie, char* buf, size_t size) {
  WindowCookie* c = static_cast<WindowCookie*>(cookie);
  const int64_t at = c->position;
  // stdio asks again at the end after every seek there.
  if (at >= c->fileSize || size == 0) return 0;
  int64_t windowEnd = c->windowStart + static_cast<int64_t>(c->windowLength);
  if (at < c->windowStart || at >= windowEnd) {
    // Reading on from the window's end doubles the fill, up to the whole window; a read
    // elsewhere starts small again.
    size_t fill = c->windowLength > 0 && at == windowEnd ? 2 * c->windowLength : kFirstFill;
    fill = std::min(c->capacity, std::max(fill, size));
    ssize_t n;
    do n = pread(c->fd, c->window.get(), fill, at);
    while (n < 0 && errno == EINTR);
    c->windowStart = at;
    c->windowLength = n > 0 ? static_cast<size_t>(n) : 0;
    if (n <= 0) return n;
    windowEnd = at + n;
  }
  const size_t n = std::min(size, static_cast<size_t>(windowEnd - at));
  std::memcpy(buf, c->window.get() + (at - c->windowStart), n);
  c->position += static_cast<int64_t>(n);
  return static_cast<ssize_t>(n);
}

int windowClose(void* cookie) {
  delete static_cast<WindowCookie*>(cookie);
  return 0;
}

// The size of the regular file open on `fd`; -1 with errno set otherwise (ESPIPE for one that is
// not a regular file).
int64_t regularFileSize(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = ESPIPE;
    return -1;
  }
  return st.st_size;
}

// A read-only stream over `cookie`, whose close callback owns it from then on, with the stream's
// buffer `buffer` of `size` bytes, which that callback frees too. Null when it cannot be made.
template <class Cookie>
FILE* openCookieStream(std::unique_ptr<Cookie>& cookie, cookie_read_function_t* read, cookie_close_function_t* close,
                       char* buffer, int size) {
  cookie_io_functions_t functions{};
  functions.read = read;
  functions.write = nullptr;
  functions.seek = preadSeek<Cookie>;
  functions.close = close;
  FILE* stream = fopencookie(cookie.get(), "r", functions);
  if (!stream) return nullptr;
  cookie.release();
  // setvbuf rather than its BSD shorthand setbuffer, whose AddressSanitizer interceptor
  // assumes a buffer of BUFSIZ bytes and reports smaller ones as overflows.
  setvbuf(stream, buffer, _IOFBF, size);
  return stream;
}

}  // namespace

std::string realPathOr(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string s(real);
  free(real);
  return s;
}

size_t preadFull(int fd, void* buf, size_t n, int64_t offset) {
  size_t got = 0;
  while (got < n) {
    errno = 0;
    const ssize_t r =
        pread(fd, static_cast<char*>(buf) + got, n - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

FILE* openPreadFile(FILE* f, int bufferSize) {
  if (bufferSize < 0) {
    errno = EINVAL;
    return nullptr;
  }
  int fd = fileno(f);
  if (fd < 0) return nullptr;
  const int64_t fileSize = regularFileSize(fd);
  if (fileSize < 0) return nullptr;

  int size = bufferSize ? bufferSize : 65536;
  std::unique_ptr<char[]> buffer(new char[size]);
  std::unique_ptr<PreadCookie> cookie(new PreadCookie{fd, size, buffer.get(), 0, fileSize});
  FILE* stream = openCookieStream(cookie, preadRead, preadClose, buffer.get(), size);
  if (stream) buffer.release();
  return stream;
}

FILE* openWindowFile(int fd, int windowSize, int bufferSize) {
  if (windowSize <= 0 || bufferSize <= 0) {
    errno = EINVAL;
    return nullptr;
  }
  const int64_t fileSize = regularFileSize(fd);
  if (fileSize < 0) return nullptr;
  // Not zeroed: the window is only ever read where it was filled.
  std::unique_ptr<WindowCookie> cookie(new WindowCookie{fd, 0, fileSize, std::unique_ptr<char[]>(new char[windowSize]),
                                                        size_t(windowSize), 0, 0,
                                                        std::unique_ptr<char[]>(new char[bufferSize])});
  char* buffer = cookie->buffer.get();
  return openCookieStream(cookie, windowRead, windowClose, buffer, bufferSize);
}

FILE* openLookupFile(int fd, int blockSize) {
  // stdio fills the buffer, whole, at every seek: headers are tens of bytes, and a larger buffer
  // would only copy more of the window at each look.
  return openWindowFile(fd, blockSize, 512);
}

// ---------------------------------------------------------------------------------------------
// Strings
//
// An empty separator would match everywhere without advancing; it is treated as absent, so
// the whole text is one piece.

void splitString(const char* text, const char* sep, std::vector<std::string>* out) {
  size_t sepLength = strlen(sep);
  const char* piece = text;
  if (sepLength > 0) {
    while (const char* hit = strstr(piece, sep)) {
      out->emplace_back(piece, hit - piece);
      piece = hit + sepLength;
    }
  }
  if (*piece) out->emplace_back(piece);
}

void splitInPlace(char* text, const char* sep, std::vector<char*>* out) {
  size_t sepLength = strlen(sep);
  char* piece = text;
  if (sepLength > 0) {
    while (char* hit = strstr(piece, sep)) {
      *hit = '\0';
      out->push_back(piece);
      piece = hit + sepLength;
    }
  }
  if (*piece) out->push_back(piece);
}

void splitAtFirst(const char* text, const char* sep, std::string* before, std::string* after) {
  const char* hit = *sep ? strstr(text, sep) : nullptr;
  if (!hit) {
    before->assign(text);
    after->clear();
    return;
  }
  before->assign(text, hit - text);
  after->assign(hit + strlen(sep));
}

void parseKeyValueList(const char* text, const char* itemSep, const char* kvSep,
                       std::map<std::string, std::string>* out) {
  std::vector<std::string> items;
  splitString(text, itemSep, &items);
  std::string key, value;
  for (const std::string& item : items) {
    splitAtFirst(item.c_str(), kvSep, &key, &value);
    (*out)[key] = value;
  }
}

std::map<std::string, std::string> addSettingList(const std::string& what, const char* text,
                                                  std::map<std::string, std::string>* given,
                                                  bool (*same)(const std::string& key, const std::string& a,
                                                               const std::string& b)) {
  std::vector<std::string> items;
  splitString(text, ",", &items);
  std::map<std::string, std::string> settings;
  std::string key, value;
  for (const std::string& item : items) {
    splitAtFirst(item.c_str(), "=", &key, &value);
    const auto [before, fresh] = given->emplace(key, value);
    if (!fresh && !same(key, before->second, value)) {
      const auto written = [&key](const std::string& v) { return v.empty() ? key : key + "=" + v; };
      throw std::invalid_argument(what + " gives " + key + " twice, as " + written(before->second) + " and as " +
                                  written(value) + ": a setting takes one value; give it once");
    }
    // The value in its last words, as the settings were always read.
    before->second = value;
    settings[key] = value;
  }
  return settings;
}

FILE* openOutputFile(const std::string& path, const char* mode) {
  return path == "-" ? stdout : fopen(path.c_str(), mode);
}

bool closeChecked(FILE* f) {
  const bool writeFailed = ferror(f) != 0;
  const bool closeFailed = f == stdout ? fflush(f) != 0 : fclose(f) != 0;
  if (writeFailed && !closeFailed) errno = EIO;
  return !writeFailed && !closeFailed;
}

void closeUnchecked(FILE* f) {
  if (f == stdout) fflush(f);
  else fclose(f);
}

namespace {

std::mutex inputCloseMutex;
std::string firstInputCloseFailure;  // under inputCloseMutex

}  // namespace

void noteInputCloseFailure(const std::string& path, int err) {
  std::lock_guard<std::mutex> lock(inputCloseMutex);
  if (firstInputCloseFailure.empty()) {
    firstInputCloseFailure = "Failed to close input " + path + ": " + strerror(err ? err : EIO);
  }
}

void closeInput(FILE* f, const std::string& path) {
  if (f && fclose(f) != 0) noteInputCloseFailure(path, errno);
}

void closeInputDescriptor(int fd, const std::string& path) {
  if (fd >= 0 && close(fd) != 0) noteInputCloseFailure(path, errno);
}

InputFilePtr openInputFile(const std::string& path, const char* mode) {
  FILE* f = fopen(path.c_str(), mode);
  const int err = errno;
  InputFilePtr owned(f, InputFileCloser{path});
  errno = err;
  return owned;
}

std::string inputCloseFailure() {
  std::lock_guard<std::mutex> lock(inputCloseMutex);
  return firstInputCloseFailure;
}

std::string headerSafeText(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  }
  return out;
}
