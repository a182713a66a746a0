// The pure text functions of the HTTP library. Output is assembled on the host and written to the
// guest once it is known to fit, so a refused call leaves the guest's buffer as it was (Base64
// decoding excepted: it reports the bytes it placed before running out of room).
#include "online/cell_http_util.h"

#include "online/net_guest.h"

#include <cstring>
#include <string>

namespace {

// The three failure codes of these functions: a null or out-of-range address, output that does not
// fit, and a Base64 group lacking its first two characters. The public functions return 0 on
// success and pass failures through rc.
constexpr uint32_t UTIL_INVALID = 0x80711001u;
constexpr uint32_t UTIL_NO_ROOM = 0x80711003u;
constexpr uint32_t UTIL_BAD_BASE64 = 0x80711004u;

// The longest guest text read as one input.
constexpr uint64_t TEXT_MAX = 1u << 20;

const char k_hex[] = "0123456789ABCDEF";
const char k_base64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

uint64_t rc(uint32_t code) {
    return net_r3(code);
}

// Explicit ranges keep the test independent of the C locale, which isalnum would not be. A space
// or '/' falls outside the set, so it is escaped as %20 or %2F, in form encoding too.
bool unreserved(uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Returns 0 to 15, or -1 when c is no hex digit. Both letter cases are read, though escape_into
// writes upper case only.
int hex_value(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

int base64_value(uint8_t c) {
    // strchr also matches the string's terminating NUL, so without the zero test a 0 byte would
    // decode as 64. '=' is not in the table and gives -1 like any other foreign character.
    const char *p = c != 0 ? std::strchr(k_base64, c) : nullptr;
    return p != nullptr ? static_cast<int>(p - k_base64) : -1;
}

// Percent-escapes in into *out while it fits in size; false at the first byte that does not.
bool escape_into(const uint8_t *in, uint64_t len, uint64_t size, std::string *out) {
    // The limit applies to the whole of *out, including what it held on entry, which lets form
    // encoding share one limit between name and value. No room is kept for a NUL: "a b" becomes
    // "a%20b" and fits a size of 5 exactly. On false, *out holds a partial result that the callers
    // discard.
    for (uint64_t i = 0; i < len; i++) {
        uint8_t c = in[i];
        if (unreserved(c)) {
            if (out->size() >= size) return false;
            out->push_back(static_cast<char>(c));
        } else {
            if (out->size() + 3 > size) return false;
            out->push_back('%');
            out->push_back(k_hex[c >> 4]);
            out->push_back(k_hex[c & 15]);
        }
    }
    return true;
}

// A text field of the guest's URI record: at most field - 1 characters.
std::string record_text(uint32_t record, uint32_t offset, uint32_t field) {
    std::string s;
    // Stopping one short of the field's width keeps an unterminated field from running on into the
    // next one.
    net_text(record + offset, field - 1, &s);
    return s;
}

void put_field(uint8_t *rec, uint32_t offset, uint32_t field, const std::string &text) {
    // Text that is too long is cut without an error: a 16-byte field keeps 15 characters. The NUL
    // is not written here but comes from the record having been zeroed, so a field must be filled
    // only once.
    size_t n = text.size() < field - 1 ? text.size() : field - 1;
    std::memcpy(rec + offset, text.data(), n);
}

bool length_out_ok(uint32_t a) {
    // A zero address means the caller does not want the length, so it passes here and store_length
    // skips it.
    return a == 0 || net_range(a, 4);
}

void store_length(uint32_t a, uint64_t n) {
    if (a != 0) guest_store32(a, n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(n));
}

}  // namespace

#define ARGS uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t, uint64_t, uint64_t

uint64_t cellHttpUtilParseUri_hle(ARGS) {
    (void)r5, (void)r6, (void)r7;
    uint32_t record = net_lo32(r3), text_addr = net_lo32(r4);
    if (record == 0 || text_addr == 0 || !net_range(record, HTTP_URI_RECORD_SIZE) || vm_base == nullptr)
        return rc(UTIL_INVALID);
    std::string text;
    net_text(text_addr, TEXT_MAX, &text);
    uint8_t rec[HTTP_URI_RECORD_SIZE] = {};

    std::string scheme, rest = text;
    size_t sep = text.find("://");
    // Without "://" the scheme stays empty and the text is read from the authority on.
    if (sep != std::string::npos) {
        scheme = text.substr(0, sep);
        rest = text.substr(sep + 3);
    }
    put_field(rec, HTTP_URI_SCHEME, 16, scheme);

    size_t slash = rest.find('/'), at = rest.find('@');
    // An '@' behind the first slash belongs to a later part, as in "h/a@b", and must not split off
    // a user.
    if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
        size_t colon = rest.find(':');
        // The colon must come before the '@'; in "u@h:80" it introduces the port, so the user is u
        // and no password is stored.
        if (colon != std::string::npos && colon < at) {
            put_field(rec, HTTP_URI_USER, 64, rest.substr(0, colon));
            put_field(rec, HTTP_URI_PASSWORD, 64, rest.substr(colon + 1, at - colon - 1));
        } else {
            put_field(rec, HTTP_URI_USER, 64, rest.substr(0, at));
        }
        rest = rest.substr(at + 1);
    }

    size_t end = rest.find_first_of("/?#");
    if (end == std::string::npos) end = rest.size();
    std::string authority = rest.substr(0, end);
    uint32_t port;
    size_t colon = authority.rfind(':');
    if (colon != std::string::npos) {
        put_field(rec, HTTP_URI_HOST, 256, authority.substr(0, colon));
        // Each digit multiplies by ten and adds: "80" goes 0, 8, 80. A colon with nothing after it
        // leaves 0.
        port = 0;
        // Digits as they come, unchecked, as the firmware reads them.
        for (size_t i = colon + 1; i < authority.size(); i++)
            port = port * 10u + static_cast<uint32_t>(static_cast<uint8_t>(authority[i])) - 48u;
    } else {
        put_field(rec, HTTP_URI_HOST, 256, authority);
        // The comparison is exact, so any other scheme, or none, gets 0, which
        // cellHttpUtilBuildUri_hle takes as no port to print.
        port = scheme == "https" ? 443u : scheme == "http" ? 80u : 0u;
    }
    rest = rest.substr(end);

    if (!rest.empty() && rest[0] == '/') {
        size_t stop = rest.find_first_of("?#");
        if (stop == std::string::npos) stop = rest.size();
        put_field(rec, HTTP_URI_PATH, 1024, rest.substr(0, stop));
        rest = rest.substr(stop);
    } else {
        put_field(rec, HTTP_URI_PATH, 1024, "/");
    }
    if (!rest.empty() && rest[0] == '?') {
        size_t stop = rest.find('#');
        if (stop == std::string::npos) stop = rest.size();
        // The '?' is dropped here, as the '#' is below; building a URI puts both back.
        put_field(rec, HTTP_URI_QUERY, 1024, rest.substr(1, stop - 1));
        rest = rest.substr(stop);
    }
    if (!rest.empty() && rest[0] == '#') put_field(rec, HTTP_URI_FRAGMENT, 256, rest.substr(1));
    // Most significant byte first, the guest's byte order: 8080 is stored as 00 00 1F 90.
    rec[HTTP_URI_PORT] = static_cast<uint8_t>(port >> 24);
    rec[HTTP_URI_PORT + 1] = static_cast<uint8_t>(port >> 16);
    rec[HTTP_URI_PORT + 2] = static_cast<uint8_t>(port >> 8);
    rec[HTTP_URI_PORT + 3] = static_cast<uint8_t>(port);
    // The whole record goes out at once, so parts absent from the text overwrite old guest data
    // with zeros.
    net_write_bytes(record, rec, sizeof rec);
    return 0;
}

// Joins the record's parts back into a URI. The user and password fields are not read, so
// credentials are left out of the result.
uint64_t cellHttpUtilBuildUri_hle(ARGS) {
    uint32_t out = net_lo32(r3), size = net_lo32(r4), record = net_lo32(r5), len_out = net_lo32(r6);
    (void)r7;
    if (out == 0 || record == 0 || !net_range(out, size) || !net_range(record, HTTP_URI_RECORD_SIZE) ||
        !length_out_ok(len_out))
        return rc(UTIL_INVALID);
    std::string scheme = record_text(record, HTTP_URI_SCHEME, 16);
    std::string host = record_text(record, HTTP_URI_HOST, 256);
    std::string path = record_text(record, HTTP_URI_PATH, 1024);
    std::string query = record_text(record, HTTP_URI_QUERY, 1024);
    std::string fragment = record_text(record, HTTP_URI_FRAGMENT, 256);
    uint32_t port = vm_peek32(record + HTTP_URI_PORT);
    if (scheme.empty()) scheme = "http";
    std::string uri = scheme + "://" + host;
    // A port equal to the default is omitted: https with 443 prints none, while http with 8080
    // prints ":8080".
    uint32_t default_port = scheme == "https" ? 443u : 80u;
    // Appended piece by piece: GCC 12 at -O3 reports a false overlap (-Wrestrict) for ":" + string.
    if (port != 0 && port != default_port) {
        uri += ':';
        uri += std::to_string(port);
    }
    uri += path.empty() ? "/" : path;
    if (!query.empty()) uri += "?" + query;
    if (!fragment.empty()) uri += "#" + fragment;
    if (uri.size() + 1 > size) {
        // Nothing is written; the length tells the size the text and its NUL need.
        store_length(len_out, uri.size() + 1);
        return rc(UTIL_NO_ROOM);
    }
    net_write_bytes(out, uri.c_str(), uri.size() + 1);
    store_length(len_out, uri.size());
    return 0;
}

uint64_t cellHttpUtilEscapeUri_hle(ARGS) {
    uint32_t out = net_lo32(r3), size = net_lo32(r4), in = net_lo32(r5), in_len = net_lo32(r6),
             len_out = net_lo32(r7);
    if (out == 0 || in == 0 || !net_range(out, size) || !net_range(in, in_len) || !length_out_ok(len_out))
        return rc(UTIL_INVALID);
    std::string s;
    // The input is counted, not NUL-terminated, so a zero byte inside it is escaped as %00.
    if (!escape_into(vm_base + in, in_len, size, &s)) return rc(UTIL_NO_ROOM);
    net_write_bytes(out, s.data(), s.size());
    // The NUL is added only when a byte is left over. One space with a size of 3 yields "%20"
    // unterminated, so the caller must go by the length.
    if (s.size() < size) net_write_bytes(out + static_cast<uint32_t>(s.size()), "", 1);
    store_length(len_out, s.size());
    return 0;
}

// With out null the text is only measured: size is ignored and the decoded length goes to len_out,
// which is then required. No NUL is appended to the output, and '+' stays '+'.
uint64_t cellHttpUtilUnescapeUri_hle(ARGS) {
    uint32_t out = net_lo32(r3), size = net_lo32(r4), in = net_lo32(r5), len_out = net_lo32(r6);
    (void)r7;
    if (in == 0 || (out == 0 && len_out == 0) || vm_base == nullptr || (out != 0 && !net_range(out, size)) ||
        !length_out_ok(len_out))
        return rc(UTIL_INVALID);
    std::string text, s;
    net_text(in, TEXT_MAX, &text);
    for (size_t i = 0; i < text.size(); i++) {
        uint8_t c = static_cast<uint8_t>(text[i]);
        // Both digits must exist and be valid; otherwise the '%' is copied as it stands, so "%4"
        // and "%zz" come through unchanged. "%41" gives 4 * 16 + 1 = 65, 'A'.
        if (c == '%' && i + 2 < text.size() && hex_value(static_cast<uint8_t>(text[i + 1])) >= 0 &&
            hex_value(static_cast<uint8_t>(text[i + 2])) >= 0) {
            c = static_cast<uint8_t>(hex_value(static_cast<uint8_t>(text[i + 1])) * 16 +
                                     hex_value(static_cast<uint8_t>(text[i + 2])));
            // Skips the two digits; the loop's own step passes the '%'.
            i += 2;
        }
        if (out != 0 && s.size() == size) return rc(UTIL_NO_ROOM);
        s.push_back(static_cast<char>(c));
    }
    if (out != 0) net_write_bytes(out, s.data(), s.size());
    store_length(len_out, s.size());
    return 0;
}

// Writes a single name=value pair, both sides escaped, with no '&' around it.
uint64_t cellHttpUtilFormUrlEncode_hle(ARGS) {
    uint32_t out = net_lo32(r3), size = net_lo32(r4), name = net_lo32(r5), value = net_lo32(r6),
             len_out = net_lo32(r7);
    if (out == 0 || name == 0 || value == 0 || vm_base == nullptr || !net_range(out, size) ||
        !length_out_ok(len_out))
        return rc(UTIL_INVALID);
    std::string name_text, value_text, s;
    net_text(name, TEXT_MAX, &name_text);
    net_text(value, TEXT_MAX, &value_text);
    if (!escape_into(reinterpret_cast<const uint8_t *>(name_text.data()), name_text.size(), size, &s))
        return rc(UTIL_NO_ROOM);
    // The '=' needs a byte of its own; an escaped name that fills size exactly is refused here.
    if (s.size() >= size) return rc(UTIL_NO_ROOM);
    s.push_back('=');
    if (!escape_into(reinterpret_cast<const uint8_t *>(value_text.data()), value_text.size(), size, &s))
        return rc(UTIL_NO_ROOM);
    net_write_bytes(out, s.data(), s.size());
    if (s.size() < size) net_write_bytes(out + static_cast<uint32_t>(s.size()), "", 1);
    store_length(len_out, s.size());
    return 0;
}

uint64_t cellHttpUtilBase64Encode_hle(ARGS) {
    uint32_t out = net_lo32(r3), size = net_lo32(r4), in = net_lo32(r5), in_len = net_lo32(r6),
             len_out = net_lo32(r7);
    if (out == 0 || in == 0 || !net_range(out, size) || !net_range(in, in_len) || !length_out_ok(len_out))
        return rc(UTIL_INVALID);
    // Rounds up to whole groups of three: 1 byte gives 4 characters, 4 bytes give 8. The 64-bit
    // sum keeps a length near 2^32 from wrapping.
    uint64_t chars = 4 * ((static_cast<uint64_t>(in_len) + 2) / 3);
    // Equality is refused too, because the NUL needs one more byte: 4 characters require a size of
    // 5.
    if (chars >= size) return rc(UTIL_NO_ROOM);
    const uint8_t *p = vm_base + in;
    std::string s;
    s.reserve(chars + 1);
    for (uint64_t i = 0; i < in_len; i += 3) {
        uint32_t left = static_cast<uint32_t>(in_len - i);
        // Up to three bytes are packed from the top of 24 bits, then cut into four 6-bit indexes.
        // The single byte 0x4D gives indexes 19 and 16 and two pads: "TQ==".
        uint32_t v = static_cast<uint32_t>(p[i]) << 16;
        if (left > 1) v |= static_cast<uint32_t>(p[i + 1]) << 8;
        if (left > 2) v |= p[i + 2];
        s.push_back(k_base64[(v >> 18) & 63]);
        s.push_back(k_base64[(v >> 12) & 63]);
        s.push_back(left > 1 ? k_base64[(v >> 6) & 63] : '=');
        s.push_back(left > 2 ? k_base64[v & 63] : '=');
    }
    net_write_bytes(out, s.c_str(), s.size() + 1);
    store_length(len_out, s.size());
    return 0;
}

uint64_t cellHttpUtilBase64Decode_hle(ARGS) {
    uint32_t out = net_lo32(r3), size = net_lo32(r4), in = net_lo32(r5), in_len = net_lo32(r6),
             len_out = net_lo32(r7);
    if (out == 0 || in == 0 || !net_range(out, size) || !net_range(in, in_len) || !length_out_ok(len_out))
        return rc(UTIL_INVALID);
    const uint8_t *p = vm_base + in;
    std::string s;
    uint32_t result = 0;
    for (uint64_t g = 0; g < in_len && result == 0; g += 4) {
        int v[4];
        // Positions past the end count as -1, just like '=', so unpadded "TQ" decodes the same as
        // "TQ==".
        for (int k = 0; k < 4; k++) v[k] = g + k < in_len ? base64_value(p[g + k]) : -1;
        // The first output byte takes bits from both of these characters, so neither may be
        // missing.
        if (v[0] < 0 || v[1] < 0) {
            result = UTIL_BAD_BASE64;
            break;
        }
        uint32_t bits = static_cast<uint32_t>(v[0]) << 18 | static_cast<uint32_t>(v[1]) << 12 |
                        static_cast<uint32_t>(v[2] < 0 ? 0 : v[2]) << 6 | static_cast<uint32_t>(v[3] < 0 ? 0 : v[3]);
        uint8_t bytes[3] = {static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 8),
                            static_cast<uint8_t>(bits)};
        // The third and fourth characters decide whether the second and third bytes exist. "TQ=="
        // has neither, so only 0x4D is kept.
        bool present[3] = {true, v[2] >= 0, v[3] >= 0};
        for (int k = 0; k < 3; k++) {
            if (!present[k]) continue;
            // A byte that does not fit is refused, never dropped.
            if (s.size() >= size) {
                // The break leaves only the inner loop; the outer one ends because result is no
                // longer 0.
                result = UTIL_NO_ROOM;
                break;
            }
            s.push_back(static_cast<char>(bytes[k]));
        }
    }
    // Runs on failure as well, so the guest gets the bytes decoded so far and their count
    // alongside the error. No NUL is added.
    net_write_bytes(out, s.data(), s.size());
    store_length(len_out, s.size());
    return result != 0 ? rc(result) : 0;
}

#undef ARGS
