// cellNet and cellNetCtl, cellRudp and cellHttpUtil as tables of edge cases; Base64 against
// OpenSSL's and percent-escaping against Python's on random input.
#include "online/cell_http_util.h"
#include "online/cell_net.h"
#include "online/cell_rudp.h"
#include "online/sys_net.h"

#include "net_test_util.h"

#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

using namespace nettest;

namespace {

// Calls the guest-facing handlers of the four network libraries through call() and compares their
// return codes and the guest memory they write with fixed expectations. Arguments and results pass
// through fixed guest addresses such as G_TEXT, G_BUF and G_OUT, which are often filled with 0xEE
// first so that a missing or excess write shows. The handler tables keep their state between
// calls, so the order of statements within a test matters: slots are filled, freed and claimed
// again. Process-wide hooks for lookup, client operations and events are installed by a test and
// set back to nullptr at its end. The last tests replace the tables with random input checked
// against other implementations, and with threads racing for slots.
class CellNetLibs : public GuestMemory {};

// ---- cellNet: initialisation and the resolver -----------------------------------------------------------

int lookup_double(const char *name, int, PlatformSockAddr *out, int) {
    // A negative result stands for a failed lookup and a positive one for the number of addresses
    // stored, here one. Every name but map.test fails, so the test needs no real name server.
    if (std::strcmp(name, "map.test") != 0) return -1;
    *out = PlatformSockAddr{};
    out->family = 4;
    const uint8_t a[4] = {10, 1, 2, 3};
    std::memcpy(out->addr, a, 4);
    return 1;
}

// The resolver calls come after cellNetFinalize has succeeded, so they also show that resolvers
// work without the library being initialised.
TEST_F(CellNetLibs, CellNetInitialisesOnceAndResolvesAtOnce) {
    EXPECT_EQ(r32(call(cellNetFinalize_hle)), 0x80130101u);
    EXPECT_EQ(r32(call(cellNetInitialize_hle)), 0u);
    EXPECT_EQ(r32(call(cellNetInitialize_hle)), 0x80130102u);
    EXPECT_EQ(r32(call(cellNetFinalize_hle)), 0u);

    platform_net_set_lookup(lookup_double);
    // Slots are handed out from the lowest index, 0 to 7. The checks further down rely on the
    // table being full after this loop.
    for (uint32_t want = 0; want < 8; want++) {
        ASSERT_EQ(r32(call(cellNetResolverCreate_hle, G_OUT)), 0u);
        EXPECT_EQ(vm_peek32(G_OUT), want);
    }
    EXPECT_EQ(r32(call(cellNetResolverCreate_hle, G_OUT)), 0x80130104u);
    // The table is still full here, yet the null output pointer gives 0x80130103 and not
    // 0x80130104, so the pointer is checked before a slot is looked for.
    EXPECT_EQ(r32(call(cellNetResolverCreate_hle, 0)), 0x80130103u);

    // The filler value makes sure that the 1 read back was written by the poll.
    vm_poke32(G_OUT + 4, 0xEEEEEEEEu);
    EXPECT_EQ(r32(call(cellNetResolverPollDNS_hle, 2, G_OUT + 4)), 0u);
    EXPECT_EQ(vm_peek32(G_OUT + 4), 1u);  // not looked up yet
    put_text(G_TEXT, "map.test");
    // The handler logs the resolved address to stdout, so the capture has to surround this one
    // call.
    testing::internal::CaptureStdout();
    EXPECT_EQ(r32(call(cellNetResolverStartAsynDNS_hle, 2, G_TEXT, G_OUT + 8)), 0u);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(get_bytes(G_OUT + 8, 4), std::string("\x0A\x01\x02\x03", 4));
    // The guest gets the bytes 0A 01 02 03 in network order. The log prints the same four bytes
    // read as a little-endian word, hence 0x0302010A for 10.1.2.3.
    EXPECT_NE(out.find("[cellNet] Resolved map.test -> 0x0302010A"), std::string::npos) << out;
    EXPECT_EQ(r32(call(cellNetResolverPollDNS_hle, 2, G_OUT + 4)), 0u);
    EXPECT_EQ(vm_peek32(G_OUT + 4), 0u);

    put_text(G_TEXT, "nowhere.test");
    // A failed lookup is reported by the start call itself. The poll that follows only says
    // whether the lookup is over, so it must not be used to detect failure.
    EXPECT_EQ(r32(call(cellNetResolverStartAsynDNS_hle, 3, G_TEXT, G_OUT + 8)), 0x80130103u);
    EXPECT_EQ(r32(call(cellNetResolverPollDNS_hle, 3, G_OUT + 4)), 0u);
    EXPECT_EQ(vm_peek32(G_OUT + 4), 0u);  // done, although it failed

    // Index 8 is one past the last slot. The two calls after it use the valid slot 2 and fail on a
    // null name and a null output instead.
    EXPECT_EQ(r32(call(cellNetResolverStartAsynDNS_hle, 8, G_TEXT, G_OUT + 8)), 0x80130103u);
    EXPECT_EQ(r32(call(cellNetResolverStartAsynDNS_hle, 2, 0, G_OUT + 8)), 0x80130103u);
    EXPECT_EQ(r32(call(cellNetResolverStartAsynDNS_hle, 2, G_TEXT, 0)), 0x80130103u);
    // Polling accepts a null output pointer, unlike the start call.
    EXPECT_EQ(r32(call(cellNetResolverPollDNS_hle, 2, 0)), 0u);
    EXPECT_EQ(r32(call(cellNetResolverDestroy_hle, 2)), 0u);
    // Once destroyed, a slot gives the same error as an index out of range, both for a second
    // destroy and for a poll.
    EXPECT_EQ(r32(call(cellNetResolverDestroy_hle, 2)), 0x80130103u);
    EXPECT_EQ(r32(call(cellNetResolverDestroy_hle, 8)), 0x80130103u);
    EXPECT_EQ(r32(call(cellNetResolverPollDNS_hle, 2, G_OUT + 4)), 0x80130103u);
    // Slot 2 is the only free one, so the new resolver has to get that index again.
    ASSERT_EQ(r32(call(cellNetResolverCreate_hle, G_OUT)), 0u);
    EXPECT_EQ(vm_peek32(G_OUT), 2u);
    platform_net_set_lookup(nullptr);
}

// ---- cellNetCtl ---------------------------------------------------------------------------------------

const char *g_online_id = nullptr;
// Starts from the current client operations and replaces online_id alone. The lambda reads
// g_online_id when it is called, so a test can change the id without installing the operations
// again.
SysNetClientOps with_online_id() {
    SysNetClientOps ops = sys_net_client();
    ops.online_id = [] { return g_online_id; };
    return ops;
}

// Fills all 256 bytes with 0xEE before the query and returns the whole buffer, even when the call
// fails. Callers can thus check the value and also that the handler cleared the rest. A code of -1
// reaches the handler as 0xFFFFFFFF.
std::string info(int32_t code, uint32_t *rc_out = nullptr) {
    std::memset(vm_base + G_BUF, 0xEE, 256);
    uint32_t rc = r32(call(cellNetCtlGetInfo_hle, static_cast<uint32_t>(code), G_BUF));
    if (rc_out != nullptr) *rc_out = rc;
    return get_bytes(G_BUF, 256);
}

TEST_F(CellNetLibs, CellNetCtlOfflineAnswersAndInformationTable) {
    // The variable may be set in the environment of the test run, which would make the library
    // report an online state.
    unsetenv("PS3_NET_ONLINE");
    EXPECT_EQ(r32(call(cellNetCtlGetState_hle, G_OUT)), 0x80130101u);  // not initialised
    uint32_t rc;
    info(4, &rc);
    EXPECT_EQ(rc, 0x80130101u);
    ASSERT_EQ(r32(call(cellNetCtlInit_hle)), 0u);
    EXPECT_EQ(r32(call(cellNetCtlInit_hle)), 0x80130102u);

    vm_poke32(G_OUT, 0xEEEEEEEEu);
    // Offline and not initialised share the return code 0x80130101. The difference is in the
    // output word, which is set to 0 here, so the filler above is needed to see it.
    EXPECT_EQ(r32(call(cellNetCtlGetState_hle, G_OUT)), 0x80130101u);
    EXPECT_EQ(vm_peek32(G_OUT), 0u);
    EXPECT_EQ(r32(call(cellNetCtlGetState_hle, 0)), 0x80130107u);
    EXPECT_EQ(r32(call(cellNetCtlGetInfo_hle, 4, 0)), 0x80130107u);

    // Joins four guest bytes in big-endian order, for example 00 00 05 DC to 1500. The casts to
    // uint8_t come first because a plain char of 0x80 or more could be negative and spoil the
    // upper bits.
    auto word = [](const std::string &s) {
        return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) << 24 | static_cast<uint8_t>(s[1]) << 16 |
               static_cast<uint8_t>(s[2]) << 8 | static_cast<uint8_t>(s[3]);
    };
    const std::string zeros(256, '\0');
    struct Row {
        int32_t code;
        uint32_t rc;
        uint32_t word;       // the first word, or
        const char *text;    // the text
    };
    // Refused codes have a zero word and no text, so the loop below also requires that an unknown
    // code leaves the 256 bytes cleared, not filled with 0xEE.
    const Row rows[] = {
        {1, 0, 0, nullptr},    {13, 0, 0, nullptr},  {21, 0, 0, nullptr},  {3, 0, 1500, nullptr},
        {4, 0, 0, nullptr},    {5, 0, 5, nullptr},   {24, 0, 1, nullptr},  {17, 0, 0, "255.255.255.0"},
        {18, 0, 0, "192.168.1.1"}, {19, 0, 0, "8.8.8.8"}, {20, 0, 0, "8.8.4.4"},
        {0, 0x80130106u, 0, nullptr}, {6, 0x80130106u, 0, nullptr}, {12, 0x80130106u, 0, nullptr},
        {14, 0x80130106u, 0, nullptr}, {15, 0x80130106u, 0, nullptr}, {22, 0x80130106u, 0, nullptr},
        {23, 0x80130106u, 0, nullptr}, {25, 0x80130106u, 0, nullptr}, {-1, 0x80130106u, 0, nullptr},
    };
    for (const Row &row : rows) {
        std::string got = info(row.code, &rc);
        EXPECT_EQ(rc, row.rc) << row.code;
        if (row.text != nullptr) {
            // The extra character brings the terminating NUL into the comparison. The next check
            // requires zeros from there to the end of the 256 bytes.
            EXPECT_EQ(got.substr(0, std::strlen(row.text) + 1), std::string(row.text, std::strlen(row.text) + 1));
            EXPECT_EQ(got.substr(std::strlen(row.text)), zeros.substr(std::strlen(row.text))) << row.code;
        } else {
            EXPECT_EQ(word(got), row.word) << row.code;
            EXPECT_EQ(got.substr(4), zeros.substr(4)) << row.code;
        }
    }
    // The host's own address: a dotted quad, never a loopback one.
    std::string ip = info(16, &rc);
    EXPECT_EQ(rc, 0u);
    uint8_t a[4];
    // The string holds 256 characters with zeros behind the text, so c_str() is passed to let the
    // parser stop at the first NUL.
    ASSERT_TRUE(platform_net_parse_ipv4(ip.c_str(), a)) << ip.c_str();
    EXPECT_NE(a[0], 127u);

