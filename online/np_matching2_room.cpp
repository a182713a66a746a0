// The room functions of the matching library: search, create and join, leave, remove a member,
// room data and room messages. Each is a request on a started context, sent to the online service
// and completed in its reply callback, whose reply becomes the guest structure the game reads with
// sceNpMatching2GetEventData. The create/join reply fills the context's room state; the pushes of
// np_matching2_event.cpp keep it current.
#include "online/np_matching2_internal.h"

#include "online/np_guest.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// FRAME_ values go out as request types and REPLY_ values come back. Create and join are both
// answered by REPLY_JOIN, so they share join_reply, while leave, kickout, room data and messages
// are answered by REPLY_OK and share simple_reply.
constexpr uint8_t FRAME_CREATE_JOIN = 16;
constexpr uint8_t FRAME_SEARCH = 17;
constexpr uint8_t FRAME_JOIN = 18;
constexpr uint8_t FRAME_LEAVE = 19;
constexpr uint8_t FRAME_ROOM_DATA = 20;
constexpr uint8_t FRAME_MESSAGE = 21;
constexpr uint8_t FRAME_KICKOUT = 22;
constexpr uint8_t REPLY_JOIN = 0x90;
constexpr uint8_t REPLY_SEARCH = 0x91;
constexpr uint8_t REPLY_OK = 0x93;
// The limit keeps a message's length within the 16-bit field that sceNpMatching2SendRoomMessage
// writes in front of the text.
constexpr uint32_t MAX_MESSAGE = 65280;
constexpr uint32_t ROOM_FULL_FLAG = 0x20000000u;
constexpr uint16_t ATTR_0054 = 0x0054;

using Bytes = std::vector<uint8_t>;

// Multi-byte values go out high byte first whatever the host's order: 0x1234 becomes 12 34. put32
// and put64 are built on this one, so the order is decided here alone.
void put16(Bytes &b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes &b, uint32_t v) {
    put16(b, static_cast<uint16_t>(v >> 16));
    put16(b, static_cast<uint16_t>(v));
}
void put64(Bytes &b, uint64_t v) {
    put32(b, static_cast<uint32_t>(v >> 32));
    put32(b, static_cast<uint32_t>(v));
}

// The wire form of a list: a run of attribute records.
Bytes wire_attributes(const Matching2AttrList &list) {
    Bytes b;
    for (uint32_t i = 0; i < list.count; i++) {
        const Matching2Attribute &a = list.items[i];
        put16(b, a.id);
        b.push_back(a.kind);
        // A kind 0 record takes 7 bytes (id 2, kind 1, value 4). Any other kind takes 5 bytes plus
        // its value, because a 16-bit length comes first. matching2_parse_attributes reads the
        // same layout, so the two must change together.
        if (a.kind == 0) {
            put32(b, a.value);
        } else {
            put16(b, a.length);
            b.insert(b.end(), a.bytes, a.bytes + a.length);
        }
    }
    return b;
}

// The 16-bit prefix counts bytes, not attributes: two integer attributes give a prefix of 14, and
// an empty list is sent as a prefix of 0 with nothing after it.
void put_block(Bytes &b, const Matching2AttrList &list) {
    Bytes w = wire_attributes(list);
    put16(b, static_cast<uint16_t>(w.size()));
    b.insert(b.end(), w.begin(), w.end());
}

// Overwrites the attribute with the same id, else appends while the list has room.
void merge(Matching2AttrList *list, const Matching2Attribute &a) {
    for (uint32_t i = 0; i < list->count; i++) {
        if (list->items[i].id == a.id) {
            list->items[i] = a;
            return;
        }
    }
    // A new id is dropped once the list is full, but an id already present can still be
    // overwritten by the loop above.
    if (list->count < M2_ATTRS) list->items[list->count++] = a;
}

// The game's arrays of integer (8-byte) or binary (12-byte) entries merged into a list. An array
// at address 0 is skipped; false when an array lies outside guest memory.
bool merge_entries(uint32_t addr, uint32_t count, bool binary, Matching2AttrList *list) {
    if (addr == 0) return true;
    uint32_t step = binary ? 12 : 8;
    // The size is computed in 64 bits. In 32 bits a count of 0x20000000 with a step of 8 would
    // wrap to 0 and pass the check, and the loop would then read far outside the array.
    if (!np_ptr(addr, static_cast<uint64_t>(count) * step)) return false;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t e = addr + step * i;
        Matching2Attribute a{};
        a.id = vm_peek16(e);
        if (!binary) {
            a.kind = 0;
            a.value = vm_peek32(e + 4);
        } else {
            a.kind = 1;
            uint32_t data = vm_peek32(e + 4), size = vm_peek32(e + 8);
            // A value longer than M2_ATTR_BYTES is cut to fit the fixed buffer. When its address
            // is 0 or not readable the attribute is still merged, with this length and the zero
            // bytes it was initialised with.
            a.length = static_cast<uint16_t>(size < M2_ATTR_BYTES ? size : M2_ATTR_BYTES);
            if (data != 0 && size != 0 && np_ptr(data, a.length)) np_read(data, a.bytes, a.length);
        }
        merge(list, a);
    }
    return true;
}

