// HD texture packs: the pack folder scanned once for assets named after texture hashes, each asset
// read at its first accepted use, accepted at whole-number scales within the byte budget, and the
// uploads of its levels (RGBA8 with a box-filtered chain, or BC7 blocks with block patches).
#include "gpu/textures/hd_textures.h"

#include "platform/platform_file.h"
#include "platform/platform_paths.h"
#include "platform/platform_process.h"
#include "runtime/media/stb_image_guard.h"

#include <stb/stb_image.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Turns a folder of PNG, DDS and HDP files into replacement textures, all held in the single state
// s_hd. hd_mode_get picks the one format to look for and usually starts hd_asset_scan, which reads
// headers, not pixel data. hd_asset_find then matches a guest texture by hash, checks its scale
// and the budget, and loads the asset through hd_asset_load. It fills an HdApply, which
// hd_rgba_upload or hd_bc7_upload copies into mapped memory. The byte total moves only through
// hd_charge, which the caller has to make. Assets stay in place from the scan until hd_shutdown,
// so pointers into them last just as long.
constexpr uint32_t ASSET_LIMIT = 4096;
constexpr uint32_t REJECT_LIMIT = 64;
constexpr size_t PATH_LIMIT = 260;  // the pack's paths, as Windows builds them
constexpr uint64_t FILE_LIMIT = 256ull << 20;
constexpr uint32_t FORMAT_RGBA8 = 28;
constexpr uint32_t FORMAT_BC7 = 98;

struct HdState {
    std::vector<HdAsset> assets;
    // Set even when no folder was found, so the search is not repeated until hd_shutdown clears
    // it.
    bool scanned;
    int mode;  // -1 not decided
    // Bytes charged through hd_charge; hd_asset_find reads this but does not raise it.
    uint64_t total;
    // Counts every duplicate, though only the first is printed; budget_messages works the same
    // way.
    uint32_t duplicate_messages;
    uint32_t budget_messages;
    // Hashes already reported by reject; only the first rejected_count entries mean anything.
    uint64_t rejected[REJECT_LIMIT];
    uint32_t rejected_count;
    // Stays empty until a scan finds a pack folder.
    std::string folder;
    bool budget_read;
    uint64_t budget;
};

// The initialiser is positional, so it has to follow the order of the fields; mode starts at -1
// because 0 is a decided value, meaning off.
HdState s_hd{{}, false, -1, 0, 0, 0, {}, 0, {}, false, 0};

// Built byte by byte, so p needs no alignment and the result does not depend on the host's byte
// order.
uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint64_t le64(const uint8_t *p) {
    return static_cast<uint64_t>(le32(p)) | static_cast<uint64_t>(le32(p + 4)) << 32;
}

}  // namespace

// ---- Shared with the prompt atlases ---------------------------------------------------------------

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The hash a file name begins with: its first 16 characters, all hexadecimal digits.
bool hd_name_hash(const std::string &name, uint64_t *hash) {
    // The length is checked first because the loop reads 16 characters without testing for the
    // end.
    if (name.size() < 16) return false;
    uint64_t h = 0;
    for (size_t i = 0; i < 16; ++i) {
        int d = hex_digit(name[i]);
        if (d < 0) return false;
        // The first character ends up in the top four bits, so a name starting with fourteen zeros
        // and then "ff" gives 255. Whatever follows the 16 digits is ignored, which leaves room
        // for a readable suffix.
        h = h << 4 | static_cast<uint64_t>(d);
    }
    *hash = h;
    return true;
}

// Windows' listing order on NTFS: names compared by their upper-case form, then as they stand.
bool hd_name_less(const std::string &a, const std::string &b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        // The cast to unsigned char is required, since toupper is undefined for negative values
        // other than EOF and plain char may be signed.
        int ca = std::toupper(static_cast<unsigned char>(a[i]));
        int cb = std::toupper(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca < cb;
    }
    if (a.size() != b.size()) return a.size() < b.size();
    // Reached only when the names differ in nothing but case, so that the order stays total:
    // "A.png" comes before "a.png".
    return a < b;
}

