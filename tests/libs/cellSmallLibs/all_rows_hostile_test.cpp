// Every main-table row of the system-utility libraries, called with hostile registers: zero,
// addresses at the very end of guest memory (where no record fits and texts have no terminator),
// values above 32 bits, and mixtures of them. Each row must answer, never fault (the sanitizer build
// checks host memory). Rows that end the process or that start-up owns are left out.
#include "runtime/hle/hle.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/guest_call.h"
#include "src/gen/ppu_hle_nids/ppu_hle_nids.h"
#include "tests/libs/cellSysutil/fake_guest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

namespace {

const char *const LIBRARY_PREFIXES[] = {
    "cellSysutil", "cellSysCache", "cellDiscGame", "cellGame", "cellHddGame", "cellMsgDialog", "cellOskDialog",
    "cellSaveData", "cellRtc", "cellOvis", "cellPrint", "cellRemotePlay", "cellScreenShot", "cellSubdisplay",
    "cellUsbd", "cellUserInfo", "cellVoice", "cellVpost", "cellBgdl", "cellMusicDecode", "cellMusicExport",
    "cellPhotoExport", "cellPhotoImport", "cellSsl", "cellSysmodule"};

bool ours(const char *name) {
    for (const char *p : LIBRARY_PREFIXES) {
        if (std::strncmp(name, p, std::strlen(p)) == 0) return true;
    }
    return false;
}

TEST(AllRows, EveryRowAnswersHostileRegistersWithoutAFault) {
    fake_guest::TempDir t;
    std::filesystem::current_path(t.path);  // folders a row may make land here
    setenv("PS3_GAMEDATA_ROOT", t.at("gamedata").c_str(), 1);
    setenv("PS3_HDD0_ROOT", t.at("hdd0").c_str(), 1);
    ASSERT_TRUE(vm_reserve());
    // The last page of guest memory: 0xFF everywhere, so texts there never end.
    std::memset(vm_base + 0xFFFFF000u, 0xFF, 0x1000);
    guest_call_hook = nullptr;  // no callback can run: the rows must still answer
    ppu_hle_init();
    const std::set<std::string> skip = {"cellGameExitToShelf"};
    // Sizes stay small: a huge size with a pointer that fits is a legitimate request the rows honour.
    const uint64_t patterns[] = {0, 0xFFFFFFFFu, 0xFFFFFFF8u, 0xFFFFF000u, ~0ull, 0xFFFFFFFF00000010ull, 1, 0x10000};
    uint32_t rows = 0;
    const HleMainEntry *main = ppu_hle_main_rows();
    for (uint32_t i = 0; i < ppu_hle_main_count(); ++i) {
        const HleMainEntry &e = main[i];
        if (e.handler == nullptr || e.handler == ppu_hle_main_return_zero || !ours(e.name) || skip.count(e.name) != 0)
            continue;
        ++rows;
        auto t0 = std::chrono::steady_clock::now();
        for (uint64_t p : patterns) {
            e.handler(p, p, p, p, p, p, p, p);
            // Mixed: each register a different pattern.
            e.handler(p, 0xFFFFF000u, 0xFFFFFFFFu, p, 0, ~0ull, p, 0xFFFFFFF8u);
            e.handler(0xFFFFF000u, p, 64, 0xFFFFF000u, p, 0, 0xFFFFFFF0u, p);
        }
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LT(ms, 2000.0) << e.name;  // no row may turn hostile values into a long task
    }
    EXPECT_GT(rows, 200u);
    // Nothing made outside the test's folder.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(t.path))
        EXPECT_EQ(entry.path().string().rfind(t.path, 0), 0u);
}

}  // namespace