// Parameter structures hold each array as an address word followed by a count word, so one offset
// is enough to find both.
bool merge_at(uint32_t param, uint32_t at, bool binary, Matching2AttrList *list) {
    return merge_entries(vm_peek32(param + at), vm_peek32(param + at + 4), binary, list);
}

// The checks every room request starts with. 0 when the context is valid and started, the
// parameter (param_size bytes) is guest memory and the option and request-id word are usable.
uint32_t prologue(uint32_t id, uint32_t param, uint32_t param_size, bool need_room, uint64_t option, uint64_t req_addr) {
    // The lock is released on return, so the result only describes this moment. A caller that goes
    // on to use the context has to take the lock and look it up again, as the two room data
    // functions do.
    std::lock_guard<std::mutex> hold(g_matching2.lock);
    Matching2Context *c = matching2_context(id);
    if (c == nullptr) return M2_BAD_CONTEXT;
    if (!matching2_started(c)) return M2_NOT_STARTED;
    if (!np_ptr(param, param_size)) return M2_INVALID;
    if (need_room && c->room.in_room == 0) return M2_INVALID;
    if (!matching2_request_args_ok(np_lo32(option), np_lo32(req_addr))) return M2_INVALID;
    return 0;
}

// Sends a request frame; on failure the request is freed and 0x80022C06 answered.
uint64_t send(Matching2Request *r, uint8_t type, const Bytes &payload, NxrlReplyCallback reply) {
    // The request pointer travels as the reply context, and request_of turns it back. Once a
    // nonzero id is returned the reply callback owns the request and frees it, so no caller may
    // touch it after send.
    uint32_t id = nxrl_request(type, payload.data(), static_cast<uint32_t>(payload.size()), reply,
                               reinterpret_cast<uintptr_t>(r));
    if (id != 0) return 0;
    delete r;
    return np_r3(M2_NOT_SENT);
}

Matching2Request *request_of(uint64_t context) {
    return reinterpret_cast<Matching2Request *>(static_cast<uintptr_t>(context));
}

// Ends the life of a request. Anything a reply still needs from it afterwards, such as the context
// id, must be copied out before this call. A null data pointer completes the request without event
// data.
void complete_and_free(Matching2Request *r, uint32_t error, Matching2EventData *data) {
    matching2_request_complete(r, error, data);
    delete r;
}

// ---- search -----------------------------------------------------------------------------------------

bool filter_passes(const Matching2IntFilter &f, const Matching2AttrList &attrs) {
    const Matching2Attribute *a = nullptr;
    for (uint32_t i = 0; i < attrs.count && a == nullptr; i++) {
        if (attrs.items[i].id == f.attr_id) a = &attrs.items[i];
    }
    // A room that lacks the attribute, or holds it as a binary one, fails the filter whatever the
    // operator is, "not equal" included.
    if (a == nullptr || a->kind != 0) return false;
    uint32_t l = a->value, r = f.value;
    // The room's value is on the left and both sides are unsigned: operator 3 with a room value of
    // 5 and a filter value of 10 passes. An unknown operator lets the room through.
    switch (f.op) {
    case 1: return l == r;
    case 2: return l != r;
    case 3: return l < r;
    case 4: return l <= r;
    case 5: return l > r;
    case 6: return l >= r;
    default: return true;
    }
}

// Writes an array reference into a guest structure: the pointer at the given offset and the count
// four bytes later. When the list has nothing of this kind only the count, 0, is written and the
// pointer field is left as reserved.
void put_array(Matching2EventData *d, uint32_t at, const Matching2AttrList &list, uint8_t kind) {
    uint32_t off = 0, count = 0;
    matching2_put_attributes(d, list, kind, &off, &count);
    if (count != 0) matching2_data_put_pointer(d, at, off);
    matching2_data_put32(d, at + 4, count);
}

