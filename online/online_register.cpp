// The online client's place in the core's hook records.
#include "online/online_startup.h"

#include "online/online_hooks.h"
#include "runtime/lv2/lv2.h"

void online_register() {
    lv2_table_hooks.online_id.store(nxrl_online_id, std::memory_order_release);
}
