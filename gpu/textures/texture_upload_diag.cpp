// Upload diagnostics. Every look at guest bytes outside the upload's own source goes through
// guest_span, so a search near the top of the address space stops at its edge; the source itself is
// the bind's bounded span of the texture.
#include "gpu/textures/texture_upload_diag.h"

#include "gpu/output/frame_dump.h"
#include "gpu/replay/guest_read.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Reports on a texture upload from both sides: the guest bytes it was read from and the converted
// rows in the mapped upload buffer. texture_upload_diagnostics runs the enabled probes in a fixed
// order, with reports and saved pictures ahead of the steps that paint level 0, so the pictures
// show the real texels. s_diag holds the switches, the counters that limit output and the texture
// recognised by its content; it has no lock, so calls must not overlap. track_content sets the
// recognised offset, and texture_note_debug_unit later ties an offset word to it.
constexpr uint32_t MARK_WORD = 0xFF0000FFu;
constexpr uint64_t PAGE = 4096;

// All state of the diagnostics. The counters only go up and outlast a frame, so each limit holds
// for the whole run or until the test reset.
struct DiagState {
    bool read;
    long srcdbg;  // uploads TEX_SRCDBG still reports
    bool avgdbg, hilite, markempty;
    uint32_t rtt_dumped;
    uint32_t movie_scans;
    // One flag per range searched by find_movie, so each range gives at most one picture.
    bool movie_written[3];
    uint32_t b8_saved, rgba_saved;
    // Offsets already averaged. Once all 64 entries are used, no further texture is reported.
    uint32_t avg_seen[64];
    uint32_t avg_count;
    uint32_t hilite_lines, empty_lines;
    // Raw offset of the texture last recognised by track_content, 0 while there is none.
    uint32_t tracked;
    uint32_t debug_word;
};
DiagState s_diag;

// An unset variable and text that is not a number both give 0, so a switch read through here needs
// a non-zero number to be on.
long env_long(const char *name) {
    const char *v = std::getenv(name);
    return v != nullptr ? std::atol(v) : 0;
}

void read_switches() {
    // The environment is read at the first upload only; a later change has no effect until the
    // state is reset.
    if (s_diag.read) return;
    s_diag.read = true;
    s_diag.srcdbg = std::max(0L, env_long("TEX_SRCDBG"));
    s_diag.avgdbg = env_long("TEX_AVGDBG") != 0;
    s_diag.hilite = env_long("TEX_HILITE") != 0;
    s_diag.markempty = env_long("TEX_MARKEMPTY") != 0;
}

// Non-zero bytes among those at every step-th of the n bytes; *samples gets how many were looked at.
uint32_t count_nonzero(const uint8_t *p, uint64_t n, uint64_t step, uint32_t *samples) {
    uint32_t nz = 0, seen = 0;
    // A null pointer gives 0 of 0 samples, so callers can pass the result of guest_span unchecked.
    // The step must not be 0, or the loop would not end.
    if (p != nullptr)
        for (uint64_t i = 0; i < n; i += step, ++seen) nz += p[i] != 0 ? 1 : 0;
    *samples = seen;
    return nz;
}

// Sampled non-zero bytes of the 4 KiB at address (68 of them); 0 where guest memory is not readable.
uint32_t page_nonzero(int64_t address) {
    uint32_t samples = 0;
    // Searches step downwards from a bind and can pass below 0. The test comes before the cast,
    // which would turn a negative address into a huge one.
    if (address < 0) return 0;
    return count_nonzero(guest_span(static_cast<uint64_t>(address), PAGE), PAGE, 61, &samples);
}

bool page_has_data(int64_t address) {
    // More than 8 of the 68 samples must be non-zero, so a page with a few stray bytes still
    // counts as empty.
    return page_nonzero(address) > 8;
}

uint32_t bytes_per_texel(const RsxTexelLayout &l) {
    // Compressed layouts report a flat 1; the value is only printed.
    return l.compressed != 0 ? 1 : l.texel_bytes;
}

uint64_t level0_bytes(const TextureUploadView &u) {
    return u.mips[0].layout.level_bytes;
}

// The first bytes of level 0 are all zero at every 61st byte (at most 256 KiB looked at).
bool bound_bytes_empty(const TextureUploadView &u, uint32_t *nz, uint32_t *samples) {
    *nz = count_nonzero(u.source, std::min<uint64_t>(level0_bytes(u), 256 * 1024), 61, samples);
    return *nz == 0;
}

