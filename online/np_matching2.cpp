// The NP matching library up to rooms: library start and end (and the sceNp2 wrapper), contexts
// and their callbacks, starting a context against the online service, request ids and the delivery
// of request results, the event data the game fetches with sceNpMatching2GetEventData, and the
// server, world and ping queries, answered locally with fixed values (one server, one world, a
// ping of 30000).
//
// Offline, unreachable or refused: contexts can be made, ContextStart answers 0 and queues the
// context callback with 0x6F01 and 0x80022C05, and every request answers 0x80022C05.
#include "online/np_matching2_internal.h"

#include "libs/cellSysutil/cell_sysutil.h"
#include "online/np_guest.h"

#include <cstdio>
#include <cstring>

Matching2State g_matching2;

namespace {

constexpr uint16_t CTX_EVENT_START_OK = 0x6F02;
constexpr uint16_t CTX_EVENT_START_FAILED = 0x6F01;
constexpr uint16_t CTX_EVENT_STOP = 0x6F03;

// Short form for the helpers in this namespace. Inside an NP_ROW body the name r3 means the
// register argument and hides this function, so the rows call np_r3 instead.
uint64_t r3(uint32_t v) {
    return np_r3(v);
}

// Fixes the argument order that context callbacks receive: context id, event, kind, error, then
// the game's own argument. A context without a callback is allowed, as matching2_queue drops the
// call.
void queue_context_event(uint32_t cb, uint32_t id, uint16_t event, uint32_t kind, uint32_t error, uint32_t arg) {
    uint64_t args[8] = {id, event, kind, error, arg, 0, 0, 0};
    matching2_queue(cb, args);
}

// Register*Callback: stores the pair.
uint64_t register_pair(uint64_t ctx_arg, uint64_t cb, uint64_t arg, uint32_t Matching2Context::*cb_field,
                       uint32_t Matching2Context::*arg_field) {
    // One body serves four callback kinds through member pointers. The lock spans both the lookup
    // and the two stores, so a reader under the lock never sees a new callback with an old
    // argument.
    std::lock_guard<std::mutex> hold(g_matching2.lock);
    Matching2Context *c = matching2_context(np_lo32(ctx_arg));
    if (c == nullptr) return r3(M2_BAD_CONTEXT);
    c->*cb_field = np_lo32(cb);
    c->*arg_field = np_lo32(arg);
    return 0;
}

// The checks of the locally answered queries: 0 when the context is valid and started.
uint32_t check_started(uint32_t id) {
    // The lock is released on return, which answer_now depends on: it goes on to
    // matching2_request_new, which takes the same mutex. An unknown context is reported before one
    // that is not started.
    std::lock_guard<std::mutex> hold(g_matching2.lock);
    Matching2Context *c = matching2_context(id);
    if (c == nullptr) return M2_BAD_CONTEXT;
    return matching2_started(c) ? 0 : M2_NOT_STARTED;
}

// A query answered at once: a request of that event, completed with the data (or none).
uint64_t answer_now(uint64_t ctx, uint64_t option, uint64_t req_addr, uint16_t event, Matching2EventData *data) {
    uint32_t id = np_lo32(ctx);
    if (uint32_t e = check_started(id)) return r3(e);
    // All checks come before the request is made, so a refused query uses up no request id and
    // queues no callback.
    if (!matching2_request_args_ok(np_lo32(option), np_lo32(req_addr))) return r3(M2_INVALID);
    Matching2Request *r = matching2_request_new(id, event, np_lo32(option), np_lo32(req_addr));
    matching2_request_complete(r, 0, data);
    // The request is owned here. Completing it copies its fields into the callback arguments, so
    // it can be deleted straight away.
    delete r;
    return 0;
}

// The caller must have checked 11 guest bytes: nine characters are read from the start, byte 9 is
// skipped and byte 10 is the number. "ABCD12345" with number 0 gives "ABCD12345_00"; even 255
// needs only 13 characters, which fits in 16 with the NUL.
void title_of(uint32_t comm, char out[16]) {
    char id[10] = {};
    np_read(comm, id, 9);
    std::snprintf(out, 16, "%s_%02u", id, static_cast<unsigned>(vm_peek8(comm + 10)));
}

}  // namespace

