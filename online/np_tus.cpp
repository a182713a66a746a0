// The NP title user storage library, kept in memory for the process: 64 variables and 64 data
// slots, one set for every context and target player. The library lock guards every slot, so a read
// never copies a buffer that a concurrent write frees.
#include "online/np.h"

#include "online/np_guest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Serves the guest's title storage calls from one static state object: the handlers read their
// arguments from registers, check them, take the lock and work on a slot. Init empties every slot
// and must come before slots can be set or read, until Term. Context ids are handed out and taken
// back, but the slot handlers do not look at them. Variables are copied under the lock and written
// to the guest after its release; data is written while the lock is held, because its heap buffer
// could otherwise be freed midway.
constexpr uint32_t TUS_NOT_INIT = 0x80022E01u;
constexpr uint32_t TUS_ALREADY_INIT = 0x80022E02u;
constexpr uint32_t TUS_INVALID = 0x80022E03u;
constexpr uint32_t TUS_NO_ROOM = 0x80022E04u;
constexpr uint32_t TUS_NOT_SET = 0x80022E06u;
constexpr uint32_t SLOTS = 64;
constexpr uint32_t CONTEXTS = 8;
constexpr uint32_t INFO_BYTES = 384;
constexpr uint32_t VARIABLE_RECORD = 40;

struct TusVariable {
    uint32_t set;
    int64_t value;
    // Counts the stores since Init. Deleting clears only set, so the count goes on: set, delete,
    // set leaves it at 2.
    uint64_t updates;
};

// The slot owns buffer, a malloc block that clear_data or Term frees. The size and info fields
// mean something only while set is 1.
struct TusData {
    uint32_t set;
    uint8_t *buffer;
    uint32_t size;
    uint32_t info_word;
    uint8_t info[INFO_BYTES];
};

struct TusState {
    std::mutex lock;
    bool initialized = false;
    bool context_in_use[CONTEXTS] = {};
    TusVariable variables[SLOTS] = {};
    TusData data[SLOTS] = {};
};

TusState s_tus;

// Builds the record in a zeroed local and copies it out in one write. The 14 name characters go in
// without a terminator; the zero left at offset 30 ends them.
void write_variable(uint32_t a, const TusVariable &v) {
    uint8_t rec[VARIABLE_RECORD] = {};
    np_put64(rec, static_cast<uint64_t>(v.value));
    np_put64(rec + 8, v.updates);
    std::memcpy(rec + 16, "ps3vextor_user", 14);
    rec[36] = 1;
    np_write(a, rec, sizeof rec);
}

// The caller holds the lock. An empty slot is fine, since free accepts null, and resetting the
// struct drops the stale pointer, so a second clear cannot free it twice.
void clear_data(TusData &d) {
    std::free(d.buffer);
    d = TusData{};
}

// Runs fn under the lock for every slot id 0..63 of a guest array of count big-endian words.
template <typename Fn>
uint64_t for_each_slot_id(uint32_t array, uint32_t count, Fn fn) {
    // Widened to 64 bits before the multiply: in 32 bits a count of 0x40000000 would wrap to 0 and
    // be checked as zero bytes.
    if (!np_ptr(array, static_cast<uint64_t>(count) * 4)) return np_r3(TUS_INVALID);
    std::lock_guard<std::mutex> hold(s_tus.lock);
    for (uint32_t i = 0; i < count; i++) {
        uint32_t slot = vm_peek32(array + 4 * i);
        // Ids of 64 and above are skipped without an error, and the rest of the array is still
        // processed.
        if (slot < SLOTS) fn(slot);
    }
    return 0;
}

// Sets a variable; the record goes to out when it is guest memory.
uint64_t set_variable(uint32_t slot, int64_t value, uint32_t out) {
    std::printf("[sceNpTus] SetVariable(slot=%u, val=%lld)\n", slot, static_cast<long long>(value));
    TusVariable copy;
    {
        std::lock_guard<std::mutex> hold(s_tus.lock);
        if (!s_tus.initialized) return np_r3(TUS_NOT_INIT);
        if (slot >= SLOTS || !np_opt_ok(out, VARIABLE_RECORD)) return np_r3(TUS_INVALID);
        TusVariable &v = s_tus.variables[slot];
        v.set = 1;
        v.value = value;
        v.updates++;
        copy = v;
    }
    if (np_ptr(out, VARIABLE_RECORD)) write_variable(out, copy);
    return 0;
}

}  // namespace

