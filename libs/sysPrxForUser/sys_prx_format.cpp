// Guest formatting for _sys_printf, _sys_sprintf and _sys_snprintf.
//
// The guest's format text never reaches the host formatter. Each conversion is parsed here and
// re-expressed as a host format we build ourselves, with a C type chosen from the guest's length
// modifiers and the 64-bit argument slot: only d i u o x X c s p e f g E F G a A and %% are
// formatted, %n prints nothing (and uses up its slot, so later arguments stay where the caller put
// them), any other conversion is copied as text and takes no slot (glibc's way with an unknown
// conversion; the caller passed nothing for it). '*' takes its value from the next slot; widths and
// precisions are capped at 4096; conversions past the slots the caller passed format 0 (numbers),
// nothing (%c) or an empty text (%s), never reading beyond the slots. %s texts are read within the
// guest window.
#include "libs/sysPrxForUser/sys_prx.h"
#include "libs/sysPrxForUser/sys_prx_internal.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr uint32_t SCRATCH_SIZE = 1024;          // one conversion's output; longer is cut
constexpr int64_t FIELD_MAX = 4096;              // cap of widths, precisions and %s scans
constexpr int SPEC_MAX = 37;                     // spec characters collected after '%'
constexpr const char *SPEC_CHARS = "-+ #0123456789.*lhLqjzt";
constexpr uint64_t PRINTF_CAPACITY = 2048;
constexpr uint64_t SPRINTF_CAPACITY = 0x10000;

struct FormatSlots {
    const uint64_t *v;
    uint32_t count;
    uint32_t next;
};

bool take_slot(FormatSlots *s, uint64_t *out) {
    if (s->next >= s->count) {
        *out = 0;
        return false;
    }
    *out = s->v[s->next++];
    return true;
}

// What the collected spec characters say, read in C's order (flags, width, precision, length);
// characters out of that order are dropped.
struct ConvSpec {
    char flags[8];
    bool has_width;
    int64_t width;
    bool has_prec;
    int64_t prec;
    bool wide;  // "ll" or 'q' among the characters: the full 64-bit slot
    int h_count;
};

int64_t clamp_field(int64_t v) { return v > FIELD_MAX ? FIELD_MAX : v; }

void parse_spec(const char *spec, int len, FormatSlots *slots, ConvSpec *cs) {
    std::memset(cs, 0, sizeof *cs);
    int nflags = 0;
    bool left = false;
    enum { FLAGS, WIDTH, PREC, LENGTH } phase = FLAGS;
    bool width_digits = false, prec_digits = false, prec_star = false;
    for (int i = 0; i < len; ++i) {
        char c = spec[i];
        if (c == 'l' || c == 'h' || c == 'L' || c == 'q' || c == 'j' || c == 'z' || c == 't') {
            if (c == 'h') cs->h_count++;
            if (c == 'q' || (c == 'l' && i + 1 < len && spec[i + 1] == 'l')) cs->wide = true;
            phase = LENGTH;
            continue;
        }
        if (phase == FLAGS && std::strchr("-+ #0", c) != nullptr) {
            if (c == '-') left = true;
            if (std::strchr(cs->flags, c) == nullptr && nflags < 5) cs->flags[nflags++] = c;
            continue;
        }
        if (c == '.' && phase <= WIDTH) {
            phase = PREC;
            cs->has_prec = true;
            continue;
        }
        if (c == '*' && phase <= WIDTH && !width_digits && !cs->has_width) {
            uint64_t v = 0;
            take_slot(slots, &v);
            int64_t w = static_cast<int32_t>(static_cast<uint32_t>(v));
            if (w < 0) {  // C: a negative '*' width is the '-' flag and its magnitude
                left = true;
                w = -w;
            }
            cs->has_width = true;
            cs->width = clamp_field(w);
            phase = WIDTH;
            continue;
        }
        if (c == '*' && phase == PREC && !prec_digits && !prec_star) {
            uint64_t v = 0;
            take_slot(slots, &v);
            int64_t p = static_cast<int32_t>(static_cast<uint32_t>(v));
            if (p < 0) cs->has_prec = false;  // C: a negative precision is taken as none
            else cs->prec = clamp_field(p);
            prec_star = true;
            continue;
        }
        if (c >= '0' && c <= '9' && (phase == FLAGS || (phase == WIDTH && width_digits))) {
            cs->has_width = true;
            width_digits = true;
            cs->width = clamp_field(cs->width * 10 + (c - '0'));
            phase = WIDTH;
            continue;
        }
        if (c >= '0' && c <= '9' && phase == PREC && !prec_star) {
            prec_digits = true;
            cs->prec = clamp_field(cs->prec * 10 + (c - '0'));
            continue;
        }
        // Anything else is out of place; drop it.
    }
    if (left && std::strchr(cs->flags, '-') == nullptr && nflags < 5) cs->flags[nflags++] = '-';
}