// ---- shared services ---------------------------------------------------------------------------------

Matching2Context *matching2_context(uint32_t id) {
    // Context ids are 16 bits wide, so the upper half of the register is ignored. The caller must
    // hold g_matching2.lock for the lookup and for as long as it uses the returned pointer, since
    // another thread may destroy or reuse the slot.
    id &= 0xFFFF;
    if (id < 1 || id > M2_CONTEXTS || g_matching2.contexts[id].in_use == 0) return nullptr;
    return &g_matching2.contexts[id];
}

bool matching2_started(const Matching2Context *c) {
    // Both conditions are needed: the flag records a successful ContextStart, while the connection
    // may drop later. A lost connection thus makes a context count as not started without its flag
    // changing.
    return c->started != 0 && nxrl_connected() != 0;
}

// Both pointers are optional. A null option selects the context's default callback, and a null id
// address means that the game does not receive the request id.
bool matching2_request_args_ok(uint32_t option, uint32_t request_id_addr) {
    return np_opt_ok(option, 8) && np_opt_ok(request_id_addr, 4);
}

// Makes a request on the heap, which the caller owns and must delete. The pointers should already
// have passed matching2_request_args_ok. Takes g_matching2.lock itself, so it must not be called
// with the lock held.
Matching2Request *matching2_request_new(uint32_t context_id, uint16_t event, uint32_t option, uint32_t request_id_addr) {
    Matching2Request *r = new Matching2Request{};
    r->context_id = static_cast<uint16_t>(context_id);
    r->event = event;
    {
        std::lock_guard<std::mutex> hold(g_matching2.lock);
        uint32_t index = context_id & 0xFFFF;
        // An id outside the table falls back to slot 0, which is never handed out, so the read
        // stays within the array.
        const Matching2Context &c = g_matching2.contexts[index <= M2_CONTEXTS ? index : 0];
        // Records which use of the slot the request belongs to. Init and CreateContext both raise
        // the generation, so a request from an earlier context can be told from one made after the
        // id was reused.
        r->context_generation = c.generation;
        // The option's pair replaces the defaults as a whole. An option whose callback is 0 gives
        // a request without a callback; it does not fall back to the default one.
        if (np_ptr(option, 8)) {
            r->callback = vm_peek32(option);
            r->callback_arg = vm_peek32(option + 4);
        } else {
            r->callback = c.default_cb;
            r->callback_arg = c.default_arg;
        }
        r->request_id = g_matching2.next_request_id++;
    }
    // Stored before the request can be completed, so the game already has the id when the callback
    // that names it is queued.
    if (np_ptr(request_id_addr, 4)) np_store32(request_id_addr, r->request_id);
    std::printf("[sceNpMatching2] request %u: event 0x%04X\n", r->request_id, event);
    return r;
}

void matching2_request_complete(const Matching2Request *r, uint32_t error, Matching2EventData *data) {
    uint32_t key = 0, size = 0;
    if (data != nullptr && !data->bytes.empty()) {
        // The size must be read before matching2_event_store, which moves the bytes out and leaves
        // data empty. Without data, key and size both stay 0.
        size = static_cast<uint32_t>(data->bytes.size());
        key = matching2_event_store(data);
    }
    std::printf("[sceNpMatching2] -> request %u event 0x%04X err 0x%08X, %u bytes%s\n", r->request_id, r->event, error,
                size, r->callback == 0 ? " (no callback)" : "");
    // The callback gets the key and size instead of the data itself; the game then fetches the
    // bytes with sceNpMatching2GetEventData.
    uint64_t args[8] = {r->context_id, r->request_id, r->event, key, error, size, r->callback_arg, 0};
    matching2_queue(r->callback, args);
}