// Level 0 of face f in the upload buffer: rows of row_bytes at the footprint's pitch.
uint8_t *upload_row(const TextureUploadView &u, uint32_t face, uint32_t row) {
    // Footprints are stored face by face with all levels of a face together, so with 3 levels face
    // 2 starts at entry 6.
    const GfxFootprint &fp = u.prints[face * u.levels];
    return u.mapped + fp.offset + static_cast<uint64_t>(row) * fp.row_pitch;
}

uint32_t upload_rows(const TextureUploadView &u) {
    const RsxTexelLayout &l = u.mips[0].layout;
    // A compressed level has one row per line of blocks, with a partial block rounded up: height
    // 10 gives 3 rows.
    return l.compressed != 0 ? (u.mips[0].height + 3) / 4 : u.mips[0].height;
}

// The byte at linear position p of level 0 (face 0) as if its rows were packed.
const uint8_t *upload_byte(const TextureUploadView &u, uint64_t p) {
    uint32_t row_bytes = u.mips[0].layout.host_row_bytes;
    // Splitting p into row and column skips the padding between the row size and the footprint's
    // pitch. With 2048-byte rows, p = 2500 is byte 452 of row 1. A position past the last row
    // gives null.
    uint64_t row = p / row_bytes;
    if (row >= upload_rows(u)) return nullptr;
    return upload_row(u, 0, static_cast<uint32_t>(row)) + p % row_bytes;
}

void report_source(const TextureUploadView &u) {
    const uint64_t level0 = level0_bytes(u);
    // Signed 64-bit, so that the searches below can subtract from it without wrapping and -1 can
    // stand for nothing found.
    const int64_t at = u.offset;
    uint32_t samples = 0, nz = 0;
    bool empty = bound_bytes_empty(u, &nz, &samples);
    // An empty bind looks for the nearest page with data, outward in both directions.
    long distance = 0;
    int64_t data = empty ? -1 : at;
    uint32_t data_nz = empty ? 0 : page_nonzero(at);
    const int64_t page = at & ~static_cast<int64_t>(PAGE - 1);
    // Goes out at most 4096 pages, 16 MiB, each way. The inner break leaves only the pair of
    // candidates; the data < 0 test ends the outer loop. The lower page is tried first and wins a
    // tie. For a bind at 0x10234 the first pair is 0xF000 and 0x11000, and a hit on 0xF000 gives
    // the distance -4660, measured from the bind and not from its page.
    for (int64_t k = 1; empty && data < 0 && k * static_cast<int64_t>(PAGE) <= 16 * 1024 * 1024; ++k) {
        for (int64_t candidate : {page - k * static_cast<int64_t>(PAGE), page + k * static_cast<int64_t>(PAGE)}) {
            if (candidate >= 0 && page_has_data(candidate)) {
                data = candidate;
                data_nz = page_nonzero(candidate);
                distance = static_cast<long>(candidate - at);
                break;
            }
        }
    }
    std::fprintf(stderr, "[TEXSRC] off=0x%08X %ux%u fmt=0x%02X bpp=%u nonzero=%u/%u%s%+ld (page nonzero=%u)\n",
                 u.offset, u.width, u.height, u.format, bytes_per_texel(u.mips[0].layout), nz, samples,
                 empty && data >= 0 ? "  nearest data at " : "", distance, data_nz);
    uint32_t below_samples = 0, below_nz = 0;
    // Looks one whole level below the bind, and only if that much address space lies there;
    // otherwise the line reports 0 of 0.
    if (at >= static_cast<int64_t>(level0)) {
        uint64_t n = std::min<uint64_t>(level0, 256 * 1024);
        below_nz = count_nonzero(guest_span(static_cast<uint64_t>(at) - level0, n), n, 61, &below_samples);
    }
    std::fprintf(stderr, "[TEXSRC]    block BELOW bind (off-%u): nonzero=%u/%u%c", static_cast<uint32_t>(level0),
                 below_nz, below_samples, '\n');
    // Where the data begins: page by page down from where it was found, while the page below has data.
    int64_t start = data;
    // With nothing found, start is -1 and the loop does not run. The step limit keeps the walk
    // within 16 MiB.
    for (int steps = 0; start >= static_cast<int64_t>(PAGE) && steps < 4096 && page_has_data(start - PAGE); ++steps)
        start -= PAGE;
    std::fprintf(stderr, "[TEXSRC]    data starts at off%+ld (level0=%u bytes)%c",
                 data >= 0 ? static_cast<long>(start - at) : 0L, static_cast<uint32_t>(level0), '\n');
}

