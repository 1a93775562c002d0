// The files a run reads and writes, kept so that a run never destroys a file it was not asked to
// write and a failed run leaves every existing file as it was.
//
// Every regular output is written under a staged name: the file name of what it resolves to
// (through symlinks) inside a directory "driver-unfinished.XXXXXX" of its own that the run makes
// in that file's own directory, so that moving it into place is a rename on one file system.
// Names derived from a staged name (its index, side files named after it) therefore land in the
// staging directory too, and its part and temporary files in a sub-directory, where no name
// the user gives can meet them. Only a successful run moves the staged files into place, all or
// none, with the directories they go to locked against other runs (through a lock file of the
// run's own in each, "driver-unfinished.lock"): each is flushed to disk, then each name is
// replaced in one step (the old file keeps a second name under "kept.XXXXXX/" for the roll-back),
// output by output (each old index set aside just before its data moves, each new index
// right after it, so that no data ever meets an index of other data), each index no older
// than its data, and the files the run removes (removeAtCommit) only after those; an index beside
// an output, or beside the link that names it (as found under the locks), that the run does not
// write again goes with the old data, under every name readers look for an index of what the
// output holds (indexNames), as does a link beside the output's link that leads to another index
// (it is never written through). The index of any other file is never touched.
// A list of staged files, or a name, that cannot be read fails the commit before any name
// changes. Should a move fail, every old file is put back, data first, and an old index only
// beside its own old data; a name that cannot be put back holds the new file with its new index,
// or no index, and the failure names it. A failed run removes the staging directories and its
// part files and nothing else. Each directory the run makes is held open from then on and read,
// emptied and removed through that descriptor: a link, or another directory, that someone put at
// its name is left as it is, and a commit that meets one fails naming it. A directory left behind by a killed run holds only that run's
// unfinished files (and, when it was killed while moving its outputs into place, second names
// of the old files).
//
// Standard output ("-", or a name that leads to the process's descriptor 1, as /dev/stdout does)
// is written through the descriptor; other paths that resolve to a device, a FIFO or a socket are
// streams, written directly. Their part files live in one "driver-unfinished.XXXXXX" directory in
// the working directory (in TMPDIR when that cannot take it).
#pragma once

#include <string>
#include <vector>

#include "base/sysutils.h"

namespace runoutputs {

// What an output holds, as its writer writes it: this decides the names under which readers look
// for its index, and so which old index goes with the old data when the run replaces it. Other
// files (tables, metrics, prefixes) have no index names.
enum class Data { kOther, kBam, kCram, kBgzipVcf, kPlainVcf };

// Every name under which readers look for an index of `path` holding `kind`: for BAM, CRAM and
// bgzip'd VCF, htslib's (the CSI name, then the format's own, each appended to the name and then
// in place of its last extension: x.bam.csi, x.csi, x.bam.bai, x.bai), which take in Picard's;
// for plain VCF, x.vcf.idx. None for kOther.
std::vector<std::string> indexNames(const std::string& path, Data kind);

// One output of the run, as the algorithm that writes it holds it: the name the user gave, and
// where the bytes go until the run has succeeded (the staged file, or the stream itself). The
// object opens and closes the output and names its temporaries and side files, so that a writer
// never handles the staged name beside the user's (a message or a failed write that took one for
// the other would name or truncate the wrong file). A failed run takes back everything it staged
// (removeAll), and only commit() moves the staged files into place.
class Output {
 public:
  Output() = default;
  // Registers `path` as an output of `owner` with the checks of checkOutput below (which
  // throw std::invalid_argument); an empty path is no output. `instance` as for checkOutput.
  Output(const std::string& owner, const std::string& path, const void* instance = nullptr);

  bool empty() const { return name_.empty(); }
  // The output as the user named it ("-" for standard output): what messages and file content
  // name.
  const std::string& name() const { return name_; }
  // Standard output, or what resolves to a device, a FIFO or a socket: written directly, with
  // no index and nothing beside it.
  bool stream() const { return stream_; }

  // Declares what the output holds (at set-up, before anything is written): from then on an old
  // index under one of its index names (indexNames) goes with the old data when the run succeeds,
  // and an input, or an index beside one, under such a name refuses the run with
  // std::invalid_argument naming it. A stream holds no index; an output of kOther sweeps none.
  void holds(Data kind) const;

  // Opens the output for writing with fopen's `mode` (standard output for "-"). Throws
  // std::runtime_error "<owner>: cannot open file <name>, <cause>"; openAtSetUp throws it as
  // std::invalid_argument, as a file that cannot be opened at set-up is.
  [[nodiscard]] OutputFilePtr open(const char* mode = "w") const;
  [[nodiscard]] OutputFilePtr openAtSetUp(const char* mode = "w") const;
  // Closes what open() gave (null passes). Throws std::runtime_error "<owner>: failed to write
  // to file <name>, <cause>" when a write or the close failed; the half-written bytes are the
  // staged file's, which the failed run removes.
  void close(OutputFilePtr& f) const;