// ext must be given in lower case without the dot, because only the file's own extension is
// lowered before comparing.
bool hd_extension_is(const std::string &name, const char *ext) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string e = name.substr(dot + 1);
    if (e.size() != std::strlen(ext)) return false;
    for (size_t i = 0; i < e.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(e[i])) != ext[i]) return false;
    return true;
}

// The runner executable's folder: its path up to the last slash.
std::string hd_exe_folder() {
    std::string exe = platform_self_executable_path();
    size_t slash = exe.find_last_of('/');
    return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

// An HDP header: width, height, levels, record count and the base hash; false when malformed.
bool hdp_parse(const uint8_t *head, size_t got, uint32_t *width, uint32_t *height, uint32_t *levels,
               uint32_t *records, uint64_t *base) {
    // The fixed header takes 32 bytes, so a shorter read is refused before any field is touched.
    // The outputs are written only after every check has passed.
    if (got < 32 || std::memcmp(head, "HDP1", 4) != 0) return false;
    uint32_t w = le32(head + 16), h = le32(head + 20), l = le32(head + 24);
    if (w < 1 || w > 8192 || h < 1 || h > 8192 || l < 1 || l > hd_full_chain_count(w, h)) return false;
    *base = le64(head + 8);
    *width = w;
    *height = h;
    *levels = l;
    *records = le32(head + 28);
    return true;
}

// 32 header bytes plus 20 per record, a 4-byte block index and a 16-byte block; 3 records need 92
// bytes. The 64-bit product cannot wrap for any 32-bit count, so callers can compare it with the
// file size before walking the records.
uint64_t hdp_record_bytes(uint32_t records) {
    return 32 + 20 * static_cast<uint64_t>(records);
}

namespace {

bool is_directory(const std::string &path) {
    std::error_code ec;
    return !path.empty() && path.size() < PATH_LIMIT && fs::is_directory(path, ec);
}

// Returns the first existing directory in a fixed order: the explicit variable, the data folder,
// places around the executable, then the working folder. Empty when there is none.
std::string find_folder() {
    std::string dir = platform_env("QUORLIN_HD_TEXTURES_DIR");
    if (is_directory(dir)) return dir;
    // When this variable is set, the local application data folder is not tried, even if neither
    // subfolder exists; the search goes on with the executable's folder.
    std::string data = platform_env("DIZOZEVIRIVUVI_VORO");
    if (!data.empty()) {
        if (data.size() <= 1023) {
            for (const char *tail : {"/mods/hd_textures", "/hd_textures"})
                if (is_directory(data + tail)) return data + tail;
        }
    } else {
        std::string local = platform_local_app_data();
        if (!local.empty() && local.size() <= 1023 && is_directory(local + "/QuorlinVextor/mods/hd_textures"))
            return local + "/QuorlinVextor/mods/hd_textures";
    }
    std::string exe = hd_exe_folder();
    if (!exe.empty()) {
        for (const char *tail : {"/assets/hd_textures", "/../assets/hd_textures", "/../../quorlin-vextor/assets/hd_textures"})
            if (is_directory(exe + tail)) return exe + tail;
    }
    for (const char *rel : {"quorlin-vextor/assets/hd_textures", "assets/hd_textures"})
        if (is_directory(rel)) return rel;
    return std::string();
}

// Up to n bytes from the start of the file; the count read, or -1 when it cannot be opened.
long read_head(const std::string &path, uint8_t *buf, size_t n) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return -1;
    in.read(reinterpret_cast<char *>(buf), static_cast<std::streamsize>(n));
    // A file shorter than n is not an error here: the smaller count is returned and the header
    // parsers decide whether it suffices.
    return static_cast<long>(in.gcount());
}

// An error reads as 0, which callers refuse together with empty files.
uint64_t file_size(const std::string &path) {
    std::error_code ec;
    uint64_t size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// A DDS header of BC7 blocks: width, height, levels (0 read as 1, at most the full chain) and
// where the blocks start; false when it is not one. got = the bytes of the header that arrived.
bool parse_dds(const uint8_t *head, size_t got, uint32_t *width, uint32_t *height, uint32_t *levels,
               uint32_t *data_offset) {
    if (got < 128 || std::memcmp(head, "DDS ", 4) != 0) return false;
    // Height is stored before width in a DDS header, hence the offsets 12 and 16.
    uint32_t h = le32(head + 12), w = le32(head + 16), mips = le32(head + 28);
    if (w < 1 || w > 8192 || h < 1 || h > 8192) return false;
    if (std::memcmp(head + 84, "BC7 ", 4) == 0) {
        *data_offset = 128;
    } else if (std::memcmp(head + 84, "DX10", 4) == 0) {
        // The DX10 form adds 20 bytes after the 128-byte header, so its format field can be read
        // only when all 148 arrived, and the blocks start after them.
        if (got < 148 || le32(head + 128) != FORMAT_BC7) return false;
        *data_offset = 148;
    } else {
        return false;
    }
    uint32_t n = mips == 0 ? 1 : mips;
    if (n > hd_full_chain_count(w, h)) return false;
    *width = w;
    *height = h;
    *levels = n;
    return true;
}

// One pack file checked at scan time; false when it is skipped.
bool scan_file(const std::string &path, const char *ext, uint64_t hash, HdAsset *a) {
    a->hash = hash;
    a->path = path;
    if (std::strcmp(ext, "png") == 0) {
        int w = 0, h = 0, comp = 0;
        if (!hd_image_info(path, &w, &h, &comp) || w <= 0 || h <= 0) return false;
        a->width = static_cast<uint32_t>(w);
        a->height = static_cast<uint32_t>(h);
        a->format = FORMAT_RGBA8;
        return true;
    }
    uint64_t size = file_size(path);
    if (size < 1 || size > FILE_LIMIT) return false;
    uint8_t head[148] = {};
    if (std::strcmp(ext, "dds") == 0) {
        // A DDS file's block data is not measured here; load_dds compares it with the size of the
        // whole chain.
        long got = read_head(path, head, sizeof head);
        if (got < 0 || !parse_dds(head, static_cast<size_t>(got), &a->width, &a->height, &a->levels, &a->data_offset))
            return false;
        a->format = FORMAT_BC7;
        return true;
    }
    long got = read_head(path, head, 32);
    uint32_t records = 0;
    if (got < 0 ||
        !hdp_parse(head, static_cast<size_t>(got), &a->width, &a->height, &a->levels, &records, &a->base_hash) ||
        size < hdp_record_bytes(records))
        return false;
    a->format = FORMAT_BC7;
    a->is_patch = 1;
    return true;
}

// The scan keeps one asset per hash, so there is at most one match. A hash held in the other
// format gives null.
HdAsset *first_asset(uint64_t hash, uint32_t format) {
    for (HdAsset &a : s_hd.assets)
        if (a.hash == hash && a.format == format) return &a;
    return nullptr;
}

bool whole_file(const std::string &path, std::vector<uint8_t> *out) {
    uint64_t size = file_size(path);
    if (size < 1 || size > FILE_LIMIT) return false;
    std::vector<unsigned char> bytes;
    // The size read must equal the size asked for beforehand, so a file that changed in between or
    // was read short fails as a whole.
    if (!platform_file_read_all(path, &bytes) || bytes.size() != size) return false;
    out->assign(bytes.begin(), bytes.end());
    return true;
}

}  // namespace

bool hd_image_info(const std::string &path, int *width, int *height, int *comp) {
    // Only files the guard reads need to be read whole; the others are sized from their head.
    uint8_t head[2] = {};
    long got = read_head(path, head, sizeof head);
    if (got < 0) return false;
    // For files the guard does not read, stb_image can take the dimensions from the path without
    // the file being loaded whole.
    if (!stb_image_guard_reads(head, static_cast<size_t>(got))) return stbi_info(path.c_str(), width, height, comp) != 0;
    std::vector<uint8_t> file;
    return whole_file(path, &file) && stb_image_guard_refusal(file.data(), file.size()) == nullptr &&
           stbi_info_from_memory(file.data(), static_cast<int>(file.size()), width, height, comp) != 0;
}

// Always gives four channels, whatever the file stores. The caller owns the result and must
// release it with stbi_image_free; null means refused or undecodable.
uint8_t *hd_image_rgba(const std::vector<uint8_t> &file, int *width, int *height) {
    if (file.empty() || file.size() > INT_MAX || stb_image_guard_refusal(file.data(), file.size()) != nullptr)
        return nullptr;
    int comp = 0;
    return stbi_load_from_memory(file.data(), static_cast<int>(file.size()), width, height, &comp, 4);
}

namespace {

// Builds a patched texture by copying the base's whole blob and overwriting single blocks, so the
// patch owns its data and the base stays unchanged.
bool load_patch(HdAsset *a) {
    if (a->base_hash == 0 || a->base_hash == a->hash) return false;
    HdAsset *base = first_asset(a->base_hash, FORMAT_BC7);
    // The base must be a plain DDS asset, not another patch, so loading it through hd_asset_load
    // goes one step deep and cannot loop. Equal size and levels make the block indices mean the
    // same in both.
    if (base == nullptr || base == a || base->is_patch != 0 || base->width != a->width || base->height != a->height ||
        base->levels != a->levels || hd_asset_load(base) == 0)
        return false;
    std::vector<uint8_t> file;
    if (!whole_file(a->path, &file)) return false;
    uint32_t w = 0, h = 0, l = 0, records = 0;
    uint64_t base_hash = 0;
    // The header is parsed again because the file may have changed since the scan, and the sizes
    // hd_asset_find relied on must still hold.
    if (!hdp_parse(file.data(), file.size(), &w, &h, &l, &records, &base_hash) || w != a->width || h != a->height ||
        l != a->levels || file.size() < hdp_record_bytes(records))
        return false;
    a->blob = base->blob;
    a->data_size = base->data_size;
    a->data_offset = base->data_offset;
    // Blocks are numbered through the whole chain, level after level: 8x8 with 4 levels has 4 + 1
    // + 1 + 1 = 7, so indices 0 to 6 are valid.
    uint64_t blocks = hd_bc7_chain_bytes(w, h, l) / 16;
    for (uint32_t i = 0; i < records; ++i) {
        const uint8_t *rec = file.data() + 32 + 20 * static_cast<size_t>(i);
        uint32_t index = le32(rec);
        uint64_t at = a->data_offset + 16 * static_cast<uint64_t>(index);
        // A record pointing past the chain or the blob is skipped, and the others still apply.
        if (index < blocks && at + 16 <= a->blob.size()) std::memcpy(a->blob.data() + at, rec + 4, 16);
    }
    return true;
}

bool load_dds(HdAsset *a) {
    std::vector<uint8_t> file;
    if (!whole_file(a->path, &file)) return false;
    uint32_t w = 0, h = 0, l = 0, offset = 0;
    // The file must hold the complete chain after its header; bytes beyond it are allowed.
    if (!parse_dds(file.data(), std::min<size_t>(file.size(), 148), &w, &h, &l, &offset) || w != a->width ||
        h != a->height || l != a->levels || file.size() < offset + hd_bc7_chain_bytes(w, h, l))
        return false;
    // The blob keeps the header in front of the blocks, so readers have to start at data_offset,
    // and data_size counts the header too.
    a->data_offset = offset;
    a->data_size = static_cast<uint32_t>(file.size());
    a->blob = std::move(file);
    return true;
}

bool load_png(HdAsset *a) {
    int w = 0, h = 0;
    std::vector<uint8_t> file;
    stbi_uc *pixels = whole_file(a->path, &file) ? hd_image_rgba(file, &w, &h) : nullptr;
    if (pixels == nullptr) return false;
    bool ok = static_cast<uint32_t>(w) == a->width && static_cast<uint32_t>(h) == a->height;
    if (ok) a->rgba.assign(pixels, pixels + static_cast<size_t>(w) * h * 4);
    // stb's buffer is released on both outcomes, as rgba has its own copy by now.
    stbi_image_free(pixels);
    return ok;
}

// Prints one line per hash and at most REJECT_LIMIT in all, since the same texture may be looked
// up many times. It only reports; hd_asset_find refuses the asset itself.
void reject(uint64_t hash, const char *reason, uint32_t gw, uint32_t gh, const HdAsset &a) {
    for (uint32_t i = 0; i < s_hd.rejected_count; ++i)
        if (s_hd.rejected[i] == hash) return;
    if (s_hd.rejected_count >= REJECT_LIMIT) return;
    s_hd.rejected[s_hd.rejected_count++] = hash;
    std::fprintf(stderr, "[hd_tex] rejected %016llx %s (guest %ux%u, file %ux%u)\n",
                 static_cast<unsigned long long>(hash), reason, gw, gh, a.width, a.height);
}

// Blocks along one side of a level, rounded up: side 20 at level 1 is 10 texels, (10 + 3) >> 2 = 3
// blocks. Once the side has shrunk to one texel or less the answer is 1, where the plain formula
// could give 0; the level test also keeps the shift below 64.
uint64_t bc7_blocks_of(uint32_t side, uint32_t level) {
    if (level >= 32 || (1ull << level) >= side) return 1;
    return ((side >> level) + 3) >> 2;
}

}  // namespace

uint32_t hd_asset_scan() {
    if (s_hd.scanned) return static_cast<uint32_t>(s_hd.assets.size());
    s_hd.scanned = true;
    std::string folder = find_folder();
    if (folder.empty()) return 0;
    s_hd.folder = folder;
    std::vector<std::string> names;
    std::error_code ec;
    // A listing error ends the loop, and the names gathered so far are still used.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_directory(type_ec)) continue;
        names.push_back(it->path().filename().string());
    }
    // Directory order is not specified, so sorting decides which of two files with the same hash
    // wins.
    std::sort(names.begin(), names.end(), hd_name_less);
    uint32_t png = 0, dds = 0, hdp = 0, skipped = 0;
    // One pass per extension, so a PNG takes precedence over a DDS of the same hash, and a DDS
    // over an HDP, whatever their names.
    for (const char *ext : {"png", "dds", "hdp"}) {
        for (const std::string &name : names) {
            if (!hd_extension_is(name, ext)) continue;
            if (s_hd.assets.size() >= ASSET_LIMIT) break;
            std::string path = folder + "/" + name;
            uint64_t hash = 0;
            HdAsset a{};
            // Only files with a known extension get here, so other files in the folder do not
            // count as skipped; neither do duplicates.
            if (path.size() >= PATH_LIMIT || !hd_name_hash(name, &hash) || !scan_file(path, ext, hash, &a)) {
                skipped++;
                continue;
            }
            bool duplicate = false;
            for (const HdAsset &other : s_hd.assets) duplicate = duplicate || other.hash == hash;
            if (duplicate) {
                if (s_hd.duplicate_messages++ == 0)
                    std::fprintf(stderr, "[hd_tex] duplicate hash %016llx (%s); first file wins\n",
                                 static_cast<unsigned long long>(hash), name.c_str());
                continue;
            }
            if (a.format == FORMAT_RGBA8) png++;
            else if (a.is_patch != 0) hdp++;
            else dds++;
            s_hd.assets.push_back(std::move(a));
        }
    }
    if (!s_hd.assets.empty())
        std::fprintf(stderr, "[hd_tex] %u asset(s) in %s (%u PNG, %u BC7 DDS, %u HDP, %u skipped)\n",
                     static_cast<unsigned>(s_hd.assets.size()), folder.c_str(), png, dds, hdp, skipped);
    return static_cast<uint32_t>(s_hd.assets.size());
}

