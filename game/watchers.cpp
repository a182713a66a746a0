/*
 * Dumps or polls a range of guest memory as environment variables ask, without running guest code.
 * dump_tex_watch and watch_tex_change are the entries: each parses its variables into a config and
 * hands it to a run function, which sleeps on the calling thread between its steps. Guest ranges
 * are read through watcher_read, whose short counts end up as shorter files, or as zero bytes in
 * printed words and hashes. The two watchers share no state.
 */
#include "game/watchers.h"

#include "game/game_patches.h"
#include "libs/cellSpurs/cellspurs_debug.h"
#include "platform/platform_file.h"
#include "platform/platform_thread.h"
#include "runtime/memory/vm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr uint64_t PAGE = 0x1000;
constexpr uint32_t EVENT_FLAG_WORDS = 0x10016F00;

// p must stand on a comma or at the end, and moves on, so calls have to follow the order of the
// fields. An absent or empty field keeps def, and text after a number is skipped: in
// dump_tex_parse, "500,0x1000,,720" sets the address to 0x1000, leaves width at 1120 and sets
// height to 720.
uint64_t number_field(const char *&p, int base, uint64_t def) {
    if (*p != ',') return def;
    p++;
    char *end = nullptr;
    uint64_t v = std::strtoull(p, &end, base);
    if (end == p) v = def;
    p = end;
    while (*p != '\0' && *p != ',') p++;
    return v;
}

// Bytes that cannot be read stay 0, so an unreadable word prints as 00000000.
uint32_t word_at(uint64_t a) {
    uint8_t b[4] = {0, 0, 0, 0};
    watcher_read(a, b, 4);
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
}

void print_words(uint64_t a, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) std::printf(" %08X", word_at(a + 4 * i));
}

size_t non_zero(const std::vector<uint8_t> &v) {
    size_t n = 0;
    for (uint8_t b : v) n += b != 0;
    return n;
}

// The readable part of [a, a + n) into a buffer.
std::vector<uint8_t> read_range(uint64_t a, uint64_t n) {
    if (a >= VM_RESERVATION_SIZE) return {};
    if (n > VM_RESERVATION_SIZE - a) n = VM_RESERVATION_SIZE - a;
    std::vector<uint8_t> out(n);
    // The vector shrinks to what was read, so callers can tell a cut range by its size.
    out.resize(watcher_read(a, out.data(), n));
    return out;
}

// Written to a temporary file and renamed, so a reader never sees half a dump; a file that cannot
// be created is skipped.
void write_file(const std::string &folder, const char *name, const std::vector<uint8_t> &bytes) {
    platform_file_replace_atomic(folder + "/" + name, bytes.data(), bytes.size());
}

