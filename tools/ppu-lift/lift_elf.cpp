// The lifter's view of the executable: section contents, the function symbols and, through the
// ELFv1 .opd descriptors they point at, every function's code start and TOC.
#include "tools/ppu-lift/ppu_lift.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

namespace {

// Turns the bytes of an ELF file into a LiftImage: lift_image_load reads the file and hands it to
// lift_image_parse, which checks the header, copies the sections, gathers symbols and then builds
// functions from .opd. Code reached by bl without a descriptor is added next, and lift_image_index
// sorts the list and sets where each function ends. The lookup functions work on the finished
// image; those that take addresses search its sections, and lift_image_function_at relies on the
// sorted order. Failures return false with a message in err.
constexpr uint16_t ELF_EM_PPC64 = 21;
constexpr uint32_t ELF_SHT_SYMTAB = 2;
constexpr uint8_t ELF_STT_OBJECT = 1;
constexpr uint8_t ELF_STT_FUNC = 2;
constexpr size_t ELF_OPD_ENTRY = 24;

uint16_t be16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t be32(const uint8_t *p) {
    // The casts come before the shifts because a byte promotes to signed int, where shifting a
    // value of 0x80 or more by 24 would overflow.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint64_t be64(const uint8_t *p) {
    return static_cast<uint64_t>(be32(p)) << 32 | be32(p + 4);
}

// [off, off + len) lies inside a buffer of size n (no overflow in the test).
bool in_file(uint64_t off, uint64_t len, size_t n) {
    return off <= n && len <= n - off;
}

// An index past the table gives an empty name, and a string without a terminator stops at the
// table's end. The caller must pass a table range that lies inside the file, since just the index
// is tested here.
std::string cstr_at(const std::vector<uint8_t> &file, uint64_t table_off, uint64_t table_size,
                    uint32_t index) {
    if (index >= table_size) return std::string();
    const char *s = reinterpret_cast<const char *>(file.data() + table_off + index);
    size_t max = static_cast<size_t>(table_size - index);
    return std::string(s, strnlen(s, max));
}

std::string hex32(uint64_t v) {
    char text[16];
    // Keeps the low 32 bits, so a larger address prints shortened: 0x100000010 shows as
    // 0x00000010.
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(v));
    return text;
}

}  // namespace

// Code that is called but has no descriptor: the linker's register save and restore routines
// (_savegpr0_N and friends, which GCC calls at -Os). A function symbol on code becomes a function
// of its own only when some bl targets it; other such symbols (GCC's foo.cold parts, reached by
// plain branches) stay part of the function that branches there.
static void add_called_code_symbols(LiftImage *img, const std::map<uint64_t, std::string> &code_names) {
    std::map<uint64_t, bool> entries;
    for (const LiftFunction &f : img->functions) entries[f.entry] = true;
    for (const LiftSection &sec : img->sections) {
        if (!(sec.flags & LIFT_SHF_EXECINSTR) || sec.type == LIFT_SHT_NOBITS) continue;
        for (uint64_t off = 0; off + 4 <= sec.bytes.size(); off += 4) {
            uint32_t w = be32(sec.bytes.data() + off);
            // The top six bits hold the opcode, 18 for an unconditional branch, and the lowest bit
            // is set when the branch stores a return address.
            if ((w >> 26) != 18 || (w & 1) == 0) continue;  // bl / bla
            uint32_t li = w & 0x03FFFFFCu;
            // Sign-extends the 26-bit displacement so backward calls work through 32-bit
            // wraparound. For 0x4BFFFFF1 at 0x10200, the mask leaves 0x03FFFFF0, extension gives
            // 0xFFFFFFF0 (-16), and the target is 0x101F0.
            if (li & 0x02000000u) li |= 0xFC000000u;
            uint64_t target = (w & 2) ? li : static_cast<uint32_t>(sec.addr + off + li);
            auto it = code_names.find(target);
            if (it == code_names.end() || entries.count(target)) continue;
            // Recorded at once so that a second bl to the same target does not add the function
            // again.
            entries[target] = true;
            img->functions.push_back(LiftFunction{static_cast<uint32_t>(target), 0, 0, it->second, false});
        }
    }
}

