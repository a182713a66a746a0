// cellSysutil (see cell_sysutil.h).
//
// The event ring and the callback slots sit under one small mutex: producers on any thread publish
// under it and the check consumes under it, but every guest callback runs after the lock is
// released. The deferred-call FIFO has its own lock; the check detaches the whole list and runs it
// outside. An idle check (nothing in either) reads two atomics and takes no lock.
#include "libs/cellSysutil/cell_sysutil.h"

#include "libs/cellGame/cell_game.h"
#include "libs/cellMsgDialog/cell_msg_dialog.h"
#include "libs/cellSysutil/sysutil_guest.h"
#include "runtime/ppu/guest_call.h"
#include "runtime/ppu/ppu_context.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>

namespace {

// A registered guest callback. Delivery copies the whole slot while holding the lock, so a later
// change to the registration cannot alter a call that is about to be made.
struct SysutilCallbackSlot {
    uint32_t func;
    uint32_t userdata;
    bool active;
};

// The slot number is stored as given by the producer. It is checked only at delivery, where an
// event for a slot out of range is consumed without a call.
struct SysutilEvent {
    uint32_t slot;
    uint32_t status;
    uint32_t param;
};

// A deferred call, allocated on the heap. The FIFO owns it while it is linked, then the draining
// thread owns it and frees it just before making the call.
struct SysutilGuestCallback {
    SysutilGuestCallback *next;
    uint32_t opd;
    uint64_t args[8];
};

constexpr size_t SYSCACHE_PATH_SIZE = 1055;
constexpr size_t SYSCACHE_HOST_PATH_SIZE = 512;

struct SysutilState {
    std::mutex ring_lock;  // slots, ring entries and both indices
    SysutilCallbackSlot slots[SYSUTIL_SLOT_COUNT];
    SysutilEvent ring[SYSUTIL_RING_SIZE];
    // Index of the next entry to fill. The ring is empty when read equals write, so one entry must
    // stay free to tell a full ring from an empty one.
    std::atomic<uint32_t> write{0};
    std::atomic<uint32_t> read{0};

    std::mutex fifo_lock;
    SysutilGuestCallback *head;
    SysutilGuestCallback *tail;
    std::atomic<uint32_t> queued{0};  // nodes between head and tail

    std::atomic<uint8_t> pump_seen{0};
    // Guards the only write to language, which is why readers that pass through the once flag need
    // no lock.
    std::once_flag language_once;
    int32_t language;

    std::mutex misc_lock;  // the cache path and the disc-boot switch
    char cache_path[SYSCACHE_PATH_SIZE];
    // Starts at -1, meaning the environment has not been consulted yet. The first boot-info
    // request replaces it.
    int32_t disc_boot = -1;
};

SysutilState s_sysutil;

const char *const SYSUTIL_USER_NAME = "ps3vextor_user";

struct LanguageCode {
    const char *code;
    int32_t number;
};

// Several codes may share a number, as "en" and "en-us" do. Locale parsing also ends in this
// table, so every code it builds must have an entry here.
constexpr LanguageCode LANGUAGES[] = {
    {"ja", 0},  {"en", 1},  {"en-us", 1}, {"fr", 2},    {"es", 3},     {"de", 4},
    {"it", 5},  {"nl", 6},  {"pt", 7},    {"pt-pt", 7}, {"ru", 8},     {"ko", 9},
    {"zh-t", 10}, {"zh-s", 11}, {"fi", 12}, {"sv", 13}, {"da", 14},    {"no", 15},
    {"pl", 16}, {"pt-br", 17}, {"en-gb", 18}, {"tr", 19},
};

int32_t language_of_code(const std::string &code) {
    for (const LanguageCode &l : LANGUAGES) {
        // The lengths must match as well as the letters, otherwise "en-gb" would stop at "en" and
        // give 1 instead of 18. Case is ignored.
        if (code.size() == std::strlen(l.code) && strncasecmp(code.c_str(), l.code, code.size()) == 0) return l.number;
    }
    return -1;
}

// Accepts digits only. An empty string, a sign or a space fails, so "-1" is looked up as a
// language code and never reaches strtoul, which would wrap it.
bool is_decimal(const char *s) {
    if (*s == '\0') return false;
    for (; *s != '\0'; ++s) {
        if (*s < '0' || *s > '9') return false;
    }
    return true;
}

// Runs once, through the once flag. PS3_LANG takes precedence when it is set and not empty, and
// the host locale is consulted only without it.
void decide_language() {
    int32_t lang = 1;
    const char *source = "default";
    const char *env = std::getenv("PS3_LANG");
    if (env != nullptr && *env != '\0') {
        int32_t found = -1;
        if (is_decimal(env)) {
            unsigned long v = std::strtoul(env, nullptr, 10);
            // 19 is the highest number in the table. "20" is refused, and so is a number too long
            // for the type, because strtoul then returns its maximum value.
            if (v <= 19) found = static_cast<int32_t>(v);
        } else {
            found = language_of_code(env);
        }
        if (found >= 0) {
            lang = found;
            source = "PS3_LANG";
        } else {
            // An unrecognised PS3_LANG leaves the default of 1. It does not fall through to the
            // host locale.
            std::printf("[cellSysutil] PS3_LANG=%s not recognised, using English\n", env);
        }
    } else {
        // The host's user-interface language: the first locale variable that is set.
        const char *locale = nullptr;
        // The search stops at the first variable that is not empty, even if it names no language.
        // With LC_ALL=C and LANG=fr_FR the result is the default, not French.
        for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            const char *v = std::getenv(name);
            if (v != nullptr && *v != '\0') {
                locale = v;
                break;
            }
        }
        int32_t found = locale != nullptr ? sysutil_language_of_locale(locale) : -1;
        if (found >= 0) {
            lang = found;
            source = "host";
        }
    }
    s_sysutil.language = lang;
    std::printf("[cellSysutil] system language %d (%s)\n", lang, source);
}

