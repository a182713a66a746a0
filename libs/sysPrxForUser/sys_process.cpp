// The process exit row and the small process and module queries of sysPrxForUser.
#include "libs/sysPrxForUser/sys_process.h"

#include "libs/sysPrxForUser/sys_prx.h"
#include "libs/sysPrxForUser/sys_prx_internal.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr uint32_t PARAMSFO_SIZE = 256;

}  // namespace

uint64_t sys_process_exit_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
    sys_process_exit(static_cast<int32_t>(hle_lo32(r3)));
}

uint64_t sys_process_getpid(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return SYSPRX_PID;
}

// Also serves sceNpTusPollAsync and sceNpTusWaitAsync: "nothing pending" in the same shape.
uint64_t sys_process_get_number_of_object(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t, uint64_t) {
    uint32_t out = hle_lo32(r4);
    if (sysprx_addr_ok(out) && vm_range_ok(out, 4)) guest_store32(out, 0);
    return 0;
}

uint64_t sys_process_get_paramsfo(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    uint32_t buf = hle_lo32(r3);
    if (!sysprx_addr_ok(buf) || !vm_range_ok(buf, PARAMSFO_SIZE)) return SYSPRX_EFAULT;
    vm_bulk_write(buf, PARAMSFO_SIZE, [](uint8_t *p) { std::memset(p, 0, PARAMSFO_SIZE); });
    return 0;
}

uint64_t sys_prx_exitspawn_with_level(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    std::puts("[sysPrxForUser] sys_prx_exitspawn_with_level() - no-op");
    return 0;
}

// No firmware module is loaded as a PRX here, so every name is unknown.
uint64_t sys_prx_get_module_id_by_name(uint64_t r3, uint64_t, uint64_t r5, uint64_t, uint64_t, uint64_t,
                                       uint64_t, uint64_t) {
    uint32_t name = hle_lo32(r3);
    std::string line = "[sysPrxForUser] sys_prx_get_module_id_by_name('";
    if (sysprx_addr_ok(name))
        line.append(reinterpret_cast<const char *>(vm_base + name),
                    sysprx_text_length(name, SYSPRX_WINDOW_END, nullptr));
    else
        line += "(null)";
    line += "')\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    uint32_t out = hle_lo32(r5);
    if (sysprx_addr_ok(out) && vm_range_ok(out, 4)) vm_poke32(out, 0);
    return SYSPRX_MODULE_NOT_FOUND;
}
