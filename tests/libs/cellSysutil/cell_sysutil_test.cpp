// cellSysutil: callback slots, the event ring (its 31-event limit, delivery order, slots tested
// only at delivery, events queued during delivery), the deferred-call FIFO (no nested drain, calls
// queued by callbacks wait for the next check, nothing lost when a callback ends its thread), host
// threads queueing while the game checks, the language from PS3_LANG and the locale, the system
// parameters, the cache mount's folder names, the disc boot answer, and the bounded guest text read
// the libraries share.
//
// Library state is not reset between cases: each case relies on running in a process of its own,
// as ctest runs them.
#include "libs/cellSysutil/cell_sysutil.h"
#include "libs/cellSysutil/sysutil_guest.h"

#include "runtime/ppu/ppu_context.h"
#include "tests/libs/cellSysutil/fake_guest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using fake_guest::TempDir;

// Base of the 64 KiB scratch area that SetUp zeroes. Offsets used by the cases must stay below
// 0x10000; the highest one is 0xF000, the page just above the guard page in the guest text case.
constexpr uint32_t MEM = 0x10020000u;
// The last aligned word of the 32-bit address space. Anything longer than four bytes that starts
// here runs past 0xFFFFFFFF, which makes it a handy bad address for records.
constexpr uint32_t LAST_WORD = 0xFFFFFFFCu;

// The handlers return a full 64-bit register, while result codes are compared as 32-bit values, so
// the upper half is dropped.
uint32_t rc(uint64_t v) { return static_cast<uint32_t>(v); }
// Callbacks run inside this call, on the calling thread. That is why a case can look at its
// captured locals right after it, and why an exception thrown by a callback comes out here.
uint32_t check() { return rc(cellSysutilCheckCallback_hle(0, 0, 0, 0, 0, 0, 0, 0)); }
uint32_t reg(uint32_t slot, uint32_t func, uint32_t userdata) {
    return rc(cellSysutilRegisterCallback_hle(slot, func, userdata, 0, 0, 0, 0, 0));
}

struct Event {
    uint32_t status, param, userdata;
};

// Prepares guest memory and the guest-call hook for each case. The callbacks a case adds capture
// its locals by reference and stay in the registry afterwards, so none of them may be called once
// the test body has returned.
class SysutilTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to come before any access through vm_base, since it reserves the guest window. The
        // zeroes matter too: the guest text case reads an empty, terminated text from a page it
        // never writes.
        fake_guest::reserve_and_clear(MEM, 0x10000);
        fake_guest::install();
    }
};

TEST_F(SysutilTest, SlotsAboveThreeAreRefusedAndFuncZeroLeavesASlotInactive) {
    // Capture starts before the first call because the refused registration is itself expected to
    // be logged.
    testing::internal::CaptureStdout();
    EXPECT_EQ(reg(4, 0x1234, 0), CELL_SYSUTIL_ERROR_STATUS);
    EXPECT_EQ(rc(cellSysutilUnregisterCallback_hle(7, 0, 0, 0, 0, 0, 0, 0)), CELL_SYSUTIL_ERROR_STATUS);
    std::vector<Event> seen;
    uint32_t fn = fake_guest::add([&](uint64_t s, uint64_t p, uint64_t u, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
        seen.push_back({rc(s), rc(p), rc(u)});
        return 0;
    });
    EXPECT_EQ(reg(1, 0, 0x55), 0u);  // inactive, userdata dropped
    // This event goes to an inactive slot. The check consumes it without a call, so it does not
    // turn up later when the slot gets a function: only 0x102 is seen below.
    cellSysutilQueueEvent(1, 0x101, 0);
    check();
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(reg(1, fn, 0x55), 0u);
    cellSysutilQueueEvent(1, 0x102, 9);
    check();
    // An assertion that stops the case, because the lines below index the first element.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].status, 0x102u);
    EXPECT_EQ(seen[0].param, 9u);
    EXPECT_EQ(seen[0].userdata, 0x55u);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[cellSysutil] RegisterCallback(slot=4, func=0x00001234)\n"), std::string::npos);
    EXPECT_NE(out.find("[cellSysutil] CheckCallback: the title pumps sysutil\n"), std::string::npos);
    // Two checks have run by now and the value is still 1, so it is a flag and not a count.
    EXPECT_EQ(cellSysutil_pump_seen(), 1u);
}