    // The Ethernet address from the online id.
    SysNetClientOps ops = with_online_id();
    sys_net_set_client_ops(&ops);
    // A missing id and an empty one give the same address. With "abc" the first three bytes stay
    // 00 04 1F and only the last three differ.
    const struct {
        const char *id;
        const char *mac;
    } macs[] = {{nullptr, "\x00\x04\x1F\xAB\xCD\xEF"}, {"", "\x00\x04\x1F\xAB\xCD\xEF"}, {"abc", "\x00\x04\x1F\x47\xE9\x0B"}};
    for (const auto &m : macs) {
        g_online_id = m.id;
        std::string got = info(2, &rc);
        EXPECT_EQ(rc, 0u);
        // The length 6 is given explicitly because the address starts with a zero byte, at which a
        // string built from the pointer alone would end.
        EXPECT_EQ(got.substr(0, 6), std::string(m.mac, 6)) << (m.id != nullptr ? m.id : "(none)");
        EXPECT_EQ(got.substr(6), zeros.substr(6));
    }
    sys_net_set_client_ops(nullptr);

    EXPECT_EQ(r32(call(cellNetCtlGetNatInfo_hle, G_BUF)), 0u);
    // Five big-endian words: the first is 0x14, which is 20 and equals the size of the record, the
    // fourth is 2 and the others are 0.
    EXPECT_EQ(get_bytes(G_BUF, 20), std::string("\0\0\0\x14\0\0\0\0\0\0\0\0\0\0\0\x02\0\0\0\0", 20));
    EXPECT_EQ(r32(call(cellNetCtlGetNatInfo_hle, 0)), 0x80130107u);
    EXPECT_EQ(r32(call(cellNetCtlTerm_hle)), 0u);
    EXPECT_EQ(r32(call(cellNetCtlGetNatInfo_hle, G_BUF)), 0x80130101u);
}

