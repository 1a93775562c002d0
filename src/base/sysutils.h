// Process-level services: crash handlers, machine description, file and time figures,
// positional-read streams and string splitting.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Installs the crash handlers and the terminate handler; main calls it first. SIGABRT prints a
// backtrace; it and every other signal of a crash (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP,
// SIGSYS) take back the run's unfinished files (crashcleanup) and end the process by the signal.
// They run on the thread's signal stack where it has one (threadstart), so a stack overflow too.
void installCrashHandlers();
// Starts the allocator where glibc's own settings end up once a large block has been freed:
// blocks up to 32 MB from its heaps, and free memory at a heap's top kept up to 64 MB. Until
// then glibc maps each block above 128 KB on its own and unmaps it on free, so every large
// buffer taken anew (a slice's records, a codec's tables, a batch's matrices) costs fresh pages,
// a fault each; and when the switch comes depends on which buffer happens to be freed first.
void settleAllocator();
// Raises the soft limit on open files to the hard one, as far as the system lets it: a run
// that reads many files at once (a join of many parts, a joint call of many gVCFs) should not
// stop at a lower default that the user may raise anyway.
void raiseOpenFileLimit();
// Sets the soft open-file limit back to what it was before raiseOpenFileLimit first ran (nothing
// when it never ran). For a child between fork and exec (async-signal-safe): a command the run
// starts gets the limit its user gave, not the run's; some programs size tables by it.
void restoreStartOpenFileLimit();
// A failed open or read of a file in words, for a message that names the file before it:
// strerror's text, and where the run (EMFILE) or the whole system (ENFILE) holds as many open
// files as it may, the run's open-file limit and how to raise it (`ulimit -n`), so that the
// message says what to do rather than leave the file to look missing or damaged.
std::string fileErrorText(int err);
void abortBacktraceHandler(int signal);
[[noreturn]] void uncaughtExceptionHandler();

// Operating system and processor, for the run log; built once at the first call.
const char* systemDescription();
// Size of a file from stat, -1 when it cannot be examined.
int64_t fileSize(const char* path);
double wallSeconds();
// The processors online, at least 1. Read once: the system call behind it opens a /sys file
// every time, and writers ask for it per part.
int onlineProcessors();
int64_t peakResidentBytes();

// Reads `n` bytes at `offset` of descriptor `fd`, again after short reads and EINTR, without
// moving its position; the count read: `n`, or fewer where the file ends first (errno 0) or a
// read fails (errno set).
size_t preadFull(int fd, void* buf, size_t n, int64_t offset);
// A read-only stream over the same open file as `f` with a read position of its own, so that
// several readers can share one descriptor. Null with errno set on failure (ESPIPE for a
// non-regular file). Must be closed before `f`.
FILE* openPreadFile(FILE* f, int bufferSize);
// A read-only stream over the open regular file `fd` (not owned) with a read position of its
// own, which keeps a window of up to `windowSize` bytes of the file beneath a stdio buffer of
// `bufferSize` bytes. stdio empties its buffer at every seek, even to bytes it holds; a seek within
// the window reads nothing from the file again. A read outside the window refills it from that
// place: 4 KiB after a jump, twice the last fill while reading goes on in order, so that a jump
// reads about what the reading there needs. A read smaller than the stdio buffer passes through
// it, so its bytes are copied once more than through a stream of a large buffer. Null on failure
// with errno set (ESPIPE for a non-regular file). Must be closed before `fd`.
FILE* openWindowFile(int fd, int windowSize, int bufferSize);
// A window stream of `blockSize` bytes with a buffer of a few hundred, for looking at many small
// places of a file in turn, such as the headers an index points at: looks at places near each
// other read the file once.
FILE* openLookupFile(int fd, int blockSize);
// `path` with its links and its "." and ".." resolved, so that two names of one existing file
// compare equal; `path` as given when it cannot be resolved.
std::string realPathOr(const std::string& path);
// Opens `path` for writing with fopen's `mode`; "-" is the process's standard output. Null
// with errno set on failure.
[[nodiscard]] FILE* openOutputFile(const std::string& path, const char* mode);
// Closes `f`; false with errno set when a write or the close failed (a failed write alone
// reports EIO). Standard output is flushed and checked but stays open: were descriptor 1 freed,
// the next file opened would take its number, and whatever still wrote to standard output
// (a child process, a stray message) would land in that file.
[[nodiscard]] bool closeChecked(FILE* f);
// Closes `f` where a failure can no longer be reported (an output abandoned by a failed run);
// standard output is only flushed, as above.
void closeUnchecked(FILE* f);
struct OutputFileCloser {
  void operator()(FILE* f) const { closeUnchecked(f); }
};
using OutputFilePtr = std::unique_ptr<FILE, OutputFileCloser>;

// Closes `f` (a descriptor: `fd`), which the run opened to read `path`. A network or FUSE file
// system may report a read error only at the close; such a failure is remembered as the run's
// (the first one: inputCloseFailure), so that the run fails instead of replacing its outputs
// with what it made from that input. Null and negative pass.
void closeInput(FILE* f, const std::string& path);
void closeInputDescriptor(int fd, const std::string& path);
// A stream of an input, closed by closeInput.
struct InputFileCloser {
  std::string path;
  void operator()(FILE* f) const { closeInput(f, path); }
};
using InputFilePtr = std::unique_ptr<FILE, InputFileCloser>;
// fopen(path, mode) of an input, closed by closeInput; null with errno set on failure.
InputFilePtr openInputFile(const std::string& path, const char* mode = "r");
// Remembers a failed close of input `path` (errno-style `err`) as closeInput does, for a reader
// that closed it itself.
void noteInputCloseFailure(const std::string& path, int err);
// "Failed to close input PATH: CAUSE" for the first input whose close failed; empty when none.
std::string inputCloseFailure();

// Splits at every occurrence of `sep` (matched as a whole); empty pieces are kept except a
// trailing one.
void splitString(const char* text, const char* sep, std::vector<std::string>* out);
void splitInPlace(char* text, const char* sep, std::vector<char*>* out);
void splitAtFirst(const char* text, const char* sep, std::string* before, std::string* after);
void parseKeyValueList(const char* text, const char* itemSep, const char* kvSep,
                       std::map<std::string, std::string>* out);
// Reads one text of settings ("key=value,key,...", a key alone with an empty value) into
// `given`, the settings that this text and the ones before it gave, where each key takes one
// value, and returns this text's. A key that `given` holds with a value that `same(key, before,
// value)` does not take as the same would take the last and drop the other without a word:
// std::invalid_argument "<what> gives <key> twice, as <key>=<a> and as <key>=<b>: a setting
// takes one value; give it once" (a value left empty is written as the key alone). A key given
// again alike keeps the words it was last given.
std::map<std::string, std::string> addSettingList(const std::string& what, const char* text,
                                                  std::map<std::string, std::string>* given,
                                                  bool (*same)(const std::string& key, const std::string& a,
                                                               const std::string& b));

// `text` with every tab, carriage return and line feed turned into a blank: what a command
// line or a path becomes before it is written into one line of a SAM or VCF header, where any
// of the three would end the field or the line and corrupt the header.
std::string headerSafeText(const std::string& text);
