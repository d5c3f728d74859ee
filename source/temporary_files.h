// The temporary files of the result files: their names, their exclusive
// creation in a folder, the places where a report waits until it is complete
// (beside its file, in $TMPDIR, in memory) with the bound of those held in
// memory, and the sweep of the files that killed runs left behind.
//
// Temporary files and probes are named ".kvx-tmp-" and twelve letters or
// digits, the first four of which name the machine (TemporaryNameMark). A
// regular file of that name that belongs to the user who runs the engine and
// that no live run holds locked is a leftover of a run that was killed: it is
// removed the first time this process makes a file in that folder, when this
// machine made it, or when it has not changed for a day (another machine's
// run may be writing it, and locks may not reach across machines).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "write_outcome.h"

// The four letters or digits that begin the temporary names that this
// machine's runs make: a hash of its host name and machine id. Tests make
// leftovers of this machine with it.
const std::string& TemporaryNameMark();

// Test seam: the source of the twelve letters or digits of each temporary
// file's name (the mark included). An empty function restores the machine's
// mark and eight random letters or digits.
void SetTemporaryNameSource(std::function<std::string()> source);

// A temporary file of this program's name in a folder, open and locked.
struct TemporaryFile {
  std::string name;
  int fd = -1;
  int error = 0;  // the errno of a creation that failed
};

// Creates a temporary file in the folder open as `folder_fd` after sweeping
// the folder's leftovers: exclusively (never through a link, never over an
// existing name), with the creation mode `mode` (which the umask or the
// folder's default ACL narrow, as for any new file), and locked. The lock is
// taken at once or not at all: only another run's sweep can hold a file this
// new, and that sweep removes it, so another file is made. Returns the
// system's error text, and sets `made.error`, when none can be created.
WriteOutcome CreateTemporary(int folder_fd, mode_t mode, TemporaryFile& made);

// Removes the temporary file's name, when it is still the file's, then
// releases the file and its lock. Returns the outcome of closing it.
WriteOutcome RemoveTemporary(int folder_fd, TemporaryFile& file);

// Whether a file can be created and written in the folder open as
// `folder_fd`: a temporary file made there gets one byte, then is removed
// while it is still locked. Returns the system's error text of the step that
// failed.
WriteOutcome ProbeFolder(int folder_fd);

// A staging file without a name in the system's temporary folder ($TMPDIR,
// else /tmp): made with O_TMPFILE where its file system has it, else created
// exclusively under a temporary name and removed at once, so that nothing is
// left there when the run is killed. Returns -1 with errno set when none can
// be made.
int TemporaryFolderFile();

// A staging file in memory, where no file can be made anywhere. Returns -1
// with errno set when the system has none (ENOSYS).
int MemoryFile();

// The largest report staged in memory: a quarter of the memory the process
// may use, so that a report in memory can never take the memory that the run,
// or the machine, needs.
std::uint64_t MemoryStagingLimit();

// Whether the file open as `fd` lies on a file system held in memory
// (tmpfs, ramfs), whose pages count against the memory of the run.
bool HeldInMemory(int fd);