void dump_rows(const TextureUploadView &u) {
    const RsxTexelLayout &l = u.mips[0].layout;
    auto bytes = [&](uint32_t row, uint32_t from) {
        // A row or column outside the level prints no bytes, so small textures leave those parts
        // of the line blank.
        if (row >= upload_rows(u) || from >= l.host_row_bytes) return;
        const uint8_t *p = upload_row(u, 0, row) + from;
        for (uint32_t i = 0; i < 8 && from + i < l.host_row_bytes; ++i) std::fprintf(stderr, " %02X", p[i]);
    };
    // Byte position of texel column 320. In a compressed row that is block 80, so with 8-byte
    // blocks it is 640.
    uint32_t mid = l.compressed != 0 ? 320 / 4 * l.block_bytes : 320 * l.host_texel_bytes;
    std::fprintf(stderr, "[TEXUP] off=0x%X fmt=0x%X row0:", u.offset, u.format);
    bytes(0, 0);
    std::fprintf(stderr, "  row240:");
    bytes(240, 0);
    std::fprintf(stderr, "  mid:");
    bytes(240, mid);
    std::fprintf(stderr, "\n");
}

void report_cube_faces(const TextureUploadView &u) {
    for (uint32_t f = 0; f < u.faces; ++f) {
        if (std::getenv("CUBEDBG") == nullptr) continue;
        const uint8_t *face = u.source + f * u.face_stride;
        uint32_t c = 0;
        // An order-dependent checksum over every 97th byte, wrapping at 32 bits. Faces with
        // different values differ in content; equal values only suggest the same content.
        for (uint64_t i = 0; i < u.face_stride; i += 97) c = c * 131 + face[i];
        std::fprintf(stderr, "[CUBEFACE] f=%u off=0x%X bytes=%u bpp=%u swz=%d csum=%08X%c", f,
                     static_cast<uint32_t>(u.offset + f * u.face_stride), static_cast<uint32_t>(u.face_stride),
                     bytes_per_texel(u.mips[0].layout), static_cast<int>(u.mips[0].layout.swizzled), c, '\n');
    }
}

// A 24-bit picture of w x h from one byte per pixel (grey), or from RGBA texels (colour or alpha).
bool write_picture(const char *path, uint32_t w, uint32_t h, const uint8_t *rows, uint64_t pitch, int mode) {
    // Rows are repacked without the source pitch, three bytes per pixel in blue, green, red order,
    // which is why mode 1 swaps the first and third channels.
    std::vector<uint8_t> bgr(static_cast<size_t>(w) * h * 3);
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t *src = rows + y * pitch;
        uint8_t *dst = bgr.data() + static_cast<size_t>(y) * w * 3;
        for (uint32_t x = 0; x < w; ++x) {
            if (mode == 0) {  // grey
                dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = src[x];
            } else if (mode == 1) {  // colour of r g b a
                dst[3 * x] = src[4 * x + 2];
                dst[3 * x + 1] = src[4 * x + 1];
                dst[3 * x + 2] = src[4 * x];
            } else {  // alpha
                dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = src[4 * x + 3];
            }
        }
    }
    return bmp_write_file(path, w, h, bgr.data());
}

constexpr uint32_t PLANE_W = 640, PLANE_H = 360, PLANE_BYTES = PLANE_W * PLANE_H;