// Puts a whole chain back ahead of anything queued meanwhile, keeping its order. It takes over the
// nodes, and a null chain changes nothing.
void fifo_push_front(SysutilGuestCallback *first) {
    if (first == nullptr) return;
    uint32_t n = 0;
    SysutilGuestCallback *last = first;
    // Finding the end and counting need no lock, because the detached chain belongs to this thread
    // until it is linked in below.
    for (SysutilGuestCallback *p = first; p != nullptr; p = p->next) {
        last = p;
        ++n;
    }
    std::lock_guard<std::mutex> hold(s_sysutil.fifo_lock);
    last->next = s_sysutil.head;
    // The tail moves only when the queue was empty. Otherwise the existing last node is still
    // last.
    if (s_sysutil.head == nullptr) s_sysutil.tail = last;
    s_sysutil.head = first;
    s_sysutil.queued.fetch_add(n, std::memory_order_release);
}

// Runs the deferred calls that were queued when it started. A call queued by one of them goes to
// the shared list and waits for a later check, so a callback that always queues itself again
// cannot keep this loop running.
void drain_fifo() {
    // A callback may itself check for callbacks. The thread's flag makes that nested drain return
    // at once, so the remaining calls are not overtaken by newer ones. Without a guest call hook
    // the queue is left untouched for later.
    if (g_host_thread.sysutil_draining != 0 || guest_call_hook == nullptr) return;
    if (s_sysutil.queued.load(std::memory_order_acquire) == 0) return;
    SysutilGuestCallback *list;
    {
        std::lock_guard<std::mutex> hold(s_sysutil.fifo_lock);
        list = s_sysutil.head;
        // Head, tail and count are reset together under the lock, so a producer arriving next
        // starts a fresh list and never links to a node that is about to be freed.
        s_sysutil.head = s_sysutil.tail = nullptr;
        s_sysutil.queued.store(0, std::memory_order_release);
    }
    // Runs on every way out: a callback that ends its guest thread leaves by an exception, and then
    // the calls after it go back to the front of the queue for the next check instead of being lost,
    // and the thread's flag is cleared.
    struct Drain {
        // The calls not yet started. If A, B and C are detached, A queues D and B throws, then
        // rest holds C and the queue becomes C, D.
        SysutilGuestCallback *rest;
        Drain(SysutilGuestCallback *l) : rest(l) { g_host_thread.sysutil_draining = 1; }
        ~Drain() {
            g_host_thread.sysutil_draining = 0;
            fifo_push_front(rest);
        }
    } drain(list);
    while (drain.rest != nullptr) {
        SysutilGuestCallback *node = drain.rest;
        // Moves on before the call is made, so a callback that leaves by an exception is not put
        // back and run a second time.
        drain.rest = node->next;
        uint64_t a[8];
        std::memcpy(a, node->args, sizeof a);
        uint32_t opd = node->opd;
        // Freed before the call, with the arguments already copied out, because control may never
        // return here and the node would leak.
        delete node;
        GuestCallHook hook = guest_call_hook;
        if (hook != nullptr) hook(opd, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
    }
}

// Delivers one event per pass until the ring is empty, so an event published by a callback is
// delivered in the same check. No lock is held during the call, which lets a callback register,
// unregister or publish.
void deliver_events() {
    for (;;) {
        if (s_sysutil.read.load(std::memory_order_acquire) == s_sysutil.write.load(std::memory_order_acquire)) return;
        SysutilCallbackSlot slot{};
        SysutilEvent ev{};
        bool call = false;
        {
            std::lock_guard<std::mutex> hold(s_sysutil.ring_lock);
            uint32_t r = s_sysutil.read.load(std::memory_order_relaxed);
            // Tested again under the lock, since another checking thread may have taken the last
            // event after the first look.
            if (r == s_sysutil.write.load(std::memory_order_relaxed)) return;
            ev = s_sysutil.ring[r];
            // The entry is released before the callback runs, so a nested check inside the
            // callback goes on to the next event instead of repeating this one. Index 31 wraps to
            // 0.
            s_sysutil.read.store((r + 1) % SYSUTIL_RING_SIZE, std::memory_order_release);
            if (ev.slot < SYSUTIL_SLOT_COUNT) {
                slot = s_sysutil.slots[ev.slot];
                // An event for an empty or unregistered slot is still consumed. It is dropped, not
                // kept for a later registration.
                call = slot.active && slot.func != 0;
            }
        }
        GuestCallHook hook = guest_call_hook;
        // The guest function receives the status in r3, the parameter in r4 and its own userdata
        // in r5.
        if (call && hook != nullptr) hook(slot.func, ev.status, ev.param, slot.userdata, 0, 0, 0, 0, 0);
    }
}

// Widens through an unsigned type, so 0x8002B002 reaches r3 with its upper 32 bits clear instead
// of sign-extended.
uint64_t result(uint32_t code) { return code; }

}  // namespace