void search_reply(uint64_t context, const NxrlReceivedFrame *f) {
    Matching2Request *r = request_of(context);
    // A frame of another type is translated by matching2_reply_error, while one of the right type
    // that is too short for its 4-byte header counts as a server error.
    if (f->type != REPLY_SEARCH || f->length < 4) {
        complete_and_free(r, f->type == REPLY_SEARCH ? M2_SERVER : matching2_reply_error(f), nullptr);
        return;
    }
    const uint8_t *p = f->payload;
    uint32_t len = f->length;
    uint32_t rooms = np_be16(p + 2);
    Matching2EventData d;
    uint32_t head = matching2_data_reserve(&d, 16, 4);
    uint32_t matching = 0, listed = 0, seen = 0, prev = 0;
    uint32_t off = 4;
    Matching2AttrList attrs;
    while (len > 37 && rooms > 0) {
        // Both length checks compare against what is left of the frame, so off never passes len
        // and the subtractions cannot wrap. A cut-off record ends the list, and the rooms read
        // before it are still delivered.
        if (len - off < 32) break;
        uint32_t v = np_be16(p + off + 30);
        if (len - off - 32 < v) break;
        // A room record is the room id (8 bytes), the owner's online id (16), the member count,
        // the size, the flags (4) and the attribute length (2). The attributes start at byte 32.
        const uint8_t *room = p + off;
        matching2_parse_attributes(room + 32, v, &attrs);
        uint32_t members = room[24], size = room[25];
        // The full flag is worked out here from the counts, so 8 members in a room of 8 sets
        // 0x20000000. It has to be in place before the flag comparison, since a game may filter on
        // it.
        uint32_t flags = np_be32(room + 26) | (members >= size ? ROOM_FULL_FLAG : 0);
        // The exclusive-or leaves the bits that differ and the mask keeps those the game asked
        // about. With mask 0x20000000 and value 0 a full room leaves 0x20000000 and is rejected; a
        // mask of 0 accepts every room.
        bool match = ((flags ^ r->flag_value) & r->flag_mask) == 0;
        for (uint32_t i = 0; i < r->filter_count && match; i++) match = filter_passes(r->filters[i], attrs);
        if (match) {
            matching++;
            // range_start counts matching rooms from 1, and matching goes on rising after the page
            // is full. With 10 matches, a start of 3 and a maximum of 2, the third and fourth are
            // listed and the totals read 10 and 2.
            if (matching >= r->range_start && listed < r->max_listed) {
                uint32_t s = matching2_data_reserve(&d, 88, 8);
                // The listed rooms form a linked chain: the header's word at 12 points to the
                // first one, and the first word of each record points to the next. The last
                // record's link is never written.
                matching2_data_put_pointer(&d, prev == 0 ? head + 12 : prev, s);
                prev = s;
                listed++;
                matching2_data_put16(&d, s + 4, 1);
                matching2_data_put32(&d, s + 8, 1);
                matching2_data_put16(&d, s + 12, static_cast<uint16_t>(size));
                matching2_data_put64(&d, s + 24, np_be64(room));
                // The guard matters because the values are unsigned: 9 members in a room of 8 must
                // give 0 free slots, where a plain subtraction cut to 16 bits would give 65535.
                matching2_data_put16(&d, s + 32, static_cast<uint16_t>(members < size ? size - members : 0));
                matching2_data_put16(&d, s + 34, static_cast<uint16_t>(size));
                matching2_data_put16(&d, s + 38, static_cast<uint16_t>(members));
                uint32_t owner = matching2_data_reserve(&d, 44, 4);
                matching2_put_user_info(&d, owner, room + 8);
                matching2_data_put_pointer(&d, s + 48, owner);
                matching2_data_put32(&d, s + 60, flags);
                Matching2AttrList ints{}, a54{}, others{};
                // The outer loop runs over the requested ids, so the attributes come out in the
                // order the game asked for them and not in the order received. An id the room does
                // not have is left out without an error.
                for (uint32_t k = 0; k < r->attr_id_count; k++) {
                    for (uint32_t i = 0; i < attrs.count; i++) {
                        const Matching2Attribute &a = attrs.items[i];
                        if (a.id != r->attr_ids[k]) continue;
                        // Integers, the binary attribute 0x0054 and the other binary ones go to
                        // three separate arrays of the room record, at 64, 72 and 80. An attribute
                        // of any other kind is dropped.
                        Matching2AttrList *into = a.kind == 0 ? &ints : a.kind == 1 ? (a.id == ATTR_0054 ? &a54 : &others) : nullptr;
                        if (into != nullptr && into->count < M2_ATTRS) into->items[into->count++] = a;
                        break;
                    }
                }
                put_array(&d, s + 64, ints, 0);
                put_array(&d, s + 72, a54, 1);
                put_array(&d, s + 80, others, 1);
            }
        }
        // The step covers the whole record, matched or not, because the next room's offset depends
        // on this attribute length. seen likewise counts every room read, for comparison with the
        // number the header announced.
        off += 32 + v;
        seen++;
        if (seen >= rooms || len - off < 34) break;
    }
    // The totals are known only after the last room, so the header reserved at the start is filled
    // in here: range start, matching rooms, listed rooms.
    matching2_data_put32(&d, head, r->range_start);
    matching2_data_put32(&d, head + 4, matching);
    matching2_data_put32(&d, head + 8, listed);
    std::printf("[sceNpMatching2] SearchRoom: %u of %u rooms match, %u listed\n", matching, rooms, listed);
    complete_and_free(r, 0, &d);
}

// ---- create, join ------------------------------------------------------------------------------------