uint32_t matching2_event_store(Matching2EventData *data) {
    // Declared outside the locked block so that the data being replaced is freed only after the
    // lock is released.
    Matching2EventData old;
    uint32_t key;
    {
        std::lock_guard<std::mutex> hold(g_matching2.lock);
        key = g_matching2.next_event_key++;
        // The slots form a ring: keys k and k + M2_EVENT_SLOTS share one slot, so the newer data
        // overwrites the older. The key kept in the slot lets GetEventData notice that an old key
        // has lost its data.
        Matching2EventSlot &slot = g_matching2.events[key % M2_EVENT_SLOTS];
        old = std::move(slot.data);
        slot.key = key;
        slot.data = std::move(*data);
    }
    *data = Matching2EventData{};
    return key;
}

// Appends a zeroed record and returns its offset. An offset is used because a later resize may
// move the bytes and leave a host pointer dangling. align must not be 0.
uint32_t matching2_data_reserve(Matching2EventData *d, uint32_t size, uint32_t align) {
    if (d->bytes.capacity() == 0) d->bytes.reserve(1024);
    if (d->pointers.capacity() == 0) d->pointers.reserve(32);
    // Rounds the current end up to the next multiple of align: with 5 bytes used and align 4, (5 +
    // 3) / 4 * 4 gives 8. The skipped bytes are zero-filled by the resize.
    size_t at = (d->bytes.size() + align - 1) / align * align;
    d->bytes.resize(at + size, 0);
    return static_cast<uint32_t>(at);
}

// The field holds an offset into the same data, because the guest address is unknown until the
// game supplies its buffer; GetEventData then adds that address. A field meant to be null must not
// go through here, or it would end up pointing at the buffer.
void matching2_data_put_pointer(Matching2EventData *d, uint32_t field, uint32_t target) {
    d->pointers.push_back(field);
    np_put32(d->bytes.data() + field, target);
}

// Like the other put helpers, writes big-endian without growing the data or checking bounds, so
// the place must have been reserved first.
void matching2_data_put16(Matching2EventData *d, uint32_t at, uint16_t v) {
    np_put16(d->bytes.data() + at, v);
}

void matching2_data_put32(Matching2EventData *d, uint32_t at, uint32_t v) {
    np_put32(d->bytes.data() + at, v);
}

void matching2_data_put64(Matching2EventData *d, uint32_t at, uint64_t v) {
    np_put64(d->bytes.data() + at, v);
}

// A zero address means that the game registered no callback, so the event is dropped here and
// callers need no test of their own.
void matching2_queue(uint32_t callback, const uint64_t args[8]) {
    if (callback != 0) cellSysutilQueueGuestCallbackArgs(callback, args);
}

// Turns a reply frame into the error for the game. Type 0 without a payload means not sent. A
// refusal carries a big-endian code in its first four bytes, so code 3 becomes 0x80022B19, for
// example; a refusal too short to hold a code, or with an unlisted one, becomes M2_SERVER.
uint32_t matching2_reply_error(const NxrlReceivedFrame *f) {
    if (f->type == 0 && f->payload == nullptr) return M2_NOT_SENT;
    if (f->type == NXRL_REFUSED && f->length >= 4) {
        switch (np_be32(f->payload)) {
        case 2: return 0x80022B13u;
        case 3: return 0x80022B19u;
        case 4: return 0x80022B07u;
        default: return M2_SERVER;
        }
    }
    return M2_SERVER;
}

// ---- main-table rows -----------------------------------------------------------------------------------

NP_ROW(sceNp2Init_hle) {
    uint64_t r = sceNpInit_hle(r3, r4, 0, 0, 0, 0, 0, 0);
    // A core that is already running counts as success for this wrapper. Only the low word is
    // compared because the result is sign-extended: 0x8002AA02 comes back as 0xFFFFFFFF8002AA02.
    return np_lo32(r) == 0x8002AA02u ? 0 : r;
}

NP_ROW(sceNp2Term_hle) {
    return sceNpTerm_hle(0, 0, 0, 0, 0, 0, 0, 0);
}

