// What the three parts of the matching library share: contexts with their room state, requests,
// event data under construction and the event-data store (np_matching2.cpp), rooms
// (np_matching2_room.cpp), and room pushes with the signaling events (np_matching2_event.cpp).
//
// Threads: guest threads call the library; reply callbacks, the push handler and the tick hook run
// on whichever thread is inside nxrl_pump. The matching lock guards the contexts (room state
// included), the counters, the event-data store and the pending-signaling table. It may be held
// when the online client is called (it comes first), and it is never held while a guest callback
// is queued or event data is built: builders work on copies of the room state.
#pragma once

#include "online/np.h"
#include "online/nxrl.h"

#include <cstdint>
#include <mutex>
#include <vector>

constexpr uint32_t M2_NOT_INIT = 0x80022C01u;
constexpr uint32_t M2_ALREADY_INIT = 0x80022C02u;
constexpr uint32_t M2_INVALID = 0x80022C03u;  // a required address is 0, not in a room, a message too long
constexpr uint32_t M2_FULL = 0x80022C04u;
constexpr uint32_t M2_NOT_STARTED = 0x80022C05u;
constexpr uint32_t M2_NOT_SENT = 0x80022C06u;  // could not be sent, or the connection was lost
constexpr uint32_t M2_BAD_CONTEXT = 0x80022C07u;
constexpr uint32_t M2_NO_DATA = 0x80022C08u;
constexpr uint32_t M2_SERVER = 0x80022B01u;

constexpr uint32_t M2_CONTEXTS = 8;
constexpr uint32_t M2_ATTRS = 16;
constexpr uint32_t M2_ATTR_BYTES = 256;
constexpr uint32_t M2_MEMBERS = 16;
constexpr uint32_t M2_EVENT_SLOTS = 64;
constexpr uint32_t M2_SIGNAL_SLOTS = 16;

// Request events.
constexpr uint16_t M2_EV_SERVER_INFO = 0x0001;
constexpr uint16_t M2_EV_WORLD_LIST = 0x0002;
constexpr uint16_t M2_EV_ROOM_DATA_EXTERNAL = 0x0004;
constexpr uint16_t M2_EV_CREATE_SERVER_CONTEXT = 0x0009;
constexpr uint16_t M2_EV_DELETE_SERVER_CONTEXT = 0x000A;
constexpr uint16_t M2_EV_CREATE_JOIN_ROOM = 0x0101;
constexpr uint16_t M2_EV_JOIN_ROOM = 0x0102;
constexpr uint16_t M2_EV_LEAVE_ROOM = 0x0103;
constexpr uint16_t M2_EV_KICKOUT = 0x0105;
constexpr uint16_t M2_EV_SEARCH_ROOM = 0x0106;
constexpr uint16_t M2_EV_ROOM_MESSAGE = 0x0108;
constexpr uint16_t M2_EV_ROOM_DATA_INTERNAL = 0x0109;
constexpr uint16_t M2_EV_PING = 0x0E01;

// Room, message and signaling events.
constexpr uint16_t M2_ROOM_MEMBER_JOINED = 0x1101;
constexpr uint16_t M2_ROOM_MEMBER_LEFT = 0x1102;
constexpr uint16_t M2_ROOM_KICKED = 0x1103;
constexpr uint16_t M2_ROOM_OWNER_CHANGED = 0x1105;
constexpr uint16_t M2_ROOM_DATA_UPDATED = 0x1106;
constexpr uint16_t M2_ROOM_MESSAGE = 0x2102;
constexpr uint16_t M2_SIGNALING_DEAD = 0x5101;
constexpr uint16_t M2_SIGNALING_ESTABLISHED = 0x5102;

struct Matching2Attribute {
    uint16_t id;
    uint8_t kind;  // 0 integer, 1 binary (parsed kinds are kept; only 0 and 1 are reported)
    uint32_t value;
    uint16_t length;
    uint8_t bytes[M2_ATTR_BYTES];
};

struct Matching2AttrList {
    uint32_t count;
    Matching2Attribute items[M2_ATTRS];
};

struct Matching2Member {
    uint16_t member_id;
    uint32_t user_id;
    uint8_t online_id[16];
    uint32_t addr;  // network order
    uint16_t port;
    uint64_t join_time;  // microseconds since 1970
    Matching2AttrList attrs;
};

struct Matching2Room {
    uint32_t in_room;
    uint64_t room_id;
    uint16_t own_member;
    uint16_t owner;
    uint8_t size;
    uint32_t flags;
    Matching2AttrList external;
    Matching2AttrList internal;
    uint32_t member_count;
    Matching2Member members[M2_MEMBERS];
};

struct Matching2Context {
    uint32_t in_use;
    uint32_t started;
    uint32_t generation;  // changes with every create, so late replies know a new context
    char title[16];
    uint32_t context_cb, context_arg;
    uint32_t room_event_cb, room_event_arg;
    uint32_t room_message_cb, room_message_arg;
    uint32_t signaling_cb, signaling_arg;
    uint32_t default_cb, default_arg;
    Matching2Room room;
};

struct Matching2IntFilter {
    uint8_t op;
    uint16_t attr_id;
    uint32_t value;
};