uint32_t element_word(const SpursLfqDebug &q, uint32_t n, uint32_t off) {
    const uint8_t *p = q.entries[n] + off;
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

uint64_t watcher_read(uint64_t a, uint8_t *out, uint64_t n) {
    if (vm_base == nullptr || a >= VM_RESERVATION_SIZE) return 0;
    if (n > VM_RESERVATION_SIZE - a) n = VM_RESERVATION_SIZE - a;
    uint64_t done = 0;
    while (done < n) {
        uint64_t at = a + done;
        // One page at a time, because a single transfer that runs into an unreadable page can fail
        // as a whole and lose the readable part before it. From 0x1FF0 the first part is 16 bytes,
        // then whole pages follow.
        uint64_t part = PAGE - (at & (PAGE - 1));
        if (part > n - done) part = n - done;
        iovec local{out + done, part};
        iovec remote{vm_base + at, part};
        ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
        if (got <= 0) break;
        done += static_cast<uint64_t>(got);
        if (static_cast<uint64_t>(got) != part) break;
    }
    return done;
}

uint32_t watch_tex_hash(uint64_t address, uint64_t length) {
    // Three bytes more than asked, so a last word that starts inside the range is read whole:
    // length 6 hashes bytes 0 to 7. Unreadable bytes count as 0, so a page that becomes readable
    // can show as a change.
    std::vector<uint8_t> bytes = read_range(address, length + 3);
    uint32_t h = 0;
    for (uint64_t off = 0; off < length; off += 4) {
        uint32_t w = 0;
        for (uint64_t k = 0; k < 4; k++) w = w << 8 | (off + k < bytes.size() ? bytes[off + k] : 0);
        h = w + h * 131;
    }
    return h;
}

bool dump_tex_parse(const char *value, const char *at, DumpTexConfig *c) {
    if (value == nullptr || value[0] == '\0') return false;
    *c = DumpTexConfig{};
    const char *p = value;
    // Without digits strtoul gives 0 and leaves p where it was, so the delay is 0 and the later
    // fields still parse.
    c->delay_ms = static_cast<uint32_t>(std::strtoul(p, const_cast<char **>(&p), 10));
    while (*p != '\0' && *p != ',') p++;
    c->address = number_field(p, 0, c->address);
    c->width = number_field(p, 10, c->width);
    c->height = number_field(p, 10, c->height);
    if (at != nullptr && at[0] != '\0') {
        std::string list(at, strnlen(at, 255));
        size_t start = 0;
        while (start <= list.size()) {
            size_t comma = list.find(',', start);
            std::string token = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            // Empty tokens are dropped, and text without a leading number becomes time 0.
            // "100,,250ms" gives the times 100 and 250, the second with the tag "250ms".
            if (!token.empty()) c->at.emplace_back(std::strtoull(token.c_str(), nullptr, 10), token);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    return true;
}

void dump_tex_run(const DumpTexConfig &c) {
    SpursLfqDebug q{};
    uint64_t start = platform_monotonic_ns();
    for (const auto &[t, token] : c.at) {
        // Times are from the watcher's start: a time already passed prints at once.
        uint64_t due = start + t * 1000000ull, now = platform_monotonic_ns();
        if (due > now) platform_sleep_ns(due - now);
        bool known = cellSpurs_lfq_debug_snapshot(&q);
        std::printf("[dump@%ums] tag=%s lfq=0x%08X:", static_cast<unsigned>(t), token.c_str(), known ? q.queue : 0u);
        if (known) {
            print_words(q.queue, 8);
        } else {
            std::printf(" (not initialised)");
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    // The delay starts after the last snapshot, not at the watcher's start: with a snapshot at
    // 2000 and a delay of 500, the dump comes at about 2500 ms.
    platform_sleep_ms(c.delay_ms);
    uint64_t length = c.width * c.height * 4;
    std::vector<uint8_t> tex = read_range(c.address, length);
    write_file(c.folder, "dump_tex.bin", tex);
    std::printf("[dump] tex 0x%08X %ux%u: %zu/%zu non-zero bytes -> dump_tex.bin\n", static_cast<uint32_t>(c.address),
                static_cast<unsigned>(c.width), static_cast<unsigned>(c.height), non_zero(tex), tex.size());
    if (!c.queue) return;
    bool known = cellSpurs_lfq_debug_snapshot(&q);
    // q may still hold a snapshot from the loop above; cleared, it has count 0 and no elements are
    // printed.
    if (!known) q = SpursLfqDebug{};
    std::printf("[dump] lfqueue 0x%08X depth=%u size=%u:", q.queue, q.depth, q.size);
    print_words(q.queue, 32);
    std::printf("\n");
    uint32_t count = q.count < SPURS_LFQ_DEBUG_ENTRIES ? q.count : SPURS_LFQ_DEBUG_ENTRIES;
    for (uint32_t n = 0; n < count; n++) {
        uint32_t src = element_word(q, n, 0), dst = element_word(q, n, 4), size = element_word(q, n, 8);
        std::printf("[dump] elem%d src=0x%08X dst=0x%08X size=0x%X ef=0x%08X\n", static_cast<int>(n), src, dst, size,
                    element_word(q, n, 20));
        // Just the first element's data goes to files, and not when its destination is 0.
        if (n != 0 || dst == 0) continue;
        // Sizes outside 1 to 0xFFFF fall back to 64 KB: 0x200 reads 512 bytes, 0 reads 65536.
        uint32_t src_len = size >= 1 && size <= 0xFFFF ? size : 0x10000;
        std::vector<uint8_t> s = read_range(src, src_len);
        write_file(c.folder, "dump_src.bin", s);
        std::printf("[dump] wrote %u bytes of src 0x%08X -> dump_src.bin\n", static_cast<unsigned>(s.size()), src);
        std::vector<uint8_t> d = read_range(dst, 0x10000);
        write_file(c.folder, "dump_dst.bin", d);
        std::printf("[dump] wrote 64 KB of dst 0x%08X -> dump_dst.bin (%zu non-zero)\n", dst, non_zero(d));
        std::printf("[dump] dst[0] 0x%08X:", dst);
        print_words(dst, 8);
        std::printf("\n[dump] src[0] 0x%08X:", src);
        print_words(src, 8);
        std::printf("\n");
    }
    std::printf("[dump] evflag 0x%08X:", EVENT_FLAG_WORDS);
    print_words(EVENT_FLAG_WORDS, 32);
    std::printf("\n");
}

bool watch_tex_parse(const char *value, WatchTexConfig *c) {
    if (value == nullptr || value[0] == '\0') return false;
    *c = WatchTexConfig{};
    // The first field is passed over unread, but its place must be kept: "1,0x20000000" sets the
    // address.
    const char *p = value;
    while (*p != '\0' && *p != ',') p++;
    c->address = number_field(p, 0, c->address);
    c->length = number_field(p, 0, c->length);
    return true;
}

int watch_tex_run(const WatchTexConfig &c) {
    // With nothing to compare it still waits out all rounds, at least 40 seconds with the
    // defaults.
    if (c.length == 0) {
        for (uint32_t i = 0; i < c.rounds; i++) platform_sleep_ms(c.period_ms);
        return -1;
    }
    uint32_t h = watch_tex_hash(c.address, c.length);
    for (uint32_t i = 0; i < c.rounds; i++) {
        platform_sleep_ms(c.period_ms);
        // Compared with the hash taken before the first round, so a change undone between two
        // polls goes unseen.
        if (watch_tex_hash(c.address, c.length) == h) continue;
        // The watcher runs no guest code and reads no other thread's registers: the line has no
        // instruction address, link register or thread to report.
        std::fprintf(stderr, "[watch] 0x%08X changed at iter %d: cia=0x%08X lr=0x%08X tid=%u\n",
                     static_cast<uint32_t>(c.address), static_cast<int>(i), 0u, 0u, 0u);
        std::fflush(stderr);
        return static_cast<int>(i);
    }
    return -1;
}

void dump_tex_watch(void *) {
    DumpTexConfig c;
    if (!dump_tex_parse(std::getenv("QUORLIN_DUMP_TEX"), std::getenv("QUORLIN_DUMP_AT"), &c)) return;
    // Being set is enough, even to an empty value or to 0.
    c.queue = std::getenv("QUORLIN_DUMP_QUEUE") != nullptr;
    dump_tex_run(c);
}

void watch_tex_change(void *) {
    WatchTexConfig c;
    if (!watch_tex_parse(std::getenv("QUORLIN_WATCH_TEX"), &c)) return;
    watch_tex_run(c);
}
