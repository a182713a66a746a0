// The report slots and their guest copies.
#include "gpu/rsx/gcm_reports.h"

#include "gpu/rsx/gcm_control.h"
#include "runtime/memory/resv.h"

#include <atomic>

namespace {

// Stores each report in a host record and mirrors it into guest memory, while host readers are
// answered from the record alone. A reset clears both sides and selects the local context again.
// Without guest memory the host side still works.
struct GcmReportSlot {
    std::atomic<uint64_t> timestamp;
    std::atomic<uint32_t> value;
};

struct GcmReports {
    GcmReportSlot slots[GCM_REPORT_SLOTS];
    std::atomic<uint32_t> context{GCM_CONTEXT_LOCAL};
};

GcmReports s_reports;

constexpr uint32_t REPORT_COPY = GCM_CONTROL_BASE + GCM_REPORT_AREA_OFFSET;

// A copy takes 16 bytes: slot 3 has its timestamp at byte 48 of the report area, its value at 56
// and a zero word at 60.
void report_copy(uint32_t slot, uint64_t timestamp, uint32_t value) {
    if (vm_base == nullptr) return;
    uint32_t a = REPORT_COPY + 16 * slot;
    guest_store64(a, timestamp);
    guest_store32(a + 8, value);
    guest_store32(a + 12, 0);
}

}  // namespace

void gcm_reports_reset() {
    for (GcmReportSlot &slot : s_reports.slots) {
        slot.timestamp.store(0, std::memory_order_relaxed);
        slot.value.store(0, std::memory_order_relaxed);
    }
    // The null source asks for zeros, clearing the whole 1 MiB area in one bulk write.
    gcm_guest_copy(REPORT_COPY, nullptr, 16 * GCM_REPORT_SLOTS);
    s_reports.context.store(GCM_CONTEXT_LOCAL, std::memory_order_release);
}

uint32_t gcm_report_context() {
    return s_reports.context.load(std::memory_order_acquire);
}

void gcm_set_report_context(uint32_t context) {
    s_reports.context.store(context, std::memory_order_release);
}

void gcm_report_write(uint32_t slot, uint64_t timestamp, uint32_t value) {
    // Slots come from outside, and a larger one would index past both the host array and the guest
    // area.
    if (slot >= GCM_REPORT_SLOTS) return;
    s_reports.slots[slot].timestamp.store(timestamp, std::memory_order_relaxed);
    s_reports.slots[slot].value.store(value, std::memory_order_release);
    report_copy(slot, timestamp, value);
}

GcmReportView gcm_report(uint32_t slot) {
    // An out-of-range slot reads like one that was just reset.
    if (slot >= GCM_REPORT_SLOTS) return GcmReportView{0, 0};
    return GcmReportView{s_reports.slots[slot].timestamp.load(std::memory_order_acquire),
                         s_reports.slots[slot].value.load(std::memory_order_acquire)};
}