// Decided once and then kept. The result also selects the format hd_asset_find looks for: 2 means
// BC7, 1 means RGBA8, 0 means no replacement.
int hd_mode_get() {
    if (s_hd.mode >= 0) return s_hd.mode;
    std::string env = platform_env("PS3_HD_TEX");
    if (!env.empty()) {
        long n = std::strtol(env.c_str(), nullptr, 10);
        // Text that is not a number and negative values give 0, and 7 gives 2. Mode 0 skips the
        // scan, so the pack folder is not touched.
        s_hd.mode = n >= 2 ? 2 : n == 1 ? 1 : 0;
        uint32_t count = s_hd.mode != 0 ? hd_asset_scan() : 0;
        std::fprintf(stderr, "[hd_tex] mode=%d (PS3_HD_TEX), %u asset(s)\n", s_hd.mode, count);
        return s_hd.mode;
    }
    // Without the variable the pack decides: no assets leaves 0, and a single BC7 asset, patch or
    // DDS, is enough for 2.
    s_hd.mode = 0;
    if (hd_asset_scan() == 0) return 0;
    s_hd.mode = 1;
    for (const HdAsset &a : s_hd.assets)
        if (a.format == FORMAT_BC7) s_hd.mode = 2;
    std::fprintf(stderr, "[hd_tex] mode=%d (auto: pack present)\n", s_hd.mode);
    return s_hd.mode;
}

