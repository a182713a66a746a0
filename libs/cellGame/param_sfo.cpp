// PARAM.SFO reader and writer (see param_sfo.h). The save reader also accepts the older plain-text
// form ("TITLE=..." lines) that early saves were stored in.
#include "libs/cellGame/param_sfo.h"

#include "platform/platform_file.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The top byte is widened to unsigned before its shift, because a byte of 0x80 or more shifted
// left 24 as an int would run into the sign bit.
uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16)) | static_cast<uint32_t>(p[3]) << 24;
}

// Stores only the low 16 bits of v, low byte first. put32 relies on this cut: 0x00000101 is
// written as 01 01 00 00.
void put16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t *p, uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

// Copies the text of a 0x0204 value: up to its first NUL inside data_len, at most limit bytes,
// then a NUL. Caller checked that the value lies inside the bytes.
void copy_text(const uint8_t *data, const ParamSfoRecord &r, char *dst, size_t limit) {
    // data_at is 64-bit and absolute, so the value is addressed from the start of the file bytes,
    // not from the data table.
    const char *src = reinterpret_cast<const char *>(data + r.data_at);
    size_t n = strnlen(src, r.data_len);
    if (n > limit) n = limit;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// limit leaves out the NUL, so dst must hold limit + 1 bytes; callers pass 127 for a 128-byte
// field.
void copy_line_value(const char *v, size_t len, char *dst, size_t limit) {
    size_t n = std::min(len, limit);
    std::memcpy(dst, v, n);
    dst[n] = '\0';
}

// Goes line by line and fills only the fields whose prefix it meets; unknown lines are passed over
// and a repeated key overwrites the earlier value. The caller has zeroed *out, so absent keys stay
// empty.
void parse_text_form(const uint8_t *data, size_t size, SaveParamInfo *out) {
    const char *p = reinterpret_cast<const char *>(data);
    const char *end = p + size;
    while (p < end) {
        const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        // The last line may lack its newline; it then runs to the end of the bytes.
        const char *line_end = nl != nullptr ? nl : end;
        size_t len = static_cast<size_t>(line_end - p);
        while (len > 0 && p[len - 1] == '\r') --len;
        // Answers the prefix length, which is also where the value starts, or 0 for no match. The
        // match is anchored at the line start, so "SUB_TITLE=" is never taken for "TITLE=".
        auto is = [&](const char *prefix) {
            size_t n = std::strlen(prefix);
            return len >= n && std::memcmp(p, prefix, n) == 0 ? n : static_cast<size_t>(0);
        };
        size_t n;
        if ((n = is("TITLE=")) != 0) {
            copy_line_value(p + n, len - n, out->title, 127);
        } else if ((n = is("SUB_TITLE=")) != 0) {
            copy_line_value(p + n, len - n, out->sub_title, 127);
        } else if ((n = is("DETAIL=")) != 0) {
            copy_line_value(p + n, len - n, out->detail, 1023);
        } else if ((n = is("ATTRIBUTE=")) != 0) {
            // The file bytes have no NUL after the number, so the digits are copied out and
            // terminated before strtoul sees them.
            char digits[32];
            copy_line_value(p + n, len - n, digits, sizeof digits - 1);
            out->attribute = static_cast<uint32_t>(std::strtoul(digits, nullptr, 10));
        } else if ((n = is("LIST_PARAM=")) != 0) {
            copy_line_value(p + n, len - n, out->list_param, 7);
        }
        p = line_end + 1;
    }
}

// max_len is the whole slot: it is written to the index, moves the data offset on, and for text
// includes the NUL, so a 128-byte slot holds 127 characters.
struct SaveEntrySpec {
    const char *key;
    uint16_t format;
    uint32_t max_len;
};

// The save file's entries in key order, each with its slot size in the data table.
constexpr SaveEntrySpec SAVE_ENTRIES[] = {
    {"ACCOUNT_ID", PARAM_SFO_FMT_RAW, 16},           {"ATTRIBUTE", PARAM_SFO_FMT_INT32, 4},
    {"CATEGORY", PARAM_SFO_FMT_UTF8, 4},             {"DETAIL", PARAM_SFO_FMT_UTF8, 1024},
    {"PARAMS", PARAM_SFO_FMT_RAW, 1024},             {"PARAMS2", PARAM_SFO_FMT_RAW, 12},
    {"PARENTAL_LEVEL", PARAM_SFO_FMT_INT32, 4},      {"SAVEDATA_DIRECTORY", PARAM_SFO_FMT_UTF8, 64},
    {"SAVEDATA_LIST_PARAM", PARAM_SFO_FMT_UTF8, 8},  {"SUB_TITLE", PARAM_SFO_FMT_UTF8, 128},
    {"TITLE", PARAM_SFO_FMT_UTF8, 128},
};
// The header and eleven index records come first: 20 + 11 * 16 = 196. Adding an entry moves this
// offset.
constexpr uint32_t SAVE_KEY_TABLE = 196;
// The eleven keys with their NULs take 122 bytes, ending at 318, rounded up to a multiple of 4.
// The slots add up to 2416 bytes, so the file ends at 2736, which is PARAM_SFO_SAVE_SIZE.
constexpr uint32_t SAVE_DATA_TABLE = 320;

}  // namespace

