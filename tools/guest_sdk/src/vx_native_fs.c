/* The host side of vx_fs.h for the native build of a guest program: the sys_fs calls on the same
 * files through POSIX, answering with the codes the runner gives for the same cases. Console paths
 * lose their device prefix and hang under PS3_VFS_ROOT (or the current folder). */
#include "vx_fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Carries out the sys_fs calls on host files by turning a guest path into a host path, calling
   POSIX and mapping failures to guest codes. Open files use the host descriptor itself as the
   guest handle, and numbers below 3 are refused because they are the standard streams, apart from
   writes to 1 and 2. Open folders live in a fixed table and have handles of their own, 1 to 64, so
   the same number can name both a file and a folder. A folder handle therefore belongs only with
   sys_fs_readdir and sys_fs_closedir. */
#define VX_NATIVE_DIR_COUNT 64

/* A NULL entry marks a free slot; static storage starts out all NULL, so no set-up call is needed. */
static DIR *vx_native_dirs[VX_NATIVE_DIR_COUNT];

/* Keeps the cast to the signed return type in one place; a code with its top bit set comes out
   negative. */
static int32_t vx_fs_code(uint32_t code) { return (int32_t)code; }

/* Builds the host path without checking that the file exists, and returns 0, or -1 when it does
   not fit in out. With the root unset, "/app_home/data/a.bin" becomes "./data/a.bin", while a path
   under another device keeps its folder: "/dev_hdd0/a" becomes "./dev_hdd0/a". */
static int vx_fs_host_path(const char *guest, char *out, size_t size) {
    static const char *const devices[] = {"/dev_bdvd/", "/app_home/"};
    const char *root = getenv("PS3_VFS_ROOT");
    /* An empty root counts as unset; used as it is, it would make the result start with '/' and
       point at the host's own root folder. */
    if (root == NULL || root[0] == '\0') root = ".";
    const char *rest = guest;
    size_t i;
    for (i = 0; i < sizeof devices / sizeof devices[0]; ++i) {
        size_t n = strlen(devices[i]);
        if (strncmp(guest, devices[i], n) == 0) {
            rest = guest + n;
            break;
        }
    }
    /* rest still equals guest only when no device prefix matched, and then one leading slash is
       dropped because the format string adds its own. */
    if (rest == guest && rest[0] == '/') ++rest;
    int n = snprintf(out, size, "%s/%s", root, rest);
    /* snprintf returns the length the whole text needs, without the terminator, so a result equal
       to size was already cut short. With a 1024-byte buffer, 1023 characters fit and 1024 are
       refused. */
    return n >= 0 && (size_t)n < size ? 0 : -1;
}

/* Shared by sys_fs_stat and sys_fs_fstat so that both describe a file the same way. Host
   permissions and owners are not passed on: the mode is one of two fixed values, and whatever is
   not a folder counts as a file. */
static void vx_fs_fill_stat(const struct stat *hs, vx_fs_stat *st) {
    st->mode = S_ISDIR(hs->st_mode) ? VX_FS_MODE_FOLDER : VX_FS_MODE_FILE;
    st->uid = 0;
    st->gid = 0;
    st->atime = (uint64_t)hs->st_atime;
    st->mtime = (uint64_t)hs->st_mtime;
    st->ctime = (uint64_t)hs->st_ctime;
    st->size = (uint64_t)hs->st_size;
    st->blksize = 4096;
}

/* Returns the host descriptor as the guest handle. fd is written only on success, and any host
   open failure, such as denied permission, is reported as VX_FS_ENOENT. */