NP_ROW(sceNpMatching2Init_hle) {
    {
        std::lock_guard<std::mutex> hold(g_matching2.lock);
        if (g_matching2.initialized) return np_r3(M2_ALREADY_INIT);
        for (Matching2Context &c : g_matching2.contexts) {
            // The generation must outlive the reset. If it went back to its default, a request
            // left from before could match a new context in the same slot.
            uint32_t g = c.generation + 1;
            c = Matching2Context{};
            c.generation = g;
        }
        g_matching2.initialized = true;
    }
    // Installed only after the contexts are reset and the lock is released, so the first push or
    // tick after this meets a cleared table.
    nxrl_set_push_handler(matching2_on_push);
    nxrl_set_tick_hook(matching2_signaling_tick);
    std::printf("[sceNpMatching2] Init (%s)\n", nxrl_online_enabled() != 0 ? "online via nxrl" : "offline");
    return 0;
}

NP_ROW(sceNpMatching2Term_hle) {
    std::lock_guard<std::mutex> hold(g_matching2.lock);
    // Only the flag is lowered, which stops CreateContext. Existing contexts keep their slots
    // until the next Init resets them.
    g_matching2.initialized = false;
    return 0;
}

NP_ROW(sceNpMatching2CreateContext_hle) {
    uint32_t comm = np_lo32(r4), out = np_lo32(r6);
    uint32_t id = 0;
    char title[16];
    {
        std::lock_guard<std::mutex> hold(g_matching2.lock);
        if (!g_matching2.initialized) return np_r3(M2_NOT_INIT);
        if (!np_ptr(comm, 11) || !np_ptr(out, 2)) return np_r3(M2_INVALID);
        // Takes the lowest free slot, starting at 1, because matching2_context treats id 0 as
        // invalid.
        for (uint32_t i = 1; i <= M2_CONTEXTS && id == 0; i++) {
            if (g_matching2.contexts[i].in_use == 0) id = i;
        }
        if (id == 0) return np_r3(M2_FULL);
        Matching2Context &c = g_matching2.contexts[id];
        uint32_t g = c.generation + 1;
        // Resetting the slot drops the callbacks, defaults and started flag of its previous user;
        // only the raised generation carries over.
        c = Matching2Context{};
        c.generation = g;
        c.in_use = 1;
        title_of(comm, c.title);
        // A local copy lets the log line below run after the lock is released without touching the
        // shared slot.
        std::memcpy(title, c.title, sizeof title);
    }
    np_store16(out, static_cast<uint16_t>(id));
    std::printf("[sceNpMatching2] CreateContext(%s) -> %u\n", title, id);
    return 0;
}

NP_ROW(sceNpMatching2DestroyContext_hle) {
    std::lock_guard<std::mutex> hold(g_matching2.lock);
    Matching2Context *c = matching2_context(np_lo32(r3));
    if (c == nullptr) return np_r3(M2_BAD_CONTEXT);
    // Clearing in_use is enough to make every later lookup fail. The other fields stay until
    // CreateContext resets the slot.
    c->in_use = 0;
    return 0;
}

NP_ROW(sceNpMatching2ContextStart_hle) {
    uint32_t id = np_lo32(r3) & 0xFFFF;
    char title[16];
    {
        std::lock_guard<std::mutex> hold(g_matching2.lock);
        Matching2Context *c = matching2_context(id);
        if (c == nullptr) return np_r3(M2_BAD_CONTEXT);
        // The title is copied so that the login can run without the lock. Holding it there would
        // stall every other call that needs the lock for the whole time-out.
        std::memcpy(title, c->title, sizeof title);
    }
    // May block for the login (up to its time-out); returns at once once the process tried.
    int connected = nxrl_connect(title);
    uint32_t cb = 0, arg = 0;
    {
        std::lock_guard<std::mutex> hold(g_matching2.lock);
        // The lookup is repeated because the context may have been destroyed while the login was
        // running. In that case the call ends with 0 and no event. The callback is read only now,
        // so one registered in the meantime is honoured.
        Matching2Context *c = matching2_context(id);
        if (c == nullptr) return 0;
        if (connected == 0) c->started = 1;
        cb = c->context_cb;
        arg = c->context_arg;
    }
    // The call answers 0 in either case, and the game learns the outcome from the event: 0x6F02
    // with error 0 after a login, or 0x6F01 with M2_NOT_STARTED when it failed.
    if (connected == 0) queue_context_event(cb, id, CTX_EVENT_START_OK, 11, 0, arg);
    else queue_context_event(cb, id, CTX_EVENT_START_FAILED, 10, M2_NOT_STARTED, arg);
    return 0;
}

