// The three guest path translators on arbitrary guest paths: each answers a host path or refuses,
// and an answer always lies under the root of its branch, with no ".." left in it. Every root is a
// folder that does not exist, so the layout fallbacks look and find nothing. The guest string is
// also copied out of guest memory at the very end of the window, as the handlers copy it.
#include "runner/startup/startup.h"
#include "runtime/fs/vfs_path.h"
#include "runtime/memory/vm.h"
#include "tests/fuzz/fuzz_support.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The environment's roots, the live translator's vfs_root, and the mount table's default mounts
// under its default root ".".
const char *const ROOTS[] = {
    "/vxfuzz/game",         "/vxfuzz/bdvd",           "/vxfuzz/hdd0",         "/vxfuzz/hdd1",
    "/vxfuzz/flash",        "/vxfuzz/usrdir",         "./gamedata/dev_hdd0",  "./gamedata/dev_flash",
    "./gamedata/app_home",  "./gamedata/dev_usb",
};

bool under_a_root(const std::string &p) {
    for (const char *root : ROOTS) {
        size_t n = std::strlen(root);
        if (p.compare(0, n, root) == 0 && (p.size() == n || p[n] == '/')) return true;
    }
    return false;
}

bool has_dot_dot(const std::string &p) {
    size_t at = 0;
    while (at <= p.size()) {
        size_t end = p.find('/', at);
        if (end == std::string::npos) end = p.size();
        if (p.compare(at, end - at, "..") == 0 && end - at == 2) return true;
        at = end + 1;
    }
    return false;
}

void check(int rc, const char *out) {
    if (rc != 0) return;
    std::string p(out);
    if (!under_a_root(p)) std::fprintf(stderr, "outside every root: '%s'\n", out);
    FUZZ_CHECK(under_a_root(p));
    FUZZ_CHECK(!has_dot_dot(p));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setenv("PS3_VFS_ROOT", "/vxfuzz/bdvd", 1);
    setenv("PS3_HDD0_ROOT", "/vxfuzz/hdd0", 1);
    setenv("PS3_HDD1_ROOT", "/vxfuzz/hdd1", 1);
    setenv("PS3_DEV_FLASH", "/vxfuzz/flash", 1);
    setenv("PS3_USRDIR_BASE", "/vxfuzz/usrdir", 1);
    vfs_root = "/vxfuzz/game";
    FUZZ_CHECK(vm_reserve());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string guest(reinterpret_cast<const char *>(data), size);
    guest = guest.substr(0, guest.find('\0'));

    char mount[1024];
    check(cellfs_translate_path(guest.c_str(), mount, sizeof mount), mount);
    char host[CELLFS_HOST_PATH_SIZE];
    check(cellfs_host_path(host, guest.c_str()), host);
    char sys[1024];
    check(sys_fs_translate_path(guest.c_str(), sys, sizeof sys), sys);
    // A small destination: a result that does not fit is refused, never cut.
    char small[24];
    if (sys_fs_translate_path(guest.c_str(), small, sizeof small) == 0) {
        FUZZ_CHECK(sys_fs_translate_path(guest.c_str(), sys, sizeof sys) == 0);
        FUZZ_CHECK(std::strcmp(small, sys) == 0);
    }

    // The raw bytes at the top of the guest window, with no terminator after them.
    size_t n = size < 4096 ? size : 4096;
    uint32_t at = static_cast<uint32_t>(0x100000000ull - n);
    if (n != 0) std::memcpy(vm_base + at, data, n);
    char copy[1024];
    if (vfs_copy_guest_path(at, copy, sizeof copy) == 0) {
        FUZZ_CHECK(std::strlen(copy) < n);
        FUZZ_CHECK(std::memcmp(copy, data, std::strlen(copy)) == 0);
    }
    return 0;
}
