#include "base/runoutputs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <stdexcept>
#include <vector>

#include "base/crashcleanup.h"
#include "base/runsignals.h"
#include "base/strictparse.h"

namespace runoutputs {

namespace {

// What the run's writers append to a data file's name for its index.
const char* const kIndexSuffixes[] = {".bai", ".tbi", ".crai", ".csi", ".idx"};
// The names readers look for an index under, per kind of data: htslib (samtools, bcftools,
// tabix) tries the CSI name and then the format's own, each appended to the data's name and then
// in place of its last extension; the CSI names come first, so that an old x.csi beside a new
// x.bam would answer before its new x.bam.bai. Picard's names (x.bai beside x.bam, x.crai beside
// x.cram) are among these. A plain VCF's linear index is only ever appended.
const struct {
  Data kind;
  const char* extensions[2];
  bool inPlace;
} kIndexNaming[] = {
    {Data::kBam, {".csi", ".bai"}, true},
    {Data::kCram, {".csi", ".crai"}, true},
    {Data::kBgzipVcf, {".csi", ".tbi"}, true},
    {Data::kPlainVcf, {".idx", nullptr}, false},
};
// What the run's writers write beside data of each kind, appended to its name: the CRAM writer
// adds a BAI built from its CRAI. Every one is a file of the run, known at set-up.
const struct {
  Data kind;
  const char* suffixes[2];
} kWrittenIndexes[] = {
    {Data::kBam, {".bai", nullptr}},
    {Data::kCram, {".crai", ".bai"}},
    {Data::kBgzipVcf, {".tbi", nullptr}},
    {Data::kPlainVcf, {".idx", nullptr}},
};
const char kStagingStem[] = "driver-unfinished.";
// What the run may add to an output's file name for the files derived from it: an index, a
// part file, a merger's group file ("_tmp_12.gz.tbi" and the like). A name that leaves less
// room fails at set-up instead of after the whole computation.
constexpr size_t kDerivedNameRoom = 16;

// Where a name leads: the file's device and inode when it exists, else its absolute path with
// links and the directory part resolved, so that two spellings of one new file compare equal too.
struct Identity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;
  // An index name of an output: whether the run writes a file there (else it only sweeps an old
  // one away), and the name as the user would spell it, for messages.
  bool writes = false;
  std::string shown{};
  // The index name that Picard tries first, before the one the run writes: x.bai for x.bam,
  // x.crai for x.cram. (htslib tries the name the run writes before any other it writes.)
  bool picardsFirst = false;
  // Among the names readers look for an index under (else only written there).
  bool sweeps = false;
  // The index name itself, unresolved: what the run replaces or removes is that name.
  std::string at{};
};

// A file of the run with the names it may have: [0] its own, then its possible indexes (an
// output's beside its target, then beside the link that names it).
struct Named {
  std::string owner;  // the algorithm writing it; empty for an input
  const void* instance = nullptr;
  std::string path;   // as named
  std::vector<Identity> ids;
  std::string target{};  // a regular output: where it resolves to
  std::string staged{};  // a regular output: its staged name
  bool devNull = false;  // takes any number of outputs
  bool standardOutput = false;  // written through descriptor 1, whatever it was named
};

struct StagingDir {
  std::string dir;   // the directory the staged files belong in, resolved
  std::string path;  // the staging directory inside it
  // File names staged here (the targets' names), one output each: names[0] is the output the user
  // named; the others are side outputs, files named after it, each moved into place when the run
  // wrote it and not required at the end (an intermediate the run removed).
  std::vector<std::string> names;
  std::vector<std::string> given;  // the path named for each of `names`
  std::vector<Data> kinds;         // what each of `names` holds
  std::vector<std::string> owners;  // the algorithm writing each of `names`, for messages
  // Where the part and temporary files of the output go: a sub-directory never moved into place,
  // whose name no name derived from the output's can take (those all begin with the output's).
  std::string parts;
};

struct Registry {
  std::mutex mutex;
  std::vector<Named> inputs, outputs;
  std::vector<StagingDir> staging;
  // Part files of stream outputs: one directory per run, one sub-directory per output.
  std::string streamDir;
  std::map<std::string, std::string> partDirs;
  std::map<std::string, std::string> aliases;  // name handed out for a further /dev/null output -> as named
  std::vector<std::string> parts;               // part files outside staging directories
  std::set<std::string> written;                // staged files the run finished (noteWritten)
  std::vector<std::string> retired;             // files the commit removes (removeAtCommit)
  // Once the commit has begun, a signal no longer abandons the run: the commit finishes or rolls
  // back, and the run ends as it does.
  bool committing = false;
  // Descriptor 1 was closed when the run started and is held open on /dev/null: an output to
  // standard output would vanish there.
  bool standardOutputClosed = false;
  // Held for the clean-up of a failed run, which needs a descriptor to walk a directory also
  // when a run that failed for lack of descriptors has none left.
  int reserveFd = -1;
  // The run's own directories (staging, part and commit directories), each held open from the
  // moment it was made: whoever may write the folder around one may rename it and put a link or
  // a folder of theirs at its name, so the run reads and removes what it made through the
  // descriptor and touches a name only while it still leads there.
  struct HeldDir {
    int fd = -1;
    bool reported = false;  // a failure named it as no longer the run's
    // The name of the directory through that descriptor (/proc/self/fd/N), which the kernel
    // resolves to the directory the run holds whatever is put at its name; empty where /proc
    // cannot give it.
    std::string via;
  };
  std::map<std::string, HeldDir> held;
};

Registry& registry() {
  // Never destroyed: a worker may still be failing while the process exits.
  static Registry* r = [] {
    Registry* made = new Registry;
    made->reserveFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    return made;
  }();
  return *r;
}

std::string dirNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir == ".") return name;
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// A symlink's final target, also when that does not exist yet (a dangling link is written
// through, as opening it would). Empty when `path` is no symlink.
std::string linkTarget(const std::string& path) {
  std::string at = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at == path ? std::string() : at;
    char buf[PATH_MAX];
    const ssize_t n = readlink(at.c_str(), buf, sizeof buf - 1);
    if (n < 0) return std::string();
    const std::string to(buf, static_cast<size_t>(n));
    at = to[0] == '/' ? to : joinPath(dirNameOf(at), to);
  }
  return at;
}

// `path` through its links, with its directory resolved: the file an open would reach.
std::string resolved(const std::string& path) {
  if (char* real = realpath(path.c_str(), nullptr)) {
    const std::string out = real;
    free(real);
    return out;
  }
  // Not there yet: the links and the directory that lead to where it will be.
  const std::string to = linkTarget(path);
  const std::string& at = to.empty() ? path : to;
  std::string dir = dirNameOf(at);
  if (char* real = realpath(dir.c_str(), nullptr)) {
    dir = real;
    free(real);
  }
  return joinPath(dir, baseNameOf(at));
}

// Where `path` leads as far as telling existing files apart goes: its device and inode, or
// nothing when it does not exist (a name that is not there is no file a reader could open).
Identity presentAs(const std::string& path) {
  Identity id;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
  }
  return id;
}

Identity identify(const std::string& path) {
  Identity id = presentAs(path);
  id.name = resolved(path);
  return id;
}

bool same(const Identity& a, const Identity& b) {
  if (a.exists && b.exists) return a.dev == b.dev && a.ino == b.ino;
  return a.exists == b.exists && a.name == b.name;
}

