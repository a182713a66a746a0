// LV2 event queues, event ports and event flags: the guest system calls and the host-side interface
// through which the SPU runtime, SPURS, audio, RSX interrupts and timers post and receive events.
//
// Threads: every function here may be called from any host thread at once. One table lock
// serialises creation, destruction, connection and key lookup; each queue and each flag has its own
// lock and condition variable, which live as long as the process (a slot's host objects are reused,
// never torn down, so a woken waiter can always re-take them). Each slot carries a generation that
// changes on every destroy: a waiter or a connected port compares it to tell "its" object from a
// later one created in the same slot.
#pragma once

#include "runtime/lv2/lv2.h"

#include <atomic>
#include <cstdint>

struct PpuContext;

struct Lv2Event {
    uint64_t source;
    uint64_t data1;
    uint64_t data2;
    uint64_t data3;
};

constexpr uint32_t LV2_EVENT_QUEUE_COUNT = 128;
constexpr uint32_t LV2_EVENT_PORT_COUNT = 256;
constexpr uint32_t LV2_EVENT_FLAG_COUNT = 256;
constexpr uint32_t LV2_EVENT_QUEUE_RING = 127;

// Event-flag wait modes.
constexpr uint64_t LV2_EVF_AND = 0x1;
constexpr uint64_t LV2_EVF_CLEAR = 0x10;
constexpr uint64_t LV2_EVF_CLEAR_ALL = 0x20;

// The port send stages its words in the SPU interpreter's SpuStagedEvent (runtime/spu/spu_interp.h)
// before it offers the event to the frame re-run hook; the interpreter clears the flag when an
// interpreted program's stop 0x110 consumed them.

// The SPU interpreter's frame re-run hook: offered (queue id, 0) by an untimed receive on an empty
// queue and (queue id, data2) by a port send. Returns non-zero when it ran a frame. Null (the
// default, until the SPU runtime installs it) answers 0.
using EvtFrameRerunFn = int (*)(uint32_t queue, uint32_t word);
extern EvtFrameRerunFn evt_frame_rerun_hook;

// Host-side interface.
uint32_t evt_queue_create_direct(uint64_t key, uint32_t size);
int evt_queue_push(uint32_t queue_id, uint64_t source, uint64_t data1, uint64_t data2, uint64_t data3);
// For producers that hold a queue id across time (timers): the generation of a live queue (false when
// the id is bad or the queue free), and a push that refuses a queue of another generation, so that a
// producer never posts into a later queue that took the slot. 0 queued, -1 full, -2 gone.
bool evt_queue_generation(uint32_t queue_id, uint32_t *generation);
int evt_queue_push_generation(uint32_t queue_id, uint32_t generation, uint64_t source, uint64_t data1,
                              uint64_t data2, uint64_t data3);
uint32_t evt_queue_find_by_key(uint64_t key);
// The type word of a live queue (2 is the SPU queue type); false when the id is bad or the queue free.
bool evt_queue_type(uint32_t queue_id, uint32_t *type);
void evt_queue_cancel(uint32_t queue_id);
void evt_queue_uncancel(uint32_t queue_id);
void evt_flag_cancel_all();

// System calls (also callable by host code with a scratch context).
uint64_t sys_event_queue_create(PpuContext *ctx);
uint64_t sys_event_queue_destroy(PpuContext *ctx);
uint64_t sys_event_queue_receive(PpuContext *ctx);
uint64_t sys_event_queue_tryreceive(PpuContext *ctx);
uint64_t sys_event_queue_drain(PpuContext *ctx);
uint64_t sys_event_port_create(PpuContext *ctx);
uint64_t sys_event_port_destroy(PpuContext *ctx);
uint64_t sys_event_port_connect_local(PpuContext *ctx);
uint64_t sys_event_port_disconnect(PpuContext *ctx);
uint64_t sys_event_port_send(PpuContext *ctx);
uint64_t sys_event_flag_create(PpuContext *ctx);
uint64_t sys_event_flag_destroy(PpuContext *ctx);
uint64_t sys_event_flag_wait(PpuContext *ctx);
uint64_t sys_event_flag_trywait(PpuContext *ctx);
uint64_t sys_event_flag_set(PpuContext *ctx);
uint64_t sys_event_flag_clear(PpuContext *ctx);
uint64_t sys_event_flag_get(PpuContext *ctx);
