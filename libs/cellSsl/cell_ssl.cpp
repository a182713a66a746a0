/*
 * Answers the guest's SSL calls with fixed certificate values and with random bytes. Init and End
 * flip one atomic flag that no other handler reads, so the remaining calls work without Init.
 * Random bytes come from the source set by cellSsl_set_random_source, or from the platform when it
 * is null.
 */
#include "libs/cellSsl/cell_ssl.h"

#include "platform/platform_random.h"

#include <atomic>
#include <cstdio>
#include <new>
#include <vector>

namespace {
std::atomic<bool> s_ssl_initialised{false};
std::atomic<SslRandomFn> s_random{nullptr};
}  // namespace

void cellSsl_set_random_source(SslRandomFn fn) { s_random.store(fn); }

SU_ROW(cellSslInit_hle) {
    std::printf("[cellSsl] Init(poolSize=%u)\n", hle_lo32(r4));
    // The exchange tests and sets in one step, so of two racing Inits only one gets 0.
    if (s_ssl_initialised.exchange(true)) return CELL_SSL_ERROR_ALREADY_INITIALIZED;
    return 0;
}

SU_ROW(cellSslEnd_hle) {
    su_log("[cellSsl] End()");
    if (!s_ssl_initialised.exchange(false)) return CELL_SSL_ERROR_NOT_INITIALIZED;
    return 0;
}

SU_ROW(cellSslCertificateLoader_hle) {
    std::printf("[cellSsl] CertificateLoader(flags=0x%llX)\n", static_cast<unsigned long long>(r3));
    su_store32(hle_lo32(r6), 0);
    return 0;
}

SU_ROW(cellSslCertGetSerialNumber_hle) {
    su_log("[cellSsl] CertGetSerialNumber()");
    uint32_t buf = hle_lo32(r4), len = hle_lo32(r5);
    if (!su_range_ok(buf, 1) || !su_range_ok(len, 4)) return CELL_SSL_ERROR_INVALID;
    // The length word is the buffer's capacity on entry and the bytes written on return. Below 4,
    // nothing is written and the answer is still 0.
    if (vm_peek32(len) < 4) return 0;
    const uint8_t serial[4] = {0x01, 0x00, 0x00, 0x01};
    if (!su_write_bytes(buf, serial, sizeof serial)) return CELL_SSL_ERROR_INVALID;
    guest_store32(len, 4);
    return 0;
}

SU_ROW(cellSslCertGetPublicKey_hle) {
    su_log("[cellSsl] CertGetPublicKey()");
    su_store32(hle_lo32(r5), 0);
    return 0;
}

SU_ROW(cellSslCertGetNotBefore_hle) {
    if (!su_store64(hle_lo32(r4), 0)) return CELL_SSL_ERROR_INVALID;
    return 0;
}

SU_ROW(cellSslCertGetNotAfter_hle) {
    if (!su_store64(hle_lo32(r4), ~0ull)) return CELL_SSL_ERROR_INVALID;
    return 0;
}

SU_ROW(cellSslGetRandomNumber_hle) {
    uint32_t buf = hle_lo32(r3);
    uint64_t n = r4;
    // Tested at full 64-bit width: 0x100000001 is refused, not cut down to 1.
    if (buf == 0 || n == 0 || n > SSL_RANDOM_MAX || !su_range_ok(buf, n)) return CELL_SSL_ERROR_INVALID;
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(static_cast<size_t>(n));
    } catch (const std::bad_alloc &) {
        return CELL_SSL_ERROR_INVALID;
    }
    // Loaded once, so the null test and the call use the same pointer.
    SslRandomFn fn = s_random.load();
    bool ok = fn != nullptr ? fn(bytes.data(), bytes.size()) : platform_random_bytes(bytes.data(), bytes.size());
    if (!ok) return CELL_SSL_ERROR_INVALID;
    su_write_bytes(buf, bytes.data(), bytes.size());
    return 0;
}