// Checks only the size and the magic. The table offsets and the count come back unchecked, so
// callers must bound each offset before using it; param_sfo_walk bounds the index itself.
bool param_sfo_header(const uint8_t *data, size_t size, ParamSfoHeader *out) {
    if (data == nullptr || size < PARAM_SFO_HEADER_SIZE) return false;
    if (data[0] != 0x00 || data[1] != 'P' || data[2] != 'S' || data[3] != 'F') return false;
    out->key_table = le32(data + 8);
    out->data_table = le32(data + 12);
    out->count = le32(data + 16);
    return true;
}

const char *param_sfo_key(const uint8_t *data, size_t size, const ParamSfoRecord &r) {
    // Must come before the subtraction below, which would wrap for a key starting past the end.
    if (r.key_at >= size) return nullptr;
    const char *k = reinterpret_cast<const char *>(data + r.key_at);
    size_t room = size - static_cast<size_t>(r.key_at);
    return std::memchr(k, 0, room) != nullptr ? k : nullptr;
}

bool paramsfo_read_file(const char *path, std::vector<uint8_t> *bytes) {
    if (path == nullptr || bytes == nullptr) return false;
    // One byte more than the largest file taken tells an oversized file apart without reading it all.
    bytes->assign(PARAM_SFO_GET_MAX_FILE + 1, 0);
    int err = 0;
    long long got = platform_file_read_at(path, 0, bytes->data(), bytes->size(), &err);
    // A negative result fails the lower bound too. A file over the limit fills the extra byte and
    // so gives a count above the maximum.
    if (got < static_cast<long long>(PARAM_SFO_HEADER_SIZE) || got > static_cast<long long>(PARAM_SFO_GET_MAX_FILE)) {
        bytes->clear();
        return false;
    }
    bytes->resize(static_cast<size_t>(got));
    return true;
}

// With valid pointers, out is emptied first, so a failed lookup leaves an empty string.
int paramsfo_string_in(const std::vector<uint8_t> &bytes, const char *key, char *out) {
    if (key == nullptr || out == nullptr) return -1;
    out[0] = '\0';
    const uint8_t *data = bytes.data();
    size_t size = bytes.size();
    ParamSfoHeader h;
    if (!param_sfo_header(data, size, &h) || h.count == 0) return -1;
    int result = -1;
    param_sfo_walk(data, size, h, [&](const ParamSfoRecord &r) {
        const char *k = param_sfo_key(data, size, r);
        if (k == nullptr || std::strcmp(k, key) != 0) return true;
        // The first record of that key decides: a value outside the file ends the lookup.
        if (r.data_at < size) {
            // Clips the value rather than refusing it: a value at 100 with length 64 in a 110-byte
            // file yields 10 bytes.
            size_t n = std::min<size_t>({r.data_len, size - static_cast<size_t>(r.data_at), 255});
            std::memcpy(out, data + r.data_at, n);
            out[n] = '\0';
            result = 0;
        }
        return false;
    });
    return result;
}