NP_ROW(sceNpTusInit_hle) {
    std::printf("[sceNpTus] Init()\n");
    std::lock_guard<std::mutex> hold(s_tus.lock);
    if (s_tus.initialized) return np_r3(TUS_ALREADY_INIT);
    for (bool &c : s_tus.context_in_use) c = false;
    for (TusVariable &v : s_tus.variables) v = TusVariable{};
    for (TusData &d : s_tus.data) clear_data(d);
    s_tus.initialized = true;
    return 0;
}

NP_ROW(sceNpTusTerm_hle) {
    std::printf("[sceNpTus] Term()\n");
    std::lock_guard<std::mutex> hold(s_tus.lock);
    if (!s_tus.initialized) return np_r3(TUS_NOT_INIT);
    for (TusData &d : s_tus.data) {
        std::free(d.buffer);
        // The slot keeps its set flag and size until the next Init, which passes buffer to free
        // again through clear_data; the null makes that a no-op.
        d.buffer = nullptr;
    }
    s_tus.initialized = false;
    return 0;
}

NP_ROW(sceNpTusCreateCtx_hle) {
    std::printf("[sceNpTus] CreateCtx()\n");
    uint32_t out = np_lo32(r3);
    // CONTEXTS, one past the last id, stands for none found, and the loop stops at the lowest free
    // id. With 0 and 2 in use the caller gets 1; with all eight in use, TUS_NO_ROOM.
    uint32_t id = CONTEXTS;
    {
        std::lock_guard<std::mutex> hold(s_tus.lock);
        if (!s_tus.initialized) return np_r3(TUS_NOT_INIT);
        // Checked before a context is taken, so a bad pointer cannot use one up.
        if (!np_ptr(out, 4)) return np_r3(TUS_INVALID);
        for (uint32_t i = 0; i < CONTEXTS && id == CONTEXTS; i++) {
            if (!s_tus.context_in_use[i]) {
                s_tus.context_in_use[i] = true;
                id = i;
            }
        }
    }
    if (id == CONTEXTS) return np_r3(TUS_NO_ROOM);
    np_store32(out, id);
    return 0;
}

NP_ROW(sceNpTusDestroyCtx_hle) {
    uint32_t id = np_lo32(r3);
    std::printf("[sceNpTus] DestroyCtx(ctx=%u)\n", id);
    std::lock_guard<std::mutex> hold(s_tus.lock);
    if (id >= CONTEXTS || !s_tus.context_in_use[id]) return np_r3(TUS_INVALID);
    s_tus.context_in_use[id] = false;
    return 0;
}

NP_ROW(sceNpTusSetVariable_hle) {
    return set_variable(np_lo32(r4), static_cast<int64_t>(r5), 0);
}

NP_ROW(sceNpTusTryAndSetVariable_hle) {
    return set_variable(np_lo32(r4), static_cast<int64_t>(r6), np_lo32(r7));
}

NP_ROW(sceNpTusGetVariable_hle) {
    uint32_t slot = np_lo32(r5), out = np_lo32(r6);
    TusVariable copy;
    {
        std::lock_guard<std::mutex> hold(s_tus.lock);
        if (!s_tus.initialized) return np_r3(TUS_NOT_INIT);
        if (slot >= SLOTS || !np_ptr(out, VARIABLE_RECORD)) return np_r3(TUS_INVALID);
        if (s_tus.variables[slot].set == 0) return np_r3(TUS_NOT_SET);
        copy = s_tus.variables[slot];
    }
    write_variable(out, copy);
    return 0;
}

NP_ROW(sceNpTusAddAndGetVariable_hle) {
    uint32_t slot = np_lo32(r4), out = np_lo32(r6);
    if (slot >= SLOTS || !np_opt_ok(out, VARIABLE_RECORD)) return np_r3(TUS_INVALID);
    int64_t amount = static_cast<int64_t>(r5);
    TusVariable copy;
    {
        std::lock_guard<std::mutex> hold(s_tus.lock);
        // An unset variable counts as 0, whatever old value it still holds: after 10 is set and
        // deleted, adding 3 gives 3, not 13.
        TusVariable &v = s_tus.variables[slot];
        // Wraps as the guest's 64-bit arithmetic does.
        int64_t value = static_cast<int64_t>(static_cast<uint64_t>(amount) +
                                             static_cast<uint64_t>(v.set != 0 ? v.value : 0));
        std::printf("[sceNpTus] SetVariable(slot=%u, val=%lld)\n", slot, static_cast<long long>(value));
        if (!s_tus.initialized) return np_r3(TUS_NOT_INIT);
        v.set = 1;
        v.value = value;
        v.updates++;
        copy = v;
    }
    if (np_ptr(out, VARIABLE_RECORD)) write_variable(out, copy);
    return 0;
}

