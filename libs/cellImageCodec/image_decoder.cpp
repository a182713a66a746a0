// The three image decoders as one implementation. Each library has its main handles and sub slots;
// a sub slot takes its image from a guest file (through the guest path mounts) or a guest buffer,
// reads the header, fixes the output format and decodes into guest memory.
#include "libs/cellImageCodec/cell_image_codec.h"

#include "runtime/fs/vfs_path.h"
#include "runtime/media/stb_image_guard.h"
#include "runtime/memory/vm.h"

#include <stb_image.h>

#include <fcntl.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

// Runs the GIF, JPEG and PNG decoders through one set of dec_ functions, each given a
// DecoderLibrary that holds its traits, its lock and its handle tables. A guest creates a main
// handle, opens a sub slot under it, reads the header, sets the parameters and then decodes; the
// slot's header_read and params_set flags enforce that order. Open only records where the image
// lies, and the first ReadHeader loads or checks it. SetParameter fixes the output layout that
// DecodeData later relies on. The row macro at the end binds the guest entry points to the three
// libraries.
enum ImageKind { KIND_GIF, KIND_JPG, KIND_PNG };

// What differs between the three decoders.
struct DecoderTraits {
    ImageKind kind;
    const char *tag;
    uint32_t codes;         // + 1 header, + 2 decode, + 3 argument, + 4 handle, + 5 no slot, + 7 source
    uint32_t header_words;  // written by ReadHeader
    uint32_t param_words;   // read by SetParameter
    uint32_t cs_offset;     // of the output colour space in the input parameters
    uint32_t out_bytes;     // the output parameter record
};

// In these rows the colour space is word 1 of the GIF input parameters (offset 4) and word 2 of
// the other two (offset 8). The word counts also size the range checks: a GIF header takes 8 * 4 =
// 32 guest bytes.
constexpr DecoderTraits GIF = {KIND_GIF, "[cellGifDec]", 0x80611400u, 8, 3, 4, 28};
constexpr DecoderTraits JPG = {KIND_JPG, "[cellJpgDec]", 0x80611300u, 4, 5, 8, 36};
constexpr DecoderTraits PNG = {KIND_PNG, "[cellPngDec]", 0x80611200u, 7, 7, 8, 36};

constexpr uint32_t SUB_SLOTS = 8;
constexpr uint32_t MAIN_HANDLES = 4;
// Longest path kept from a guest record, without its terminator.
constexpr uint32_t NAME_MAX_CHARS = 1023;

struct SubSlot {
    bool used;
    // Index of the owning main handle, by which dec_destroy finds the slots to free.
    uint32_t main;
    uint32_t select;  // 0 file, 1 buffer
    std::string name;
    uint64_t file_offset;
    // Upper bound on the bytes read from a file; 0 means up to the end of the file.
    uint32_t size_limit;
    uint32_t stream_addr;
    uint32_t stream_size;
    // The image bytes: owned for a file; a buffer source is read in place in guest memory.
    bool loaded;
    // Stays empty for a buffer source, so source_bytes must pick by select and not by whether this
    // holds data.
    std::vector<uint8_t> owned;
    // Has to hold the largest header_words of the traits, which is GIF's 8.
    uint32_t header[8];
    uint32_t width;
    uint32_t height;
    uint32_t components;
    // Has to hold the largest param_words of the traits, which is PNG's 7.
    uint32_t params[7];
    // Set by a successful ReadHeader; SetParameter and DecodeData both refuse the slot without it.
    bool header_read;
    bool params_set;
    // Fixed by SetParameter.
    uint32_t out_components;
    uint32_t out_space;
    // JPEG reduction factor, kept at 1 or more because the output size is divided by it.
    uint32_t divisor;
};

struct DecoderLibrary {
    const DecoderTraits *traits;
    std::mutex lock;
    bool main_used[MAIN_HANDLES];
    SubSlot subs[SUB_SLOTS];
};

// Each library has its own lock and tables, so handle 0 of one is unrelated to handle 0 of
// another.
DecoderLibrary s_gif{&GIF, {}, {}, {}};
DecoderLibrary s_jpg{&JPG, {}, {}, {}};
DecoderLibrary s_png{&PNG, {}, {}, {}};

