// SPU thread groups through the LV2 calls, on real host threads: ids and tables, how threads end and
// what a join reports, terminate and destroy of running and blocked threads, starts of running
// groups, slot indices no thread filled, images from the three import paths and the rings they use,
// and the interpreter standing in for lifted images.
#include "platform/platform_vm.h"
#include "runtime/hle/hle_overrides.h"
#include "runtime/hle/hle_overrides_internal.h"
#include "tests/runtime/spu/spu_kernel_util.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace spu_kernel;

constexpr uint32_t EXIT_IMG = IMAGES;
constexpr uint32_t EXIT_ELF = ELFS;

void import_exit() {
    import(EXIT_IMG, EXIT_ELF, spu_test_exit_elf, spu_test_exit_elf_size);
}

// A group of threads of the exit image, each with its (mode, value) argument pair.
uint32_t exit_group(const std::vector<std::pair<uint32_t, int32_t>> &threads, std::vector<uint32_t> *tids = nullptr) {
    const uint32_t gid = group_create(static_cast<uint32_t>(threads.size()));
    for (uint32_t i = 0; i < threads.size(); ++i) {
        const uint32_t at = ARGS + 32 * i;
        put_args(at, arg(threads[i].first), arg(static_cast<uint32_t>(threads[i].second)));
        const uint32_t tid = thread_init(gid, i, EXIT_IMG, at);
        if (tids != nullptr) tids->push_back(tid);
    }
    return gid;
}

