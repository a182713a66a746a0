// The signature-guarded patches of the game's store and species tables, and the mod switch. Each
// patch compares byte signatures of the loaded executable and writes nothing unless all of them
// match, so another build or region of the game is left as it was. They run once on the main
// thread at start-up, before any guest code, and write through the host mapping.
#include "game/game_patches.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <strings.h>

namespace {

constexpr uint32_t STORE_TABLE = 0x624920;       // 20-byte records
constexpr uint32_t SPECIES_STATS = 0x5FAC70;     // 24-byte records; +9 the attribute flags
constexpr uint32_t SPECIES_BY_ATTR = 0x5FDD68;   // 24-byte records of six words

constexpr uint32_t store_record(uint32_t i) { return STORE_TABLE + 20 * i; }
constexpr uint32_t species_flags(uint32_t s) { return SPECIES_STATS + 9 + 24 * s; }
constexpr uint32_t species_words(uint32_t s) { return SPECIES_BY_ATTR + 24 * s; }

// Guest words are big-endian; building them from single bytes works for any host byte order and
// alignment.
uint32_t rd32(const uint8_t *base, uint32_t a) {
    const uint8_t *p = base + a;
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void wr32(uint8_t *base, uint32_t a, uint32_t v) {
    uint8_t *p = base + a;
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Does no bounds check of its own: callers test fits first, and && stops them before a read past
// length.
bool words_are(const uint8_t *base, uint32_t a, std::initializer_list<uint32_t> want) {
    for (uint32_t w : want) {
        if (rd32(base, a) != w) return false;
        a += 4;
    }
    return true;
}

// A store record, all 20 bytes: species, price, power, six offered flags, the u16 slot value.
bool store_record_is(const uint8_t *base, uint32_t i, uint32_t species, uint32_t price, uint32_t power,
                     const char *flags, uint16_t slot) {
    uint32_t a = store_record(i);
    if (!words_are(base, a, {species, price, power})) return false;
    for (int k = 0; k < 6; k++) {
        // Flags are given as text, attribute 0 leftmost, and must have six digits. With the digits
        // 0 and 1 used here, a stored byte of any other value fails the match.
        if (base[a + 12 + k] != static_cast<uint8_t>(flags[k] - '0')) return false;
    }
    return (base[a + 18] << 8 | base[a + 19]) == slot;
}

void set_flags(uint8_t *base, uint32_t a, const char *flags) {
    for (int k = 0; k < 6; k++) base[a + k] = static_cast<uint8_t>(flags[k] - '0');
}

// Zeroes the first five of a gate's seven words. The sixth, the address of its link, and the
// seventh stay as they are.
void clear_gate(uint8_t *base, uint32_t gate) {
    for (uint32_t k = 0; k < 5; k++) wr32(base, gate + 4 * k, 0);
}

void set_link(uint8_t *base, uint32_t link, uint32_t record) {
    wr32(base, link, record);
    wr32(base, link + 4, 0);
}

// end is exclusive. base is the host address of guest address 0, so guest addresses serve as
// offsets and compare directly with length.
bool fits(const uint8_t *base, uint64_t length, uint64_t end) { return base != nullptr && length >= end; }

}  // namespace

// Must run before store_patch_all_attributes: that one sets record 29's flags to 111111, while the
// signature here wants 111110. For the same reason a second run matches nothing and returns false.
// 0x681164 is the end of the highest range tested, the seven words at 0x681148.
bool store_patch_hidden_entries(uint8_t *base, uint64_t length) {
    bool match =
        fits(base, length, 0x681164) && store_record_is(base, 29, 50, 12000, 270, "111110", 12) &&
        store_record_is(base, 31, 56, 0, 230, "000000", 15) && store_record_is(base, 32, 58, 0, 250, "000000", 16) &&
        store_record_is(base, 33, 60, 5000, 250, "000000", 17) &&
        words_are(base, species_words(56), {655, 655, 655, 661, 655, 667}) &&
        words_are(base, 0x6810F4, {1, 1, 0xFFFFFFFF, 0, 0, 0x624C9C, 1}) &&
        words_are(base, 0x681110, {1, 1, 1, 0, 0, 0x624CA4, 1}) &&
        words_are(base, 0x681148, {1, 2, 0xFFFFFFFF, 0, 0, 0x624CB4, 1}) && words_are(base, 0x624C9C, {0, 3}) &&
        words_are(base, 0x624CA4, {0, 3}) && words_are(base, 0x624CB4, {0, 3});
    if (!match) {
        std::fprintf(stderr, "[store] hidden Quorlin store patch skipped (ELF signature mismatch)\n");
        return false;
    }
    base[store_record(29) + 12 + 5] = 1;
    // Offsets 4 and 16 are the second and fifth words, so the record becomes 655, 5391, 655, 661,
    // 5385, 667.
    wr32(base, species_words(56) + 4, 5391);
    wr32(base, species_words(56) + 16, 5385);
    wr32(base, store_record(31) + 4, 5000);
    set_flags(base, store_record(31) + 12, "011111");
    wr32(base, store_record(32) + 4, 5000);
    set_flags(base, store_record(32) + 12, "100101");
    set_flags(base, store_record(33) + 12, "110010");
    // Gates and links are paired by address: the gate at 0x6810F4 holds 0x624C9C, the link that is
    // set to record 31 below, and the other two follow in the same order.
    for (uint32_t gate : {0x6810F4u, 0x681110u, 0x681148u}) clear_gate(base, gate);
    set_link(base, 0x624C9C, 31);
    set_link(base, 0x624CA4, 32);
    set_link(base, 0x624CB4, 33);
    std::printf("[store] hidden Quorlin store patch applied (sp56 WA/EA/LI/DA/WI, sp58, sp60, sp50 WI)\n");
    return true;
}

// Tests species, price and power of the first and last records but no flags, so it still matches
// after store_patch_hidden_entries. 0x624C18 is the end of record 37: 0x624920 + 38 * 20.
bool store_patch_all_attributes(uint8_t *base, uint64_t length) {
    bool match = fits(base, length, 0x624C18) && words_are(base, store_record(0), {0, 20000, 340}) &&
                 words_are(base, store_record(37), {65, 100000, 470});
    if (!match) {
        std::fprintf(stderr, "[store] all-attribute Quorlin store patch skipped (ELF signature mismatch)\n");
        return false;
    }
    for (uint32_t i = 0; i < 38; i++) {
        uint32_t s = rd32(base, store_record(i));
        bool single = s == 6 || s == 7 || s == 8 || s == 72 || s == 81 || s == 82;
        set_flags(base, store_record(i) + 12, single ? "010000" : "111111");
        // Species above 65 are left to the next loop, which covers 70 to 82 whether or not a store
        // record names them.
        if (s <= 65) {
            const char *f = s == 6 ? "011010" : s == 7 ? "010100" : s == 8 ? "110000" : "111111";
            set_flags(base, species_flags(s), f);
        }
    }
    // 72, 81 and 82 take the same flags as 6, 7 and 8, the species whose words SOURCES copies to
    // them.
    for (uint32_t s = 70; s <= 82; s++) {
        const char *f = s == 72 ? "011010" : s == 81 ? "010100" : s == 82 ? "110000" : "111111";
        set_flags(base, species_flags(s), f);
    }
    // This copy has a signature of its own: when it fails, the flag changes above stay and just
    // the copy is skipped. Sources are at most 14 and targets at least 70, so no source row is
    // overwritten before it is used.
    if (rd32(base, species_words(70)) == 817 && rd32(base, species_words(75)) == 859) {
        constexpr uint32_t SOURCES[13] = {0, 4, 6, 9, 11, 13, 1, 5, 10, 12, 14, 7, 8};
        for (uint32_t k = 0; k < 13; k++) std::memcpy(base + species_words(70 + k), base + species_words(SOURCES[k]), 24);
    }
    std::printf("[store] all-attribute Quorlin store patch applied (38/38 base slots enabled for all 6 attributes)\n");
    return true;
}

// Works on record 38, one past the records store_patch_all_attributes rewrites, and on species 66,
// which neither other patch changes, so it can run before or after them.
bool sollux_store_stats_patch(uint8_t *base, uint64_t length) {
    bool match = fits(base, length, 0x681180);
    if (match) {
        for (uint32_t k = 0; k < 24 && match; k++) match = base[0x5FB2A0 + k] == 0;
    }
    match = match && words_are(base, species_words(66), {811, 811, 811, 811, 811, 811}) &&
            (base[0x603D0A] << 8 | base[0x603D0B]) == 0x1573 && store_record_is(base, 38, 60, 0, 250, "000000", 17) &&
            words_are(base, 0x681164, {1, 2, 1, 0, 0, 0x624CBC, 1}) && words_are(base, 0x624CBC, {0, 3});
    if (!match) {
        std::fprintf(stderr, "[sollux] store/stats patch skipped (ELF signature mismatch)\n");
        return false;
    }
    static const uint8_t STATS66[24] = {0x00, 0x00, 0x01, 0xD6, 0x28, 0x28, 0x28, 0x1E, 0x28, 0x00, 0x00, 0x00,
                                        0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00};
    // 0x5FB2A0 is the stats record of species 66, 0x5FAC70 + 24 * 66, found to be all zero above.
    std::memcpy(base + 0x5FB2A0, STATS66, sizeof STATS66);
    uint32_t r = store_record(38);
    wr32(base, r, 66);
    wr32(base, r + 4, 500);
    wr32(base, r + 8, 470);
    set_flags(base, r + 12, "000010");
    base[r + 18] = 0;
    base[r + 19] = 38;
    clear_gate(base, 0x681164);
    set_link(base, 0x624CBC, 38);
    std::printf("[sollux] store/stats patch applied (sp=66 DA, slot 38, 500 BP, 470G)\n");
    return true;
}

bool sollux_mod_enabled() {
    const char *v = std::getenv("PS3_MOD_SOLLUX");
    // Unset, empty, or too long for the 1024-byte buffer it is read into: on.
    if (v == nullptr || v[0] == '\0' || strnlen(v, 1024) > 1023) return true;
    // Case is ignored, so "Off" turns the mod off; a word outside this list, such as "disabled",
    // leaves it on.
    for (const char *off : {"0", "no", "off", "false"}) {
        if (strcasecmp(v, off) == 0) return false;
    }
    return true;
}