void lift_image_index(LiftImage *img) {
    std::vector<LiftFunction> &fns = img->functions;
    // The sort is stable so that, among equal entries, the one added first survives. Descriptor
    // functions are added before called code symbols, and so keep their TOC.
    std::stable_sort(fns.begin(), fns.end(),
                     [](const LiftFunction &a, const LiftFunction &b) { return a.entry < b.entry; });
    size_t kept = 0;
    for (size_t i = 0; i < fns.size(); i++) {
        if (kept > 0 && fns[kept - 1].entry == fns[i].entry) {
            // A dropped duplicate still lends its name when the kept function has none.
            if (fns[kept - 1].name.empty()) fns[kept - 1].name = fns[i].name;
            continue;
        }
        fns[kept++] = fns[i];
    }
    fns.resize(kept);
    for (size_t i = 0; i < fns.size(); i++) {
        const LiftSection *sec = lift_image_section_at(img, fns[i].entry);
        // A function runs to the next entry or to the end of its section, whichever comes first.
        // With entries 0x100 and 0x140 in a section covering 0x100 to 0x200, the ends are 0x140
        // and 0x200. An entry outside the sections gets an empty range.
        uint64_t end = sec ? sec->addr + sec->size : fns[i].entry;
        if (i + 1 < fns.size() && fns[i + 1].entry < end) end = fns[i + 1].entry;
        fns[i].end = static_cast<uint32_t>(end);
        fns[i].is_import = sec && sec->name == ".vx_import";
    }
}

const LiftSection *lift_image_section_at(const LiftImage *img, uint64_t addr) {
    for (const LiftSection &s : img->sections) {
        // Comparing the distance from the start, rather than addr with s.addr + s.size, avoids
        // overflow. The returned pointer refers into img->sections and is invalid once that vector
        // reallocates.
        if ((s.flags & LIFT_SHF_ALLOC) && addr >= s.addr && addr - s.addr < s.size) return &s;
    }
    return nullptr;
}

bool lift_image_is_code(const LiftImage *img, uint64_t addr) {
    const LiftSection *s = lift_image_section_at(img, addr);
    return s && (s->flags & LIFT_SHF_EXECINSTR) && s->type != LIFT_SHT_NOBITS;
}

// Fails for zero-fill sections, which have no stored bytes, and for a read that crosses the
// section's end, even if another section follows directly. dst is untouched on failure.
static bool read_bytes(const LiftImage *img, uint64_t addr, uint8_t *dst, size_t n) {
    const LiftSection *s = lift_image_section_at(img, addr);
    if (!s || s->type == LIFT_SHT_NOBITS) return false;
    uint64_t off = addr - s->addr;
    if (!in_file(off, n, s->bytes.size())) return false;
    std::memcpy(dst, s->bytes.data() + off, n);
    return true;
}

bool lift_image_read32(const LiftImage *img, uint64_t addr, uint32_t *out) {
    uint8_t b[4];
    if (!read_bytes(img, addr, b, sizeof b)) return false;
    *out = be32(b);
    return true;
}

bool lift_image_read64(const LiftImage *img, uint64_t addr, uint64_t *out) {
    uint8_t b[8];
    if (!read_bytes(img, addr, b, sizeof b)) return false;
    *out = be64(b);
    return true;
}

// Lower-bound search for an exact entry; an address inside a function's body gives -1. It needs
// the order made by lift_image_index, and the index it returns goes stale if the functions are
// sorted again or removed.
int lift_image_function_at(const LiftImage *img, uint64_t addr) {
    const std::vector<LiftFunction> &fns = img->functions;
    size_t lo = 0, hi = fns.size();
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (fns[mid].entry < addr)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < fns.size() && fns[lo].entry == addr ? static_cast<int>(lo) : -1;
}

// Returns the first match in symbol table order, so duplicate names resolve to the earliest. For a
// function with a descriptor, the value is normally the descriptor's address, not its code.
bool lift_image_symbol(const LiftImage *img, const char *name, uint64_t *value) {
    for (const LiftSymbol &s : img->symbols) {
        if (s.name == name) {
            *value = s.value;
            return true;
        }
    }
    return false;
}

