// SPU images on arbitrary guest bytes: the input lies in guest memory right below a page the host
// may not touch, as a guest stack's guard page lies above the stack below it. Its bytes go through
// both image imports as an SPU ELF, and again as a game-written image record with its segment table,
// through the thread start's context build and the segment loader of the other start paths.
//
// Byte 0 chooses how the record's table and source words are read: bit 0 makes the table address an
// offset into the input, bit 1 the sources (so both can end at the guard page); otherwise they are
// guest addresses as written. The rest is the bytes placed in guest memory. Nothing may fault, and
// every copy segment an import records must name bytes the host may touch.
#include "platform/platform_vm.h"
#include "runtime/hle/hle_overrides.h"
#include "runtime/hle/hle_overrides_internal.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"
#include "runtime/spu/spu_context.h"
#include "runtime/spu/spu_hooks.h"
#include "runtime/spu/spu_registry.h"
#include "runtime/spu/spu_threads.h"
#include "tests/fuzz/fuzz_support.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t GUARD = 0x00800000;        // the page the host may not touch
constexpr uint32_t INPUT_MAX = 0x10000;       // bytes placed in front of it
constexpr uint32_t IMAGE = 0x00400000;        // image records the imports write
constexpr uint32_t GAME_RECORD = 0x00400100;  // the game-written record, built from the input

SpuContext *g_ctx;
std::vector<uint8_t> g_ls(SPU_LS_SIZE);

// Every copy segment of an imported record names touchable bytes.
void check_imported(uint32_t image) {
    const uint32_t table = vm_peek32(image + 8);
    const uint32_t count = vm_peek32(image + 12);
    FUZZ_CHECK(count <= 32);
    for (uint32_t k = 0; table != 0 && k < count; ++k) {
        const uint32_t row = table + 24 * k;
        if (vm_peek32(row) != 1) continue;
        FUZZ_CHECK(vm_range_ok(vm_peek32(row + 16), vm_peek32(row + 8)));
    }
}

void build_contexts(uint32_t image) {
    SpuThreadInit init{1, 1, 0, image, {}, 0};
    spu_thread_ctx_init(g_ctx, &init);
    FUZZ_CHECK(g_ctx->ls == g_ctx->ls_mem);
    spu_load_image_segments(image, g_ls.data());
}

uint32_t relative(uint32_t word, uint32_t at, uint32_t len) {
    return at + (len != 0 ? word % len : 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    FUZZ_CHECK(vm_reserve());
    vm_block_mark_no_access(GUARD);
    FUZZ_CHECK(platform_vm_protect_none(vm_base + GUARD, 0x1000));
    g_ctx = spu_context_new();
    FUZZ_CHECK(g_ctx != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    const uint32_t len = static_cast<uint32_t>(size - 1 < INPUT_MAX ? size - 1 : INPUT_MAX);
    const uint32_t at = GUARD - len;
    std::memcpy(vm_base + at, data + 1, len);

    // The bytes as an SPU ELF, through the system call and the firmware function.
    PpuContext ctx{};
    ctx.gpr[3] = IMAGE;
    ctx.gpr[4] = at;
    std::memset(vm_base + IMAGE, 0, 32);
    if (sys_spu_image_import(&ctx) == 0) {
        check_imported(IMAGE);
        build_contexts(IMAGE);
    }
    ctx.gpr[3] = IMAGE + 16;
    ctx.gpr[4] = at;
    hle_sys_spu_image_import(&ctx);
    check_imported(IMAGE + 16);
    build_contexts(IMAGE + 16);
    spu_elf_extent(data + 1, len);
    spu_elf_load_ls(data + 1, len, g_ls.data(), nullptr);

    // The bytes as the game's own record: its first 16 bytes, the table where they say.
    if (len >= 16) {
        std::memcpy(vm_base + GAME_RECORD, data + 1, 16);
        // The walk takes time by the rows that lie in touchable memory, not risk: a huge count over
        // a table far below the guard page only makes the input slow.
        if (vm_peek32(GAME_RECORD + 12) > 4096 && (mode & 1) == 0) vm_poke32(GAME_RECORD + 12, 4096);
        uint32_t table = vm_peek32(GAME_RECORD + 8);
        if ((mode & 1) != 0) table = relative(table, at, len);
        vm_poke32(GAME_RECORD + 8, table);
        if ((mode & 2) != 0 && table >= at && table < GUARD) {
            // Sources relative to the input too, for the rows that lie in it.
            for (uint32_t row = table; static_cast<uint64_t>(row) + 24 <= GUARD; row += 24) {
                vm_poke32(row + 16, relative(vm_peek32(row + 16), at, len));
                vm_poke32(row + 20, relative(vm_peek32(row + 20), at, len));
            }
        }
        build_contexts(GAME_RECORD);
    }
    // The next input finds no bytes of this one below it.
    std::memset(vm_base + at, 0, len);
    return 0;
}