uint64_t hd_budget_bytes() {
    if (!s_hd.budget_read) {
        s_hd.budget_read = true;
        std::string env = platform_env("PS3_HD_TEX_BUDGET_MB");
        uint64_t mb = 1024;
        if (!env.empty()) {
            // Signed, so a negative value meets the floor rather than wrapping to no limit; the
            // budget in bytes saturates instead of wrapping.
            long long n = std::strtoll(env.c_str(), nullptr, 10);
            mb = static_cast<uint64_t>(std::clamp<long long>(n, 16, 1ll << 40));
        }
        // The ceiling of 2^40 MB becomes 2^60 bytes, so the shift fits in 64 bits. A setting of -5
        // is raised to 16 MB, or 16777216 bytes.
        s_hd.budget = mb << 20;
    }
    return s_hd.budget;
}

// Both outcomes stick: a loaded asset returns at once, and a failed one is not read from disk
// again until hd_shutdown drops the list.
int hd_asset_load(HdAsset *asset) {
    if (asset == nullptr) return 0;
    if (asset->loaded != 0) return 1;
    if (asset->failed != 0) return 0;
    bool ok = asset->is_patch != 0 ? load_patch(asset) : asset->format == FORMAT_BC7 ? load_dds(asset) : load_png(asset);
    if (!ok) {
        asset->failed = 1;
        asset->rgba.clear();
        asset->rgba.shrink_to_fit();
        asset->blob.clear();
        asset->blob.shrink_to_fit();
        return 0;
    }
    asset->loaded = 1;
    return 1;
}