int paramsfo_get_string(const char *path, const char *key, char *out) {
    if (path == nullptr || key == nullptr || out == nullptr) return -1;
    // Emptied here as well, because a failed file read returns before paramsfo_string_in could do
    // it.
    out[0] = '\0';
    std::vector<uint8_t> bytes;
    if (!paramsfo_read_file(path, &bytes)) return -1;
    return paramsfo_string_in(bytes, key, out);
}

void paramsfo_parse_save_params(const uint8_t *data, size_t size, SaveParamInfo *out) {
    std::memset(out, 0, sizeof *out);
    if (size > PARAM_SFO_SAVE_READ_MAX) size = PARAM_SFO_SAVE_READ_MAX;
    // Four bytes of magic are enough to choose the binary form, so a file cut off inside its
    // header ends up empty instead of being read as text lines.
    bool magic = size >= 4 && data[0] == 0x00 && data[1] == 'P' && data[2] == 'S' && data[3] == 'F';
    if (!magic) {
        parse_text_form(data, size, out);
        return;
    }
    ParamSfoHeader h;
    if (!param_sfo_header(data, size, &h)) return;  // shorter than its header
    if (h.count > PARAM_SFO_SAVE_MAX_ENTRIES || h.key_table > size || h.data_table > size) return;
    // Stricter than the title lookup: an index that doesn't fit whole rejects the file, where the
    // walker alone would stop at the last complete record.
    if (PARAM_SFO_HEADER_SIZE + static_cast<uint64_t>(h.count) * PARAM_SFO_INDEX_SIZE > size) return;
    param_sfo_walk(data, size, h, [&](const ParamSfoRecord &r) {
        const char *k = param_sfo_key(data, size, r);
        // A value reaching past the end is skipped, not clipped, and the walk goes on. copy_text
        // and the le32 read below depend on this check.
        if (k == nullptr || r.data_at + r.data_len > size) return true;
        struct Text {
            const char *key;
            char *dst;
            size_t limit;
        };
        const Text texts[] = {{"TITLE", out->title, 127},
                              {"SUB_TITLE", out->sub_title, 127},
                              {"DETAIL", out->detail, 1023},
                              {"SAVEDATA_LIST_PARAM", out->list_param, 7}};
        for (const Text &t : texts) {
            // The walk doesn't stop at a match, so the last valid record of a repeated key wins,
            // unlike in paramsfo_string_in.
            if (std::strcmp(k, t.key) == 0 && r.format == PARAM_SFO_FMT_UTF8) copy_text(data, r, t.dst, t.limit);
        }
        // The length must be exactly 4, since le32 reads four bytes and the range check above
        // covered only data_len.
        if (std::strcmp(k, "ATTRIBUTE") == 0 && r.format == PARAM_SFO_FMT_INT32 && r.data_len == 4)
            out->attribute = le32(data + r.data_at);
        return true;
    });
}

void paramsfo_read_save_params(const std::string &folder, SaveParamInfo *out) {
    // Needed before the read, as a missing or empty file returns without reaching the parser.
    std::memset(out, 0, sizeof *out);
    std::vector<uint8_t> bytes(PARAM_SFO_SAVE_READ_MAX);
    int err = 0;
    long long n = platform_file_read_at(folder + "/PARAM.SFO", 0, bytes.data(), bytes.size(), &err);
    if (n <= 0) return;
    paramsfo_parse_save_params(bytes.data(), static_cast<size_t>(n), out);
}

