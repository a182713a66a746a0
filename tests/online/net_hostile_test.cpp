// Hostile arguments for every library of the network base: null and out-of-window pointers, ranges
// that wrap past the top of guest memory, sizes of 0xFFFFFFFF, texts without a terminator that run
// to the end of memory, odd option lengths, huge counts and time-outs. Each row gets its library's
// code and the host never touches memory outside the window (the sanitizer build watches).
#include "online/cell_http.h"
#include "online/cell_http_util.h"
#include "online/cell_net.h"
#include "online/cell_rudp.h"
#include "online/sys_net.h"

#include "net_test_util.h"

using namespace nettest;

namespace {

// Sets up working objects (sockets, an HTTP transaction, a cellRudp context), then feeds a table
// of bad calls straight to the handlers. The constants give addresses near the top of the 32-bit
// guest space and places for prepared guest data; SetUp fills that data in and stores the ids
// which the table copies into its rows. Good ids matter: a row aimed at a bad pointer must not be
// turned away earlier for a bad descriptor. One loop runs the rows in order on shared state and
// checks the code and the time of each.
constexpr uint32_t TOP_TEXT = 0xFFFFFF00u;  // 256 letters to the end of memory, no NUL
constexpr uint32_t HIGH = 0xFFFFFFF0u;      // 16 bytes left: any 32-byte record runs off the end
constexpr uint32_t HIGH8 = 0xFFFFFFF8u;     // 8 bytes left: a 16-byte socket address runs off the end
// Holds the record that CreateTransaction reads. The ParseUri and BuildUri rows are handed the
// same address, so they stand after the transaction rows, which still need the host pointer that
// SetUp puts here.
constexpr uint32_t REC = 0x10400000u;
// The select row passes this one address as the read, write and except set together and expects 0,
// so descriptor 100 must not count as ready in any of them.
constexpr uint32_t SETS = 0x10500000u;      // a descriptor set naming only descriptor 100
// All 16 bytes are 0xFF, so the microseconds are out of range as well as the seconds. The row for
// option 0x1005 takes it and wants 0, and the select row must still return at once.
constexpr uint32_t TV_HUGE = 0x10500100u;   // a time-out of 2^64 - 1 seconds
// The poll row wants 1: an entry whose descriptor is not open counts as answered, so the call
// returns without using its time-out of 0x7FFFFFFF.
constexpr uint32_t POLLS = 0x10500200u;     // one entry naming descriptor 100
// Builds a socket error code from an errno number: SE(14) is 0x80010200 | 0x0E = 0x8001020E, and
// SE(22) is 0x80010216.
constexpr uint32_t SE(uint32_t e) { return 0x80010200u | e; }

// One call and its expected result. Aggregate initialization sets the arguments a row leaves out
// to 0, so a short list such as {tcp, 0} still passes defined values for the rest.
struct Row {
    // Printed when a check fails; the loop shares one set of checks, so this text is what tells
    // the rows apart.
    const char *what;
    HleMainHandler fn;
    uint64_t a[6];
    uint64_t want;  // r3, as a 32-bit value (sign bits ignored)
};

// Fixture that gives the table live ids. They are ordinary members set in SetUp, which runs before
// the test body, so the table built there sees the final values.
class NetHostile : public GuestMemory {
protected:
    // The stream socket tcp is neither bound nor connected; the getpeername row relies on that for
    // SE(57). The socket udp is bound but gets no datagram, which the "nothing there" row needs
    // for SE(35).
    uint32_t tcp = 0, udp = 0, listener = 0, trans = 0, rudp = 0;

