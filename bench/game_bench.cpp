// The game patches' hot paths: the fixed hue shift over a 512 x 512 RGB565 texture and over a
// 512 x 512 DXT1 texture, each with its tables against the same loop calling the table-free
// function; and a 1 MiB read of an overlay slot through the archive wrappers against a plain
// cellFsRead of the same bytes from a loose file. The *_vs_* benchmarks time both sides in each
// iteration and report their ratio. The start-up costs: loading a full portrait cache, building
// the largest overlay, a table's first use and a bridge entry's first read.
#include "game/d00_overlay.h"
#include "game/d00_wrappers.h"
#include "game/game_data.h"
#include "game/hue_shift.h"
#include "game/portrait_cache.h"
#include "libs/cellFs/cellfs.h"
#include "runner/startup/startup.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"
#include "tests/game/archive_build.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

// 262,144 texels: 524,288 bytes as RGB565 at two bytes a texel, 131,072 bytes as DXT1 at half a
// byte.
constexpr size_t TEXELS = 512 * 512;

// Folders the benchmarks made, removed at exit (the list is never destroyed, so it outlives every
// static that names a folder).
std::vector<std::string> &bench_folders() {
    static auto *list = new std::vector<std::string>();
    return *list;
}

// The static initialiser registers a single exit handler however many folders are added. The
// handler walks the list when the process ends, so folders pushed after the registration are
// removed too.
void remove_at_exit(const std::string &folder) {
    static const bool registered = std::atexit([] {
        for (const std::string &f : bench_folders()) std::filesystem::remove_all(f);
    }) == 0;
    (void)registered;
    bench_folders().push_back(folder);
}

// Xorshift generator that keeps the low byte of each 32-bit state, so the same n and seed give the
// same bytes in every run. The seed must not be 0: a zero state stays zero and the output would be
// all zeros. Seed 7 becomes 0xE007 after the first shift, is unchanged by the second, and becomes
// 0x1CE0E7 after the third, so the first byte is 0xE7.
std::vector<uint8_t> noise(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        v[i] = static_cast<uint8_t>(seed);
    }
    return v;
}

// Built on first use and then shared, so the table side and the direct side convert identical
// texels.
const std::vector<uint16_t> &rgb565_texture() {
    static const std::vector<uint16_t> t = [] {
        std::vector<uint8_t> b = noise(TEXELS * 2, 7);
        std::vector<uint16_t> v(TEXELS);
        // Two noise bytes make one texel. Copying them avoids reading a byte buffer through a
        // uint16_t pointer.
        std::memcpy(v.data(), b.data(), b.size());
        return v;
    }();
    return t;
}

// Both sides run this same loop, and each lambda gets its own instantiation, so the colour
// function can be inlined and no indirect call is added to the timing. One output texel is
// returned to give the caller a value for DoNotOptimize.
template <typename F>
uint32_t shift_rgb565(std::vector<uint16_t> &out, F &&f) {
    const std::vector<uint16_t> &in = rgb565_texture();
    for (size_t i = 0; i < TEXELS; i++) out[i] = f(in[i]);
    return out[TEXELS / 3];
}

void BM_rgb565_hue_shift_vs_direct(benchmark::State &state) {
    std::vector<uint16_t> out(TEXELS);
    hue_shift_table(0);  // built once, outside the timing
    double table_s = 0, direct_s = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(shift_rgb565(out, [](uint16_t c) { return rgb565_hue_shift(c, 0); }));
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(shift_rgb565(out, [](uint16_t c) { return rgb565_hue_shift_direct(c, 0); }));
        auto t2 = std::chrono::steady_clock::now();
        table_s += std::chrono::duration<double>(t1 - t0).count();
        direct_s += std::chrono::duration<double>(t2 - t1).count();
    }
    // Above 1 the tables win: 3 ms direct against 1 ms with tables gives 3. A table time of zero
    // reports 0 instead of dividing by it.
    state.counters["direct_over_tables"] = table_s > 0 ? direct_s / table_s : 0;
}