// Returns 1 with out filled, or 0 with out untouched. The tests run from cheap to costly, so a
// file is read only once its scale and budget fit.
int hd_asset_find(uint64_t hash, uint32_t guest_width, uint32_t guest_height, int mode, uint64_t slot_bytes,
                  HdApply *out) {
    if (hash == 0 || mode == 0 || out == nullptr || guest_width == 0 || guest_height == 0) return 0;
    HdAsset *a = first_asset(hash, mode == 2 ? FORMAT_BC7 : FORMAT_RGBA8);
    if (a == nullptr) return 0;
    // Each side must be a whole multiple of the guest's: 1024x512 for a 256x128 guest passes,
    // while a width of 300 leaves a remainder of 44 and is refused.
    if (a->width < guest_width || a->height < guest_height || a->width % guest_width != 0 ||
        a->height % guest_height != 0) {
        reject(hash, "non-integer scale", guest_width, guest_height, *a);
        return 0;
    }
    uint32_t ratio = a->width / guest_width;
    // Both axes need the same ratio, at most 8: 512x512 for a 256x128 guest gives 2 and 4 and is
    // refused.
    if (ratio > 8 || ratio != a->height / guest_height) {
        reject(hash, "aspect changed", guest_width, guest_height, *a);
        return 0;
    }
    // Four bytes per texel times 4/3 for the mip chain makes 16/3: 1024x512 counts as 2796202
    // bytes.
    uint64_t bytes = a->format == FORMAT_BC7 ? hd_bc7_chain_bytes(a->width, a->height, a->levels)
                                             : static_cast<uint64_t>(a->width) * a->height * 16 / 3;
    // What the caller's slot already holds is taken off the total, so replacing a texture is not
    // charged twice. The test guards against an unsigned wrap when slot_bytes exceeds the total.
    uint64_t others = s_hd.total > slot_bytes ? s_hd.total - slot_bytes : 0;
    if (bytes + others > hd_budget_bytes()) {
        if (s_hd.budget_messages++ == 0)
            std::fprintf(stderr, "[hd_tex] budget of %llu MB exhausted; remaining assets stay at guest size\n",
                         static_cast<unsigned long long>(hd_budget_bytes() >> 20));
        return 0;
    }
    if (hd_asset_load(a) == 0) {
        reject(hash, "unreadable image", guest_width, guest_height, *a);
        return 0;
    }
    // One of rgba and asset is set and the other is null, which tells the caller which upload to
    // use. Both point into s_hd.assets and must not be used after hd_shutdown.
    out->rgba = a->rgba.empty() ? nullptr : a->rgba.data();
    out->asset = a->blob.empty() ? nullptr : a;
    out->width = a->width;
    out->height = a->height;
    out->levels = a->format == FORMAT_BC7 ? a->levels : hd_full_chain_count(a->width, a->height);
    out->bytes = bytes;
    out->format = a->format;
    return 1;
}

