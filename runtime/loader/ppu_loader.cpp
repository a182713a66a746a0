// The executable loader: reads the whole ELF into one host buffer, copies its PT_LOAD segments to
// their guest addresses and records where they lie and the PT_TLS template.
//
// The file is untrusted. Every offset and size is a 64-bit value from the file; each range is
// tested as "offset <= total && size <= total - offset", which cannot wrap, before any byte is
// touched. A segment that does not fit the file or guest memory is skipped and loading goes on.
// Runs on the main thread at start-up, before any reader of the segment table exists.
#include "runtime/loader/ppu_loader.h"

#include "platform/platform_file.h"
#include "platform/platform_vm.h"
#include "runtime/diag/diag.h"
#include "runtime/lv2/lv2_memory.h"
#include "runtime/memory/vm.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

std::vector<PpuLoadedSegment> ppu_loaded_segments;
PpuTlsTemplate g_ppu_tls_template;

namespace {

constexpr uint64_t ELF_HEADER_SIZE = 64;
constexpr uint64_t PHDR_SIZE = 56;  // the bytes of a 64-bit program header the loader reads
constexpr uint32_t PT_LOAD = 1;
constexpr uint32_t PT_TLS = 7;
// The file size is a 32-bit signed quantity: files of 2 GiB or more are refused like a failed read.
constexpr uint64_t ELF_FILE_MAX = 0x7FFFFFFFu;
// Guest addresses are 32-bit; the reservation's 64 KiB tail is for accesses straddling the top,
// not for segments.
constexpr uint64_t GUEST_SPACE = 0x100000000ull;
constexpr uint64_t SEGMENT_MAX = 0xFFFFFFFFull;

// The debug switches that act on the loaded image, read at the first load.
struct LoaderEnv {
    bool read;
    std::string guard_ea;
    std::string poke8;
    std::string poke;
    std::string keep_ea;
};
LoaderEnv s_env;

// Absent and empty are the same for every switch here.
std::string env_text(const char *name) {
    const char *s = std::getenv(name);
    return s != nullptr ? std::string(s) : std::string();
}

void loader_env_read() {
    if (s_env.read) return;
    s_env.guard_ea = env_text("PPU_GUARD_EA");
    s_env.poke8 = env_text("PPU_POKE8");
    s_env.poke = env_text("PPU_POKE");
    s_env.keep_ea = env_text("PPU_KEEP_EA");
    s_env.read = true;
}

uint16_t be16_load(const uint8_t *p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return __builtin_bswap16(v);
}

uint32_t be32_load(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

// Whether [offset, offset + size) lies within [0, total), without forming the sum.
bool range_within(uint64_t offset, uint64_t size, uint64_t total) {
    return offset <= total && size <= total - offset;
}

void print_vm_skip(unsigned index, uint64_t vaddr, uint64_t size, uint64_t limit) {
    // The guest-space bound is one past 32 bits; only it needs the wide form.
    if (limit > 0xFFFFFFFFull) {
        std::printf("[ppu] segment %u vaddr 0x%llX+0x%llX exceeds VM (0x%llX), skipped\n", index,
                    static_cast<unsigned long long>(vaddr), static_cast<unsigned long long>(size),
                    static_cast<unsigned long long>(limit));
    } else {
        std::printf("[ppu] segment %u vaddr 0x%llX+0x%llX exceeds VM (0x%X), skipped\n", index,
                    static_cast<unsigned long long>(vaddr), static_cast<unsigned long long>(size),
                    static_cast<unsigned>(limit));
    }
}

void load_tls(unsigned index, const uint8_t *ph) {
    uint64_t vaddr = be64_load(ph + 16);
    uint64_t filesz = be64_load(ph + 32);
    uint64_t memsz = be64_load(ph + 40);
    // Threads copy filesz bytes from vaddr into their blocks; a template past the guest space
    // would have them read past the reservation, and a size of 4 GiB would be kept as 0.
    uint64_t size = std::max(filesz, memsz);
    if (size > SEGMENT_MAX || !range_within(vaddr, size, GUEST_SPACE)) {
        print_vm_skip(index, vaddr, size, GUEST_SPACE);
        return;
    }
    g_ppu_tls_template.vaddr = static_cast<uint32_t>(vaddr);
    g_ppu_tls_template.filesz = static_cast<uint32_t>(filesz);
    g_ppu_tls_template.memsz = static_cast<uint32_t>(memsz);
    std::printf("[ppu] PT_TLS template vaddr=0x%08X filesz=0x%X memsz=0x%X\n",
                g_ppu_tls_template.vaddr, g_ppu_tls_template.filesz, g_ppu_tls_template.memsz);
}

// True when the segment was copied.
bool load_segment(unsigned index, const uint8_t *ph, const std::vector<unsigned char> &image) {
    uint64_t offset = be64_load(ph + 8);
    uint64_t vaddr = be64_load(ph + 16);
    uint64_t filesz = be64_load(ph + 32);
    uint64_t memsz = be64_load(ph + 40);
    if (memsz == 0) return false;
    uint64_t file_size = image.size();
    if (!range_within(offset, filesz, file_size)) {
        std::printf("[ppu] segment %u file range 0x%llX+0x%llX exceeds ELF (0x%llX), skipped\n",
                    index, static_cast<unsigned long long>(offset),
                    static_cast<unsigned long long>(filesz),
                    static_cast<unsigned long long>(file_size));
        return false;
    }
    if (vm_size_limit != 0 && !range_within(vaddr, memsz, vm_size_limit)) {
        print_vm_skip(index, vaddr, memsz, vm_size_limit);
        return false;
    }
    // The copy writes filesz bytes and the clear runs to memsz: whichever reaches further must end
    // inside the guest space, whatever the limit says, and must be a 32-bit size (a segment of the
    // whole 4 GiB would cover everything the runner places in guest memory).
    uint64_t span = std::max(filesz, memsz);
    if (span > SEGMENT_MAX || !range_within(vaddr, span, GUEST_SPACE)) {
        print_vm_skip(index, vaddr, span, GUEST_SPACE);
        return false;
    }
    uint8_t *dst = vm_base + vaddr;
    if (filesz != 0) std::memcpy(dst, image.data() + offset, filesz);
    // The fresh reservation already reads as zero: the tail is cleared without committing its
    // pages, so a large memory size costs only what the guest later touches.
    if (filesz < memsz) platform_vm_zero(dst + filesz, memsz - filesz);
    ppu_loaded_segments.push_back({vaddr, vaddr + span});
    return true;
}

// "addr[:]value" entries separated by runs of ',' and ' ', both hexadecimal, appended to a poke
// table until it holds PPU_POKE_TABLE_SIZE entries. Text that does not start an address ends the
// parse, so nothing can make it loop.
void parse_poke_text(const std::string &text, PpuPokeEntry *table, int *count, bool bytes) {
    const char *p = text.c_str();
    while (*count < PPU_POKE_TABLE_SIZE) {
        while (*p == ',' || *p == ' ') ++p;
        if (*p == '\0') break;
        char *end = nullptr;
        unsigned long long addr = std::strtoull(p, &end, 16);
        if (end == p) break;
        p = end;
        if (*p == ':') ++p;
        unsigned long long value = std::strtoull(p, &end, 16);
        p = end;
        PpuPokeEntry &e = table[*count];
        e.addr = static_cast<uint32_t>(addr);
        if (bytes) {
            e.value = static_cast<uint32_t>(value & 0xFF);
            std::fprintf(stderr, "[poke8] holding 0x%08X = 0x%02X%c", e.addr, e.value, '\n');
        } else {
            e.value = static_cast<uint32_t>(value);
            std::fprintf(stderr, "[poke] holding 0x%08X = 0x%X%c", e.addr, e.value, '\n');
        }
        ++*count;
    }
}

void keep_arm(const std::string &text) {
    const char *p = text.c_str();
    char *end = nullptr;
    uint64_t addr = static_cast<uint32_t>(std::strtoull(p, &end, 16));
    uint64_t len = 4096;
    if (*end == ':') len = std::strtoull(end + 1, nullptr, 0);
    if (len == 0) return;
    if (vm_size_limit != 0 && !range_within(addr, len, vm_size_limit)) return;
    // The snapshot is read straight from the reservation, so it must end inside the guest space.
    if (!range_within(addr, len, GUEST_SPACE)) return;
    uint8_t *buffer = new (std::nothrow) uint8_t[len];
    if (buffer == nullptr) return;
    std::memcpy(buffer, vm_base + addr, len);
    // A previous snapshot stays allocated: a keep thread started by an earlier load may still
    // read it.
    g_ppu_keep_buffer = buffer;
    g_ppu_keep_addr = static_cast<uint32_t>(addr);
    g_ppu_keep_len = static_cast<uint32_t>(len);
    std::fprintf(stderr, "[keep] snapshotting 0x%08X..0x%08X and restoring it%c", g_ppu_keep_addr,
                 static_cast<uint32_t>(addr + len), '\n');
    ppu_keep_thread_start();
}

void arm_debug_switches() {
    loader_env_read();
    if (!s_env.guard_ea.empty()) {
        ppu_guard_arm(static_cast<uint32_t>(std::strtoull(s_env.guard_ea.c_str(), nullptr, 16)));
    }
    if (vm_base == nullptr) return;
    if (!s_env.poke8.empty()) {
        parse_poke_text(s_env.poke8, g_ppu_poke8_table, &g_ppu_poke8_count, true);
        ppu_poke8_thread_start();
    }
    if (!s_env.poke.empty()) {
        parse_poke_text(s_env.poke, g_ppu_poke_table, &g_ppu_poke_count, false);
        ppu_poke_thread_start();
    }
    if (!s_env.keep_ea.empty()) keep_arm(s_env.keep_ea);
}

}  // namespace

uint64_t be64_load(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

uint64_t loaded_segment_end(uint64_t start, uint64_t end) {
    uint64_t result = start;
    for (const PpuLoadedSegment &s : ppu_loaded_segments) {
        if (start < s.end && s.start < end) result = std::max(result, s.end);
    }
    return result;
}

uint32_t ppu_load_elf(const char *path) {
    // Segments are copied through vm_base; without guest memory there is nowhere to load.
    if (vm_base == nullptr) return 0;

    std::vector<unsigned char> image;
    bool read_ok;
    try {
        read_ok = platform_file_read_all(path, &image);
    } catch (const std::bad_alloc &) {
        read_ok = false;
        image.clear();
    }
    if (!read_ok) {
        // The whole-file read does not say whether opening or reading failed; a file that opens
        // and then fails to read is rare enough to be reported as unopenable too.
        std::printf("[ppu] cannot open %s\n", path);
        return 0;
    }
    if (image.size() > ELF_FILE_MAX) return 0;

    const uint8_t *elf = image.data();
    if (image.size() < ELF_HEADER_SIZE || elf[0] != 0x7F || elf[1] != 'E' || elf[2] != 'L' ||
        elf[3] != 'F' || elf[4] != 2 || elf[5] != 2) {
        std::printf("[ppu] not a 64-bit big-endian ELF\n");
        return 0;
    }

    uint64_t entry = be64_load(elf + 24);
    uint64_t phoff = be64_load(elf + 32);
    uint64_t phentsize = be16_load(elf + 54);
    uint64_t phnum = be16_load(elf + 56);
    // Headers closer together than the 56 bytes each one is read as would overlap; a size of 0
    // would read the first header phnum times and copy its segment as often.
    if (phnum != 0 && phentsize < PHDR_SIZE) {
        std::printf("[ppu] program headers of %u bytes, below the %u of a 64-bit header\n",
                    static_cast<unsigned>(phentsize), static_cast<unsigned>(PHDR_SIZE));
        return 0;
    }
    ppu_loaded_segments.clear();
    g_ppu_tls_template = {};
    vm_set_alloc_veto(loaded_segment_end);

    uint64_t file_size = image.size();
    int loaded = 0;
    for (uint64_t i = 0; i < phnum; ++i) {
        // Both factors are 16-bit: the product cannot wrap.
        uint64_t rel = i * phentsize;
        if (!range_within(phoff, rel, file_size) ||
            !range_within(phoff + rel, PHDR_SIZE, file_size)) {
            break;
        }
        const uint8_t *ph = elf + phoff + rel;
        uint32_t type = be32_load(ph);
        unsigned index = static_cast<unsigned>(i);
        if (type == PT_TLS) {
            load_tls(index, ph);
        } else if (type == PT_LOAD) {
            if (load_segment(index, ph, image)) ++loaded;
        }
    }

    image.clear();
    image.shrink_to_fit();
    uint32_t opd = static_cast<uint32_t>(entry);
    std::printf("[ppu] loaded %d PT_LOAD segments, entry OPD 0x%08X\n", loaded, opd);
    arm_debug_switches();
    return opd;
}
