// Guest path translation: the mount table (the cellFs main-table rows), the live cellFs translator
// under vfs_root and the sys_fs translator, the shared PS3_GAME layout fallback, and host file
// access that resolves names case-insensitively the way the game's Windows-made data expects.
//
// Every translator emits '/' separators, normalises the guest path ('\\' read as '/', "." and
// empty components dropped), refuses ".." that would leave the root of its branch and refuses a
// result that does not fit (never cut). Guest paths arrive as host copies of the guest string;
// callers copy them out of guest memory with bounded reads first.
//
// Threads: translations run on any guest thread at once; the mount table is seeded once (the
// seeding completes before any lookup reads it) and only read afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <sys/stat.h>

// The host folder guest paths are resolved against: PS3_VFS_ROOT, or the executable's path with
// three components cut (start-up's vfs_root_init); "." until start-up sets it. Read-only afterwards.
extern const char *vfs_root;

// The title id of an HDD game (cellGame sets it from PARAM.SFO's category), under which the
// translators also look for "/game/<id>/" paths in the PS3_GAME layout; null (the default) for a
// disc game. Copied; any thread.
void vfs_set_hdd_title_id(const char *title_id);

constexpr size_t VFS_MOUNT_COUNT = 16;
constexpr size_t VFS_MOUNT_PREFIX_SIZE = 128;
constexpr size_t VFS_MOUNT_HOST_SIZE = 1024;
constexpr size_t CELLFS_HOST_PATH_SIZE = 1100;
constexpr size_t VFS_SYS_FS_ROOT_SIZE = 512;
// Where cellfs_host_path puts "/dev_flash/" when PS3_DEV_FLASH is unset or empty: the folder the
// mount table's "/dev_flash/" default names, so both translators agree.
constexpr const char *VFS_BUILTIN_DEV_FLASH = "./gamedata/dev_flash";

struct VfsMount {
    char guest_prefix[VFS_MOUNT_PREFIX_SIZE];
    char host_path[VFS_MOUNT_HOST_SIZE];
    int32_t used;
};

// The mount table: 0 with the host path in dst, -1 when refused (null argument, no mount, leaves
// the mount's root, does not fit).
int cellfs_translate_path(const char *guest_path, char *dst, size_t dst_size);
// Host callers only (start-up seeds the defaults through it); guest rows never reach these.
void cellfs_add_path_mapping(const char *guest_prefix, const char *host_path);
void cellfs_set_root_path(const char *path);
// The live cellFs translator: dst holds CELLFS_HOST_PATH_SIZE bytes. 0, or -1 when refused (dst
// then holds an empty string).
int cellfs_host_path(char *dst, const char *guest_path);
// The sys_fs translator: 0, or -1 when refused (dst emptied).
int sys_fs_translate_path(const char *guest_path, char *dst, size_t dst_size);
// Rewrites path in place when it does not exist and a differently laid-out variant does.
void vfs_layout_fallback(char *path, size_t size);

// Copies the NUL-terminated guest string at addr into dst (at most dst_size - 1 characters) through
// bounded guest reads. 0 on success; -1 for a null address, an address outside guest memory, or a
// string that does not end within dst_size - 1 characters or before the guest window ends.
int vfs_copy_guest_path(uint32_t addr, char *dst, size_t dst_size);

// ---- Host access, case-insensitive ---------------------------------------------------------------
// When the exact host path does not exist, each component is resolved case-insensitively (ASCII
// folding) against its directory's listing (cached per directory, misses too; hits re-checked with
// stat; an exact match wins, other ties resolve in a fixed order, logged once). For creation, an
// existing final component in another case is that file; otherwise the name is created as given.
// Our own create, rename, unlink and rmdir invalidate the cache of the directories they change.

// The existing host path in its on-disk case into out; 0, or -1 when nothing matches.
int vfs_resolve(const char *path, char *out, size_t out_size);
// Whether path exists (a file or a folder), case-insensitively: the translators' "exists" test.
bool vfs_exists(const char *path);
int vfs_stat(const char *path, struct stat *st);
// Whether path names a folder (a file that is one: fopen of a folder succeeds on Linux).
bool vfs_is_folder(const char *path);
// open(2) flags and mode; O_CREAT resolves the folder and the final component as described above.
int vfs_open(const char *path, int flags, int mode);
// vfs_open, then a stream on the descriptor in the given fopen mode; null with errno kept.
FILE *vfs_fopen(const char *path, int flags, const char *mode);
DIR *vfs_opendir(const char *path);
int vfs_mkdir(const char *path, int mode);
int vfs_rename(const char *from, const char *to);
int vfs_unlink(const char *path);
int vfs_rmdir(const char *path);
// Forgets every cached listing (tests that change folders behind the runner's back).
void vfs_cache_clear();

// The order folder listings are delivered in, that of the file system the game's Windows build
// lists from: names compared with ASCII letters folded to upper case (so "_" and "[" come after the
// letters), names that compare equal so in byte order. Callers put "." and ".." first.
bool vfs_listing_before(const char *a, const char *b);

// ---- Main-table rows (HleMainHandler) ------------------------------------------------------------
// Guest calls of the mount table. Set-root and add-mapping change nothing and answer 0 (a guest must
// not re-root a mount). Translate takes (guest path address, guest destination address, size),
// copies the path with bounded guest reads, checks the destination range and answers 0 or -1 like
// cellfs_translate_path, writing only inside the destination.
uint64_t cellfs_set_root_path_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t);
uint64_t cellfs_add_path_mapping_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t);
uint64_t cellfs_translate_path_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t);