void BM_dxt1_blocks_hue_shift_vs_direct(benchmark::State &state) {
    const std::vector<uint8_t> texture = noise(TEXELS / 2, 9);  // 16 texels in 8 bytes
    std::vector<uint8_t> work = texture;
    // Asks for the table of the index timed below, so that building it stays out of the first
    // iteration's figure.
    hue_shift_table(3);
    double table_s = 0, direct_s = 0;
    for (auto _ : state) {
        // Both passes rewrite the blocks in place, so each must start from a fresh copy of the
        // texture, or the second would shift colours already shifted. The copies lie outside
        // t0..t1 and t2..t3 and do not enter the ratio, though they do count in the time the
        // library itself reports per iteration.
        work = texture;
        auto t0 = std::chrono::steady_clock::now();
        dxt1_blocks_hue_shift(work.data(), work.size(), 3);
        benchmark::DoNotOptimize(work.data());
        auto t1 = std::chrono::steady_clock::now();
        work = texture;
        auto t2 = std::chrono::steady_clock::now();
        dxt1_endpoint_pass(work.data(), work.size(), [](uint16_t c) { return rgb565_hue_shift_direct(c, 3); });
        benchmark::DoNotOptimize(work.data());
        auto t3 = std::chrono::steady_clock::now();
        table_s += std::chrono::duration<double>(t1 - t0).count();
        direct_s += std::chrono::duration<double>(t3 - t2).count();
    }
    state.counters["direct_over_tables"] = table_s > 0 ? direct_s / table_s : 0;
}

void BM_table_build_first_use(benchmark::State &state) {
    // What the first use of a table costs: one full pass of the direct function.
    for (auto _ : state) {
        uint32_t sum = 0;
        // Covers all 65,536 values of a 16-bit colour. The counter is 32 bits wide because a
        // uint16_t would wrap to 0 before reaching the limit. Summing gives every result a use.
        for (uint32_t c = 0; c < 65536; c++) sum += rgb565_recolor_attribute_direct(static_cast<uint16_t>(c), 0, 4);
        benchmark::DoNotOptimize(sum);
    }
}

// ---- Overlay slot against a loose file -------------------------------------------------------------

constexpr uint64_t SLOT_BYTES = 1ull << 20;
// The three areas must not overlap: the out word has 4,096 bytes before the path, the path buffer
// takes 256, and the 1 MiB destination starts 0xF000 bytes after the path.
constexpr uint32_t GUEST_DEST = 0x30000000u, GUEST_OUT = 0x2FFF0000u, GUEST_PATH = 0x2FFF1000u;

// d00 and loose are guest file descriptors, with 0 standing for an open that failed. ready stays
// false unless the whole set-up in archive() got through.
struct Archive {
    std::string root;
    uint32_t d00 = 0, loose = 0;
    bool ready = false;
};

// Failures are not returned to the caller: a file that cannot be opened is skipped, and a short
// write is printed to stderr. Empty input still creates an empty file.
void write(const std::string &path, const std::vector<uint8_t> &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::perror("bench write");
    std::fclose(f);
}

// Stores x big-endian: 4020 (0xFB4) becomes 00 00 0F B4. The vector must already reach at + 4
// bytes, as nothing is resized here.
void put32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
    for (int k = 0; k < 4; k++) v[at + k] = static_cast<uint8_t>(x >> (24 - 8 * k));
}

// Arguments go into r3 upwards in order, as the PowerPC calling convention passes integers, and r1
// is the stack pointer. Every call gets a newly zeroed context, because the callee leaves its
// result in r3, where the next call's first argument belongs.
PpuContext call_context(std::vector<uint64_t> args) {
    PpuContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.gpr[1] = 0x00E00000;
    for (size_t i = 0; i < args.size(); i++) ctx.gpr[3 + i] = args[i];
    return ctx;
}