void paramsfo_build_save(const char *save_name, const SaveParamInfo &info, uint8_t out[PARAM_SFO_SAVE_SIZE]) {
    // The zeros serve as the first magic byte, the NULs after keys and texts, the slot padding,
    // and the values of PARENTAL_LEVEL and PARAMS2, which no branch below writes.
    std::memset(out, 0, PARAM_SFO_SAVE_SIZE);
    out[1] = 'P';
    out[2] = 'S';
    out[3] = 'F';
    put32(out + 4, 0x00000101u);
    put32(out + 8, SAVE_KEY_TABLE);
    put32(out + 12, SAVE_DATA_TABLE);
    put32(out + 16, static_cast<uint32_t>(sizeof SAVE_ENTRIES / sizeof SAVE_ENTRIES[0]));
    // The texts as given, each cut to its field's limit; the directory name to 63 characters.
    auto text_of = [&](const char *key) -> const char * {
        if (std::strcmp(key, "CATEGORY") == 0) return "SD";
        if (std::strcmp(key, "DETAIL") == 0) return info.detail;
        if (std::strcmp(key, "SAVEDATA_DIRECTORY") == 0) return save_name != nullptr ? save_name : "";
        if (std::strcmp(key, "SAVEDATA_LIST_PARAM") == 0) return info.list_param;
        if (std::strcmp(key, "SUB_TITLE") == 0) return info.sub_title;
        return info.title;
    };
    // Bounds the scan for a NUL, because a field of info may be filled to its last byte without
    // one.
    auto field_len = [&](const char *key) -> size_t {
        if (std::strcmp(key, "DETAIL") == 0) return sizeof info.detail;
        if (std::strcmp(key, "SAVEDATA_LIST_PARAM") == 0) return sizeof info.list_param;
        if (std::strcmp(key, "SUB_TITLE") == 0) return sizeof info.sub_title;
        if (std::strcmp(key, "TITLE") == 0) return sizeof info.title;
        return 1024;  // names and the fixed category are NUL-terminated host texts
    };
    uint32_t key_off = 0;
    uint32_t data_off = 0;
    uint8_t *index = out + PARAM_SFO_HEADER_SIZE;
    for (const SaveEntrySpec &e : SAVE_ENTRIES) {
        size_t key_len = std::strlen(e.key);
        std::memcpy(out + SAVE_KEY_TABLE + key_off, e.key, key_len);
        uint8_t *value = out + SAVE_DATA_TABLE + data_off;
        // Non-text entries report their full slot as the length; text replaces it with the
        // characters used plus the NUL.
        uint32_t len = e.max_len;
        if (e.format == PARAM_SFO_FMT_UTF8) {
            const char *t = text_of(e.key);
            // Stays inside both the source field and the slot. A title with 128 bytes and no NUL
            // gives 127 characters and a length of 128; "SD" gives 2 and a length of 3.
            size_t n = strnlen(t, std::min<size_t>(field_len(e.key), e.max_len - 1));
            std::memcpy(value, t, n);
            len = static_cast<uint32_t>(n + 1);
        } else if (std::strcmp(e.key, "ATTRIBUTE") == 0) {
            put32(value, info.attribute);
        } else if (std::strcmp(e.key, "ACCOUNT_ID") == 0) {
            std::memset(value, '0', 16);
        } else if (std::strcmp(e.key, "PARAMS") == 0) {
            value[0] = 0x01;
        }
        put16(index + 0, key_off);
        put16(index + 2, e.format);
        put32(index + 4, len);
        put32(index + 8, e.max_len);
        put32(index + 12, data_off);
        index += PARAM_SFO_INDEX_SIZE;
        // Offsets are relative to their tables. ACCOUNT_ID has 10 characters and a 16-byte slot,
        // so ATTRIBUTE gets key offset 11 and data offset 16.
        key_off += static_cast<uint32_t>(key_len + 1);
        // Moves on by the slot size, not the length used, so each value keeps its place whatever
        // the texts hold.
        data_off += e.max_len;
    }
}

bool paramsfo_write_save(const std::string &folder, const char *save_name, const SaveParamInfo &info) {
    uint8_t image[PARAM_SFO_SAVE_SIZE];
    paramsfo_build_save(save_name, info, image);
    std::string path = folder + "/PARAM.SFO";
    // A new file, never the old one emptied: the old file may still be another save's name for it.
    if (platform_path_state(path) == PLATFORM_PATH_FILE && !platform_file_remove(path)) return false;
    int err = 0;
    // A short write counts as failure, just like an error.
    return platform_file_write_at(path, 0, image, sizeof image, true, &err) == static_cast<long long>(sizeof image);
}