// The bound movie plane is empty: look for where the decoder's frames went instead.
void find_movie(const TextureUploadView &u) {
    struct Range {
        uint32_t lo, hi;
    };
    static const Range ranges[3] = {{0x40000000u, 0x41000000u}, {0x00100000u, 0x10000000u}, {0x48000000u, 0x4A000000u}};
    std::fprintf(stderr, "[movie-find] bound plane ea=0x%X is ZERO; full scan...\n", u.offset);
    // A window of 16 MiB on each side of the bound plane, clamped so that neither end wraps
    // around. It is used only to count the hits near the plane.
    const uint32_t window_lo = u.offset > 0x1000000u ? u.offset - 0x1000000u : 0;
    const uint32_t window_hi = u.offset < 0xFEFFFFFFu ? u.offset + 0x1000000u : 0xFFFFFFFFu;
    int total = 0, near = 0;
    for (uint32_t r = 0; r < 3; ++r) {
        int hits = 0;
        uint32_t best = 0, best_nz = 0;
        // The step is much smaller than the 230,400-byte plane, so one picture can be hit at
        // several neighbouring positions; hits counts positions, not separate pictures.
        for (uint64_t a = ranges[r].lo; a + PLANE_BYTES <= ranges[r].hi; a += 32 * 1024) {
            const uint8_t *p = guest_span(a, PLANE_BYTES);
            if (p == nullptr) continue;
            uint32_t nz = 0;
            uint8_t lo = 255, hi = 0;
            for (uint32_t i = 0; i < PLANE_BYTES; i += 257) {
                nz += p[i] != 0 ? 1 : 0;
                lo = std::min(lo, p[i]);
                hi = std::max(hi, p[i]);
            }
            // A candidate needs more than 400 non-zero bytes among its 897 samples and a spread
            // above 60, which rejects sparse data and flat fills.
            if (nz <= 400 || hi - lo <= 60) continue;
            ++hits;
            if (a >= window_lo && a <= window_hi) ++near;
            if (hits <= 4)
                std::fprintf(stderr, "[movie-find]   ea=0x%08X nonzero=%u/897 bytes %u..%u\n", static_cast<uint32_t>(a),
                             nz, lo, hi);
            // The strict comparison keeps the lowest address among equals.
            if (nz > best_nz) {
                best_nz = nz;
                best = static_cast<uint32_t>(a);
            }
        }
        total += hits;
        std::fprintf(stderr, "[movie-find]   range 0x%08X..0x%08X: %d blocks with content%c", ranges[r].lo,
                     ranges[r].hi, hits, '\n');
        if (hits > 0 && !s_diag.movie_written[r]) {
            // Set before the write, so a failed write is not tried again.
            s_diag.movie_written[r] = true;
            char path[64];
            std::snprintf(path, sizeof path, "movie_find_%08X.bmp", best);
            if (write_picture(path, PLANE_W, PLANE_H, guest_span(best, PLANE_BYTES), PLANE_W, 0))
                std::fprintf(stderr, "[movie-find]   wrote %s%c", path, '\n');
        }
    }
    std::fprintf(stderr, "[movie-find]   total=%d near-plane=%d (window 0x%X..0x%X)\n", total, near, window_lo,
                 window_hi);
}

bool movie_plane_empty(const TextureUploadView &u) {
    const RsxTexelLayout &l = u.mips[0].layout;
    // Only a linear one-byte plane of exactly 640 x 360 qualifies. The size test also keeps the
    // loop below inside the level's source bytes.
    if (u.width != PLANE_W || u.height != PLANE_H || l.texel_bytes != 1 || l.swizzled != 0 || l.compressed != 0 ||
        level0_bytes(u) < PLANE_BYTES)
        return false;
    for (uint32_t i = 0; i < PLANE_BYTES; i += 137)
        if (u.source[i] != 0) return false;
    return true;
}