NP_ROW(sceNpMatching2ContextStop_hle) {
    uint32_t id = np_lo32(r3) & 0xFFFF;
    uint32_t cb, arg;
    {
        std::lock_guard<std::mutex> hold(g_matching2.lock);
        Matching2Context *c = matching2_context(id);
        if (c == nullptr) return np_r3(M2_BAD_CONTEXT);
        // Stops this context alone; the connection is not closed here. The stop event is queued
        // even when the context was not started.
        c->started = 0;
        cb = c->context_cb;
        arg = c->context_arg;
    }
    queue_context_event(cb, id, CTX_EVENT_STOP, 11, 0, arg);
    return 0;
}

NP_ROW(sceNpMatching2SetDefaultRequestOptParam_hle) {
    uint32_t opt = np_lo32(r4);
    std::lock_guard<std::mutex> hold(g_matching2.lock);
    Matching2Context *c = matching2_context(np_lo32(r3));
    if (c == nullptr) return np_r3(M2_BAD_CONTEXT);
    if (!np_ptr(opt, 8)) return np_r3(M2_INVALID);
    // The values are copied out of guest memory, so later changes to the game's structure have no
    // effect until it calls again. They apply to requests made with a null option.
    c->default_cb = vm_peek32(opt);
    c->default_arg = vm_peek32(opt + 4);
    return 0;
}

NP_ROW(sceNpMatching2RegisterContextCallback_hle) {
    return register_pair(r3, r4, r5, &Matching2Context::context_cb, &Matching2Context::context_arg);
}

NP_ROW(sceNpMatching2RegisterRoomEventCallback_hle) {
    return register_pair(r3, r4, r5, &Matching2Context::room_event_cb, &Matching2Context::room_event_arg);
}

NP_ROW(sceNpMatching2RegisterRoomMessageCallback_hle) {
    return register_pair(r3, r4, r5, &Matching2Context::room_message_cb, &Matching2Context::room_message_arg);
}

NP_ROW(sceNpMatching2RegisterSignalingCallback_hle) {
    return register_pair(r3, r4, r5, &Matching2Context::signaling_cb, &Matching2Context::signaling_arg);
}

// RegisterLobbyEventCallback, RegisterLobbyMessageCallback and AbortRequest: nothing to keep.
NP_ROW(sceNpMatching2_context_only_hle) {
    std::lock_guard<std::mutex> hold(g_matching2.lock);
    return matching2_context(np_lo32(r3)) != nullptr ? 0 : np_r3(M2_BAD_CONTEXT);
}

// SearchLobby, JoinLobby and CreateRoom: there are no lobbies, and rooms are made by CreateJoinRoom.
NP_ROW(sceNpMatching2_not_started_hle) {
    return np_r3(M2_NOT_STARTED);
}

NP_ROW(sceNpMatching2GetServerIdListLocal_hle) {
    if (uint32_t e = check_started(np_lo32(r3))) return np_r3(e);
    uint32_t list = np_lo32(r4), max = np_lo32(r5);
    // With max 0 the game asks only for the count, so the list pointer is neither checked nor
    // written. A null list is accepted as well.
    if (max != 0 && !np_opt_ok(list, 2)) return np_r3(M2_INVALID);
    if (list != 0 && max != 0) np_store16(list, 1);
    // The result is the number of servers, not a status: 1 for the single server, whose id is also
    // 1.
    return 1;
}

NP_ROW(sceNpMatching2GetServerInfo_hle) {
    Matching2EventData d;
    uint32_t at = matching2_data_reserve(&d, 4, 4);
    matching2_data_put16(&d, at, 1);
    // The four-byte record is the server id 1 in bytes 0 and 1, this byte set to 1, and a zero
    // byte left by the reserve.
    d.bytes[at + 2] = 1;
    return answer_now(r3, r5, r6, M2_EV_SERVER_INFO, &d);
}