bool lift_image_parse(const std::vector<uint8_t> &file, LiftImage *img, std::string *err) {
    *img = LiftImage();
    const uint8_t *f = file.data();
    // The size test comes first because the header is 64 bytes and the fixed-offset reads below
    // depend on it.
    if (file.size() < 64 || std::memcmp(f, "\x7F" "ELF", 4) != 0 || f[4] != 2 || f[5] != 2) {
        *err = "not a 64-bit big-endian ELF";
        return false;
    }
    if (be16(f + 18) != ELF_EM_PPC64) {
        *err = "not a PowerPC 64 executable";
        return false;
    }
    if ((be32(f + 48) & 3) == 2) {
        *err = "ELFv2 executable (the lifter reads ELFv1 function descriptors)";
        return false;
    }
    uint64_t shoff = be64(f + 40);
    uint16_t shentsize = be16(f + 58);
    uint16_t shnum = be16(f + 60);
    uint16_t shstrndx = be16(f + 62);
    if (shnum == 0 || shentsize < 64 || !in_file(shoff, static_cast<uint64_t>(shnum) * shentsize,
                                                 file.size())) {
        *err = "no usable section headers (the lifter needs an unstripped executable)";
        return false;
    }

    struct RawSection {
        uint32_t name, type, link;
        uint64_t flags, addr, offset, size, entsize;
    };
    std::vector<RawSection> raw(shnum);
    for (uint16_t i = 0; i < shnum; i++) {
        const uint8_t *h = f + shoff + static_cast<uint64_t>(i) * shentsize;
        raw[i] = RawSection{be32(h), be32(h + 4), be32(h + 40), be64(h + 8),
                            be64(h + 16), be64(h + 24), be64(h + 32), be64(h + 56)};
        // Zero-fill sections are exempt because they take no space in the file. For the others,
        // this check is what allows the later copies and symbol reads to use offset and size
        // directly.
        if (raw[i].type != LIFT_SHT_NOBITS && !in_file(raw[i].offset, raw[i].size, file.size())) {
            *err = "section " + std::to_string(i) + " lies outside the file";
            return false;
        }
    }
    if (shstrndx >= shnum) {
        *err = "no section name table";
        return false;
    }
    const RawSection &names = raw[shstrndx];

    int opd = -1, symtab = -1;
    for (uint16_t i = 0; i < shnum; i++) {
        LiftSection s;
        s.name = cstr_at(file, names.offset, names.size, raw[i].name);
        s.addr = raw[i].addr;
        s.size = raw[i].size;
        s.flags = raw[i].flags;
        s.type = raw[i].type;
        // Other sections keep their size but have empty bytes, so code that walks contents must
        // use bytes.size().
        if (raw[i].type != LIFT_SHT_NOBITS && (raw[i].flags & LIFT_SHF_ALLOC))
            s.bytes.assign(f + raw[i].offset, f + raw[i].offset + raw[i].size);
        if (s.name == ".opd") opd = static_cast<int>(img->sections.size());
        if (raw[i].type == ELF_SHT_SYMTAB && symtab < 0) symtab = i;
        img->sections.push_back(std::move(s));
    }
    if (symtab < 0) {
        *err = "no symbol table (the lifter needs an unstripped executable)";
        return false;
    }
    if (opd < 0) {
        *err = "no .opd section (not an ELFv1 executable)";
        return false;
    }
    // This reference stays valid because no section is added to the image after this point.
    const LiftSection &opd_sec = img->sections[opd];

    // Descriptors: every 24-byte .opd entry whose code word points at code, named by the function
    // symbols that point at it.
    std::map<uint64_t, std::string> opd_names;
    std::map<uint64_t, std::string> code_names;  // function symbols on code itself (no descriptor)
    const RawSection &st = raw[symtab];
    if (st.link >= shnum) {
        *err = "symbol table without a string table";
        return false;
    }
    const RawSection &strtab = raw[st.link];
    for (uint64_t off = 0; off + 24 <= st.size; off += 24) {
        const uint8_t *sym = f + st.offset + off;
        uint8_t type = sym[4] & 0xF;
        if (type != ELF_STT_FUNC && type != ELF_STT_OBJECT) continue;
        LiftSymbol s{cstr_at(file, strtab.offset, strtab.size, be32(sym)), be64(sym + 8), type};
        // The first symbol at an address supplies the name; later aliases are still stored in
        // img->symbols.
        if (type == ELF_STT_FUNC && s.value >= opd_sec.addr && s.value - opd_sec.addr < opd_sec.size &&
            !opd_names.count(s.value))
            opd_names[s.value] = s.name;
        if (type == ELF_STT_FUNC && lift_image_is_code(img, s.value) && !code_names.count(s.value))
            code_names[s.value] = s.name;
        img->symbols.push_back(std::move(s));
    }

    std::map<uint64_t, uint64_t> tocs;  // TOC value -> an entry using it (for the message)
    std::vector<uint64_t> descs;
    for (uint64_t off = 0; off + ELF_OPD_ENTRY <= opd_sec.bytes.size(); off += ELF_OPD_ENTRY)
        descs.push_back(opd_sec.addr + off);
    // Adds named descriptors that the 24-byte steps miss. A symbol at offset 40 is added because
    // 40 % 24 is 16, while one at 48 is already in the list.
    for (auto &named : opd_names)
        if ((named.first - opd_sec.addr) % ELF_OPD_ENTRY != 0) descs.push_back(named.first);
    for (uint64_t desc : descs) {
        uint64_t off = desc - opd_sec.addr;
        // Sixteen bytes cover the code address and the TOC, the two words read here. Entries from
        // the regular steps always pass, so a failing one has a name for the message.
        if (!in_file(off, 16, opd_sec.bytes.size())) {
            *err = "descriptor of " + opd_names[desc] + " at " + hex32(desc) + " runs past .opd";
            return false;
        }
        uint64_t entry = be64(opd_sec.bytes.data() + off);
        uint64_t toc = be64(opd_sec.bytes.data() + off + 8);
        if (!lift_image_is_code(img, entry)) {
            // A bad code address is an error when a symbol vouches for the descriptor; an unnamed
            // slot may simply not be one and is skipped.
            if (opd_names.count(desc)) {
                *err = "descriptor of " + opd_names[desc] + " at " + hex32(desc) +
                       " points outside the code (" + hex32(entry) + ")";
                return false;
            }
            continue;
        }
        // Instructions are four bytes and aligned, and LiftFunction stores the entry in 32 bits.
        if ((entry & 3) != 0 || entry > 0xFFFFFFFFu) {
            *err = "descriptor at " + hex32(desc) + " has an unusable code address";
            return false;
        }
        LiftFunction fn{};
        fn.entry = static_cast<uint32_t>(entry);
        fn.toc = toc;
        auto it = opd_names.find(desc);
        if (it != opd_names.end()) fn.name = it->second;
        img->functions.push_back(fn);
        if (toc != 0 && !tocs.count(toc)) tocs[toc] = entry;
    }
    // Must follow the descriptor loop, so that known entries are not added twice, and precede
    // indexing, so that the new entries also bound their neighbours.
    add_called_code_symbols(img, code_names);
    lift_image_index(img);
    if (img->functions.empty()) {
        *err = "no functions found in .opd";
        return false;
    }
    // The image carries a single TOC value, so differing nonzero ones are refused. The map is
    // ordered, and the message names the two lowest.
    if (tocs.size() > 1) {
        auto a = tocs.begin(), b = std::next(a);
        *err = "functions use more than one TOC (" + hex32(a->first) + " at " + hex32(a->second) +
               ", " + hex32(b->first) + " at " + hex32(b->second) + ")";
        return false;
    }
    img->toc = tocs.empty() ? 0 : tocs.begin()->first;
    return true;
}

bool lift_image_load(const std::string &path, LiftImage *img, std::string *err) {
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (!fp) {
        *err = "cannot open " + path;
        return false;
    }
    std::vector<uint8_t> file;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, fp)) > 0) file.insert(file.end(), chunk, chunk + n);
    // Read before fclose, because fread returns 0 both at end of file and on an error, and the
    // stream's error flag tells them apart.
    bool failed = std::ferror(fp) != 0;
    std::fclose(fp);
    if (failed) {
        *err = "cannot read " + path;
        return false;
    }
    if (!lift_image_parse(file, img, err)) {
        *err = path + ": " + *err;
        return false;
    }
    return true;
}