struct Matching2Request {
    uint16_t context_id;
    uint32_t context_generation;
    uint32_t request_id;
    uint16_t event;
    uint32_t callback;
    uint32_t callback_arg;
    // SearchRoom
    uint32_t range_start, max_listed, flag_mask, flag_value;
    uint32_t filter_count;
    Matching2IntFilter filters[8];
    uint32_t attr_id_count;
    uint16_t attr_ids[16];
    // SetRoomDataInternal
    uint32_t old_flags;
    uint32_t flags_changed;
    uint32_t attrs_given;
};

// Event data under construction: the image of the guest structure, with the offsets of its pointer
// fields (each holding its target's offset until sceNpMatching2GetEventData relocates it).
struct Matching2EventData {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> pointers;
};

struct Matching2EventSlot {
    uint32_t key;
    Matching2EventData data;
};

struct Matching2Signal {
    uint32_t in_use;
    uint16_t context_id;
    uint64_t room_id;
    uint16_t member_id;
    uint64_t due;
};

struct Matching2State {
    std::mutex lock;  // the matching lock
    bool initialized = false;
    Matching2Context contexts[M2_CONTEXTS + 1] = {};  // ids 1..8
    uint32_t next_request_id = 1;
    uint32_t next_event_key = 1;
    Matching2EventSlot events[M2_EVENT_SLOTS];
    Matching2Signal signals[M2_SIGNAL_SLOTS] = {};
};

extern Matching2State g_matching2;

// ---- np_matching2.cpp ----------------------------------------------------------------------------

// The context of an id (low 16 bits count) when in use, else null. Caller holds the lock.
Matching2Context *matching2_context(uint32_t id);
// Whether the context is started while the client is connected. Caller holds the lock.
bool matching2_started(const Matching2Context *c);
// A request's option (8 bytes) and request-id word are each null or guest memory. Checked before a
// request is made, so a bad address is an error rather than a silent fall-back to the default callback.
bool matching2_request_args_ok(uint32_t option, uint32_t request_id_addr);

// A request with its callback (the option's or the context's default) and a new id, stored at the
// request-id address. Takes the lock.
Matching2Request *matching2_request_new(uint32_t context_id, uint16_t event, uint32_t option, uint32_t request_id_addr);
// Stores the data (when any) and queues the request callback. The caller frees the request.
void matching2_request_complete(const Matching2Request *r, uint32_t error, Matching2EventData *data);
// Stores the data under a new key and answers the key (the builder is left empty). Takes the lock.
uint32_t matching2_event_store(Matching2EventData *data);
uint32_t matching2_data_reserve(Matching2EventData *d, uint32_t size, uint32_t align);
void matching2_data_put_pointer(Matching2EventData *d, uint32_t field, uint32_t target);
void matching2_data_put16(Matching2EventData *d, uint32_t at, uint16_t v);
void matching2_data_put32(Matching2EventData *d, uint32_t at, uint32_t v);
void matching2_data_put64(Matching2EventData *d, uint32_t at, uint64_t v);
// Queues a guest callback (nothing for 0); never with the lock held.
void matching2_queue(uint32_t callback, const uint64_t args[8]);
// The error of an unexpected or refused reply (the empty frame of a lost connection included).
uint32_t matching2_reply_error(const NxrlReceivedFrame *f);

// ---- np_matching2_room.cpp ---------------------------------------------------------------------------

void matching2_put_user_info(Matching2EventData *d, uint32_t at, const uint8_t online_id[16]);
// One array of the list's attributes of that kind: its offset and count (0, 0 when none).
void matching2_put_attributes(Matching2EventData *d, const Matching2AttrList &list, uint8_t kind, uint32_t *offset,
                              uint32_t *count);
uint32_t matching2_put_member(Matching2EventData *d, const Matching2Member &m, uint16_t owner);
uint32_t matching2_put_room(Matching2EventData *d, const Matching2Room &room);
// A wire attribute block into a list (emptied first).
void matching2_parse_attributes(const uint8_t *p, uint32_t length, Matching2AttrList *list);
// One wire member record at p (at most length bytes): false when it does not fit. Notes the member
// with the client. *used receives the record's length.
bool matching2_parse_member(const uint8_t *p, uint32_t length, Matching2Member *m, uint32_t *used);
// The member's slot, or -1.
int matching2_find_member(const Matching2Room &room, uint16_t member_id);

// ---- np_matching2_event.cpp --------------------------------------------------------------------------

void matching2_on_push(const NxrlReceivedFrame *f);
void matching2_signaling_tick();
// Caller must not hold the lock.
void matching2_signaling_schedule(uint32_t context_id, uint16_t member_id);
void matching2_signaling_cancel(uint32_t context_id, uint16_t member_id);
void matching2_signaling_notify(const Matching2Context &c, uint32_t context_id, uint16_t member_id, uint16_t event);
// Stores the data and queues the room-event callback.
void matching2_room_event(const Matching2Context &c, uint32_t context_id, uint16_t event, Matching2EventData *data);
void matching2_room_data_updated(const Matching2Context &c, uint32_t context_id, bool flags_changed,
                                 uint32_t old_flags, bool attrs_changed);
// The dead events for every member but the player; the caller already cancelled the pending ones.
void matching2_signal_all_dead(const Matching2Context &c, uint32_t context_id);