void save_textures(const TextureUploadView &u) {
    const RsxTexelLayout &l = u.mips[0].layout;
    const uint64_t pitch = u.prints[0].row_pitch;
    char path[96];
    if (l.texel_bytes == 1 && l.compressed == 0 && l.swizzled == 0 && u.width > 255) {
        uint32_t nz = 0, n = 0;
        uint8_t lo = 255, hi = 0;
        for (uint64_t i = 0; i < level0_bytes(u); i += 17, ++n) {
            nz += u.source[i] != 0 ? 1 : 0;
            lo = std::min(lo, u.source[i]);
            hi = std::max(hi, u.source[i]);
        }
        std::fprintf(stderr, "[TEXB8] off=0x%X %ux%u nz=%u/%u min=%u max=%u\n", u.offset, u.width, u.height, nz, n, lo,
                     hi);
        // A flat picture is not saved and uses up none of the eight. The counter also goes into
        // the file name, so repeated uploads of one texture do not overwrite each other.
        if (hi > lo && s_diag.b8_saved < 8) {
            std::snprintf(path, sizeof path, "texb8_%08X_%ux%u_%d.bmp", u.offset, u.width, u.height,
                          static_cast<int>(s_diag.b8_saved++));
            if (write_picture(path, u.width, u.height, upload_row(u, 0, 0), pitch, 0))
                std::fprintf(stderr, "[TEX_SAVE] %s\n", path);
        }
    }
    if (l.kind != 2 || s_diag.rgba_saved >= 8) return;
    // Counts uploads, not files: a cube writes 12 pictures, colour and alpha for each of six
    // faces, and still takes one of the eight.
    s_diag.rgba_saved++;
    for (uint32_t f = 0; f < u.faces; ++f) {
        for (int mode : {1, 2}) {
            const char *part = mode == 1 ? "rgb" : "a";
            if (u.faces == 1)
                std::snprintf(path, sizeof path, "tex_%08X_%ux%u_%s.bmp", u.offset, u.width, u.height, part);
            else
                std::snprintf(path, sizeof path, "cube_%08X_%ux%u_f%u_%s.bmp", u.offset, u.width, u.height, f, part);
            if (write_picture(path, u.width, u.height, upload_row(u, f, 0), u.prints[f * u.levels].row_pitch, mode))
                std::fprintf(stderr, "[TEX_SAVE] %s\n", path);
        }
    }
}

bool four_byte_texels(const TextureUploadView &u) {
    const RsxTexelLayout &l = u.mips[0].layout;
    return l.compressed == 0 && l.texel_bytes == 4;
}

void report_average(const TextureUploadView &u) {
    // Each offset is averaged once, at its first upload seen here; later contents at the same
    // offset are not reported.
    if (s_diag.avg_count >= 64 || std::find(s_diag.avg_seen, s_diag.avg_seen + s_diag.avg_count, u.offset) !=
                                      s_diag.avg_seen + s_diag.avg_count)
        return;
    s_diag.avg_seen[s_diag.avg_count++] = u.offset;
    uint64_t sum[4] = {0, 0, 0, 0};
    uint32_t n = 0;
    uint8_t alpha_lo = 255, alpha_hi = 0;
    // 148 bytes are 37 whole texels, so each sample starts on a texel. The p + 3 bound keeps its
    // last byte inside the level.
    for (uint64_t p = 0; p + 3 < level0_bytes(u); p += 148, ++n) {
        for (int c = 0; c < 4; ++c) sum[c] += u.source[p + c];
        alpha_lo = std::min(alpha_lo, u.source[p + 3]);
        alpha_hi = std::max(alpha_hi, u.source[p + 3]);
    }
    auto avg = [&](int c) { return n != 0 ? static_cast<uint32_t>(sum[c] / n) : 0u; };
    std::fprintf(stderr, "[TEXAVG] raw=0x%08X %4ux%-4u fmt=0x%02X avgRGBA=(%3u,%3u,%3u,%3u) alpha[%u..%u]%c",
                 u.raw_offset, u.width, u.height, u.format, avg(0), avg(1), avg(2), avg(3), alpha_lo, alpha_hi, '\n');
}

// Sums of the first three bytes of `count` converted texels, one every `step` bytes of level 0.
void sample_colours(const TextureUploadView &u, uint32_t count, uint32_t step, uint64_t sums[3]) {
    sums[0] = sums[1] = sums[2] = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Steps must be multiples of the texel size, or the three bytes would come from different
        // channels. Running past the level ends the sum early, while track_content still divides
        // by the full count.
        const uint8_t *t = upload_byte(u, static_cast<uint64_t>(i) * step);
        if (t == nullptr) break;
        for (int c = 0; c < 3; ++c) sums[c] += t[c];
    }
}

// Every texel word of level 0 (each face's) becomes the marker; rows of narrower texels are covered
// only as far as they reach.
void mark_level0(const TextureUploadView &u, uint32_t faces) {
    const RsxTexelLayout &l = u.mips[0].layout;
    for (uint32_t f = 0; f < faces; ++f) {
        for (uint32_t y = 0; y < upload_rows(u); ++y) {
            uint8_t *row = upload_row(u, f, y);
            for (uint32_t x = 0; x < l.host_row_bytes; x += 4) {
                uint32_t word = MARK_WORD;
                // The last copy is cut to what is left of the row: a 6-byte row takes 4 bytes,
                // then 2. The padding up to the pitch is not touched.
                std::memcpy(row + x, &word, std::min<uint32_t>(4, l.host_row_bytes - x));
            }
        }
    }
}