int32_t sys_fs_open(const char *path, uint32_t flags, uint32_t *fd) {
    char host[1024];
    struct stat hs;
    if (path == NULL || fd == NULL) return vx_fs_code(VX_FS_EINVAL);
    if (vx_fs_host_path(path, host, sizeof host) != 0) return vx_fs_code(VX_FS_ENOENT);
    /* Folders are turned away before open() because POSIX lets a folder be opened read-only, which
       would hand the guest a file handle for it. */
    if (stat(host, &hs) == 0 && S_ISDIR(hs.st_mode)) return vx_fs_code(VX_FS_EISDIR);
    /* The low two bits hold the access mode: 1 is write-only, 2 is read-write, and both 0 and 3
       fall through to read-only. */
    uint32_t access = flags & 3u;
    int oflags = access == 1 ? O_WRONLY : access == 2 ? O_RDWR : O_RDONLY;
    /* Truncate and append each bring O_CREAT along, so they create a missing file even without the
       guest's create flag. If both are set, truncate wins. */
    if (flags & VX_FS_O_TRUNC) oflags |= O_CREAT | O_TRUNC;
    else if (flags & VX_FS_O_APPEND) oflags |= O_CREAT | O_APPEND;
    int h = open(host, oflags, 0666);
    /* The create flag alone acts only after the plain open has failed, so an existing file that
       opens keeps its contents. The file made here is opened read-write whatever access was asked
       for. */
    if (h < 0 && (flags & VX_FS_O_CREAT)) h = open(host, O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (h < 0) return vx_fs_code(VX_FS_ENOENT);
    *fd = (uint32_t)h;
    return 0;
}

/* Repeats read() until size bytes have arrived, since one call may return fewer. Reaching the end
   of the file is a success with a smaller count: asking for 100 bytes when 40 remain gives *nread
   = 40 and returns 0. */
int32_t sys_fs_read(uint32_t fd, void *buf, uint64_t size, uint64_t *nread) {
    uint64_t got = 0;
    /* F_GETFD only probes whether the descriptor is open, so a bad handle is reported even when
       size is 0 and the loop never runs. */
    if (fcntl((int)fd, F_GETFD) < 0 || fd < 3) return vx_fs_code(VX_FS_EBADF);
    while (got < size) {
        ssize_t n = read((int)fd, (char *)buf + got, (size_t)(size - got));
        /* Both end of file and a read error stop the loop; the bytes gathered so far are still
           reported. */
        if (n <= 0) break;
        got += (uint64_t)n;
    }
    if (nread != NULL) *nread = got;
    return 0;
}

/* Mirrors sys_fs_read: it loops over short writes, and the caller must compare *nwritten with size
   to learn whether everything was stored. */
int32_t sys_fs_write(uint32_t fd, const void *buf, uint64_t size, uint64_t *nwritten) {
    uint64_t put = 0;
    /* Writes to handles 1 and 2 are reported as complete but go nowhere, so a 12-byte write
       answers 12 and prints nothing. */
    if (fd == 1 || fd == 2) {
        if (nwritten != NULL) *nwritten = size;
        return 0;
    }
    if (fcntl((int)fd, F_GETFD) < 0 || fd < 3) return vx_fs_code(VX_FS_EBADF);
    while (put < size) {
        ssize_t n = write((int)fd, (const char *)buf + put, (size_t)(size - put));
        if (n <= 0) break;
        put += (uint64_t)n;
    }
    if (nwritten != NULL) *nwritten = put;
    return 0;
}

int32_t sys_fs_close(uint32_t fd) {
    if (fd < 3 || close((int)fd) != 0) return vx_fs_code(VX_FS_EBADF);
    return 0;
}

/* Opens a folder and returns its table slot plus one, so that 0 is never a valid folder handle:
   slot 0 gives handle 1 and slot 63 gives 64. */
int32_t sys_fs_opendir(const char *path, uint32_t *fd) {
    char host[1024];
    if (path == NULL || fd == NULL) return vx_fs_code(VX_FS_EINVAL);
    if (vx_fs_host_path(path, host, sizeof host) != 0) return vx_fs_code(VX_FS_ENOENT);
    /* The lowest free slot is found before opendir() runs, so a full table returns without leaving
       an opened stream that would need closing. */
    int slot = 0;
    while (slot < VX_NATIVE_DIR_COUNT && vx_native_dirs[slot] != NULL) ++slot;
    if (slot == VX_NATIVE_DIR_COUNT) return vx_fs_code(VX_FS_ENOMEM);
    DIR *d = opendir(host);
    if (d == NULL) return vx_fs_code(VX_FS_ENOENT);
    vx_native_dirs[slot] = d;
    *fd = (uint32_t)slot + 1;
    return 0;
}

/* Undoes the plus one from sys_fs_opendir. A handle out of range and one already closed both give
   NULL, which the callers report as VX_FS_EBADF. */
static DIR *vx_fs_dir(uint32_t fd) {
    if (fd < 1 || fd > VX_NATIVE_DIR_COUNT) return NULL;
    return vx_native_dirs[fd - 1];
}

/* Returns one entry per call. The end of the folder is also a success, told apart by *nread being
   0, and entry is then left untouched. */
int32_t sys_fs_readdir(uint32_t fd, vx_fs_dirent *entry, uint64_t *nread) {
    DIR *d = vx_fs_dir(fd);
    if (d == NULL) return vx_fs_code(VX_FS_EBADF);
    struct dirent *e = readdir(d);
    if (e == NULL) {
        if (nread != NULL) *nread = 0;
        return 0;
    }
    size_t n = strlen(e->d_name);
    /* namelen is stored in eight bits, so 255 is the longest length it can hold. */
    if (n > 255) n = 255;
    if (entry != NULL) {
        int folder;
        /* The type given by readdir() is enough for most entries. Symbolic links and file systems
           that report no type need a lookup. */
        if (e->d_type != DT_UNKNOWN && e->d_type != DT_LNK) {
            folder = e->d_type == DT_DIR;
        } else {
            struct stat hs;
            /* With flags 0, fstatat follows links, so a link to a folder counts as a folder, and a
               link whose target is missing does not. The name is resolved relative to the open
               folder, so its path need not be kept. */
            folder = fstatat(dirfd(d), e->d_name, &hs, 0) == 0 && S_ISDIR(hs.st_mode);
        }
        entry->type = folder ? VX_FS_TYPE_FOLDER : VX_FS_TYPE_OTHER;
        entry->namelen = (uint8_t)n;
        memcpy(entry->name, e->d_name, n);
        entry->name[n] = '\0';
    }
    /* Adding 2 to the name length keeps the count above zero for a real entry; a two-letter name
       gives 4. */
    if (nread != NULL) *nread = n + 2;
    return 0;
}

int32_t sys_fs_closedir(uint32_t fd) {
    DIR *d = vx_fs_dir(fd);
    if (d == NULL) return vx_fs_code(VX_FS_EBADF);
    closedir(d);
    /* Clearing the slot frees it for the next sys_fs_opendir and makes later use of this handle
       fail until it is given out again. */
    vx_native_dirs[fd - 1] = NULL;
    return 0;
}

int32_t sys_fs_stat(const char *path, vx_fs_stat *st) {
    char host[1024];
    struct stat hs;
    if (path == NULL || st == NULL) return vx_fs_code(VX_FS_EINVAL);
    /* A path too long for the buffer is answered like a missing file. stat() follows links, so the
       target is what gets described. */
    if (vx_fs_host_path(path, host, sizeof host) != 0 || stat(host, &hs) != 0) {
        return vx_fs_code(VX_FS_ENOENT);
    }
    vx_fs_fill_stat(&hs, st);
    return 0;
}

int32_t sys_fs_fstat(uint32_t fd, vx_fs_stat *st) {
    struct stat hs;
    /* The handle is checked before the pointer, so a bad handle with a NULL st gives VX_FS_EBADF.
       A NULL st alone gives VX_FS_EFAULT here, where sys_fs_stat answers VX_FS_EINVAL. */
    if (fd < 3 || fstat((int)fd, &hs) != 0) return vx_fs_code(VX_FS_EBADF);
    if (st == NULL) return vx_fs_code(VX_FS_EFAULT);
    vx_fs_fill_stat(&hs, st);
    return 0;
}

/* Maps whence 0, 1 and 2 to the host's start, current and end constants through a table, so the
   range check must come before the lookup. */
int32_t sys_fs_lseek(uint32_t fd, int64_t offset, uint32_t whence, uint64_t *pos) {
    static const int whences[3] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (fd < 3 || fcntl((int)fd, F_GETFD) < 0) return vx_fs_code(VX_FS_EBADF);
    if (whence > 2) return vx_fs_code(VX_FS_EINVAL);
    off_t at = lseek((int)fd, (off_t)offset, whences[whence]);
    /* A seek the host refuses, such as one before the start of the file, leaves the position
       alone; the call then reports the current position and still returns 0. */
    if (at < 0) at = lseek((int)fd, 0, SEEK_CUR);
    if (pos != NULL) *pos = (uint64_t)at;
    return 0;
}