TEST_F(SysutilTest, TheRingHoldsThirtyOneEventsAndDeliversThemInOrder) {
    std::vector<uint32_t> params;
    uint32_t fn = fake_guest::add([&](uint64_t, uint64_t p, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
        params.push_back(rc(p));
        return 0;
    });
    reg(0, fn, 0);
    testing::internal::CaptureStdout();
    // Fills the ring exactly: 16 events with even parameters 0 to 30 go to slot 0, and 15 with odd
    // ones go to slot 2, which has no function yet.
    for (uint32_t i = 0; i < 31; ++i) cellSysutilQueueEvent(i % 2 == 0 ? 0 : 2, 0x100 + i, i);  // odd: no callback
    // The 32nd event. It is the newcomer that is dropped, not the oldest entry: the delivered list
    // still starts at 0 and does not contain 99.
    cellSysutilQueueEvent(0, 0xBEEF, 99);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("event queue full \xE2\x80\x94 dropping status=0xBEEF\n"), std::string::npos);
    EXPECT_EQ(sysutil_events_pending(), 31u);
    check();
    EXPECT_EQ(sysutil_events_pending(), 0u);
    // Expected parameters are 0, 2, 4 up to 30. The odd ones were taken from the ring too, which
    // is why pending fell to zero, but had nobody to go to.
    std::vector<uint32_t> want;
    for (uint32_t i = 0; i < 31; i += 2) want.push_back(i);
    EXPECT_EQ(params, want);
    // Slot 2's events were consumed; registering it now brings none back.
    reg(2, fn, 0);
    params.clear();
    check();
    EXPECT_TRUE(params.empty());
}

TEST_F(SysutilTest, EventsQueuedDuringDeliveryArriveInTheSameCheckCallsAtTheNext) {
    std::vector<std::string> log;
    uint32_t later = fake_guest::add([&](uint64_t a, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t) {
        log.push_back("call " + std::to_string(a));
        return 0;
    });
    uint32_t fn = fake_guest::add([&](uint64_t s, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
        log.push_back("event " + std::to_string(s));
        // Only the first event queues more work. Without this condition each delivery would queue
        // another event, and the check would keep finding one.
        if (s == 1) {
            cellSysutilQueueEvent(0, 2, 0);
            cellSysutilQueueGuestCallback(later, 7, 0);
        }
        return 0;
    });
    reg(0, fn, 0);
    cellSysutilQueueEvent(0, 1, 0);
    check();
    // Event 2 was queued while event 1 was being delivered and still arrived in this check. The
    // deferred call queued at the same moment has to wait for the next one.
    EXPECT_EQ(log, (std::vector<std::string>{"event 1", "event 2"}));
    check();
    EXPECT_EQ(log, (std::vector<std::string>{"event 1", "event 2", "call 7"}));
}

TEST_F(SysutilTest, ANestedCheckDeliversEventsButDrainsNothing) {
    std::vector<std::string> log;
    uint32_t second = fake_guest::add([&](uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t) {
        log.push_back("second");
        return 0;
    });
    uint32_t ev = fake_guest::add([&](uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
        log.push_back("event");
        return 0;
    });
    uint32_t first = fake_guest::add([&](uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t) {
        log.push_back("first");
        // Queued before the nested check, so the call is already waiting when that check runs and
        // is left alone only because a drain is in progress on this thread.
        cellSysutilQueueGuestCallback(second, 0, 0);
        cellSysutilQueueEvent(3, 5, 0);
        check();  // from inside the drain
        log.push_back("first done");
        return 0;
    });
    reg(3, ev, 0);
    cellSysutilQueueGuestCallback(first, 0, 0);
    check();
    // The event appears between the two lines of the first callback, so the nested check did
    // deliver it. The second call is absent even after the outer check has finished: that drain
    // does not take calls queued while it runs.
    EXPECT_EQ(log, (std::vector<std::string>{"first", "event", "first done"}));
    EXPECT_EQ(sysutil_calls_pending(), 1u);
    check();
    EXPECT_EQ(log.back(), "second");
}

