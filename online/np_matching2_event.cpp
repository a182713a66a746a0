// Room pushes and signaling events of the matching library. While a context is in a room the
// service pushes members joining and leaving (0xA1, 0xA2), room data (0xA3), room messages (0xA4)
// and the player's removal (0xA5); this keeps the room state current and tells the game through its
// room-event, room-message and signaling callbacks. Signaling events are timed, not measured:
// established a fixed delay after a member becomes known (PS3_NP_SIGNALING_DELAY_MS, 1000 ms by
// default), dead when it goes away. Reaching the other players is the online client's work.
#include "online/np_matching2_internal.h"

#include "online/np_guest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr uint8_t PUSH_JOINED = 0xA1;
constexpr uint8_t PUSH_LEFT = 0xA2;
constexpr uint8_t PUSH_DATA = 0xA3;
constexpr uint8_t PUSH_MESSAGE = 0xA4;
constexpr uint8_t PUSH_KICKED = 0xA5;

// Reads the variable once, on the first call, so a later change to the environment has no effect.
// Text that does not start with a number parses as 0, which makes an entry due at once and leaves
// the established event to the next tick.
uint32_t signaling_delay_ms() {
    static const uint32_t delay = [] {
        const char *v = std::getenv("PS3_NP_SIGNALING_DELAY_MS");
        return v != nullptr ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : 1000u;
    }();
    return delay;
}

// Builds the data of a joined or left event: a 28-byte head whose first word points at the member
// record. The owner comes from the context passed in, so the caller chooses whether the record is
// built against the room before or after a change.
void member_event(const Matching2Context &c, uint32_t context_id, const Matching2Member &m, uint16_t event,
                  uint8_t cause) {
    Matching2EventData d;
    // Reserved first so that the head leads the image. Everything is addressed by offset rather
    // than by C++ pointer, because the byte vector may move when a later reserve grows it.
    uint32_t head = matching2_data_reserve(&d, 28, 4);
    matching2_data_put_pointer(&d, head, matching2_put_member(&d, m, c.room.owner));
    d.bytes[head + 4] = cause;
    matching2_room_event(c, context_id, event, &d);
}

// Expects a payload already checked by matching2_on_push: room id (8 bytes), sender (2), target
// (2), text length (2), then that many bytes of text.
void room_message(const Matching2Context &c, uint32_t context_id, const uint8_t *p) {
    uint16_t sender = np_be16(p + 8), target = np_be16(p + 10);
    uint32_t n = np_be16(p + 12);
    Matching2EventData d;
    uint32_t head = matching2_data_reserve(&d, 20, 4);
    // Target 0 means the message names no single member. Target 3 gives kind 1 and destination 3;
    // target 0 gives kind 4, with the player's own member id as the destination.
    d.bytes[head + 1] = target != 0 ? 1 : 4;
    uint32_t dest = matching2_data_reserve(&d, 8, 4);
    matching2_data_put16(&d, dest, target != 0 ? target : c.room.own_member);
    matching2_data_put_pointer(&d, head + 4, dest);
    uint32_t info = matching2_data_reserve(&d, 44, 4);
    uint8_t none[16] = {};
    int i = matching2_find_member(c.room, sender);
    // The sender may already be gone from the member list; its online id is then sixteen zero
    // bytes and the message is still delivered.
    matching2_put_user_info(&d, info, i >= 0 ? c.room.members[i].online_id : none);
    matching2_data_put_pointer(&d, head + 8, info);
    // An empty message still reserves one byte, so the text pointer has a target inside the image;
    // the length stored below stays 0.
    uint32_t text = matching2_data_reserve(&d, n != 0 ? n : 1, 4);
    if (n != 0) std::memcpy(d.bytes.data() + text, p + 14, n);
    matching2_data_put_pointer(&d, head + 12, text);
    matching2_data_put32(&d, head + 16, n);
    // Taken before the store, which empties the builder; read afterwards, the size would be 0.
    uint32_t size = static_cast<uint32_t>(d.bytes.size());
    uint32_t key = matching2_event_store(&d);
    uint64_t args[8] = {context_id, c.room.room_id, sender, M2_ROOM_MESSAGE, key, 0, size, c.room_message_arg};
    matching2_queue(c.room_message_cb, args);
}

}  // namespace