// The callee takes guest addresses, so the path is first copied into guest memory. r3 carries the
// status and the descriptor comes back through GUEST_OUT. Passing the function lets the wrapper
// and the plain route share this code.
uint32_t open_guest(void (*fn)(PpuContext *), const char *path) {
    std::snprintf(reinterpret_cast<char *>(vm_base + GUEST_PATH), 256, "%s", path);
    PpuContext ctx = call_context({GUEST_PATH, 0, GUEST_OUT});
    fn(&ctx);
    return ctx.gpr[3] == 0 ? vm_peek32(GUEST_OUT) : 0;
}

// Runs once, and a failed set-up is remembered rather than retried. The order matters: guest
// memory is reserved before anything is written to it, the files exist before the overlay is built
// from them, and vfs_root is set before the two opens that resolve guest paths under it.
Archive &archive() {
    static Archive a = [] {
        Archive b;
        if (!vm_reserve()) return b;
        const char *tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/game_bench_XXXXXX";
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) == nullptr) return b;
        b.root = name.data();
        std::filesystem::create_directories(b.root + "/USRDIR");
        std::filesystem::create_directories(b.root + "/mods/sollux");
        // An index of 4020 entries of 16 bytes each, and a mod folder of the seven required files.
        constexpr uint32_t N = 4020;
        // The index is a 32-byte header, N records of 16 bytes and N offsets of 4 bytes: 80,432
        // bytes. The archive is 16 bytes followed by N entries of 16: 64,336 bytes.
        std::vector<uint8_t> bin(32 + 20 * N, 0), arc(16 + 16 * N, 0);
        std::memcpy(bin.data(), "PAA\0", 4);
        put32(bin, 8, N);
        put32(bin, 12, 32);
        for (uint32_t i = 0; i < N; i++) {
            put32(bin, 32 + 16 * i + 4, 16);
            // The offset table follows the records. Entry 2 has its offset at byte 64,360 of the
            // index, with the value 48. The last entry starts at 64,320 and ends exactly at the
            // archive's end.
            put32(bin, 32 + 16 * N + 4 * i, 16 + 16 * i);
        }
        write(b.root + "/USRDIR/D00.BIN", bin);
        write(b.root + "/USRDIR/D00.ARC", arc);
        // The same bytes go into 811.bin and loose.bin, so both routes deliver equal content. The
        // other six mod files are 64 bytes each.
        std::vector<uint8_t> slot = noise(SLOT_BYTES, 3);
        for (uint32_t n : {811u, 812u, 813u, 814u, 815u, 816u, 4016u})
            write(b.root + "/mods/sollux/" + std::to_string(n) + ".bin", n == 811 ? slot : std::vector<uint8_t>(64, 1));
        write(b.root + "/loose.bin", slot);
        if (!d00_overlay_build(b.root + "/USRDIR/D00.BIN", b.root + "/mods/sollux", &g_d00_overlay, true)) return b;
        vfs_root = strdup(b.root.c_str());
        b.d00 = open_guest(d00_cellFsOpen, "/dev_bdvd/USRDIR/D00.ARC");
        b.loose = open_guest(cellfs_open, "/dev_bdvd/loose.bin");
        // Touches the destination pages now, so that their first-use faults do not land on
        // whichever route is timed first.
        std::memset(vm_base + GUEST_DEST, 1, SLOT_BYTES);
        b.ready = b.d00 != 0 && b.loose != 0;
        remove_at_exit(b.root);
        return b;
    }();
    return a;
}

// A read advances the file position, so every read is preceded by a seek; without it the second
// iteration would carry on after the slot. The seek is part of the timing on both sides. Returns
// the byte count that the read stored at GUEST_OUT.
uint64_t read_at(void (*seek)(PpuContext *), void (*read)(PpuContext *), uint32_t fd, uint64_t at) {
    PpuContext ctx = call_context({fd, at, 0, 0});
    seek(&ctx);
    ctx = call_context({fd, GUEST_DEST, SLOT_BYTES, GUEST_OUT});
    read(&ctx);
    return vm_peek64(GUEST_OUT);
}