TEST_F(CellNetLibs, CellNetCtlOnlineReportsAnAddress) {
    setenv("PS3_NET_ONLINE", "", 1);
    ASSERT_EQ(r32(call(cellNetCtlInit_hle)), 0u);
    // The same query that fails offline now returns 0 and stores 3.
    EXPECT_EQ(r32(call(cellNetCtlGetState_hle, G_OUT)), 0u);
    EXPECT_EQ(vm_peek32(G_OUT), 3u);
    uint32_t rc;
    // Byte 3 is the lowest byte of the big-endian word. Offline the whole word is 0 for this code.
    EXPECT_EQ(info(4, &rc)[3], 1);
    unsetenv("PS3_NET_ONLINE");
}

// The equality operator lets whole vectors be compared, so the order of events is tested along
// with their content.
struct Event {
    uint32_t slot, status, param;
    bool operator==(const Event &o) const { return slot == o.slot && status == o.status && param == o.param; }
};
// Collects events over several calls without being emptied in between. The expected list in the
// test therefore grows in step with it.
std::vector<Event> g_events;
void record_event(uint32_t slot, uint32_t status, uint32_t param) { g_events.push_back({slot, status, param}); }

TEST_F(CellNetLibs, CellNetCtlHandlersAndTheStartDialog) {
    EXPECT_EQ(r32(call(cellNetCtlAddHandler_hle, 0x10000, 0, G_OUT)), 0x80130101u);
    EXPECT_EQ(r32(call(cellNetCtlDelHandler_hle, 0)), 0x80130101u);
    ASSERT_EQ(r32(call(cellNetCtlInit_hle)), 0u);
    for (uint32_t want = 0; want < 3; want++) {
        ASSERT_EQ(r32(call(cellNetCtlAddHandler_hle, 0x10000, 7, G_OUT)), 0u);
        EXPECT_EQ(vm_peek32(G_OUT), want);
    }
    EXPECT_EQ(r32(call(cellNetCtlAddHandler_hle, 0x10000, 7, G_OUT)), 0x80130103u);
    // With all three slots taken, a zero handler and a null output still give 0x80130107, so
    // arguments are checked before the table is searched.
    EXPECT_EQ(r32(call(cellNetCtlAddHandler_hle, 0, 7, G_OUT)), 0x80130107u);
    EXPECT_EQ(r32(call(cellNetCtlAddHandler_hle, 0x10000, 7, 0)), 0x80130107u);
    // Index 3 is outside the table and gives 0x80130105. Index 1, in range but already removed,
    // gives 0x80130104 on the second removal.
    EXPECT_EQ(r32(call(cellNetCtlDelHandler_hle, 3)), 0x80130105u);
    EXPECT_EQ(r32(call(cellNetCtlDelHandler_hle, 1)), 0u);
    EXPECT_EQ(r32(call(cellNetCtlDelHandler_hle, 1)), 0x80130104u);
    ASSERT_EQ(r32(call(cellNetCtlAddHandler_hle, 0x10000, 7, G_OUT)), 0u);
    EXPECT_EQ(vm_peek32(G_OUT), 1u);

    cell_net_set_event_queue(record_event);
    EXPECT_EQ(r32(call(cellNetCtlNetStartDialogLoadAsync_hle, 0x1234)), 0u);
    std::vector<Event> want;
    // The events go to slots 0 to 3, one more than the handler table holds. They are grouped by
    // status: 0x801 to the four slots first, then 0x802 to the four.
    for (uint32_t s = 0; s < 4; s++) want.push_back({s, 0x801, 0});
    for (uint32_t s = 0; s < 4; s++) want.push_back({s, 0x802, 0});
    EXPECT_EQ(g_events, want);
    // Aborting sends no event. This is shown by the later comparison, where 0x803 follows 0x802
    // directly.
    EXPECT_EQ(r32(call(cellNetCtlNetStartDialogAbortAsync_hle)), 0u);
    // The first word of the result record must keep its 8, while the second is overwritten with 0.
    vm_poke32(G_OUT + 0x10, 8);
    vm_poke32(G_OUT + 0x14, 0xEEEEEEEEu);
    EXPECT_EQ(r32(call(cellNetCtlNetStartDialogUnloadAsync_hle, G_OUT + 0x10)), 0u);
    EXPECT_EQ(vm_peek32(G_OUT + 0x10), 8u);
    EXPECT_EQ(vm_peek32(G_OUT + 0x14), 0u);
    for (uint32_t s = 0; s < 4; s++) want.push_back({s, 0x803, 0});
    EXPECT_EQ(g_events, want);
    EXPECT_EQ(r32(call(cellNetCtlNetStartDialogUnloadAsync_hle, 0)), 0u);
    cell_net_set_event_queue(nullptr);
}

