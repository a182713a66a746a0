// Every row of the movie libraries (cellSail's main table and the host player's overrides, cellPamf,
// cellDmux, cellVdec) called with hostile registers: zero, addresses at the very end of guest memory
// (where no record fits and texts have no terminator), values above 32 bits, and mixtures. Each row
// must answer, never fault (the sanitizer build checks host memory), and quickly.
#include "libs/cellSail/cell_sail.h"
#include "runtime/hle/hle.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/guest_call.h"
#include "runtime/ppu/ppu_context.h"
#include "src/gen/ppu_hle_nids/ppu_hle_nids.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

namespace {

const char *const PREFIXES[] = {"cellSail", "cellPamf", "cellDmux", "cellVdec"};

bool ours(const char *name) {
    for (const char *p : PREFIXES)
        if (std::strncmp(name, p, std::strlen(p)) == 0) return true;
    return false;
}

const uint64_t PATTERNS[] = {0, 0xFFFFFFFFu, 0xFFFFFFF8u, 0xFFFFF000u, ~0ull, 0xFFFFFFFF00000010ull, 1, 0x10000};

TEST(MovieRows, EveryRowAnswersHostileRegistersWithoutAFault) {
    ASSERT_TRUE(vm_reserve());
    std::memset(vm_base + 0xFFFFF000u, 0xFF, 0x1000);
    guest_call_hook = nullptr;  // no callback can run: the rows must still answer
    ppu_hle_init();
    cellSail_register_movie_handlers();
    uint32_t rows = 0;
    const HleMainEntry *main = ppu_hle_main_rows();
    for (uint32_t i = 0; i < ppu_hle_main_count(); ++i) {
        const HleMainEntry &e = main[i];
        if (e.handler == nullptr || e.handler == ppu_hle_main_return_zero || !ours(e.name)) continue;
        ++rows;
        for (uint64_t p : PATTERNS) {
            e.handler(p, p, p, p, p, p, p, p);
            e.handler(p, 0xFFFFF000u, 0xFFFFFFFFu, p, 0, ~0ull, p, 0xFFFFFFF8u);
            e.handler(0xFFFFF000u, p, 64, 0xFFFFF000u, p, 0, 0xFFFFFFF0u, p);
            e.handler(0, p, p, 0xFFFFFFFCu, 0xFFFFFFFCu, p, 0, 0);
        }
    }
    EXPECT_GT(rows, 50u);
    // The host player's overrides, with the stack pointer hostile too.
    uint32_t overrides = 0;
    const HleOverrideEntry *ov = ppu_hle_override_rows();
    for (uint32_t i = 0; i < ppu_hle_override_count(); ++i) {
        const HleOverrideEntry &e = ov[i];
        if (e.name == nullptr || std::strncmp(e.name, "cellSail", 8) != 0) continue;
        ++overrides;
        for (uint64_t p : PATTERNS) {
            for (uint64_t sp : {p, uint64_t{0x100}, uint64_t{0xFFFFFFF0u}}) {
                PpuContext ctx{};
                for (int r = 3; r <= 10; ++r) ctx.gpr[r] = (r & 1) != 0 ? p : 0xFFFFF000u;
                ctx.gpr[1] = sp;
                e.handler(&ctx);
                ctx = PpuContext{};
                for (int r = 3; r <= 10; ++r) ctx.gpr[r] = p;
                ctx.gpr[1] = sp;
                e.handler(&ctx);
            }
        }
    }
    EXPECT_EQ(overrides, 16u);
    movie_shutdown();
}

}  // namespace