SysutilHooks sysutil_hooks{};

// ---- Host services ---------------------------------------------------------------------------------

void cellSysutilQueueEvent(uint32_t slot, uint32_t status, uint32_t param) {
    std::lock_guard<std::mutex> hold(s_sysutil.ring_lock);
    uint32_t w = s_sysutil.write.load(std::memory_order_relaxed);
    // Full when advancing write would make it equal read, which would look empty. With write at 31
    // and read at 0, (31 + 1) % 32 is 0, so the new event is dropped and the 31 waiting ones are
    // kept.
    if ((w + 1) % SYSUTIL_RING_SIZE == s_sysutil.read.load(std::memory_order_relaxed)) {
        std::printf("[cellSysutil] event queue full \u2014 dropping status=0x%X\n", status);
        return;
    }
    s_sysutil.ring[w] = SysutilEvent{slot, status, param};
    // The index is published after the entry is filled. The release store is what the idle check's
    // read without the lock pairs with.
    s_sysutil.write.store((w + 1) % SYSUTIL_RING_SIZE, std::memory_order_release);
}

uint32_t cellSysutilQueueGuestCallbackArgs(uint32_t opd, const uint64_t *args) {
    if (opd == 0) return 0;
    SysutilGuestCallback *node = new (std::nothrow) SysutilGuestCallback;
    if (node == nullptr) return CELL_SYSUTIL_ENOMEM;
    node->next = nullptr;
    node->opd = opd;
    // A null argument array stands for eight zeros.
    for (int i = 0; i < 8; ++i) node->args[i] = args != nullptr ? args[i] : 0;
    std::lock_guard<std::mutex> hold(s_sysutil.fifo_lock);
    if (s_sysutil.tail != nullptr) {
        s_sysutil.tail->next = node;
    } else {
        s_sysutil.head = node;
    }
    s_sysutil.tail = node;
    // Raised while the lock is still held, so the count stays in step with the list when a drain
    // resets both.
    s_sysutil.queued.fetch_add(1, std::memory_order_release);
    return 0;
}

