// PARAM.SFO: the little-endian key/value file of the game folder and of every save. One walker
// reads the header and the index with checked 64-bit offsets; the two readers on top of it keep
// their own rules (the title lookup takes any format from a whole file, the save reader only the
// formats it expects from the first 8 KiB), and the one writer builds the fixed 2736-byte save file.
// Files are untrusted: nothing outside the bytes loaded is ever read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint16_t PARAM_SFO_FMT_RAW = 0x0004;   // bytes without a terminator
constexpr uint16_t PARAM_SFO_FMT_UTF8 = 0x0204;  // NUL-terminated text
constexpr uint16_t PARAM_SFO_FMT_INT32 = 0x0404;

constexpr size_t PARAM_SFO_HEADER_SIZE = 20;
constexpr size_t PARAM_SFO_INDEX_SIZE = 16;
constexpr size_t PARAM_SFO_SAVE_SIZE = 2736;
// Bounds of the two readers: the title lookup reads whole files up to 1 MiB, the save reader the
// first 8 KiB of a file with at most 256 entries.
constexpr size_t PARAM_SFO_GET_MAX_FILE = 1048576;
constexpr size_t PARAM_SFO_SAVE_READ_MAX = 8192;
constexpr uint32_t PARAM_SFO_SAVE_MAX_ENTRIES = 256;

// One index record as the walker found it, offsets made absolute (64-bit, so no sum wraps).
struct ParamSfoRecord {
    uint64_t key_at;     // key table offset + key offset
    uint16_t format;
    uint32_t data_len;
    uint32_t max_len;
    uint64_t data_at;    // data table offset + data offset
};

// The header of bytes [0, size): false unless the magic matches. The records follow.
struct ParamSfoHeader {
    uint32_t key_table;
    uint32_t data_table;
    uint32_t count;
};
bool param_sfo_header(const uint8_t *data, size_t size, ParamSfoHeader *out);

// Calls visit(record) for each index record that lies wholly inside the bytes, in order, until
// visit answers false or the index leaves the bytes. Answers how many records were visited.
template <class Visit>
uint32_t param_sfo_walk(const uint8_t *data, size_t size, const ParamSfoHeader &h, Visit &&visit) {
    uint32_t seen = 0;
    for (uint64_t i = 0; i < h.count; ++i) {
        uint64_t at = PARAM_SFO_HEADER_SIZE + i * PARAM_SFO_INDEX_SIZE;
        if (at + PARAM_SFO_INDEX_SIZE > size) break;
        const uint8_t *e = data + at;
        ParamSfoRecord r;
        r.key_at = static_cast<uint64_t>(h.key_table) + (e[0] | (e[1] << 8));
        r.format = static_cast<uint16_t>(e[2] | (e[3] << 8));
        r.data_len = static_cast<uint32_t>(e[4] | (e[5] << 8) | (e[6] << 16)) | static_cast<uint32_t>(e[7]) << 24;
        r.max_len = static_cast<uint32_t>(e[8] | (e[9] << 8) | (e[10] << 16)) | static_cast<uint32_t>(e[11]) << 24;
        uint32_t d = static_cast<uint32_t>(e[12] | (e[13] << 8) | (e[14] << 16)) | static_cast<uint32_t>(e[15]) << 24;
        r.data_at = static_cast<uint64_t>(h.data_table) + d;
        ++seen;
        if (!visit(r)) break;
    }
    return seen;
}

// The NUL-terminated key of a record inside [0, size), or null when it starts at or beyond the end
// or has no NUL before it.
const char *param_sfo_key(const uint8_t *data, size_t size, const ParamSfoRecord &r);

// The save parameters, in the order of the guest's system file parameter record.
struct SaveParamInfo {
    char title[128];
    char sub_title[128];
    char detail[1024];
    uint32_t attribute;  // host order
    uint8_t reserved1[4];
    char list_param[8];
    uint8_t reserved2[256];
};
static_assert(sizeof(SaveParamInfo) == 1552);

// Looks key up in the whole file at path: out (256 bytes) gets at most 255 bytes of its value and a
// NUL, whatever the format. 0 when found, -1 otherwise (no file, under 20 or over 1 MiB, no magic,
// no entries, a value starting past the end).
int paramsfo_get_string(const char *path, const char *key, char *out);
// The same lookup split in two, for a caller that asks for several keys: the file read once (false
// for no file, under 20 or over 1 MiB), then each key looked up in its bytes.
bool paramsfo_read_file(const char *path, std::vector<uint8_t> *bytes);
int paramsfo_string_in(const std::vector<uint8_t> &bytes, const char *key, char *out);

// Fills *out from folder's PARAM.SFO (binary form, or the older text form). A missing or damaged
// file leaves the record empty.
void paramsfo_read_save_params(const std::string &folder, SaveParamInfo *out);
// The same rules on bytes already read (at most the first PARAM_SFO_SAVE_READ_MAX count).
void paramsfo_parse_save_params(const uint8_t *data, size_t size, SaveParamInfo *out);

// The 2736-byte save file of the save named save_name (SAVEDATA_DIRECTORY) with the texts and the
// attribute of info, into out.
void paramsfo_build_save(const char *save_name, const SaveParamInfo &info, uint8_t out[PARAM_SFO_SAVE_SIZE]);
// Writes folder's PARAM.SFO (replacing any old file, without flushing it: the caller commits the
// folder). False when the file could not be written completely.
bool paramsfo_write_save(const std::string &folder, const char *save_name, const SaveParamInfo &info);