  // A file named after this output (its name + `suffix`, beside it), registered as an output of
  // its own; refused as checkOutput refuses. The empty output has none.
  Output side(const std::string& suffix) const;
  // A temporary of this output, never moved into place and removed by a failed run: tempPath.
  std::string temp(const std::string& suffix) const;
  // Part file `part` of this output: partPath.
  std::string part(int part) const;

  // For writers that open files by name (the BGZF, BAM, CRAM and VCF writers): the name to
  // open, which is not the user's until the run has succeeded. Names derived from it (an index)
  // land where this output's derived files belong. It reaches the staging directory through the
  // run's descriptor of it (/proc/self/fd/N/...), so that a link put at the directory's name
  // while the run computes is never written through. Messages use name(), or finalName() of a
  // derived name.
  const std::string& writePath() const { return path_; }

 private:
  std::string owner_, name_, path_;
  const void* instance_ = nullptr;
  bool stream_ = false;
};

// Checks that `path` can be written and returns the name to write it under (a name in a directory
// the run made reaches it through the run's descriptor of it, as do the names tempPath and
// partPath give; every function here takes such a name back): "-" for a name of
// standard output (/dev/stdout, /dev/fd/1, ...; another descriptor of the run that is open on a
// file is refused), `path` itself for another stream (a further output to /dev/null gets a name
// of its own leading there, so that its part files are its own), else its staged name (a symlink is resolved first: the staged file and its
// index sit beside the target, which gets them on success; an index file that exists beside the
// link is updated too). A path that is already a staged name is returned as is. An existing file
// is never opened. Throws std::invalid_argument("<owner>: cannot open file <path>, <cause>") for
// a path that cannot be written, whose name leaves no room for the names derived from it, or that
// a sticky directory does not let the run replace; "<owner>: cannot write <path>: the lock file
// <lock> ... cannot be opened (<cause>): remove it" when the commit could not lock a directory it
// writes; and "<owner>: output <path> is also an input"
// (or "... is also an output of <other>") when the path, or an index it may get, is a file that
// the run reads or writes elsewhere, by name or through a symlink or hard link, or is a stream
// another output writes (/dev/null aside; standard output takes one output); "<owner>: the input
// <input> has a name that readers take for an index of the output <path>, ..." when an input lies
// under an index name of what the output holds (Output::holds); "<owner>: the input <input> has
// the name of the index <index> that the run writes for the output <path>, ..." when an input lies
// where the run writes an index (a CRAM output gets <path>.crai and <path>.bai); and "<owner>:
// output <path> cannot be written with the output <other> of <owner2>: the index <index> that the
// run writes for <one> is where readers look for an index of <the other>, ..." (x and x.bam). A
// path derived from a staged name (a side output, named after an output) is an output of its own,
// with index names of its own once it declares what it holds.
// `instance` identifies the algorithm object that writes it (see forgetOutputs).
std::string checkOutput(const std::string& owner, const std::string& path, const void* instance = nullptr);

// Once every output of the run is known (the end of set-up): refuses with std::invalid_argument
// ("<owner>: the output <path> would overwrite|write|remove <index>, which readers take for an
// index of <data>, a file the run neither reads nor writes: ...") an output that would overwrite
// or sweep away an existing file under one of its index names, or write an index, that readers
// of other data beside it open (x.bai, beside a BAM output named x, is also Picard's name for the
// index of x.bam). A name is judged by what the readers do: each tries its names in its own order
// and opens the first that exists, through links, so that x.bam.bai is no index of a backup
// x.bam.bak that has its own x.bam.bak.bai, and a link named x.bai that leads to an index is one.
// The run writes no file it was not given, and removes no index but that of the data it
// replaces. The commit makes the same check again under its locks.
void refuseIndexesOfOtherData();

// Names `path`, an existing file that is no output of the run, for removal when the run succeeds:
// the commit takes it away once every new file is in place (a link goes as a name), so that a
// run stopped before then, or a failed run, leaves it as it was. A name that is not there at the
// commit is no error.
void removeAtCommit(const std::string& path);

// Standard output was closed when the process started (and is held open on /dev/null, so that no
// file takes its number): from now on checkOutput refuses every name of standard output, whose
// bytes would go nowhere.
void standardOutputWasClosed();

// Whether `path` names the run's standard output: "-", /dev/stdout, /dev/fd/1, /proc/self/fd/1
// or another name that leads to descriptor 1. What cannot be written to standard output is
// refused under each of these names alike.
bool namesStandardOutput(const std::string& path);
// Whether `path` names the run's standard input: "-", /dev/stdin, /dev/fd/0, /proc/self/fd/0 or
// another name that leads to descriptor 0, whatever standard input is (a pipe or a file).
bool namesStandardInput(const std::string& path);
// What an input is that cannot be read by position, for the refusal of one the run must fetch
// from by region: "standard input" (namesStandardInput), "a pipe" (a pipe or FIFO), "not a
// regular file" (a device, a socket); null for a regular file, a directory or a name that does
// not exist.
const char* streamKind(const std::string& path);

// Forgets, for the comparisons above, the outputs checked for `instance`: an algorithm that is
// gone writes nothing more. Its staged files stay until the run ends.
void forgetOutputs(const void* instance);

// The path that `path` stands for: for a staged name the output's path as it was named (or the
// name derived from it), else `path` itself. For file content that names its own file.
std::string finalName(const std::string& path);
// Where the file staged as `path` is found once the run has succeeded: finalName(path) where that
// is the same name in the same directory, else (an output named by a link, whose files go beside
// the link's target) the name beside the target. `path` itself when it is no staged name.
std::string committedName(const std::string& path);

// What tells one file from another on this machine, whatever its name: its device and inode when
// it exists (any spelling, symlink or hard link of it gives the same key), else its path with
// links and directories resolved. The output checks compare files by it.
std::string fileKey(const std::string& path);
// Whether two names lead to one file: fileKey(a) == fileKey(b).
bool sameFile(const std::string& a, const std::string& b);

// Notes `path` (with the index names it may have) as a file the run reads, and refuses it with
// std::invalid_argument as above when an output of the run is that file. Standard input ("-")
// and the run's own staged and part files are not inputs.
void noteInput(const std::string& path);

// Remembers `path`, a file the run is about to write outside a staging directory, for removal
// should the run fail, provided it does not exist now. Staged names need no call.
void track(const std::string& path);

// The name of a temporary file of `output`, remembered for the clean-up of a failed run:
// `output` + `suffix` beside a regular output (inside its staging directory when `output` is a
// staged name); for a stream, its file name + `suffix` inside a directory of its own in the run's
// stream staging directory, so that nothing appears beside such an output. The directory is made
// at the first call per output; throws std::runtime_error when it cannot be made.
std::string tempPath(const std::string& output, const std::string& suffix);
// Part file `part` of `output`: tempPath(output, "_" + part).
std::string partPath(const std::string& output, int part);

// Notes `path`, a file under a staged name that the run has finished writing (an index, a side
// file): the commit fails, replacing nothing, when it is gone by then. Other paths pass.
void noteWritten(const std::string& path);
// Removes `path`, a finished file the run no longer wants (an intermediate), and forgets it for
// the check above.
void removeWritten(const std::string& path);

// Whether an index file may be written beside `path`: false for a stream (standard output, or
// what resolves to a device, a FIFO or a socket), which no index can serve and beside which
// nothing may appear.
bool indexable(const std::string& path);

// A failed run: removes the staging and part directories with their contents and the part files
// the run created. No file that existed before the run is touched.
void removeAll();

// Ends the process with `status` after removeAll. The registry stays locked, so that no other
// thread starts a part file between the clean-up and the exit.
[[noreturn]] void abandonRun(int status);
// abandonRun for a signal: returns instead once commit() has begun, whose outcome then decides
// how the run ends.
void abandonUnlessCommitting(int status);

// A successful run, after every output is closed: moves every staged file into place at once
// (above) and removes the staging and part directories. Waits for the locks that other runs hold,
// taken in the order of the lock files themselves; a signal before every lock is held abandons
// the run (abandonRun). Throws std::runtime_error naming the file when a move fails, after
// putting back every file it had moved ("; no output was replaced"), or naming each name it could
// not put back and where its old file is kept; when the staged file of an output, a file noted by
// noteWritten, or a staging directory is gone, or cannot be listed; when, under the locks, an
// output would overwrite, write or remove what readers now take for an index of other data (the
// message of refuseIndexesOfOtherData, nothing replaced), or the name of an output no longer
// leads where the run puts it (a link replaced meanwhile: "Failed to put <path> in place: it
// leads to <file> now, no longer to <target>, ..."; nothing replaced); when a new file cannot take
// the permissions of the file it replaces (nothing replaced) or a directory cannot be synced after
// the moves (every old file put back); and when a lock can be neither taken nor found unsupported
// by the file system.
void commit();

}  // namespace runoutputs