uint32_t cellSysutilQueueGuestCallback(uint32_t opd, uint64_t a, uint64_t b) {
    uint64_t args[8] = {a, b, 0, 0, 0, 0, 0, 0};
    return cellSysutilQueueGuestCallbackArgs(opd, args);
}

uint32_t cellSysutil_pump_seen() {
    return s_sysutil.pump_seen.load(std::memory_order_acquire) != 0 ? 1u : 0u;
}

int32_t cellSysutil_language() {
    // Threads that arrive while the first one is deciding wait for it, so no caller sees the
    // language before it is set. Later changes to the environment have no effect.
    std::call_once(s_sysutil.language_once, decide_language);
    return s_sysutil.language;
}

// Splits the name into language and region, picks a code, and looks up its number. For
// "pt_BR.UTF-8" the language is "pt", the rest is "_BR.UTF-8" and the region is "BR", which gives
// "pt-br" and 17.
int32_t sysutil_language_of_locale(const char *locale) {
    if (locale == nullptr) return -1;
    std::string loc = locale;
    // The prefix test also catches names such as "C.UTF-8", which carry a codeset but no language.
    if (loc.empty() || loc == "C" || loc == "POSIX" || loc.rfind("C.", 0) == 0) return -1;
    // "ll[_CC][.codeset][@modifier]"; some systems spell the script too ("zh_Hant_TW").
    size_t cut = loc.find_first_of("_.@-");
    // Without a separator cut is npos, and substr then takes the whole name, so a bare "fr" works.
    std::string lang = loc.substr(0, cut);
    for (char &c : lang) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string rest = cut == std::string::npos ? std::string() : loc.substr(cut);
    // The search starts at 1 to step over the separator itself. For "en.UTF-8" the rest begins
    // with a dot, so the region stays empty.
    size_t end = rest.find_first_of(".@", 1);
    std::string region = rest.size() > 1 && (rest[0] == '_' || rest[0] == '-') ? rest.substr(1, end == std::string::npos ? std::string::npos : end - 1) : std::string();
    for (char &c : region) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto region_is = [&](std::initializer_list<const char *> names) {
        for (const char *n : names) {
            // The region is the last part ("HANT_TW" ends in "TW").
            size_t len = std::strlen(n);
            // The character before the match must be an underscore, unless the match is the whole
            // region. In "HANT_TW", "TW" starts at 5 and position 4 holds the underscore, so it
            // counts.
            if (region.size() >= len && region.compare(region.size() - len, len, n) == 0 &&
                (region.size() == len || region[region.size() - len - 1] == '_'))
                return true;
        }
        return false;
    };
    std::string code;
    if (lang == "zh") {
        // The script is searched for in the name as given, with its case, so "zh_Hant" is
        // traditional even without a region. Any other Chinese name, a bare "zh" included, becomes
        // simplified.
        code = (region_is({"TW", "HK", "MO"}) || loc.find("Hant") != std::string::npos) ? "zh-t" : "zh-s";
    } else if (lang == "en") {
        // Only the listed regions select British English. "en_US", "en_CA" and a bare "en" all
        // give 1.
        code = region_is({"GB", "AU", "NZ", "IE", "ZA", "IN"}) ? "en-gb" : "en";
    } else if (lang == "pt") {
        // Both written forms of Norwegian, and the older common code, map to the single Norwegian
        // entry.
        code = region_is({"BR"}) ? "pt-br" : "pt";
    } else if (lang == "nb" || lang == "nn" || lang == "no") {
        code = "no";
    } else {
        static const char *const PRIMARY[] = {"ja", "fr", "es", "de", "it", "nl", "ru",
                                              "ko", "fi", "sv", "da", "pl", "tr"};
        for (const char *p : PRIMARY) {
            if (lang == p) code = p;
        }
    }
    // A language outside the lists leaves the code empty and gives -1, which makes decide_language
    // keep its default.
    return code.empty() ? -1 : language_of_code(code);
}

uint32_t sysutil_events_pending() {
    uint32_t w = s_sysutil.write.load(std::memory_order_acquire);
    uint32_t r = s_sysutil.read.load(std::memory_order_acquire);
    // Adding the ring size first keeps the unsigned difference from going below zero: write 2 and
    // read 30 give (2 + 32 - 30) % 32 = 4. The indices are loaded separately, so the count is only
    // a snapshot while other threads are active.
    return (w + SYSUTIL_RING_SIZE - r) % SYSUTIL_RING_SIZE;
}

