// sysPrxForUser: the main-table handlers of the firmware library every game links (console output,
// string and memory functions, once words, heaps, random numbers, module and process queries).
//
// Each handler takes r3..r10 and answers the value for r3 (HleMainHandler, runtime/hle/hle.h); the
// registration list names them. All run on the calling guest thread. The lightweight mutex and
// condition functions are served by the runtime's override rows, not here.
#pragma once

#include <cstdint>

#define SYSPRX_MAIN_ARGS uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t

constexpr uint32_t SYSPRX_EINVAL = 0x80010002u;
constexpr uint32_t SYSPRX_EAGAIN = 0x80010004u;
constexpr uint32_t SYSPRX_ESRCH = 0x80010005u;
constexpr uint32_t SYSPRX_EFAULT = 0x8001000Du;
constexpr uint32_t SYSPRX_MODULE_NOT_FOUND = 0x8001112Eu;
constexpr uint32_t SYSPRX_PID = 1001u;

// The one heap pool every heap id and the malloc family allocate from.
constexpr uint32_t SYSPRX_HEAP_BASE = 0x50000000u;
constexpr uint32_t SYSPRX_HEAP_END = 0x58000000u;
constexpr uint32_t SYSPRX_HEAP_MAGIC = 0x595A4850u;  // "YZHP"
constexpr uint32_t SYSPRX_HEAP_RECORDS = 16;

// ---- Process ----
uint64_t sys_process_exit_hle(SYSPRX_MAIN_ARGS);  // does not return
uint64_t sys_process_getpid(SYSPRX_MAIN_ARGS);
uint64_t sys_process_get_number_of_object(SYSPRX_MAIN_ARGS);
uint64_t sys_process_get_paramsfo(SYSPRX_MAIN_ARGS);
uint64_t sys_prx_exitspawn_with_level(SYSPRX_MAIN_ARGS);
uint64_t sys_prx_get_module_id_by_name(SYSPRX_MAIN_ARGS);
uint64_t sys_get_random_number(SYSPRX_MAIN_ARGS);
uint64_t sys_lwmutex_reset_all(SYSPRX_MAIN_ARGS);
uint64_t sys_ppu_thread_once(SYSPRX_MAIN_ARGS);

// ---- Console output and guest formatting ----
uint64_t _sys_printf(SYSPRX_MAIN_ARGS);
uint64_t _sys_sprintf(SYSPRX_MAIN_ARGS);
uint64_t _sys_snprintf(SYSPRX_MAIN_ARGS);
uint64_t _sys_trap_process(SYSPRX_MAIN_ARGS);

// ---- Strings and memory ----
uint64_t _sys_strlen(SYSPRX_MAIN_ARGS);
uint64_t _sys_strncpy(SYSPRX_MAIN_ARGS);
uint64_t _sys_strcat(SYSPRX_MAIN_ARGS);
uint64_t _sys_strcmp(SYSPRX_MAIN_ARGS);
uint64_t _sys_strcpy(SYSPRX_MAIN_ARGS);
uint64_t _sys_strncat(SYSPRX_MAIN_ARGS);
uint64_t _sys_strncmp(SYSPRX_MAIN_ARGS);
uint64_t _sys_memset(SYSPRX_MAIN_ARGS);
uint64_t _sys_memcpy(SYSPRX_MAIN_ARGS);
uint64_t _sys_memcmp(SYSPRX_MAIN_ARGS);
uint64_t _sys_toupper(SYSPRX_MAIN_ARGS);
uint64_t _sys_tolower(SYSPRX_MAIN_ARGS);

// ---- Heaps ----
uint64_t sys_heap_create_heap(SYSPRX_MAIN_ARGS);
uint64_t sys_heap_destroy_heap(SYSPRX_MAIN_ARGS);
uint64_t sys_heap_malloc(SYSPRX_MAIN_ARGS);
uint64_t sys_heap_memalign(SYSPRX_MAIN_ARGS);
uint64_t sys_heap_free(SYSPRX_MAIN_ARGS);
uint64_t sys_heap_create_heap_ret(SYSPRX_MAIN_ARGS);
uint64_t _sys_heap_create_heap(SYSPRX_MAIN_ARGS);
uint64_t _sys_heap_delete_heap(SYSPRX_MAIN_ARGS);
uint64_t _sys_heap_malloc(SYSPRX_MAIN_ARGS);
uint64_t _sys_heap_memalign(SYSPRX_MAIN_ARGS);
uint64_t _sys_heap_free(SYSPRX_MAIN_ARGS);
uint64_t _sys_malloc(SYSPRX_MAIN_ARGS);
uint64_t _sys_memalign(SYSPRX_MAIN_ARGS);
uint64_t _sys_free(SYSPRX_MAIN_ARGS);
uint64_t _sys_realloc(SYSPRX_MAIN_ARGS);

// The pool's allocator, for the handlers above and for tests. alignment: 16 when below 17, other
// values are rounded up to a power of two. Answers the guest address or 0 when the pool is spent.
uint32_t sysprx_heap_alloc(uint64_t size, uint64_t alignment);
// Ignores addresses that are not live blocks of the pool (foreign, forged or already freed).
void sysprx_heap_free(uint32_t p);

#undef SYSPRX_MAIN_ARGS
