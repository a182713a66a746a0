// cellFs on host files: the override rows start-up registers, the descriptor table the game-archive
// wrappers read, and the value-taking rows of the generated main list.
#pragma once

#include <cstdint>
#include <cstdio>
#include <dirent.h>

struct PpuContext;

// Main thread, at start-up, after the runtime overrides and before the LV2 table; with the game
// archive overlay active its wrapper rows come first.
void cellfs_register();

// Set by the game-archive overlay during start-up when it is active (null otherwise): appends its
// wrapper rows for cellFsOpen, Close, Read, Lseek, Stat, Fstat and AioRead, which then shadow ours.
extern void (*cellfs_overlay_register)();

constexpr uint32_t CELLFS_FD_COUNT = 256;
constexpr uint32_t CELLFS_FIRST_FD = 3;

// The entry a directory listing is delivering.
struct CellFsFindData {
    char name[256];
};

// One open directory. The listing is read whole at opendir: ".", "..", then the other names in the
// order the game's Windows build lists them (vfs_listing_before), because ext4 lists in hash order
// and the game's data was made on a host that lists in a stable one.
struct CellFsDirHandle {
    DIR *find;                 // the host enumeration, closed by closedir
    CellFsFindData find_data;  // the pending entry
    int32_t pending;           // 1 while find_data holds an entry not yet delivered
    char name[260];            // the entry being delivered
    char **names;              // the listing (heap), count entries
    uint32_t count;
    uint32_t next;             // the next listing entry to fetch
};

// The override family's descriptor table. File and directory descriptors share one numbering; a
// descriptor is free when both its entries are null. Entries are written under the module's table
// lock; readers outside this module take a stream with cellfs_stream_acquire, never from files[]
// directly, so that a close on another thread cannot free it under them.
struct CellFsFdTable {
    FILE *files[CELLFS_FD_COUNT];
    CellFsDirHandle *directories[CELLFS_FD_COUNT];
    char guest_paths[CELLFS_FD_COUNT][192];  // kept after close until cellFsOpen reuses the number
    uint8_t movie_flags[CELLFS_FD_COUNT];
    char directory_paths[CELLFS_FD_COUNT][1024];
    uint32_t read_counts[64];  // never reset
    uint64_t total_bytes_read;
    int32_t logged_reads;      // stops at 50
};

extern CellFsFdTable g_cellfs_fd_table;

// A stream kept alive while a caller uses it: a close detaches the descriptor at once, and the last
// user closes the host stream. Callers that seek and read as one step hold the stream lock
// (flockfile) between the seek and the seek back, as the AIO read does.
struct CellFsStreamRef {
    FILE *file;
    uint32_t users;
    bool detached;
};
// The stream of an open file descriptor, pinned; null when the descriptor is not an open file.
CellFsStreamRef *cellfs_stream_acquire(uint64_t fd);
void cellfs_stream_release(CellFsStreamRef *ref);

// The rule every read into guest memory follows: the byte count a guest buffer at buf may take of
// size (up to the end of the guest window), and vm_note_host_write for a count of up to 4 GiB.
uint64_t cellfs_clamp_to_window(uint32_t buf, uint64_t size);
void cellfs_note_host_write(uint32_t buf, uint64_t count);
// The big-endian CellFsStat record (mode, zero ids and times, size, block size 512) at addr.
void cellfs_write_stat(uint32_t addr, uint32_t mode, uint64_t size);

// ---- Override handlers (arguments from r3 on, result in r3) --------------------------------------
void cellfs_open(PpuContext *ctx);
void cellfs_sdata_open(PpuContext *ctx);
void cellfs_close(PpuContext *ctx);
void cellfs_read(PpuContext *ctx);
void cellfs_write(PpuContext *ctx);
void cellfs_lseek(PpuContext *ctx);
void cellfs_fget_block_size(PpuContext *ctx);
void cellfs_get_block_size(PpuContext *ctx);
void cellfs_stat(PpuContext *ctx);
void cellfs_fstat(PpuContext *ctx);
void cellfs_opendir(PpuContext *ctx);
void cellfs_get_directory_entries(PpuContext *ctx);
void cellfs_readdir(PpuContext *ctx);
void cellfs_closedir(PpuContext *ctx);
void cellfs_mkdir(PpuContext *ctx);
void cellfs_fsync(PpuContext *ctx);
void cellfs_get_free_size(PpuContext *ctx);
void cellfs_sdata_open_by_fd(PpuContext *ctx);
void cellfs_aio_read(PpuContext *ctx);

// ---- Main-table rows (r3.. as values, the r3 result out) -----------------------------------------
// Their own descriptor tables, filled only by their own (shadowed) Open and Opendir.
#define CELLFS_MAIN_ROW(name)                                                                      \
    uint64_t name(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)
CELLFS_MAIN_ROW(cellFsOpen_hle);
CELLFS_MAIN_ROW(cellFsClose_hle);
CELLFS_MAIN_ROW(cellFsRead_hle);
CELLFS_MAIN_ROW(cellFsWrite_hle);
CELLFS_MAIN_ROW(cellFsLseek_hle);
CELLFS_MAIN_ROW(cellFsFstat_hle);
CELLFS_MAIN_ROW(cellFsStat_hle);
CELLFS_MAIN_ROW(cellFsTruncate_hle);
CELLFS_MAIN_ROW(cellFsFtruncate_hle);
CELLFS_MAIN_ROW(cellFsGetBlockSize_hle);
CELLFS_MAIN_ROW(cellFsGetFreeSize_hle);
CELLFS_MAIN_ROW(cellFsChmod_hle);
CELLFS_MAIN_ROW(cellFsOpendir_hle);
CELLFS_MAIN_ROW(cellFsReaddir_hle);
CELLFS_MAIN_ROW(cellFsClosedir_hle);
CELLFS_MAIN_ROW(cellFsMkdir_hle);
CELLFS_MAIN_ROW(cellFsRename_hle);
CELLFS_MAIN_ROW(cellFsUnlink_hle);
CELLFS_MAIN_ROW(cellFsUtilMkdirAll_hle);
CELLFS_MAIN_ROW(cellFsUtilGetFileSize_hle);
CELLFS_MAIN_ROW(cellFsUtilReadFile_hle);
CELLFS_MAIN_ROW(cellFsUtilWriteFile_hle);
CELLFS_MAIN_ROW(cellFsUtilCopyFile_hle);
CELLFS_MAIN_ROW(cellFsUtilExists_hle);
#undef CELLFS_MAIN_ROW
