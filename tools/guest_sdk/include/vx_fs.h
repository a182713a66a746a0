/* The LV2 file-system calls (sys_fs, system calls 801..818) for guest programs. On the guest each
 * wrapper is one `sc`; natively (VX_NATIVE) src/vx_native_fs.c serves them with POSIX calls on the
 * same files, so both builds of a program print the same.
 *
 * Paths are console paths. The runner translates them under its sys_fs root (PS3_VFS_ROOT, the game
 * folder); the native build puts the part after a device prefix ("/dev_bdvd/", "/app_home/")
 * straight under PS3_VFS_ROOT. A program that keeps its files below PS3_GAME/USRDIR of its game
 * folder (vextor_guest_program's DATA_DIR) and names them "/dev_bdvd/PS3_GAME/USRDIR/..." reaches
 * the same files both ways.
 *
 * Folder listings come in the runner's order on the guest and in the host's order natively: sort
 * them before printing. Descriptor numbers differ between the builds; never print them. */
#ifndef VX_FS_H
#define VX_FS_H

#include "vx_syscall.h"
#include "vx_types.h"

#define VX_SYS_FS_OPEN 801
#define VX_SYS_FS_READ 802
#define VX_SYS_FS_WRITE 803
#define VX_SYS_FS_CLOSE 804
#define VX_SYS_FS_OPENDIR 805
#define VX_SYS_FS_READDIR 806
#define VX_SYS_FS_CLOSEDIR 807
#define VX_SYS_FS_STAT 808
#define VX_SYS_FS_FSTAT 809
#define VX_SYS_FS_LSEEK 818

/* Open flags: access in the low two bits (0 read, 1 write, 2 read and write). */
#define VX_FS_O_RDONLY 0x0
#define VX_FS_O_WRONLY 0x1
#define VX_FS_O_RDWR 0x2
#define VX_FS_O_CREAT 0x100
#define VX_FS_O_TRUNC 0x200
#define VX_FS_O_APPEND 0x2000

#define VX_FS_SEEK_SET 0
#define VX_FS_SEEK_CUR 1
#define VX_FS_SEEK_END 2

/* Result codes of these calls. */
#define VX_FS_EINVAL 0x80010002u
#define VX_FS_ENOMEM 0x80010004u
#define VX_FS_ENOENT 0x80010006u
#define VX_FS_EFAULT 0x8001000Du
#define VX_FS_EISDIR 0x80010012u
#define VX_FS_EEXIST 0x80010014u
#define VX_FS_EBADF 0x8001002Au

#define VX_FS_MODE_FOLDER 0x41E4u
#define VX_FS_MODE_FILE 0x81A4u

/* The kernel's stat record (52 bytes, no padding). */
typedef struct __attribute__((packed)) vx_fs_stat {
    uint32_t mode;
    uint32_t uid;
    uint32_t gid;
    uint64_t atime;
    uint64_t mtime;
    uint64_t ctime;
    uint64_t size;
    uint64_t blksize;
} vx_fs_stat;

#define VX_FS_TYPE_FOLDER 1
#define VX_FS_TYPE_OTHER 2

/* One directory entry (258 bytes). */
typedef struct vx_fs_dirent {
    uint8_t type;
    uint8_t namelen;
    char name[256];
} vx_fs_dirent;

#if defined(VX_NATIVE)

int32_t sys_fs_open(const char *path, uint32_t flags, uint32_t *fd);
int32_t sys_fs_read(uint32_t fd, void *buf, uint64_t size, uint64_t *nread);
int32_t sys_fs_write(uint32_t fd, const void *buf, uint64_t size, uint64_t *nwritten);
int32_t sys_fs_close(uint32_t fd);
int32_t sys_fs_opendir(const char *path, uint32_t *fd);
int32_t sys_fs_readdir(uint32_t fd, vx_fs_dirent *entry, uint64_t *nread);
int32_t sys_fs_closedir(uint32_t fd);
int32_t sys_fs_stat(const char *path, vx_fs_stat *st);
int32_t sys_fs_fstat(uint32_t fd, vx_fs_stat *st);
int32_t sys_fs_lseek(uint32_t fd, int64_t offset, uint32_t whence, uint64_t *pos);

#else

#define VX_FS_PTR(p) ((uint64_t)(uintptr_t)(p))

static inline int32_t sys_fs_open(const char *path, uint32_t flags, uint32_t *fd) {
    return (int32_t)vx_syscall4(VX_SYS_FS_OPEN, VX_FS_PTR(path), flags, VX_FS_PTR(fd), 0);
}
static inline int32_t sys_fs_read(uint32_t fd, void *buf, uint64_t size, uint64_t *nread) {
    return (int32_t)vx_syscall4(VX_SYS_FS_READ, fd, VX_FS_PTR(buf), size, VX_FS_PTR(nread));
}
static inline int32_t sys_fs_write(uint32_t fd, const void *buf, uint64_t size, uint64_t *nwritten) {
    return (int32_t)vx_syscall4(VX_SYS_FS_WRITE, fd, VX_FS_PTR(buf), size, VX_FS_PTR(nwritten));
}
static inline int32_t sys_fs_close(uint32_t fd) {
    return (int32_t)vx_syscall4(VX_SYS_FS_CLOSE, fd, 0, 0, 0);
}
static inline int32_t sys_fs_opendir(const char *path, uint32_t *fd) {
    return (int32_t)vx_syscall4(VX_SYS_FS_OPENDIR, VX_FS_PTR(path), VX_FS_PTR(fd), 0, 0);
}
static inline int32_t sys_fs_readdir(uint32_t fd, vx_fs_dirent *entry, uint64_t *nread) {
    return (int32_t)vx_syscall4(VX_SYS_FS_READDIR, fd, VX_FS_PTR(entry), VX_FS_PTR(nread), 0);
}
static inline int32_t sys_fs_closedir(uint32_t fd) {
    return (int32_t)vx_syscall4(VX_SYS_FS_CLOSEDIR, fd, 0, 0, 0);
}
static inline int32_t sys_fs_stat(const char *path, vx_fs_stat *st) {
    return (int32_t)vx_syscall4(VX_SYS_FS_STAT, VX_FS_PTR(path), VX_FS_PTR(st), 0, 0);
}
static inline int32_t sys_fs_fstat(uint32_t fd, vx_fs_stat *st) {
    return (int32_t)vx_syscall4(VX_SYS_FS_FSTAT, fd, VX_FS_PTR(st), 0, 0);
}
static inline int32_t sys_fs_lseek(uint32_t fd, int64_t offset, uint32_t whence, uint64_t *pos) {
    return (int32_t)vx_syscall4(VX_SYS_FS_LSEEK, fd, (uint64_t)offset, whence, VX_FS_PTR(pos));
}

#endif

#endif
