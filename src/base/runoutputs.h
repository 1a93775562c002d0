// The files a run writes, kept so that a failed run can take them back. Every output path is
// checked before any reading and remembered; shard part files live in a directory of their own;
// a run that fails removes its part directories and every output it created or rewrote, so that
// nothing is left which a later step could take for a result.
#pragma once

#include <string>

namespace runoutputs {

// Checks that `path` can be opened for writing (an existing file is opened without truncation,
// a missing one is created and removed again) and remembers it, with its usual index names,
// for removal should the run fail. "-" (standard output) is accepted as is. Throws
// std::invalid_argument("<owner>: cannot create output file <path>: <cause>").
void checkOutput(const std::string& owner, const std::string& path);

// Remembers `path`, a file the run is about to write, for removal should the run fail. A file
// that exists now is removed only if the run changes it; a device or a FIFO never is.
void track(const std::string& path);

// The name of a temporary file of `output`: its file name + `suffix`, inside a temporary
// directory beside a regular output, or in TMPDIR (else /tmp) when the output is not
// indexable (below), so that nothing appears beside such an output. The directory is
// made at the first call per output. Throws std::runtime_error when no directory can be made.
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