TEST(SpuGroups, IdsCountsNamesAndTableLimits) {
    boot();
    import_exit();
    // The name comes from the attribute, cut to 31 characters; a count of 12 is stored as 8.
    const uint32_t attr = REC + 0x200, name = REC + 0x300;
    const char *forty = "0123456789012345678901234567890123456789";
    std::memcpy(vm_base + name, forty, 41);
    vm_poke32(attr, 41);
    vm_poke32(attr + 4, name);
    vm_poke32(attr + 8, 0x1234);
    testing::internal::CaptureStderr();
    ASSERT_EQ(sc(170, REC, 12, 100, attr), 0u);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(vm_peek32(REC), 0x1000u);
    EXPECT_NE(log.find("[SPU] group_create -> id=0x1000 num=8 prio=100 type=0x1234 name=0123456789012345678901234567890\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(thread_init(0x1000, 0, EXIT_IMG, 0), 0x2000u);
    EXPECT_EQ(sc(172, REC, 0x1777, 0, EXIT_IMG, 0, 0), ~0ull) << "unknown group";
    // Ids are never reused: the next group after a destroy is 0x1001.
    EXPECT_EQ(sc(171, 0x1000), 0u);
    EXPECT_EQ(group_create(1), 0x1001u);
    for (uint32_t i = 1; i < SPU_GROUP_COUNT; ++i) EXPECT_EQ(sc(170, REC, 1, 100, 0), 0u);
    EXPECT_EQ(sc(170, REC, 1, 100, 0), ~0ull) << "the 33rd live group";
    // Out-addresses outside guest memory are refused before anything changes.
    EXPECT_EQ(sc(170, 0xFFFFFFFE, 1, 100, 0), sx(CELL_EFAULT));
    EXPECT_EQ(sc(178, 0x1001, 0xFFFFFFFD, 0), sx(CELL_EFAULT));
}

struct ExitCase {
    const char *name;
    std::vector<std::pair<uint32_t, int32_t>> threads;
    uint32_t cause;
    int32_t status;
    std::vector<int32_t> thread_status;
};

TEST(SpuGroups, HowThreadsEndIsWhatTheJoinReports) {
    const ExitCase cases[] = {
        {"statuses 5 and 9", {{0, 5}, {0, 9}}, 2, 0, {5, 9}},
        {"statuses 3 and -2", {{0, 3}, {0, -2}}, 2, -2, {3, -2}},
        {"a group exit with 3", {{1, 3}}, 1, 3, {0}},
        {"an empty mailbox at the exit stop", {{4, 0}}, 2, 0, {0}},
    };
    boot();
    import_exit();
    for (const ExitCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> tids;
        const uint32_t gid = exit_group(c.threads, &tids);
        ASSERT_EQ(sc(173, gid), 0u);
        const Join j = join(gid);
        EXPECT_EQ(j.cause, c.cause);
        EXPECT_EQ(j.status, c.status);
        for (size_t i = 0; i < tids.size(); ++i) {
            EXPECT_EQ(sc(165, tids[i], REC + 16), 0u);
            EXPECT_EQ(static_cast<int32_t>(vm_peek32(REC + 16)), c.thread_status[i]);
        }
        // A second join waits for nothing and reports the same.
        const Join again = join(gid);
        EXPECT_EQ(again.cause, c.cause);
        EXPECT_EQ(sc(171, gid), 0u);
    }
    EXPECT_EQ(sc(165, 0x2FFF, REC), sx(CELL_ESRCH));
    // A join of an unknown group invents cause 2, status 0.
    vm_poke32(REC + 8, 77);
    EXPECT_EQ(join(0x1FFF).cause, 2u);
}

TEST(SpuGroups, TerminateStopsRunningAndBlockedThreads) {
    boot();
    import_exit();
    std::vector<uint32_t> tids;
    // One thread waits in a blocking mailbox read, one polls the mailbox count in a tight loop.
    const uint32_t gid = exit_group({{2, 0}, {3, 0}}, &tids);
    ASSERT_EQ(sc(173, gid), 0u);
    EXPECT_TRUE(eventually([&] { return thread_running(tids[0]) && thread_running(tids[1]); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(sc(165, tids[0], REC), sx(CELL_ENOSYS)) << "still running";
    EXPECT_EQ(sc(173, gid), sx(CELL_ESTAT)) << "a start while a thread runs changes nothing";
    EXPECT_EQ(sc(177, gid, 7), 0u);
    EXPECT_TRUE(eventually([&] { return !thread_running(tids[0]) && !thread_running(tids[1]); }))
        << "terminate must stop both threads";
    const Join j = join(gid);
    EXPECT_EQ(j.cause, 4u);
    EXPECT_EQ(j.status, 7);
    // The group starts again afterwards and its threads run normally.
    ASSERT_EQ(sc(173, gid), 0u);
    EXPECT_EQ(sc(190, tids[0], 11), 0u);
    EXPECT_EQ(sc(190, tids[1], 22), 0u);
    const Join k = join(gid);
    EXPECT_EQ(k.cause, 2u);
    EXPECT_EQ(k.status, 0);
    EXPECT_EQ(sc(165, tids[1], REC), 0u);
    EXPECT_EQ(vm_peek32(REC), 22u);
    EXPECT_EQ(sc(171, gid), 0u);
}

TEST(SpuGroups, DestroyStopsRunningThreadsBeforeFreeingThem) {
    boot();
    import_exit();
    std::vector<uint32_t> tids;
    const uint32_t gid = exit_group({{2, 0}, {3, 0}}, &tids);
    ASSERT_EQ(sc(173, gid), 0u);
    EXPECT_TRUE(eventually([&] { return thread_running(tids[0]) && thread_running(tids[1]); }));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(sc(171, gid), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(sc(165, tids[0], REC), sx(CELL_ESRCH)) << "the slots are free";
    // The freed slots take new threads, which run.
    const uint32_t g2 = exit_group({{0, 41}, {0, 42}});
    ASSERT_EQ(sc(173, g2), 0u);
    EXPECT_EQ(join(g2).status, 0);
    EXPECT_EQ(sc(171, g2), 0u);
}

// The address space this process holds now, in bytes.
uint64_t address_space_bytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    uint64_t kib = 0;
    while (status >> key)
        if (key == "VmSize:") {
            status >> kib;
            break;
        }
    return kib * 1024;
}

// A host thread that cannot be created (no room for its 512 MiB stack) ends its slot at once: the
// join returns without waiting and the thread's exit status is -1.
TEST(SpuGroups, AHostThreadThatCannotStartEndsItsSlot) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' own mappings fail under an address-space limit";
#endif
    boot();
    import_exit();
    std::vector<uint32_t> tids;
    const uint32_t gid = exit_group({{0, 5}}, &tids);
    setenv("SPU_HOST_STACK_BIG", "1", 1);
    testing::internal::CaptureStderr();
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = address_space_bytes() + (128u << 20);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    const uint64_t rc = sc(173, gid);
    setrlimit(RLIMIT_AS, &old);
    const std::string log = testing::internal::GetCapturedStderr();
    unsetenv("SPU_HOST_STACK_BIG");
    EXPECT_EQ(rc, 0u);
    EXPECT_NE(log.find("host thread creation failed -- exit status -1"), std::string::npos) << log;
    EXPECT_FALSE(thread_running(tids[0]));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(join(gid).cause, 2u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << "nothing to wait for";
    EXPECT_EQ(sc(165, tids[0], REC + 16), 0u);
    EXPECT_EQ(static_cast<int32_t>(vm_peek32(REC + 16)), -1);
    // With room again the group runs as usual.
    ASSERT_EQ(sc(173, gid), 0u);
    EXPECT_EQ(join(gid).status, 0);
    EXPECT_EQ(sc(165, tids[0], REC + 16), 0u);
    EXPECT_EQ(vm_peek32(REC + 16), 5u);
    EXPECT_EQ(sc(171, gid), 0u);
}

TEST(SpuGroups, UnfilledIndicesNameNoSlotOfAnotherGroup) {
    boot();
    import_exit();
    // Group A has room for three threads but only index 1 is filled; group B's thread sits in slot 0.
    const uint32_t b = exit_group({{0, 5}});
    const uint32_t a = group_create(3);
    put_args(ARGS + 0x100, arg(0), arg(9));
    const uint32_t ta = thread_init(a, 1, EXIT_IMG, ARGS + 0x100);
    ASSERT_EQ(sc(173, a), 0u);
    EXPECT_EQ(join(a).status, 0);
    EXPECT_EQ(sc(165, ta, REC), 0u);
    EXPECT_EQ(vm_peek32(REC), 9u);
    EXPECT_EQ(sc(171, a), 0u);
    // B is untouched by A's destroy: its thread still starts and ends with its own status.
    ASSERT_EQ(sc(173, b), 0u);
    EXPECT_EQ(join(b).status, 0);
    EXPECT_EQ(sc(165, 0x2000, REC), 0u);
    EXPECT_EQ(vm_peek32(REC), 5u);
    // An index above 7 is kept in the slot, but the group never runs it.
    const uint32_t c = group_create(1);
    const uint32_t tc = thread_init(c, 9, EXIT_IMG, ARGS + 0x100);
    ASSERT_EQ(sc(173, c), 0u);
    EXPECT_EQ(join(c).cause, 2u);
    EXPECT_FALSE(thread_running(tc));
}

TEST(SpuGroups, ConfigurationArgumentsAndStatusCalls) {
    boot();
    import_exit();
    std::vector<uint32_t> tids;
    const uint32_t gid = exit_group({{0, 1}}, &tids);
    const uint32_t tid = tids[0];
    EXPECT_EQ(sc(187, tid, 4), sx(CELL_EINVAL));
    EXPECT_EQ(sc(187, 0x2FFF, 4), sx(CELL_EINVAL)) << "the value is tested before the thread";
    EXPECT_EQ(sc(187, 0x2FFF, 3), sx(CELL_ESRCH));
    EXPECT_EQ(sc(187, tid, 3), 0u);
    const Call get = call(188, tid);
    EXPECT_EQ(get.rc, 0u);
    EXPECT_EQ(get.ctx.gpr[4], 3u);
    EXPECT_EQ(sc(188, 0x2FFF), sx(CELL_ESRCH));
    // New arguments reach the thread at its next start.
    put_args(ARGS + 0x200, arg(0), arg(77));
    EXPECT_EQ(sc(166, tid, ARGS + 0x200), 0u);
    EXPECT_EQ(sc(166, 0x2FFF, ARGS + 0x200), 0u) << "answers OK for anyone";
    ASSERT_EQ(sc(173, gid), 0u);
    join(gid);
    EXPECT_EQ(sc(165, tid, REC), 0u);
    EXPECT_EQ(vm_peek32(REC), 77u);
    EXPECT_EQ(spu_last_thread_arg.load(), ARGS);
}

// ---- images ----------------------------------------------------------------------------------------

// An SPU ELF with n loadable headers, each with 0x10 file bytes and 0x20 memory bytes.
std::vector<uint8_t> elf_with_segments(uint32_t n, uint32_t phnum_field, uint32_t phoff) {
    std::vector<uint8_t> e(0x2000, 0);
    auto be32 = [&](uint32_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) e[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
    };
    auto be16 = [&](uint32_t at, uint32_t v) {
        e[at] = static_cast<uint8_t>(v >> 8);
        e[at + 1] = static_cast<uint8_t>(v);
    };
    e[0] = 0x7F;
    e[1] = 'E';
    e[2] = 'L';
    e[3] = 'F';
    be32(24, 0x1230);
    be32(28, phoff);
    be16(42, 32);
    be16(44, phnum_field);
    for (uint32_t i = 0; i < n && phoff + 32 * i + 32 <= e.size(); ++i) {
        const uint32_t ph = phoff + 32 * i;
        be32(ph, 1);
        be32(ph + 4, 0x1000 + 0x10 * i);
        be32(ph + 8, 0x100 * i);
        be32(ph + 16, 0x10);
        be32(ph + 20, 0x20);
    }
    return e;
}

TEST(SpuImages, ImportRecordsAndHostileElfs) {
    boot();
    const std::vector<uint8_t> twenty = elf_with_segments(20, 20, 52);
    std::memcpy(vm_base + ELFS, twenty.data(), twenty.size());
    ASSERT_EQ(sc(157, IMAGES, ELFS), 0u);
    EXPECT_EQ(vm_peek32(IMAGES + 4), 0x1230u);
    EXPECT_EQ(vm_peek32(IMAGES + 12), 32u) << "16 copy and 16 fill segments";
    const uint32_t table = vm_peek32(IMAGES + 8);
    EXPECT_GE(table, HLE_SPU_RING_START);
    EXPECT_LT(table + 32 * 24, HLE_SPU_RING_END);
    EXPECT_EQ(vm_peek32(table), 1u);
    EXPECT_EQ(vm_peek32(table + 24), 2u);
    EXPECT_EQ(vm_peek32(table + 24 + 4), 0x10u);  // the fill starts after the file bytes
    EXPECT_EQ(vm_peek32(table + 16), ELFS + 0x1000);
    // Not an ELF: -8 and a zeroed record; a zero address: -14.
    vm_poke32(ELFS + 0x10000, 0x12345678);
    EXPECT_EQ(sc(157, IMAGES, ELFS + 0x10000), static_cast<uint64_t>(-8));
    EXPECT_EQ(vm_peek32(IMAGES + 4), 0u);
    EXPECT_EQ(sc(157, IMAGES, 0), static_cast<uint64_t>(-14));
    EXPECT_EQ(sc(157, 0, ELFS), static_cast<uint64_t>(-14));
    // An ELF whose header runs past 4 GiB, one whose headers lie past it, 65,535 headers.
    const uint8_t magic[4] = {0x7F, 'E', 'L', 'F'};
    std::memcpy(vm_base + 0xFFFFFFF0u, magic, 4);
    EXPECT_EQ(sc(157, IMAGES, 0xFFFFFFF0u), static_cast<uint64_t>(-8));
    const std::vector<uint8_t> far = elf_with_segments(0, 3, 0xFFFFFF00u);
    std::memcpy(vm_base + ELFS, far.data(), 64);
    EXPECT_EQ(sc(157, IMAGES, ELFS), 0u);
    EXPECT_EQ(vm_peek32(IMAGES + 12), 0u);
    const std::vector<uint8_t> many = elf_with_segments(2, 0xFFFF, 52);
    std::memcpy(vm_base + ELFS, many.data(), many.size());
    EXPECT_EQ(sc(157, IMAGES, ELFS), 0u);
    EXPECT_EQ(vm_peek32(IMAGES + 12), 4u);
    // The image open of a file stages it above the segment ring, and both rings wrap apart.
    char dir[] = "/tmp/spu_images_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/exit.elf";
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(spu_test_exit_elf, 1, spu_test_exit_elf_size, f);
    std::fclose(f);
    setenv("PS3_VFS_ROOT", dir, 1);
    std::memcpy(vm_base + REC + 0x400, "/app_home/exit.elf", 19);
    for (int i = 0; i < 4000; ++i) {
        ASSERT_EQ(sc(156, IMAGES + 16, REC + 0x400), 0u);
        const uint32_t t = vm_peek32(IMAGES + 16 + 8);
        ASSERT_GE(t, HLE_SPU_RING_START);
        ASSERT_LT(t, HLE_SPU_RING_END) << "the segment table stays out of the staging area";
        const uint32_t src = vm_peek32(t + 20);
        ASSERT_GE(src, 0x0D800000u);
        ASSERT_LT(src, 0x0E000000u);
        // The firmware import takes its table from the same ring.
        PpuContext c{};
        c.gpr[3] = IMAGES + 32;
        c.gpr[4] = src - spu_test_exit_text_offset;  // the staged file's ELF header
        if (i % 500 == 0) {
            hle_sys_spu_image_import(&c);
            const uint32_t ft = vm_peek32(IMAGES + 32 + 8);
            if (ft != 0) {
                EXPECT_GE(ft, HLE_SPU_RING_START);
                EXPECT_LT(ft, HLE_SPU_RING_END);
            }
        }
    }
    // A missing file and an empty path leave an empty image of type 1.
    std::memcpy(vm_base + REC + 0x400, "/app_home/none.elf", 19);
    EXPECT_EQ(sc(156, IMAGES + 16, REC + 0x400), 0u);
    EXPECT_EQ(vm_peek32(IMAGES + 16), 1u);
    EXPECT_EQ(vm_peek32(IMAGES + 16 + 12), 0u);
    EXPECT_EQ(sc(156, IMAGES + 16, 0), 0u);
    std::remove(path.c_str());
    rmdir(dir);
}

// The two dumps an import writes (the ELF as imported, the raw SPU's next program) keep a dump name
// the user linked elsewhere a link: the file it names gets the bytes, and no temporary is left.
TEST(SpuImages, ImportDumpsWriteThroughLinkedNames) {
    boot();
    char dir[] = "/tmp/spu_dump_links_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::filesystem::path root = dir;
    std::filesystem::create_directories(root / "import");
    std::filesystem::create_directories(root / "kept");
    char name[32];
    std::snprintf(name, sizeof name, "import_%08X.elf", ELFS);
    std::filesystem::create_symlink("../kept/import.elf", root / "import" / name);
    std::filesystem::create_symlink("kept/raw.elf", root / "raw.elf");
    std::memcpy(vm_base + ELFS, spu_test_exit_elf, spu_test_exit_elf_size);
    setenv("SPU_DUMP_IMPORT", (root / "import").c_str(), 1);
    setenv("SPU_RAW_DUMP", (root / "raw.elf").c_str(), 1);
    testing::internal::CaptureStderr();
    const uint64_t rc = sc(157, IMAGES, ELFS);
    const std::string log = testing::internal::GetCapturedStderr();
    unsetenv("SPU_DUMP_IMPORT");
    unsetenv("SPU_RAW_DUMP");
    EXPECT_EQ(rc, 0u);
    EXPECT_NE(log.find("[SPU] import dumped: "), std::string::npos) << log;
    EXPECT_NE(log.find("[spu-raw] dumped "), std::string::npos) << log;
    const struct {
        std::filesystem::path link;
        const char *text;
        std::filesystem::path file;
    } dumps[] = {
        {root / "import" / name, "../kept/import.elf", root / "kept/import.elf"},
        {root / "raw.elf", "kept/raw.elf", root / "kept/raw.elf"},
    };
    for (const auto &d : dumps) {
        SCOPED_TRACE(d.link.string());
        EXPECT_TRUE(std::filesystem::is_symlink(d.link));
        EXPECT_EQ(std::filesystem::read_symlink(d.link), d.text);
        std::ifstream in(d.file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GE(bytes.size(), 52u);
        ASSERT_LE(bytes.size(), 0x10000u);
        EXPECT_EQ(std::memcmp(bytes.data(), vm_base + ELFS, bytes.size()), 0);
    }
    auto names = [](const std::filesystem::path &p) {
        std::vector<std::string> out;
        for (const auto &e : std::filesystem::directory_iterator(p)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(names(root), (std::vector<std::string>{"import", "kept", "raw.elf"}));
    EXPECT_EQ(names(root / "import"), std::vector<std::string>{name});
    EXPECT_EQ(names(root / "kept"), (std::vector<std::string>{"import.elf", "raw.elf"}));
    std::filesystem::remove_all(root);
}

// An ELF whose loadable bytes leave guest memory the host may touch: both imports refuse it (the
// system call with a zeroed record and -14, the firmware function as a no-op), and a record the
// game wrote itself with such a segment starts its lifted thread without the segment's bytes.
TEST(SpuImages, SegmentSourcesOutsideTouchableMemoryAreRefused) {
    boot();
    constexpr uint32_t GUARD = 0x00450000;  // a guest stack's guard page right after the ELF
    constexpr uint32_t AT = GUARD - spu_test_exit_elf_size;
    vm_block_mark_no_access(GUARD);
    ASSERT_TRUE(platform_vm_protect_none(vm_base + GUARD, 0x1000));
    struct Case {
        const char *name;
        uint32_t offset, filesz;
    };
    const Case cases[] = {
        {"file bytes running past the ELF into the guard page", spu_test_exit_text_offset, 0x200},
        {"an offset into the guard page", spu_test_exit_elf_size + 0x10, 0x20},
        {"an offset that wraps past 4 GiB", 0xFFFFFF00u, 0x20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::memcpy(vm_base + AT, spu_test_exit_elf, spu_test_exit_elf_size);
        vm_poke32(AT + 52 + 4, c.offset);  // the one program header's p_offset and p_filesz
        vm_poke32(AT + 52 + 16, c.filesz);
        std::memset(vm_base + IMAGES, 0xCC, 16);
        testing::internal::CaptureStderr();
        EXPECT_EQ(sc(157, IMAGES, AT), static_cast<uint64_t>(-14));
        for (uint32_t w = 0; w < 16; w += 4) EXPECT_EQ(vm_peek32(IMAGES + w), 0u) << "record word " << w;
        std::memset(vm_base + IMAGES + 16, 0xCC, 16);
        PpuContext fw{};
        fw.gpr[3] = IMAGES + 16;
        fw.gpr[4] = AT;
        hle_sys_spu_image_import(&fw);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(fw.gpr[3], 0u);
        for (uint32_t w = 0; w < 16; w += 4) EXPECT_EQ(vm_peek32(IMAGES + 16 + w), 0xCCCCCCCCu) << "untouched " << w;
        EXPECT_EQ(spu_image_source_lookup(IMAGES + 16), 0u);
        EXPECT_NE(log.find("outside guest memory"), std::string::npos) << log;
    }
    // The game's own record: one copy segment from the guard page, the exit image's lifted entry.
    const uint32_t table = DATA + 0x800;
    vm_poke32(table, 1);
    vm_poke32(table + 4, spu_test_exit_text_ls);
    vm_poke32(table + 8, 0x200);
    vm_poke32(table + 16, GUARD - 0x80);
    vm_poke32(table + 20, GUARD - 0x80);
    vm_poke32(IMAGES + 32, 0);
    vm_poke32(IMAGES + 36, spu_test_exit_entry);
    vm_poke32(IMAGES + 40, table);
    vm_poke32(IMAGES + 44, 1);
    const uint32_t gid = group_create(1);
    put_args(ARGS, arg(0), arg(5));
    const uint32_t tid = thread_init(gid, 0, IMAGES + 32, ARGS);
    testing::internal::CaptureStderr();
    ASSERT_EQ(sc(173, gid), 0u);
    EXPECT_EQ(join(gid).cause, 2u);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sc(165, tid, REC + 16), 0u);
    EXPECT_EQ(vm_peek32(REC + 16), 5u) << "the lifted thread ran to its exit";
    EXPECT_NE(log.find("segment 0 source 0x0044FF80+0x200 leaves guest memory -- skipped"), std::string::npos) << log;
    EXPECT_EQ(sc(171, gid), 0u);
}

// The worker wait of an interpreted start with _ASYNC: a run that published its context and ended
// before the wait looked (a short program) says nothing; only a run that never published says so.
TEST(SpuInterpreted, TheNeverPublishedLineComesOnlyWhenNoContextWasPublished) {
    boot();
    setenv("RD_SPU_INTERP", "1", 1);
    setenv("RD_SPU_INTERP_ASYNC", "1", 1);
    ASSERT_NO_FATAL_FAILURE(import_unlifted(IMAGES, spu_test_dma_elf, spu_test_dma_elf_size, 0x8C));
    for (bool held : {false, true}) {
        SCOPED_TRACE(held ? "the run kept from publishing" : "a run that publishes and ends at once");
        const uint32_t gid = group_create(1);
        put_args(ARGS, arg(DATA), arg(DATA + 0x1000));
        const uint32_t tid = thread_init(gid, 0, IMAGES, ARGS);
        // Holding the slot's run lock keeps the job run from publishing until the wait gave up.
        PlatformTimedMutex &run = spu_slot_host(spu_slot_find(tid)).run_lock;
        if (held) run.lock();
        testing::internal::CaptureStderr();
        ASSERT_EQ(sc(173, gid), 0u);
        if (held) run.unlock();
        EXPECT_EQ(join(gid).cause, 2u);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.find("worker never published a context") != std::string::npos, held) << log;
        EXPECT_EQ(sc(171, gid), 0u);
    }
    unsetenv("RD_SPU_INTERP_ASYNC");
    unsetenv("RD_SPU_INTERP");
}

// Images without their pieces are interpreted: on a host thread of their own with _ASYNC, inside the
// start call without it. An interpreted thread's exit status is its stop code.
TEST(SpuInterpreted, ThreadsWithoutLiftedEntriesRunInTheInterpreter) {
    boot();
    setenv("RD_SPU_INTERP", "1", 1);
    // The dma image's code (it has no branches) loaded at another address has no pieces.
    std::vector<uint8_t> copy(spu_test_dma_elf, spu_test_dma_elf + spu_test_dma_elf_size);
    for (uint32_t at : {24u, 52u + 8u, 52u + 12u}) {
        copy[at + 2] = 0x8C;  // 0x00000C00 -> 0x00008C00
    }
    const uint32_t in = DATA, out = DATA + 0x1000;
    for (uint32_t k = 0; k < 256; ++k) vm_base[in + k] = static_cast<uint8_t>(k * 7 + 1);
    // The list at in + 0x100: 64 bytes to out + 0x100, 64 (stall) to out + 0x140, 128 to out + 0x180.
    const uint32_t list = in + 0x100;
    vm_poke32(list, 64);
    vm_poke32(list + 4, out + 0x100);
    vm_poke32(list + 8, 0x80000000u | 64);
    vm_poke32(list + 12, out + 0x140);
    vm_poke32(list + 16, 128);
    vm_poke32(list + 20, out + 0x180);
    for (int async = 0; async < 2; ++async) {
        SCOPED_TRACE(async != 0 ? "async" : "inside the start");
        if (async != 0) setenv("RD_SPU_INTERP_ASYNC", "1", 1);
        std::memset(vm_base + out, 0, 0x400);
        std::memset(vm_base + out + 0x300, 0xFF, 128);
        std::memcpy(vm_base + ELFS, copy.data(), copy.size());
        ASSERT_EQ(sc(157, IMAGES, ELFS), 0u);
        const uint32_t gid = group_create(1);
        put_args(ARGS, arg(in), arg(out));
        const uint32_t tid = thread_init(gid, 0, IMAGES, ARGS);
        ASSERT_EQ(sc(173, gid), 0u);
        const Join j = join(gid);
        EXPECT_EQ(j.cause, 2u);
        EXPECT_EQ(sc(165, tid, REC), 0u);
        EXPECT_EQ(vm_peek32(REC), 0x102u) << "the stop code";
        EXPECT_EQ(std::memcmp(vm_base + out, vm_base + in, 256), 0);
        EXPECT_EQ(std::memcmp(vm_base + out + 0x100, vm_base + in, 256), 0);
        const uint32_t want[8] = {0x2, 0x8, 0x10, 0x0, 0x10, 0x2, 0x20, 0x0};
        for (int r = 0; r < 8; ++r) EXPECT_EQ(vm_peek32(out + 0x380 + 16 * r), want[r]) << "result " << r;
        EXPECT_EQ(vm_peek32(out + 0x300), 0u) << "cleared by SDCRZ";
        // The local store the run left is the thread's: the marker reads back.
        EXPECT_EQ(sc(182, tid, 0x3200, REC + 0x20, 4), 0u);
        EXPECT_EQ(vm_peek64(REC + 0x20), 0x53505521u);
        EXPECT_EQ(sc(171, gid), 0u);
    }
    unsetenv("RD_SPU_INTERP_ASYNC");
    unsetenv("RD_SPU_INTERP");
}

}  // namespace
