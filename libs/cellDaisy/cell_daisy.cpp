// cellDaisy pipes as 32 static slots, each with a ring of host memory. The firmware's version runs
// without locks; here one lock covers the slot table and every call holds it throughout, so a
// destroy on one thread can never free a ring another thread is copying into.
//
// The handle the guest sees is the slot index in the first word of its pipe object. Entry size and
// depth are checked again at create: the attribute is guest memory and may have changed since its
// initialiser wrote it.
#include "libs/cellDaisy/cell_daisy.h"

#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace {

struct DaisyPipeSlot {
    uint32_t used;
    uint32_t word0;       // copied from the attribute, not used further
    uint32_t entry_size;  // bytes, not 0
    uint32_t depth;       // entries, 1 to DAISY_MAX_DEPTH
    uint32_t read_index;
    uint32_t write_index;
    uint32_t count;
    std::unique_ptr<uint8_t[]> buffer;  // entry_size x depth bytes
};

struct DaisyState {
    std::mutex lock;
    DaisyPipeSlot pipes[DAISY_PIPE_COUNT];
};

DaisyState s_daisy;

uint64_t code(uint32_t c) { return c; }

// Attribute words are host byte order (little-endian), written and read with plain accesses.
void daisy_put_host32(uint32_t a, uint32_t v) { std::memcpy(vm_base + a, &v, 4); }
uint32_t daisy_get_host32(uint32_t a) {
    uint32_t v;
    std::memcpy(&v, vm_base + a, 4);
    return v;
}

bool daisy_shape_ok(uint64_t entry_size, uint64_t depth) {
    return entry_size != 0 && depth >= 1 && depth <= DAISY_MAX_DEPTH &&
           entry_size <= DAISY_MAX_PIPE_BYTES && entry_size * depth <= DAISY_MAX_PIPE_BYTES;
}

// The live pipe named by the handle word of the guest pipe object, or null. Caller holds the lock.
DaisyPipeSlot *daisy_pipe(uint64_t object, uint32_t *index) {
    uint32_t a = static_cast<uint32_t>(object);
    if (a == 0 || !vm_range_ok(a, 4)) return nullptr;
    uint32_t i = vm_peek32(a);
    if (i >= DAISY_PIPE_COUNT || !s_daisy.pipes[i].used) return nullptr;
    *index = i;
    return &s_daisy.pipes[i];
}

}  // namespace

uint64_t cellDaisyPipeAttributeInitialize_hle(uint64_t attr, uint64_t word0, uint64_t entry_size,
                                              uint64_t depth, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t a = static_cast<uint32_t>(attr);
    if (a == 0 || !vm_range_ok(a, DAISY_ATTR_BYTES) || !daisy_shape_ok(entry_size, depth))
        return code(CELL_DAISY_ERROR_INVAL);
    std::memset(vm_base + a + 12, 0, DAISY_ATTR_BYTES - 12);
    daisy_put_host32(a, static_cast<uint32_t>(word0));
    daisy_put_host32(a + 4, static_cast<uint32_t>(entry_size));
    daisy_put_host32(a + 8, static_cast<uint32_t>(depth));
    return 0;
}

uint64_t cellDaisyCreatePipe_hle(uint64_t, uint64_t object, uint64_t attr, uint64_t, uint64_t,
                                 uint64_t, uint64_t, uint64_t) {
    uint32_t at = static_cast<uint32_t>(attr);
    if (at == 0 || !vm_range_ok(at, 12)) {
        std::printf("[cellDaisy] CreatePipe(entrySize=%u, depth=%u)\n", 0u, 0u);
        return code(CELL_DAISY_ERROR_INVAL);
    }
    uint32_t word0 = daisy_get_host32(at);
    uint32_t entry_size = daisy_get_host32(at + 4);
    uint32_t depth = daisy_get_host32(at + 8);
    std::printf("[cellDaisy] CreatePipe(entrySize=%u, depth=%u)\n", entry_size, depth);
    uint32_t o = static_cast<uint32_t>(object);
    if (o == 0 || !vm_range_ok(o, 4) || !daisy_shape_ok(entry_size, depth))
        return code(CELL_DAISY_ERROR_INVAL);

    std::lock_guard<std::mutex> g(s_daisy.lock);
    uint32_t i = 0;
    while (i < DAISY_PIPE_COUNT && s_daisy.pipes[i].used) i++;
    if (i == DAISY_PIPE_COUNT) return code(CELL_DAISY_ERROR_NOMEM);
    DaisyPipeSlot &p = s_daisy.pipes[i];
    p.buffer.reset(new (std::nothrow) uint8_t[static_cast<size_t>(entry_size) * depth]());
    if (!p.buffer) return code(CELL_DAISY_ERROR_NOMEM);
    p.used = 1;
    p.word0 = word0;
    p.entry_size = entry_size;
    p.depth = depth;
    p.read_index = p.write_index = p.count = 0;
    guest_store32(o, i);
    return 0;
}