// Every name of `path` and the index names of a file of unknown kind beside it (an input's: the
// names of every kind, as any of them may be how its reader finds its index).
std::vector<std::string> anyIndexNames(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& naming : kIndexNaming) {
    for (const std::string& name : indexNames(path, naming.kind)) {
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  return names;
}

void addId(Named* n, const std::string& name) { n->ids.push_back(identify(name)); }

// An input with the names its index may have.
Named describeInput(const std::string& path) {
  Named n;
  n.path = path;
  addId(&n, path);
  for (const std::string& index : anyIndexNames(path)) addId(&n, index);
  return n;
}

// The names of the indexes the run writes beside `path` holding `kind`.
std::vector<std::string> writtenIndexNames(const std::string& path, Data kind) {
  std::vector<std::string> names;
  for (const auto& written : kWrittenIndexes) {
    if (written.kind != kind) continue;
    for (const char* suffix : written.suffixes) {
      if (suffix) names.push_back(path + suffix);
    }
  }
  return names;
}

// Whether `given`, an output as named, is a symlink: readers of the link look for its indexes
// beside the link.
bool namedByLink(const std::string& given) {
  struct stat st;
  return lstat(given.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && resolved(given) != given;
}

// The index names of regular output `n` holding `kind`: beside its target, where the run writes
// its own indexes and sweeps other tools', and beside the link that names it, where readers of
// the link look. Without `resolve` each name is only looked up (presentAs), which is all the
// check for indexes of other data needs.
void setIndexIds(Named* n, Data kind, bool resolve = true) {
  n->ids.resize(1);
  // Named as the user named the output where the link did not rename it.
  const bool sameName = baseNameOf(n->path) == baseNameOf(n->target);
  auto addName = [n, resolve](const std::string& index) {
    n->ids.push_back(resolve ? identify(index) : presentAs(index));
    n->ids.back().at = index;
  };
  std::vector<std::string> added;
  auto add = [n, sameName, &added, &addName](const std::string& index, bool writes) {
    const auto at = std::find(added.begin(), added.end(), index);
    if (at != added.end()) {
      n->ids[1 + static_cast<size_t>(at - added.begin())].writes |= writes;
      return;
    }
    added.push_back(index);
    addName(index);
    n->ids.back().writes = writes;
    n->ids.back().shown = sameName ? joinPath(dirNameOf(n->path), baseNameOf(index)) : index;
  };
  for (const std::string& index : indexNames(n->target, kind)) {
    add(index, false);
    n->ids.back().sweeps = true;
  }
  for (const std::string& index : writtenIndexNames(n->target, kind)) add(index, true);
  const size_t dot = n->target.rfind('.');
  if (dot != std::string::npos && n->target.find('/', dot) == std::string::npos) {
    const std::string extension = n->target.substr(dot), stem = n->target.substr(0, dot);
    for (size_t k = 0; k < added.size(); ++k) {
      n->ids[1 + k].picardsFirst = (extension == ".bam" && added[k] == stem + ".bai") ||
                                   (extension == ".cram" && added[k] == stem + ".crai");
    }
  }
  if (n->target != n->path && namedByLink(n->path)) {
    for (const std::string& index : indexNames(n->path, kind)) {
      addName(index);
      n->ids.back().shown = index;
    }
  }
}

// Where one file is both: a name of one (itself, an index it may have, the index beside a link
// to it) that leads where a name of the other leads, as {i, j} into a.ids and b.ids; {-1, -1}
// when none does. Two outputs may share only the name of an index neither writes (x.bam and
// x.cram both sweep x.csi, which goes with the old data of either), or an index that one writes
// where readers of the other look only after the other's own (x.bam.bai, which readers of
// x.bam.out try after x.bam.out.bai): an index that one writes where Picard looks first for the
// other's (x.bai of a BAM named x, beside x.bam) would describe other data. An output that would sweep away or overwrite an index that exists beside an input clashes
// with the input (an input's kind, and so its index names, are only guessed: a name that exists
// nowhere is no clash).
std::pair<int, int> clash(const Named& a, const Named& b, bool indexesClash = true) {
  const bool outputs = !indexesClash;
  for (size_t i = 0; i < a.ids.size(); ++i) {
    for (size_t j = 0; j < b.ids.size(); ++j) {
      const bool picards = (a.ids[i].writes && b.ids[j].picardsFirst) || (b.ids[j].writes && a.ids[i].picardsFirst);
      const bool names = i == 0 || j == 0 || (outputs && picards) || (indexesClash && a.ids[i].exists);
      if (names && same(a.ids[i], b.ids[j])) return {static_cast<int>(i), static_cast<int>(j)};
    }
  }
  return {-1, -1};
}

// The refusal of output `out` that clashes with input `in` at out.ids[i] and in.ids[j].
std::invalid_argument inputClash(const Named& out, const Named& in, int i, int j) {
  if (i > 0 && j == 0 && out.ids[static_cast<size_t>(i)].writes && !out.ids[static_cast<size_t>(i)].sweeps) {
    return std::invalid_argument(out.owner + ": the input " + in.path + " has the name of the index " +
                                 out.ids[static_cast<size_t>(i)].shown + " that the run writes for the output " +
                                 out.path + ": name the output otherwise, or move the input");
  }
  if (i > 0 && j > 0 && out.ids[static_cast<size_t>(i)].writes) {
    return std::invalid_argument(out.owner + ": the run would write the index " + out.ids[static_cast<size_t>(i)].shown +
                                 " of the output " + out.path + " where readers look for an index of the input " +
                                 in.path + ": name the output otherwise, or move the input");
  }
  if (i > 0 && j == 0) {
    // The input is no index of the output, but readers would take it for one, and the run would
    // set it aside with the old data.
    return std::invalid_argument(out.owner + ": the input " + in.path +
                                 " has a name that readers take for an index of the output " + out.path +
                                 ", which the run would remove with the old data: name the output otherwise, or "
                                 "move the input");
  }
  return std::invalid_argument(out.owner + ": output " + out.path + " is also an input" +
                               (in.path == "-" ? std::string(": it is the file on standard input") : std::string()));
}

void refuseClashes(const Registry& r, const Named& n, bool isOutput) {
  const std::string& owner = isOutput ? n.owner : std::string();
  for (const Named& other : r.outputs) {
    if (other.devNull || &other == &n) continue;
    const std::pair<int, int> at = clash(n, other, !isOutput);
    if (at.first < 0) continue;
    if (!isOutput) throw inputClash(other, n, at.second, at.first);
    if (at.first > 0 && at.second > 0) {
      // One writes an index where Picard looks first for the other's.
      const bool mine = n.ids[static_cast<size_t>(at.first)].writes;
      const Named& writer = mine ? n : other;
      const Named& reader = mine ? other : n;
      const std::string& index = writer.ids[static_cast<size_t>(mine ? at.first : at.second)].shown;
      throw std::invalid_argument(owner + ": output " + n.path + " cannot be written with the output " + other.path +
                                  " of " + other.owner + ": the index " + index + " that the run writes for " +
                                  writer.path + " is where readers look for an index of " + reader.path +
                                  ": name one of them otherwise");
    }
    throw std::invalid_argument(owner + ": output " + n.path + " is also an output of " + other.owner + " (" +
                                other.path + ")");
  }
  if (!isOutput) return;
  for (const Named& input : r.inputs) {
    const std::pair<int, int> at = clash(n, input);
    if (at.first >= 0) throw inputClash(n, input, at.first, at.second);
  }
}

// The staging directory holding `path`, or null.
StagingDir* stagedIn(Registry& r, const std::string& path) {
  const std::string dir = dirNameOf(path);
  for (StagingDir& s : r.staging) {
    if (s.path == dir) return &s;
  }
  return nullptr;
}

// The staging directory whose part files include `path`, or null.
StagingDir* partsIn(Registry& r, const std::string& path) {
  const std::string dir = dirNameOf(path);
  for (StagingDir& s : r.staging) {
    if (dir == s.parts) return &s;
  }
  return nullptr;
}

// The descriptor of the run's own directory `dir` while that name still leads to it (compared
// without following a link), else -1.
int heldAt(Registry& r, const std::string& dir) {
  const auto found = r.held.find(dir);
  struct stat own, named;
  if (found == r.held.end() || fstat(found->second.fd, &own) != 0 || lstat(dir.c_str(), &named) != 0 ||
      own.st_dev != named.st_dev || own.st_ino != named.st_ino) {
    return -1;
  }
  return found->second.fd;
}

// The directory of the run's own that holds `path` (the deepest), as `prefix` of `path` and
// its name through the descriptor; null when `path` lies in none that has one.
const Registry::HeldDir* heldHolding(Registry& r, const std::string& path, bool byVia, size_t* prefix) {
  const Registry::HeldDir* best = nullptr;
  for (const auto& dir : r.held) {
    const std::string& d = byVia ? dir.second.via : dir.first;
    if (dir.second.via.empty() || path.size() <= d.size() || path[d.size()] != '/' ||
        path.compare(0, d.size(), d) != 0 || (best && d.size() <= *prefix)) {
      continue;
    }
    best = &dir.second;
    *prefix = d.size();
  }
  return best;
}

// The name under which a writer opens `path`, a file the run makes in a directory of its own:
// through the process's descriptor of that directory, so that a folder or a link that someone
// puts at the directory's name while the run computes never receives the run's bytes (nor has a
// file of that name truncated). `path` itself outside such a directory.
std::string handedOut(Registry& r, const std::string& path) {
  size_t prefix = 0;
  const Registry::HeldDir* dir = heldHolding(r, path, false, &prefix);
  return dir ? dir->via + path.substr(prefix) : path;
}

// The run's own name for what handedOut gave (the name messages, the staging records and the
// commit know it by); any other path as it is.
std::string ownName(Registry& r, const std::string& path) {
  static const char kFdDir[] = "/proc/self/fd/";
  if (path.compare(0, sizeof kFdDir - 1, kFdDir) != 0) return path;
  size_t prefix = 0;
  const Registry::HeldDir* dir = heldHolding(r, path, true, &prefix);
  if (!dir) return path;
  for (const auto& held : r.held) {
    if (&held.second == dir) return held.first + path.substr(prefix);
  }
  return path;
}

// Why `dir`, a directory the run made, is not where the run left it: for messages.
std::string notTheRunsOwn(const std::string& dir) {
  return dir + " is no longer the directory the run made there (it was moved, and what is at its name now is left "
               "as it is)";
}

// A file in a directory the run made (a staged file, a copy, an old file set aside), as that
// directory's descriptor and the name in it: what the run does to it goes through the directory
// it holds, never through a name that may since lead elsewhere.
struct InHeld {
  int dir;
  std::string name;
};
InHeld inHeld(Registry& r, const std::string& path) {
  const auto found = r.held.find(dirNameOf(path));
  if (found == r.held.end()) return {AT_FDCWD, path};
  return {found->second.fd, baseNameOf(path)};
}

// Removes a directory the run made, with everything in it, through the descriptor held since it
// was made (crashcleanup::removeDirectory): its name goes only while it still leads there. A
// worker may still create a file in it while a failing run cleans up, so a directory that is not
// empty yet is emptied again a few times; the walk holds one descriptor per level below it. False,
// with errno, when the directory is still there.
[[nodiscard]] bool removeTree(const std::string& dir) {
  Registry& r = registry();
  const auto found = r.held.find(dir);
  if (found == r.held.end()) return true;  // removed already, or never made
  const crashcleanup::Removal removal = crashcleanup::removeDirectory(found->second.fd, dir.c_str());
  const int err = errno;
  struct stat st;
  if (removal == crashcleanup::Removal::kNotAtName && !found->second.reported && lstat(dir.c_str(), &st) == 0) {
    fprintf(stderr, "%s\n", notTheRunsOwn(dir).c_str());
  }
  if (removal == crashcleanup::Removal::kFailed) {
    errno = err;
    return false;
  }
  close(found->second.fd);
  r.held.erase(found);
  crashcleanup::forget(dir);
  return true;
}

void forgetAllLocked(Registry& r) {
  crashcleanup::forgetAll();
  for (const auto& dir : r.held) close(dir.second.fd);
  r.held.clear();
  r.partDirs.clear();
  r.aliases.clear();
  r.streamDir.clear();
  r.staging.clear();
  r.parts.clear();
  r.written.clear();
  r.retired.clear();
  r.inputs.clear();
  r.outputs.clear();
}

void removeAllLocked(Registry& r) {
  if (r.reserveFd >= 0) {
    close(r.reserveFd);
    r.reserveFd = -1;
  }
  if (!r.streamDir.empty()) (void)removeTree(r.streamDir);
  for (const StagingDir& s : r.staging) (void)removeTree(s.path);
  for (const std::string& part : r.parts) unlink(part.c_str());
  forgetAllLocked(r);
}

std::string tempRoot() {
  const char* t = getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// What is written as a stream rather than staged: standard output and whatever a path resolves
// to that is no regular file and no directory (a character or block device, a FIFO, a socket).
// Judged by the file, never by the spelling: /proc/self/cwd/x and /dev/../x are files like any.
bool isStream(const struct stat& st) { return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode); }

bool isStreamPath(const std::string& path) {
  if (path == "-") return true;
  struct stat st;
  return stat(path.c_str(), &st) == 0 && isStream(st);
}

// The descriptor of this process that `path` reaches through /dev/stdout, /dev/fd/N,
// /proc/self/fd/N and their like, or -1. Such a name is the descriptor itself: opening it anew
// would truncate the file that the caller's shell opened for appending, and renaming over it
// would detach the caller's later lines from the file.
int ownDescriptor(const std::string& path) {
  const std::string self = "/proc/" + std::to_string(getpid());
  auto isFdDir = [&self](const std::string& dir) {
    if (dir == self + "/fd") return true;
    const std::string task = self + "/task/";
    return dir.compare(0, task.size(), task) == 0 && dir.size() > task.size() + 3 &&
           dir.compare(dir.size() - 3, 3, "/fd") == 0 &&
           dir.find('/', task.size()) == dir.size() - 3;
  };
  std::string at = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::string dir = dirNameOf(at);
    if (char* real = realpath(dir.c_str(), nullptr)) {
      dir = real;
      free(real);
    }
    const std::string base = baseNameOf(at);
    int fd;
    if (isFdDir(dir) && strictparse::parse_integer<int>(base, fd, 0)) {
      return fcntl(fd, F_GETFD) == -1 ? -1 : fd;
    }
    struct stat st;
    if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return -1;
    char buf[PATH_MAX];
    const ssize_t n = readlink(at.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return -1;
    const std::string to(buf, static_cast<size_t>(n));
    at = to[0] == '/' ? to : joinPath(dirNameOf(at), to);
  }
  return -1;
}

bool isDevNull(const struct stat& st) { return S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3); }

// Makes a directory of the run's own in `parent`, named `stem` and six random characters, and
// holds it open (Registry::held). It is noted for a crash before it exists, so that no moment
// leaves one that a crash would not take back. False with errno when none can be made.
bool makeDir(const std::string& parent, const std::string& stem, std::string* out) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // In a directory of the run's own (a commit's "kept." directory), through its descriptor.
  const InHeld at = inHeld(registry(), joinPath(parent, stem));
  std::string path, name;
  // Random names from one seed per process (callers hold the registry's mutex); a name taken
  // already is tried again, so a guessed one costs only a try.
  static uint64_t state = [] {
    uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
      seed = static_cast<uint64_t>(time(nullptr)) * 0x100000001B3ull ^ static_cast<uint64_t>(getpid());
    }
    return seed;
  }();
  for (int tries = 0;; ++tries) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    name = at.name;
    for (int k = 0; k < 6; ++k, z >>= 8) name += kChars[(z & 0xff) % (sizeof kChars - 1)];
    path = joinPath(parent, stem) + name.substr(at.name.size());
    crashcleanup::noteDirectory(path);
    if (mkdirat(at.dir, name.c_str(), 0700) == 0) break;
    const int err = errno;
    crashcleanup::forget(path);
    errno = err;
    if (err != EEXIST || tries == 100) return false;
  }
  struct stat st;
  const int fd = openat(at.dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || fstat(fd, &st) != 0) {
    // Replaced as soon as it was made: what is there is not the run's.
    const int err = fd < 0 ? errno : EIO;
    if (fd >= 0) close(fd);
    crashcleanup::forget(path);
    errno = err;
    return false;
  }
  crashcleanup::noteMadeAs(path, st.st_dev, st.st_ino);
  Registry::HeldDir& held = registry().held[path];
  held.fd = fd;
  const std::string via = "/proc/self/fd/" + std::to_string(fd);
  struct stat through;
  if (stat(via.c_str(), &through) == 0 && through.st_dev == st.st_dev && through.st_ino == st.st_ino) held.via = via;
  *out = path;
  return true;
}

