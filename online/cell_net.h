// cellNet (initialisation and a name resolver that answers at once) and cellNetCtl (network state
// and information, handler slots, and the network start dialog, which connects at once). The state
// follows PS3_NET_ONLINE; the host's own IPv4 address is looked up, most other information is fixed,
// and the Ethernet address is made from the player's online id.
//
// Main-table rows: r3..r10 in, the CELL result out. Any guest thread may call them; each library's
// slots are claimed and freed under its own lock, never held across a lookup or a queued event.
#pragma once

#include <cstdint>

#define CELL_NET_MAIN(name) \
    uint64_t name(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)
CELL_NET_MAIN(cellNetInitialize_hle);
CELL_NET_MAIN(cellNetFinalize_hle);
CELL_NET_MAIN(cellNetResolverCreate_hle);
CELL_NET_MAIN(cellNetResolverDestroy_hle);
CELL_NET_MAIN(cellNetResolverStartAsynDNS_hle);
CELL_NET_MAIN(cellNetResolverPollDNS_hle);
CELL_NET_MAIN(cellNetCtlInit_hle);
CELL_NET_MAIN(cellNetCtlTerm_hle);
CELL_NET_MAIN(cellNetCtlGetState_hle);
CELL_NET_MAIN(cellNetCtlGetInfo_hle);
CELL_NET_MAIN(cellNetCtlGetNatInfo_hle);
CELL_NET_MAIN(cellNetCtlAddHandler_hle);
CELL_NET_MAIN(cellNetCtlDelHandler_hle);
CELL_NET_MAIN(cellNetCtlNetStartDialogLoadAsync_hle);
CELL_NET_MAIN(cellNetCtlNetStartDialogAbortAsync_hle);
CELL_NET_MAIN(cellNetCtlNetStartDialogUnloadAsync_hle);
#undef CELL_NET_MAIN

// Where the dialog's system events go: cellSysutilQueueEvent unless a test installs its own (null
// puts it back).
using CellNetEventQueueFn = void (*)(uint32_t slot, uint32_t status, uint32_t param);
void cell_net_set_event_queue(CellNetEventQueueFn fn);
