// The files a run writes, kept so that a failed run can take them back. Every output path is
// checked before any reading and remembered, and so is every shard part file; a run that fails
// removes every output and part it created or rewrote, so that nothing is left which a later
// step could take for a result.
#pragma once

#include <string>

namespace runoutputs {

// Checks that `path` can be opened for writing (an existing file is opened without truncation,
// a missing one is created and removed again) and remembers it, with its usual index names,
// for removal should the run fail. "-" (standard output) is accepted as is. Throws
// std::invalid_argument("<owner>: cannot open file <path>, <cause>").
void checkOutput(const std::string& owner, const std::string& path);

// Remembers `path`, a file the run is about to write, for removal should the run fail. A file
// that exists now is removed only if the run changes it; a device or a FIFO never is.
void track(const std::string& path);

// The name of a temporary file of `output`, remembered for the clean-up of a failed run:
// `output` + `suffix` beside a regular output; for an output that is not indexable (below), its
// file name + `suffix` inside a directory of its own in TMPDIR (else /tmp), so that nothing
// appears beside such an output. The directory is made at the first call per output; throws
// std::runtime_error when it cannot be made.
std::string tempPath(const std::string& output, const std::string& suffix);
// Part file `part` of `output`: tempPath(output, "_" + part).
std::string partPath(const std::string& output, int part);

// Whether an index file may be written beside `path`: false for standard output ("-"), a
// device, a FIFO or a name under /dev or /proc, which no index can serve and beside which
// nothing may appear.
bool indexable(const std::string& path);

// A failed run: removes the part directories with their contents and every remembered file
// that the run created or rewrote, together with an index beside it.
void removeAll();

// Ends the process with `status` after removeAll. The registry stays locked, so that no other
// thread starts a part file between the clean-up and the exit.
[[noreturn]] void abandonRun(int status);

// A successful run: removes the (by now empty) part directories and forgets the outputs.
void commit();

}  // namespace runoutputs
