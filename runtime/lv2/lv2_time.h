// LV2 time calls, sleeps and periodic timers that post into event queues.
//
// Threads: every call may come from any guest thread at once. Each running timer owns one host
// thread that touches only its own timer record and, through the event-queue interface, the queue
// it is connected to. Start, stop and destroy of one timer are serialised by that timer's control
// lock, and a stop does not return before the timer's thread has ended, so a record is never reused
// under a thread that still reads it.
#pragma once

#include <cstdint>

struct PpuContext;

constexpr uint32_t LV2_TIMER_COUNT = 64;

uint64_t sys_timer_create(PpuContext *ctx);
uint64_t sys_timer_destroy(PpuContext *ctx);
uint64_t sys_timer_start(PpuContext *ctx);
uint64_t sys_timer_stop(PpuContext *ctx);
uint64_t sys_timer_connect_event_queue(PpuContext *ctx);
uint64_t sys_timer_disconnect_event_queue(PpuContext *ctx);
uint64_t sys_timer_usleep(PpuContext *ctx);
uint64_t sys_timer_sleep(PpuContext *ctx);
uint64_t sys_time_get_timezone(PpuContext *ctx);
uint64_t sys_time_get_current_time(PpuContext *ctx);
uint64_t sys_time_get_timebase_frequency(PpuContext *ctx);

// Interrupt tags and interrupt threads: bookkeeping only. No interrupt is ever delivered, no thread
// is started and an established thread is never called. Main-table firmware handlers (r3.. by value).
constexpr uint32_t LV2_INTERRUPT_TAG_COUNT = 32;
constexpr uint32_t LV2_INTERRUPT_THREAD_COUNT = 16;
uint64_t sys_interrupt_tag_create(uint64_t tag_addr, uint64_t, uint64_t cls, uint64_t, uint64_t, uint64_t,
                                  uint64_t, uint64_t);
uint64_t sys_interrupt_tag_destroy(uint64_t tag, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t);
uint64_t sys_interrupt_thread_establish(uint64_t handle_addr, uint64_t tag, uint64_t thread, uint64_t arg,
                                        uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t sys_interrupt_thread_disestablish(uint64_t handle, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                           uint64_t, uint64_t);
