// What a crashed run takes back. A run ended by a fault of its own (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGTRAP, SIGSYS, or SIGABRT from abort() and std::terminate), or by one of those
// signals sent from outside, removes its unfinished files as an interrupted run does
// (runoutputs), and then ends by the signal. The handler cannot wait for the watcher thread
// that cleans up after SIGTERM, nor lock, allocate or walk directories through the C library:
// the fault may lie in any of them. So the run keeps here, as it makes them, the names of its
// unfinished directories and files in memory that the handler only reads, and the handler
// removes them with system calls alone.
//
// A directory is noted before it is made, so that no moment leaves one the handler does not
// know, and then with the device and inode it was made as: the handler removes only what its name
// still leads to, never through a link and never a folder put there in its place (by anyone who
// may write the output's folder). Until then the handler only removes the name of an empty one.
//
// Once the outputs are being moved into place, a crash removes nothing: an old file may then be
// reachable only through its second name under the unfinished directory ("kept.XXXXXX/"), and
// the new files only there too. The run then leaves what a kill leaves: every name holding a
// whole file, the old one or the new one, and the unfinished directory holding what is missing.
#pragma once

#include <sys/types.h>

#include <string>

namespace crashcleanup {

// A directory of the run's own, removed with everything in it; a file the run makes outside
// such a directory. `path` may be relative to the working directory, which is resolved now.
void noteDirectory(const std::string& path);
void noteFile(const std::string& path);
// A lock file the run made, open on `fd` until it is forgotten: removed, as its maker removes it,
// only while no other process holds a lock on it and its name leads to it.
void noteLockFile(const std::string& path, int fd);
// What the noted `path` was made as: from now on the handler removes it only while its name
// leads there (compared without following a link).
void noteMadeAs(const std::string& path, dev_t dev, ino_t ino);
// The run removed `path`, or it is no longer the run's to remove; forgetAll: every one.
void forget(const std::string& path);
void forgetAll();
// From the moment the outputs begin to move into place, a crash removes nothing.
void setCommitting(bool committing);

// For a handler of a crash signal: removes every noted directory and file, unless the outputs
// are being moved into place or the caller is not the process that noted them (a child between
// fork and exec). Async-signal-safe: system calls only, no allocation, no lock.
void removeFromHandler();

// Removes a directory of the run's own, open on `fd` (which stays open): everything in it,
// through the descriptor and without following a link, wherever it now is; then its name `path`,
// while that still leads to it. A worker may still create a file in it meanwhile, so what is not
// empty yet is emptied again a few times. Async-signal-safe; holds one further descriptor per
// level of sub-directory.
enum class Removal {
  kRemoved,
  kNotAtName,  // emptied, but `path` is no longer its name: what is there now is left as it is
  kFailed,     // something stays (errno says why)
};
Removal removeDirectory(int fd, const char* path);

}  // namespace crashcleanup