// Adds an offset to the library's base: HANDLE for PNG gives 0x80611200 + 4 = 0x80611204.
uint64_t code(const DecoderLibrary &lib, uint32_t which) {
    return lib.traits->codes + which;
}
// Offsets for code(). None is 0, which lets load_source use 0 for success.
constexpr uint32_t HEADER = 1, DECODE = 2, ARG = 3, HANDLE = 4, NO_SLOT = 5, SOURCE = 7;

// Call only after load_source has succeeded, since that is where a buffer's guest range is
// checked. The pointer is borrowed: from the slot for a file, from live guest memory for a buffer.
const uint8_t *source_bytes(const SubSlot &s, size_t *len) {
    if (s.select == 1) {
        *len = s.stream_size;
        return vm_base + s.stream_addr;
    }
    *len = s.owned.size();
    return s.owned.data();
}

// stb_image counts bytes in an int.
int stb_len(size_t len) {
    return static_cast<int>(std::min<size_t>(len, INT_MAX));
}

// Most significant byte first: 0x01020304 becomes 01 02 03 04.
void be32_into(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Clamps instead of wrapping, so a size too big for a 32-bit field reads as 0xFFFFFFFF and not as
// a small number.
uint32_t sat32(uint64_t v) {
    return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

// The source bytes of a slot, loaded once: 0 or the source code's offset.
uint32_t load_source(DecoderLibrary &lib, SubSlot &s) {
    const char *tag = lib.traits->tag;
    // A second ReadHeader reuses the bytes of the first and does not open the file again.
    if (s.loaded) return 0;
    if (s.select == 1) {
        if (vm_base == nullptr) {
            std::printf("%s ERROR: vm_base is NULL, cannot translate guest addr 0x%08X\n", tag, s.stream_addr);
            return SOURCE;
        }
        // Read in place, so the whole stream has to lie inside guest memory.
        if (s.stream_addr == 0 || !vm_range_ok(s.stream_addr, s.stream_size)) return SOURCE;
        s.loaded = true;
        return 0;
    }
    // Sources other than 0 and 1 are accepted by Open and refused here, at the first ReadHeader.
    if (s.select != 0) return SOURCE;
    char host[1024];
    if (cellfs_translate_path(s.name.c_str(), host, sizeof host) != 0) {
        std::printf("%s Cannot translate path: %s\n", tag, s.name.c_str());
        return SOURCE;
    }
    FILE *f = vfs_fopen(host, O_RDONLY, "rb");
    // Opening a folder can succeed on some hosts, so the path is tested as well and the handle
    // closed if there is one.
    if (f == nullptr || vfs_is_folder(host)) {
        if (f != nullptr) std::fclose(f);
        std::printf("%s Cannot open file: %s (host: %s)\n", tag, s.name.c_str(), host);
        return SOURCE;
    }
    uint32_t offset = static_cast<uint32_t>(s.file_offset);
    long end = (std::fseek(f, 0, SEEK_END) == 0) ? std::ftell(f) : -1;
    // Bytes from the offset to the end, then capped. A 1000-byte file with offset 200 gives 800,
    // or 500 under a limit of 500; offset 1000 gives 0 and fails below. A failed seek or tell
    // gives -1 and fails the same way.
    int64_t size = end < 0 ? -1 : static_cast<int64_t>(end) - offset;
    if (s.size_limit != 0 && size > static_cast<int64_t>(s.size_limit)) size = s.size_limit;
    if (size < 1) {
        std::fclose(f);
        std::printf("%s File is empty or offset past end: %s\n", tag, s.name.c_str());
        return SOURCE;
    }
    std::vector<uint8_t> bytes;
    // The size comes from the file, so running out of memory is reported to the guest as a source
    // failure and not thrown through the handler.
    try {
        bytes.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc &) {
        std::fclose(f);
        return SOURCE;
    }
    size_t got = 0;
    if (std::fseek(f, static_cast<long>(offset), SEEK_SET) == 0) got = std::fread(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    // A short read keeps just the bytes that arrived; none at all is a failure, and loaded then
    // stays false so a later call tries again.
    bytes.resize(got);
    std::printf("%s Loaded %u bytes from '%s'\n", tag, static_cast<uint32_t>(got), host);
    if (got == 0) return SOURCE;
    s.owned = std::move(bytes);
    s.loaded = true;
    return 0;
}

// Null for an index out of range or a free slot. The full 64-bit handle is compared, so one with
// high bits set is refused and not truncated into a valid index. The caller must hold lib.lock for
// as long as it uses the pointer.
SubSlot *sub_of(DecoderLibrary &lib, uint64_t h) {
    return (h < SUB_SLOTS && lib.subs[h].used) ? &lib.subs[h] : nullptr;
}

uint64_t dec_create(DecoderLibrary &lib, uint64_t r3, uint64_t r5) {
    std::printf("%s Create()\n", lib.traits->tag);
    uint32_t out = hle_lo32(r3);
    uint32_t info = hle_lo32(r5);
    // Both addresses are checked before a handle is claimed, so a refused call uses up no handle.
    // The info address is optional.
    if (!su_range_ok(out, 4) || (info != 0 && !su_range_ok(info, 4))) return code(lib, ARG);
    std::lock_guard<std::mutex> hold(lib.lock);
    // Takes the lowest free index, so a destroyed handle's number is the next to be reused once
    // those below it are taken.
    uint32_t h = 0;
    while (h < MAIN_HANDLES && lib.main_used[h]) ++h;
    if (h == MAIN_HANDLES) return code(lib, NO_SLOT);
    lib.main_used[h] = true;
    guest_store32(out, h);
    if (info != 0) guest_store32(info, 0x10000);
    return 0;
}

uint64_t dec_destroy(DecoderLibrary &lib, uint64_t r3) {
    std::printf("%s Destroy(handle=%u)\n", lib.traits->tag, hle_lo32(r3));
    std::lock_guard<std::mutex> hold(lib.lock);
    if (r3 >= MAIN_HANDLES || !lib.main_used[r3]) return code(lib, ARG);
    // Slots still open under this handle are closed with it. Left alone, they would belong to
    // whichever later Create got the same number.
    for (SubSlot &s : lib.subs) {
        if (s.used && s.main == r3) s = SubSlot{};
    }
    lib.main_used[r3] = false;
    return 0;
}

uint64_t dec_open(DecoderLibrary &lib, uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6) {
    const DecoderTraits &t = *lib.traits;
    uint32_t out = hle_lo32(r4);
    uint32_t src = hle_lo32(r5);
    uint32_t info = hle_lo32(r6);
    // PNG records hold a pointer to the name, the other two hold the name itself, hence the
    // difference in size.
    uint32_t record_bytes = t.kind == KIND_PNG ? 28 : 1064;
    bool src_ok = su_range_ok(src, record_bytes);
    if (t.kind != KIND_PNG)
        std::printf("%s Open(main=%u, srcSelect=%u)\n", t.tag, hle_lo32(r3), src_ok ? vm_peek32(src) : 0xFFFFFFFFu);
    // The handle is tested before the addresses, so a call with both wrong gets the handle error.
    std::lock_guard<std::mutex> hold(lib.lock);
    if (r3 >= MAIN_HANDLES || !lib.main_used[r3]) return code(lib, HANDLE);
    if (!su_range_ok(out, 4) || !src_ok || (info != 0 && !su_range_ok(info, 4))) return code(lib, ARG);
    if (t.kind == KIND_PNG) std::printf("%s Open(main=%u, srcSelect=%u)\n", t.tag, hle_lo32(r3), vm_peek32(src));
    uint32_t h = 0;
    while (h < SUB_SLOTS && lib.subs[h].used) ++h;
    if (h == SUB_SLOTS) return code(lib, NO_SLOT);
    // Filled as a local and moved into the table at the end. Starting from an empty slot clears
    // loaded, header_read and params_set, so nothing of a former image carries over.
    SubSlot s{};
    s.used = true;
    s.main = hle_lo32(r3);
    s.select = vm_peek32(src);
    if (t.kind == KIND_PNG) {
        uint32_t name = vm_peek32(src + 4);
        if (name != 0) su_read_text(name, NAME_MAX_CHARS, &s.name);
        s.file_offset = vm_peek64(src + 8);
        s.size_limit = vm_peek32(src + 16);
        s.stream_addr = vm_peek32(src + 20);
        s.stream_size = vm_peek32(src + 24);
    } else {
        // The name sits in the record from offset 4; strnlen stops at 1023 characters if no
        // terminator comes earlier.
        s.name.assign(reinterpret_cast<const char *>(vm_base + src + 4), strnlen(reinterpret_cast<const char *>(vm_base + src + 4), NAME_MAX_CHARS));
        s.file_offset = vm_peek64(src + 1032);
        s.size_limit = vm_peek32(src + 1040);
        s.stream_addr = static_cast<uint32_t>(vm_peek64(src + 1048));
        s.stream_size = vm_peek32(src + 1056);
    }
    if (s.select == 1) {
        std::printf("%s   buffer: guest_addr=0x%08X size=%u\n", t.tag, s.stream_addr, s.stream_size);
    } else {
        std::printf("%s   file: '%s'\n", t.tag, s.name.c_str());
    }
    lib.subs[h] = std::move(s);
    guest_store32(out, h);
    if (info != 0) guest_store32(info, 0);
    return 0;
}

// Loads the source if needed, gets size and component count from stb_image and stores header_words
// words for the guest. For GIF it can fall back to reading the file's own header when stb_image
// gives no size. The slot's header_read is set only once all of that has worked.
uint64_t dec_read_header(DecoderLibrary &lib, uint64_t r4, uint64_t r5) {
    const DecoderTraits &t = *lib.traits;
    std::printf("%s ReadHeader(sub=%u)\n", t.tag, hle_lo32(r4));
    std::lock_guard<std::mutex> hold(lib.lock);
    SubSlot *s = sub_of(lib, r4);
    if (s == nullptr) return code(lib, HANDLE);
    uint32_t out = hle_lo32(r5);
    if (!su_range_ok(out, 4 * t.header_words)) return code(lib, ARG);
    if (uint32_t rc = load_source(lib, *s); rc != 0) return code(lib, rc);
    size_t len = 0;
    const uint8_t *bytes = source_bytes(*s, &len);
    int w = 0;
    int h = 0;
    int comp = 0;
    bool fallback = false;
    // Guest bytes reach stb_image only when it can be trusted with them; a refusal reads as its own
    // failure (for cellGifDec, too, the fallback below then looks at the bytes itself).
    // stb_image also sizes some files it cannot decode as 0 x 0 (a bare "P6"): no picture either.
    const char *refused = stb_image_guard_refusal(bytes, len);
    // A successful answer with a zero dimension leaves no stb_image failure text to print, so it
    // gets a reason of its own.
    if (refused == nullptr && stbi_info_from_memory(bytes, stb_len(len), &w, &h, &comp) != 0 && (w <= 0 || h <= 0))
        refused = "no pixels";
    if (refused != nullptr || w <= 0 || h <= 0) {
        std::printf("%s stbi_info failed: %s\n", t.tag, refused != nullptr ? refused : stbi_failure_reason());
        if (t.kind != KIND_GIF) return code(lib, HEADER);
        // A GIF's signature and logical screen descriptor take 6 + 7 = 13 bytes, the span read
        // below. Shorter data is a header error, and data that does not start with "GIF" a decode
        // error.
        if (len < 13) return code(lib, HEADER);
        if (std::memcmp(bytes, "GIF", 3) != 0) return code(lib, DECODE);
        // GIF stores its sizes low byte first: 40 01 (hex) is 0x0140 = 320.
        w = bytes[6] | (bytes[7] << 8);
        h = bytes[8] | (bytes[9] << 8);
        comp = 4;
        fallback = true;
    }
    s->width = static_cast<uint32_t>(w);
    s->height = static_cast<uint32_t>(h);
    s->components = static_cast<uint32_t>(comp);
    uint32_t *hd = s->header;
    std::memset(s->header, 0, sizeof s->header);
    hd[0] = s->width;
    hd[1] = s->height;
    if (t.kind == KIND_GIF) {
        if (len >= 13 && std::memcmp(bytes, "GIF", 3) == 0) {
            // Splits the packed byte of the screen descriptor. 0xF7 gives colour table present 1,
            // colour resolution 7 + 1 = 8, sorted 0 and 2 << 7 = 256 table entries.
            uint8_t packed = bytes[10];
            hd[2] = (packed >> 7) & 1;
            hd[3] = ((packed >> 4) & 7) + 1;
            hd[4] = (packed >> 3) & 1;
            hd[5] = 2u << (packed & 7);
            hd[6] = bytes[11];
            hd[7] = bytes[12];
        }
        if (fallback) {
            std::printf("%s   %ux%u (header parse)\n", t.tag, s->width, s->height);
        } else {
            std::printf("%s   %ux%u\n", t.tag, s->width, s->height);
        }
    } else {
        hd[2] = s->components;
        if (t.kind == KIND_JPG) {
            hd[3] = s->components == 1 ? 1 : 2;
        } else {
            // Maps 1, 2, 3 and 4 components to the values 1, 9, 2 and 10.
            hd[3] = s->components == 1 ? 1 : s->components == 2 ? 9 : s->components == 3 ? 2 : 10;
            hd[4] = 8;
        }
        std::printf("%s   %ux%u, %u components\n", t.tag, s->width, s->height, s->components);
    }
    s->header_read = true;
    // Only header_words words go out, the length checked above: 4 for JPEG, although the array has
    // 8.
    for (uint32_t i = 0; i < t.header_words; ++i) guest_store32(out + 4 * i, hd[i]);
    return 0;
}

// Picks the output components and colour space, then builds the output record in rec and copies it
// to the guest. DecodeData takes out_components, out_space and divisor from here, so the sizes
// reported now are the ones it will write.
uint64_t dec_set_parameter(DecoderLibrary &lib, uint64_t r4, uint64_t r5, uint64_t r6) {
    const DecoderTraits &t = *lib.traits;
    std::lock_guard<std::mutex> hold(lib.lock);
    SubSlot *s = sub_of(lib, r4);
    if (s == nullptr) return code(lib, HANDLE);
    uint32_t in = hle_lo32(r5);
    uint32_t out = hle_lo32(r6);
    if (!su_range_ok(in, 4 * t.param_words) || !su_range_ok(out, t.out_bytes)) return code(lib, ARG);
    // A call before ReadHeader gets the handle error, as there is no size to compute from yet.
    if (!s->header_read) return code(lib, HANDLE);
    for (uint32_t i = 0; i < t.param_words; ++i) s->params[i] = vm_peek32(in + 4 * i);
    uint32_t asked = vm_peek32(in + t.cs_offset);
    // Held in 64 bits so that the products below do not wrap before sat32 clamps them.
    uint64_t w = s->width;
    uint64_t h = s->height;
    // Assembled as big-endian bytes; 36 is the largest out_bytes of the traits.
    uint8_t rec[36] = {};
    auto u32_at = [&](uint32_t off, uint64_t v) { be32_into(rec + off, sat32(v)); };
    // The row length in bytes, the one 64-bit field, at offset 0 of all three layouts.
    auto u64_at = [&](uint64_t v) {
        be32_into(rec, static_cast<uint32_t>(v >> 32));
        be32_into(rec + 4, static_cast<uint32_t>(v));
    };
    s->divisor = 1;
    if (t.kind == KIND_GIF) {
        s->out_components = 4;
        // GIF output has 4 components whatever is asked; a colour space of 0 becomes 10.
        s->out_space = asked == 0 ? 10 : asked;
        u64_at(w * 4);
        u32_at(8, w);
        u32_at(12, h);
        u32_at(16, 4);
        u32_at(20, s->out_space);
        u32_at(24, w * 4 * h);
    } else if (t.kind == KIND_JPG) {
        uint32_t div = vm_peek32(in + 12);
        // A divisor of 0 counts as 1, which keeps the divisions below defined.
        s->divisor = div == 0 ? 1 : div;
        if (asked == 1) {
            s->out_components = 1;
            s->out_space = 1;
        } else if (asked == 10 || asked == 20) {
            s->out_components = 4;
            s->out_space = asked;
        } else {
            s->out_components = 3;
            s->out_space = 2;
        }
        // Rounds down but never to nothing. A 100 x 2 picture with divisor 3 becomes 33 x 1; in 3
        // components its row is 99 bytes and its total 99. dec_decode repeats this arithmetic, so
        // the two must stay alike.
        uint64_t ow = w < s->divisor ? 1 : w / s->divisor;
        uint64_t oh = h < s->divisor ? 1 : h / s->divisor;
        uint64_t row = s->out_components * ow;
        u64_at(row);
        u32_at(8, ow);
        u32_at(12, oh);
        u32_at(16, s->out_components);
        u32_at(20, 0);
        u32_at(24, s->out_space);
        u32_at(28, s->divisor);
        u32_at(32, row * oh);
    } else {
        std::printf("%s SetParameter(sub=%u, outputColorSpace=%u)\n", t.tag, hle_lo32(r4), asked);
        if (asked == 1) {
            s->out_components = 1;
            s->out_space = 1;
        } else if (asked == 2) {
            s->out_components = 3;
            s->out_space = 2;
        } else if (asked == 20) {
            s->out_components = 4;
            s->out_space = 20;
        } else {
            // Other values, 0 among them, give four components in space 10.
            s->out_components = 4;
            s->out_space = 10;
        }
        uint64_t row = w * s->out_components;
        u64_at(row);
        u32_at(8, w);
        u32_at(12, h);
        u32_at(16, s->out_components);
        u32_at(20, 8);
        u32_at(24, 0);
        u32_at(28, s->out_space);
        u32_at(32, row * h);
    }
    s->params_set = true;
    for (uint32_t off = 0; off < t.out_bytes; off += 4) {
        uint32_t v;
        std::memcpy(&v, rec + off, 4);
        // The word was loaded from big-endian bytes, so the swap gives back its numeric value on a
        // little-endian host for guest_store32.
        guest_store32(out + off, __builtin_bswap32(v));
    }
    return 0;
}

// Stores the result in each library's own layout. On failure GIF's first word is left as it was,
// while PNG's first three words are zeroed either way. The caller has checked the address for 8, 4
// or 16 bytes.
void write_status(const DecoderTraits &t, uint32_t status_ea, uint32_t status) {
    switch (t.kind) {
    case KIND_GIF:
        if (status == 0) guest_store32(status_ea, 0);
        guest_store32(status_ea + 4, status);
        break;
    case KIND_JPG: guest_store32(status_ea, status); break;
    case KIND_PNG:
        guest_store32(status_ea, 0);
        guest_store32(status_ea + 4, 0);
        guest_store32(status_ea + 8, 0);
        guest_store32(status_ea + 12, status);
        break;
    }
}

// The reduced picture of a JPEG divisor: each output pixel the rounded mean of its div x div block
// (clipped at the picture's edges).
std::vector<uint8_t> reduce(const uint8_t *px, uint32_t w, uint32_t h, uint32_t comps, uint32_t div, uint32_t ow,
                            uint32_t oh) {
    // Needs ow and oh as computed from w / div with a minimum of 1. Then each block starts inside
    // the picture and n is never 0. Width 10 with div 4 gives two blocks, columns 0-3 and 4-7;
    // columns 8 and 9 go unused.
    std::vector<uint8_t> out(static_cast<size_t>(ow) * oh * comps);
    for (uint32_t y = 0; y < oh; ++y) {
        uint32_t y0 = y * div;
        // Summed in 64 bits, as y0 + div could pass 32 bits with a huge divisor.
        uint32_t y1 = std::min<uint64_t>(static_cast<uint64_t>(y0) + div, h);
        for (uint32_t x = 0; x < ow; ++x) {
            uint32_t x0 = x * div;
            uint32_t x1 = std::min<uint64_t>(static_cast<uint64_t>(x0) + div, w);
            uint64_t n = static_cast<uint64_t>(y1 - y0) * (x1 - x0);
            for (uint32_t c = 0; c < comps; ++c) {
                uint64_t sum = 0;
                for (uint32_t yy = y0; yy < y1; ++yy)
                    for (uint32_t xx = x0; xx < x1; ++xx) sum += px[(static_cast<size_t>(yy) * w + xx) * comps + c];
                // Adding half of n rounds to nearest: a sum of 10 over 4 pixels gives (10 + 2) / 4
                // = 3.
                out[(static_cast<size_t>(y) * ow + x) * comps + c] = static_cast<uint8_t>((sum + n / 2) / n);
            }
        }
    }
    return out;
}

// Checks the arguments, the call order and the whole destination, then decodes into a host buffer,
// reorders or reduces it there and copies the rows out. Guest pixels are therefore written only
// after a complete decode.
uint64_t dec_decode(DecoderLibrary &lib, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7) {
    const DecoderTraits &t = *lib.traits;
    std::printf("%s DecodeData(sub=%u)\n", t.tag, hle_lo32(r4));
    std::lock_guard<std::mutex> hold(lib.lock);
    SubSlot *s = sub_of(lib, r4);
    if (s == nullptr) return code(lib, HANDLE);
    uint32_t dst = hle_lo32(r5);
    // PNG passes the pitch record in r6 and the status in r7; the other two pass the status in r6
    // and have no pitch.
    uint32_t status_ea = t.kind == KIND_PNG ? hle_lo32(r7) : hle_lo32(r6);
    uint32_t pitch_ea = t.kind == KIND_PNG ? hle_lo32(r6) : 0;
    if (dst == 0) return code(lib, ARG);
    // cellPngDec tolerates a null status address (its words are then not written).
    if (t.kind != KIND_PNG && status_ea == 0) return code(lib, ARG);
    uint32_t status_bytes = t.kind == KIND_PNG ? 16 : (t.kind == KIND_GIF ? 8 : 4);
    if ((status_ea != 0 && !su_range_ok(status_ea, status_bytes)) || (pitch_ea != 0 && !su_range_ok(pitch_ea, 8)))
        return code(lib, ARG);
    // Needs both ReadHeader and SetParameter first; a skipped step reads as a handle error.
    if (!s->header_read || !s->params_set) return code(lib, HANDLE);

    // The whole destination is checked before anything is decoded or written.
    uint64_t w = s->width;
    uint64_t h = s->height;
    uint64_t comps = s->out_components;
    uint64_t ow = w;
    uint64_t oh = h;
    if (t.kind == KIND_JPG) {
        ow = w < s->divisor ? 1 : w / s->divisor;
        oh = h < s->divisor ? 1 : h / s->divisor;
    }
    uint64_t row = comps * ow;
    uint64_t pitch = row;
    // A guest pitch below the row length is raised to it, so rows cannot overlap.
    if (pitch_ea != 0) pitch = std::max<uint64_t>(row, vm_peek64(pitch_ea));
    // The last row needs no padding: 10 rows of 40 bytes at pitch 64 span 9 * 64 + 40 = 616. The
    // pitch is a 64-bit guest value, so the product is formed in 128 bits to keep it from wrapping
    // past the check.
    unsigned __int128 span = oh == 0 ? 0 : static_cast<unsigned __int128>(pitch) * (oh - 1) + row;
    if (span > 0x100000000ull || !vm_range_ok(dst, static_cast<uint64_t>(span))) return code(lib, ARG);

    size_t len = 0;
    const uint8_t *bytes = source_bytes(*s, &len);
    int got_w = 0;
    int got_h = 0;
    int got_n = 0;
    // The bytes may have changed since the header was read (a buffer source lies in guest memory).
    const char *refused = stb_image_guard_refusal(bytes, len);
    // The last argument makes stb_image convert to the component count SetParameter chose; got_n
    // receives the file's own count.
    uint8_t *px = refused != nullptr
                      ? nullptr
                      : stbi_load_from_memory(bytes, stb_len(len), &got_w, &got_h, &got_n, static_cast<int>(comps));
    // The size must still match the header, because the destination check and the pixel loops
    // below use that size and not the decoded one.
    if (px == nullptr || static_cast<uint64_t>(got_w) != w || static_cast<uint64_t>(got_h) != h) {
        std::printf("%s stbi_load failed: %s\n", t.tag,
                    refused != nullptr ? refused : px == nullptr ? stbi_failure_reason() : "size changed");
        stbi_image_free(px);
        if (status_ea != 0) write_status(t, status_ea, 1);
        return code(lib, DECODE);
    }
    size_t pixels = static_cast<size_t>(w) * h;
    // Turns R, G, B, A into A, R, G, B: 1 2 3 4 becomes 4 1 2 3. Space 20 is only ever set along
    // with 4 components, so p[3] exists.
    if (s->out_space == 20) {
        for (size_t i = 0; i < pixels; ++i) {
            uint8_t *p = px + 4 * i;
            uint8_t a = p[3];
            p[3] = p[2];
            p[2] = p[1];
            p[1] = p[0];
            p[0] = a;
        }
    }
    const uint8_t *out = px;
    std::vector<uint8_t> reduced;
    // Works after the reordering too, since each channel is averaged on its own.
    if (t.kind == KIND_JPG && s->divisor > 1) {
        reduced = reduce(px, static_cast<uint32_t>(w), static_cast<uint32_t>(h), static_cast<uint32_t>(comps), s->divisor,
                         static_cast<uint32_t>(ow), static_cast<uint32_t>(oh));
        out = reduced.data();
    }
    uint8_t *to = vm_base + dst;
    // Without padding the picture is one block; otherwise each row is copied alone and the guest's
    // padding bytes stay untouched.
    if (pitch == row) {
        std::memcpy(to, out, static_cast<size_t>(row * oh));
    } else {
        for (uint64_t y = 0; y < oh; ++y) std::memcpy(to + y * pitch, out + y * row, static_cast<size_t>(row));
    }
    // The length is 32 bits wide, so a span of exactly 4 GiB is clamped and not cut to 0. The copy
    // went straight through vm_base, hence the separate note.
    vm_note_host_write(dst, static_cast<uint32_t>(std::min<unsigned __int128>(span, 0xFFFFFFFFu)));
    stbi_image_free(px);
    if (t.kind == KIND_GIF) {
        std::printf("%s   decoded %ux%u (%u bytes)\n", t.tag, static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                    static_cast<uint32_t>(row * oh));
    } else if (t.kind == KIND_JPG) {
        std::printf("%s   decoded %ux%u (%u bytes) -> guest 0x%08X\n", t.tag, static_cast<uint32_t>(ow),
                    static_cast<uint32_t>(oh), static_cast<uint32_t>(row * oh), dst);
    } else {
        std::printf("%s   decoded %ux%u -> guest 0x%08X (pitch %llu, row %u)\n", t.tag, static_cast<uint32_t>(w),
                    static_cast<uint32_t>(h), dst, static_cast<unsigned long long>(pitch), static_cast<uint32_t>(row));
    }
    if (status_ea != 0) write_status(t, status_ea, 0);
    return 0;
}

// Frees the slot and any file bytes it owns by putting an empty one in its place. The main handle
// stays open.
uint64_t dec_close(DecoderLibrary &lib, uint64_t r4) {
    std::printf("%s Close(sub=%u)\n", lib.traits->tag, hle_lo32(r4));
    std::lock_guard<std::mutex> hold(lib.lock);
    SubSlot *s = sub_of(lib, r4);
    if (s == nullptr) return code(lib, HANDLE);
    *s = SubSlot{};
    return 0;
}

// Frees main handles and sub slots alike, under the library's lock.
void dec_reset(DecoderLibrary &lib) {
    std::lock_guard<std::mutex> hold(lib.lock);
    for (bool &m : lib.main_used) m = false;
    for (SubSlot &s : lib.subs) s = SubSlot{};
}

}  // namespace

void image_decoder_reset_for_tests() {
    dec_reset(s_gif);
    dec_reset(s_jpg);
    dec_reset(s_png);
}

// Generates a library's seven guest entry points, passing on just the registers each call uses.
// ReadHeader, SetParameter, DecodeData and Close ignore r3 and find the slot by r4 alone.
#define DECODER_ROWS(Lib, lib)                                                                     \
    SU_ROW(cell##Lib##Create_hle) { return dec_create(lib, r3, r5); }                              \
    SU_ROW(cell##Lib##Destroy_hle) { return dec_destroy(lib, r3); }                                \
    SU_ROW(cell##Lib##Open_hle) { return dec_open(lib, r3, r4, r5, r6); }                          \
    SU_ROW(cell##Lib##ReadHeader_hle) { return dec_read_header(lib, r4, r5); }                     \
    SU_ROW(cell##Lib##SetParameter_hle) { return dec_set_parameter(lib, r4, r5, r6); }             \
    SU_ROW(cell##Lib##DecodeData_hle) { return dec_decode(lib, r4, r5, r6, r7); }                  \
    SU_ROW(cell##Lib##Close_hle) { return dec_close(lib, r4); }

DECODER_ROWS(GifDec, s_gif)
DECODER_ROWS(JpgDec, s_jpg)
DECODER_ROWS(PngDec, s_png)