void matching2_room_event(const Matching2Context &c, uint32_t context_id, uint16_t event, Matching2EventData *data) {
    std::printf("[sceNpMatching2] -> room event 0x%04X\n", event);
    uint32_t size = static_cast<uint32_t>(data->bytes.size());
    uint32_t key = matching2_event_store(data);
    uint64_t args[8] = {context_id, c.room.room_id, event, key, 0, size, c.room_event_arg, 0};
    matching2_queue(c.room_event_cb, args);
}

// Expects a context copy that already holds the new values, since the whole room and the current
// flags are read from it. Only the old flags have to be passed separately.
void matching2_room_data_updated(const Matching2Context &c, uint32_t context_id, bool flags_changed,
                                 uint32_t old_flags, bool attrs_changed) {
    Matching2EventData d;
    uint32_t head = matching2_data_reserve(&d, 36, 4);
    matching2_data_put_pointer(&d, head, matching2_put_room(&d, c.room));
    if (flags_changed) {
        uint32_t words = matching2_data_reserve(&d, 8, 4);
        // Current and old flags sit side by side in one 8-byte block, and the head points at each
        // word separately.
        matching2_data_put32(&d, words, c.room.flags);
        matching2_data_put32(&d, words + 4, old_flags);
        matching2_data_put_pointer(&d, head + 4, words);
        matching2_data_put_pointer(&d, head + 8, words + 4);
    }
    if (attrs_changed) {
        uint32_t array = 0, count = 0;
        // Kind 1 selects the binary attributes; integer ones are not listed in this event.
        matching2_put_attributes(&d, c.room.internal, 1, &array, &count);
        if (count != 0) {
            uint32_t list = matching2_data_reserve(&d, 4 * count, 4);
            // The head wants a list of pointers, not the array itself. Records are 12 bytes apart,
            // so with two attributes the entries point at array and array + 12.
            for (uint32_t i = 0; i < count; i++) matching2_data_put_pointer(&d, list + 4 * i, array + 12 * i);
            matching2_data_put_pointer(&d, head + 28, list);
        }
        matching2_data_put32(&d, head + 32, count);
    }
    matching2_room_event(c, context_id, M2_ROOM_DATA_UPDATED, &d);
}

void matching2_signaling_notify(const Matching2Context &c, uint32_t context_id, uint16_t member_id, uint16_t event) {
    std::printf("[sceNpMatching2] -> signaling 0x%04X member %u\n", event, member_id);
    uint64_t args[8] = {context_id, c.room.room_id, member_id, event, 0, c.signaling_arg, 0, 0};
    matching2_queue(c.signaling_cb, args);
}

void matching2_signal_all_dead(const Matching2Context &c, uint32_t context_id) {
    for (uint32_t i = 0; i < c.room.member_count; i++) {
        uint16_t m = c.room.members[i].member_id;
        // The player has no signaling with itself, so its own entry is skipped.
        if (m != c.room.own_member) matching2_signaling_notify(c, context_id, m, M2_SIGNALING_DEAD);
    }
}

// Puts the event in the first free slot for matching2_signaling_tick to deliver. If all 16 slots
// are taken, nothing is scheduled.
void matching2_signaling_schedule(uint32_t context_id, uint16_t member_id) {
    uint64_t due = nxrl_tick_ms() + signaling_delay_ms();
    std::lock_guard<std::mutex> hold(g_matching2.lock);
    const Matching2Context *c = matching2_context(context_id);
    for (Matching2Signal &s : g_matching2.signals) {
        if (s.in_use != 0) continue;
        // The room id is kept with the entry so that the tick can drop it if the context has since
        // moved to another room.
        s = Matching2Signal{1, static_cast<uint16_t>(context_id), c != nullptr ? c->room.room_id : 0, member_id, due};
        return;
    }
}

// Member id 0 stands for every member: it clears all pending entries of the context, as the kick
// path needs.
void matching2_signaling_cancel(uint32_t context_id, uint16_t member_id) {
    std::lock_guard<std::mutex> hold(g_matching2.lock);
    for (Matching2Signal &s : g_matching2.signals) {
        if (s.in_use != 0 && s.context_id == context_id && (member_id == 0 || s.member_id == member_id)) s.in_use = 0;
    }
}