uint32_t sysutil_calls_pending() {
    return s_sysutil.queued.load(std::memory_order_acquire);
}

// ---- Main-table rows -------------------------------------------------------------------------------

uint64_t cellSysutilQueueEvent_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    cellSysutilQueueEvent(hle_lo32(r3), hle_lo32(r4), hle_lo32(r5));
    return 0;
}

uint64_t cellSysutilQueueGuestCallbackArgs_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                               uint64_t, uint64_t) {
    uint32_t opd = hle_lo32(r3), values = hle_lo32(r4);
    if (opd == 0) return 0;
    // Eight values of eight bytes. The range is checked before any of them is read.
    if (!su_range_ok(values, 64)) return result(CELL_SYSUTIL_ERROR_VALUE);
    uint64_t args[8];
    // The values are read now, not when the call runs, so the guest may reuse its buffer as soon
    // as this returns.
    for (uint32_t i = 0; i < 8; ++i) args[i] = vm_peek64(values + 8 * i);
    return result(cellSysutilQueueGuestCallbackArgs(opd, args));
}

uint64_t cellSysutilQueueGuestCallback_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t,
                                           uint64_t, uint64_t) {
    // Only the descriptor is cut to 32 bits. Both arguments keep their full 64 bits.
    return result(cellSysutilQueueGuestCallback(hle_lo32(r3), r4, r5));
}

uint64_t cellSysutil_pump_seen_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return cellSysutil_pump_seen();
}

uint64_t cellSysutilRegisterCallback_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t,
                                         uint64_t, uint64_t) {
    int32_t slot = static_cast<int32_t>(r3);
    uint32_t func = hle_lo32(r4);
    std::printf("[cellSysutil] RegisterCallback(slot=%d, func=0x%08X)\n", slot, func);
    // Compared as unsigned, so a negative slot such as -1 becomes 0xFFFFFFFF and is refused too.
    if (hle_lo32(r3) >= SYSUTIL_SLOT_COUNT) return result(CELL_SYSUTIL_ERROR_STATUS);
    std::lock_guard<std::mutex> hold(s_sysutil.ring_lock);
    // Registering function 0 clears the slot, with the same result as unregistering it.
    s_sysutil.slots[hle_lo32(r3)] = SysutilCallbackSlot{func, func != 0 ? hle_lo32(r5) : 0, func != 0};
    return 0;
}

uint64_t cellSysutilUnregisterCallback_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                           uint64_t) {
    std::printf("[cellSysutil] UnregisterCallback(slot=%d)\n", static_cast<int32_t>(r3));
    if (hle_lo32(r3) >= SYSUTIL_SLOT_COUNT) return result(CELL_SYSUTIL_ERROR_STATUS);
    std::lock_guard<std::mutex> hold(s_sysutil.ring_lock);
    // Events already waiting for this slot stay in the ring. The next check consumes them without
    // a call.
    s_sysutil.slots[hle_lo32(r3)] = SysutilCallbackSlot{0, 0, false};
    return 0;
}

// The order matters: the dialog tick and the online pump go first, so calls and events they queue
// are handled in this same check. Deferred calls then run before events, and an event queued by
// such a call is delivered below.
uint64_t cellSysutilCheckCallback_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    cellMsgDialog_tick();
    if (auto pump = sysutil_hooks.online_pump.load(std::memory_order_acquire)) pump();
    drain_fifo();
    // The plain load spares later checks the costlier exchange. The exchange lets exactly one
    // thread print the line when several make their first check together.
    if (s_sysutil.pump_seen.load(std::memory_order_relaxed) == 0 &&
        s_sysutil.pump_seen.exchange(1, std::memory_order_acq_rel) == 0) {
        std::printf("[cellSysutil] CheckCallback: the title pumps sysutil%c", '\n');
    }
    deliver_events();
    return 0;
}