    // Prepares guest memory first and then the libraries, because the later calls read their texts
    // and records from it. The ASSERT checks stop the setup at the first failure, before a row
    // could run with a useless id.
    void SetUp() override {
        GuestMemory::SetUp();
        // Fills 0xFFFFFF00 to 0xFFFFFFFF, so a text reader finds no NUL and has to stop at the end
        // of memory by itself. The final check of the test reads the last of these letters again.
        std::memset(vm_base + TOP_TEXT, 'a', 256);
        std::memset(vm_base + SETS, 0, 128);
        // The set is an array of 32-bit words: 100 / 32 = 3, so the word at byte 12, and 100 % 32
        // = 4, so bit 4.
        vm_poke32(SETS + 12, 1u << 4);  // descriptor 100
        std::memset(vm_base + TV_HUGE, 0xFF, 16);
        vm_poke32(POLLS, 100);
        // One guest word covers two 16-bit fields, with the guest's upper half first: events is
        // 0x0001 and revents starts at 0.
        vm_poke32(POLLS + 4, 0x00010000u);
        // A valid address text, so that the inet_pton and inet_aton rows with a bad output pointer
        // get past the parsing and reach the store.
        put_text(G_TEXT, "1.2.3.4");
        put_text(G_TEXT + 0x100, "GET");

        sys_net_initialize();
        tcp = r32(call(sys_net_bnet_socket_hle, 2, 1, 0));
        udp = r32(call(sys_net_bnet_socket_hle, 2, 2, 0));
        listener = r32(call(sys_net_bnet_socket_hle, 2, 1, 0));
        // Port 0 lets the host pick a free port, so the same address record serves both binds
        // below and parallel runs do not collide.
        put_sockaddr(G_ADDR, 0);
        ASSERT_EQ(r32(call(sys_net_bnet_bind_hle, udp, G_ADDR)), 0u);
        ASSERT_EQ(r32(call(sys_net_bnet_bind_hle, listener, G_ADDR)), 0u);
        // The accept rows need a socket that really listens; otherwise the state of the socket,
        // not the bad pointer, could decide their code.
        ASSERT_EQ(r32(call(sys_net_bnet_listen_hle, listener, 1)), 0u);
        // The guest is big-endian, so these bytes are the option value 1. G_OUT is only an input
        // buffer here; the create calls below write their ids over it.
        uint8_t nb[4] = {0, 0, 0, 1};
        put_bytes(G_OUT, nb, 4);
        ASSERT_EQ(r32(call(sys_net_bnet_setsockopt_hle, listener, 0xFFFF, 0x1100, G_OUT, 4)), 0u);
        ASSERT_EQ(r32(call(sys_net_bnet_setsockopt_hle, udp, 0xFFFF, 0x1100, G_OUT, 4)), 0u);

        ASSERT_EQ(r32(call(cellHttpInit_hle, 0, 0)), 0u);
        // The new id is not read back: the transaction below names client 0 outright, so this has
        // to stay the first client created after the init.
        ASSERT_EQ(r32(call(cellHttpCreateClient_hle, G_OUT)), 0u);
        // The record is zero except for two words: the pointer to the host text at offset 4 and
        // the value 1 at offset 20. Clearing it first leaves its other pointers null.
        std::memset(vm_base + REC, 0, 24);
        put_text(G_TEXT + 0x200, "127.0.0.1");
        vm_poke32(REC + 4, G_TEXT + 0x200);
        vm_poke32(REC + 20, 1);
        ASSERT_EQ(r32(call(cellHttpCreateTransaction_hle, G_OUT, 0, G_TEXT + 0x100, REC)), 0u);
        // The id must be taken out now, because CreateContext below writes its own id to the same
        // guest word.
        trans = vm_peek32(G_OUT);

        ASSERT_EQ(r32(call(cellNetCtlInit_hle)), 0u);
        ASSERT_EQ(r32(call(cellRudpInit_hle)), 0u);
        ASSERT_EQ(r32(call(cellRudpCreateContext_hle, 0, 0, 0, G_OUT)), 0u);
        rudp = vm_peek32(G_OUT);
    }
};

// Calls the handlers directly with raw register values, so no guest-side code narrows or checks an
// argument first. The checks in the loop are EXPECT, so one wrong row does not hide those after
// it.
TEST_F(NetHostile, EveryEntryAnswersItsCodeAndTouchesNothingOutside) {
    // As a size it makes base plus length pass 2^32: 0x10000000 + 0xFFFFFFFF = 0x10FFFFFFF, which
    // cut to 32 bits is 0x0FFFFFFF, below the base. A range check done in 32 bits would let it
    // through. It serves as a huge id, count and descriptor too.
    const uint64_t F = 0xFFFFFFFFu;
    // An output at 0xFFFFFFFE has 2 bytes left, too few for a 32-bit word. A bad pointer does not
    // always mean an error: option 0x0004 with length 0 or 3 wants 0, while the time-out option
    // 0x1006 with length 3 wants SE(14). Unterminated texts end at the top of memory, so
    // UnescapeUri meets 256 letters: 100 bytes of room give 0x80711003, and 1000 give 0. The rows
    // that create transactions succeed with client 0 and REC, so keep them ahead of anything that
    // changes either.
    const Row rows[] = {
        // sys_net
        {"bind null", sys_net_bnet_bind_hle, {tcp, 0}, SE(22)},
        {"bind high", sys_net_bnet_bind_hle, {tcp, HIGH8}, SE(14)},
        {"connect high", sys_net_bnet_connect_hle, {tcp, HIGH8}, SE(14)},
        {"accept address high", sys_net_bnet_accept_hle, {listener, HIGH8, 0}, SE(14)},
        {"accept length high", sys_net_bnet_accept_hle, {listener, 0, 0xFFFFFFFEu}, SE(14)},
        {"send high", sys_net_bnet_send_hle, {tcp, HIGH, 32, 0}, SE(14)},
        {"send huge", sys_net_bnet_send_hle, {tcp, G_BUF, F, 0}, SE(14)},
        {"sendto destination high", sys_net_bnet_sendto_hle, {udp, G_BUF, 4, 0, HIGH8}, SE(14)},
        {"sendto buffer huge", sys_net_bnet_sendto_hle, {udp, G_BUF, F, 0, G_ADDR}, SE(14)},
        {"recv high", sys_net_bnet_recv_hle, {tcp, HIGH, 32, 0x80}, SE(14)},
        {"recv huge", sys_net_bnet_recv_hle, {tcp, 0x10000000u, F, 0x80}, SE(14)},
        {"recvfrom address high", sys_net_bnet_recvfrom_hle, {udp, G_BUF, 10, 0x80, HIGH8, 0}, SE(14)},
        {"recvfrom length high", sys_net_bnet_recvfrom_hle, {udp, G_BUF, 10, 0x80, 0, 0xFFFFFFFEu}, SE(14)},
        {"recvfrom nothing there", sys_net_bnet_recvfrom_hle, {udp, G_BUF, 10, 0x80, G_ADDR, G_OUT}, SE(35)},
        {"setsockopt value high", sys_net_bnet_setsockopt_hle, {tcp, 0xFFFF, 0x0004, 0xFFFFFFFEu, 4}, SE(14)},
        {"setsockopt length 0", sys_net_bnet_setsockopt_hle, {tcp, 0xFFFF, 0x0004, 0xFFFFFFFEu, 0}, 0},
        {"setsockopt length 3", sys_net_bnet_setsockopt_hle, {tcp, 0xFFFF, 0x0004, 0xFFFFFFFEu, 3}, 0},
        {"time-out length 16 high", sys_net_bnet_setsockopt_hle, {tcp, 0xFFFF, 0x1006, 0xFFFFFFF8u, 16}, SE(14)},
        {"time-out length 3 high", sys_net_bnet_setsockopt_hle, {tcp, 0xFFFF, 0x1006, 0xFFFFFFFEu, 3}, SE(14)},
        {"time-out huge", sys_net_bnet_setsockopt_hle, {tcp, 0xFFFF, 0x1005, TV_HUGE, 16}, 0},
        {"time-out length 0", sys_net_bnet_setsockopt_hle, {tcp, 0xFFFF, 0x1005, 0, 0}, 0},
        {"linger high", sys_net_bnet_setsockopt_hle, {tcp, 0xFFFF, 0x0080, 0xFFFFFFFCu, 8}, SE(14)},
        {"unknown level", sys_net_bnet_setsockopt_hle, {tcp, 0x1234, 0x5678, HIGH, F}, 0},
        {"getsockopt value high", sys_net_bnet_getsockopt_hle, {tcp, 0xFFFF, 0x1001, 0xFFFFFFFEu, 0}, SE(14)},
        {"getsockopt length high", sys_net_bnet_getsockopt_hle, {tcp, 0xFFFF, 0x1001, 0, 0xFFFFFFFEu}, SE(14)},
        {"getsockname high", sys_net_bnet_getsockname_hle, {udp, 0xFFFFFFF8u, 0}, SE(14)},
        {"getpeername unconnected", sys_net_bnet_getpeername_hle, {tcp, G_ADDR, G_OUT}, SE(57)},
        {"shutdown bad how", sys_net_bnet_shutdown_hle, {tcp, 7}, SE(22)},
        {"poll high", sys_net_bnet_poll_hle, {HIGH, 4, 0}, SE(14)},
        {"poll count huge", sys_net_bnet_poll_hle, {G_BUF, F, 0}, SE(22)},
        {"poll invalid, time-out huge", sys_net_bnet_poll_hle, {POLLS, 1, 0x7FFFFFFF}, 1},
        {"select set high", sys_net_bnet_select_hle, {0x7FFFFFFF, HIGH, 0, 0, 0}, SE(14)},
        {"select time-out high", sys_net_bnet_select_hle, {8, 0, 0, 0, 0xFFFFFFF8u}, SE(14)},
        {"select nfds and time-out huge", sys_net_bnet_select_hle, {0x7FFFFFFF, SETS, SETS, SETS, TV_HUGE}, 0},
        {"select nfds negative", sys_net_bnet_select_hle, {F, SETS, 0, 0, 0}, 0},
        {"inet_pton text unterminated", sys_net_bnet_inet_pton_hle, {2, TOP_TEXT, G_OUT}, 0},
        {"inet_pton output high", sys_net_bnet_inet_pton_hle, {2, G_TEXT, 0xFFFFFFFEu}, F},
        {"inet_aton text unterminated", sys_net_bnet_inet_aton_hle, {TOP_TEXT, G_OUT}, 0},
        {"inet_aton output high", sys_net_bnet_inet_aton_hle, {G_TEXT, 0xFFFFFFFEu}, 0},
        {"inet_addr unterminated", sys_net_bnet_inet_addr_hle, {TOP_TEXT}, F},
        {"gethostbyname unterminated", sys_net_bnet_gethostbyname_hle, {TOP_TEXT}, 0},
        {"socket huge values", sys_net_bnet_socket_hle, {F, F, F}, SE(22)},
        {"close huge", sys_net_bnet_close_hle, {F}, SE(9)},
        // cellNet and cellNetCtl
        {"ResolverCreate high", cellNetResolverCreate_hle, {0xFFFFFFFEu}, 0x80130103u},
        {"ResolverStartAsynDNS unterminated", cellNetResolverStartAsynDNS_hle, {F, TOP_TEXT, G_OUT}, 0x80130103u},
        {"ResolverPollDNS huge id", cellNetResolverPollDNS_hle, {F, G_OUT}, 0x80130103u},
        {"ResolverDestroy huge id", cellNetResolverDestroy_hle, {F}, 0x80130103u},
        {"GetState high", cellNetCtlGetState_hle, {0xFFFFFFFEu}, 0x80130107u},
        {"GetInfo high", cellNetCtlGetInfo_hle, {1, 0xFFFFFF80u}, 0x80130107u},
        {"GetInfo huge code", cellNetCtlGetInfo_hle, {F, G_BUF}, 0x80130106u},
        {"GetNatInfo high", cellNetCtlGetNatInfo_hle, {HIGH}, 0x80130107u},
        {"AddHandler id high", cellNetCtlAddHandler_hle, {1, 0, 0xFFFFFFFEu}, 0x80130107u},
        {"DelHandler huge id", cellNetCtlDelHandler_hle, {F}, 0x80130105u},
        {"NetStartDialogUnloadAsync high", cellNetCtlNetStartDialogUnloadAsync_hle, {0xFFFFFFFCu}, 0x80130107u},
        // cellHttp
        {"CreateClient high", cellHttpCreateClient_hle, {0xFFFFFFFEu}, 0x80710105u},
        {"CreateTransaction record high", cellHttpCreateTransaction_hle, {G_OUT, 0, G_TEXT + 0x100, HIGH}, 0x80710105u},
        {"CreateTransaction output high", cellHttpCreateTransaction_hle, {0xFFFFFFFEu, 0, G_TEXT + 0x100, REC}, 0x80710105u},
        {"CreateTransaction method unterminated", cellHttpCreateTransaction_hle, {G_OUT, 0, TOP_TEXT, REC}, 0},
        {"CreateTransaction huge client", cellHttpCreateTransaction_hle, {G_OUT, F, G_TEXT + 0x100, REC}, 0x80710104u},
        {"AddRequestHeader unterminated", cellHttpAddRequestHeader_hle, {trans, TOP_TEXT, TOP_TEXT}, 0},
        {"SendRequest body high", cellHttpSendRequest_hle, {trans, HIGH, 32, 0}, 0x80710105u},
        {"SendRequest body huge", cellHttpSendRequest_hle, {trans, G_BUF, F, 0}, 0x80710105u},
        {"SendRequest output high", cellHttpSendRequest_hle, {trans, 0, 0, 0xFFFFFFFEu}, 0x80710105u},
        {"RecvResponse buffer high", cellHttpRecvResponse_hle, {trans, HIGH, 32, 0}, 0x80710105u},
        {"RecvResponse no connection", cellHttpRecvResponse_hle, {trans, G_BUF, 10, G_OUT}, 0x80710107u},
        {"ResponseGetAllHeaders no connection", cellHttpResponseGetAllHeaders_hle, {trans, HIGH, HIGH, HIGH, F, HIGH}, 0x80710107u},
        {"GetStatusCode high", cellHttpGetStatusCode_hle, {trans, 0xFFFFFFFEu}, 0x80710105u},
        {"GetResponseContentLength high", cellHttpGetResponseContentLength_hle, {trans, 0xFFFFFFFCu}, 0x80710105u},
        {"SetRecvTimeOut huge id", cellHttpSetRecvTimeOut_hle, {F, F}, 0x80710104u},
        {"DestroyTransaction huge id", cellHttpDestroyTransaction_hle, {F}, 0x80710104u},
        {"AbortTransaction huge id", cellHttpAbortTransaction_hle, {F}, 0x80710104u},
        {"DestroyClient huge id", cellHttpDestroyClient_hle, {F}, 0x80710104u},
        // cellHttpUtil
        {"ParseUri record high", cellHttpUtilParseUri_hle, {0xFFFFF800u, G_TEXT}, 0x80711001u},
        {"ParseUri unterminated", cellHttpUtilParseUri_hle, {REC, TOP_TEXT}, 0},
        {"BuildUri output high", cellHttpUtilBuildUri_hle, {HIGH, 32, REC, 0}, 0x80711001u},
        {"BuildUri size huge", cellHttpUtilBuildUri_hle, {G_BUF, F, REC, 0}, 0x80711001u},
        {"BuildUri record high", cellHttpUtilBuildUri_hle, {G_BUF, 100, 0xFFFFF800u, 0}, 0x80711001u},
        {"BuildUri length high", cellHttpUtilBuildUri_hle, {G_BUF, 100, REC, 0xFFFFFFFEu}, 0x80711001u},
        {"EscapeUri input high", cellHttpUtilEscapeUri_hle, {G_BUF, 100, HIGH, 32, 0}, 0x80711001u},
        {"EscapeUri size huge", cellHttpUtilEscapeUri_hle, {G_BUF, F, G_TEXT, 3, 0}, 0x80711001u},
        {"UnescapeUri unterminated", cellHttpUtilUnescapeUri_hle, {G_BUF, 100, TOP_TEXT, G_OUT}, 0x80711003u},
        {"UnescapeUri unterminated, room", cellHttpUtilUnescapeUri_hle, {G_BUF, 1000, TOP_TEXT, G_OUT}, 0},
        {"FormUrlEncode unterminated", cellHttpUtilFormUrlEncode_hle, {G_BUF, 100, TOP_TEXT, G_TEXT, 0}, 0x80711003u},
        {"Base64Encode input high", cellHttpUtilBase64Encode_hle, {G_BUF, 100, HIGH, 32, 0}, 0x80711001u},
        {"Base64Encode input huge", cellHttpUtilBase64Encode_hle, {G_BUF, F, G_TEXT, F, 0}, 0x80711001u},
        {"Base64Decode output high", cellHttpUtilBase64Decode_hle, {HIGH, 32, G_TEXT, 4, 0}, 0x80711001u},
        {"Base64Decode input unterminated", cellHttpUtilBase64Decode_hle, {G_BUF, 1000, TOP_TEXT, 256, G_OUT}, 0},
        // cellRudp
        {"CreateContext output high", cellRudpCreateContext_hle, {0, 0, 0, 0xFFFFFFFEu}, 0x80770003u},
        {"Recv output high", cellRudpRecv_hle, {rudp, 0, 0, 0xFFFFFFFEu}, 0x80770005u},
        {"GetState output high", cellRudpGetState_hle, {rudp, 0xFFFFFFFEu}, 0x80770003u},
        {"Poll output high", cellRudpPoll_hle, {rudp, 0, 0xFFFFFFFEu}, 0},
        {"Send huge id", cellRudpSend_hle, {F}, 0x80770006u},
    };
    for (const Row &row : rows) {
        // Taken anew for each row, so a slow row is reported under its own name and does not use
        // up the time of the next.
        uint64_t t0 = now_ms();
        // Handlers take eight argument registers; no row needs more than six, so the last two are
        // 0.
        uint64_t got = row.fn(row.a[0], row.a[1], row.a[2], row.a[3], row.a[4], row.a[5], 0, 0);
        // Both sides are cut to 32 bits: a handler may return -1 as 0xFFFFFFFFFFFFFFFF, which then
        // equals the F of the table.
        EXPECT_EQ(r32(got), r32(row.want)) << row.what;
        // Catches a handler that honours a huge time-out or walks a huge count before it answers.
        // The bound is loose, so a slow sanitizer build still passes.
        EXPECT_LT(now_ms() - t0, 2000u) << row.what;
    }
    // The last NUL of guest memory was never written past.
    EXPECT_EQ(vm_peek8(0xFFFFFFFFu), 'a');
}

}  // namespace