// The run's directory for the part files of its stream outputs: beside the run (in the working
// directory), where a killed run's leftovers are found like those of its regular outputs; in
// TMPDIR when the working directory cannot take it.
const std::string& streamDirLocked(Registry& r) {
  if (r.streamDir.empty()) {
    if (!makeDir(".", kStagingStem, &r.streamDir) && !makeDir(tempRoot(), kStagingStem, &r.streamDir)) {
      throw std::runtime_error("Failed to create a directory for part files in the working directory or in " +
                               tempRoot() + ": " + strerror(errno));
    }
  }
  return r.streamDir;
}

// The output that staged file `name` belongs to: the longest staged output name that it begins
// with (derived names extend it); names.size() when none.
size_t outputOf(const StagingDir& s, const std::string& name) {
  size_t best = s.names.size();
  for (size_t i = 0; i < s.names.size(); ++i) {
    if (name.compare(0, s.names[i].size(), s.names[i]) == 0 &&
        (best == s.names.size() || s.names[i].size() > s.names[best].size())) {
      best = i;
    }
  }
  return best;
}

std::string finalNameLocked(Registry& r, const std::string& path);

bool isIndexName(const std::string& name) {
  for (const char* suffix : kIndexSuffixes) {
    const size_t n = strlen(suffix);
    if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0) return true;
  }
  return false;
}

// Whether the run may replace `file` in directory `dir`: a sticky directory lets only the file's
// owner, the directory's owner or root do it.
bool mayReplace(const std::string& dir, const std::string& file) {
  struct stat d, f;
  if (geteuid() == 0 || stat(dir.c_str(), &d) != 0 || !(d.st_mode & S_ISVTX)) return true;
  if (lstat(file.c_str(), &f) != 0) return true;
  return f.st_uid == geteuid() || d.st_uid == geteuid();
}