void join_reply(uint64_t context, const NxrlReceivedFrame *f) {
    Matching2Request *r = request_of(context);
    uint32_t error = 0;
    std::unique_ptr<Matching2Context> copy;
    {
        std::lock_guard<std::mutex> hold(g_matching2.lock);
        Matching2Context *c = matching2_context(r->context_id);
        // The context may have been destroyed, or its id reused, while the request was under way.
        // The generation recorded in the request exposes that, so a late reply cannot put a room
        // into a context that never asked for it.
        if (c == nullptr || c->generation != r->context_generation) error = M2_BAD_CONTEXT;
        else if (f->type != REPLY_JOIN) error = matching2_reply_error(f);
        else if (f->length < 17) error = M2_SERVER;
        if (error == 0) {
            const uint8_t *p = f->payload;
            uint32_t len = f->length;
            Matching2Room &room = c->room;
            // The old room is wiped before parsing, and in_room stays 0 until the whole reply has
            // been read. A failure further down wipes the room again, so a half-filled room is
            // never left behind.
            room = Matching2Room{};
            room.room_id = np_be64(p);
            room.own_member = np_be16(p + 8);
            room.owner = np_be16(p + 10);
            room.size = p[12];
            room.flags = np_be32(p + 13);
            // The length of each block must itself fit before it is read.
            uint32_t g = len >= 19 ? np_be16(p + 17) : 0;
            if (len < 19 || 19u + g > len) error = M2_SERVER;
            uint32_t off = 19 + g;
            if (error == 0) matching2_parse_attributes(p + 19, g, &room.external);
            uint32_t h = 0;
            // The order of the tests matters. error is checked first because off may lie past the
            // end after a bad external block, and h is read inside the condition only once two
            // bytes are known to remain.
            if (error == 0 && (len - off < 2 || len - off - 2 < (h = np_be16(p + off)))) error = M2_SERVER;
            if (error == 0) {
                matching2_parse_attributes(p + off + 2, h, &room.internal);
                off += 2 + h;
                // At least one byte must follow the internal block, because the member count is
                // read from there next.
                if (off >= len) error = M2_SERVER;
            }
            if (error == 0) {
                uint32_t n = p[off++];
                // Members beyond M2_MEMBERS are not read, which protects the fixed array. Each
                // record has its own length, so used tells where the next one starts.
                for (uint32_t i = 0; i < n && i < M2_MEMBERS && error == 0; i++) {
                    uint32_t used = 0;
                    if (!matching2_parse_member(p + off, len - off, &room.members[room.member_count], &used)) {
                        error = M2_SERVER;
                        break;
                    }
                    // The count rises only after a successful parse, so the slot being filled is
                    // not yet part of the room.
                    room.member_count++;
                    off += used;
                }
            }
            if (error == 0) {
                room.in_room = 1;
                // The event is built from this snapshot after the lock is dropped, so a push that
                // changes the live room meanwhile cannot disturb it.
                copy = std::make_unique<Matching2Context>(*c);
            } else {
                room = Matching2Room{};
            }
        }
    }
    if (error != 0) {
        complete_and_free(r, error, nullptr);
        return;
    }
    const Matching2Room &room = copy->room;
    std::printf("[sceNpMatching2] %s room %llu as member %u (%d/%u)\n",
                r->event == M2_EV_CREATE_JOIN_ROOM ? "created" : "joined", static_cast<unsigned long long>(room.room_id),
                room.own_member, static_cast<int>(room.member_count), room.size);
    Matching2EventData d;
    uint32_t head = matching2_data_reserve(&d, 4, 4);
    matching2_data_put_pointer(&d, head, matching2_put_room(&d, room));
    // The id is saved because completing the request frees it. Signaling towards the other members
    // is scheduled after the join has completed; the own member is skipped.
    uint16_t context_id = r->context_id;
    complete_and_free(r, 0, &d);
    for (uint32_t i = 0; i < room.member_count; i++) {
        if (room.members[i].member_id != room.own_member) matching2_signaling_schedule(context_id, room.members[i].member_id);
    }
}

// ---- replies without data ------------------------------------------------------------------------------

