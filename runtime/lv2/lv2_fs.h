// The LV2 file-system calls the game issues directly with `sc` (801 to 809, 811 to 814, 818, 820),
// served on host files. Their descriptors form their own spaces, apart from cellFs: files 3..258,
// directories 1..64; the same number can name different files in cellFs and here.
//
// Handlers take the caller's context, read r3..r6 and return the sign-extended CELL code the
// dispatcher stores in r3. Any guest thread may call any of them at once: slot allocation is
// lock-free and lowest first, and each slot's stream or listing is used under that slot's lock, so
// a close never frees a stream another thread is reading.
#pragma once

#include <cstdint>

#include "runtime/lv2/lv2.h"

struct PpuContext;

constexpr uint32_t SYS_FS_FILE_COUNT = 256;
constexpr uint32_t SYS_FS_DIR_COUNT = 64;
constexpr uint32_t SYS_FS_FD_FIRST = 3;    // file descriptor = slot + 3
constexpr uint32_t SYS_FS_DIR_FIRST = 1;   // directory descriptor = slot + 1
constexpr uint32_t SYS_FS_HOST_PATH_SIZE = 512;

// Open flags as this call takes them (not cellFsOpen's values for create and append).
constexpr uint32_t SYS_FS_O_ACCMODE = 0x3;
constexpr uint32_t SYS_FS_O_CREAT = 0x100;
constexpr uint32_t SYS_FS_O_TRUNC = 0x200;
constexpr uint32_t SYS_FS_O_APPEND = 0x2000;

// The guest records written by stat and readdir (big-endian).
constexpr uint32_t SYS_FS_STAT_SIZE = 52;
constexpr uint32_t SYS_FS_DIRENT_SIZE = 258;
constexpr uint32_t SYS_FS_NAME_MAX = 255;

uint64_t sys_fs_open(PpuContext *ctx);      // 801
uint64_t sys_fs_read(PpuContext *ctx);      // 802
uint64_t sys_fs_write(PpuContext *ctx);     // 803
uint64_t sys_fs_close(PpuContext *ctx);     // 804
uint64_t sys_fs_opendir(PpuContext *ctx);   // 805
uint64_t sys_fs_readdir(PpuContext *ctx);   // 806
uint64_t sys_fs_closedir(PpuContext *ctx);  // 807
uint64_t sys_fs_stat(PpuContext *ctx);      // 808
uint64_t sys_fs_fstat(PpuContext *ctx);     // 809
uint64_t sys_fs_mkdir(PpuContext *ctx);     // 811
uint64_t sys_fs_rename(PpuContext *ctx);    // 812
uint64_t sys_fs_rmdir(PpuContext *ctx);     // 813
uint64_t sys_fs_unlink(PpuContext *ctx);    // 814
uint64_t sys_fs_lseek(PpuContext *ctx);     // 818
// 820: flushes the stream of descriptor r3. The game's wrapper passes the descriptor alone and
// leaves r4 as it happens to be, so this call never changes a file's length.
uint64_t sys_fs_fsync(PpuContext *ctx);

// sys_fs_register (lv2.h) closes whatever the tables still hold, clears them and the statistics,
// and fills the slots above.
