// The LV2 system-call table: 1024 handlers indexed by the low 32 bits of r11, built once at start-up
// by the registrars of every kernel module; read without a lock afterwards.
#pragma once

#include <atomic>
#include <cstdint>

struct PpuContext;

// Takes the caller's context, returns the value r3 holds afterwards.
using Lv2SyscallHandler = uint64_t (*)(PpuContext *ctx);

constexpr uint32_t LV2_SYSCALL_COUNT = 1024;
extern Lv2SyscallHandler Lv2SyscallTable[LV2_SYSCALL_COUNT];

// Kernel result codes (32-bit; LV2 handlers return them sign-extended).
constexpr uint32_t CELL_OK = 0;
constexpr uint32_t CELL_EAGAIN = 0x80010001u;
constexpr uint32_t CELL_EINVAL = 0x80010002u;
constexpr uint32_t CELL_ENOSYS = 0x80010003u;
constexpr uint32_t CELL_ENOMEM = 0x80010004u;
constexpr uint32_t CELL_ESRCH = 0x80010005u;
constexpr uint32_t CELL_ENOENT = 0x80010006u;
constexpr uint32_t CELL_EDEADLK = 0x80010008u;
constexpr uint32_t CELL_EPERM = 0x80010009u;
constexpr uint32_t CELL_EBUSY = 0x8001000Au;
constexpr uint32_t CELL_ETIMEDOUT = 0x8001000Bu;
constexpr uint32_t CELL_EFAULT = 0x8001000Du;
constexpr uint32_t CELL_EISDIR = 0x80010012u;
constexpr uint32_t CELL_ECANCELED = 0x80010013u;
constexpr uint32_t CELL_EEXIST = 0x80010014u;
constexpr uint32_t CELL_EISCONN = 0x80010015u;
constexpr uint32_t CELL_ENOTCONN = 0x80010016u;
constexpr uint32_t CELL_EBADF = 0x8001002Au;
constexpr uint32_t CELL_EIO = 0x8001002Bu;
constexpr uint32_t CELL_EMFILE = 0x8001002Cu;

// A 32-bit CELL code as LV2 handlers put it in r3.
constexpr uint64_t lv2_result(uint32_t code) {
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(code)));
}

constexpr uint32_t LV2_PROCESS_ID = 1001;
constexpr uint32_t LV2_DEFAULT_SDK_VERSION = 0x00350001u;

// What the table needs of the subsystems above the kernel, filled at registration (before lv2_init):
// the RSX system calls of cellGcmSys's sys_rsx, installed where the table builder reaches them (null:
// those slots stay unimplemented), and the online client's player id, from which the open PSID
// is derived when PS3_OPEN_PSID is not set (null, or a null or empty answer: no online id).
struct Lv2TableHooks {
    std::atomic<void (*)(Lv2SyscallHandler *table)> install_rsx;
    std::atomic<const char *(*)()> online_id;
};
extern Lv2TableHooks lv2_table_hooks;

void lv2_init();
void lv2_build_syscall_table(Lv2SyscallHandler *table);
// 1 when a handler ran (its result is in r3), 0 when the call was not handled.
int lv2_syscall_dispatch(PpuContext *ctx);
uint64_t lv2_syscall_unimplemented(PpuContext *ctx);
uint64_t lv2_syscall_return_ok(PpuContext *ctx);

// Registrars of the kernel modules; each fills its own slots. Modules not built yet install nothing.
void lv2_ppu_thread_register(Lv2SyscallHandler *table);
void lv2_mutex_register(Lv2SyscallHandler *table);
void lv2_cond_register(Lv2SyscallHandler *table);
void lv2_semaphore_register(Lv2SyscallHandler *table);
void lv2_rwlock_register(Lv2SyscallHandler *table);
void lv2_timer_register(Lv2SyscallHandler *table);
void lv2_event_register(Lv2SyscallHandler *table);
void lv2_memory_register(Lv2SyscallHandler *table);
void lv2_vm_register(Lv2SyscallHandler *table);
void sys_fs_register(Lv2SyscallHandler *table);