void simple_reply(uint64_t context, const NxrlReceivedFrame *f) {
    Matching2Request *r = request_of(context);
    uint32_t error = f->type == REPLY_OK ? 0 : matching2_reply_error(f);
    Matching2EventData d;
    std::unique_ptr<Matching2Context> copy;
    bool left = false, updated = false;
    {
        std::lock_guard<std::mutex> hold(g_matching2.lock);
        Matching2Context *c = matching2_context(r->context_id);
        bool same = c != nullptr && c->generation == r->context_generation;
        // This branch does not look at error: the context leaves its room whatever the service
        // answered, and the event carries the error together with the room id.
        if (r->event == M2_EV_LEAVE_ROOM && same) {
            // The copy must be taken before in_room is cleared. It keeps the room id for the
            // event, and its in_room tells whether there was a room whose peers must be reported
            // dead.
            copy = std::make_unique<Matching2Context>(*c);
            c->room.in_room = 0;
            left = true;
        } else if (r->event == M2_EV_ROOM_DATA_INTERNAL && error == 0 && same && c->room.in_room != 0) {
            copy = std::make_unique<Matching2Context>(*c);
            updated = true;
        }
    }
    if (left) {
        uint32_t at = matching2_data_reserve(&d, 8, 8);
        matching2_data_put64(&d, at, copy->room.room_id);
        matching2_signaling_cancel(r->context_id, 0);
        if (copy->room.in_room != 0) matching2_signal_all_dead(*copy, r->context_id);
    }
    // These fields are needed after complete_and_free has deleted the request. The order also
    // means the request's own completion comes before the room data event it causes.
    uint16_t context_id = r->context_id;
    bool flags_changed = r->flags_changed != 0, attrs_given = r->attrs_given != 0;
    uint32_t old_flags = r->old_flags;
    complete_and_free(r, error, left ? &d : nullptr);
    if (updated) matching2_room_data_updated(*copy, context_id, flags_changed, old_flags, attrs_given);
}

}  // namespace

// ---- builders and parsers ----------------------------------------------------------------------------------

void matching2_put_user_info(Matching2EventData *d, uint32_t at, const uint8_t online_id[16]) {
    // An online id may use all 16 bytes without a terminator, so the length is bounded. The caller
    // must have reserved 44 bytes at this offset, since the last pointer is written at 40.
    size_t n = strnlen(reinterpret_cast<const char *>(online_id), 16);
    std::memcpy(d->bytes.data() + at, online_id, n);
    uint32_t name = matching2_data_reserve(d, 48, 4);
    std::memcpy(d->bytes.data() + name, online_id, n);
    matching2_data_put_pointer(d, at + 36, name);
    uint32_t zeros = matching2_data_reserve(d, 128, 4);
    matching2_data_put_pointer(d, at + 40, zeros);
}

void matching2_put_attributes(Matching2EventData *d, const Matching2AttrList &list, uint8_t kind, uint32_t *offset,
                              uint32_t *count) {
    uint32_t n = 0;
    // Counting first lets the whole entry array be reserved as one block. The binary values are
    // reserved later and so cannot end up between two entries.
    for (uint32_t i = 0; i < list.count; i++) n += list.items[i].kind == kind;
    *offset = 0;
    *count = n;
    if (n == 0) return;
    uint32_t step = kind == 0 ? 8 : 12;
    uint32_t array = matching2_data_reserve(d, n * step, 4);
    *offset = array;
    uint32_t e = array;
    for (uint32_t i = 0; i < list.count; i++) {
        const Matching2Attribute &a = list.items[i];
        if (a.kind != kind) continue;
        matching2_data_put16(d, e, a.id);
        if (kind == 0) {
            matching2_data_put32(d, e + 4, a.value);
        } else {
            // An empty value still gets one byte, so its pointer has a reserved place to refer to
            // while the length next to it says 0.
            uint32_t value = matching2_data_reserve(d, a.length != 0 ? a.length : 1, 4);
            std::memcpy(d->bytes.data() + value, a.bytes, a.length);
            matching2_data_put_pointer(d, e + 4, value);
            matching2_data_put32(d, e + 8, a.length);
        }
        e += step;
    }
}

uint32_t matching2_put_member(Matching2EventData *d, const Matching2Member &m, uint16_t owner) {
    uint32_t at = matching2_data_reserve(d, 88, 8);
    // The user info takes 44 bytes from offset 4 and so ends exactly where the join time begins.
    // The first word is left alone, because matching2_put_room uses it as the link to the next
    // member.
    matching2_put_user_info(d, at + 4, m.online_id);
    matching2_data_put64(d, at + 48, m.join_time);
    matching2_data_put16(d, at + 56, m.member_id);
    if (m.member_id == owner) matching2_data_put32(d, at + 60, 0x80000000u);
    d->bytes[at + 72] = 2;
    put_array(d, at + 76, m.attrs, 1);
    return at;
}

uint32_t matching2_put_room(Matching2EventData *d, const Matching2Room &room) {
    uint32_t at = matching2_data_reserve(d, 72, 8);
    matching2_data_put16(d, at, 1);
    matching2_data_put32(d, at + 4, 1);
    matching2_data_put64(d, at + 16, room.room_id);
    matching2_data_put32(d, at + 32, room.size);
    uint32_t prev = 0;
    for (uint32_t i = 0; i < room.member_count; i++) {
        const Matching2Member &m = room.members[i];
        uint32_t rec = matching2_put_member(d, m, room.owner);
        // Members are chained like the rooms of a search: the room's word at 36 points to the
        // first, and each record's first word to the next. The pointers at 44 and 48 refer to
        // records of the same chain, for the own member and the owner.
        matching2_data_put_pointer(d, prev == 0 ? at + 36 : prev, rec);
        prev = rec;
        if (m.member_id == room.own_member) matching2_data_put_pointer(d, at + 44, rec);
        if (m.member_id == room.owner) matching2_data_put_pointer(d, at + 48, rec);
    }
    matching2_data_put32(d, at + 40, room.member_count);
    matching2_data_put32(d, at + 60, room.flags);
    // Only the binary internal attributes are written; the external ones are not part of this
    // structure.
    put_array(d, at + 64, room.internal, 1);
    return at;
}