// ---- cellRudp -------------------------------------------------------------------------------------------

TEST_F(CellNetLibs, CellRudpMakesContextsThatNeverConnect) {
    EXPECT_EQ(r32(call(cellRudpCreateContext_hle, 0, 0x10000, 0, G_OUT)), 0x80770001u);
    // Before initialisation, destroying reports the bad index 0x80770006 and not the 0x80770001
    // that creating gives.
    EXPECT_EQ(r32(call(cellRudpDestroyContext_hle, 0)), 0x80770006u);
    ASSERT_EQ(r32(call(cellRudpInit_hle)), 0u);
    EXPECT_EQ(r32(call(cellRudpInit_hle)), 0x80770002u);
    EXPECT_EQ(r32(call(cellRudpCreateContext_hle, 0, 0x10000, 0, 0)), 0x80770003u);
    for (uint32_t want = 0; want < 8; want++) {
        ASSERT_EQ(r32(call(cellRudpCreateContext_hle, 0, 0x10000, 0, G_OUT)), 0u);
        EXPECT_EQ(vm_peek32(G_OUT), want);
    }
    EXPECT_EQ(r32(call(cellRudpCreateContext_hle, 0, 0x10000, 0, G_OUT)), 0x80770004u);
    // Frees a slot in the middle of a full table, so the next context can only get index 3.
    EXPECT_EQ(r32(call(cellRudpDestroyContext_hle, 3)), 0u);
    ASSERT_EQ(r32(call(cellRudpCreateContext_hle, 0, 0x10000, 0, G_OUT)), 0u);
    EXPECT_EQ(vm_peek32(G_OUT), 3u);

    struct Row {
        const char *name;
        HleMainHandler fn;
        uint32_t on_valid, on_8;
    };
    // The rows run in order on the same context 2. Send comes after Close and still gives
    // 0x80770005, not the bad index 0x80770006, so Close must leave the slot claimed; only
    // destroying frees it.
    const Row rows[] = {
        {"Bind", cellRudpBind_hle, 0, 0x80770006u},          {"Flush", cellRudpFlush_hle, 0, 0x80770006u},
        {"Connect", cellRudpConnect_hle, 0x80770005u, 0x80770006u}, {"Close", cellRudpClose_hle, 0, 0x80770006u},
        {"Send", cellRudpSend_hle, 0x80770005u, 0x80770006u},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(r32(call(row.fn, 2, G_OUT, G_OUT, G_OUT)), row.on_valid) << row.name;
        // Index 8 is one past the last context.
        EXPECT_EQ(r32(call(row.fn, 8, G_OUT, G_OUT, G_OUT)), row.on_8) << row.name;
    }
    vm_poke32(G_OUT + 8, 0xEEEEEEEEu);
    // The received length is set to 0 even though the call fails, and a null length pointer does
    // not change the return code.
    EXPECT_EQ(r32(call(cellRudpRecv_hle, 2, 0, 0, G_OUT + 8)), 0x80770005u);
    EXPECT_EQ(vm_peek32(G_OUT + 8), 0u);
    EXPECT_EQ(r32(call(cellRudpRecv_hle, 2, 0, 0, 0)), 0x80770005u);
    vm_poke32(G_OUT + 8, 0xEEEEEEEEu);
    EXPECT_EQ(r32(call(cellRudpPoll_hle, 2, 0, G_OUT + 8)), 0u);
    EXPECT_EQ(vm_peek32(G_OUT + 8), 0u);
    EXPECT_EQ(r32(call(cellRudpPoll_hle, 2, 0, 0)), 0u);

    EXPECT_EQ(r32(call(cellRudpEnd_hle)), 0u);
    vm_poke32(G_OUT + 8, 0xEEEEEEEEu);
    // The state can still be asked for after cellRudpEnd: index 5 answers with 0, and 9 is refused
    // because it lies outside the eight slots.
    EXPECT_EQ(r32(call(cellRudpGetState_hle, 5, G_OUT + 8)), 0u);
    EXPECT_EQ(vm_peek32(G_OUT + 8), 0u);
    EXPECT_EQ(r32(call(cellRudpGetState_hle, 5, 0)), 0x80770003u);
    EXPECT_EQ(r32(call(cellRudpGetState_hle, 9, G_OUT)), 0x80770006u);
}