void matching2_signaling_tick() {
    uint64_t now = nxrl_tick_ms();
    // The lock is taken afresh for each slot, because the notification at the end of each pass
    // queues a guest callback and must run without it.
    for (uint32_t i = 0; i < M2_SIGNAL_SLOTS; i++) {
        Matching2Signal s;
        std::unique_ptr<Matching2Context> copy;
        {
            std::lock_guard<std::mutex> hold(g_matching2.lock);
            Matching2Signal &slot = g_matching2.signals[i];
            if (slot.in_use == 0 || now < slot.due) continue;
            s = slot;
            // Freed before the checks below, so an entry fires at most once and one whose member
            // or room is gone is simply discarded.
            slot.in_use = 0;
            const Matching2Context *c = matching2_context(s.context_id);
            if (c != nullptr && c->room.in_room != 0 && c->room.room_id == s.room_id &&
                matching2_find_member(c->room, s.member_id) >= 0) {
                // Copied to the heap rather than the stack: 16 members with 16 attributes of 256
                // bytes come to 65,536 bytes of attribute values alone.
                copy = std::make_unique<Matching2Context>(*c);
            }
        }
        if (copy) matching2_signaling_notify(*copy, s.context_id, s.member_id, M2_SIGNALING_ESTABLISHED);
    }
}

// Finds the context in the pushed room, changes its state under the lock, then copies it and
// unlocks before building events from the copy. A push that is too short, or for a room no context
// is in, is dropped.
void matching2_on_push(const NxrlReceivedFrame *f) {
    if (f->length < 8) return;
    const uint8_t *p = f->payload;
    uint32_t len = f->length;
    uint64_t room_id = np_be64(p);
    uint32_t id = 0;
    std::unique_lock<std::mutex> hold(g_matching2.lock);
    // Ids run from 1 to 8, which leaves 0 free to mean not found. The lowest matching id takes the
    // push.
    for (uint32_t i = 1; i <= M2_CONTEXTS && id == 0; i++) {
        const Matching2Context &c = g_matching2.contexts[i];
        if (c.in_use != 0 && c.room.in_room != 0 && c.room.room_id == room_id) id = i;
    }
    if (id == 0) return;
    Matching2Context &c = g_matching2.contexts[id];
    Matching2Room &room = c.room;
    switch (f->type) {
    case PUSH_JOINED: {
        // Keeps the append below inside the fixed member array.
        if (room.member_count >= M2_MEMBERS) return;
        Matching2Member m;
        uint32_t used = 0;
        if (!matching2_parse_member(p + 8, len - 8, &m, &used)) return;
        room.members[room.member_count++] = m;
        auto copy = std::make_unique<Matching2Context>(c);
        hold.unlock();
        // The precision in %.16s matters: an online id that fills all 16 bytes has no terminating
        // zero.
        std::printf("[sceNpMatching2] room %llu: %.16s joined as member %u\n", static_cast<unsigned long long>(room_id),
                    reinterpret_cast<const char *>(m.online_id), m.member_id);
        member_event(*copy, id, m, M2_ROOM_MEMBER_JOINED, 0);
        // Scheduled after the joined event is queued, so the game hears of the member before its
        // signaling is established.
        matching2_signaling_schedule(id, m.member_id);
        return;
    }
    case PUSH_LEFT: {
        if (len < 12) return;
        uint16_t member = np_be16(p + 8), owner = np_be16(p + 10);
        int i = matching2_find_member(room, member);
        if (i < 0) return;
        Matching2Member m = room.members[i];
        // The left event needs the room as it was, with the member still listed and the previous
        // owner in place.
        auto before = std::make_unique<Matching2Context>(c);
        // The last member fills the gap, so order is not kept: A, B, C, D without B becomes A, D,
        // C. An index into the list does not survive a departure.
        room.members[i] = room.members[room.member_count - 1];
        room.member_count--;
        uint16_t previous_owner = room.owner;
        bool new_owner = owner != previous_owner;
        if (new_owner) room.owner = owner;
        auto after = std::make_unique<Matching2Context>(c);
        hold.unlock();
        std::printf("[sceNpMatching2] room %llu: %.16s left\n", static_cast<unsigned long long>(room_id),
                    reinterpret_cast<const char *>(m.online_id));
        // Cancelled before the dead event, so that no established event still pending for this
        // member can follow it.
        matching2_signaling_cancel(id, member);
        matching2_signaling_notify(*before, id, member, M2_SIGNALING_DEAD);
        member_event(*before, id, m, M2_ROOM_MEMBER_LEFT, 1);
        if (new_owner) {
            Matching2EventData d;
            uint32_t head = matching2_data_reserve(&d, 28, 4);
            matching2_data_put16(&d, head, previous_owner);
            matching2_data_put16(&d, head + 2, owner);
            d.bytes[head + 4] = 1;
            matching2_room_event(*after, id, M2_ROOM_OWNER_CHANGED, &d);
        }
        return;
    }
    case PUSH_DATA: {
        if (len < 11) return;
        uint8_t kind = p[8];
        uint32_t n = np_be16(p + 9);
        // Subtracting is fine here because len is at least 11 by now. With len 20, a block of up
        // to 9 bytes is accepted.
        if (len - 11 < n) return;
        // Saved before the switch on kind overwrites it; the event reports both values.
        uint32_t old_flags = room.flags;
        bool flags = false, attrs = false;
        if (kind == 0) {
            matching2_parse_attributes(p + 11, n, &room.external);
            // New external attributes are stored without telling the game.
            return;
        }
        if (kind == 1) {
            matching2_parse_attributes(p + 11, n, &room.internal);
            attrs = true;
        } else if (kind == 2) {
            if (n == 4) room.flags = np_be32(p + 11);
            flags = true;
        }
        auto copy = std::make_unique<Matching2Context>(c);
        hold.unlock();
        matching2_room_data_updated(*copy, id, flags, old_flags, attrs);
        return;
    }
    case PUSH_MESSAGE: {
        // The first test guards the second: it makes the length field readable and keeps len - 14
        // from wrapping.
        if (len < 14 || len - 14 < np_be16(p + 12)) return;
        auto copy = std::make_unique<Matching2Context>(c);
        hold.unlock();
        room_message(*copy, id, p);
        return;
    }
    case PUSH_KICKED: {
        auto copy = std::make_unique<Matching2Context>(c);
        // From here on, later pushes for the room no longer match this context and the tick
        // establishes nothing for it. The copy above keeps the member list for the dead events.
        room.in_room = 0;
        hold.unlock();
        matching2_signaling_cancel(id, 0);
        matching2_signal_all_dead(*copy, id);
        Matching2EventData d;
        uint32_t head = matching2_data_reserve(&d, 28, 4);
        d.bytes[head] = 2;
        matching2_room_event(*copy, id, M2_ROOM_KICKED, &d);
        return;
    }
    default:
        return;
    }
}

