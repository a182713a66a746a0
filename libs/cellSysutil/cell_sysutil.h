// cellSysutil: the game's system callbacks and system events, the queue through which host code
// hands calls back to the game's own thread, the system parameters (language, user name), the
// background-music calls, the system cache mount and the disc boot information.
//
// Threads: the queueing services may be called from any thread; cellSysutilCheckCallback runs on
// the guest thread that calls it (the game's main loop) and runs the queued calls there, outside
// every lock, so a callback may queue again or check again.
#pragma once

#include <atomic>
#include <cstdint>

constexpr uint32_t CELL_SYSUTIL_ERROR_VALUE = 0x8002b002u;   // missing output address or size
constexpr uint32_t CELL_SYSUTIL_ERROR_STATUS = 0x8002b004u;  // slot above 3
constexpr uint32_t CELL_DISCGAME_ERROR_NOT_DISCBOOT = 0x8002bd02u;
constexpr uint32_t CELL_SYSUTIL_EINVAL = 0x80010002u;
constexpr uint32_t CELL_SYSUTIL_ENOMEM = 0x80010004u;

constexpr uint32_t SYSUTIL_SLOT_COUNT = 4;
constexpr uint32_t SYSUTIL_RING_SIZE = 32;  // holds at most 31 pending events

// ---- Hooks of the services above ---------------------------------------------------------------
//
// Filled by those services as they start; each member is read with one atomic load where it is
// used. A null member answers as a system without that service.
struct SysutilHooks {
    // Services the online client once; every cellSysutilCheckCallback runs it on the calling guest
    // thread (null: nothing). The client fills it before it first has anything to service: when it
    // connects and when a tick hook is set.
    std::atomic<void (*)()> online_pump;
};
extern SysutilHooks sysutil_hooks;

// ---- Host services -----------------------------------------------------------------------------

// Appends an event; a full ring drops it with "[cellSysutil] event queue full — dropping
// status=0x%X\n".
void cellSysutilQueueEvent(uint32_t slot, uint32_t status, uint32_t param);
// Queues a call of the guest function whose descriptor is at opd with r3..r10 = args[0..7]; run by
// the next cellSysutilCheckCallback. opd 0 queues nothing. 0, or 0x80010004 without memory.
uint32_t cellSysutilQueueGuestCallbackArgs(uint32_t opd, const uint64_t *args);
// The same with r3 = a, r4 = b and r5..r10 = 0.
uint32_t cellSysutilQueueGuestCallback(uint32_t opd, uint64_t a, uint64_t b);
// 1 once cellSysutilCheckCallback has run at least once, else 0.
uint32_t cellSysutil_pump_seen();
// The PS3 language number 0..19, decided at the first query (PS3_LANG, else the host locale).
int32_t cellSysutil_language();

// The language a host locale name stands for ("pt_BR.UTF-8" -> 17), or -1 when it names none of
// the system's languages (C and POSIX name none). Exposed for tests.
int32_t sysutil_language_of_locale(const char *locale);

// ---- Main-table rows -----------------------------------------------------------------------------

#define SYSUTIL_HANDLER(name) \
    uint64_t name(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)

// The host services as rows: QueueEvent and QueueGuestCallback take values; QueueGuestCallbackArgs
// takes (descriptor, guest address of eight big-endian u64 values) and answers 0x8002b002 when the
// values are not inside guest memory.
SYSUTIL_HANDLER(cellSysutilQueueEvent_hle);
SYSUTIL_HANDLER(cellSysutilQueueGuestCallbackArgs_hle);
SYSUTIL_HANDLER(cellSysutilQueueGuestCallback_hle);
SYSUTIL_HANDLER(cellSysutil_pump_seen_hle);
SYSUTIL_HANDLER(cellSysutilRegisterCallback_hle);
SYSUTIL_HANDLER(cellSysutilUnregisterCallback_hle);
SYSUTIL_HANDLER(cellSysutilCheckCallback_hle);
SYSUTIL_HANDLER(cellSysutilGetSystemParamInt_hle);
SYSUTIL_HANDLER(cellSysutilGetSystemParamString_hle);
SYSUTIL_HANDLER(cellSysutilEnableBgmPlayback_hle);
SYSUTIL_HANDLER(cellSysutilDisableBgmPlayback_hle);
SYSUTIL_HANDLER(cellSysutilGetBgmPlaybackStatus_hle);
SYSUTIL_HANDLER(cellSysutilSetBgmPlaybackExtraParam_hle);
SYSUTIL_HANDLER(cellSysutilEnableBgmPlaybackEx_hle);
SYSUTIL_HANDLER(cellSysutilDisableBgmPlaybackEx_hle);
SYSUTIL_HANDLER(cellSysCacheMount_hle);
SYSUTIL_HANDLER(cellSysCacheClear_hle);
SYSUTIL_HANDLER(cellDiscGameGetBootDiscInfo_hle);
SYSUTIL_HANDLER(cellDiscGameRegisterDiscChangeCallback_hle);
SYSUTIL_HANDLER(cellDiscGameUnregisterDiscChangeCallback_hle);

#undef SYSUTIL_HANDLER

// Counts for tests: events waiting in the ring, calls waiting in the queue.
uint32_t sysutil_events_pending();
uint32_t sysutil_calls_pending();