// ---- cellHttpUtil ----------------------------------------------------------------------------------------

constexpr uint32_t REC = 0x10400000u;

// Reads one NUL-terminated text field of the URI record at REC, given its offset.
std::string field(uint32_t offset) { return get_text(REC + offset); }

TEST_F(CellNetLibs, ParseUriFillsEveryField) {
    put_text(G_TEXT, "http://user:pa:ss@example.com:xx:8080/one/two?q=1&r=2#frag");
    // With the record full of 0xEE, each field has to be written and terminated by the parser
    // itself for its check to pass.
    std::memset(vm_base + REC, 0xEE, HTTP_URI_RECORD_SIZE);
    ASSERT_EQ(r32(call(cellHttpUtilParseUri_hle, REC, G_TEXT)), 0u);
    EXPECT_EQ(field(HTTP_URI_SCHEME), "http");
    EXPECT_EQ(field(HTTP_URI_USER), "user");
    // User and password are split at the first colon, so later ones stay in the password. The host
    // is split from the port the other way round, at the last colon.
    EXPECT_EQ(field(HTTP_URI_PASSWORD), "pa:ss");
    EXPECT_EQ(field(HTTP_URI_HOST), "example.com:xx");  // the port is after the last colon
    EXPECT_EQ(vm_peek32(REC + HTTP_URI_PORT), 8080u);
    EXPECT_EQ(field(HTTP_URI_PATH), "/one/two");
    EXPECT_EQ(field(HTTP_URI_QUERY), "q=1&r=2");
    EXPECT_EQ(field(HTTP_URI_FRAGMENT), "frag");

    struct Case {
        const char *uri, *scheme, *host, *path, *query;
        uint32_t port;
    };
    // Without a port, https gives 443, http gives 80 and other schemes 0. A colon with nothing
    // after it gives 0, not the default of the scheme. A missing path becomes "/", also in front
    // of a query, and an @ inside the path does not start a user name.
    const Case cases[] = {
        {"https://secure.test", "https", "secure.test", "/", "", 443},
        {"ftp://files.test/x", "ftp", "files.test", "/x", "", 0},
        {"HTTP://Case.test", "HTTP", "Case.test", "/", "", 0},  // the scheme is compared exactly
        {"http://h.test?only", "http", "h.test", "/", "only", 80},
        {"h.test:81/p", "", "h.test", "/p", "", 81},
        {"http://h.test:/p", "http", "h.test", "/p", "", 0},
        {"http://a@b/c@d", "http", "b", "/c@d", "", 80},
    };
    // The record is not cleared between the cases. The query "only" of one case must therefore be
    // gone in the next, which expects an empty one.
    for (const Case &c : cases) {
        put_text(G_TEXT, c.uri);
        ASSERT_EQ(r32(call(cellHttpUtilParseUri_hle, REC, G_TEXT)), 0u) << c.uri;
        EXPECT_EQ(field(HTTP_URI_SCHEME), c.scheme) << c.uri;
        EXPECT_EQ(field(HTTP_URI_HOST), c.host) << c.uri;
        EXPECT_EQ(field(HTTP_URI_PATH), c.path) << c.uri;
        EXPECT_EQ(field(HTTP_URI_QUERY), c.query) << c.uri;
        EXPECT_EQ(vm_peek32(REC + HTTP_URI_PORT), c.port) << c.uri;
    }
    EXPECT_EQ(r32(call(cellHttpUtilParseUri_hle, 0, G_TEXT)), 0x80711001u);
    EXPECT_EQ(r32(call(cellHttpUtilParseUri_hle, REC, 0)), 0x80711001u);
}