NP_ROW(sceNpMatching2CreateServerContext_hle) {
    return answer_now(r3, r5, r6, M2_EV_CREATE_SERVER_CONTEXT, nullptr);
}

NP_ROW(sceNpMatching2DeleteServerContext_hle) {
    return answer_now(r3, r5, r6, M2_EV_DELETE_SERVER_CONTEXT, nullptr);
}

NP_ROW(sceNpMatching2GetWorldInfoList_hle) {
    Matching2EventData d;
    uint32_t at = matching2_data_reserve(&d, 68, 4);
    // The layout is an 8-byte head, with a pointer and a count of 1, followed by one 60-byte entry
    // at offset 8. For a game buffer at 0x1000 the pointer is delivered as 0x1008.
    matching2_data_put_pointer(&d, at, at + 8);
    matching2_data_put32(&d, at + 4, 1);
    matching2_data_put32(&d, at + 8, 1);
    return answer_now(r3, r5, r6, M2_EV_WORLD_LIST, &d);
}

NP_ROW(sceNpMatching2SignalingGetPingInfo_hle) {
    uint32_t id = np_lo32(r3), param = np_lo32(r4);
    uint64_t room = 0;
    {
        std::lock_guard<std::mutex> hold(g_matching2.lock);
        // The room the context is in serves as the default. An unknown context leaves 0 here and
        // is refused later by answer_now.
        if (Matching2Context *c = matching2_context(id)) room = c->room.room_id;
    }
    if (!np_opt_ok(param, 8)) return np_r3(M2_INVALID);
    // A room id given by the game replaces the context's own room in the answer.
    if (param != 0) room = vm_peek64(param);
    Matching2EventData d;
    // The record is 24 bytes: the server id at 0, the world id at 4, the 64-bit room id at 8 and
    // the ping at 16. Alignment 8 suits the room id.
    uint32_t at = matching2_data_reserve(&d, 24, 8);
    matching2_data_put16(&d, at, 1);
    matching2_data_put32(&d, at + 4, 1);
    matching2_data_put64(&d, at + 8, room);
    matching2_data_put32(&d, at + 16, 30000);
    return answer_now(r3, r5, r6, M2_EV_PING, &d);
}

NP_ROW(sceNpMatching2GetEventData_hle) {
    uint32_t key = np_lo32(r4), buf = np_lo32(r5), len = np_lo32(r6);
    if (buf == 0) return np_r3(M2_INVALID);
    std::lock_guard<std::mutex> hold(g_matching2.lock);
    const Matching2EventSlot &slot = g_matching2.events[key % M2_EVENT_SLOTS];
    // The slot may by now hold newer data under another key, so the stored key has to match
    // exactly. The test for empty bytes covers slots that hold nothing.
    if (slot.key != key || slot.data.bytes.empty()) return np_r3(M2_NO_DATA);
    // A buffer that is too small gets the first len bytes and no error. The pointer check below
    // therefore covers only the bytes that will be written.
    uint32_t n = static_cast<uint32_t>(slot.data.bytes.size()) < len ? static_cast<uint32_t>(slot.data.bytes.size()) : len;
    if (!np_ptr(buf, n)) return np_r3(M2_INVALID);
    np_write(buf, slot.data.bytes.data(), n);
    for (uint32_t field : slot.data.pointers) {
        // A pointer that does not fit wholly in the copied part is skipped, since storing it would
        // write past the game's buffer. With n = 6 and a field at 4, 8 > 6 skips it. The 64-bit
        // sum cannot wrap.
        if (static_cast<uint64_t>(field) + 4 > n) continue;
        // The offset is taken from the stored copy, which is never altered, so the same key can be
        // fetched again into another buffer and still give correct pointers.
        np_store32(buf + field, np_be32(slot.data.bytes.data() + field) + buf);
    }
    return n;
}
