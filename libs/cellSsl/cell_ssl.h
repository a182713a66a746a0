// cellSsl: the certificate queries (no certificates) and random numbers, which are real ones from
// the host's cryptographic source.
#pragma once

#include "libs/cellSysutil/sysutil_guest.h"

constexpr uint32_t CELL_SSL_ERROR_NOT_INITIALIZED = 0x80720101u;
constexpr uint32_t CELL_SSL_ERROR_ALREADY_INITIALIZED = 0x80720102u;
constexpr uint32_t CELL_SSL_ERROR_INVALID = 0x80720103u;  // a required address or count is 0
constexpr uint64_t SSL_RANDOM_MAX = 16u << 20;

SU_ROW_DECL(cellSslInit_hle);
SU_ROW_DECL(cellSslEnd_hle);
SU_ROW_DECL(cellSslCertificateLoader_hle);
SU_ROW_DECL(cellSslCertGetSerialNumber_hle);
SU_ROW_DECL(cellSslCertGetPublicKey_hle);
SU_ROW_DECL(cellSslCertGetNotBefore_hle);
SU_ROW_DECL(cellSslCertGetNotAfter_hle);
// Fills r4 bytes at r3 from the host's random source; when that source fails nothing is written
// and 0x80720103 is answered (never a predictable sequence). Requests above SSL_RANDOM_MAX bytes are
// refused the same way: the bytes are drawn whole before any is written.
SU_ROW_DECL(cellSslGetRandomNumber_hle);

// The random source, for tests: fills size bytes, false on failure. Null restores the host's.
using SslRandomFn = bool (*)(void *buf, size_t size);
void cellSsl_set_random_source(SslRandomFn fn);