void BM_overlay_slot_read_vs_loose_file(benchmark::State &state) {
    Archive &a = archive();
    if (!a.ready) {
        state.SkipWithError("could not build the overlay");
        return;
    }
    // An untimed pass over both routes warms them up and rejects a short read, which would
    // otherwise make its side look fast.
    if (read_at(d00_cellFsLseek, d00_cellFsRead, a.d00, D00_VIRTUAL_BASE) != SLOT_BYTES ||
        read_at(cellfs_lseek, cellfs_read, a.loose, 0) != SLOT_BYTES) {
        state.SkipWithError("a route did not read the whole slot");
        return;
    }
    double slot_s = 0, loose_s = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(read_at(d00_cellFsLseek, d00_cellFsRead, a.d00, D00_VIRTUAL_BASE));
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(read_at(cellfs_lseek, cellfs_read, a.loose, 0));
        auto t2 = std::chrono::steady_clock::now();
        slot_s += std::chrono::duration<double>(t1 - t0).count();
        loose_s += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["slot_over_loose"] = loose_s > 0 ? slot_s / loose_s : 0;
}

// ---- Start-up costs ---------------------------------------------------------------------------------

std::string temp_folder(const char *tag) {
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + tag + "_XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated buffer.
    // An unset or empty TMPDIR falls back to /tmp, and a failure comes back as an empty string.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    return mkdtemp(name.data()) != nullptr ? std::string(name.data()) : std::string();
}

// A game folder whose archive has a portrait for each of the 96 species slots.
const std::string &full_portrait_root() {
    static const std::string root = [] {
        std::string r = temp_folder("game_bench_cache");
        if (r.empty()) return r;
        std::vector<PaaEntry> entries;
        for (uint32_t s = 0; s < PORTRAIT_SLOTS; s++) {
            char name[32];
            // Slot 4 gives texture/quorlin/04_WA.bin, 25 characters and a NUL, which fits the
            // 32-byte buffer. Slot 56 alone takes the WI suffix.
            std::snprintf(name, sizeof name, "texture/quorlin/%02u_%s.bin", s, s == 56 ? "WI" : "WA");
            entries.push_back({name, build_portrait_par("p", s)});
        }
        PaaImage img = build_paa(entries);
        write(r + "/D00.BIN", img.bin);
        write(r + "/D00.ARC", img.arc);
        remove_at_exit(r);
        return r;
    }();
    return root;
}

// sizeof covers the structure itself, and the loops add the contents of the three textures in
// every fixed and slot set. Spare vector capacity is not counted.
uint64_t cache_bytes(const PortraitCache &c) {
    uint64_t n = sizeof c;
    for (const PortraitTextureSet &s : c.fixed) n += s.t0.size() + s.t1.size() + s.t2.size();
    for (const PortraitTextureSet &s : c.slot) n += s.t0.size() + s.t1.size() + s.t2.size();
    return n;
}

// The folder is built before the loop and stays out of the timing. One cache object is loaded
// again in each iteration, so the counters describe the last load.
void BM_portrait_cache_load_96_species(benchmark::State &state) {
    const std::string &root = full_portrait_root();
    auto cache = std::make_unique<PortraitCache>();
    for (auto _ : state) benchmark::DoNotOptimize(portrait_cache_load(root.c_str(), cache.get()));
    state.counters["species"] = static_cast<double>(cache->loaded_count);
    state.counters["MiB"] = static_cast<double>(cache_bytes(*cache)) / (1 << 20);
}