uint64_t cellSysutilGetSystemParamInt_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t, uint64_t) {
    uint32_t id = hle_lo32(r3), out = hle_lo32(r4);
    // The output address is checked before the id, so a bad address is an error whatever parameter
    // is asked for.
    if (!su_range_ok(out, 4)) return result(CELL_SYSUTIL_ERROR_VALUE);
    uint32_t value = 0;
    switch (id) {
    case 0x0111:
        value = static_cast<uint32_t>(cellSysutil_language());
        break;
    case 0x0112:
    case 0x0141:
    case 0x0152:
        value = 1;
        break;
    case 0x0114: case 0x0115: case 0x0116: case 0x0117: case 0x0121:
    case 0x0123: case 0x0151: case 0x0153: case 0x0156:
        value = 0;
        break;
    default:
        // An unknown id is logged but is not an error: the guest gets 0 as the value and success
        // as the result.
        std::printf("[cellSysutil] GetSystemParamInt: unknown id 0x%04X\n", id);
        break;
    }
    vm_write32(out, value);
    return 0;
}

uint64_t cellSysutilGetSystemParamString_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t,
                                             uint64_t, uint64_t) {
    uint32_t id = hle_lo32(r3), buf = hle_lo32(r4), size = hle_lo32(r5);
    // A size of 0 must be refused here, because size - 1 below would wrap to a huge length.
    if (buf == 0 || size == 0 || !su_range_ok(buf, size)) return result(CELL_SYSUTIL_ERROR_VALUE);
    const char *text = "";
    if (id == 0x0113) {
        text = SYSUTIL_USER_NAME;
    } else if (id == 0x0131) {
        text = "User";
    } else {
        // An unknown id still succeeds, with an empty string in the buffer.
        std::printf("[cellSysutil] GetSystemParamString: unknown id 0x%04X\n", id);
    }
    // Leaves room for the terminator and cuts longer text. "User" with a size of 3 is written as
    // "Us" and a NUL.
    size_t n = strnlen(text, size - 1);
    for (size_t i = 0; i < n; ++i) vm_write8(buf + i, static_cast<uint8_t>(text[i]));
    vm_write8(buf + n, 0);
    return 0;
}

uint64_t cellSysutilEnableBgmPlayback_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t) {
    std::printf("[cellSysutil] EnableBgmPlayback()\n");
    return 0;
}

uint64_t cellSysutilDisableBgmPlayback_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                           uint64_t) {
    std::printf("[cellSysutil] DisableBgmPlayback()\n");
    return 0;
}

uint64_t cellSysutilGetBgmPlaybackStatus_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                             uint64_t, uint64_t) {
    uint32_t out = hle_lo32(r3);
    if (!su_range_ok(out, 40)) return result(CELL_SYSUTIL_ERROR_VALUE);
    // Clears the whole 40-byte status record as ten words, so the guest never reads leftovers of
    // its own memory as a status.
    for (uint32_t i = 0; i < 10; ++i) guest_store32(out + 4 * i, 0);
    return 0;
}

uint64_t cellSysutilSetBgmPlaybackExtraParam_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                                 uint64_t, uint64_t) {
    std::printf("[cellSysutil] SetBgmPlaybackExtraParam()\n");
    return 0;
}

uint64_t cellSysutilEnableBgmPlaybackEx_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                            uint64_t, uint64_t) {
    std::printf("[cellSysutil] EnableBgmPlaybackEx(%d)\n", static_cast<int32_t>(r3));
    return 0;
}

uint64_t cellSysutilDisableBgmPlaybackEx_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                             uint64_t) {
    std::printf("[cellSysutil] DisableBgmPlaybackEx()\n");
    return 0;
}