bool syncPath(const std::string& path, int flags, int at = AT_FDCWD) {
  const int fd = openat(at, path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0 || errno == EINVAL;  // a file system that cannot sync has nothing to lose
  const int saved = errno;
  close(fd);
  errno = saved;
  return ok;
}

// Copies the staged file `fromPath` to `toPath`, in a directory of the run's too.
bool copyFile(const std::string& fromPath, const std::string& toPath) {
  const InHeld from = inHeld(registry(), fromPath), to = inHeld(registry(), toPath);
  const int inFd = openat(from.dir, from.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  FILE* in = inFd < 0 ? nullptr : fdopen(inFd, "rb");
  if (!in) {
    if (inFd >= 0) close(inFd);
    return false;
  }
  const int outFd = openat(to.dir, to.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  FILE* out = outFd < 0 ? nullptr : fdopen(outFd, "wb");
  if (outFd >= 0 && !out) close(outFd);
  // The first failure's own cause: a later call must not leave its errno in its place.
  int err = out ? 0 : errno;
  char buf[65536];
  for (size_t n; !err && (n = fread(buf, 1, sizeof buf, in)) > 0;) {
    errno = 0;
    if (fwrite(buf, 1, n, out) != n) err = errno ? errno : EIO;
  }
  if (!err && ferror(in)) err = errno ? errno : EIO;
  fclose(in);
  if (out && fclose(out) != 0 && !err) err = errno;
  if (err) errno = err;
  return err == 0;
}

// The lock file a run holds in each directory that its commit writes.
const char kLockName[] = "driver-unfinished.lock";

// Opens the lock file `path` that exists already: for writing where this user may (a file system
// that emulates flock with POSIX locks, as NFS does, takes an exclusive lock only on a file open
// for writing), else for reading, which a local file system locks alike. Never through a link.
// -1 with errno on failure; *readOnly tells which it got.
int openExistingLock(const std::string& path, bool* readOnly) {
  const int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  *readOnly = false;
  int fd = open(path.c_str(), O_RDWR | flags);
  if (fd < 0 && errno == EACCES) {
    fd = open(path.c_str(), O_RDONLY | flags);
    *readOnly = fd >= 0;
  }
  return fd;
}

// Whether flock's error `err` says that the file system has no locks at all, so that the run
// commits without one; any other error is a lock that cannot be taken.
bool noLocksHere(int err) { return err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL; }

// A lock file that the commit could not use (another user's, left by a stopped run, which this
// user may not open; a directory or a link of that name) would fail the run after all its work:
// refused at set-up, naming the file and the fix.
void refuseUnusableLock(const std::string& owner, const std::string& path, const std::string& dir) {
  const std::string lock = joinPath(dir, kLockName);
  struct stat st;
  if (lstat(lock.c_str(), &st) != 0) return;  // the commit makes it
  bool readOnly;
  const int fd = openExistingLock(lock, &readOnly);
  if (fd >= 0) {
    close(fd);
    return;
  }
  if (errno == ENOENT) return;  // the run that made it removed it meanwhile
  throw std::invalid_argument(owner + ": cannot write " + path + ": the lock file " + lock +
                              ", which runs take to move their outputs into " + dir + ", cannot be opened (" +
                              strerror(errno) + "): remove it (a run that was stopped left it)");
}

// Holds an exclusive lock for each directory that the commit writes, so that two runs writing
// the same names commit one after the other and a data file never meets another run's index.
//
// The lock is taken on a file of the run's own kind in the directory (kLockName), never on the
// directory itself: a user's `flock dir driver ...` holds that one for the whole run, and a
// directory the user may write but not read cannot be opened to be locked. The run that makes
// the file removes it, while it still holds the lock; so whoever gets the lock checks that the
// name still leads to the file it locked, and starts again when it does not. A file left by a
// killed run serves the next runs as it is.
//
// Every lock file is opened first, and they are locked in the order of their own (device,
// inode): two directories may share one lock file (hard links, as `cp -al` of a directory holding
// a left one makes), so no order of the directories, nor of their names, is one that every run
// keeps; the files' own order is, and two runs never each hold what the other waits for. A file
// that two directories share is locked once, as a second lock on it would wait for the first.
// A busy lock is tried again until it is free; `waiting` is called between the tries (and may
// end the process).
class DirLocks {
 public:
  DirLocks() = default;
  DirLocks(const DirLocks&) = delete;
  DirLocks& operator=(const DirLocks&) = delete;
  ~DirLocks() { release(); }

  // False with `*failure` set ("Failed to lock <file>: <cause>") when a directory cannot be
  // reached, or its lock file cannot be opened or locked; a file system that has no locks is
  // committed to without one.
  template <typename Waiting>
  bool lock(const std::set<std::string>& dirs, Waiting waiting, std::string* failure) {
    std::map<std::pair<dev_t, ino_t>, std::string> byDir;
    for (const std::string& dir : dirs) {
      struct stat st;
      if (stat(dir.c_str(), &st) != 0) {
        *failure = "Failed to lock " + dir + ": " + strerror(errno);
        return false;
      }
      // One directory under two names has one lock file.
      byDir.emplace(std::make_pair(st.st_dev, st.st_ino), dir);
    }
    for (const auto& entry : byDir) {
      Held h;
      h.path = joinPath(entry.second, kLockName);
      if (!open(&h, failure)) return false;
      add(h);
    }
    for (;;) {
      std::sort(held_.begin(), held_.end(), [](const Held& a, const Held& b) { return a.id < b.id; });
      size_t gone = held_.size();
      for (size_t i = 0; i < held_.size() && gone == held_.size(); ++i) {
        switch (take(&held_[i], waiting, failure)) {
          case kTaken:
            break;
          case kFailed:
            return false;
          case kGone:
            gone = i;
        }
      }
      if (gone == held_.size()) return true;
      // The run that made the file removed it: this run lets every lock go, opens the name
      // afresh and takes the locks again in the order of what the names now lead to.
      for (Held& h : held_) {
        if (h.locked) (void)flock(h.fd, LOCK_UN);
        h.locked = false;
      }
      Held h;
      h.path = held_[gone].path;
      if (held_[gone].made) crashcleanup::forget(h.path);
      close(held_[gone].fd);
      held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(gone));
      if (!open(&h, failure)) return false;
      add(h);
    }
  }

  // Removes the lock files this run made and lets every lock go. A file it made but holds no
  // lock on is removed only when nobody else holds one: a run that locked it meanwhile relies on
  // its name.
  void release() {
    for (const Held& h : held_) {
      if (h.made && (h.locked || flock(h.fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) &&
          stillNamed(h.fd, h.path)) {
        unlink(h.path.c_str());
      }
      if (h.made) crashcleanup::forget(h.path);
      close(h.fd);
    }
    held_.clear();
  }

 private:
  struct Held {
    int fd = -1;
    std::string path;
    bool made = false;    // by this run, which therefore removes it
    bool locked = false;  // flock taken (a file system without locks has none to take)
    bool readOnly = false;  // open for reading only: this user may not write it
    std::pair<dev_t, ino_t> id;
  };
  enum Taken { kTaken, kFailed, kGone };

  // Whether `path` still leads to the file open on `fd` (the run that made a lock file removes it).
  static bool stillNamed(int fd, const std::string& path) {
    struct stat mine, named;
    return fstat(fd, &mine) == 0 && lstat(path.c_str(), &named) == 0 && mine.st_dev == named.st_dev &&
           mine.st_ino == named.st_ino;
  }

  // Keeps `h` unless the file is one this run holds already under another name.
  void add(const Held& h) {
    for (const Held& other : held_) {
      if (other.id == h.id) {
        close(h.fd);
        return;
      }
    }
    held_.push_back(h);
  }

  // Opens, or makes, the lock file at h->path.
  bool open(Held* h, std::string* failure) {
    for (;;) {
      h->made = true;
      bool readOnly = false;
      // Never through a link: the lock file is made, or found, in the directory itself.
      h->fd = ::open(h->path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
      // Readable whatever the umask, so that runs of other users writing the same directory can
      // lock it too (an empty file, which tells nothing but that a run is moving its outputs).
      if (h->fd >= 0) (void)fchmod(h->fd, 0644);
      if (h->fd < 0 && errno == EEXIST) {
        h->made = false;
        h->fd = openExistingLock(h->path, &readOnly);
        // Its maker removed it meanwhile.
        if (h->fd < 0 && errno == ENOENT) continue;
      }
      struct stat st;
      if (h->fd >= 0 && fstat(h->fd, &st) != 0) {
        const int err = errno;
        close(h->fd);
        h->fd = -1;
        errno = err;
      }
      if (h->fd < 0) {
        *failure = "Failed to lock " + h->path + ": " + strerror(errno);
        return false;
      }
      h->readOnly = readOnly;
      h->id = std::make_pair(st.st_dev, st.st_ino);
      // A crash takes it back as release() does.
      if (h->made) crashcleanup::noteLockFile(h->path, h->fd);
      return true;
    }
  }

  template <typename Waiting>
  Taken take(Held* h, Waiting& waiting, std::string* failure) {
    for (int tries = 0; flock(h->fd, LOCK_EX | LOCK_NB) != 0;) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) {
        waiting(h->path, tries++);
        continue;
      }
      if (noLocksHere(errno)) return kTaken;
      // A lock that exists but cannot be taken: committing without it could mix this run's
      // files with another's.
      *failure = "Failed to lock " + h->path + ": " + strerror(errno);
      if (h->readOnly && errno == EBADF) {
        *failure += " (this user may only read it, and this file system locks only files open for writing: "
                    "remove it, once no run is writing there)";
      }
      return kFailed;
    }
    // The file was removed by the run that held it: the lock is on a file nobody else sees.
    if (!stillNamed(h->fd, h->path)) return kGone;
    h->locked = true;
    return kTaken;
  }

  std::vector<Held> held_;
};

}  // namespace

std::string checkOutput(const std::string& owner, const std::string& handed, const void* instance) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const std::string path = ownName(r, handed);
  auto fail = [&owner](const std::string& shown, int err) {
    throw std::invalid_argument(owner + ": cannot open file " + shown + ", " + strerror(err));
  };
  // Only asked: an existing file is the user's until the run has succeeded, and a FIFO would
  // block an open until a reader came.
  auto checkWritable = [&fail](const std::string& shown, const std::string& real) {
    struct stat st;
    if (stat(real.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) fail(shown, EISDIR);
      if (access(real.c_str(), W_OK) != 0) fail(shown, errno);
    } else if (errno != ENOENT) {
      fail(shown, errno);
    }
  };
  if (path.empty()) fail(path, ENOENT);
  if (StagingDir* s = stagedIn(r, path)) {
    // A name derived from a staged one: it belongs beside the output it was derived from, and is
    // an output of its own, whose index names (Output::holds) are known at set-up as any output's.
    const std::string finalPath = joinPath(s->dir, baseNameOf(path));
    checkWritable(finalPath, finalPath);
    Named n;
    n.owner = owner;
    n.instance = instance;
    n.path = finalNameLocked(r, path);
    n.target = finalPath;
    n.staged = path;
    addId(&n, finalPath);
    refuseClashes(r, n, true);
    s->names.push_back(baseNameOf(path));
    s->given.push_back(n.path);
    s->kinds.push_back(Data::kOther);
    s->owners.push_back(owner);
    r.outputs.push_back(std::move(n));
    return handedOut(r, path);
  }

  struct stat st;
  const int fd = path == "-" ? STDOUT_FILENO : ownDescriptor(path);
  if (fd == STDOUT_FILENO) {
    if (r.standardOutputClosed) {
      throw std::invalid_argument(owner + ": cannot write to standard output (\"" + path +
                                  "\"), it was closed when the run started: name a file, or start the run with its "
                                  "standard output open");
    }
    // One standard output, one writer: two would interleave their bytes.
    for (const Named& other : r.outputs) {
      if (other.standardOutput) {
        throw std::invalid_argument(owner + ": output " + path + " is also an output of " + other.owner + " (" +
                                    other.path + "): a run writes at most one output to standard output");
      }
    }
    Named n{owner, instance, path, {Identity()}};
    n.standardOutput = true;
    if (fstat(STDOUT_FILENO, &st) == 0) {
      n.ids[0].exists = true;
      n.ids[0].dev = st.st_dev;
      n.ids[0].ino = st.st_ino;
      n.devNull = isDevNull(st);
    }
    if (!n.devNull) refuseClashes(r, n, true);
    r.outputs.push_back(std::move(n));
    return "-";
  }
  if (fd >= 0 && fstat(fd, &st) == 0 && !isStream(st)) {
    // Only standard output is written through its descriptor; reopening any other by name would
    // truncate what the caller opened, and staging it would rename over it.
    throw std::invalid_argument(owner + ": cannot open file " + path + ", it is descriptor " + std::to_string(fd) +
                                " of the run, open on a file: name the file itself, or write to standard output");
  }

  // A stream is judged by what the kernel opens (a link such as /dev/stdout may lead to a pipe,
  // which has no path to resolve).
  if (stat(path.c_str(), &st) == 0 && isStream(st)) {
    checkWritable(path, path);
    const std::string& target = path;
    Named n{owner, instance, path, {identify(path)}};
    n.devNull = isDevNull(st);
    std::string name = path;
    if (n.devNull) {
      // Any number of outputs may be thrown away, but each needs part files of its own: a
      // further one gets a name of its own that leads to the same device.
      bool taken = false;
      for (const Named& other : r.outputs) taken = taken || other.path == path;
      if (taken) {
        name = streamDirLocked(r) + "/" + std::to_string(r.aliases.size() + 1) + "-" + baseNameOf(path);
        r.aliases[name] = path;
        name = handedOut(r, name);
        if (symlink(target.c_str(), name.c_str()) != 0) fail(path, errno);
      }
    } else {
      refuseClashes(r, n, true);
    }
    r.outputs.push_back(std::move(n));
    return name;
  }

  const std::string target = resolved(path);
  checkWritable(path, target);
  const std::string dir = dirNameOf(target), name = baseNameOf(target);
  const long nameMax = pathconf(dir.c_str(), _PC_NAME_MAX);
  if (nameMax > 0 && name.size() + kDerivedNameRoom > static_cast<size_t>(nameMax)) {
    throw std::invalid_argument(owner + ": cannot open file " + path + ", " + strerror(ENAMETOOLONG) + " (" +
                                std::to_string(name.size()) + " characters; the run adds up to " +
                                std::to_string(kDerivedNameRoom) + " to it for its index and part files, and " +
                                "a name in " + dir + " takes at most " + std::to_string(nameMax) + ")");
  }
  if (!mayReplace(dir, target)) fail(path, EPERM);
  refuseUnusableLock(owner, path, dir);
  Named n;
  n.owner = owner;
  n.instance = instance;
  n.path = path;
  n.target = target;
  addId(&n, target);
  // The link's own index is kept in step with the new one, in the link's directory.
  if (target != path) refuseUnusableLock(owner, path, dirNameOf(path));
  refuseClashes(r, n, true);

  // A staging directory of its own: the names derived from this output (its index, side files)
  // can then never be those of another output of the run, whatever the user named that one.
  StagingDir made;
  made.dir = dir;
  if (!makeDir(dir, kStagingStem, &made.path)) fail(path, errno);
  r.staging.push_back(std::move(made));
  StagingDir* s = &r.staging.back();
  s->parts = s->path + (name[0] == '.' ? "/parts" : "/.parts");
  s->names.push_back(name);
  s->given.push_back(path);
  s->kinds.push_back(Data::kOther);
  s->owners.push_back(owner);
  n.staged = joinPath(s->path, name);
  r.outputs.push_back(std::move(n));
  return handedOut(r, joinPath(s->path, name));
}

std::vector<std::string> indexNames(const std::string& path, Data kind) {
  std::vector<std::string> names;
  const size_t nameStart = path.rfind('/') + 1;  // 0 without a slash
  const size_t dot = path.rfind('.');
  const bool hasExtension = dot != std::string::npos && dot >= nameStart;
  for (const auto& naming : kIndexNaming) {
    if (naming.kind != kind) continue;
    for (const char* extension : naming.extensions) {
      if (!extension) continue;
      names.push_back(path + extension);
      if (naming.inPlace && hasExtension) names.push_back(path.substr(0, dot) + extension);
    }
  }
  return names;
}

void Output::holds(Data kind) const {
  if (empty() || stream_) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const std::string path = ownName(r, path_);
  StagingDir* s = stagedIn(r, path);
  auto named = std::find_if(r.outputs.begin(), r.outputs.end(),
                            [&path](const Named& n) { return !n.staged.empty() && n.staged == path; });
  if (!s || named == r.outputs.end()) return;
  const size_t i = static_cast<size_t>(std::find(s->names.begin(), s->names.end(), baseNameOf(path)) -
                                       s->names.begin());
  if (i == s->names.size()) return;
  Named n = *named;
  setIndexIds(&n, kind);
  // Named as the user named the output where the link did not rename it.
  const std::vector<std::string> indexes = indexNames(n.target, kind), shown = indexNames(n.path, kind);
  for (size_t k = 0; k < indexes.size(); ++k) {
    if (!mayReplace(s->dir, indexes[k])) {
      throw std::invalid_argument(owner_ + ": cannot open file " +
                                  (baseNameOf(n.path) == baseNameOf(n.target) ? shown[k] : indexes[k]) + ", " +
                                  strerror(EPERM));
    }
  }
  refuseClashes(r, *named = n, true);
  s->kinds[i] = kind;
}

Output::Output(const std::string& owner, const std::string& path, const void* instance)
    : owner_(owner), name_(path), instance_(instance) {
  if (path.empty()) return;
  path_ = checkOutput(owner, path, instance);
  stream_ = isStreamPath(path_);
}

OutputFilePtr Output::open(const char* mode) const {
  OutputFilePtr f(openOutputFile(path_, mode));
  if (!f) throw std::runtime_error(owner_ + ": cannot open file " + name_ + ", " + strerror(errno));
  return f;
}

OutputFilePtr Output::openAtSetUp(const char* mode) const {
  try {
    return open(mode);
  } catch (const std::runtime_error& e) {
    throw std::invalid_argument(e.what());
  }
}

void Output::close(OutputFilePtr& f) const {
  if (!f) return;
  FILE* file = f.release();
  // The cause of a failed write, before the close can overwrite errno.
  const int writeErrno = ferror(file) ? errno : 0;
  if (closeChecked(file)) {
    noteWritten(path_);
    return;
  }
  throw std::runtime_error(owner_ + ": failed to write to file " + name_ + ", " +
                           strerror(writeErrno ? writeErrno : errno));
}

Output Output::side(const std::string& suffix) const {
  Output o;
  if (empty()) return o;
  o.owner_ = owner_;
  o.name_ = name_ + suffix;
  o.instance_ = instance_;
  // Beside a regular output the side file goes where the output goes (beside a link's target);
  // a stream has no "beside", so its side file is a file of the given name.
  o.path_ = checkOutput(owner_, stream_ ? o.name_ : path_ + suffix, instance_);
  o.stream_ = isStreamPath(o.path_);
  return o;
}

