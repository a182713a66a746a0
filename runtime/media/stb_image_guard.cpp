// The JPEG walk is stb_image's: the same reads from memory (0 past the end), the same marker rules
// before the frame header (bytes between segments skipped) and after it (none skipped), each
// segment consumed as stb_image consumes it. Where stb_image would give up, the walk stops and has
// no objection: the file fails there anyway. Entropy-coded data is passed over to the next marker
// that is neither a stuffed byte nor a restart marker; stb_image resumes there too, or gives up
// first. Where stb_image would read on past a damaged segment, the walk reads on as well, so
// every table stb_image could build is seen.
#include "runtime/media/stb_image_guard.h"

namespace {

constexpr uint32_t MARKER_NONE = 0xFF;
constexpr uint32_t SOI = 0xD8, EOI = 0xD9, SOS = 0xDA, DNL = 0xDC, DQT = 0xDB, DHT = 0xC4, DRI = 0xDD;

struct JpegWalk {
    const uint8_t *p;
    size_t len;
    size_t at;
    uint32_t cached = MARKER_NONE;  // a marker found inside entropy-coded data
    bool dc_table[4] = {};          // Huffman tables defined so far
    bool ac_table[4] = {};
    bool progressive = false;       // of the frame header
    uint32_t comps = 0;
    uint8_t comp_id[4] = {};
};

uint32_t get8(JpegWalk &w) {
    return w.at < w.len ? w.p[w.at++] : 0;
}

uint32_t get16(JpegWalk &w) {
    const uint32_t hi = get8(w);
    return hi << 8 | get8(w);
}

bool at_eof(const JpegWalk &w) {
    return w.at >= w.len;
}

void skip(JpegWalk &w, long n) {
    if (n < 0 || static_cast<size_t>(n) > w.len - w.at) {
        w.at = w.len;
        return;
    }
    w.at += static_cast<size_t>(n);
}

uint32_t get_marker(JpegWalk &w) {
    if (w.cached != MARKER_NONE) {
        const uint32_t m = w.cached;
        w.cached = MARKER_NONE;
        return m;
    }
    uint32_t x = get8(w);
    if (x != 0xFF) return MARKER_NONE;
    while (x == 0xFF) x = get8(w);
    return x;
}

bool is_sof(uint32_t m) {
    return m == 0xC0 || m == 0xC1 || m == 0xC2;
}

// The outcome of one segment: stb_image goes on, gives up, or would do harm.
enum Step { GO_ON, GIVES_UP, HARM };

Step huffman_tables(JpegWalk &w, const char **reason) {
    long left = static_cast<long>(get16(w)) - 2;
    while (left > 0) {
        const uint32_t q = get8(w);
        const uint32_t tc = q >> 4, th = q & 15;
        if (tc > 1 || th > 3) return GIVES_UP;
        uint32_t n = 0;
        for (int i = 0; i < 16; ++i) n += get8(w);
        // The count stb_image's table builder writes its code sizes for, into 257 entries.
        if (n > 256) {
            *reason = "bad DHT header";
            return HARM;
        }
        (tc == 0 ? w.dc_table : w.ac_table)[th] = true;
        for (uint32_t i = 0; i < n; ++i) get8(w);
        left -= 17 + static_cast<long>(n);
    }
    return left == 0 ? GO_ON : GIVES_UP;
}

Step quant_tables(JpegWalk &w) {
    long left = static_cast<long>(get16(w)) - 2;
    while (left > 0) {
        const uint32_t q = get8(w);
        const uint32_t precision = q >> 4, t = q & 15;
        if (precision > 1 || t > 3) return GIVES_UP;
        skip(w, precision != 0 ? 128 : 64);
        left -= precision != 0 ? 129 : 65;
    }
    return left == 0 ? GO_ON : GIVES_UP;
}

// A marker segment other than a frame or scan header, as stb_image's marker step reads it.
Step marker_segment(JpegWalk &w, uint32_t m, const char **reason) {
    if (m == DRI) {
        if (get16(w) != 4) return GIVES_UP;
        get16(w);
        return GO_ON;
    }
    if (m == DQT) return quant_tables(w);
    if (m == DHT) return huffman_tables(w, reason);
    if ((m >= 0xE0 && m <= 0xEF) || m == 0xFE) {
        const long n = static_cast<long>(get16(w));
        if (n < 2) return GIVES_UP;
        skip(w, n - 2);
        return GO_ON;
    }
    return GIVES_UP;
}

Step frame_header(JpegWalk &w) {
    const uint32_t lf = get16(w);
    if (lf < 11) return GIVES_UP;
    get8(w);
    get16(w);
    get16(w);
    const uint32_t c = get8(w);
    if ((c != 1 && c != 3 && c != 4) || lf != 8 + 3 * c) return GIVES_UP;
    w.comps = c;
    for (uint32_t i = 0; i < c; ++i) {
        w.comp_id[i] = static_cast<uint8_t>(get8(w));
        get8(w);
        if (get8(w) > 3) return GIVES_UP;
    }
    return GO_ON;
}

// A scan header, as stb_image checks it before decoding the scan; and every Huffman table the
// scan's decoding reads must have been defined, since stb_image decodes with whatever an undefined
// table's memory holds and its code search then reads past the table.
Step scan_header(JpegWalk &w, const char **reason) {
    const uint32_t ls = get16(w);
    const uint32_t n = get8(w);
    if (n < 1 || n > 4 || n > w.comps || ls != 6 + 2 * n) return GIVES_UP;
    uint32_t hd[4] = {}, ha[4] = {};
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t id = get8(w), q = get8(w);
        uint32_t k = 0;
        while (k < w.comps && w.comp_id[k] != id) ++k;
        hd[i] = q >> 4;
        ha[i] = q & 15;
        if (k == w.comps || hd[i] > 3 || ha[i] > 3) return GIVES_UP;
    }
    const uint32_t spec_start = get8(w);
    get8(w);
    const uint32_t succ_high = get8(w) >> 4;
    // Baseline scans read both tables; progressive ones the DC table in a first DC scan and the AC
    // table in an AC scan, none in a DC refinement.
    const bool dc = !w.progressive || (spec_start == 0 && succ_high == 0);
    const bool ac = !w.progressive || spec_start != 0;
    for (uint32_t i = 0; i < n; ++i) {
        if ((dc && !w.dc_table[hd[i]]) || (ac && !w.ac_table[ha[i]])) {
            *reason = "undefined Huffman table";
            return HARM;
        }
    }
    return GO_ON;
}

