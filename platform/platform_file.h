// Files and folders where the host's semantics matter: existence with its error cases, whole-file
// reads, and replacement in one step so a reader or a crash never sees a half-written file.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

enum PlatformPathState {
    PLATFORM_PATH_ABSENT = 0,     // missing, a missing folder on the way, a name the host rejects
    PLATFORM_PATH_FILE = 1,       // a regular file (or anything that is not a folder)
    PLATFORM_PATH_DIRECTORY = 2,
    PLATFORM_PATH_ERROR = 3,      // the test itself failed: access denied, I/O error, loops
};

PlatformPathState platform_path_state(const std::string &path);

// Creates the folder and every missing folder above it. True when it exists as a folder afterwards.
bool platform_create_directories(const std::string &path);

// The folder part of a path ("." for a bare name); trailing separators of the folder are removed.
std::string platform_path_parent(const std::string &path);

// The absolute form of a path (relative paths are joined to the working folder, not resolved).
std::string platform_path_absolute(const std::string &path);

// Reads the whole file. False when it cannot be opened or read (a folder cannot be read).
bool platform_file_read_all(const std::string &path, std::vector<unsigned char> *out);

// Writes data to a new temporary file in the same folder, flushes it to disk, renames it over path
// and flushes the folder. On any failure the temporary file is removed and path is untouched. The
// temporary is hidden (".<name>.XXXXXXXX") and locked while it is written; stale temporaries of the
// same path are removed first (see platform_file_remove_stale_temporaries).
// A symlink at path stays: its chain is followed to the end and the file it names is replaced (or
// created, when the link dangles into an existing folder), with the temporary beside that file. An
// existing output that is no regular file (a device such as /dev/null, a FIFO) is not replaced but
// written through, in place and not in one step; a FIFO without a reader fails at once (ENXIO)
// instead of waiting for one, and one whose reader leaves mid-way fails (EPIPE) without SIGPIPE.
// A folder fails (EISDIR), as does a chain of more than 40 links.
bool platform_file_replace_atomic(const std::string &path, const void *data, size_t size);

// A write killed mid-way (the process ended by a signal, a power cut) leaves its temporary beside
// path (beside the end of its links, for a symlink). Removes the temporaries of path that are older
// than PLATFORM_STALE_TEMPORARY_SECONDS and that no running write holds locked; a running write's
// own temporary is never taken.
void platform_file_remove_stale_temporaries(const std::string &path);
constexpr int PLATFORM_STALE_TEMPORARY_SECONDS = 300;

// Creates a new, empty, uniquely named file in folder whose name starts with prefix; its path goes to
// *out_path. False when none can be created.
bool platform_temp_file_create(const std::string &folder, const char *prefix, std::string *out_path);

// Moves from over to (replacing it) in one step and flushes the folder of to.
bool platform_file_move_replace(const std::string &from, const std::string &to);

bool platform_file_remove(const std::string &path);

// ---- Flushes and positioned I/O, for callers that keep their own crash-safety scheme ------------

// Forces the file's data and metadata to disk. False when it cannot be opened or flushed.
bool platform_file_flush(const std::string &path);

// Forces a folder's entries (files made, renamed or removed inside it) to disk. A file system that
// cannot flush folders counts as success: the host made it as durable as it can.
bool platform_folder_flush(const std::string &path);

// Flushes several files at once: starts the write-back of every one first and only then waits for
// each, so the file system commits them together instead of one journal commit per file. False when
// any of them fails (the rest are still flushed).
bool platform_files_flush(const std::vector<std::string> &paths);

// Reads up to size bytes at offset into buf. The bytes read (0 at the end of the file), or -1 with
// the host's error number in *err: a file that cannot be opened, or a buffer the host cannot write
// (memory it may not touch is reported as an error, never as a fault).
long long platform_file_read_at(const std::string &path, unsigned long long offset, void *buf, size_t size,
                                int *err);

// Writes size bytes at offset. With truncate the file is created or emptied first; without it an
// existing file is written in place and a missing one is created (nothing else is truncated). The
// bytes written (all of them on success), or -1 with the host's error number in *err, also when the
// close reports an error.
long long platform_file_write_at(const std::string &path, unsigned long long offset, const void *data,
                                 size_t size, bool truncate, int *err);

// The bytes the calling user may still write on the volume that holds path. A path that does not
// exist yet is measured at its nearest existing parent folder. False (with the host's error number
// in *err) when the volume cannot be asked.
bool platform_free_bytes(const std::string &path, unsigned long long *bytes, int *err);

// The access, modification and status-change times of path (seconds since 1970, links followed).
// False when it cannot be asked.
bool platform_path_times(const std::string &path, long long *atime, long long *mtime, long long *ctime);

// ---- Lock files shared by cooperating processes ------------------------------------------------

// Opens (creating when needed) the lock file on a descriptor of its own and waits until it holds
// the file's exclusive lock. Every call's lock excludes every other holder, other threads of this
// process included; a holder that dies releases it. The handle, or -1 when the file cannot be
// opened or locked. The lock file stays on disk.
int platform_file_lock_wait(const std::string &path);
// Releases the lock and closes the handle; -1 is ignored.
void platform_file_lock_release(int handle);