void matching2_parse_attributes(const uint8_t *p, uint32_t length, Matching2AttrList *list) {
    // Resetting the count lets a caller reuse one list, as search_reply does for each room.
    // Malformed input is not reported: parsing stops there and the attributes read so far remain.
    list->count = 0;
    if (length < 3) return;
    uint32_t off = 0;
    while (list->count < M2_ATTRS) {
        uint32_t left = length - off;
        Matching2Attribute a{};
        a.id = np_be16(p + off);
        a.kind = p[off + 2];
        uint32_t size;
        if (a.kind == 0) {
            // An integer record needs 7 bytes. Two of them in a block of 14 bring off to 7 and
            // then 14, where fewer than 3 bytes remain and the loop ends.
            if (left < 7) return;
            a.value = np_be32(p + off + 3);
            size = 7;
        } else {
            if (left < 5) return;
            uint32_t n = np_be16(p + off + 3);
            // A value too long for the buffer, or running past the block, ends the parse instead
            // of being skipped.
            if (n > M2_ATTR_BYTES || left - 5 < n) return;
            a.length = static_cast<uint16_t>(n);
            std::memcpy(a.bytes, p + off + 5, n);
            size = 5 + n;
        }
        list->items[list->count++] = a;
        off += size;
        if (length - off < 3) return;
    }
}

bool matching2_parse_member(const uint8_t *p, uint32_t length, Matching2Member *m, uint32_t *used) {
    *m = Matching2Member{};
    // The fixed part is 31 bytes, with the attribute length in its last two. used is set only on
    // success, so a caller must test the result before advancing by it.
    if (length < 31) return false;
    uint32_t a = np_be16(p + 29);
    if (length - 31 < a) return false;
    m->member_id = np_be16(p);
    m->user_id = np_be32(p + 2);
    std::memcpy(m->online_id, p + 6, 16);
    // The address is copied byte for byte and keeps its wire order, while the port is converted to
    // a host number. Both then go to nxrl_note_peer, so parsing a member has an effect beyond
    // filling the structure.
    std::memcpy(&m->addr, p + 22, 4);
    m->port = np_be16(p + 26);
    nxrl_note_peer(m->user_id, &m->addr, m->port);
    (void)p[28];  // read and unused: its meaning is the service's
    matching2_parse_attributes(p + 31, a, &m->attrs);
    // The join time does not come from the frame. It is this machine's clock in microseconds at
    // the moment of parsing, so members read from one reply get nearly equal times.
    m->join_time = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
    *used = 31 + a;
    return true;
}

int matching2_find_member(const Matching2Room &room, uint16_t member_id) {
    for (uint32_t i = 0; i < room.member_count; i++) {
        if (room.members[i].member_id == member_id) return static_cast<int>(i);
    }
    return -1;
}

// ---- main-table rows ---------------------------------------------------------------------------------------

NP_ROW(sceNpMatching2SearchRoom_hle) {
    uint32_t id = np_lo32(r3), param = np_lo32(r4);
    if (uint32_t e = prologue(id, param, 56, false, r5, r6)) return np_r3(e);
    uint32_t filters = vm_peek32(param + 32), filter_count = vm_peek32(param + 36);
    uint32_t ids = vm_peek32(param + 48), id_count = vm_peek32(param + 52);
    // The counts are limited before the addresses are checked, so only the part that will be read
    // has to be guest memory.
    if (filter_count > 8) filter_count = 8;
    if (id_count > 16) id_count = 16;
    if ((filters != 0 && !np_ptr(filters, 12ull * filter_count)) || (ids != 0 && !np_ptr(ids, 2ull * id_count)))
        return np_r3(M2_INVALID);
    Matching2Request *r = matching2_request_new(id, M2_EV_SEARCH_ROOM, np_lo32(r5), np_lo32(r6));
    // A start of 0 is taken as 1, the first matching room.
    r->range_start = vm_peek32(param + 16) == 0 ? 1 : vm_peek32(param + 16);
    r->max_listed = vm_peek32(param + 20);
    r->flag_mask = vm_peek32(param + 24);
    r->flag_value = vm_peek32(param + 28);
    if (filters != 0) {
        r->filter_count = filter_count;
        for (uint32_t i = 0; i < filter_count; i++) {
            uint32_t e = filters + 12 * i;
            r->filters[i] = Matching2IntFilter{vm_peek8(e), vm_peek16(e + 4), vm_peek32(e + 8)};
        }
    }
    if (ids != 0) {
        r->attr_id_count = id_count;
        for (uint32_t i = 0; i < id_count; i++) r->attr_ids[i] = vm_peek16(ids + 2 * i);
    }
    // The range, flag test, filters and attribute ids are not sent. They stay in the request, and
    // search_reply applies them to the rooms that come back.
    Bytes payload;
    put32(payload, 100);
    return send(r, FRAME_SEARCH, payload, search_reply);
}

