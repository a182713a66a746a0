/* The sysPrxForUser functions that vx_lv2.h declares, as firmware imports: the runner dispatches
 * each call by the NID of its name. A program that calls any of them lists this file among its
 * sources; the imports it does not call are never reached. */
#include "vx_sdk.h"
#include "vx_lv2.h"

VX_IMPORT(int32_t, sys_ppu_thread_create,
          (uint64_t *id, vx_addr entry, uint64_t arg, int32_t priority, uint64_t stack_size,
           uint64_t flags, const char *name))
VX_IMPORT_VOID(sys_ppu_thread_exit, (uint64_t status))
VX_IMPORT(int32_t, sys_ppu_thread_get_id, (uint64_t *id))
VX_IMPORT(int32_t, sys_ppu_thread_once, (uint32_t *once, vx_addr init))
VX_IMPORT(uint64_t, sys_time_get_system_time, (void))

VX_IMPORT(int32_t, sys_lwmutex_create, (vx_lwmutex *m, const vx_lwmutex_attr *attr))
VX_IMPORT(int32_t, sys_lwmutex_destroy, (vx_lwmutex *m))
VX_IMPORT(int32_t, sys_lwmutex_lock, (vx_lwmutex *m, uint64_t timeout_us))
VX_IMPORT(int32_t, sys_lwmutex_trylock, (vx_lwmutex *m))
VX_IMPORT(int32_t, sys_lwmutex_unlock, (vx_lwmutex *m))
VX_IMPORT(int32_t, sys_lwcond_create, (vx_lwcond *c, vx_lwmutex *m, const vx_lwcond_attr *attr))
VX_IMPORT(int32_t, sys_lwcond_destroy, (vx_lwcond *c))
VX_IMPORT(int32_t, sys_lwcond_wait, (vx_lwcond *c, uint64_t timeout_us))
VX_IMPORT(int32_t, sys_lwcond_signal, (vx_lwcond *c))
VX_IMPORT(int32_t, sys_lwcond_signal_all, (vx_lwcond *c))

VX_IMPORT(int32_t, _sys_printf, (const char *fmt, ...))
VX_IMPORT(int32_t, _sys_sprintf, (char *dst, const char *fmt, ...))
VX_IMPORT(int32_t, _sys_snprintf, (char *dst, uint32_t size, const char *fmt, ...))

VX_IMPORT(void *, _sys_malloc, (uint32_t size))
VX_IMPORT(void *, _sys_memalign, (uint32_t alignment, uint32_t size))
VX_IMPORT(void *, _sys_realloc, (void *p, uint32_t size))
VX_IMPORT(int32_t, _sys_free, (void *p))
VX_IMPORT(int32_t, sys_heap_create_heap, (uint32_t *id, uint32_t unused, uint32_t size))
VX_IMPORT(int32_t, sys_heap_destroy_heap, (uint32_t id))
VX_IMPORT(void *, sys_heap_malloc, (uint32_t heap, uint32_t size))
VX_IMPORT(void *, sys_heap_memalign, (uint32_t heap, uint32_t alignment, uint32_t size))
VX_IMPORT(int32_t, sys_heap_free, (uint32_t heap, void *p))
VX_IMPORT(uint32_t, sys_heap_create_heap_ret, (void))