// footprints needs an entry for each of the levels, and rgba must be tightly packed, width * 4
// bytes a row.
void hd_rgba_upload(uint8_t *mapped, const uint8_t *rgba, uint32_t width, uint32_t height, uint32_t levels,
                    const GfxFootprint *footprints) {
    if (mapped == nullptr || rgba == nullptr || levels == 0) return;
    // Copied row by row because the mapped rows lie row_pitch apart, which can be more than the
    // packed row.
    for (uint32_t y = 0; y < height; ++y)
        std::memcpy(mapped + footprints[0].offset + static_cast<uint64_t>(y) * footprints[0].row_pitch,
                    rgba + static_cast<size_t>(y) * width * 4, static_cast<size_t>(width) * 4);
    if (levels < 2) return;
    // Level 1 is the largest level built here, so two buffers of its size serve all the later
    // ones.
    uint32_t w1 = std::max(width / 2, 1u), h1 = std::max(height / 2, 1u);
    std::vector<uint8_t> scratch[2];
    try {
        scratch[0].resize(static_cast<size_t>(w1) * h1 * 4);
        scratch[1].resize(static_cast<size_t>(w1) * h1 * 4);
    } catch (const std::bad_alloc &) {
        return;  // only level 0
    }
    const uint8_t *prev = rgba;
    uint32_t pw = width, ph = height;
    for (uint32_t l = 1; l < levels; ++l) {
        uint32_t w = std::max(pw / 2, 1u), h = std::max(ph / 2, 1u);
        // The buffers alternate, so a level is never written over the one it is read from: level 1
        // goes to scratch[1], level 2 reads that and fills scratch[0].
        uint8_t *cur = scratch[l & 1].data();
        for (uint32_t y = 0; y < h; ++y) {
            uint32_t y0 = 2 * y, y1 = std::min(2 * y + 1, ph - 1);
            y0 = std::min(y0, ph - 1);
            for (uint32_t x = 0; x < w; ++x) {
                // The clamps matter when a side is already 1: with pw = 1 both columns become 0
                // and the same texel counts twice, instead of a read past the row.
                uint32_t x0 = std::min(2 * x, pw - 1), x1 = std::min(2 * x + 1, pw - 1);
                for (uint32_t c = 0; c < 4; ++c) {
                    uint32_t sum = prev[(static_cast<size_t>(y0) * pw + x0) * 4 + c] +
                                   prev[(static_cast<size_t>(y0) * pw + x1) * 4 + c] +
                                   prev[(static_cast<size_t>(y1) * pw + x0) * 4 + c] +
                                   prev[(static_cast<size_t>(y1) * pw + x1) * 4 + c];
                    // Adding 2 rounds to nearest: 1, 2, 2, 2 sum to 7, and (7 + 2) >> 2 is 2,
                    // where plain division would give 1.
                    cur[(static_cast<size_t>(y) * w + x) * 4 + c] = static_cast<uint8_t>((sum + 2) >> 2);
                }
            }
        }
        for (uint32_t y = 0; y < h; ++y)
            std::memcpy(mapped + footprints[l].offset + static_cast<uint64_t>(y) * footprints[l].row_pitch,
                        cur + static_cast<size_t>(y) * w * 4, static_cast<size_t>(w) * 4);
        prev = cur;
        pw = w;
        ph = h;
    }
}