// Builds "%<flags><width>.<prec><length><conv>" keeping only the flags that conv defines.
void build_host_format(char *out, size_t size, const ConvSpec &cs, const char *allowed_flags,
                       bool use_prec, const char *length, char conv) {
    char flags[8];
    int n = 0;
    for (const char *f = cs.flags; *f != '\0'; ++f)
        if (std::strchr(allowed_flags, *f) != nullptr) flags[n++] = *f;
    flags[n] = '\0';
    char width[24] = "";
    char prec[24] = "";
    if (cs.has_width) std::snprintf(width, sizeof width, "%lld", static_cast<long long>(cs.width));
    if (use_prec && cs.has_prec) std::snprintf(prec, sizeof prec, ".%lld", static_cast<long long>(cs.prec));
    std::snprintf(out, size, "%%%s%s%s%s%c", flags, width, prec, length, conv);
}

// Output of one conversion into scratch; answers the length placed there.
uint32_t scratch_length(int r) {
    if (r < 0) return 0;
    return static_cast<uint32_t>(r) < SCRATCH_SIZE ? static_cast<uint32_t>(r) : SCRATCH_SIZE - 1;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

uint32_t format_integer(char *scratch, const ConvSpec &cs, char conv, uint64_t v) {
    char fmt[64];
    bool is_signed = conv == 'd' || conv == 'i';
    const char *allowed = is_signed ? "-+ 0" : (conv == 'u' ? "-0" : "-#0");
    build_host_format(fmt, sizeof fmt, cs, allowed, true, "ll", conv);
    if (is_signed) {
        long long s;
        if (cs.wide) s = static_cast<int64_t>(v);
        else if (cs.h_count >= 2) s = static_cast<int8_t>(v);
        else if (cs.h_count == 1) s = static_cast<int16_t>(v);
        else s = static_cast<int32_t>(v);
        return scratch_length(std::snprintf(scratch, SCRATCH_SIZE, fmt, s));
    }
    unsigned long long u;
    if (cs.wide) u = v;
    else if (cs.h_count >= 2) u = static_cast<uint8_t>(v);
    else if (cs.h_count == 1) u = static_cast<uint16_t>(v);
    else u = static_cast<uint32_t>(v);
    return scratch_length(std::snprintf(scratch, SCRATCH_SIZE, fmt, u));
}

uint32_t format_double(char *scratch, const ConvSpec &cs, char conv, uint64_t v) {
    char fmt[64];
    build_host_format(fmt, sizeof fmt, cs, "-+ #0", true, "", conv);
    double d;
    std::memcpy(&d, &v, sizeof d);
    return scratch_length(std::snprintf(scratch, SCRATCH_SIZE, fmt, d));
}

uint32_t format_char(char *scratch, const ConvSpec &cs, uint64_t v) {
    char fmt[64];
    build_host_format(fmt, sizeof fmt, cs, "-", false, "", 'c');
    int c = static_cast<uint8_t>(v);
    return scratch_length(std::snprintf(scratch, SCRATCH_SIZE, fmt, c));
}

// text/len: host bytes, not necessarily terminated; the precision printed is len.
uint32_t format_text(char *scratch, const ConvSpec &cs, const char *text, uint64_t len) {
    char fmt[64];
    ConvSpec bounded = cs;
    bounded.has_prec = true;
    bounded.prec = static_cast<int64_t>(len);
    build_host_format(fmt, sizeof fmt, bounded, "-", true, "", 's');
    return scratch_length(std::snprintf(scratch, SCRATCH_SIZE, fmt, text));
}

#pragma GCC diagnostic pop

// The text of a %s argument: "(null)" for 0 (or no guest memory), else the guest bytes up to the
// terminator, the precision, FIELD_MAX or the window end, whichever comes first.
uint32_t format_guest_text(char *scratch, const ConvSpec &cs, uint32_t a) {
    static const char null_text[] = "(null)";
    uint64_t max = cs.has_prec ? static_cast<uint64_t>(cs.prec) : static_cast<uint64_t>(FIELD_MAX);
    if (!sysprx_addr_ok(a)) {
        uint64_t len = sizeof null_text - 1;
        return format_text(scratch, cs, null_text, len < max ? len : max);
    }
    uint64_t len = sysprx_text_length(a, max, nullptr);
    return format_text(scratch, cs, reinterpret_cast<const char *>(vm_base + a), len);
}

}  // namespace