TEST_F(SysutilTest, ACallbackThatEndsItsThreadLeavesTheRestQueued) {
    std::vector<int> ran;
    uint32_t ok = fake_guest::add([&](uint64_t a, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
        ran.push_back(static_cast<int>(a));
        return 0;
    });
    // The return type is spelled out because a lambda that only throws would be deduced as
    // returning void, which does not convert to the hook's function type.
    uint32_t exits = fake_guest::add([&](uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t) -> uint64_t { throw PpuThreadExit{0}; });
    // Three calls in queue order: one that runs, one that ends the thread, and one that must
    // survive the exception.
    cellSysutilQueueGuestCallback(ok, 1, 0);
    cellSysutilQueueGuestCallback(exits, 0, 0);
    cellSysutilQueueGuestCallback(ok, 2, 0);
    bool left = false;
    try {
        check();
    } catch (const PpuThreadExit &) {
        left = true;
    }
    EXPECT_TRUE(left);
    // The draining mark has to be released while the exception unwinds. If it stayed set, the next
    // check on this thread would count as nested and would never reach the third call.
    EXPECT_EQ(g_host_thread.sysutil_draining, 0u);
    EXPECT_EQ(ran, (std::vector<int>{1}));
    // The call that threw had already left the queue, so this check goes straight on to the third
    // call instead of ending the thread again.
    check();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST_F(SysutilTest, HostThreadsQueueingDuringChecksLoseAndDoubleNothing) {
    constexpr int PRODUCERS = 4;
    constexpr int EACH = 2000;
    // One counter per deferred call, indexed by producer * EACH + i; producer 2 with i = 5 uses
    // index 4005. The callbacks run on the checking thread only, so the plain vectors need no
    // lock.
    std::vector<int> calls(PRODUCERS * EACH, 0);
    std::vector<uint32_t> next_event(PRODUCERS, 0);
    std::atomic<bool> order_ok{true};
    std::atomic<int> events{0};
    uint32_t call = fake_guest::add([&](uint64_t a, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                        uint64_t) {
        calls[a]++;
        return 0;
    });
    uint32_t ev = fake_guest::add([&](uint64_t, uint64_t p, uint64_t u, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
        // Order is promised for each producer separately, as the four threads interleave freely. A
        // lost, doubled or swapped event makes the parameter differ from the next number expected
        // for that producer.
        if (p != next_event[u]) order_ok = false;
        next_event[u] = static_cast<uint32_t>(p) + 1;
        events++;
        return 0;
    });
    for (uint32_t s = 0; s < PRODUCERS; ++s) reg(s, ev, s);  // the userdata names the producer
    std::atomic<int> running{PRODUCERS};
    std::vector<std::thread> producers;
    for (int t = 0; t < PRODUCERS; ++t) {
        producers.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) {
                ASSERT_EQ(cellSysutilQueueGuestCallback(call, static_cast<uint64_t>(t * EACH + i), 0), 0u);
                // Keep the ring below its limit, so every event must arrive.
                while (sysutil_events_pending() > 24) std::this_thread::yield();
                // All four producers may pass the wait with 24 events pending before one of them
                // queues, so the ring can reach 28, still under its limit of 31.
                cellSysutilQueueEvent(static_cast<uint32_t>(t), 0x10, static_cast<uint32_t>(i));
            }
            // Lowered only after the producer's last queueing, so once the main thread reads zero
            // there is nothing more to come.
            running--;
        });
    }
    while (running.load() > 0) check();
    for (std::thread &p : producers) p.join();
    // The loop may end with work that was queued after its last check, and calls can be left for a
    // following check, so the queues are emptied here before anything is counted.
    check();
    check();
    EXPECT_TRUE(order_ok.load());
    EXPECT_EQ(events.load(), PRODUCERS * EACH);
    // A count of 0 means a lost call and 2 a doubled one; the index printed tells which producer
    // and which call it was.
    for (int i = 0; i < PRODUCERS * EACH; ++i) ASSERT_EQ(calls[i], 1) << i;
}