void hd_bc7_upload(uint8_t *mapped, const HdApply &apply, const GfxFootprint *footprints) {
    if (mapped == nullptr || apply.asset == nullptr) return;
    const std::vector<uint8_t> &blob = apply.asset->blob;
    uint64_t at = apply.asset->data_offset;
    for (uint32_t l = 0; l < apply.levels; ++l) {
        uint64_t bx = bc7_blocks_of(apply.width, l), by = bc7_blocks_of(apply.height, l);
        uint64_t row = 16 * bx;
        // Stops before a level the blob cannot fill completely; the levels copied before it
        // remain.
        if (at + row * by > blob.size()) return;
        for (uint64_t y = 0; y < by; ++y)
            std::memcpy(mapped + footprints[l].offset + y * footprints[l].row_pitch, blob.data() + at + y * row, row);
        // Levels follow each other without gaps in the blob: 16x8 has 4x2 blocks, so level 1
        // starts 128 bytes after level 0.
        at += row * by;
    }
}

// Writes the patch's blocks straight over an upload already in mapped memory. Only the record
// count is read from the header, so apply must describe the texture the patch belongs to.
int hdp_patch_upload(uint8_t *mapped, const HdApply &apply, const GfxFootprint *footprints, const uint8_t *patch,
                     size_t size) {
    if (mapped == nullptr || patch == nullptr || size < 32) return 0;
    uint32_t records = le32(patch + 28);
    if (size < hdp_record_bytes(records)) return 0;
    for (uint32_t i = 0; i < records; ++i) {
        const uint8_t *rec = patch + 32 + 20 * static_cast<size_t>(i);
        uint64_t index = le32(rec);
        uint64_t first = 0;
        for (uint32_t l = 0; l < apply.levels; ++l) {
            uint64_t bx = bc7_blocks_of(apply.width, l), by = bc7_blocks_of(apply.height, l);
            // Walks the levels until the chain-wide index falls inside one. For 16x16, index 18 is
            // past level 0's 16 blocks, so it is block 2 of level 1, which is 2 blocks wide: row
            // 1, column 0. An index beyond the last level writes nothing.
            if (index < first + bx * by) {
                uint64_t local = index - first;
                std::memcpy(mapped + footprints[l].offset + (local / bx) * footprints[l].row_pitch + (local % bx) * 16,
                            rec + 4, 16);
                break;
            }
            first += bx * by;
        }
    }
    return 1;
}