std::string Output::temp(const std::string& suffix) const { return tempPath(path_, suffix); }

std::string Output::part(int part) const { return partPath(path_, part); }

void standardOutputWasClosed() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.standardOutputClosed = true;
}

bool namesStandardOutput(const std::string& path) { return path == "-" || ownDescriptor(path) == STDOUT_FILENO; }

bool namesStandardInput(const std::string& path) { return path == "-" || ownDescriptor(path) == STDIN_FILENO; }

const char* streamKind(const std::string& path) {
  if (namesStandardInput(path)) return "standard input";
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !isStream(st)) return nullptr;
  return S_ISFIFO(st.st_mode) ? "a pipe" : "not a regular file";
}

std::string finalName(const std::string& handed) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return finalNameLocked(r, ownName(r, handed));
}

std::string committedName(const std::string& handed) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const std::string path = ownName(r, handed);
  const StagingDir* s = stagedIn(r, path);
  if (!s) return handed;
  const std::string given = finalNameLocked(r, path);
  const std::string name = baseNameOf(path);
  if (baseNameOf(given) == name && resolved(dirNameOf(given)) == s->dir) return given;
  return joinPath(s->dir, name);
}

namespace {

std::string finalNameLocked(Registry& r, const std::string& path) {
  // A part file is part of the output the user named.
  if (const StagingDir* s = partsIn(r, path)) return s->given.empty() ? joinPath(s->dir, baseNameOf(path)) : s->given[0];
  const auto alias = r.aliases.find(path);
  if (alias != r.aliases.end()) return alias->second;
  const StagingDir* s = stagedIn(r, path);
  if (!s) return path;
  const std::string name = baseNameOf(path);
  const size_t i = outputOf(*s, name);
  if (i == s->names.size()) return joinPath(s->dir, name);
  return s->given[i] + name.substr(s->names[i].size());
}

}  // namespace

void forgetOutputs(const void* instance) {
  if (!instance) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.outputs.erase(std::remove_if(r.outputs.begin(), r.outputs.end(),
                                 [instance](const Named& n) { return n.instance == instance; }),
                  r.outputs.end());
}

std::string fileKey(const std::string& path) {
  const Identity id = identify(path);
  if (!id.exists) return "path " + id.name;
  return "inode " + std::to_string(static_cast<uintmax_t>(id.dev)) + ":" +
         std::to_string(static_cast<uintmax_t>(id.ino));
}

bool sameFile(const std::string& a, const std::string& b) { return fileKey(a) == fileKey(b); }

namespace {

// What a file holds as far as its indexes go: BGZF (BAM, bgzip'd VCF and other tabix'd text) or
// CRAM. A file that cannot be read might be either.
enum Held : unsigned { kHeldNothing = 0, kHeldBgzf = 1, kHeldCram = 2 };

unsigned heldBy(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? kHeldNothing : kHeldBgzf | kHeldCram;
  unsigned char head[14] = {};
  const ssize_t n = read(fd, head, sizeof head);
  close(fd);
  if (n >= 4 && memcmp(head, "CRAM", 4) == 0) return kHeldCram;
  // A gzip member with an extra field whose first subfield is BGZF's "BC".
  if (n == 14 && head[0] == 0x1f && head[1] == 0x8b && head[2] == 8 && (head[3] & 4) && head[12] == 'B' &&
      head[13] == 'C') {
    return kHeldBgzf;
  }
  return kHeldNothing;
}

// The names in each directory that a check looks at, each directory read once and sorted: which
// data a name is the index of depends on the names beside it, and a run with many outputs in a
// large directory must not read it once per index name. A directory that cannot be read (one the
// user may write but not read) lists nothing.
class Listings {
 public:
  const std::vector<std::string>& of(const std::string& dir) {
    const auto found = names_.find(dir);
    if (found != names_.end()) return found->second;
    std::vector<std::string>& names = names_[dir];
    if (DIR* d = opendir(dir.c_str())) {
      while (const struct dirent* ent = readdir(d)) names.push_back(ent->d_name);
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::map<std::string, std::vector<std::string>> names_;
};

// The index names that the readers of `data`, holding `held`, try, one list per reader in the
// order it tries them; each reader opens the first that exists (through links: a dangling link is
// none). htslib tries the CSI name and then the format's own, each appended to the name and then
// in place of its last extension (indexNames: BGZF may be a BAM or tabix'd text); Picard tries the
// name in place of .bam or .cram first, then the one appended, and only those.
std::vector<std::vector<std::string>> readerOrders(const std::string& data, unsigned held) {
  std::vector<std::vector<std::string>> orders;
  const size_t dot = data.rfind('.');
  const bool hasExtension = dot != std::string::npos && data.find('/', dot) == std::string::npos;
  const std::string extension = hasExtension ? data.substr(dot) : std::string();
  const std::string stem = hasExtension ? data.substr(0, dot) : data;
  if (held & kHeldBgzf) {
    orders.push_back(indexNames(data, Data::kBam));
    orders.push_back(indexNames(data, Data::kBgzipVcf));
    if (extension == ".bam") orders.push_back({stem + ".bai", data + ".bai"});
  }
  if (held & kHeldCram) {
    orders.push_back(indexNames(data, Data::kCram));
    if (extension == ".cram") orders.push_back({stem + ".crai", data + ".crai"});
  }
  return orders;
}

// A data file beside `index` (a name of an index) whose readers would open it, other than the
// files in `own` (the run's outputs); empty when none. `exists` tells which names there are once
// the run has written its files: a reader opens `index` only when no name it tries first is there.
// Readers look for the index of x.bam under x.bai too, so x.bai may index "x" and any
// "x.<extension>".
template <typename Exists>
std::string otherDataOf(const std::string& index, const std::vector<Identity>& own, Listings* listings,
                        const Exists& exists) {
  if (!isIndexName(index)) return std::string();
  const std::string dir = dirNameOf(index), name = baseNameOf(index);
  const size_t dot = name.rfind('.');
  if (dot == 0 || dot == std::string::npos) return std::string();
  const std::string stem = name.substr(0, dot), dotted = stem + ".";
  std::vector<std::string> candidates = {stem};
  const std::vector<std::string>& names = listings->of(dir);
  for (auto it = std::lower_bound(names.begin(), names.end(), dotted);
       it != names.end() && it->compare(0, dotted.size(), dotted) == 0; ++it) {
    if (it->size() > dotted.size() && it->find('.', dotted.size()) == std::string::npos) candidates.push_back(*it);
  }
  for (const std::string& candidate : candidates) {
    const std::string path = joinPath(dir, candidate);
    struct stat st;
    if (isIndexName(path) || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const Identity id = presentAs(path);
    if (std::any_of(own.begin(), own.end(), [&id](const Identity& o) { return same(o, id); })) continue;
    const unsigned held = heldBy(path);
    if (!held) continue;
    for (const std::vector<std::string>& order : readerOrders(path, held)) {
      for (const std::string& tried : order) {
        if (tried == index) return path;
        if (exists(tried)) break;
      }
    }
  }
  return std::string();
}

// The refusal of the first index name of `outputs` that readers would open for data other than the
// run's own: one that the run would overwrite or write there, or sweep away with the old data;
// empty when there is none. `inputs` name the data that the run reads.
std::string indexOfOtherData(const std::vector<Named>& outputs, const std::vector<Named>& inputs) {
  std::vector<Identity> own;
  std::set<std::string> written;
  for (const Named& out : outputs) {
    own.push_back(out.ids[0]);
    for (size_t k = 1; k < out.ids.size(); ++k) {
      if (out.ids[k].writes) written.insert(out.ids[k].at);
    }
  }
  auto exists = [&written](const std::string& name) {
    struct stat st;
    return written.count(name) > 0 || stat(name.c_str(), &st) == 0;
  };
  Listings listings;
  for (const Named& out : outputs) {
    if (out.target.empty()) continue;
    for (size_t k = 1; k < out.ids.size(); ++k) {
      const Identity& id = out.ids[k];
      // A name the run only sweeps harms nothing where readers find no file. A link there goes
      // as a name, or is replaced as one, and readers of other data open what it leads to.
      if (!id.writes && !id.exists) continue;
      const std::string data = otherDataOf(id.at, own, &listings, exists);
      if (data.empty()) continue;
      const Identity dataId = presentAs(data);
      const bool input = std::any_of(inputs.begin(), inputs.end(),
                                     [&dataId](const Named& in) { return same(in.ids[0], dataId); });
      const std::string verb = !id.writes ? "remove " : id.exists ? "overwrite " : "write ";
      return out.owner + ": the output " + out.path + " would " + verb + id.shown +
             ", which readers take for an index of " + (input ? "the input " : "") +
             joinPath(dirNameOf(id.shown), baseNameOf(data)) +
             (input ? "" : ", a file the run neither reads nor writes") +
             ": move that file with its index, or name the output otherwise";
    }
  }
  return std::string();
}

}  // namespace

void refuseIndexesOfOtherData() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const std::string refusal = indexOfOtherData(r.outputs, r.inputs);
  if (!refusal.empty()) throw std::invalid_argument(refusal);
}

void removeAtCommit(const std::string& path) {
  if (path.empty()) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::string dir = dirNameOf(path);
  if (char* real = realpath(dir.c_str(), nullptr)) {
    dir = real;
    free(real);
  }
  const std::string at = joinPath(dir, baseNameOf(path));
  if (std::find(r.retired.begin(), r.retired.end(), at) == r.retired.end()) r.retired.push_back(at);
}

void noteInput(const std::string& path) {
  if (path.empty()) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (stagedIn(r, ownName(r, path)) || partsIn(r, ownName(r, path))) return;
  for (const Named& input : r.inputs) {
    if (input.path == path) return;
  }
  Named n;
  if (path == "-") {
    // Standard input is the file the shell opened for it, whatever name it came by: a list read
    // from `< out.vcf` is as much that file as one named /dev/stdin. It has no index names. A
    // terminal (or /dev/null) read and written harms no file.
    struct stat st;
    if (fstat(STDIN_FILENO, &st) != 0 || S_ISCHR(st.st_mode)) return;
    n.path = "-";
    n.ids.emplace_back();
    n.ids[0].exists = true;
    n.ids[0].dev = st.st_dev;
    n.ids[0].ino = st.st_ino;
  } else {
    n = describeInput(path);
  }
  refuseClashes(r, n, false);
  r.inputs.push_back(std::move(n));
}

void track(const std::string& path) {
  if (path.empty() || path == "-") return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  struct stat st;
  if (stagedIn(r, ownName(r, path)) || partsIn(r, ownName(r, path)) || lstat(path.c_str(), &st) == 0) return;
  r.parts.push_back(path);
  crashcleanup::noteFile(path);
}

std::string tempPath(const std::string& handed, const std::string& suffix) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const std::string output = ownName(r, handed);
  if (!isStreamPath(handed)) {
    // Beside a regular output the parts stay on its file system, under the names its merger
    // knows; outside a staging directory each one the run creates is remembered for the clean-up
    // of a failed run, with what the writers derive from it: its index, its compressed copy, its
    // sorted copy.
    const std::string path = output + suffix;
    if (partsIn(r, path)) return handedOut(r, path);
    if (const StagingDir* s = stagedIn(r, path)) {
      // A directory that cannot be made (the staging directory is gone) fails the open of the
      // part, whose writer names the output and the cause.
      const InHeld parts = inHeld(r, s->parts);
      (void)mkdirat(parts.dir, parts.name.c_str(), 0700);
      return handedOut(r, s->parts + "/" + baseNameOf(path));
    }
    struct stat st;
    auto remember = [&](const std::string& p) {
      if (lstat(p.c_str(), &st) != 0) {
        r.parts.push_back(p);
        crashcleanup::noteFile(p);
      }
    };
    remember(path);
    for (const char* derived : kIndexSuffixes) remember(path + derived);
    for (const char* derived : {".gz", ".gz.tbi", ".tmp"}) remember(path + derived);
    return path;
  }
  const std::string stem = output == "-" ? "stdout" : baseNameOf(output);
  auto it = r.partDirs.find(output);
  if (it == r.partDirs.end()) {
    const std::string dir = streamDirLocked(r) + "/" + std::to_string(r.partDirs.size()) + "." + stem;
    const InHeld at = inHeld(r, dir);
    if (mkdirat(at.dir, at.name.c_str(), 0700) != 0) {
      throw std::runtime_error("Failed to create a directory for the part files of " + output + " in " +
                               r.streamDir + ": " + strerror(errno));
    }
    it = r.partDirs.emplace(output, dir).first;
  }
  return handedOut(r, it->second + "/" + stem + suffix);
}

void noteWritten(const std::string& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const std::string own = ownName(r, path);
  if (stagedIn(r, own)) r.written.insert(own);
}

void removeWritten(const std::string& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.written.erase(ownName(r, path));
  (void)unlink(handedOut(r, ownName(r, path)).c_str());
}

std::string partPath(const std::string& output, int part) { return tempPath(output, "_" + std::to_string(part)); }

bool indexable(const std::string& path) { return !isStreamPath(path); }

void removeAll() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  removeAllLocked(r);
}