void track_content(const TextureUploadView &u) {
    uint64_t s[3];
    // The raw offset already noted as the debug word is not sampled for recognition again.
    if (u.raw_offset != s_diag.debug_word) {
        // 1243 samples 844 bytes apart, 211 texels, run once through the 1,048,576 bytes of a 512
        // x 512 four-byte level; the last starts at 1,048,248.
        sample_colours(u, 1243, 844, s);
        // The limits are sums, not averages. 249,843 is 1243 x 201, 175,263 is 1243 x 141 and
        // 111,870 is 1243 x 90, so this is the same test as the averages further down: above 200,
        // above 140 and at most 89. The last condition prints one line for a texture uploaded
        // repeatedly.
        if (s[0] > 249842 && s[1] > 175262 && s[2] <= 111869 && s_diag.tracked != u.raw_offset) {
            s_diag.tracked = u.raw_offset;
            std::fprintf(stderr, "[DUCKTEX] resolved=0x%08X identified by content%c", u.raw_offset, '\n');
        }
    }
    if (!s_diag.hilite) return;
    // Highlighting takes its own denser sample, one texel in 37, and does not depend on the
    // recognition above or on the debug word.
    sample_colours(u, 7085, 148, s);
    uint32_t avg[3];
    for (int c = 0; c < 3; ++c) avg[c] = static_cast<uint32_t>(s[c] / 7085);
    if (avg[0] <= 200 || avg[1] <= 140 || avg[2] > 89) return;
    mark_level0(u, 1);
    // Only the message is limited; each matching upload is still painted.
    if (s_diag.hilite_lines < 4) {
        s_diag.hilite_lines++;
        std::fprintf(stderr, "[TEXHILITE] duck texture off=0x%08X avg=(%u,%u,%u) -> red%c", u.offset, avg[0], avg[1],
                     avg[2], '\n');
    }
}

}  // namespace

void texture_upload_diagnostics(const TextureUploadView &u) {
    read_switches();
    if (s_diag.srcdbg > 0) {
        s_diag.srcdbg--;
        report_source(u);
    }
    // Here and for the other variables tested by getenv directly, being set is enough: a value of
    // 0 also turns them on.
    if (std::getenv("RTT_DUMP") != nullptr && s_diag.rtt_dumped < 6) {
        s_diag.rtt_dumped++;
        dump_rows(u);
    }
    if (u.faces == 6) report_cube_faces(u);
    // The cheap tests come before the scan of guest memory, and only an upload with an empty plane
    // uses up one of the three scans.
    if (s_diag.movie_scans < 3 && std::getenv("MOVIE_FIND") != nullptr && movie_plane_empty(u)) {
        s_diag.movie_scans++;
        find_movie(u);
    }
    if (std::getenv("TEX_SAVE") != nullptr) save_textures(u);
    if (s_diag.avgdbg && four_byte_texels(u)) report_average(u);
    if (u.width == 512 && u.height == 512 && four_byte_texels(u)) track_content(u);
    uint32_t nz = 0, samples = 0;
    // Emptiness is judged from the guest source, so paint that track_content has just put into the
    // upload buffer does not change the answer.
    if (s_diag.markempty && u.mips[0].layout.compressed == 0 && bound_bytes_empty(u, &nz, &samples)) {
        mark_level0(u, u.faces);
        if (s_diag.empty_lines < 8) {
            s_diag.empty_lines++;
            std::fprintf(stderr, "[TEXEMPTY] off=0x%08X %ux%u fmt=0x%02X -> magenta%c", u.offset, u.width, u.height,
                         u.format, '\n');
        }
    }
}

uint32_t texture_tracked_offset() {
    // Stays 0 until an upload has matched; a later match at another offset replaces it.
    return s_diag.tracked;
}

void texture_note_debug_unit(uint32_t data_address, uint32_t offset_word) {
    // Nothing is noted before a texture has been recognised; the zero test keeps a data address of
    // 0 from matching the unset value.
    if (s_diag.tracked != 0 && data_address == s_diag.tracked) s_diag.debug_word = offset_word;
}

uint32_t texture_debug_word() {
    return s_diag.debug_word;
}

void texture_upload_diag_reset_for_tests() {
    // Clearing the read flag too makes the next upload read the environment again.
    s_diag = DiagState{};
}