uint64_t hd_total_bytes() {
    return s_hd.total;
}

// Counts the decoded pixels and file blobs held in memory, not the charged total; a patch adds its
// own full copy of the base.
uint64_t hd_resident_bytes() {
    uint64_t n = 0;
    for (const HdAsset &a : s_hd.assets) n += a.rgba.size() + a.blob.size();
    return n;
}

void hd_charge(uint64_t old_bytes, uint64_t new_bytes) {
    // The old charge is removed with a floor of 0 before the new one is added, so a total of 100
    // with old 120 and new 30 becomes 30.
    s_hd.total = (s_hd.total > old_bytes ? s_hd.total - old_bytes : 0) + new_bytes;
}

const std::vector<HdAsset> &hd_assets() {
    return s_hd.assets;
}

const std::string &hd_pack_folder() {
    return s_hd.folder;
}

// Frees the assets, which invalidates every HdApply still pointing at them, and lets the next
// hd_asset_scan search again. The chosen mode and the budget are kept.
void hd_shutdown() {
    s_hd.assets.clear();
    s_hd.assets.shrink_to_fit();
    s_hd.scanned = false;
    s_hd.total = 0;
    s_hd.duplicate_messages = 0;
    s_hd.budget_messages = 0;
    // Resetting the count is enough, as reject does not look at entries beyond it.
    s_hd.rejected_count = 0;
    s_hd.folder.clear();
}

void hd_reset_for_tests() {
    hd_shutdown();
    // Together with budget_read this makes the next calls read the environment again.
    s_hd.mode = -1;
    s_hd.budget_read = false;
}