uint64_t cellSysCacheMount_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t rec = hle_lo32(r3);
    // The record: a 32-byte cache id, then the 136-byte path field the mount fills (135 characters
    // and a NUL).
    if (!su_range_ok(rec, 32 + 136)) return result(CELL_SYSUTIL_EINVAL);
    // One byte more than the guest field, since an id may fill all 32 bytes without a terminator.
    char id[33];
    std::memcpy(id, vm_base + rec, 32);
    id[32] = '\0';
    std::printf("[cellSysutil] SysCacheMount(id='%s')\n", id);
    // The id becomes a folder name: one that could climb out of the cache folder is refused before
    // anything is made or written.
    if (std::strchr(id, '/') != nullptr || std::strchr(id, '\\') != nullptr || std::strcmp(id, "..") == 0)
        return result(CELL_SYSUTIL_EINVAL);
    // Without PS3_HDD1_ROOT no host folder is made, yet the mount still succeeds and the guest
    // receives its path.
    const char *root = std::getenv("PS3_HDD1_ROOT");
    std::string host_cache, host_dir;
    if (root != nullptr && *root != '\0') {
        host_cache = std::string(root) + "/cache";
        host_dir = host_cache + "/" + id;
        // Too long a host path is refused, never cut.
        if (host_dir.size() >= SYSCACHE_HOST_PATH_SIZE) {
            std::printf("[cellSysutil] SysCacheMount: host cache dir %s NOT created (errno=%d)\n", host_dir.c_str(),
                        ENAMETOOLONG);
            return result(CELL_SYSUTIL_EINVAL);
        }
    }
    char guest_path[SYSCACHE_PATH_SIZE];
    // The prefix has 16 characters and the id at most 32, so the path is at most 48 long and fits
    // both this buffer and the 135 characters of the guest field.
    std::snprintf(guest_path, sizeof guest_path, "/dev_hdd1/cache/%s", id);
    {
        std::lock_guard<std::mutex> hold(s_sysutil.misc_lock);
        std::memcpy(s_sysutil.cache_path, guest_path, sizeof guest_path);
    }
    su_write_text(rec + 32, guest_path, 135);
    if (!host_dir.empty()) {
        std::error_code ec;
        // The parent comes first because create_directory makes a single level. Its error is
        // discarded: if the parent is really absent, the second call fails and reports it. A
        // folder that already exists is not an error.
        std::filesystem::create_directory(host_cache, ec);
        ec.clear();
        std::filesystem::create_directory(host_dir, ec);
        // A failure here is only logged. The guest path has already been written and the mount
        // still returns 0.
        if (ec) {
            std::printf("[cellSysutil] SysCacheMount: host cache dir %s NOT created (errno=%d)\n", host_dir.c_str(),
                        ec.value());
        } else {
            std::printf("[cellSysutil] SysCacheMount: host cache dir %s ready\n", host_dir.c_str());
        }
    }
    return 0;
}

uint64_t cellSysCacheClear_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::printf("[cellSysutil] SysCacheClear()\n");
    std::lock_guard<std::mutex> hold(s_sysutil.misc_lock);
    // Forgets the remembered path only. Files in the host cache folder are left as they are.
    s_sysutil.cache_path[0] = '\0';
    return 0;
}

uint64_t cellDiscGameGetBootDiscInfo_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t) {
    uint32_t rec = hle_lo32(r3);
    std::printf("[cellSysutil] DiscGameGetBootDiscInfo(param=0x%08X)\n", rec);
    char title[16] = "";
    if (rec != 0) {
        const char *id = cellGame_get_title_id();
        std::snprintf(title, sizeof title, "%.9s", id[0] != '\0' ? id : "GAME00000");
        // Written before the boot decision, so the title id is handed over even when the answer
        // below is NOT_DISCBOOT.
        su_write_text(rec, title, 9);
    }
    int32_t boot;
    {
        std::lock_guard<std::mutex> hold(s_sysutil.misc_lock);
        if (s_sysutil.disc_boot < 0) {
            const char *v = std::getenv("PS3_DISCGAME_BOOT");
            // Read from the environment once and then remembered. Unset means 1, a disc boot; text
            // that is not a number parses as 0, which selects the NOT_DISCBOOT answer.
            s_sysutil.disc_boot = v == nullptr ? 1 : static_cast<int32_t>(std::strtol(v, nullptr, 10));
        }
        boot = s_sysutil.disc_boot;
    }
    if (boot == 0) {
        std::printf("[cellSysutil]   -> NOT_DISCBOOT\n");
        return result(CELL_DISCGAME_ERROR_NOT_DISCBOOT);
    }
    std::printf("[cellSysutil]   -> disc boot, titleId='%s'\n", title);
    return 0;
}

uint64_t cellDiscGameRegisterDiscChangeCallback_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                                    uint64_t, uint64_t) {
    // The callback's address is not kept, so registering reports success but no disc change is
    // ever announced through it.
    std::printf("[cellSysutil] DiscGameRegisterDiscChangeCallback()\n");
    return 0;
}

uint64_t cellDiscGameUnregisterDiscChangeCallback_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                                      uint64_t, uint64_t) {
    std::printf("[cellSysutil] DiscGameUnregisterDiscChangeCallback()\n");
    return 0;
}