// Answers from the member list alone: a listed member reports status 2 even while its established
// event is still pending. For anyone else the call still succeeds, with status, address and port
// all 0. Each output address is optional.
NP_ROW(sceNpMatching2SignalingGetConnectionStatus_hle) {
    uint32_t id = np_lo32(r3);
    uint64_t room_id = r4;
    uint16_t member = static_cast<uint16_t>(r5);
    uint32_t status = np_lo32(r6), addr = np_lo32(r7), port = np_lo32(r8);
    Matching2Member m{};
    bool found = false;
    {
        std::lock_guard<std::mutex> hold(g_matching2.lock);
        const Matching2Context *c = matching2_context(id);
        if (c == nullptr) return np_r3(M2_BAD_CONTEXT);
        if (!np_opt_ok(status, 4) || !np_opt_ok(addr, 4) || !np_opt_ok(port, 2)) return np_r3(M2_INVALID);
        if (c->room.in_room != 0 && c->room.room_id == room_id) {
            int i = matching2_find_member(c->room, member);
            if (i >= 0) {
                m = c->room.members[i];
                found = true;
            }
        }
    }
    if (np_ptr(status, 4)) np_store32(status, found ? 2 : 0);
    // The address is already in network order, so its bytes are copied as they stand, while the
    // status and port go through the store helpers.
    if (np_ptr(addr, 4)) np_write(addr, &m.addr, 4);
    if (np_ptr(port, 2)) np_store16(port, m.port);
    if (found) {
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&m.addr);
        std::printf("[sceNpMatching2] signaling: member %u (%.16s) at %u.%u.%u.%u:%u\n", member,
                    reinterpret_cast<const char *>(m.online_id), b[0], b[1], b[2], b[3], m.port);
    }
    return 0;
}