NP_ROW(sceNpTusDeleteMultiSlotVariable_hle) {
    return for_each_slot_id(np_lo32(r4), np_lo32(r5), [](uint32_t slot) { s_tus.variables[slot].set = 0; });
}

NP_ROW(sceNpTusSetData_hle) {
    uint32_t slot = np_lo32(r4), data = np_lo32(r5), size = np_lo32(r6), info = np_lo32(r7);
    std::printf("[sceNpTus] SetData(slot=%u, size=%u)\n", slot, size);
    if (slot >= SLOTS || !np_ptr(data, size) || !np_opt_ok(info, 4 + INFO_BYTES)) {
        std::lock_guard<std::mutex> hold(s_tus.lock);
        return np_r3(s_tus.initialized ? TUS_INVALID : TUS_NOT_INIT);
    }
    // Copied before the lock is taken: the guest bytes are the caller's business.
    uint8_t *copy = static_cast<uint8_t *>(std::malloc(size != 0 ? size : 1));
    // At least one byte was requested, so null means a failed allocation even for size 0. It is
    // reported only after the initialization check.
    if (copy != nullptr) np_read(data, copy, size);
    uint8_t meta[4 + INFO_BYTES] = {};
    // Without info, meta stays zero, and so do the slot's info word and info bytes.
    if (info != 0) np_read(info, meta, sizeof meta);
    std::lock_guard<std::mutex> hold(s_tus.lock);
    if (!s_tus.initialized) {
        std::free(copy);
        return np_r3(TUS_NOT_INIT);
    }
    TusData &d = s_tus.data[slot];
    // Frees the old buffer before the slot takes ownership of copy. After a failed allocation the
    // slot stays empty, and reads get TUS_NOT_SET.
    clear_data(d);
    if (copy == nullptr) return np_r3(TUS_NO_ROOM);
    d.buffer = copy;
    d.size = size;
    d.set = 1;
    d.info_word = np_be32(meta);
    std::memcpy(d.info, meta + 4, INFO_BYTES);
    return 0;
}

NP_ROW(sceNpTusGetData_hle) {
    uint32_t slot = np_lo32(r5), out = np_lo32(r6), room = np_lo32(r7), size_out = np_lo32(r8), info = np_lo32(r9);
    std::lock_guard<std::mutex> hold(s_tus.lock);
    if (!s_tus.initialized) return np_r3(TUS_NOT_INIT);
    if (slot >= SLOTS) return np_r3(TUS_INVALID);
    const TusData &d = s_tus.data[slot];
    if (d.set == 0) return np_r3(TUS_NOT_SET);
    // A short buffer truncates the copy while size_out still gets the full size: 100 stored bytes
    // with room for 40 write 40 and report 100.
    uint32_t n = d.size < room ? d.size : room;
    // Every destination is checked before the first write, so a refused call writes nothing. out
    // needs to hold only n bytes, not room.
    if (!np_opt_ok(out, n) || !np_opt_ok(size_out, 4) || !np_opt_ok(info, 4 + INFO_BYTES)) return np_r3(TUS_INVALID);
    if (np_ptr(out, n) && d.buffer != nullptr) np_write(out, d.buffer, n);
    np_store32_opt(size_out, d.size);
    if (np_ptr(info, 4 + INFO_BYTES)) {
        np_store32(info, d.info_word);
        np_write(info + 4, d.info, INFO_BYTES);
    }
    return 0;
}

NP_ROW(sceNpTusDeleteMultiSlotData_hle) {
    return for_each_slot_id(np_lo32(r4), np_lo32(r5), [](uint32_t slot) {
        if (s_tus.data[slot].set != 0) clear_data(s_tus.data[slot]);
    });
}
