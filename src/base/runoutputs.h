// The files a run reads and writes, kept so that a run never destroys a file it was not asked to
// write and a failed run leaves every existing file as it was.
//
// Every regular output is written under a staged name: the same file name inside a directory
// "driver-unfinished.XXXXXX" that the run makes in the output's own directory (so that moving it
// into place is a rename on one file system). Names derived from a staged name (its index, its
// part files, side files named after it) therefore land in the staging directory too. Only a
// successful run moves the staged files into place (each data file before its index) and removes
// the staging directories; a failed run removes the staging directories and its part files and
// nothing else. A directory left behind by a killed run holds only that run's unfinished files.
//
// Standard output ("-"), devices and FIFOs are written directly.
#pragma once

#include <string>

namespace runoutputs {

// Checks that `path` can be written and returns the name to write it under: `path` itself for
// standard output, a device or a FIFO, else its staged name (a symlink is resolved first: the
// staged file sits beside its target, which gets the content on success, while its index goes
// beside the link, where readers of the link look for it). A path that is
// already a staged name is returned as is. An existing file is never opened. Throws
// std::invalid_argument("<owner>: cannot open file <path>, <cause>") for a path that cannot be
// written, and "<owner>: output <path> is also an input" (or "... is also an output of <other>")
// when the path, or an index it may get, is a file that the run reads or writes elsewhere, by
// name or through a symlink or hard link.
// `instance` identifies the algorithm object that writes it (see forgetOutputs).
std::string checkOutput(const std::string& owner, const std::string& path, const void* instance = nullptr);

// Forgets, for the comparisons above, the outputs checked for `instance`: an algorithm that is
// gone writes nothing more. Its staged files stay until the run ends.
void forgetOutputs(const void* instance);

// The path that `path` stands for: for a staged name the output's path as it was named (or the
// name derived from it), else `path` itself. For file content that names its own file.
std::string finalName(const std::string& path);

// Notes `path` (with the index names it may have) as a file the run reads, and refuses it with
// std::invalid_argument as above when an output of the run is that file. Standard input ("-")
// and the run's own staged and part files are not inputs.
void noteInput(const std::string& path);

// Remembers `path`, a file the run is about to write outside a staging directory, for removal
// should the run fail, provided it does not exist now. Staged names need no call.
void track(const std::string& path);

// The name of a temporary file of `output`, remembered for the clean-up of a failed run:
// `output` + `suffix` beside a regular output (inside its staging directory when `output` is a
// staged name); for an output that is not indexable (below), its file name + `suffix` inside a
// directory of its own in TMPDIR (else /tmp), so that nothing appears beside such an output. The
// directory is made at the first call per output; throws std::runtime_error when it cannot be
// made.
std::string tempPath(const std::string& output, const std::string& suffix);
// Part file `part` of `output`: tempPath(output, "_" + part).
std::string partPath(const std::string& output, int part);

// Whether an index file may be written beside `path`: false for standard output ("-"), a
// device, a FIFO or a name under /dev or /proc, which no index can serve and beside which
// nothing may appear.
bool indexable(const std::string& path);

// A failed run: removes the staging and part directories with their contents and the part files
// the run created. No file that existed before the run is touched.
void removeAll();

// Ends the process with `status` after removeAll. The registry stays locked, so that no other
// thread starts a part file between the clean-up and the exit.
[[noreturn]] void abandonRun(int status);

// A successful run, after every output is closed: moves each staged file into place, data files
// before index files, and removes the staging and part directories. Throws std::runtime_error
// naming the file when a move fails.
void commit();

}  // namespace runoutputs