// Past entropy-coded data to the next marker that ends it.
void pass_entropy_data(JpegWalk &w) {
    while (w.at < w.len) {
        if (w.p[w.at++] != 0xFF) continue;
        while (w.at < w.len && w.p[w.at] == 0xFF) ++w.at;
        if (w.at >= w.len) return;
        const uint32_t b = w.p[w.at++];
        if (b == 0 || (b >= 0xD0 && b <= 0xD7)) continue;
        w.cached = b;
        return;
    }
}

const char *jpeg_refusal(const uint8_t *bytes, size_t len) {
    JpegWalk w{bytes, len, 0};
    const char *reason = nullptr;
    if (get_marker(w) != SOI) return nullptr;  // not a JPEG to stb_image
    // Up to the frame header, bytes between segments are skipped.
    uint32_t m = get_marker(w);
    while (!is_sof(m)) {
        const Step s = marker_segment(w, m, &reason);
        if (s != GO_ON) return s == HARM ? reason : nullptr;
        m = get_marker(w);
        while (m == MARKER_NONE) {
            if (at_eof(w)) return nullptr;
            m = get_marker(w);
        }
    }
    w.progressive = m == 0xC2;
    if (frame_header(w) != GO_ON) return nullptr;
    for (m = get_marker(w); m != EOI; m = get_marker(w)) {
        Step s;
        if (m == SOS) {
            s = scan_header(w, &reason);
            if (s == GO_ON) pass_entropy_data(w);
        } else if (m == DNL) {
            get16(w);
            get16(w);
            s = GO_ON;
        } else {
            s = marker_segment(w, m, &reason);
        }
        if (s != GO_ON) return s == HARM ? reason : nullptr;
    }
    return nullptr;
}

// PNM: stb_image reads the 16-bit kind (a maximum value above 255) but converts its channels as
// bytes, then narrows the result as 16-bit samples, reading twice what it allocated. Its header is
// read as stb_image reads it: white space and comments, then width, height and maximum value.
const char *pnm_refusal(const uint8_t *bytes, size_t len) {
    if (len < 2 || bytes[0] != 'P' || (bytes[1] != '5' && bytes[1] != '6')) return nullptr;
    JpegWalk w{bytes, len, 2};
    auto space = [](uint32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    uint32_t c = get8(w);
    auto skip_white = [&] {
        for (;;) {
            while (!at_eof(w) && space(c)) c = get8(w);
            if (at_eof(w) || c != '#') break;
            while (!at_eof(w) && c != '\n' && c != '\r') c = get8(w);
        }
    };
    auto integer = [&] {
        uint32_t v = 0;  // stb_image's int arithmetic, wrapping where it would overflow
        while (!at_eof(w) && c >= '0' && c <= '9') {
            v = v * 10 + (c - '0');
            c = get8(w);
        }
        return static_cast<int32_t>(v);
    };
    skip_white();
    integer();
    skip_white();
    integer();
    skip_white();
    const int32_t max_value = integer();
    return max_value > 255 && max_value <= 65535 ? "16-bit PNM" : nullptr;
}

}  // namespace

const char *stb_image_guard_refusal(const uint8_t *bytes, size_t len) {
    if (bytes == nullptr) return nullptr;
    if (const char *r = jpeg_refusal(bytes, len)) return r;
    return pnm_refusal(bytes, len);
}

bool stb_image_guard_reads(const uint8_t *head, size_t n) {
    if (head == nullptr || n == 0) return false;
    // stb_image takes a file for a JPEG from its first byte 0xFF on, and for a PNM from "P5" or "P6".
    return head[0] == 0xFF || (n >= 2 && head[0] == 'P' && (head[1] == '5' || head[1] == '6'));
}
