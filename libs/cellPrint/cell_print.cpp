/*
 * Keeps one atomic flag that Init sets and End clears; the printer-count row answers an error
 * until it is set, then stores zero at the caller's address.
 */
#include "libs/cellPrint/cell_print.h"

#include <atomic>

namespace {
std::atomic<bool> s_print_initialised{false};
}  // namespace

SU_ROW(cellPrintInit_hle) {
    su_log("[cellPrint] Init()");
    if (s_print_initialised.exchange(true)) return CELL_PRINT_ERROR_ALREADY_INITIALIZED;
    return 0;
}

SU_ROW(cellPrintEnd_hle) {
    su_log("[cellPrint] End()");
    s_print_initialised.store(false);
    return 0;
}

SU_ROW(cellPrintGetPrinterCount_hle) {
    if (!s_print_initialised.load()) return CELL_PRINT_ERROR_NOT_INITIALIZED;
    if (!su_store32(hle_lo32(r3), 0)) return CELL_PRINT_ERROR_NULL;
    return 0;
}
