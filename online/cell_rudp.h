// cellRudp, reliable transport over UDP between players, permanently offline: contexts can be
// created, queried and destroyed, but nothing ever connects and no data moves, also with
// PS3_NET_ONLINE set. Main-table rows; the context table is claimed and freed under one lock.
#pragma once

#include <cstdint>

#define CELL_RUDP_MAIN(name) \
    uint64_t name(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)
CELL_RUDP_MAIN(cellRudpInit_hle);
CELL_RUDP_MAIN(cellRudpEnd_hle);
CELL_RUDP_MAIN(cellRudpCreateContext_hle);
CELL_RUDP_MAIN(cellRudpDestroyContext_hle);
CELL_RUDP_MAIN(cellRudpBind_hle);
CELL_RUDP_MAIN(cellRudpConnect_hle);
CELL_RUDP_MAIN(cellRudpClose_hle);
CELL_RUDP_MAIN(cellRudpSend_hle);
CELL_RUDP_MAIN(cellRudpRecv_hle);
CELL_RUDP_MAIN(cellRudpGetState_hle);
CELL_RUDP_MAIN(cellRudpFlush_hle);
CELL_RUDP_MAIN(cellRudpPoll_hle);
#undef CELL_RUDP_MAIN
