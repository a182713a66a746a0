// cellHttpUtil: the HTTP library's text functions on guest memory (URI parsing and building,
// percent-escaping, form encoding, Base64). No state, no initialisation, no connection; any thread.
#pragma once

#include <cstdint>

#define CELL_HTTP_UTIL_MAIN(name) \
    uint64_t name(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)
CELL_HTTP_UTIL_MAIN(cellHttpUtilParseUri_hle);
CELL_HTTP_UTIL_MAIN(cellHttpUtilBuildUri_hle);
CELL_HTTP_UTIL_MAIN(cellHttpUtilEscapeUri_hle);
CELL_HTTP_UTIL_MAIN(cellHttpUtilUnescapeUri_hle);
CELL_HTTP_UTIL_MAIN(cellHttpUtilFormUrlEncode_hle);
CELL_HTTP_UTIL_MAIN(cellHttpUtilBase64Encode_hle);
CELL_HTTP_UTIL_MAIN(cellHttpUtilBase64Decode_hle);
#undef CELL_HTTP_UTIL_MAIN

// The guest's parsed URI record (texts NUL-terminated, port big-endian).
constexpr uint32_t HTTP_URI_SCHEME = 0;       // 16 bytes
constexpr uint32_t HTTP_URI_HOST = 16;        // 256
constexpr uint32_t HTTP_URI_PATH = 272;       // 1024
constexpr uint32_t HTTP_URI_QUERY = 1296;     // 1024
constexpr uint32_t HTTP_URI_FRAGMENT = 2320;  // 256
constexpr uint32_t HTTP_URI_USER = 2576;      // 64
constexpr uint32_t HTTP_URI_PASSWORD = 2640;  // 64
constexpr uint32_t HTTP_URI_PORT = 2704;      // 4
constexpr uint32_t HTTP_URI_RECORD_SIZE = 2708;