NP_ROW(sceNpMatching2CreateJoinRoom_hle) {
    uint32_t id = np_lo32(r3), param = np_lo32(r4);
    if (uint32_t e = prologue(id, param, 100, false, r5, r6)) return np_r3(e);
    Matching2AttrList external{}, internal{}, member{};
    // Three arrays feed the external list: integers at 32, binary ones at 40 and 48. They are
    // merged in that order, so a later array wins when an id is repeated.
    if (!merge_at(param, 32, false, &external) || !merge_at(param, 40, true, &external) ||
        !merge_at(param, 48, true, &external) || !merge_at(param, 24, true, &internal) ||
        !merge_at(param, 92, true, &member))
        return np_r3(M2_INVALID);
    uint32_t slots = vm_peek32(param + 16);
    Bytes payload;
    // The slot count travels in one byte. A request for 300 becomes 255, where a bare cast would
    // give 44.
    payload.push_back(static_cast<uint8_t>(slots < 255 ? slots : 255));
    put32(payload, vm_peek32(param + 20));
    put_block(payload, external);
    put_block(payload, internal);
    put_block(payload, member);
    // The request is created only after the parameters have been accepted, so the early returns
    // have nothing to free.
    Matching2Request *r = matching2_request_new(id, M2_EV_CREATE_JOIN_ROOM, np_lo32(r5), np_lo32(r6));
    return send(r, FRAME_CREATE_JOIN, payload, join_reply);
}

NP_ROW(sceNpMatching2JoinRoom_hle) {
    uint32_t id = np_lo32(r3), param = np_lo32(r4);
    if (uint32_t e = prologue(id, param, 24, false, r5, r6)) return np_r3(e);
    Matching2AttrList member{};
    if (!merge_at(param, 16, true, &member)) return np_r3(M2_INVALID);
    Bytes payload;
    put64(payload, vm_peek64(param));
    put_block(payload, member);
    Matching2Request *r = matching2_request_new(id, M2_EV_JOIN_ROOM, np_lo32(r5), np_lo32(r6));
    return send(r, FRAME_JOIN, payload, join_reply);
}

NP_ROW(sceNpMatching2LeaveRoom_hle) {
    uint32_t id = np_lo32(r3), param = np_lo32(r4);
    if (uint32_t e = prologue(id, param, 8, false, r5, r6)) return np_r3(e);
    Bytes payload;
    // The room id comes from the game's parameter, not from the context. The context's room state
    // is left alone here and changes when simple_reply runs.
    put64(payload, vm_peek64(param));
    Matching2Request *r = matching2_request_new(id, M2_EV_LEAVE_ROOM, np_lo32(r5), np_lo32(r6));
    return send(r, FRAME_LEAVE, payload, simple_reply);
}

NP_ROW(sceNpMatching2KickoutRoomMember_hle) {
    uint32_t id = np_lo32(r3), param = np_lo32(r4);
    if (uint32_t e = prologue(id, param, 10, false, r5, r6)) return np_r3(e);
    Bytes payload;
    put64(payload, vm_peek64(param));
    put16(payload, vm_peek16(param + 8));
    // simple_reply has no branch for this event, so the reply does not remove the member from the
    // local room.
    Matching2Request *r = matching2_request_new(id, M2_EV_KICKOUT, np_lo32(r5), np_lo32(r6));
    return send(r, FRAME_KICKOUT, payload, simple_reply);
}

NP_ROW(sceNpMatching2SetRoomDataExternal_hle) {
    uint32_t id = np_lo32(r3), param = np_lo32(r4);
    if (uint32_t e = prologue(id, param, 32, true, r5, r6)) return np_r3(e);
    Bytes payload;
    {
        // The game's arrays are merged entry by entry into the library's list, under its lock.
        std::lock_guard<std::mutex> hold(g_matching2.lock);
        Matching2Context *c = matching2_context(id);
        if (c == nullptr) return np_r3(M2_BAD_CONTEXT);
        // Merging into a copy means that a bad array address in the second or third call leaves
        // the room's list as it was.
        Matching2AttrList merged = c->room.external;
        if (!merge_at(param, 8, false, &merged) || !merge_at(param, 16, true, &merged) ||
            !merge_at(param, 24, true, &merged))
            return np_r3(M2_INVALID);
        c->room.external = merged;
        put64(payload, c->room.room_id);
        // The byte after the room id selects what the frame replaces: 0 for external attributes, 1
        // for internal ones, 2 for the flags. The list that follows is the entire merged one, not
        // just the game's changes.
        payload.push_back(0);
        put_block(payload, c->room.external);
    }
    Matching2Request *r = matching2_request_new(id, M2_EV_ROOM_DATA_EXTERNAL, np_lo32(r5), np_lo32(r6));
    return send(r, FRAME_ROOM_DATA, payload, simple_reply);
}

