// The RSX's report slots: the 65,536 {timestamp, value} records the walker's report methods write,
// each kept twice (the host record, and the big-endian copy in the control area's report area that
// cellGcmGetReportDataAddress hands the game), and the report context method 0x1A8 selects.
//
// Threads: the walker (frame-clock thread) and cellGcmSys's rows on guest threads write; a slot is
// two atomic words, the value stored last with release order.
#pragma once

#include <cstdint>

constexpr uint32_t GCM_REPORT_SLOTS = 65536;

// The report context set by method 0x1A8: 0xFEED0001 or 0xBAD68000 select main memory, anything
// else the local report area.
uint32_t gcm_report_context();
void gcm_set_report_context(uint32_t context);
// Writes report slot `slot` (timestamp and value) and its guest copy.
void gcm_report_write(uint32_t slot, uint64_t timestamp, uint32_t value);
struct GcmReportView {
    uint64_t timestamp;
    uint32_t value;
};
GcmReportView gcm_report(uint32_t slot);
// cellGcmInit's and cellGcmTerminate's reset: every slot and its copy zero, the local context.
void gcm_reports_reset();