void abandonRun(int status) {
  Registry& r = registry();
  r.mutex.lock();
  // A run stopped by a signal ends with the signal's status, also when a writer that the signal
  // cut off (a closed pipe) fails first.
  if (const int signal = runsignals::received()) status = 128 + signal;
  // A command still running would write into the files about to go.
  runsignals::stopCommands();
  removeAllLocked(r);
  _exit(status);
}

namespace {

// One name of the commit: `from` (staged) replaces `to`, or, with no `from`, the name `to` goes
// (a stale index). The old `to` stays reachable at `kept` until every name is done, for the
// roll-back.
struct Move {
  // What the name is, which decides when it changes (Commit::replaceNames).
  enum Kind { kGone, kData, kIndex };
  Move(Kind k, std::string f, std::string t, std::string s, std::string d)
      : kind(k), from(std::move(f)), to(std::move(t)), stage(std::move(s)), data(std::move(d)) {}
  Kind kind;
  std::string from, to, stage, kept;
  // The data file that an index (or a stale one) describes, which decides whether the roll-back
  // may put the old one back: `to` itself for data, empty for an index of no output.
  std::string data;
  // Further data files under whose index names this name lies (two outputs, x.bam and x.cram,
  // both sweep x.csi): the old file comes back only once all of them are old again.
  std::vector<std::string> alsoData;
  bool retired = false;     // a file the run was asked to remove (removeAtCommit), no index
  bool linked = false;      // `kept` is a second name of the old `to`, which stayed in place
  bool movedAside = false;  // the old `to` is at `kept` only
  bool movedIn = false;
};

// The commit of a successful run, step by step (run()): every name at once, all new files in
// place, or none and every old one as it was. Holds the registry's mutex throughout (the caller
// does).
class Commit {
 public:
  explicit Commit(Registry& r) : r_(r) {}
  Commit(const Commit&) = delete;
  Commit& operator=(const Commit&) = delete;

  void run() {
    // An interrupted run replaces nothing.
    abandonIfSignalled();
    dropStreamParts();
    // The new files and the files to remove name the directories to lock.
    std::vector<std::vector<std::string>> planned;
    for (const StagingDir& s : r_.staging) {
      planned.push_back(stagedFiles(s));
      newFilesOf_.push_back(moves_.size());
      for (const std::string& name : planned.back()) planNewFile(s, name);
    }
    newFilesOf_.push_back(moves_.size());
    planRetired();
    lockDirectories();
    // Checked once no other run can move anything here, however long it took to get there.
    std::vector<std::vector<std::string>> staged;
    for (const StagingDir& s : r_.staging) {
      staged.push_back(stagedFiles(s));
      requireEveryFile(s, staged.back());
      requireSameTarget(s);
    }
    addStaleIndexes(planned);
    mergeSharedNames();
    refuseIndexesOfOtherDataNow(staged);
    indexesAfterData();
    takeOverPermissions();
    syncNewFiles();
    replaceNames();
    removeRetired();
    syncDirectories();
    finish();
  }

 private:
  // Until every lock is held a signal abandons the run, also while it waits for another run to
  // finish moving its outputs. Once the moves have begun a signal waits for them: the commit
  // finishes and the run succeeds, or it rolls back and the run fails, never both.
  void abandonIfSignalled() {
    if (const int signal = runsignals::received()) {
      locks_.release();
      for (const std::string& stage : extraStages_) (void)removeTree(stage);
      removeAllLocked(r_);
      _exit(128 + signal);
    }
  }

  // The part files of streams were written out with their streams.
  void dropStreamParts() {
    if (!r_.streamDir.empty()) (void)removeTree(r_.streamDir);
    crashcleanup::forget(r_.streamDir);
    r_.streamDir.clear();
    r_.partDirs.clear();
  }

  // Before any name has changed: nothing to put back.
  [[noreturn]] void fail(const std::string& what) {
    for (const std::string& stage : extraStages_) (void)removeTree(stage);
    throw std::runtime_error(what + "; no output was replaced");
  }
  [[noreturn]] void fail(const std::string& what, int err) { fail(what + ": " + strerror(err)); }

  // A staging directory of the commit's own in `dir`, for the files it sets aside or copies
  // there: a rename stays on one file system.
  const std::string& stageIn(const std::string& dir, const std::string& what) {
    std::string& stage = stageOf_[dir];
    if (stage.empty()) {
      if (!makeDir(dir, kStagingStem, &stage)) fail(what, errno);
      extraStages_.push_back(stage);
    }
    return stage;
  }

  // The stale indexes, and the indexes kept in step beside the link that names an output, looked
  // for once the directories are locked, so that none made since the set-up stays beside new data
  // it does not index, and none that has become another file's is written. They lie beside an
  // output, where its new file goes, or beside the link that names it, whose directory is locked
  // with it where the run may write (elsewhere it could not change one): no further directory to
  // lock. Each staging directory's stale names come before its new files, in the order the moves
  // were planned in before, from the staged files (`planned`) its new files were planned from.
  void addStaleIndexes(const std::vector<std::vector<std::string>>& planned) {
    std::vector<Move> all;
    for (size_t d = 0; d < r_.staging.size(); ++d) {
      const StagingDir& s = r_.staging[d];
      for (size_t i = 0; i < s.names.size(); ++i) planStaleIndexes(s, i, planned[d], &all);
      for (size_t k = newFilesOf_[d]; k < newFilesOf_[d + 1]; ++k) all.push_back(std::move(moves_[k]));
      for (const std::string& name : planned[d]) keepInStepBesideLink(s, name, &all);
    }
    for (size_t k = newFilesOf_.back(); k < moves_.size(); ++k) all.push_back(std::move(moves_[k]));
    moves_.swap(all);
    for (const Move& m : moves_) dirs_.insert(dirNameOf(m.to));
  }