NP_ROW(sceNpMatching2SetRoomDataInternal_hle) {
    uint32_t id = np_lo32(r3), param = np_lo32(r4);
    if (uint32_t e = prologue(id, param, 24, true, r5, r6)) return np_r3(e);
    uint32_t mask = vm_peek32(param + 8), value = vm_peek32(param + 12);
    uint32_t old_flags, new_flags;
    Bytes flags_frame, payload;
    {
        std::lock_guard<std::mutex> hold(g_matching2.lock);
        Matching2Context *c = matching2_context(id);
        if (c == nullptr) return np_r3(M2_BAD_CONTEXT);
        Matching2AttrList merged = c->room.internal;
        if (!merge_at(param, 16, true, &merged)) return np_r3(M2_INVALID);
        old_flags = c->room.flags;
        // Bits outside the mask keep their old value: flags 0x60000000 with mask 0x20000000 and
        // value 0 become 0x40000000.
        new_flags = (old_flags & ~mask) | (value & mask);
        if (mask != 0) {
            c->room.flags = new_flags;
            put64(flags_frame, c->room.room_id);
            flags_frame.push_back(2);
            put16(flags_frame, 4);
            put32(flags_frame, new_flags);
        }
        c->room.internal = merged;
        put64(payload, c->room.room_id);
        payload.push_back(1);
        put_block(payload, c->room.internal);
    }
    // The flags go in a frame of their own, sent before the attributes and without a callback. The
    // game's request is therefore completed by the reply to the attribute frame alone.
    if (mask != 0) nxrl_request(FRAME_ROOM_DATA, flags_frame.data(), static_cast<uint32_t>(flags_frame.size()), nullptr, 0);
    Matching2Request *r = matching2_request_new(id, M2_EV_ROOM_DATA_INTERNAL, np_lo32(r5), np_lo32(r6));
    r->old_flags = old_flags;
    // A mask that sets bits to the value they already have does not count as a change. The old
    // flags are kept in the request for the room data event, since the context already holds the
    // new ones.
    r->flags_changed = mask != 0 && new_flags != old_flags ? 1 : 0;
    r->attrs_given = vm_peek32(param + 20) != 0 ? 1 : 0;
    return send(r, FRAME_ROOM_DATA, payload, simple_reply);
}

NP_ROW(sceNpMatching2SendRoomMessage_hle) {
    uint32_t id = np_lo32(r3), param = np_lo32(r4);
    if (uint32_t e = prologue(id, param, 28, false, r5, r6)) return np_r3(e);
    uint32_t message = vm_peek32(param + 20), length = vm_peek32(param + 24);
    if (length > MAX_MESSAGE || (length != 0 && !np_ptr(message, length))) return np_r3(M2_INVALID);
    std::vector<uint16_t> targets;
    // Cast type 1 reads a single member id at 12, and type 2 an address at 12 with a count at 16.
    // Any other value sends one frame with target 0.
    uint8_t cast = vm_peek8(param + 8);
    if (cast == 1) {
        targets.push_back(vm_peek16(param + 12));
    } else if (cast == 2) {
        uint32_t list = vm_peek32(param + 12), count = vm_peek32(param + 16);
        if (list == 0 || count == 0) return 0;
        if (count > 16) count = 16;
        if (!np_ptr(list, 2ull * count)) return np_r3(M2_INVALID);
        for (uint32_t i = 0; i < count; i++) targets.push_back(vm_peek16(list + 2 * i));
    } else {
        targets.push_back(0);
    }
    uint64_t room = vm_peek64(param);
    std::string text(length, '\0');
    // The text is read from guest memory once, before any frame is built, so each target is sent
    // the same bytes.
    if (length != 0) np_read(message, text.data(), length);
    uint64_t result = 0;
    for (size_t i = 0; i < targets.size(); i++) {
        Bytes payload;
        put64(payload, room);
        put16(payload, targets[i]);
        put16(payload, static_cast<uint16_t>(length));
        payload.insert(payload.end(), text.begin(), text.end());
        // Each target gets its own frame, but only the last one carries the request. With three
        // targets two frames go out without a callback and the third completes the call, so the
        // game sees one event.
        if (i + 1 < targets.size()) {
            nxrl_request(FRAME_MESSAGE, payload.data(), static_cast<uint32_t>(payload.size()), nullptr, 0);
        } else {
            Matching2Request *r = matching2_request_new(id, M2_EV_ROOM_MESSAGE, np_lo32(r5), np_lo32(r6));
            result = send(r, FRAME_MESSAGE, payload, simple_reply);
        }
    }
    return result;
}