TEST_F(SysutilTest, QueueingRowReadsItsEightValuesFromGuestMemory) {
    std::vector<uint64_t> got;
    uint32_t fn = fake_guest::add([&](uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t f,
                                      uint64_t g, uint64_t h) {
        got = {a, b, c, d, e, f, g, h};
        return 0;
    });
    // Each value repeats one hex digit, from 1 in the first doubleword to 8 in the last, so a
    // swapped or misread argument shows at once.
    for (uint32_t i = 0; i < 8; ++i) vm_poke64(MEM + 8 * i, 0x1111111111111111ull * (i + 1));
    EXPECT_EQ(rc(cellSysutilQueueGuestCallbackArgs_hle(fn, MEM, 0, 0, 0, 0, 0, 0)), 0u);
    EXPECT_EQ(rc(cellSysutilQueueGuestCallbackArgs_hle(fn, 0, 0, 0, 0, 0, 0, 0)), CELL_SYSUTIL_ERROR_VALUE);
    // The eight values take 64 bytes and only four are left here, so the whole range is refused
    // before anything is queued.
    EXPECT_EQ(rc(cellSysutilQueueGuestCallbackArgs_hle(fn, LAST_WORD, 0, 0, 0, 0, 0, 0)), CELL_SYSUTIL_ERROR_VALUE);
    EXPECT_EQ(rc(cellSysutilQueueGuestCallbackArgs_hle(0, MEM, 0, 0, 0, 0, 0, 0)), 0u);  // nothing queued
    // Of the four attempts only the first added a call. A zero function reports success but leaves
    // the queue as it was.
    EXPECT_EQ(sysutil_calls_pending(), 1u);
    check();
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(got[0], 0x1111111111111111ull);
    EXPECT_EQ(got[7], 0x8888888888888888ull);
}

TEST(SysutilLanguage, LocalesMapToTheSystemsLanguages) {
    // The table covers the choices that depend on more than the language code: English splits into
    // 1 and 18 by region, Portuguese into 7 and 17, Chinese into 10 and 11. An encoding or a
    // modifier after the name makes no difference, and -1 means no match.
    struct Case {
        const char *locale;
        int32_t language;
    } cases[] = {
        {"ja_JP.UTF-8", 0},  {"en_US.UTF-8", 1},  {"en_GB.UTF-8", 18}, {"en_AU", 18},      {"en_NZ", 18},
        {"en_IE", 18},       {"en_ZA.UTF-8", 18}, {"en_IN", 18},       {"en_CA", 1},       {"en", 1},
        {"fr_FR.UTF-8", 2},  {"fr_CA", 2},        {"es_ES.UTF-8", 3},  {"es_MX", 3},       {"de_DE", 4},
        {"it_IT", 5},        {"nl_NL", 6},        {"pt_PT.UTF-8", 7},  {"pt_BR.UTF-8", 17}, {"ru_RU", 8},
        {"ko_KR", 9},        {"zh_TW.UTF-8", 10}, {"zh_HK", 10},       {"zh_MO", 10},      {"zh_Hant_TW", 10},
        {"zh_CN.UTF-8", 11}, {"zh_SG", 11},       {"fi_FI", 12},       {"sv_SE", 13},      {"da_DK", 14},
        {"nb_NO.UTF-8", 15}, {"nn_NO", 15},       {"pl_PL", 16},       {"tr_TR.UTF-8", 19}, {"C", -1},
        {"POSIX", -1},       {"C.UTF-8", -1},     {"el_GR.UTF-8", -1}, {"", -1},           {"de_DE@euro", 4},
    };
    for (const Case &c : cases) EXPECT_EQ(sysutil_language_of_locale(c.locale), c.language) << c.locale;
}