  // The regular files in `s`, sorted. Whoever removed the unfinished files (or the directory
  // they were in) took the new outputs with them: the run must not pass the old files off as
  // new ones.
  std::vector<std::string> stagedFiles(const StagingDir& s) {
    const std::string output = s.given.empty() ? s.dir : s.given[0];
    // Read through the directory the run made, and only while its name still leads there: the
    // files will be moved from that name.
    const int held = heldAt(r_, s.path);
    struct stat at;
    if (held < 0 && lstat(s.path.c_str(), &at) != 0) {
      fail("Failed to put " + output + " in place, its unfinished files in " + s.path +
               (errno == ENOENT ? " are gone" : " cannot be listed"),
           errno);
    }
    if (held < 0) {
      const auto found = r_.held.find(s.path);
      if (found != r_.held.end()) found->second.reported = true;
      fail("Failed to put " + output + " in place: its unfinished files' directory " + notTheRunsOwn(s.path));
    }
    const int fd = dup(held);
    DIR* d = fd < 0 ? nullptr : fdopendir(fd);
    if (!d) {
      if (fd >= 0) close(fd);
      fail("Failed to put " + output + " in place, its unfinished files in " + s.path + " cannot be listed", errno);
    }
    rewinddir(d);
    // A list cut short by a read error would pass the files it misses off as never written: the
    // old file would stay, and its index be taken for a stale one.
    std::vector<std::string> names;
    int err = 0;
    for (;;) {
      errno = 0;
      const struct dirent* ent = readdir(d);
      if (!ent) {
        err = errno;
        break;
      }
      const std::string name = ent->d_name;
      struct stat st;
      if (fstatat(held, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISREG(st.st_mode)) names.push_back(name);
      } else if (errno != ENOENT) {
        err = errno;
        break;
      }
    }
    closedir(d);
    if (err) {
      fail("Failed to put " + output + " in place, its unfinished files in " + s.path + " cannot be listed", err);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static bool isStaged(const std::vector<std::string>& names, const std::string& name) {
    return std::binary_search(names.begin(), names.end(), name);
  }

  // The files the run was asked to remove go as stale names do, and come back with a roll-back.
  void planRetired() {
    struct stat st;
    for (const std::string& path : r_.retired) {
      if (!exists(path, &st) || S_ISDIR(st.st_mode)) continue;
      Move m(Move::kGone, std::string(), path, stageIn(dirNameOf(path), "Failed to remove " + path), std::string());
      m.retired = true;
      moves_.push_back(std::move(m));
    }
  }

  // The set-up refused every layout where the run would overwrite, write or sweep away what
  // readers take for the index of other data; another run, or a user, may have made one since.
  // Checked again, once the directories are locked, against what is there now: each output's
  // index names looked up afresh, and each directory listed once. `staged` holds the staged
  // files of each staging directory: a side output the run did not keep writes nothing.
  void refuseIndexesOfOtherDataNow(const std::vector<std::vector<std::string>>& staged) {
    std::vector<Named> outputs;
    for (size_t d = 0; d < r_.staging.size(); ++d) {
      const StagingDir& s = r_.staging[d];
      for (size_t i = 0; i < s.names.size(); ++i) {
        Named n;
        n.owner = s.owners[i];
        n.path = s.given[i];
        n.target = joinPath(s.dir, s.names[i]);
        n.ids.push_back(presentAs(n.target));
        if (i == 0 || isStaged(staged[d], s.names[i])) setIndexIds(&n, s.kinds[i], false);
        outputs.push_back(std::move(n));
      }
    }
    const std::string refusal = indexOfOtherData(outputs, r_.inputs);
    if (!refusal.empty()) fail(refusal);
  }

  // Every output was made at set-up or by its writer, and every index and side file the run
  // finished is noted (noteWritten): one that is missing was removed by someone else, and what
  // is left would describe or accompany other data.
  void requireEveryFile(const StagingDir& s, const std::vector<std::string>& names) {
    auto gone = [&](const std::string& output, const std::string& file) {
      fail("Failed to put " + output + " in place, its unfinished file " + file + " is gone", ENOENT);
    };
    if (!s.names.empty() && !isStaged(names, s.names[0])) gone(s.given[0], joinPath(s.path, s.names[0]));
    for (const std::string& file : r_.written) {
      if (dirNameOf(file) == s.path && !isStaged(names, baseNameOf(file))) gone(finalNameLocked(r_, file), file);
    }
  }

  // An index left by another tool that the run does not write again would describe the old data
  // to every reader that prefers it: it goes with the old data, beside the file and beside a
  // link that names it (where readers of the link look).
  void planStaleIndexes(const StagingDir& s, size_t i, const std::vector<std::string>& names,
                        std::vector<Move>* moves) {
    // A side output the run did not keep leaves its old file, and so its old indexes, in place.
    if (i > 0 && !isStaged(names, s.names[i])) return;
    const std::string data = joinPath(s.dir, s.names[i]);
    const std::string& given = s.given[i];
    const std::vector<std::string> beside = indexNames(data, s.kinds[i]);
    struct stat st;
    for (const std::string& index : beside) {
      if (isStaged(names, baseNameOf(index))) continue;
      if (exists(index, &st) && !S_ISDIR(st.st_mode)) {
        moves->push_back(Move(Move::kGone, std::string(), index, s.path, data));
      }
    }
    // Beside the link of an output only its own indexes are kept in step: the names of its side
    // files there are the user's (the run writes those beside the output's target).
    if (i > 0 || !namedByLink(given)) return;
    for (const std::string& own : indexNames(given, s.kinds[i])) {
      // An index the run writes is kept in step beside the link (planNewFile), and a name that
      // leads to one beside the file goes there.
      if (own.compare(0, given.size(), given) == 0 && isStaged(names, s.names[i] + own.substr(given.size()))) continue;
      if (!exists(own, &st) || S_ISDIR(st.st_mode)) continue;
      if (std::find(beside.begin(), beside.end(), resolved(own)) != beside.end()) continue;
      moves->push_back(Move(Move::kGone, std::string(), own,
                            stageIn(dirNameOf(own), "Failed to remove the stale index " + own), data));
    }
  }

  // The staged file `name` takes its name beside the target.
  void planNewFile(const StagingDir& s, const std::string& name) {
    const std::string to = joinPath(s.dir, name);
    const size_t i = outputOf(s, name);
    const std::string output = i == s.names.size() ? std::string() : joinPath(s.dir, s.names[i]);
    const bool index = isIndexName(to);
    moves_.push_back(Move(index ? Move::kIndex : Move::kData, s.path + "/" + name, to, s.path, index ? output : to));
  }

  // An index that the run writes for an output named by a link, staged as `name`, where one
  // exists beside the link, is kept in step: a file there takes a copy of the new one, so that
  // readers of the link find it current; a link there that leads elsewhere (to the index of the
  // data the output's link led to before) goes as a name and is never written through, as what it
  // leads to is no file of this run. Other files named after the output (its side files) go
  // beside the target alone. Judged under the locks, by what is there then.
  void keepInStepBesideLink(const StagingDir& s, const std::string& name, std::vector<Move>* moves) {
    const std::string to = joinPath(s.dir, name);
    const size_t i = outputOf(s, name);
    // Every file of the output, its side files included, is named after the output's name.
    if (i == s.names.size() || name == s.names[0] || name.compare(0, s.names[0].size(), s.names[0]) != 0 ||
        !namedByLink(s.given[0])) {
      return;
    }
    const std::string output = joinPath(s.dir, s.names[i]);
    const bool index = isIndexName(to);
    const std::string own = s.given[0] + name.substr(s.names[0].size());
    const std::vector<std::string> indexes = writtenIndexNames(s.given[0], s.kinds[0]);
    if (std::find(indexes.begin(), indexes.end(), own) == indexes.end()) return;
    struct stat st;
    if (!exists(own, &st) || resolved(own) == to) return;
    if (S_ISLNK(st.st_mode)) {
      moves->push_back(Move(Move::kGone, std::string(), own,
                            stageIn(dirNameOf(own), "Failed to remove the stale index " + own), output));
      return;
    }
    const std::string at = resolved(own);
    const std::string copy = stageIn(dirNameOf(at), "Failed to stage " + own) + "/" + baseNameOf(at);
    if (!copyFile(s.path + "/" + name, copy)) fail("Failed to stage " + own, errno);
    moves->push_back(Move(index ? Move::kIndex : Move::kData, copy, at, stageOf_[dirNameOf(at)], index ? output : at));
  }

  // The name the user gave an output leads, under the locks, where the run puts its file: a link
  // replaced (by another file, or by a link to other data) while the run worked names what the
  // run was not asked to write, and its indexes beside it are another file's.
  void requireSameTarget(const StagingDir& s) {
    if (s.given.empty()) return;
    const std::string target = joinPath(s.dir, s.names[0]), now = resolved(s.given[0]);
    if (now != target) {
      fail("Failed to put " + s.given[0] + " in place: it leads to " + now + " now, no longer to " + target +
           ", where the run puts it");
    }
  }

  // One move per name: a name that several outputs sweep is one stale index of all their data,
  // and one that the run also writes is set aside as the old file of the new index, which then
  // answers for every data file under whose index names it lies.
  void mergeSharedNames() {
    std::map<std::string, size_t> at;  // name -> its move in `merged`
    std::vector<Move> merged;
    for (Move& m : moves_) {
      if (m.kind == Move::kGone) continue;
      at.emplace(m.to, merged.size());
      merged.push_back(std::move(m));
    }
    for (Move& m : moves_) {
      if (m.kind != Move::kGone) continue;
      const auto found = at.find(m.to);
      if (found == at.end()) {
        at.emplace(m.to, merged.size());
        merged.push_back(std::move(m));
        continue;
      }
      Move& into = merged[found->second];
      if (m.data != into.data && std::find(into.alsoData.begin(), into.alsoData.end(), m.data) == into.alsoData.end()) {
        into.alsoData.push_back(m.data);
      }
    }
    moves_.swap(merged);
  }

  // Readers warn of an index older than its data (samtools and this system compare the whole
  // seconds), and data changed after its writer made its index (the seal of a part) would be:
  // each index the run writes takes at least its data's time.
  void indexesAfterData() {
    std::map<std::string, std::string> stagedData;  // data file -> its staged file
    for (const Move& m : moves_) {
      if (m.kind == Move::kData && !m.from.empty()) stagedData[m.to] = m.from;
    }
    for (const Move& m : moves_) {
      const auto d = stagedData.find(m.data);
      if (m.kind != Move::kIndex || m.from.empty() || d == stagedData.end()) continue;
      struct stat data, index;
      const InHeld dataAt = inHeld(r_, d->second), at = inHeld(r_, m.from);
      if (fstatat(dataAt.dir, dataAt.name.c_str(), &data, AT_SYMLINK_NOFOLLOW) != 0) {
        fail("Failed to look at " + d->second, errno);
      }
      if (fstatat(at.dir, at.name.c_str(), &index, AT_SYMLINK_NOFOLLOW) != 0) fail("Failed to look at " + m.from, errno);
      if (index.st_mtim.tv_sec > data.st_mtim.tv_sec ||
          (index.st_mtim.tv_sec == data.st_mtim.tv_sec && index.st_mtim.tv_nsec >= data.st_mtim.tv_nsec)) {
        continue;
      }
      const struct timespec times[2] = {{0, UTIME_OMIT}, data.st_mtim};
      if (utimensat(at.dir, at.name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        fail("Failed to give the index " + m.to + " the time of its data", errno);
      }
    }
  }

  // A new file takes over the permissions of the file it replaces, so that a private output never
  // comes back readable by others; before any name changes, so that a file that cannot take them
  // fails the run with every file as it was.
  void takeOverPermissions() {
    for (const Move& m : moves_) {
      if (m.from.empty()) continue;
      struct stat old;
      if (!exists(m.to, &old) || !S_ISREG(old.st_mode)) continue;
      const InHeld from = inHeld(r_, m.from);
      if (fchmodat(from.dir, from.name.c_str(), old.st_mode & 07777, 0) != 0) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(old.st_mode & 07777));
        fail("Failed to give the new " + m.to + " the permissions of the file it replaces (" + mode + ")", errno);
      }
    }
  }

  // The files the run was asked to remove (an earlier run's intermediates) keep their names until
  // every new file is in place, so that a run stopped before then leaves them where a rerun finds
  // them, and the old output with them; then each is set aside as a stale name is, for the
  // roll-back.
  void removeRetired() {
    for (Move& m : moves_) {
      if (m.retired) setAside(m, false);
    }
  }

  // The new names on disk: a directory whose sync fails may lose them at a power loss, so the run
  // fails, every old file put back, as it fails for a file that cannot be synced.
  void syncDirectories() {
    for (const std::string& dir : dirs_) {
      if (syncPath(dir, O_RDONLY | O_DIRECTORY)) continue;
      int err = errno;
      if (err == EACCES) {
        // A directory this user may write but not read cannot be opened: its whole file system
        // is synced instead, through the staging directory the run made in it.
        const auto stage = std::find_if(moves_.begin(), moves_.end(),
                                        [&dir](const Move& m) { return dirNameOf(m.to) == dir; });
        const int fd = stage == moves_.end() ? -1 : open(stage->stage.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
          const bool ok = syncfs(fd) == 0;
          err = errno;
          close(fd);
          if (ok) continue;
        } else {
          err = errno;
        }
      }
      rollBack("Failed to write the directory " + dir + " to disk", err);
    }
  }

  // Whether `name` is there (lstat into *st). A name that cannot be looked at fails the commit,
  // which cannot tell an index that would be left beside new data from none.
  bool exists(const std::string& name, struct stat* st) {
    if (lstat(name.c_str(), st) == 0) return true;
    if (errno != ENOENT && errno != ENOTDIR) fail("Failed to look at " + name, errno);
    return false;
  }

  // The commit starts only once every directory it writes is locked against other runs.
  void lockDirectories() {
    for (const Move& m : moves_) dirs_.insert(dirNameOf(m.to));
    // Beside a link that names an output readers look for its indexes, which the check made under
    // the locks looks at too (where the run may write: one that cannot make its lock file there
    // changes nothing there either).
    std::set<std::string> locked = dirs_;
    for (const StagingDir& s : r_.staging) {
      const std::string dir = dirNameOf(s.given[0]);
      if (namedByLink(s.given[0]) && access(dir.c_str(), W_OK) == 0) locked.insert(dir);
    }
    auto waiting = [this](const std::string& lockFile, int tries) {
      abandonIfSignalled();
      // Tries every 10 ms at first, every 100 ms after a second; the wait is said once.
      if (tries == 50) {
        fprintf(stderr, "Waiting for %s: another run is moving its outputs into %s\n", lockFile.c_str(),
                dirNameOf(lockFile).c_str());
        fflush(stderr);
      }
      struct timespec pause = {0, (tries < 100 ? 10 : 100) * 1000000L};
      nanosleep(&pause, nullptr);
    };
    std::string failure;
    if (!locks_.lock(locked, waiting, &failure)) fail(failure);
    abandonIfSignalled();
    r_.committing = true;
  }

  // On disk before it takes the old file's name: a power loss leaves the old file or the new one.
  void syncNewFiles() {
    for (const Move& m : moves_) {
      struct stat st;
      if (lstat(m.to.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) fail("Failed to put " + m.to + " in place", EISDIR);
      if (m.from.empty()) continue;
      const InHeld from = inHeld(r_, m.from);
      if (!syncPath(from.name, O_RDONLY | O_NOFOLLOW, from.dir)) fail("Failed to write " + m.to + " to disk", errno);
    }
  }

  // The names change in one order, so that a run stopped between two names never leaves data
  // beside an index of other data: output by output, the old data takes a second name while it
  // keeps its own, its old indexes (and the stale ones) leave their names, the new data takes its
  // name and then its new indexes theirs. With two names no order is one step; this one leaves
  // the old data without an index, the old index then only in "kept.", for the one step before
  // the new data comes in (one per further index name), and the new data without its index for
  // the step after; every other moment holds a whole old or new pair, with the files the run
  // removes still in place (removeRetired), where the same run finds them again.
  void replaceNames() {
    // Where old files will wait is made before any name changes: each staging directory that
    // replaces a file gets its "kept." directory now, not after another directory's outputs
    // have moved in, so that a crash while it is made still takes everything back.
    for (const Move& m : moves_) {
      std::string& keptDir = keptDirs_[m.stage];
      struct stat old;
      if (!keptDir.empty() || lstat(m.to.c_str(), &old) != 0) continue;
      if (!makeDir(m.stage, "kept.", &keptDir)) rollBack("Failed to set " + m.to + " aside", errno);
    }
    // Until the first name changes a crash takes back the unfinished files and the lock files,
    // as a failed run does; from then on it may be all that holds an old file.
    crashcleanup::setCommitting(true);
    std::stable_sort(moves_.begin(), moves_.end(), [](const Move& a, const Move& b) { return a.kind < b.kind; });
    // The indexes (new, old and stale) of each data file, by the data they describe.
    std::map<std::string, std::vector<size_t>> indexesOf;
    for (const Move& m : moves_) {
      if (m.kind == Move::kData) indexesOf[m.to];
    }
    std::vector<bool> gone(moves_.size(), false);
    for (size_t i = 0; i < moves_.size(); ++i) {
      Move& m = moves_[i];
      if (m.kind == Move::kData || m.retired) continue;
      bool dataMoves = false;
      auto describes = [&](const std::string& data) {
        const auto found = indexesOf.find(data);
        if (found == indexesOf.end()) return;
        found->second.push_back(i);
        dataMoves = true;
      };
      describes(m.data);
      for (const std::string& also : m.alsoData) describes(also);
      // An index of no data that the run moves leaves its name first.
      if (!dataMoves) {
        setAside(m, false);
        gone[i] = true;
      }
    }
    for (Move& d : moves_) {
      if (d.kind != Move::kData) continue;
      const std::vector<size_t>& indexes = indexesOf[d.to];
      // Where the file system has no hard links the old data is renamed aside, after its indexes.
      setAside(d, true, true);
      for (const size_t i : indexes) {
        if (!gone[i]) setAside(moves_[i], false);
        gone[i] = true;
      }
      if (!d.linked && !d.kept.empty()) setAside(d, false);
      moveIn(d);
      for (const size_t i : indexes) {
        Move& m = moves_[i];
        if (m.kind == Move::kIndex && m.data == d.to && m.alsoData.empty()) moveIn(m);
      }
    }
    for (Move& m : moves_) {
      if (m.kind == Move::kIndex && !m.movedIn) moveIn(m);
    }
  }

  // Gives the old file at m.to a second name under the staging directory, for the roll-back:
  // with `keepName` it keeps its own too where the file system has hard links, so that the name
  // always holds a whole file, the old one until the rename and the new one after it.
  // With `linkOnly` a file system without hard links leaves it as it is (m.kept set, m.linked
  // not), for a later call without.
  void setAside(Move& m, bool keepName, bool linkOnly = false) {
    struct stat old;
    if (lstat(m.to.c_str(), &old) != 0) {
      // A name that cannot be looked at may hold an old file that nothing could put back.
      if (errno != ENOENT) rollBack("Failed to set " + m.to + " aside", errno);
      return;
    }
    std::string& keptDir = keptDirs_[m.stage];
    // A directory of a name of its own, which no output of the run can have taken.
    if (keptDir.empty() && !makeDir(m.stage, "kept.", &keptDir)) rollBack("Failed to set " + m.to + " aside", errno);
    m.kept = keptDir + "/" + baseNameOf(m.to);
    const InHeld kept = inHeld(r_, m.kept);
    if (keepName && linkat(AT_FDCWD, m.to.c_str(), kept.dir, kept.name.c_str(), 0) == 0) {
      m.linked = true;
    } else if (linkOnly) {
      return;
    } else if (renameat(AT_FDCWD, m.to.c_str(), kept.dir, kept.name.c_str()) == 0) {
      m.movedAside = true;
    } else {
      rollBack(std::string(m.retired ? "Failed to remove " : m.from.empty() ? "Failed to remove the stale index "
                                                                            : "Failed to set ") +
                   m.to + (m.from.empty() ? "" : " aside"),
               errno);
    }
  }

  void moveIn(Move& m) {
    const InHeld from = inHeld(r_, m.from);
    if (renameat(from.dir, from.name.c_str(), AT_FDCWD, m.to.c_str()) != 0) {
      rollBack("Failed to put " + m.to + " in place", errno);
    }
    m.movedIn = true;
  }

  // Puts every old file back and fails the run. Data goes back first, so that an old index
  // returns only beside its own old data: beside new data that could not give way the new index
  // stays, or comes in, and an old or stale one waits where the message says. The message names
  // every name left other than it was before the run.
  [[noreturn]] void rollBack(const std::string& what, int err) {
    std::vector<std::string> notBack;
    std::map<std::string, bool> newData;  // data file -> whether it is left new (or gone)
    for (auto m = moves_.rbegin(); m != moves_.rend(); ++m) {
      if (m->kind == Move::kData) newData[m->to] = !putBack(*m, &notBack);
    }
    auto leftNew = [&newData](const std::string& data) {
      const auto found = newData.find(data);
      return found != newData.end() && found->second;
    };
    for (auto m = moves_.rbegin(); m != moves_.rend(); ++m) {
      if (m->kind == Move::kData) continue;
      const bool ownNew = leftNew(m->data);
      bool otherNew = false;
      for (const std::string& data : m->alsoData) otherNew = otherNew || leftNew(data);
      if (!ownNew && !otherNew) {
        putBack(*m, &notBack);
        continue;
      }
      struct stat st;
      if (ownNew) {
        // Beside new data its own index, should it not be in yet, finishes the pair.
        const InHeld from = inHeld(r_, m->from);
        if (m->kind == Move::kIndex && !m->movedIn && lstat(m->data.c_str(), &st) == 0 &&
            renameat(from.dir, from.name.c_str(), AT_FDCWD, m->to.c_str()) == 0) {
          m->movedIn = true;
        }
      } else if (m->movedIn && unlink(m->to.c_str()) == 0) {
        // The index of old data, under a name where readers of other, new data look: neither
        // the new index nor the old one may answer them.
        m->movedIn = false;
      }
      if (m->movedIn) {
        notBack.push_back(m->to + " holds the new index" + keptAs(*m, ", the old one"));
      } else if (m->movedAside) {
        notBack.push_back(m->to + " is missing" + keptAs(*m, ", the old one"));
      }
    }
    for (const std::string& stage : extraStages_) (void)removeTree(stage);
    std::string message = what + ": " + strerror(err);
    if (notBack.empty()) message += "; no output was replaced";
    for (const std::string& name : notBack) message += "; " + name;
    throw std::runtime_error(message);
  }

  // Gives the name of `m` back what it held before the commit; false, with the name noted in
  // `notBack`, when it cannot. A new index that cannot give way to the old one goes, as it
  // would describe other data than the old data beside it.
  bool putBack(Move& m, std::vector<std::string>* notBack) {
    const char* what = m.kind == Move::kData ? "file" : "index";
    const bool haveOld = m.linked || m.movedAside;
    if (haveOld && (m.movedIn || m.movedAside)) {
      // The old file takes its name back in one step.
      const InHeld kept = inHeld(r_, m.kept);
      if (renameat(kept.dir, kept.name.c_str(), AT_FDCWD, m.to.c_str()) == 0) return true;
      if (m.kind != Move::kData && m.movedIn && unlink(m.to.c_str()) == 0) m.movedIn = false;
      notBack->push_back(m.to + (m.movedIn ? std::string(" holds the new ") + what : std::string(" is missing")) +
                         keptAs(m, ", the old one"));
      return false;
    }
    // A name that was new goes.
    if (!m.movedIn || unlink(m.to.c_str()) == 0) return true;
    notBack->push_back(m.to + " holds the new " + what + ", where there was none");
    return false;
  }

  // ", the old one is kept as <kept>" for a name whose old file waits at `m.kept`, which then
  // outlives the run: its staging directory is no longer the run's to remove.
  std::string keptAs(const Move& m, const std::string& what) {
    if (!m.linked && !m.movedAside) return std::string();
    const std::string& stage = m.stage;
    r_.staging.erase(std::remove_if(r_.staging.begin(), r_.staging.end(),
                                    [&stage](const StagingDir& s) { return s.path == stage; }),
                     r_.staging.end());
    extraStages_.erase(std::remove(extraStages_.begin(), extraStages_.end(), stage), extraStages_.end());
    crashcleanup::forget(stage);
    return what + " is kept as " + m.kept;
  }

  void finish() {
    locks_.release();
    std::vector<std::string> stages = extraStages_;
    for (const StagingDir& s : r_.staging) stages.push_back(s.path);
    for (const std::string& stage : stages) {
      // The run has succeeded; what stays is said, never left to be found.
      if (!removeTree(stage)) {
        fprintf(stderr, "Could not remove %s (%s): every output is in place, and it holds only this run's "
                "unfinished files and the old files it replaced: remove it\n", stage.c_str(), strerror(errno));
      }
    }
    forgetAllLocked(r_);
  }

  Registry& r_;
  std::vector<Move> moves_;
  // Where the new files of each staging directory begin in moves_ until the stale indexes are
  // planned, then where the files to remove begin.
  std::vector<size_t> newFilesOf_;
  std::vector<std::string> extraStages_;          // staging directories made here beside links
  std::map<std::string, std::string> stageOf_;    // directory -> extraStages_ entry in it
  std::map<std::string, std::string> keptDirs_;   // staging directory -> where its old files wait
  std::set<std::string> dirs_;                    // directories whose names change
  DirLocks locks_;
};

}  // namespace

void commit() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  Commit(r).run();
}

void abandonUnlessCommitting(int status) {
  Registry& r = registry();
  r.mutex.lock();
  if (r.committing) {
    r.mutex.unlock();
    return;
  }
  if (const int signal = runsignals::received()) status = 128 + signal;
  runsignals::stopCommands();
  removeAllLocked(r);
  _exit(status);
}

}  // namespace runoutputs