TEST_F(CellNetLibs, BuildUriNeverWritesPastItsSize) {
    std::memset(vm_base + REC, 0, HTTP_URI_RECORD_SIZE);
    put_text(REC + HTTP_URI_SCHEME, "http");
    put_text(REC + HTTP_URI_HOST, "host.test");
    put_text(REC + HTTP_URI_USER, "nobody");
    vm_poke32(REC + HTTP_URI_PORT, 80);
    EXPECT_EQ(r32(call(cellHttpUtilBuildUri_hle, G_BUF, 100, REC, G_OUT)), 0u);
    // The user name is left out, port 80 is dropped as the default of http, and the empty path
    // becomes "/".
    EXPECT_EQ(get_text(G_BUF), "http://host.test/");
    EXPECT_EQ(vm_peek32(G_OUT), 17u);

    std::memset(vm_base + REC, 0, HTTP_URI_RECORD_SIZE);
    put_text(REC + HTTP_URI_HOST, "h");
    put_text(REC + HTTP_URI_PATH, "/p");
    put_text(REC + HTTP_URI_QUERY, "q");
    put_text(REC + HTTP_URI_FRAGMENT, "f");
    vm_poke32(REC + HTTP_URI_PORT, 443);
    // The empty scheme is written as http. Port 443 is not the default of http and so it is shown;
    // once the scheme is https, further down, it disappears.
    const std::string want = "http://h:443/p?q#f";
    EXPECT_EQ(r32(call(cellHttpUtilBuildUri_hle, G_BUF, 100, REC, G_OUT)), 0u);
    EXPECT_EQ(get_text(G_BUF), want);
    // One byte short: nothing written, the size needed reported.
    std::memset(vm_base + G_BUF, 0xEE, 64);
    // The text has 18 characters, so a size of 18 lacks room for the NUL. The call then reports
    // 19, with the NUL counted, unlike the length reported on success.
    EXPECT_EQ(r32(call(cellHttpUtilBuildUri_hle, G_BUF, want.size(), REC, G_OUT)), 0x80711003u);
    EXPECT_EQ(vm_peek32(G_OUT), want.size() + 1);
    EXPECT_EQ(get_bytes(G_BUF, 64), std::string(64, '\xEE'));
    // An exact fit with the NUL succeeds, and the length pointer may be null.
    EXPECT_EQ(r32(call(cellHttpUtilBuildUri_hle, G_BUF, want.size() + 1, REC, 0)), 0u);
    EXPECT_EQ(get_text(G_BUF), want);
    put_text(REC + HTTP_URI_SCHEME, "https");
    EXPECT_EQ(r32(call(cellHttpUtilBuildUri_hle, G_BUF, 100, REC, 0)), 0u);
    EXPECT_EQ(get_text(G_BUF), "https://h/p?q#f");
}

TEST_F(CellNetLibs, EscapingAndFormEncoding) {
    put_bytes(G_TEXT, "a ~", 3);
    // Six bytes hold the five characters of "a%20~" and the NUL. Four are too few even for the
    // text and are refused.
    EXPECT_EQ(r32(call(cellHttpUtilEscapeUri_hle, G_BUF, 6, G_TEXT, 3, G_OUT)), 0u);
    EXPECT_EQ(get_text(G_BUF), "a%20~");
    EXPECT_EQ(vm_peek32(G_OUT), 5u);
    EXPECT_EQ(r32(call(cellHttpUtilEscapeUri_hle, G_BUF, 4, G_TEXT, 3, G_OUT)), 0x80711003u);
    std::memset(vm_base + G_BUF, 0xEE, 8);
    EXPECT_EQ(r32(call(cellHttpUtilEscapeUri_hle, G_BUF, 5, G_TEXT, 3, G_OUT)), 0u);
    EXPECT_EQ(get_bytes(G_BUF, 6), "a%20~\xEE");  // no room for the NUL: none written
    EXPECT_EQ(r32(call(cellHttpUtilEscapeUri_hle, 0, 5, G_TEXT, 3, G_OUT)), 0x80711001u);

    // An escape that is cut short or has no hex digits is copied unchanged, and decoding goes on
    // after it, as "%zz%2f" shows. Lower-case digits are accepted, and a plus sign stays a plus
    // sign.
    const struct {
        const char *in, *out;
    } unescapes[] = {{"%4", "%4"}, {"%41%62+c", "Ab+c"}, {"100%", "100%"}, {"%zz%2f", "%zz/"}};
    for (const auto &u : unescapes) {
        put_text(G_TEXT, u.in);
        ASSERT_EQ(r32(call(cellHttpUtilUnescapeUri_hle, G_BUF, 100, G_TEXT, G_OUT)), 0u) << u.in;
        EXPECT_EQ(get_bytes(G_BUF, vm_peek32(G_OUT)), u.out) << u.in;
        ASSERT_EQ(r32(call(cellHttpUtilUnescapeUri_hle, 0, 0, G_TEXT, G_OUT)), 0u) << u.in;  // measure only
        EXPECT_EQ(vm_peek32(G_OUT), std::strlen(u.out));
    }
    put_text(G_TEXT, "%41%42");
    // The text decodes to the two bytes "AB", one more than the buffer holds.
    EXPECT_EQ(r32(call(cellHttpUtilUnescapeUri_hle, G_BUF, 1, G_TEXT, G_OUT)), 0x80711003u);
    // Without a buffer the length is the only result, so a null length pointer is an error here.
    EXPECT_EQ(r32(call(cellHttpUtilUnescapeUri_hle, 0, 0, G_TEXT, 0)), 0x80711001u);

    put_text(G_TEXT, "na me");
    put_text(G_TEXT + 0x100, "v&l=1");
    // Name and value are escaped separately and joined with a bare "=". The "=" inside the value
    // becomes %3D, which keeps the two apart, and a space becomes %20, not a plus sign.
    EXPECT_EQ(r32(call(cellHttpUtilFormUrlEncode_hle, G_BUF, 100, G_TEXT, G_TEXT + 0x100, G_OUT)), 0u);
    EXPECT_EQ(get_text(G_BUF), "na%20me=v%26l%3D1");
    EXPECT_EQ(vm_peek32(G_OUT), 17u);
    // The escaped name takes 7 bytes, so a size of 7 runs out at the "=". A size of 9 gets past it
    // and runs out inside the value.
    EXPECT_EQ(r32(call(cellHttpUtilFormUrlEncode_hle, G_BUF, 7, G_TEXT, G_TEXT + 0x100, G_OUT)), 0x80711003u);
    EXPECT_EQ(r32(call(cellHttpUtilFormUrlEncode_hle, G_BUF, 9, G_TEXT, G_TEXT + 0x100, G_OUT)), 0x80711003u);
}