TEST_F(SysutilTest, PsLangTakesNumbersAndCodesBeforeTheLocale) {
    // Upper case and a hyphen are accepted. The French locale set next would give 2, so an answer
    // of 18 can only come from PS3_LANG.
    setenv("PS3_LANG", "EN-GB", 1);
    setenv("LANG", "fr_FR.UTF-8", 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(rc(cellSysutilGetSystemParamInt_hle(0x0111, MEM, 0, 0, 0, 0, 0, 0)), 0u);
    EXPECT_EQ(vm_peek32(MEM), 18u);
    // Compares the whole output, so the choice must be logged once and without a warning.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[cellSysutil] system language 18 (PS3_LANG)\n");
}

TEST_F(SysutilTest, AnUnknownPsLangFallsBackToEnglish) {
    // One above 19, the highest number in the locale table. A value that is set but not recognised
    // leads to English and is reported as the default.
    setenv("PS3_LANG", "20", 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(cellSysutil_language(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[cellSysutil] PS3_LANG=20 not recognised, using English\n[cellSysutil] system language 1 (default)\n");
}

TEST_F(SysutilTest, AnEmptyPsLangTakesTheFirstSetLocaleVariable) {
    setenv("PS3_LANG", "", 1);
    // A variable set to nothing counts as unset, so the search moves on to LC_MESSAGES. That one
    // comes before LANG: the answer is 17 and not the 4 that German would give.
    setenv("LC_ALL", "", 1);
    setenv("LC_MESSAGES", "pt_BR.UTF-8", 1);
    setenv("LANG", "de_DE.UTF-8", 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(cellSysutil_language(), 17);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[cellSysutil] system language 17 (host)\n");
}

TEST_F(SysutilTest, SystemParametersAnswerTheirTablesAndRefuseBadAddresses) {
    testing::internal::CaptureStdout();
    struct IntCase {
        uint32_t id, value;
    } ints[] = {{0x0112, 1}, {0x0141, 1}, {0x0152, 1}, {0x0114, 0}, {0x0156, 0}, {0x9999, 0}};
    for (const IntCase &c : ints) {
        // A marker that no answer equals. Without it, the ids that answer 0 could pass on memory
        // that was never written.
        vm_poke32(MEM, 0xDEADBEEFu);
        EXPECT_EQ(rc(cellSysutilGetSystemParamInt_hle(c.id, MEM, 0, 0, 0, 0, 0, 0)), 0u);
        EXPECT_EQ(vm_peek32(MEM), c.value) << c.id;
    }
    EXPECT_EQ(rc(cellSysutilGetSystemParamInt_hle(0x0112, 0, 0, 0, 0, 0, 0, 0)), CELL_SYSUTIL_ERROR_VALUE);
    // The address is not zero, but a four-byte result would cross the top of the address space.
    EXPECT_EQ(rc(cellSysutilGetSystemParamInt_hle(0x0112, 0xFFFFFFFEu, 0, 0, 0, 0, 0, 0)), CELL_SYSUTIL_ERROR_VALUE);
    // Filled with a visible byte so that the extent of the write can be seen afterwards.
    std::memset(vm_base + MEM, 'x', 16);
    // Five bytes hold four characters and the NUL, so the text is cut to fit and the byte at
    // offset 5 keeps its filler.
    EXPECT_EQ(rc(cellSysutilGetSystemParamString_hle(0x0113, MEM, 5, 0, 0, 0, 0, 0)), 0u);
    EXPECT_EQ(fake_guest::text_at(MEM), "ps3v");
    EXPECT_EQ(vm_peek8(MEM + 5), 'x');
    // With room for a single byte, only the NUL is written.
    EXPECT_EQ(rc(cellSysutilGetSystemParamString_hle(0x0131, MEM, 1, 0, 0, 0, 0, 0)), 0u);
    EXPECT_EQ(vm_peek8(MEM), 0);
    EXPECT_EQ(rc(cellSysutilGetSystemParamString_hle(0x0131, MEM, 64, 0, 0, 0, 0, 0)), 0u);
    EXPECT_EQ(fake_guest::text_at(MEM), "User");
    // A size of 0 leaves no room even for the NUL, so it is an error and not an empty answer.
    EXPECT_EQ(rc(cellSysutilGetSystemParamString_hle(0x0131, MEM, 0, 0, 0, 0, 0, 0)), CELL_SYSUTIL_ERROR_VALUE);
    // The text "User" would fit in the 16 bytes left here. The refusal shows that the range is
    // checked for the size the caller gave, not for the length of the text.
    EXPECT_EQ(rc(cellSysutilGetSystemParamString_hle(0x0131, 0xFFFFFFF0u, 0x100, 0, 0, 0, 0, 0)),
              CELL_SYSUTIL_ERROR_VALUE);
    // The status record is 40 bytes long and only 16 remain at this address.
    EXPECT_EQ(rc(cellSysutilGetBgmPlaybackStatus_hle(0xFFFFFFF0u, 0, 0, 0, 0, 0, 0, 0)), CELL_SYSUTIL_ERROR_VALUE);
    std::memset(vm_base + MEM, 0xAA, 40);
    EXPECT_EQ(rc(cellSysutilGetBgmPlaybackStatus_hle(MEM, 0, 0, 0, 0, 0, 0, 0)), 0u);
    for (uint32_t i = 0; i < 40; ++i) EXPECT_EQ(vm_peek8(MEM + i), 0) << i;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[cellSysutil] GetSystemParamInt: unknown id 0x9999\n"), std::string::npos);
}

// Every listing of a folder tree, for "nothing outside changed".
std::vector<std::string> tree(const std::string &root) {
    std::vector<std::string> names;
    for (const auto &e : fs::recursive_directory_iterator(root)) names.push_back(e.path().string());
    // Directory iteration has no fixed order, so the names are sorted to make two listings
    // comparable.
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(SysutilTest, CacheIdsThatCouldLeaveTheCacheFolderMakeNothing) {
    TempDir t;
    fs::create_directories(t.at("hdd1"));
    // Points the emulated disk at a folder of its own, so the temporary folder around it can show
    // whether anything was created outside.
    setenv("PS3_HDD1_ROOT", t.at("hdd1").c_str(), 1);
    const char *refused[] = {"..", "../x", "a/b", "/abs", "a\\b", "../../../../../tmp/x"};
    for (const char *id : refused) {
        // Clears the id, which fills the first 32 bytes, and the path field behind it. The copy
        // below brings no NUL, so these zeroes end the id, and a path left by an earlier round
        // cannot be mistaken for a new one.
        std::memset(vm_base + MEM, 0, 0x200);
        std::memcpy(vm_base + MEM, id, std::strlen(id));
        EXPECT_EQ(rc(cellSysCacheMount_hle(MEM, 0, 0, 0, 0, 0, 0, 0)), CELL_SYSUTIL_EINVAL) << id;
        EXPECT_EQ(vm_peek8(MEM + 32), 0) << id;  // no path written
    }
    // Not even the cache folder exists yet, so an id is refused before any directory is made.
    EXPECT_EQ(tree(t.path), std::vector<std::string>{t.at("hdd1")});
    struct Ok {
        std::string id, folder;
    } oks[] = {{".x", ".x"}, {"", ""}, {std::string(32, 'c'), std::string(32, 'c')}};
    for (const Ok &o : oks) {
        std::memset(vm_base + MEM, 0, 0x200);
        std::memcpy(vm_base + MEM, o.id.data(), o.id.size());
        // The marker lies n bytes into the path field for an id of n bytes. The path is 16 + n
        // characters long and so covers it, which the comparison of the text read back confirms.
        vm_poke8(MEM + 32 + o.id.size(), 'Z');  // a 32-byte id runs into the path field: cut at 32
        EXPECT_EQ(rc(cellSysCacheMount_hle(MEM, 0, 0, 0, 0, 0, 0, 0)), 0u) << o.id;
        EXPECT_EQ(fake_guest::text_at(MEM + 32), "/dev_hdd1/cache/" + o.folder) << o.id;
        EXPECT_TRUE(fs::is_directory(t.at("hdd1/cache/" + o.folder))) << o.id;
    }
    // Searching backwards from position 0 is a prefix test: each entry must lie at or under the
    // disk folder.
    for (const std::string &p : tree(t.path)) EXPECT_EQ(p.rfind(t.at("hdd1"), 0), 0u) << p;
    EXPECT_EQ(rc(cellSysCacheMount_hle(0, 0, 0, 0, 0, 0, 0, 0)), CELL_SYSUTIL_EINVAL);
    // Only 16 bytes remain here, fewer than the id field alone needs.
    EXPECT_EQ(rc(cellSysCacheMount_hle(0xFFFFFFF0u, 0, 0, 0, 0, 0, 0, 0)), CELL_SYSUTIL_EINVAL);
}

TEST_F(SysutilTest, NotADiscBootStillWritesTheTitleId) {
    setenv("PS3_DISCGAME_BOOT", "0", 1);
    testing::internal::CaptureStdout();
    // The filler contains no NUL, so reading back exactly nine characters proves that the
    // terminator was written as well.
    std::memset(vm_base + MEM, 'q', 16);
    // The error does not mean the output is untouched: the caller gets the title id along with it.
    EXPECT_EQ(rc(cellDiscGameGetBootDiscInfo_hle(MEM, 0, 0, 0, 0, 0, 0, 0)), CELL_DISCGAME_ERROR_NOT_DISCBOOT);
    EXPECT_EQ(fake_guest::text_at(MEM), "BLES00000");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[cellSysutil]   -> NOT_DISCBOOT\n"), std::string::npos);
}

// A guest text ends at its NUL, at max bytes, at the window's end, or at a page the host may not
// touch (a thread stack's guard page), read up to there and reported unterminated.
TEST_F(SysutilTest, GuestTextsStopAtTheirBoundWithoutTouchingAGuardPage) {
    // Inside the zeroed area, with a readable page on either side, so that both edges of the guard
    // page can be tested.
    constexpr uint32_t GUARD = MEM + 0xE000;
    vm_block_mark_no_access(GUARD);
    // Takes the byte count explicitly so that a text can be placed with or without its NUL.
    auto put = [](uint32_t a, const char *bytes, size_t n) { std::memcpy(vm_base + a, bytes, n); };
    // Two characters end one page, and the third starts the next with the NUL behind it.
    put(MEM + 0x0FFE, "xyz", 4);             // crosses a page boundary, then its NUL
    put(GUARD - 3, "abc", 3);                // runs into the guard page
    put(MEM + 0x2000, "hello", 6);
    // 0xFFFFFFFE, so the two characters fill the last two bytes of the window and no NUL can
    // follow.
    put(LAST_WORD + 2, "ab", 2);             // runs off the window's end
    // "li" lies below the limit at MEM + 0x8000 and "mited" above it, so only the first two
    // characters may come back.
    put(MEM + 0x7FFE, "limited", 8);         // crosses the size limit set below
    // The result is false only where not even the first byte may be read: address zero, the guard
    // page, or the limit itself. A max of 0 at a readable address still succeeds. The NUL counts
    // towards max: "hello" with 5 is unterminated and with 6 is terminated.
    struct Case {
        uint32_t addr;
        size_t max;
        uint32_t size_limit;
        bool given;
        std::string text;
        bool terminated;
    } cases[] = {
        {MEM + 0x0FFE, 64, 0, true, "xyz", true},
        {GUARD - 3, 64, 0, true, "abc", false},
        {GUARD, 64, 0, false, "", false},
        {GUARD + 0x1000, 64, 0, true, "", true},  // the page above is readable again
        {MEM + 0x2000, 3, 0, true, "hel", false},
        {MEM + 0x2000, 5, 0, true, "hello", false},
        {MEM + 0x2000, 6, 0, true, "hello", true},
        {MEM + 0x2000, 0, 0, true, "", false},
        {LAST_WORD + 2, 64, 0, true, "ab", false},
        {MEM + 0x7FFE, 64, MEM + 0x8000, true, "li", false},
        {MEM + 0x8000, 64, MEM + 0x8000, false, "", false},
        {0, 64, 0, false, "", false},
    };
    for (const Case &c : cases) {
        // Zero stands for no limit here, as the reads at the top of the window show.
        vm_size_limit = c.size_limit;
        // Both outputs start out wrong, the flag as the opposite of what is expected, so the call
        // must set them even when it returns false.
        std::string text = "stale";
        bool terminated = !c.terminated;
        EXPECT_EQ(su_read_text(c.addr, c.max, &text, &terminated), c.given) << std::hex << c.addr;
        EXPECT_EQ(text, c.text) << std::hex << c.addr;
        EXPECT_EQ(terminated, c.terminated) << std::hex << c.addr;
    }
    vm_size_limit = 0;
}

}  // namespace