uint64_t cellDaisyDestroyPipe_hle(uint64_t object, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t, uint64_t) {
    std::lock_guard<std::mutex> g(s_daisy.lock);
    uint32_t i = 0;
    DaisyPipeSlot *p = daisy_pipe(object, &i);
    if (p == nullptr) return code(CELL_DAISY_ERROR_INVAL);
    std::printf("[cellDaisy] DestroyPipe(%u)\n", i);
    p->buffer.reset();
    p->used = 0;
    p->word0 = p->entry_size = p->depth = 0;
    p->read_index = p->write_index = p->count = 0;
    return 0;
}

uint64_t cellDaisyPipePush_hle(uint64_t object, uint64_t source, uint64_t, uint64_t, uint64_t,
                               uint64_t, uint64_t, uint64_t) {
    uint32_t src = static_cast<uint32_t>(source);
    if (src == 0) return code(CELL_DAISY_ERROR_INVAL);
    std::lock_guard<std::mutex> g(s_daisy.lock);
    uint32_t i = 0;
    DaisyPipeSlot *p = daisy_pipe(object, &i);
    if (p == nullptr || !vm_range_ok(src, p->entry_size)) return code(CELL_DAISY_ERROR_INVAL);
    if (p->count == p->depth) return code(CELL_DAISY_ERROR_FULL);
    std::memcpy(p->buffer.get() + static_cast<size_t>(p->write_index) * p->entry_size, vm_base + src,
                p->entry_size);
    p->write_index = (p->write_index + 1) % p->depth;
    p->count++;
    return 0;
}

uint64_t cellDaisyPipePop_hle(uint64_t object, uint64_t dest, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t, uint64_t) {
    uint32_t dst = static_cast<uint32_t>(dest);
    if (dst == 0) return code(CELL_DAISY_ERROR_INVAL);
    std::lock_guard<std::mutex> g(s_daisy.lock);
    uint32_t i = 0;
    DaisyPipeSlot *p = daisy_pipe(object, &i);
    if (p == nullptr || !vm_range_ok(dst, p->entry_size)) return code(CELL_DAISY_ERROR_INVAL);
    if (p->count == 0) return code(CELL_DAISY_ERROR_EMPTY);
    std::memcpy(vm_base + dst, p->buffer.get() + static_cast<size_t>(p->read_index) * p->entry_size,
                p->entry_size);
    p->read_index = (p->read_index + 1) % p->depth;
    p->count--;
    return 0;
}

namespace {

uint64_t daisy_store_count(uint64_t object, uint64_t out, bool free_count) {
    uint32_t o = static_cast<uint32_t>(out);
    if (o == 0 || !vm_range_ok(o, 4)) return code(CELL_DAISY_ERROR_INVAL);
    std::lock_guard<std::mutex> g(s_daisy.lock);
    uint32_t i = 0;
    DaisyPipeSlot *p = daisy_pipe(object, &i);
    if (p == nullptr) return code(CELL_DAISY_ERROR_INVAL);
    guest_store32(o, free_count ? p->depth - p->count : p->count);
    return 0;
}

}  // namespace

uint64_t cellDaisyPipeGetCount_hle(uint64_t object, uint64_t out, uint64_t, uint64_t, uint64_t,
                                   uint64_t, uint64_t, uint64_t) {
    return daisy_store_count(object, out, false);
}

uint64_t cellDaisyPipeGetFreeCount_hle(uint64_t object, uint64_t out, uint64_t, uint64_t, uint64_t,
                                       uint64_t, uint64_t, uint64_t) {
    return daisy_store_count(object, out, true);
}