TEST_F(CellNetLibs, Base64EdgesAndFullBuffers) {
    put_bytes(G_TEXT, "abc", 3);
    EXPECT_EQ(r32(call(cellHttpUtilBase64Encode_hle, G_BUF, 5, G_TEXT, 3, G_OUT)), 0u);
    EXPECT_EQ(get_text(G_BUF), "YWJj");
    EXPECT_EQ(vm_peek32(G_OUT), 4u);
    // Encoding insists on room for the NUL: 4 characters do not fit in 4 bytes. Escaping differs,
    // as it drops the NUL when the text fills the buffer.
    EXPECT_EQ(r32(call(cellHttpUtilBase64Encode_hle, G_BUF, 4, G_TEXT, 3, G_OUT)), 0x80711003u);

    put_text(G_TEXT, "QQ==");
    EXPECT_EQ(r32(call(cellHttpUtilBase64Decode_hle, G_BUF, 10, G_TEXT, 4, G_OUT)), 0u);
    EXPECT_EQ(vm_peek32(G_OUT), 1u);
    EXPECT_EQ(vm_peek8(G_BUF), 'A');
    put_text(G_TEXT, "=AAA");
    // Padding is not allowed in the first position and has an error code of its own.
    EXPECT_EQ(r32(call(cellHttpUtilBase64Decode_hle, G_BUF, 10, G_TEXT, 4, G_OUT)), 0x80711004u);
    // A byte that does not fit is refused; the bytes that did fit are reported.
    put_text(G_TEXT, "YWJjZGVm");
    std::memset(vm_base + G_BUF, 0xEE, 8);
    // Eight characters decode to the six bytes "abcdef", and five of them fit.
    EXPECT_EQ(r32(call(cellHttpUtilBase64Decode_hle, G_BUF, 5, G_TEXT, 8, G_OUT)), 0x80711003u);
    EXPECT_EQ(vm_peek32(G_OUT), 5u);
    EXPECT_EQ(get_bytes(G_BUF, 6), "abcde\xEE");
    put_text(G_TEXT, "YWJj");
    EXPECT_EQ(r32(call(cellHttpUtilBase64Decode_hle, G_BUF, 2, G_TEXT, 4, G_OUT)), 0x80711003u);
    EXPECT_EQ(vm_peek32(G_OUT), 2u);
    // Decoded data gets no NUL, so three bytes are enough for "abc".
    EXPECT_EQ(r32(call(cellHttpUtilBase64Decode_hle, G_BUF, 3, G_TEXT, 4, G_OUT)), 0u);
    EXPECT_EQ(r32(call(cellHttpUtilBase64Decode_hle, G_BUF, 3, 0, 4, G_OUT)), 0x80711001u);
}

TEST_F(CellNetLibs, Base64MatchesOpenSslOnRandomInput) {
    // A fixed seed gives the same inputs on each run, so a failing round can be repeated.
    std::mt19937 rng(31);
    for (int round = 0; round < 400; round++) {
        uint32_t len = rng() % 200;
        std::string in(len, '\0');
        for (char &c : in) c = static_cast<char>(rng());
        put_bytes(G_TEXT, in.data(), len);
        ASSERT_EQ(r32(call(cellHttpUtilBase64Encode_hle, G_BUF, 400, G_TEXT, len, G_OUT)), 0u);
        // Every started group of three bytes becomes four characters, and EVP_EncodeBlock adds a
        // NUL, for which the extra byte is needed. For 4 bytes that is 4 * 2 + 1 = 9. The returned
        // count leaves out the NUL, so the string is cut to it below.
        std::string want(4 * ((len + 2) / 3) + 1, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(want.data()),
                                reinterpret_cast<const unsigned char *>(in.data()), static_cast<int>(len));
        want.resize(static_cast<size_t>(n));
        ASSERT_EQ(get_text(G_BUF), want) << len;
        ASSERT_EQ(vm_peek32(G_OUT), want.size());

        // Ours decodes OpenSSL's text back to the input, as OpenSSL does (it also counts the padding).
        put_bytes(G_TEXT, want.data(), want.size());
        ASSERT_EQ(r32(call(cellHttpUtilBase64Decode_hle, G_BUF2, 400, G_TEXT, want.size(), G_OUT)), 0u);
        ASSERT_EQ(get_bytes(G_BUF2, vm_peek32(G_OUT)), in) << len;
        std::string back(want.size(), '\0');
        int m = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(back.data()),
                                reinterpret_cast<const unsigned char *>(want.data()), static_cast<int>(want.size()));
        ASSERT_GE(m, 0);
        // EVP_DecodeBlock returns three bytes for each four characters, padding included. For
        // "QQ==" it returns 3, and subtracting the two padding characters leaves the one real
        // byte. The size checks guard the empty text.
        size_t pad = want.size() >= 2 && want[want.size() - 2] == '=' ? 2 : !want.empty() && want.back() == '=' ? 1 : 0;
        ASSERT_EQ(back.substr(0, static_cast<size_t>(m) - pad), in);
    }
}