void BM_overlay_build_largest(benchmark::State &state) {
    static const std::string root = [] {
        std::string r = temp_folder("game_bench_overlay");
        if (r.empty()) return r;
        remove_at_exit(r);
        std::filesystem::create_directories(r + "/mods");
        constexpr uint32_t N = 4020;
        std::vector<PaaEntry> entries;
        for (uint32_t i = 0; i < N; i++) {
            // Appended: GCC 12 at -O3 reports a false overlap (-Wrestrict) for "e" + string.
            std::string name(1, 'e');
            name += std::to_string(i);
            entries.push_back({name, std::vector<uint8_t>(16, 0)});
        }
        PaaImage img = build_paa(entries);
        // The index alone is written, since the build below is given the path of D00.BIN and the
        // mod folder. Each mod file is seeded with its own number, so their contents differ.
        write(r + "/D00.BIN", img.bin);
        // The largest overlay: 32 files of the largest size.
        for (uint32_t n : {811u, 812u, 813u, 814u, 815u, 816u, 4016u})
            write(r + "/mods/" + std::to_string(n) + ".bin", noise(D00_SLOT_SPAN, n));
        for (uint32_t n = 1; n <= 25; n++) write(r + "/mods/" + std::to_string(n) + ".bin", noise(D00_SLOT_SPAN, n));
        return r;
    }();
    // Reused by all iterations; the size and slot counters are read from the last build.
    D00Overlay ov;
    for (auto _ : state) benchmark::DoNotOptimize(d00_overlay_build(root + "/D00.BIN", root + "/mods", &ov, true));
    uint64_t bytes = ov.index_image.size();
    for (const auto &slot : ov.slots) bytes += slot.size();
    state.counters["MiB"] = static_cast<double>(bytes) / (1 << 20);
    state.counters["slots"] = static_cast<double>(ov.slot_count);
}

void BM_bridge_entry_first_read(benchmark::State &state) {
    // One placeholder portrait in the archive, replaced on its first read.
    std::string r = temp_folder("game_bench_bridge");
    std::vector<uint8_t> stock[3];
    GameData g{};
    // The hashes set in g are taken from the very buffers packed into the placeholder, so the two
    // match. They are set before the bridge is built.
    for (uint32_t k = 0; k < 3; k++) stock[k] = noise(PORTRAIT_KIND_SIZE[k], 40 + k);
    g.stock_kind0 = {true, fnv1a64(stock[0].data(), stock[0].size())};
    g.stock_kind1 = {true, fnv1a64(stock[1].data(), stock[1].size())};
    g.stock_kind2 = {true, fnv1a64(stock[2].data(), stock[2].size())};
    game_data_set(g);
    std::vector<uint8_t> placeholder =
        build_par({{"quor1_71_EA.gtf", 0xA8, stock[0]}, {"b", 0xA8, stock[1]}, {"c", 0xA8, stock[2]}});
    // The placeholder must stay fourth in this list: img.offsets[3] is used below both to find its
    // bridge entry and to read it.
    PaaImage img = build_paa({{"texture/quorlin/56_WI.bin", build_portrait_par("s", 1)},
                              {"texture/quorlin/50_WA.bin", build_portrait_par("s", 2)},
                              {"texture/quorlin/04_WA.bin", build_portrait_par("s", 3)},
                              {"texture/quorlin/71_EA.bin", placeholder}});
    write(r + "/D00.BIN", img.bin);
    write(r + "/D00.ARC", img.arc);
    if (!d00_portrait_bridge_build(r.c_str())) {
        state.SkipWithError("no bridge");
        return;
    }
    std::vector<uint8_t> buf(placeholder.size());
    D00PortraitEntry *entry = nullptr;
    for (D00PortraitEntry &e : g_d00_bridge.entries)
        if (e.offset == img.offsets[3]) entry = &e;
    for (auto _ : state) {
        // Puts the entry back to its initial state, so that each iteration pays for a first read
        // and not for a repeated one.
        entry->state = 0;
        benchmark::DoNotOptimize(d00_bridge_patch_read(img.offsets[3], buf.data(), buf.size()));
    }
    state.counters["recoloured"] = entry->state == 2 ? 1 : 0;
    // The bridge and the game data are global, so both are reset for whatever benchmark runs next
    // in this process.
    d00_portrait_bridge_clear();
    game_data_set(GameData{});
    std::filesystem::remove_all(r);
}

}  // namespace

// The shared inputs are built on first use, so a filter that picks any one of these benchmarks
// still finds what it needs.
BENCHMARK(BM_portrait_cache_load_96_species)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_overlay_build_largest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bridge_entry_first_read)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_rgb565_hue_shift_vs_direct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dxt1_blocks_hue_shift_vs_direct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_table_build_first_use)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_overlay_slot_read_vs_loose_file)->Unit(benchmark::kMicrosecond);