uint64_t sysprx_format(uint32_t fmt, const uint64_t *slot_values, uint32_t slot_count, uint64_t n,
                       std::string *out) {
    out->clear();
    if (n == 0 || !sysprx_addr_ok(fmt)) return 0;
    const uint8_t *f = vm_base + fmt;
    // The format ends at its NUL, the window's end or a page the host may not read.
    uint64_t limit = sysprx_text_length(fmt, sysprx_window_left(fmt), nullptr);
    FormatSlots slots{slot_values, slot_count, 0};
    char scratch[SCRATCH_SIZE];
    uint64_t i = 0;
    while (i < limit && f[i] != 0 && out->size() + 1 < n) {
        char c = static_cast<char>(f[i++]);
        if (c != '%') {
            out->push_back(c);
            continue;
        }
        char spec[SPEC_MAX + 1];
        int spec_len = 0;
        while (i < limit && spec_len < SPEC_MAX && f[i] != 0 &&
               std::strchr(SPEC_CHARS, static_cast<char>(f[i])) != nullptr)
            spec[spec_len++] = static_cast<char>(f[i++]);
        if (i >= limit || f[i] == 0) break;  // the text ended inside the conversion
        char conv = static_cast<char>(f[i++]);

        uint32_t produced = 0;
        ConvSpec cs;
        uint64_t v = 0;
        switch (conv) {
        case '%':
            scratch[0] = '%';
            produced = 1;
            break;
        case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
            parse_spec(spec, spec_len, &slots, &cs);
            take_slot(&slots, &v);
            produced = format_integer(scratch, cs, conv, v);
            break;
        case 'e': case 'f': case 'g': case 'E': case 'F': case 'G': case 'a': case 'A':
            parse_spec(spec, spec_len, &slots, &cs);
            take_slot(&slots, &v);
            produced = format_double(scratch, cs, conv, v);
            break;
        case 'c':
            parse_spec(spec, spec_len, &slots, &cs);
            if (take_slot(&slots, &v)) produced = format_char(scratch, cs, v);
            break;
        case 's':
            parse_spec(spec, spec_len, &slots, &cs);
            if (take_slot(&slots, &v)) produced = format_guest_text(scratch, cs, hle_lo32(v));
            else produced = format_text(scratch, cs, "", 0);
            break;
        case 'p':
            parse_spec(spec, spec_len, &slots, &cs);  // only for the slots a '*' takes
            take_slot(&slots, &v);
            produced = scratch_length(std::snprintf(scratch, SCRATCH_SIZE, "0x%08X", hle_lo32(v)));
            break;
        case 'n':
            parse_spec(spec, spec_len, &slots, &cs);
            take_slot(&slots, &v);  // never written through
            break;
        default: {
            // Not a conversion we format: the text as written, no slot taken.
            std::memcpy(scratch + 1, spec, static_cast<size_t>(spec_len));
            scratch[0] = '%';
            scratch[spec_len + 1] = conv;
            produced = static_cast<uint32_t>(spec_len) + 2;
            break;
        }
        }
        uint64_t room = n - 1 - out->size();
        out->append(scratch, produced < room ? produced : room);
    }
    return out->size();
}

uint64_t _sys_printf(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8,
                     uint64_t r9, uint64_t r10) {
    const uint64_t slots[] = {r4, r5, r6, r7, r8, r9, r10};
    std::string text;
    uint64_t placed = sysprx_format(hle_lo32(r3), slots, 7, PRINTF_CAPACITY, &text);
    std::printf("[PS3] %s", text.c_str());
    return placed;
}

namespace {

// Formats into the guest buffer at dst holding n bytes (cut at the window end). A zero
// destination writes nothing and answers 0: no characters were placed.
uint64_t format_to_guest(uint32_t dst, uint64_t n, uint32_t fmt, const uint64_t *slots, uint32_t count) {
    if (!sysprx_addr_ok(dst)) return 0;
    uint64_t room = sysprx_window_left(dst);
    if (n > room) n = room;
    std::string text;
    uint64_t placed = sysprx_format(fmt, slots, count, n, &text);
    // A destination reaching a page the host may not touch is refused like one leaving the window.
    if (!vm_range_ok(dst, placed + 1)) return 0;
    vm_bulk_write(dst, placed + 1, [&](uint8_t *p) { std::memcpy(p, text.c_str(), placed + 1); });
    return placed;
}

}  // namespace

uint64_t _sys_sprintf(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8,
                      uint64_t r9, uint64_t r10) {
    const uint64_t slots[] = {r5, r6, r7, r8, r9, r10};
    return format_to_guest(hle_lo32(r3), SPRINTF_CAPACITY, hle_lo32(r4), slots, 6);
}

uint64_t _sys_snprintf(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8,
                       uint64_t r9, uint64_t r10) {
    const uint64_t slots[] = {r6, r7, r8, r9, r10};
    uint32_t size = hle_lo32(r4);
    // A size of 0 still gets its terminating zero, as the firmware writes one.
    return format_to_guest(hle_lo32(r3), size == 0 ? 1 : size, hle_lo32(r5), slots, 5);
}

uint64_t _sys_trap_process(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                           uint64_t) {
    uint32_t text = hle_lo32(r3);
    if (!sysprx_addr_ok(text)) {
        std::printf("[PS3] %s", "(trap)\n");
        return 0;
    }
    std::string line = "[PS3] ";
    line.append(reinterpret_cast<const char *>(vm_base + text),
                sysprx_text_length(text, SYSPRX_WINDOW_END, nullptr));
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
}
