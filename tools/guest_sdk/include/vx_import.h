/* Firmware imports. VX_IMPORT defines the import as a real function in section .vx_import named
 * after the firmware function; the lifter turns every function of that section into a stub that
 * dispatches the NID of its name, so the placeholder body below never runs on the guest. Natively
 * the placeholder is the implementation: it answers 0, as the runner does for a firmware function
 * that needs no work. Define each import in exactly one source file of the program.
 *
 *   VX_IMPORT(int32_t, cellSysmoduleInitialize, (void))
 *   VX_IMPORT_VOID(cellFooReset, (uint32_t id))
 *
 * noipa keeps GCC from looking into the placeholder: it must not fold the 0 into callers. */
#ifndef VX_IMPORT_H
#define VX_IMPORT_H

#include "vx_types.h"

#if defined(VX_NATIVE)
#define VX_IMPORT_ATTRS __attribute__((noipa, used))
#else
#define VX_IMPORT_ATTRS __attribute__((section(".vx_import"), noipa, used))
#endif

#define VX_IMPORT(ret, name, params)                                                             \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wunused-parameter\"")      \
    VX_IMPORT_ATTRS ret name params { return (ret)0; }                                           \
    _Pragma("GCC diagnostic pop")

#define VX_IMPORT_VOID(name, params)                                                             \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wunused-parameter\"")      \
    VX_IMPORT_ATTRS void name params {}                                                          \
    _Pragma("GCC diagnostic pop")

#endif