TEST_F(CellNetLibs, EscapeUriMatchesPythonQuote) {
    std::mt19937 rng(7);
    std::vector<std::string> inputs;
    for (int i = 0; i < 200; i++) {
        std::string s(rng() % 40, '\0');
        // Even rounds use arbitrary bytes, including NUL and those above 0x7F. Odd rounds draw
        // from 15 characters that are either left alone or significant in a URI, which random
        // bytes would seldom hit.
        for (char &c : s) c = static_cast<char>(i % 2 == 0 ? rng() : "az09-._~ /?%+&="[rng() % 15]);
        inputs.push_back(s);
    }
    namespace fs = std::filesystem;
    // The process id keeps test runs at the same time from using the same file.
    fs::path in_file = fs::temp_directory_path() / ("vextor_escape_" + std::to_string(getpid()) + ".hex");
    {
        // The enclosing block closes the stream, so the data is flushed before Python opens the
        // file.
        std::ofstream f(in_file);
        for (const std::string &s : inputs) {
            // Written as hex because the inputs may contain line breaks and NUL bytes, which would
            // break the one-input-per-line format.
            for (unsigned char c : s) f << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
            f << "\n";
        }
    }
    // An empty safe argument is needed because quote() leaves "/" unescaped by default. The script
    // is in single quotes for the shell, so it may use only double quotes itself.
    std::string cmd = "python3 -c 'import sys, urllib.parse\n"
                      "for line in open(sys.argv[1]):\n"
                      "    print(urllib.parse.quote(bytes.fromhex(line.strip()), safe=\"\"))' " +
                      in_file.string();
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> want;
    char line[1024];
    // The longest line is 39 bytes escaped to 117 characters plus the line break, so each fgets
    // call reads a whole line.
    while (std::fgets(line, sizeof line, p) != nullptr) {
        std::string s = line;
        if (!s.empty() && s.back() == '\n') s.pop_back();
        want.push_back(s);
    }
    ASSERT_EQ(pclose(p), 0);
    fs::remove(in_file);
    // An empty input gives an empty line on both sides, so the two lists must have the same length
    // and can be compared by index.
    ASSERT_EQ(want.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); i++) {
        put_bytes(G_TEXT, inputs[i].data(), inputs[i].size());
        ASSERT_EQ(r32(call(cellHttpUtilEscapeUri_hle, G_BUF, 200, G_TEXT, inputs[i].size(), G_OUT)), 0u);
        EXPECT_EQ(get_bytes(G_BUF, vm_peek32(G_OUT)), want[i]) << i;
        // And back again.
        put_text(G_TEXT, want[i]);
        ASSERT_EQ(r32(call(cellHttpUtilUnescapeUri_hle, G_BUF, 200, G_TEXT, G_OUT)), 0u);
        EXPECT_EQ(get_bytes(G_BUF, vm_peek32(G_OUT)), inputs[i]) << i;
    }
}

}  // namespace

namespace {

// Slots claimed by many threads at once: each is handed out once, and the table fills exactly.
TEST_F(CellNetLibs, ConcurrentClaimsGetDistinctSlots) {
    // Contexts and handlers can only be claimed after these calls. The resolver table needs no
    // such step.
    ASSERT_EQ(r32(call(cellRudpInit_hle)), 0u);
    ASSERT_EQ(r32(call(cellNetCtlInit_hle)), 0u);
    struct Table {
        const char *name;
        uint32_t slots;
        // Returns the handler's return code; the claimed index is stored at the guest address out.
        std::function<uint32_t(uint32_t out)> claim;
    };
    const Table tables[] = {
        {"resolver", 8, [](uint32_t out) { return r32(call(cellNetResolverCreate_hle, out)); }},
        {"rudp", 8, [](uint32_t out) { return r32(call(cellRudpCreateContext_hle, 0, 0x10000, 0, out)); }},
        {"netctl handler", 3, [](uint32_t out) { return r32(call(cellNetCtlAddHandler_hle, 0x10000, 0, out)); }},
    };
    for (const Table &t : tables) {
        // More threads than any table has slots, so some claims must fail. The exact counts below
        // also need the tables to be empty when the test starts.
        constexpr uint32_t THREADS = 16;
        // Holds the threads back until all have been created, so that their claims overlap as much
        // as possible.
        std::atomic<int> go{0};
        std::vector<std::thread> threads;
        std::vector<uint32_t> rc(THREADS);
        for (uint32_t i = 0; i < THREADS; i++) {
            // The index is captured by value because the loop changes i while the threads are
            // running.
            threads.emplace_back([&, i] {
                while (go.load() == 0) std::this_thread::yield();
                // Each thread writes its own element and its own guest word, so the test adds no
                // race of its own. The results are read only after the joins.
                rc[i] = t.claim(G_OUT + 4 * i);
            });
        }
        go = 1;
        for (std::thread &th : threads) th.join();
        std::set<uint32_t> ids;
        uint32_t ok = 0;
        for (uint32_t i = 0; i < THREADS; i++) {
            if (rc[i] != 0) continue;
            ok++;
            ids.insert(vm_peek32(G_OUT + 4 * i));
        }
        EXPECT_EQ(ok, t.slots) << t.name;
        // If two threads were given the same slot, the count of successes could still be right,
        // but the set would hold fewer indices.
        EXPECT_EQ(ids.size(), t.slots) << t.name;
    }
}

}  // namespace
