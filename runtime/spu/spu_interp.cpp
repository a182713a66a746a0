// The SPU interpreter. Decoding follows the order of the published instruction set's opcode widths
// (4-bit RRR, 7-bit RI18, 9-bit RI16, the channel instructions, 8-bit RI10, 10-bit RI8, 11-bit RR and
// RI7); since the opcodes are prefix-free, the first 11 bits of a word decide its instruction, and a
// table over them built at compile time is the decoder.
//
// Register words are host order, word 0 the preferred slot; SPU byte j of a register is host byte
// j ^ 3. Byte-permuting operations work on the register's 16 SPU bytes in SPU order. Every operation
// here is the interpreter's own: it shares nothing with the lifted helpers but spu_fi_lanes.

#include "runtime/spu/spu_interp.h"

#include "runtime/env_switch.h"
#include "runtime/spu/spu_fp.h"
#include "runtime/spu/spu_registry.h"
#include "runtime/spu/spu_runtime.h"
#include "runtime/spu/spu_threads.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

// Both values are process-wide and written relaxed by the run loop at the end of this file: the
// step count when a run ends, the program counter before each instruction. With several SPU
// threads interpreting at once they show whichever thread stored last, so they serve as
// diagnostics and nothing may synchronise on them.
std::atomic<uint64_t> spu_interp_last_steps{0};
std::atomic<uint32_t> spu_interp_last_pc{0};
// Table of events whose send is still in progress or has ended without being taken. An entry is
// owned through its flag word, which is zero when free and otherwise holds ticket << 2 with a
// state in the low two bits. The other fields are plain relaxed atomics that mean something only
// under a flag value re-checked by compare-exchange.
SpuStagedEvent spu_staged_events[SPU_STAGED_EVENTS]{};

namespace {

// States go from writing to sending, and then either back to free or on to left. The order of the
// numbers matters: the taker skips states below sending, which drops free entries (0) and
// half-written ones (1) in one comparison.
constexpr uint32_t STAGED_WRITING = 1;
constexpr uint32_t STAGED_SENDING = 2;
constexpr uint32_t STAGED_LEFT = 3;
// Tickets are a round times the table size plus the entry: a round never 0, and ticket << 2 fits.
constexpr uint32_t STAGED_ROUNDS = (0x40000000u / SPU_STAGED_EVENTS) - 1;
// Source of the round in each ticket. Reusing an entry gives it a different ticket, so a
// compare-exchange holding an old flag value fails instead of hitting the newer event in the same
// slot.
std::atomic<uint32_t> g_staged_round{0};
// Entries not free: a stop looks through the table only when some are.
std::atomic<uint32_t> g_staged_used{0};

// The sends of this thread whose events are staged, innermost last (a send made inside another's
// re-run nests); deeper than the array they are only counted, and their events taken by queue alone.
constexpr uint32_t OWN_DEPTH = 8;
// A stack of tickets, valid up to the smaller of the depth and OWN_DEPTH. Being thread-local it
// needs no locking, but a send must be staged and then withdrawn or left on the same thread, or
// the depth no longer matches.
thread_local uint32_t t_own[OWN_DEPTH];
thread_local uint32_t t_own_depth = 0;

// The entry index is the ticket's remainder, since a ticket is round * SPU_STAGED_EVENTS + index.
// No search is needed to get back from a ticket to its slot, but the slot may already hold another
// event, so callers compare the whole flag.
SpuStagedEvent &staged_entry(uint32_t ticket) {
    return spu_staged_events[ticket % SPU_STAGED_EVENTS];
}

bool staged_is_own(uint32_t ticket) {
    // The depth can exceed the array, hence the second bound: at depth 10 only the eight
    // remembered tickets are looked at, and the two deeper sends are reported as not own.
    for (uint32_t i = 0; i < t_own_depth && i < OWN_DEPTH; ++i)
        if (t_own[i] == ticket) return true;
    return false;
}

// The end of the thread's innermost send, when the ticket is its own (a send too deep to be
// remembered ends as counted).
void staged_own_end(uint32_t ticket) {
    // Above OWN_DEPTH the ticket was not stored, so the count alone goes down: at depth 9 the end
    // of the ninth send leaves 8, and t_own[7] is the innermost again. At 8 or less the ticket
    // must match the top, so a ticket that is not this thread's innermost changes nothing.
    if (t_own_depth != 0 && (t_own_depth > OWN_DEPTH || t_own[t_own_depth - 1] == ticket)) --t_own_depth;
}

// Frees an entry whose flag still reads `seen`.
bool staged_free(SpuStagedEvent &e, uint32_t seen) {
    // The compare-exchange lets exactly one thread free an entry in a given state, which keeps the
    // used count right: whoever loses the race returns false and must not decrement.
    // Acquire-release ordering also makes the data reads done before the call finish before the
    // slot can be reused.
    if (!e.flag.compare_exchange_strong(seen, 0, std::memory_order_acq_rel)) return false;
    g_staged_used.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

// The queue's left events (one at most) are freed.
void drop_left_of(uint32_t queue) {
    // The whole table is scanned although one match is expected. The flag value read first is the
    // one handed to staged_free, so an entry that is taken or replaced between the two steps is
    // left alone.
    for (SpuStagedEvent &e : spu_staged_events) {
        const uint32_t cur = e.flag.load(std::memory_order_acquire);
        if ((cur & 3) == STAGED_LEFT && e.queue.load(std::memory_order_relaxed) == queue) staged_free(e, cur);
    }
}

}  // namespace

// Publishes an event for a queue and returns its ticket, which the caller must later pass to
// withdraw or leave on the same thread. A return of 0 means that no entry was free; nothing was
// staged then and the thread's depth was not raised.
uint32_t spu_staged_event_stage(uint32_t queue, uint32_t generation, uint32_t d1, uint32_t d2, uint32_t d3) {
    // The queue's left event, which no program took by now, makes way for this one (a send with
    // nothing staged anywhere, the usual case, looks no further than the first entry).
    if (g_staged_used.load(std::memory_order_relaxed) != 0) drop_left_of(queue);
    // The modulo keeps the round in 1..STAGED_ROUNDS, so a ticket is never 0 and 0 can stand for
    // failure. Without the wrap, ticket << 2 would in time lose its top bits.
    const uint32_t round = g_staged_round.fetch_add(1, std::memory_order_relaxed) % STAGED_ROUNDS + 1;
    for (uint32_t i = 0; i < SPU_STAGED_EVENTS; ++i) {
        SpuStagedEvent &e = spu_staged_events[i];
        uint32_t cur = 0;
        // The ticket differs per slot tried, but the round is drawn once per call. Comparing
        // rounds therefore orders events by when they were staged, whichever slot they landed in.
        const uint32_t ticket = round * SPU_STAGED_EVENTS + i;
        // Claiming goes from 0 to the writing state in one step, so two senders cannot fill the
        // same slot. While the state is writing, takers pass the entry by.
        if (!e.flag.compare_exchange_strong(cur, ticket << 2 | STAGED_WRITING, std::memory_order_acquire,
                                            std::memory_order_relaxed))
            continue;
        g_staged_used.fetch_add(1, std::memory_order_relaxed);
        e.queue.store(queue, std::memory_order_relaxed);
        e.generation.store(generation, std::memory_order_relaxed);
        e.data[0].store(d1, std::memory_order_relaxed);
        e.data[1].store(d2, std::memory_order_relaxed);
        e.data[2].store(d3, std::memory_order_relaxed);
        // The release store publishes the queue, generation and data written above: a thread that
        // reads this flag with acquire sees them too. Moving any of those stores below this line
        // would let a taker pick up an earlier event's words.
        e.flag.store(ticket << 2 | STAGED_SENDING, std::memory_order_release);
        if (t_own_depth < OWN_DEPTH) t_own[t_own_depth] = ticket;
        // The depth is raised even when the ticket did not fit in the array, so that the matching
        // end, which lowers it, stays balanced.
        ++t_own_depth;
        return ticket;
    }
    return 0;
}

// Discards an event whose send has ended but which no program took. Events still in the sending
// state are not touched, because their sender will withdraw or leave them itself.
void spu_staged_event_drop_left(uint32_t queue) {
    if (g_staged_used.load(std::memory_order_relaxed) != 0) drop_left_of(queue);
}

// Ends the send and takes its event back. True means the event was still staged and is now gone,
// so the sender still has to deliver it; false means the flag had moved on, as it does when a
// program took the event. The thread's depth goes down in both cases.
bool spu_staged_event_withdraw(uint32_t ticket) {
    staged_own_end(ticket);
    return staged_free(staged_entry(ticket), ticket << 2 | STAGED_SENDING);
}

// Ends the send but keeps its event available. If a program took it already, the exchange fails
// and nothing changes. A left entry stays counted as used until a program takes it, the next stage
// for the same queue replaces it, or it is dropped.
void spu_staged_event_leave(uint32_t ticket) {
    staged_own_end(ticket);
    uint32_t staged = ticket << 2 | STAGED_SENDING;
    staged_entry(ticket).flag.compare_exchange_strong(staged, ticket << 2 | STAGED_LEFT, std::memory_order_acq_rel);
}

namespace {

// The calling thread's innermost send: 0 when it is in none (or too deep to be remembered), 1 while
// its event is staged, 2 once a program took it.
int own_send_state() {
    // An event that was taken and whose slot has since been reused still reads as 2, because the
    // comparison covers the ticket as well as the state.
    if (t_own_depth == 0 || t_own_depth > OWN_DEPTH) return 0;
    const uint32_t ticket = t_own[t_own_depth - 1];
    return staged_entry(ticket).flag.load(std::memory_order_acquire) == (ticket << 2 | STAGED_SENDING) ? 1 : 2;
}

}  // namespace

bool spu_staged_event_own_pending() {
    return own_send_state() == 1;
}

bool spu_staged_event_own_taken() {
    return own_send_state() == 2;
}

// A cheap relaxed hint for callers that want to avoid the table scan. It also counts entries being
// written and events of other queues, so true does not promise that a take will succeed.
bool spu_staged_event_any() {
    return g_staged_used.load(std::memory_order_relaxed) != 0;
}

// Finds an event for a program, copies its three words and frees it. With a queue given, an event
// must match both a queue number and that queue's generation; with both queues 0, only an event
// being sent by this very thread qualifies. The contents of out mean something only when the
// result is true, since a failed attempt may have written to it.
bool spu_staged_event_take(const uint32_t queues[2], const uint32_t generations[2], uint32_t out[3]) {
    const bool has_queue = queues[0] != 0 || queues[1] != 0;
    // A few passes: an entry that changed between the look and the take is looked at again.
    for (int pass = 0; pass < 4; ++pass) {
        if (g_staged_used.load(std::memory_order_relaxed) == 0) return false;
        SpuStagedEvent *best = nullptr;
        uint32_t best_flag = 0;
        bool best_own = false;
        for (SpuStagedEvent &e : spu_staged_events) {
            const uint32_t cur = e.flag.load(std::memory_order_acquire);
            // Skips free and half-written entries, whose queue and data must not be read yet.
            if ((cur & 3) < STAGED_SENDING) continue;
            const uint32_t q = e.queue.load(std::memory_order_relaxed);
            const uint32_t g = e.generation.load(std::memory_order_relaxed);
            // Only the sending state can be the thread's own, as leave and withdraw both remove
            // the ticket from the thread's stack.
            const bool mine = (cur & 3) == STAGED_SENDING && staged_is_own(cur >> 2);
            const bool theirs =
                q != 0 && ((q == queues[0] && g == generations[0]) || (q == queues[1] && g == generations[1]));
            // The two rules exclude each other: a known queue decides by itself, and ownership
            // then only affects the preference below.
            if (has_queue ? !theirs : !mine) continue;
            // This thread's own send first, else the oldest.
            const bool older = (cur >> 2) / SPU_STAGED_EVENTS < (best_flag >> 2) / SPU_STAGED_EVENTS;
            // An own event beats an older one of another thread, and between two of the same kind
            // the lower round wins. With own events of rounds 7 and 9 and a foreign one of round
            // 3, round 7 is chosen.
            const bool better = best == nullptr || (mine && !best_own) || (mine == best_own && older);
            if (!better) continue;
            best = &e;
            best_flag = cur;
            best_own = mine;
        }
        if (best == nullptr) return false;
        // The copy comes before the entry is freed, because after that a sender may overwrite the
        // slot. If the flag changed during the copy, staged_free fails and the next pass starts
        // over from the scan.
        for (int i = 0; i < 3; ++i) out[i] = best->data[i].load(std::memory_order_relaxed);
        // Words read under a flag that has changed since (withdrawn, taken, replaced) are dropped.
        if (staged_free(*best, best_flag)) return true;
    }
    // Four lost races end in false rather than in endless retrying, so a caller needs another way
    // to get the event, such as the queue itself.
    return false;
}

namespace {

// The order of the enumerators is also the index order of spu_interp_mnemonics, so an entry added
// here needs its name at the same position there. OP_WORD must stay 0: it marks words that match
// no row, and the step function prints mnemonic 0 for them. The values are stored in a byte table,
// so they must stay below 256.
enum SpuOp : uint8_t {
    OP_WORD,
    OP_A, OP_ABSDB, OP_ADDX, OP_AH, OP_AHI, OP_AI, OP_AND, OP_ANDBI, OP_ANDC, OP_ANDHI, OP_ANDI, OP_AVGB,
    OP_BG, OP_BGX, OP_BI, OP_BIHNZ, OP_BIHZ, OP_BINZ, OP_BISL, OP_BISLED, OP_BIZ, OP_BR, OP_BRA, OP_BRASL,
    OP_BRHNZ, OP_BRHZ, OP_BRNZ, OP_BRSL, OP_BRZ, OP_CBD, OP_CBX, OP_CDD, OP_CDX, OP_CEQ, OP_CEQB, OP_CEQBI,
    OP_CEQH, OP_CEQHI, OP_CEQI, OP_CFLTS, OP_CFLTU, OP_CG, OP_CGT, OP_CGTB, OP_CGTBI, OP_CGTH, OP_CGTHI,
    OP_CGTI, OP_CGX, OP_CHD, OP_CHX, OP_CLGT, OP_CLGTB, OP_CLGTBI, OP_CLGTH, OP_CLGTHI, OP_CLGTI, OP_CLZ,
    OP_CNTB, OP_CSFLT, OP_CUFLT, OP_CWD, OP_CWX, OP_DFA, OP_DFCEQ, OP_DFCGT, OP_DFCMEQ, OP_DFCMGT, OP_DFM,
    OP_DFMA, OP_DFMS, OP_DFNMA, OP_DFNMS, OP_DFS, OP_DFTSV, OP_DSYNC, OP_EQV, OP_FA, OP_FCEQ, OP_FCGT,
    OP_FCMEQ, OP_FCMGT, OP_FESD, OP_FI, OP_FM, OP_FMA, OP_FMS, OP_FNMS, OP_FRDS, OP_FREST, OP_FRSQEST, OP_FS,
    OP_FSCRRD, OP_FSCRWR, OP_FSM, OP_FSMB, OP_FSMBI, OP_FSMH, OP_GB, OP_GBB, OP_GBH, OP_HBR, OP_HBRA, OP_HBRR,
    OP_HEQ, OP_HEQI, OP_HGT, OP_HGTI, OP_HLGT, OP_HLGTI, OP_IL, OP_ILA, OP_ILH, OP_ILHU, OP_IOHL, OP_IRET,
    OP_LNOP, OP_LQA, OP_LQD, OP_LQR, OP_LQX, OP_MFSPR, OP_MPY, OP_MPYA, OP_MPYH, OP_MPYHH, OP_MPYHHA,
    OP_MPYHHAU, OP_MPYHHU, OP_MPYI, OP_MPYS, OP_MPYU, OP_MPYUI, OP_MTSPR, OP_NAND, OP_NOP, OP_NOR, OP_OR,
    OP_ORBI, OP_ORC, OP_ORHI, OP_ORI, OP_ORX, OP_RCHCNT, OP_RDCH, OP_ROT, OP_ROTH, OP_ROTHI, OP_ROTHM,
    OP_ROTHMI, OP_ROTI, OP_ROTM, OP_ROTMA, OP_ROTMAH, OP_ROTMAHI, OP_ROTMAI, OP_ROTMI, OP_ROTQBI, OP_ROTQBII,
    OP_ROTQBY, OP_ROTQBYBI, OP_ROTQBYI, OP_ROTQMBI, OP_ROTQMBII, OP_ROTQMBY, OP_ROTQMBYBI, OP_ROTQMBYI,
    OP_SELB, OP_SF, OP_SFH, OP_SFHI, OP_SFI, OP_SFX, OP_SHL, OP_SHLH, OP_SHLHI, OP_SHLI, OP_SHLQBI,
    OP_SHLQBII, OP_SHLQBY, OP_SHLQBYBI, OP_SHLQBYI, OP_SHUFB, OP_STOP, OP_STOPD, OP_STQA, OP_STQD, OP_STQR,
    OP_STQX, OP_SUMB, OP_SYNC, OP_WRCH, OP_XOR, OP_XORBI, OP_XORHI, OP_XORI, OP_XSBH, OP_XSHW, OP_XSWD,
};

// One opcode and its operation. The code is right-aligned at the width of its own table, so the
// same number in two tables names different instructions: 0x1D8 is cflts among the 10-bit codes
// and rotqbi among the 11-bit ones.
struct OpRow {
    uint16_t code;
    uint8_t op;
};

// Four-bit opcodes, each covering 128 of the 2048 decoder entries. Their low seven word bits hold
// a third source register, and the target moves up to the bits right after the opcode.
constexpr OpRow k_rrr[] = {
    {0x008, OP_SELB}, {0x00B, OP_SHUFB}, {0x00C, OP_MPYA}, {0x00D, OP_FNMS}, {0x00E, OP_FMA}, {0x00F, OP_FMS},
};
constexpr OpRow k_ri18[] = {
    {0x008, OP_HBRA}, {0x009, OP_HBRR}, {0x021, OP_ILA},
};
// Nine-bit opcodes, each filling four decoder entries: br at 0x064 covers indexes 0x190 to 0x193,
// whose low two bits already belong to the 16-bit immediate.
constexpr OpRow k_ri16[] = {
    {0x040, OP_BRZ}, {0x041, OP_STQA}, {0x042, OP_BRNZ}, {0x044, OP_BRHZ}, {0x046, OP_BRHNZ},
    {0x047, OP_STQR}, {0x060, OP_BRA}, {0x061, OP_LQA}, {0x062, OP_BRASL}, {0x064, OP_BR}, {0x065, OP_FSMBI},
    {0x066, OP_BRSL}, {0x067, OP_LQR}, {0x081, OP_IL}, {0x082, OP_ILHU}, {0x083, OP_ILH}, {0x0C1, OP_IOHL},
};
// Eight-bit opcodes, each filling eight decoder entries: lqd at 0x034 covers indexes 0x1A0 to
// 0x1A7.
constexpr OpRow k_ri10[] = {
    {0x004, OP_ORI}, {0x005, OP_ORHI}, {0x006, OP_ORBI}, {0x00C, OP_SFI}, {0x00D, OP_SFHI}, {0x014, OP_ANDI},
    {0x015, OP_ANDHI}, {0x016, OP_ANDBI}, {0x01C, OP_AI}, {0x01D, OP_AHI}, {0x024, OP_STQD}, {0x034, OP_LQD},
    {0x044, OP_XORI}, {0x045, OP_XORHI}, {0x046, OP_XORBI}, {0x04C, OP_CGTI}, {0x04D, OP_CGTHI},
    {0x04E, OP_CGTBI}, {0x04F, OP_HGTI}, {0x05C, OP_CLGTI}, {0x05D, OP_CLGTHI}, {0x05E, OP_CLGTBI},
    {0x05F, OP_HLGTI}, {0x074, OP_MPYI}, {0x075, OP_MPYUI}, {0x07C, OP_CEQI}, {0x07D, OP_CEQHI},
    {0x07E, OP_CEQBI}, {0x07F, OP_HEQI},
};
constexpr OpRow k_ri8[] = {
    {0x1D8, OP_CFLTS}, {0x1D9, OP_CFLTU}, {0x1DA, OP_CSFLT}, {0x1DB, OP_CUFLT},
};
constexpr OpRow k_rr[] = {
    {0x000, OP_STOP}, {0x001, OP_LNOP}, {0x002, OP_SYNC}, {0x003, OP_DSYNC}, {0x00C, OP_MFSPR},
    {0x040, OP_SF}, {0x041, OP_OR}, {0x042, OP_BG}, {0x048, OP_SFH},
    {0x049, OP_NOR}, {0x053, OP_ABSDB}, {0x058, OP_ROT}, {0x059, OP_ROTM}, {0x05A, OP_ROTMA}, {0x05B, OP_SHL},
    {0x05C, OP_ROTH}, {0x05D, OP_ROTHM}, {0x05E, OP_ROTMAH}, {0x05F, OP_SHLH}, {0x0C0, OP_A}, {0x0C1, OP_AND},
    {0x0C2, OP_CG}, {0x0C8, OP_AH}, {0x0C9, OP_NAND}, {0x0D3, OP_AVGB}, {0x10C, OP_MTSPR},
    {0x128, OP_BIZ}, {0x129, OP_BINZ}, {0x12A, OP_BIHZ}, {0x12B, OP_BIHNZ}, {0x140, OP_STOPD},
    {0x144, OP_STQX}, {0x1A8, OP_BI}, {0x1A9, OP_BISL}, {0x1AA, OP_IRET}, {0x1AB, OP_BISLED}, {0x1AC, OP_HBR},
    {0x1B0, OP_GB}, {0x1B1, OP_GBH}, {0x1B2, OP_GBB}, {0x1B4, OP_FSM}, {0x1B5, OP_FSMH}, {0x1B6, OP_FSMB},
    {0x1B8, OP_FREST}, {0x1B9, OP_FRSQEST}, {0x1C4, OP_LQX}, {0x1CC, OP_ROTQBYBI}, {0x1CD, OP_ROTQMBYBI},
    {0x1CF, OP_SHLQBYBI}, {0x1D4, OP_CBX}, {0x1D5, OP_CHX}, {0x1D6, OP_CWX}, {0x1D7, OP_CDX},
    {0x1D8, OP_ROTQBI}, {0x1D9, OP_ROTQMBI}, {0x1DB, OP_SHLQBI}, {0x1DC, OP_ROTQBY}, {0x1DD, OP_ROTQMBY},
    {0x1DF, OP_SHLQBY}, {0x1F0, OP_ORX}, {0x201, OP_NOP}, {0x240, OP_CGT}, {0x241, OP_XOR}, {0x248, OP_CGTH},
    {0x249, OP_EQV}, {0x250, OP_CGTB}, {0x253, OP_SUMB}, {0x258, OP_HGT}, {0x2A5, OP_CLZ}, {0x2A6, OP_XSWD},
    {0x2AE, OP_XSHW}, {0x2B4, OP_CNTB}, {0x2B6, OP_XSBH}, {0x2C0, OP_CLGT}, {0x2C1, OP_ANDC},
    {0x2C2, OP_FCGT}, {0x2C3, OP_DFCGT}, {0x2C4, OP_FA}, {0x2C5, OP_FS}, {0x2C6, OP_FM}, {0x2C8, OP_CLGTH},
    {0x2C9, OP_ORC}, {0x2CA, OP_FCMGT}, {0x2CB, OP_DFCMGT}, {0x2CC, OP_DFA}, {0x2CD, OP_DFS}, {0x2CE, OP_DFM},
    {0x2D0, OP_CLGTB}, {0x2D8, OP_HLGT}, {0x340, OP_ADDX}, {0x341, OP_SFX}, {0x342, OP_CGX}, {0x343, OP_BGX},
    {0x346, OP_MPYHHA}, {0x34E, OP_MPYHHAU}, {0x35C, OP_DFMA}, {0x35D, OP_DFMS}, {0x35E, OP_DFNMS},
    {0x35F, OP_DFNMA}, {0x398, OP_FSCRRD}, {0x3B8, OP_FESD}, {0x3B9, OP_FRDS}, {0x3BA, OP_FSCRWR},
    {0x3C0, OP_CEQ}, {0x3C2, OP_FCEQ}, {0x3C3, OP_DFCEQ}, {0x3C4, OP_MPY}, {0x3C5, OP_MPYH},
    {0x3C6, OP_MPYHH}, {0x3C7, OP_MPYS}, {0x3C8, OP_CEQH}, {0x3CA, OP_FCMEQ}, {0x3CB, OP_DFCMEQ},
    {0x3CC, OP_MPYU}, {0x3CE, OP_MPYHHU}, {0x3D0, OP_CEQB}, {0x3D4, OP_FI}, {0x3D8, OP_HEQ},
};
constexpr OpRow k_ri7[] = {
    {0x078, OP_ROTI}, {0x079, OP_ROTMI}, {0x07A, OP_ROTMAI}, {0x07B, OP_SHLI}, {0x07C, OP_ROTHI},
    {0x07D, OP_ROTHMI}, {0x07E, OP_ROTMAHI}, {0x07F, OP_SHLHI}, {0x1F4, OP_CBD}, {0x1F5, OP_CHD},
    {0x1F6, OP_CWD}, {0x1F7, OP_CDD}, {0x1F8, OP_ROTQBII}, {0x1F9, OP_ROTQMBII}, {0x1FB, OP_SHLQBII},
    {0x1FC, OP_ROTQBYI}, {0x1FD, OP_ROTQMBYI}, {0x1FF, OP_SHLQBYI}, {0x3BF, OP_DFTSV},
};

constexpr OpRow k_channel[] = {{0x00D, OP_RDCH}, {0x00F, OP_RCHCNT}, {0x10D, OP_WRCH}};

// Linear search returning the operation, or -1 when the code is absent. OP_WORD is 0, so 0 could
// not serve as the miss value. It runs while the table is built at compile time, so its cost does
// not reach the interpreter loop.
template <size_t N>
constexpr int find_op(const OpRow (&rows)[N], uint32_t code) {
    for (const OpRow &r : rows)
        if (r.code == code) return r.op;
    return -1;
}

// Tries each format for every possible 11-bit prefix, shifting the prefix right to the format's
// opcode width. For p = 0x583 the four-bit code is 0x583 >> 7 = 0xB, which is shufb. The first
// match wins, so a new row whose code is a prefix of another's would hide it without any warning.
constexpr std::array<uint8_t, 2048> build_decode() {
    std::array<uint8_t, 2048> t{};
    for (uint32_t p = 0; p < 2048; ++p) {
        int op = -1;
        if ((p & 0x400) != 0) op = find_op(k_rrr, p >> 7);
        if (op < 0) op = find_op(k_ri18, p >> 4);
        if (op < 0) op = find_op(k_ri16, p >> 2);
        if (op < 0) op = find_op(k_channel, p);
        if (op < 0) op = find_op(k_ri10, p >> 3);
        if (op < 0) op = find_op(k_ri8, p >> 1);
        if (op < 0) op = find_op(k_rr, p);
        if (op < 0) op = find_op(k_ri7, p);
        // A prefix without a match becomes OP_WORD, so every index has a defined entry and the
        // step function needs no range check.
        t[p] = static_cast<uint8_t>(op < 0 ? OP_WORD : op);
    }
    return t;
}

constexpr std::array<uint8_t, 2048> k_decode = build_decode();

// ---- process-wide diagnostics -----------------------------------------------------------------------

struct CallRing {
    // The last 32 calls made with brsl or brasl, shared by all contexts. The count only grows, and
    // its low five bits select the slot.
    uint32_t from[32];
    uint32_t to[32];
    std::atomic<uint32_t> count{0};
};
CallRing s_calls;

// Switches read from the environment once and then cached. INT64_MIN or -1 means not read yet; the
// counters cannot use -1 for that because they accept any number and are counted down. Zero means
// off.
struct InterpSwitches {
    std::atomic<int64_t> trace{INT64_MIN};  // TQMX_SPU_TRACE counter
    std::atomic<int64_t> stepcap{-1};
    std::atomic<int64_t> gate{INT64_MIN};  // TQMX_CRI_GATE1TRACE counter
    std::atomic<int64_t> stats{-1};        // SPU_INTERP_STATS seconds
    std::atomic<int> spustat{-1};
    std::atomic<uint64_t> counted_runs{0};
};
InterpSwitches s_sw;

// Steps counted for one 1 KiB page of one image. Local store addresses repeat between images, so
// the image is part of the key.
struct StatSlot {
    int32_t image;
    uint32_t page;
    uint64_t steps;
    bool used;
};
struct InterpStats {
    std::mutex lock;
    StatSlot slots[64];
    uint64_t total = 0;
    int64_t last_ms = -1;
};
InterpStats s_stats;

// Returns the cached counter and reads the environment on first use; an unset variable gives 0.
// Base 0 lets the value be written in decimal or as 0x hex. The cell holds what remains of the
// budget, so later calls return the decremented count and not the original setting.
int64_t counter_switch(std::atomic<int64_t> *cell, const char *name) {
    int64_t v = cell->load(std::memory_order_relaxed);
    if (v == INT64_MIN) {
        const char *s = std::getenv(name);
        v = s != nullptr ? std::strtoll(s, nullptr, 0) : 0;
        cell->store(v, std::memory_order_relaxed);
    }
    return v;
}

int64_t wall_ms() {
    using namespace std::chrono;
    // The steady clock has an arbitrary starting point, so only differences between two results
    // mean anything. In return a change of the system time cannot disturb the reporting interval.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Counts one step against its page and prints a report once the interval has passed. It takes a
// process-wide lock for every instruction, so interpretation is far slower while statistics are
// on.
void stats_step(const SpuContext *ctx, uint32_t pc, int64_t seconds) {
    std::lock_guard<std::mutex> hold(s_stats.lock);
    // Clears the low ten bits: pc 0x26E80 is counted under page 0x26C00.
    const uint32_t page = pc & ~0x3FFu;
    for (StatSlot &s : s_stats.slots) {
        // Slots fill from the front and are cleared together, so the first unused slot proves that
        // the page has none yet. When all 64 are taken by other pages, the step adds to the total
        // alone.
        if (s.used && (s.image != ctx->image || s.page != page)) continue;
        if (!s.used) s = {ctx->image, page, 0, true};
        ++s.steps;
        break;
    }
    // The clock is read only once per 65536 steps, so a report can come later than the requested
    // interval.
    if (++s_stats.total % 65536 != 0) return;
    const int64_t now = wall_ms();
    // The first reading only sets the start of the interval, as there is nothing earlier to
    // measure from.
    if (s_stats.last_ms < 0) {
        s_stats.last_ms = now;
        return;
    }
    if (now - s_stats.last_ms < seconds * 1000) return;
    std::fprintf(stderr, "[spu-interp] %.1fM steps/s over %lds; top pages:\n",
                 static_cast<double>(s_stats.total) / 1e6 / static_cast<double>(seconds), static_cast<long>(seconds));
    for (int k = 0; k < 5; ++k) {
        StatSlot *best = nullptr;
        for (StatSlot &s : s_stats.slots)
            if (s.used && s.steps != 0 && (best == nullptr || s.steps > best->steps)) best = &s;
        if (best == nullptr) break;
        std::fprintf(stderr, "  img=0x%08X ls=0x%05X  %lld steps\n", static_cast<uint32_t>(best->image), best->page,
                     static_cast<long long>(best->steps));
        // Zeroing the winner removes it from the next round of the search, which yields the five
        // busiest pages without sorting. The slots are cleared right after the loop, so the lost
        // counts do not matter.
        best->steps = 0;
    }
    for (StatSlot &s : s_stats.slots) s = {};
    s_stats.total = 0;
    s_stats.last_ms = now;
}

uint32_t ls_be(const SpuContext *ctx, uint32_t a) {
    return spu_ls_word(ctx, a);
}

// Prints the newest entries of a 64-entry ring, oldest first, where n is the number of entries
// ever written. For n = 100 it walks i from 36 to 99, which reads slots 36 to 63 and then 0 to 35.
void print_trace_pcs(const uint32_t *ring, uint64_t n) {
    const uint64_t k = n < 64 ? n : 64;
    std::fprintf(stderr, " last %d PCs:", static_cast<int>(k));
    for (uint64_t i = n - k; i < n; ++i) std::fprintf(stderr, " %05X", ring[i & 63]);
    std::fprintf(stderr, "\n");
}

// ---- register helpers -------------------------------------------------------------------------------

inline uint32_t sx(uint32_t v, int bits) {
    const uint32_t m = 1u << (bits - 1);
    v &= (m << 1) - 1;
    return (v ^ m) - m;
}

inline uint32_t msk(bool c) {
    return c ? 0xFFFFFFFFu : 0;
}

// The register's 16 bytes in SPU order, and back.
inline void spu_bytes(const SpuReg &r, uint8_t out[16]) {
    for (int k = 0; k < 4; ++k) {
        const uint32_t w = r._u32[k];
        out[4 * k] = static_cast<uint8_t>(w >> 24);
        out[4 * k + 1] = static_cast<uint8_t>(w >> 16);
        out[4 * k + 2] = static_cast<uint8_t>(w >> 8);
        out[4 * k + 3] = static_cast<uint8_t>(w);
    }
}
inline void from_bytes(SpuReg &r, const uint8_t in[16]) {
    for (int k = 0; k < 4; ++k)
        r._u32[k] = static_cast<uint32_t>(in[4 * k]) << 24 | static_cast<uint32_t>(in[4 * k + 1]) << 16 |
                    static_cast<uint32_t>(in[4 * k + 2]) << 8 | in[4 * k + 3];
}

// SPU halfword h (0..7, big-endian order) of a register.
inline uint32_t half(const SpuReg &r, int h) {
    const uint32_t w = r._u32[h >> 1];
    return (h & 1) != 0 ? (w & 0xFFFF) : (w >> 16);
}
// Replaces one halfword and keeps its neighbour. Only the low 16 bits of v are stored, so callers
// may pass sums, differences or shifted values with carries above bit 15: 0xFFFF + 1 stores 0.
inline void set_half(SpuReg &r, int h, uint32_t v) {
    uint32_t &w = r._u32[h >> 1];
    w = (h & 1) != 0 ? ((w & 0xFFFF0000u) | (v & 0xFFFF)) : ((w & 0xFFFF) | (v << 16));
}

// Puts word 0 in the top bits, so a left shift of the 128-bit value moves bits towards SPU byte 0,
// as the quadword shift instructions do.
inline unsigned __int128 as_u128(const SpuReg &r) {
    return static_cast<unsigned __int128>(r._u32[0]) << 96 | static_cast<unsigned __int128>(r._u32[1]) << 64 |
           static_cast<unsigned __int128>(r._u32[2]) << 32 | r._u32[3];
}
inline void put_u128(SpuReg &r, unsigned __int128 v) {
    r._u32[0] = static_cast<uint32_t>(v >> 96);
    r._u32[1] = static_cast<uint32_t>(v >> 64);
    r._u32[2] = static_cast<uint32_t>(v >> 32);
    r._u32[3] = static_cast<uint32_t>(v);
}

// Writes a scalar into the preferred slot and clears the other three words. Besides return
// addresses it serves the gather instructions, orx and the channel count, which have the same
// result shape.
inline void link(SpuReg &r, uint32_t v) {
    r._u32[0] = v;
    r._u32[1] = r._u32[2] = r._u32[3] = 0;
}

// Bytes shifted left by n (n >= 16: zero), rotated left, or shifted right.
void byte_shift_left(SpuReg &t, const SpuReg &a, uint32_t n) {
    uint8_t in[16], out[16];
    spu_bytes(a, in);
    for (uint32_t j = 0; j < 16; ++j) out[j] = j + n < 16 ? in[j + n] : 0;
    from_bytes(t, out);
}
void byte_rotate_left(SpuReg &t, const SpuReg &a, uint32_t n) {
    uint8_t in[16], out[16];
    spu_bytes(a, in);
    for (uint32_t j = 0; j < 16; ++j) out[j] = in[(j + n) & 15];
    from_bytes(t, out);
}
// Shifts towards SPU byte 15 and fills with zeros from byte 0. With n = 3, output byte 3 receives
// input byte 0.
void byte_shift_right(SpuReg &t, const SpuReg &a, uint32_t n) {
    uint8_t in[16], out[16];
    spu_bytes(a, in);
    for (uint32_t j = 0; j < 16; ++j) out[j] = j >= n ? in[j - n] : 0;
    from_bytes(t, out);
}

// ---- double precision -------------------------------------------------------------------------------

inline uint64_t dw(const SpuReg &r, int k) {
    // Doubleword k is words 2k and 2k + 1 with the high half first, so k is 0 or 1.
    return static_cast<uint64_t>(r._u32[2 * k]) << 32 | r._u32[2 * k + 1];
}
inline void set_dw(SpuReg &r, int k, uint64_t v) {
    r._u32[2 * k] = static_cast<uint32_t>(v >> 32);
    r._u32[2 * k + 1] = static_cast<uint32_t>(v);
}
inline bool is_nan64(uint64_t v) {
    // Shifting left by one drops the sign, so NaNs of both signs are caught by one comparison.
    // Infinity shifts to exactly the limit and is not greater, hence not a NaN.
    return (v << 1) > (0x7FF0000000000000ull << 1);
}
inline double d_in(uint64_t v) {
    if (((v >> 52) & 0x7FF) == 0) v &= 1ull << 63;  // a denormal operand is a zero of its sign
    double d;
    std::memcpy(&d, &v, 8);
    return d;
}
// Any NaN from the host's arithmetic becomes the one SPU pattern, so the result does not depend on
// which NaN the host produces, for instance for infinity minus infinity.
inline uint64_t d_out(double d) {
    uint64_t v;
    std::memcpy(&v, &d, 8);
    return is_nan64(v) ? SPU_DOUBLE_NAN : v;
}
inline double d_raw(uint64_t v) {
    double d;
    std::memcpy(&d, &v, 8);
    return d;
}

// ---- local store ------------------------------------------------------------------------------------

inline void load_quad(SpuContext *ctx, SpuReg &t, uint32_t a) {
    if (spu_ls_lowread_switch.load(std::memory_order_relaxed) != 0 || (ctx->image == 2 && ctx->pm_mode != 0))
        spu_lowread_hook_interp(ctx, a);
    const uint32_t e = a & SPU_LS_QUAD_MASK;
    const uint8_t *p = ctx->ls + e;
    if (spu_ls_watch_count.load(std::memory_order_relaxed) != 0)
        spu_ls_watch(e, 0, p, ctx->pc & SPU_LS_MASK, ctx->regs[0]._u32[0] & SPU_LS_MASK);
    SpuReg v;
    from_bytes(v, p);
    t = v;
}

// Writes a quadword through the same masking as a load. The order around the write matters: the
// dump for 0x1320 runs while the old contents are still in place, whereas the watch and the
// code-change hook get a pointer to the new bytes.
inline void store_quad(SpuContext *ctx, const SpuReg &v, uint32_t a) {
    const uint32_t e = a & SPU_LS_QUAD_MASK;
    if (e == 0x1320 && ctx->image == 2 && ctx->pm_mode != 0) spu_wws_code_dump(ctx, v._u32[0]);
    uint8_t *p = ctx->ls + e;
    spu_bytes(v, p);
    if (spu_ls_watch_count.load(std::memory_order_relaxed) != 0)
        spu_ls_watch(e, 1, p, ctx->pc & SPU_LS_MASK, ctx->regs[0]._u32[0] & SPU_LS_MASK);
    if (spu_ls_smc_switch.load(std::memory_order_relaxed) != 0) spu_smc_hook_interp(ctx, e, p);
}

// Applies the interrupt bits of an indirect branch. Bit 0x40000 enables and is tested first, so it
// wins if both are set; with neither set, the current state stays.
inline void enable_bits(SpuContext *ctx, uint32_t w) {
    if ((w & 0x40000) != 0)
        ctx->int_enabled = 1;
    else if ((w & 0x80000) != 0)
        ctx->int_enabled = 0;
}

// The slot number comes from an atomic increment, so two threads get different slots until the
// ring wraps. The count may overflow without harm, as 32 divides 2^32.
inline void push_call(uint32_t from, uint32_t to) {
    const uint32_t n = s_calls.count.fetch_add(1, std::memory_order_relaxed);
    s_calls.from[n & 31] = from;
    s_calls.to[n & 31] = to;
}

// Returns -1 to go on and 1 after a halt. The program counter is not advanced on a halt, so
// ctx->pc still names the halting instruction for the trace and for whoever inspects the context
// afterwards.
inline int halt_if(SpuContext *ctx, bool cond) {
    if (!cond) return -1;
    spu_interp_calltrace_dump(ctx->pc);
    spu_store_status_code(ctx, SPU_STATUS_HALTED, SPU_INTERP_HALT_CODE);
    return 1;
}

}  // namespace

// Gives the operation number for a word, which is also its index in the mnemonics table. Words
// that match no instruction give 0.
uint32_t spu_interp_decode(uint32_t word) {
    return k_decode[word >> 21];
}

// Indexed by operation number, so the order must follow the SpuOp enumeration exactly; a name
// inserted in the wrong place shifts all the later ones.
const char *const spu_interp_mnemonics[SPU_INTERP_MNEMONIC_COUNT] = {
    ".word", "a", "absdb", "addx", "ah", "ahi", "ai", "and", "andbi", "andc", "andhi", "andi", "avgb", "bg",
    "bgx", "bi", "bihnz", "bihz", "binz", "bisl", "bisled", "biz", "br", "bra", "brasl", "brhnz", "brhz",
    "brnz", "brsl", "brz", "cbd", "cbx", "cdd", "cdx", "ceq", "ceqb", "ceqbi", "ceqh", "ceqhi", "ceqi",
    "cflts", "cfltu", "cg", "cgt", "cgtb", "cgtbi", "cgth", "cgthi", "cgti", "cgx", "chd", "chx", "clgt",
    "clgtb", "clgtbi", "clgth", "clgthi", "clgti", "clz", "cntb", "csflt", "cuflt", "cwd", "cwx", "dfa",
    "dfceq", "dfcgt", "dfcmeq", "dfcmgt", "dfm", "dfma", "dfms", "dfnma", "dfnms", "dfs", "dftsv", "dsync",
    "eqv", "fa", "fceq", "fcgt", "fcmeq", "fcmgt", "fesd", "fi", "fm", "fma", "fms", "fnms", "frds", "frest",
    "frsqest", "fs", "fscrrd", "fscrwr", "fsm", "fsmb", "fsmbi", "fsmh", "gb", "gbb", "gbh", "hbr", "hbra",
    "hbrr", "heq", "heqi", "hgt", "hgti", "hlgt", "hlgti", "il", "ila", "ilh", "ilhu", "iohl", "iret", "lnop",
    "lqa", "lqd", "lqr", "lqx", "mfspr", "mpy", "mpya", "mpyh", "mpyhh", "mpyhha", "mpyhhau", "mpyhhu",
    "mpyi", "mpys", "mpyu", "mpyui", "mtspr", "nand", "nop", "nor", "or", "orbi", "orc", "orhi", "ori", "orx",
    "rchcnt", "rdch", "rot", "roth", "rothi", "rothm", "rothmi", "roti", "rotm", "rotma", "rotmah", "rotmahi",
    "rotmai", "rotmi", "rotqbi", "rotqbii", "rotqby", "rotqbybi", "rotqbyi", "rotqmbi", "rotqmbii", "rotqmby",
    "rotqmbybi", "rotqmbyi", "selb", "sf", "sfh", "sfhi", "sfi", "sfx", "shl", "shlh", "shlhi", "shli",
    "shlqbi", "shlqbii", "shlqby", "shlqbybi", "shlqbyi", "shufb", "stop", "stopd", "stqa", "stqd", "stqr",
    "stqx", "sumb", "sync", "wrch", "xor", "xorbi", "xorhi", "xori", "xsbh", "xshw", "xswd",
};

// Prints the recorded calls oldest first, but only when SPU_CALLTRACE is set. The environment is
// consulted on each call, which is affordable because a halt is rare.
void spu_interp_calltrace_dump(uint32_t halt_pc) {
    if (std::getenv("SPU_CALLTRACE") == nullptr) return;
    std::fprintf(stderr, "[SPU-TRACE] halt at LS 0x%05X; last %d calls (from->to):\n", halt_pc & SPU_LS_MASK, 32);
    const uint32_t n = s_calls.count.load(std::memory_order_relaxed);
    const uint32_t k = n < 32 ? n : 32;
    for (uint32_t i = n - k; i < n; ++i)
        std::fprintf(stderr, "   0x%05X -> 0x%05X\n", s_calls.from[i & 31], s_calls.to[i & 31]);
}

// Executes the instruction at ctx->pc and returns 0 to go on or 1 when the program has stopped or
// halted. Branches set the program counter and return from their own case; the rest break out of
// the switch and share the advance at the end. The status word is written before a return of 1.
int spu_interp_step(SpuContext *ctx) {
    SpuReg *R = ctx->regs;
    const uint32_t pc = ctx->pc & SPU_LS_INSN_MASK;
    const uint32_t w = spu_ls_word(ctx, pc);
    // The mask wraps the address, so the instruction after the last word of local store is the one
    // at 0.
    const uint32_t next = (pc + 4) & SPU_LS_INSN_MASK;
    const uint32_t rt = w & 0x7F, ra = (w >> 7) & 0x7F, rb = (w >> 14) & 0x7F;
    // The four-operand forms read the low seven bits as a source, rc, and find their target next
    // to the opcode. Their cases must write R[rrr_t], as T refers to the source register there.
    const uint32_t rrr_t = (w >> 21) & 0x7F, rc = w & 0x7F;
    const uint32_t i7 = (w >> 14) & 0x7F, i8 = (w >> 14) & 0xFF;
    const uint32_t i10 = (w >> 14) & 0x3FF, i16 = (w >> 7) & 0xFFFF, i18 = (w >> 7) & 0x3FFFF;
    const uint32_t s10 = sx(i10, 10), s7 = sx(i7, 7);
    SpuReg &T = R[rt];
    const SpuReg &A = R[ra], &B = R[rb];
    // Results are collected here and copied to the target at the end of a case, because the target
    // may also be a source. It starts as zero, and some cases rely on that for words they do not
    // set.
    SpuReg r{};
    int halted = -1;

    switch (static_cast<SpuOp>(k_decode[w >> 21])) {
    // ---- loads, stores, insertion controls
    case OP_LQD: load_quad(ctx, T, A._u32[0] + (s10 << 4)); break;
    // Address sums may overflow 32 bits freely, since the load and store helpers keep only the
    // local store address bits.
    case OP_LQX: load_quad(ctx, T, A._u32[0] + B._u32[0]); break;
    case OP_LQA: load_quad(ctx, T, i16 << 2); break;
    // The word offset is not sign-extended because the address wraps at 256 KiB: from pc 0x1000 an
    // immediate of 0xFFFF gives 0x1000 + 0x3FFFC = 0x40FFC, which wraps to 0xFFC, four bytes back,
    // and then loads the quadword at 0xFF0.
    case OP_LQR: load_quad(ctx, T, pc + (i16 << 2)); break;
    case OP_STQD: store_quad(ctx, T, A._u32[0] + (s10 << 4)); break;
    case OP_STQX: store_quad(ctx, T, A._u32[0] + B._u32[0]); break;
    case OP_STQA: store_quad(ctx, T, i16 << 2); break;
    case OP_STQR: store_quad(ctx, T, pc + (i16 << 2)); break;
    case OP_CBD: case OP_CBX: case OP_CHD: case OP_CHX: case OP_CWD: case OP_CWX: case OP_CDD: case OP_CDX: {
        const SpuOp op = static_cast<SpuOp>(k_decode[w >> 21]);
        const bool imm = op == OP_CBD || op == OP_CHD || op == OP_CWD || op == OP_CDD;
        // Only the low four address bits matter, so the 7-bit immediate needs no sign extension:
        // 128 is a multiple of 16.
        const uint32_t t = (A._u32[0] + (imm ? i7 : B._u32[0])) & 15;
        uint8_t b[16];
        // The result is a control for shufb. Values 0x10 to 0x1F copy the second operand's bytes
        // unchanged, and the element to be inserted is then pointed at the first operand's
        // preferred slot. For chd with t = 5 the position is aligned to 4, so bytes 4 and 5 become
        // 0x02 and 0x03.
        for (uint32_t j = 0; j < 16; ++j) b[j] = static_cast<uint8_t>(0x10 + j);
        if (op == OP_CBD || op == OP_CBX) {
            b[t] = 0x03;
        } else if (op == OP_CHD || op == OP_CHX) {
            b[t & 14] = 0x02;
            b[(t & 14) + 1] = 0x03;
        } else if (op == OP_CWD || op == OP_CWX) {
            for (uint32_t k = 0; k < 4; ++k) b[(t & 12) + k] = static_cast<uint8_t>(k);
        } else {
            for (uint32_t k = 0; k < 8; ++k) b[(t & 8) + k] = static_cast<uint8_t>(k);
        }
        from_bytes(T, b);
        break;
    }
    // ---- constants
    case OP_IL: for (auto &x : T._u32) x = sx(i16, 16); break;
    case OP_ILA: for (auto &x : T._u32) x = i18; break;
    case OP_ILH: for (auto &x : T._u32) x = i16 << 16 | i16; break;
    case OP_ILHU: for (auto &x : T._u32) x = i16 << 16; break;
    // Ors into the existing target, so after ilhu has set the upper half this completes a 32-bit
    // constant.
    case OP_IOHL: for (auto &x : T._u32) x |= i16; break;
    case OP_FSMBI: case OP_FSMB: {
        const uint32_t m = static_cast<SpuOp>(k_decode[w >> 21]) == OP_FSMBI ? i16 : (A._u32[0] & 0xFFFF);
        uint8_t b[16];
        // The leftmost of the 16 mask bits controls byte 0: a mask of 0x8001 sets bytes 0 and 15
        // to 0xFF and clears the rest.
        for (int j = 0; j < 16; ++j) b[j] = ((m << j) & 0x8000) != 0 ? 0xFF : 0x00;
        from_bytes(T, b);
        break;
    }
    // ---- add, subtract, carry, borrow
    case OP_A: for (int k = 0; k < 4; ++k) r._u32[k] = A._u32[k] + B._u32[k]; T = r; break;
    case OP_AI: for (int k = 0; k < 4; ++k) r._u32[k] = A._u32[k] + s10; T = r; break;
    // Subtract-from: the first operand is taken away from the second, and the immediate forms
    // likewise compute immediate minus register.
    case OP_SF: for (int k = 0; k < 4; ++k) r._u32[k] = B._u32[k] - A._u32[k]; T = r; break;
    case OP_SFI: for (int k = 0; k < 4; ++k) r._u32[k] = s10 - A._u32[k]; T = r; break;
    case OP_AH: for (int h = 0; h < 8; ++h) set_half(r, h, half(A, h) + half(B, h)); T = r; break;
    case OP_AHI: for (int h = 0; h < 8; ++h) set_half(r, h, half(A, h) + s10); T = r; break;
    case OP_SFH: for (int h = 0; h < 8; ++h) set_half(r, h, half(B, h) - half(A, h)); T = r; break;
    case OP_SFHI: for (int h = 0; h < 8; ++h) set_half(r, h, s10 - half(A, h)); T = r; break;
    // The target is also an input: bit 0 of each word is the carry in, normally made by cg or cgx.
    case OP_ADDX: for (int k = 0; k < 4; ++k) r._u32[k] = A._u32[k] + B._u32[k] + (T._u32[k] & 1); T = r; break;
    // The borrow is inverted here: an old target bit of 1 means no borrow and gives B - A, while 0
    // gives B - A - 1. bg and bgx produce the bit in this form.
    case OP_SFX: for (int k = 0; k < 4; ++k) r._u32[k] = B._u32[k] - A._u32[k] - ((T._u32[k] & 1) ^ 1); T = r; break;
    case OP_CG:
        // An unsigned sum is smaller than its operand exactly when it wrapped: 0xFFFFFFFF + 1
        // gives 0, so the carry is 1.
        for (int k = 0; k < 4; ++k) r._u32[k] = A._u32[k] + B._u32[k] < A._u32[k] ? 1 : 0;
        T = r;
        break;
    case OP_CGX:
        for (int k = 0; k < 4; ++k) {
            const uint64_t s = static_cast<uint64_t>(A._u32[k]) + B._u32[k] + (T._u32[k] & 1);
            // The 64-bit sum is at most 0x1FFFFFFFF, so the upper half is exactly the carry, 0 or
            // 1.
            r._u32[k] = static_cast<uint32_t>(s >> 32);
        }
        T = r;
        break;
    case OP_BG: for (int k = 0; k < 4; ++k) r._u32[k] = A._u32[k] > B._u32[k] ? 0 : 1; T = r; break;
    case OP_BGX:
        // B - A needs no borrow when B >= A with no borrow coming in, and when B > A with one. The
        // two comparisons avoid computing a difference that would wrap.
        for (int k = 0; k < 4; ++k)
            r._u32[k] = (T._u32[k] & 1) != 0 ? (B._u32[k] >= A._u32[k] ? 1 : 0) : (B._u32[k] > A._u32[k] ? 1 : 0);
        T = r;
        break;
    // ---- multiply
    case OP_MPY:
        // Only the low halfword of each word takes part. The largest magnitude, -32768 times
        // -32768, is 0x40000000 and fits a signed 32-bit value, so the host multiplication cannot
        // overflow.
        for (int k = 0; k < 4; ++k) r._u32[k] = static_cast<uint32_t>(static_cast<int32_t>(sx(A._u32[k], 16)) * static_cast<int32_t>(sx(B._u32[k], 16)));
        T = r;
        break;
    case OP_MPYU: for (int k = 0; k < 4; ++k) r._u32[k] = (A._u32[k] & 0xFFFF) * (B._u32[k] & 0xFFFF); T = r; break;
    case OP_MPYI:
        for (int k = 0; k < 4; ++k) r._u32[k] = static_cast<uint32_t>(static_cast<int32_t>(sx(A._u32[k], 16)) * static_cast<int32_t>(s10));
        T = r;
        break;
    // The immediate is sign-extended first and then read as an unsigned halfword, so an immediate
    // of -1 multiplies by 0xFFFF.
    case OP_MPYUI: for (int k = 0; k < 4; ++k) r._u32[k] = (A._u32[k] & 0xFFFF) * (s10 & 0xFFFF); T = r; break;
    case OP_MPYA:
        for (int k = 0; k < 4; ++k)
            r._u32[k] = static_cast<uint32_t>(static_cast<int32_t>(sx(A._u32[k], 16)) * static_cast<int32_t>(sx(B._u32[k], 16))) +
                        R[rc]._u32[k];
        R[rrr_t] = r;
        break;
    // One cross product of a 32-bit multiplication, kept modulo 2^32. Adding mpyh(a, b), mpyh(b,
    // a) and mpyu(a, b) gives the low 32 bits of a * b.
    case OP_MPYH: for (int k = 0; k < 4; ++k) r._u32[k] = ((A._u32[k] >> 16) * (B._u32[k] & 0xFFFF)) << 16; T = r; break;
    case OP_MPYS:
        for (int k = 0; k < 4; ++k) {
            const int32_t p = static_cast<int32_t>(sx(A._u32[k], 16)) * static_cast<int32_t>(sx(B._u32[k], 16));
            // Keeps the upper halfword of the product with its sign: -1 times 1 is 0xFFFFFFFF,
            // whose upper half 0xFFFF extends to -1 again.
            r._u32[k] = sx(static_cast<uint32_t>(p) >> 16, 16);
        }
        T = r;
        break;
    case OP_MPYHH: case OP_MPYHHA:
        for (int k = 0; k < 4; ++k) {
            const int32_t p = static_cast<int32_t>(sx(A._u32[k] >> 16, 16)) * static_cast<int32_t>(sx(B._u32[k] >> 16, 16));
            // The accumulating form adds the target's old value, unsigned so that overflow wraps.
            r._u32[k] = static_cast<uint32_t>(p) + (static_cast<SpuOp>(k_decode[w >> 21]) == OP_MPYHHA ? T._u32[k] : 0);
        }
        T = r;
        break;
    case OP_MPYHHU: case OP_MPYHHAU:
        for (int k = 0; k < 4; ++k)
            r._u32[k] = (A._u32[k] >> 16) * (B._u32[k] >> 16) + (static_cast<SpuOp>(k_decode[w >> 21]) == OP_MPYHHAU ? T._u32[k] : 0);
        T = r;
        break;
    // ---- bits and bytes
    case OP_CLZ:
        for (int k = 0; k < 4; ++k) {
            uint32_t n = 0;
            // The bound on n ends the loop for a zero word, which gives 32.
            for (uint32_t x = A._u32[k]; n < 32 && (x & 0x80000000u) == 0; x <<= 1) ++n;
            r._u32[k] = n;
        }
        T = r;
        break;
    case OP_CNTB: {
        uint8_t b[16];
        spu_bytes(A, b);
        for (auto &x : b) {
            uint8_t n = 0;
            // Each round clears the lowest set bit, so the loop runs once per one bit: 0x0C
            // becomes 0x08, then 0, and counts 2.
            for (uint8_t v = x; v != 0; v &= static_cast<uint8_t>(v - 1)) ++n;
            x = n;
        }
        from_bytes(T, b);
        break;
    }
    case OP_FSM: {
        const uint32_t m = A._u32[0];
        // Bit 3 of the preferred word controls word 0 and bit 0 controls word 3, the same
        // left-to-right order in which gb gathers bits. A mask that went through gb can be
        // expanded again by this.
        for (int k = 0; k < 4; ++k) r._u32[k] = msk(((m >> (3 - k)) & 1) != 0);
        T = r;
        break;
    }
    case OP_FSMH: {
        const uint32_t m = A._u32[0];
        for (int h = 0; h < 8; ++h) set_half(r, h, ((m >> (7 - h)) & 1) != 0 ? 0xFFFF : 0);
        T = r;
        break;
    }
    case OP_GB: {
        uint32_t m = 0;
        for (int k = 0; k < 4; ++k) m |= (A._u32[k] & 1) << (3 - k);
        link(T, m);
        break;
    }
    case OP_GBH: {
        uint32_t m = 0;
        for (int h = 0; h < 8; ++h) m |= (half(A, h) & 1) << (7 - h);
        link(T, m);
        break;
    }
    case OP_GBB: {
        uint8_t b[16];
        spu_bytes(A, b);
        uint32_t m = 0;
        // Byte 0's lowest bit lands in bit 15 of the result and byte 15's in bit 0, the order fsmb
        // and fsmbi expect.
        for (int j = 0; j < 16; ++j) m |= static_cast<uint32_t>(b[j] & 1) << (15 - j);
        link(T, m);
        break;
    }
    case OP_AVGB: case OP_ABSDB: {
        uint8_t x[16], y[16], z[16];
        spu_bytes(A, x);
        spu_bytes(B, y);
        // The average rounds up, so 1 and 2 give 2. The byte operands are promoted to int, so 255
        // + 255 + 1 does not wrap before the shift.
        const bool avg = static_cast<SpuOp>(k_decode[w >> 21]) == OP_AVGB;
        for (int j = 0; j < 16; ++j)
            z[j] = static_cast<uint8_t>(avg ? (x[j] + y[j] + 1) >> 1 : (x[j] > y[j] ? x[j] - y[j] : y[j] - x[j]));
        from_bytes(T, z);
        break;
    }
    case OP_SUMB: {
        uint8_t x[16], y[16];
        spu_bytes(A, x);
        spu_bytes(B, y);
        for (int k = 0; k < 4; ++k) {
            uint32_t sa = 0, sb = 0;
            for (int j = 0; j < 4; ++j) {
                sa += x[4 * k + j];
                sb += y[4 * k + j];
            }
            // The second operand's sum goes to the upper halfword and the first's to the lower.
            // Four bytes add up to at most 1020, so neither sum can spill into the other.
            r._u32[k] = sb << 16 | sa;
        }
        T = r;
        break;
    }
    case OP_XSBH: for (int h = 0; h < 8; ++h) set_half(r, h, sx(half(A, h), 8)); T = r; break;
    case OP_XSHW: for (int k = 0; k < 4; ++k) r._u32[k] = sx(A._u32[k], 16); T = r; break;
    case OP_XSWD:
        for (int d = 0; d < 2; ++d) {
            // The source is the low word of each doubleword, words 1 and 3; the high word is
            // ignored and overwritten with the sign.
            const uint64_t v = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(A._u32[2 * d + 1])));
            set_dw(r, d, v);
        }
        T = r;
        break;
    // ---- logical and select
    case OP_AND: for (int k = 0; k < 4; ++k) r._u32[k] = A._u32[k] & B._u32[k]; T = r; break;
    case OP_ANDC: for (int k = 0; k < 4; ++k) r._u32[k] = A._u32[k] & ~B._u32[k]; T = r; break;
    case OP_OR: for (int k = 0; k < 4; ++k) r._u32[k] = A._u32[k] | B._u32[k]; T = r; break;
    case OP_ORC: for (int k = 0; k < 4; ++k) r._u32[k] = A._u32[k] | ~B._u32[k]; T = r; break;
    case OP_XOR: for (int k = 0; k < 4; ++k) r._u32[k] = A._u32[k] ^ B._u32[k]; T = r; break;
    case OP_NAND: for (int k = 0; k < 4; ++k) r._u32[k] = ~(A._u32[k] & B._u32[k]); T = r; break;
    case OP_NOR: for (int k = 0; k < 4; ++k) r._u32[k] = ~(A._u32[k] | B._u32[k]); T = r; break;
    case OP_EQV: for (int k = 0; k < 4; ++k) r._u32[k] = A._u32[k] ^ ~B._u32[k]; T = r; break;
    case OP_ANDI: for (int k = 0; k < 4; ++k) r._u32[k] = A._u32[k] & s10; T = r; break;
    case OP_ORI: for (int k = 0; k < 4; ++k) r._u32[k] = A._u32[k] | s10; T = r; break;
    case OP_XORI: for (int k = 0; k < 4; ++k) r._u32[k] = A._u32[k] ^ s10; T = r; break;
    case OP_ANDHI: for (int h = 0; h < 8; ++h) set_half(r, h, half(A, h) & s10); T = r; break;
    case OP_ORHI: for (int h = 0; h < 8; ++h) set_half(r, h, half(A, h) | s10); T = r; break;
    case OP_XORHI: for (int h = 0; h < 8; ++h) set_half(r, h, half(A, h) ^ s10); T = r; break;
    case OP_ANDBI: case OP_ORBI: case OP_XORBI: {
        const SpuOp op = static_cast<SpuOp>(k_decode[w >> 21]);
        const uint32_t k8 = i10 & 0xFF;
        // Multiplying by 0x01010101 copies the byte into all four positions, so 0x5A becomes
        // 0x5A5A5A5A. Only the low eight of the ten immediate bits are used.
        const uint32_t rep = k8 * 0x01010101u;
        for (int k = 0; k < 4; ++k)
            r._u32[k] = op == OP_ANDBI ? (A._u32[k] & rep) : op == OP_ORBI ? (A._u32[k] | rep) : (A._u32[k] ^ rep);
        T = r;
        break;
    }
    case OP_ORX: link(T, A._u32[0] | A._u32[1] | A._u32[2] | A._u32[3]); break;
    case OP_SELB:
        // Bits set in the mask register choose the second operand and clear bits the first. The
        // target may be any of the three sources, since it is written after the loop.
        for (int k = 0; k < 4; ++k) r._u32[k] = (R[rc]._u32[k] & B._u32[k]) | (~R[rc]._u32[k] & A._u32[k]);
        R[rrr_t] = r;
        break;
    case OP_SHUFB: {
        uint8_t x[16], y[16], c[16], z[16];
        spu_bytes(A, x);
        spu_bytes(B, y);
        spu_bytes(R[rc], c);
        for (int j = 0; j < 16; ++j) {
            // The special controls are tested before the index: 0x80 to 0xBF give 0x00, 0xC0 to
            // 0xDF give 0xFF, and 0xE0 to 0xFF give 0x80. Otherwise bit 0x10 picks the second
            // operand and the low four bits the byte, so 0x13 takes byte 3 of B.
            const uint8_t k = c[j];
            if ((k & 0xC0) == 0x80)
                z[j] = 0x00;
            else if ((k & 0xE0) == 0xC0)
                z[j] = 0xFF;
            else if ((k & 0xE0) == 0xE0)
                z[j] = 0x80;
            else
                z[j] = (k & 0x10) != 0 ? y[k & 15] : x[k & 15];
        }
        from_bytes(R[rrr_t], z);
        break;
    }
    // ---- shifts and rotates
    case OP_SHL: case OP_SHLI:
        for (int k = 0; k < 4; ++k) {
            // The count keeps six bits, so 32 to 63 are real counts that clear the word. They are
            // handled apart because a C++ shift of a 32-bit value by 32 or more is undefined.
            const uint32_t n = (static_cast<SpuOp>(k_decode[w >> 21]) == OP_SHL ? B._u32[k] : i7) & 0x3F;
            r._u32[k] = n < 32 ? A._u32[k] << n : 0;
        }
        T = r;
        break;
    case OP_SHLH: case OP_SHLHI:
        for (int h = 0; h < 8; ++h) {
            const uint32_t n = (static_cast<SpuOp>(k_decode[w >> 21]) == OP_SHLH ? half(B, h) : i7) & 0x1F;
            // Bits shifted above bit 15 are cut off by set_half. The count has five bits, and 16
            // to 31 clear the halfword.
            set_half(r, h, n < 16 ? half(A, h) << n : 0);
        }
        T = r;
        break;
    case OP_ROT: case OP_ROTI:
        for (int k = 0; k < 4; ++k) {
            const uint32_t n = (static_cast<SpuOp>(k_decode[w >> 21]) == OP_ROT ? B._u32[k] : i7) & 31;
            const uint32_t x = A._u32[k];
            // A count of zero is taken out because the right shift would then be by 32, which C++
            // leaves undefined.
            r._u32[k] = n == 0 ? x : (x << n) | (x >> (32 - n));
        }
        T = r;
        break;
    case OP_ROTH: case OP_ROTHI:
        for (int h = 0; h < 8; ++h) {
            const uint32_t n = (static_cast<SpuOp>(k_decode[w >> 21]) == OP_ROTH ? half(B, h) : i7) & 15;
            const uint32_t x = half(A, h);
            set_half(r, h, n == 0 ? x : (x << n) | (x >> (16 - n)));
        }
        T = r;
        break;
    case OP_ROTM: case OP_ROTMI: case OP_ROTMA: case OP_ROTMAI: {
        const SpuOp op = static_cast<SpuOp>(k_decode[w >> 21]);
        const bool arith = op == OP_ROTMA || op == OP_ROTMAI;
        for (int k = 0; k < 4; ++k) {
            // The count is encoded as its negative, so it is negated to get a right shift. A shift
            // by 4 has the immediate 0x7C, which extends to 0xFFFFFFFC and negates to 4. The
            // arithmetic forms fill the word with the sign when n is 32 or more.
            const uint32_t n = (0u - ((op == OP_ROTM || op == OP_ROTMA) ? B._u32[k] : s7)) & 0x3F;
            const uint32_t x = A._u32[k];
            if (arith)
                r._u32[k] = n < 32 ? static_cast<uint32_t>(static_cast<int32_t>(x) >> n) : msk((x >> 31) != 0);
            else
                r._u32[k] = n < 32 ? x >> n : 0;
        }
        T = r;
        break;
    }
    case OP_ROTHM: case OP_ROTHMI: case OP_ROTMAH: case OP_ROTMAHI: {
        const SpuOp op = static_cast<SpuOp>(k_decode[w >> 21]);
        const bool arith = op == OP_ROTMAH || op == OP_ROTMAHI;
        for (int h = 0; h < 8; ++h) {
            // The same negated count with five bits for halfwords. The arithmetic forms cap the
            // shift at 15, which already leaves only copies of the sign, so larger counts need no
            // separate case.
            const uint32_t n = (0u - ((op == OP_ROTHM || op == OP_ROTMAH) ? half(B, h) : s7)) & 0x1F;
            const uint32_t x = half(A, h);
            if (arith)
                set_half(r, h, static_cast<uint32_t>(static_cast<int32_t>(sx(x, 16)) >> (n < 16 ? n : 15)));
            else
                set_half(r, h, n < 16 ? x >> n : 0);
        }
        T = r;
        break;
    }
    case OP_SHLQBY: byte_shift_left(T, A, B._u32[0] & 0x1F); break;
    case OP_SHLQBYI: byte_shift_left(T, A, i7 & 0x1F); break;
    // The count register holds bits, and dividing by 8 gives the whole bytes. A following shlqbi
    // with the same register shifts the remaining 0 to 7 bits.
    case OP_SHLQBYBI: byte_shift_left(T, A, (B._u32[0] >> 3) & 0x1F); break;
    case OP_ROTQBY: byte_rotate_left(T, A, B._u32[0] & 15); break;
    case OP_ROTQBYI: byte_rotate_left(T, A, i7 & 15); break;
    case OP_ROTQBYBI: byte_rotate_left(T, A, (B._u32[0] >> 3) & 15); break;
    case OP_ROTQMBY: byte_shift_right(T, A, (0u - B._u32[0]) & 0x1F); break;
    case OP_ROTQMBYI: byte_shift_right(T, A, (0u - s7) & 0x1F); break;
    // The negation comes after the division by 8, so a bit count that is not a multiple of 8
    // rounds up: for -20 the shifted field is 29, and -29 modulo 32 is a shift of 3 bytes.
    case OP_ROTQMBYBI: byte_shift_right(T, A, (0u - ((B._u32[0] >> 3) & 0x1F)) & 0x1F); break;
    case OP_SHLQBI: put_u128(T, as_u128(A) << (B._u32[0] & 7)); break;
    case OP_SHLQBII: put_u128(T, as_u128(A) << (i7 & 7)); break;
    case OP_ROTQBI: case OP_ROTQBII: {
        const uint32_t n = (static_cast<SpuOp>(k_decode[w >> 21]) == OP_ROTQBI ? B._u32[0] : i7) & 7;
        const unsigned __int128 v = as_u128(A);
        // The zero case avoids a shift by the full 128 bits, which is undefined for the 128-bit
        // type as well.
        put_u128(T, n == 0 ? v : (v << n) | (v >> (128 - n)));
        break;
    }
    case OP_ROTQMBI: put_u128(T, as_u128(A) >> ((0u - B._u32[0]) & 7)); break;
    case OP_ROTQMBII: put_u128(T, as_u128(A) >> ((0u - s7) & 7)); break;
    // ---- compares
    case OP_CEQ: for (int k = 0; k < 4; ++k) r._u32[k] = msk(A._u32[k] == B._u32[k]); T = r; break;
    case OP_CEQI: for (int k = 0; k < 4; ++k) r._u32[k] = msk(A._u32[k] == s10); T = r; break;
    case OP_CGT: for (int k = 0; k < 4; ++k) r._u32[k] = msk(static_cast<int32_t>(A._u32[k]) > static_cast<int32_t>(B._u32[k])); T = r; break;
    case OP_CGTI: for (int k = 0; k < 4; ++k) r._u32[k] = msk(static_cast<int32_t>(A._u32[k]) > static_cast<int32_t>(s10)); T = r; break;
    case OP_CLGT: for (int k = 0; k < 4; ++k) r._u32[k] = msk(A._u32[k] > B._u32[k]); T = r; break;
    // The immediate is sign-extended even though the comparison is unsigned, so an immediate of -1
    // compares against 0xFFFFFFFF.
    case OP_CLGTI: for (int k = 0; k < 4; ++k) r._u32[k] = msk(A._u32[k] > s10); T = r; break;
    case OP_CEQH: for (int h = 0; h < 8; ++h) set_half(r, h, half(A, h) == half(B, h) ? 0xFFFF : 0); T = r; break;
    case OP_CEQHI: for (int h = 0; h < 8; ++h) set_half(r, h, half(A, h) == (s10 & 0xFFFF) ? 0xFFFF : 0); T = r; break;
    case OP_CGTH:
        for (int h = 0; h < 8; ++h) set_half(r, h, static_cast<int32_t>(sx(half(A, h), 16)) > static_cast<int32_t>(sx(half(B, h), 16)) ? 0xFFFF : 0);
        T = r;
        break;
    case OP_CGTHI:
        for (int h = 0; h < 8; ++h) set_half(r, h, static_cast<int32_t>(sx(half(A, h), 16)) > static_cast<int32_t>(sx(s10, 16)) ? 0xFFFF : 0);
        T = r;
        break;
    case OP_CLGTH: for (int h = 0; h < 8; ++h) set_half(r, h, half(A, h) > half(B, h) ? 0xFFFF : 0); T = r; break;
    case OP_CLGTHI: for (int h = 0; h < 8; ++h) set_half(r, h, half(A, h) > (s10 & 0xFFFF) ? 0xFFFF : 0); T = r; break;
    case OP_CEQB: case OP_CEQBI: case OP_CGTB: case OP_CGTBI: case OP_CLGTB: case OP_CLGTBI: {
        const SpuOp op = static_cast<SpuOp>(k_decode[w >> 21]);
        uint8_t x[16], y[16], z[16];
        spu_bytes(A, x);
        spu_bytes(B, y);
        const bool imm = op == OP_CEQBI || op == OP_CGTBI || op == OP_CLGTBI;
        for (int j = 0; j < 16; ++j) {
            // The immediate form keeps the low eight bits of the field for all bytes; whether they
            // are signed is decided by the comparison below.
            const uint8_t u = x[j], v = imm ? static_cast<uint8_t>(i10) : y[j];
            bool c;
            if (op == OP_CEQB || op == OP_CEQBI)
                c = u == v;
            else if (op == OP_CGTB || op == OP_CGTBI)
                c = static_cast<int8_t>(u) > static_cast<int8_t>(v);
            else
                c = u > v;
            z[j] = c ? 0xFF : 0;
        }
        from_bytes(T, z);
        break;
    }
    // ---- halts
    case OP_HEQ: halted = halt_if(ctx, A._u32[0] == B._u32[0]); break;
    // The halt comparisons look at the preferred word only, and no register is written.
    case OP_HEQI: halted = halt_if(ctx, A._u32[0] == s10); break;
    case OP_HGT: halted = halt_if(ctx, static_cast<int32_t>(A._u32[0]) > static_cast<int32_t>(B._u32[0])); break;
    case OP_HGTI: halted = halt_if(ctx, static_cast<int32_t>(A._u32[0]) > static_cast<int32_t>(s10)); break;
    case OP_HLGT: halted = halt_if(ctx, A._u32[0] > B._u32[0]); break;
    case OP_HLGTI: halted = halt_if(ctx, A._u32[0] > s10); break;
    // ---- branches
    case OP_BR: ctx->pc = (pc + (i16 << 2)) & SPU_LS_MASK; return 0;
    case OP_BRA: ctx->pc = (i16 << 2) & SPU_LS_INSN_MASK; return 0;
    case OP_BRSL: case OP_BRASL: {
        // Computed before the link is written, like the indirect form below. The relative target
        // relies on wrapping at the end of local store, so a negative offset works without sign
        // extension.
        const uint32_t target = static_cast<SpuOp>(k_decode[w >> 21]) == OP_BRSL ? (pc + (i16 << 2)) & SPU_LS_MASK
                                                                                 : (i16 << 2) & SPU_LS_INSN_MASK;
        link(T, next);
        // This is the one place that feeds the call ring, so calls made through bisl or bisled do
        // not show up in the call trace.
        push_call(pc, target);
        ctx->pc = target;
        return 0;
    }
    case OP_BRZ: case OP_BRNZ: case OP_BRHZ: case OP_BRHNZ: {
        const SpuOp op = static_cast<SpuOp>(k_decode[w >> 21]);
        // The halfword forms test the low 16 bits of the preferred word, so 0x00010000 counts as
        // zero for brhz and as nonzero for brz.
        const uint32_t v = (op == OP_BRHZ || op == OP_BRHNZ) ? (T._u32[0] & 0xFFFF) : T._u32[0];
        const bool taken = (op == OP_BRZ || op == OP_BRHZ) ? v == 0 : v != 0;
        ctx->pc = taken ? (pc + (i16 << 2)) & SPU_LS_MASK : next;
        return 0;
    }
    case OP_BI:
        enable_bits(ctx, w);
        ctx->pc = A._u32[0] & SPU_LS_INSN_MASK;
        return 0;
    case OP_BISL: {
        // The target is read before the link is stored, because the same register may hold both.
        const uint32_t target = A._u32[0] & SPU_LS_INSN_MASK;
        link(T, next);
        ctx->pc = target;
        return 0;
    }
    case OP_BISLED: {
        const uint32_t target = A._u32[0] & SPU_LS_INSN_MASK;
        // The return address is written whether or not the branch is taken. The jump and the
        // interrupt bits depend on an event that is both pending and in the mask.
        link(T, next);
        if ((spu_event_status_load(ctx) & ctx->event_mask) != 0) {
            enable_bits(ctx, w);
            ctx->pc = target;
        } else {
            ctx->pc = next;
        }
        return 0;
    }
    case OP_IRET:
        enable_bits(ctx, w);
        ctx->pc = ctx->srr0 & SPU_LS_INSN_MASK;
        // The saved registers come back only when the return address is still the interrupted one.
        // If srr0 now points elsewhere, the registers and the in_interrupt mark stay as they are.
        if (ctx->in_interrupt != 0 && ctx->pc == (ctx->int_saved_pc & SPU_LS_MASK)) {
            std::memcpy(ctx->regs, ctx->int_saved_regs, sizeof ctx->regs);
            ctx->in_interrupt = 0;
        }
        return 0;
    case OP_BIZ: case OP_BINZ: case OP_BIHZ: case OP_BIHNZ: {
        const SpuOp op = static_cast<SpuOp>(k_decode[w >> 21]);
        const uint32_t v = (op == OP_BIHZ || op == OP_BIHNZ) ? (T._u32[0] & 0xFFFF) : T._u32[0];
        const bool taken = (op == OP_BIZ || op == OP_BIHZ) ? v == 0 : v != 0;
        ctx->pc = taken ? A._u32[0] & SPU_LS_INSN_MASK : next;
        return 0;
    }
    // ---- hints, barriers, special registers
    case OP_HBR: case OP_HBRA: case OP_HBRR: case OP_NOP: case OP_LNOP: case OP_MTSPR: case OP_FSCRWR: break;
    // Other host threads can reach the memory this program shares with them, so both barriers
    // become a full fence and not a mere no-op.
    case OP_SYNC: case OP_DSYNC: std::atomic_thread_fence(std::memory_order_seq_cst); break;
    // Special registers are not modelled: reads give zero, and writes to them are among the no-ops
    // above.
    case OP_MFSPR: case OP_FSCRRD: T = SpuReg{}; break;
    // ---- stop
    case OP_STOP: case OP_STOPD:
        // The program counter moves past the stop before the status is published, so a program
        // that is resumed continues after it. That is what lets the run loop answer stop 0x110 and
        // simply go on.
        ctx->pc = next;
        spu_store_status_code(ctx, SPU_STATUS_STOPPED,
                              static_cast<SpuOp>(k_decode[w >> 21]) == OP_STOP ? (w & 0x3FFF) : 0x3FFF);
        return 1;
    // ---- channels
    case OP_RDCH: {
        SpuReg v;
        // The program counter still names this instruction while the channel call runs, and moves
        // on afterwards. The value arrives in a local register and reaches the target only when
        // the call returns.
        spu_rdch(&v, ctx, ra);
        T = v;
        break;
    }
    case OP_WRCH: {
        const SpuReg v = T;
        spu_wrch(ctx, ra, &v);
        break;
    }
    case OP_RCHCNT: link(T, spu_rchcnt(ctx, ra)); break;
    // ---- single precision
    case OP_FA: for (int k = 0; k < 4; ++k) r._u32[k] = spu_interp_fa(A._u32[k], B._u32[k]); T = r; break;
    // Subtraction is addition with the second operand's sign bit flipped, so both share one
    // routine.
    case OP_FS: for (int k = 0; k < 4; ++k) r._u32[k] = spu_interp_fa(A._u32[k], B._u32[k] ^ 0x80000000u); T = r; break;
    case OP_FM: for (int k = 0; k < 4; ++k) r._u32[k] = spu_interp_fm(A._u32[k], B._u32[k]); T = r; break;
    case OP_FMA: case OP_FMS: case OP_FNMS: {
        const SpuOp op = static_cast<SpuOp>(k_decode[w >> 21]);
        // The signs select among a * b + c, a * b - c for fms and c - a * b for fnms, so one lane
        // routine serves all three.
        const uint32_t sa = op == OP_FNMS ? 0x80000000u : 0, sc = op == OP_FMS ? 0x80000000u : 0;
        for (int k = 0; k < 4; ++k) r._u32[k] = spu_fp_fma_lane(A._u32[k], B._u32[k], R[rc]._u32[k], sa, sc);
        R[rrr_t] = r;
        break;
    }
    case OP_FI: spu_fi_lanes(&r, &A, &B); T = r; break;
    case OP_FREST: for (int k = 0; k < 4; ++k) r._u32[k] = spu_interp_frest(A._u32[k]); T = r; break;
    case OP_FRSQEST: for (int k = 0; k < 4; ++k) r._u32[k] = spu_interp_frsqest(A._u32[k]); T = r; break;
    case OP_CSFLT: for (int k = 0; k < 4; ++k) r._u32[k] = spu_interp_csflt(A._u32[k], i8, true); T = r; break;
    case OP_CUFLT: for (int k = 0; k < 4; ++k) r._u32[k] = spu_interp_csflt(A._u32[k], i8, false); T = r; break;
    case OP_CFLTS: spu_interp_cflt(&T, &A, i8, true); break;
    case OP_CFLTU: spu_interp_cflt(&T, &A, i8, false); break;
    case OP_FCEQ: case OP_FCGT: case OP_FCMEQ: case OP_FCMGT: {
        const SpuOp op = static_cast<SpuOp>(k_decode[w >> 21]);
        for (int k = 0; k < 4; ++k) {
            // Turns a single into an integer that orders the same way. A zero exponent gives 0, so
            // both zeros and denormals are equal; otherwise the magnitude takes the sign, and -1.0
            // (0xBF800000) becomes -0x3F800000. The largest exponent is ordinary here, as SPU
            // singles have no infinities or NaNs, which is why a host float comparison would not
            // do.
            auto key = [](uint32_t x) -> int64_t {
                if ((x & 0x7F800000u) == 0) return 0;
                return (x >> 31) != 0 ? -static_cast<int64_t>(x & 0x7FFFFFFF) : static_cast<int64_t>(x & 0x7FFFFFFF);
            };
            const int64_t x = key(A._u32[k]), y = key(B._u32[k]);
            const int64_t ax = x < 0 ? -x : x, ay = y < 0 ? -y : y;
            bool c = op == OP_FCEQ ? x == y : op == OP_FCGT ? x > y : op == OP_FCMEQ ? ax == ay : ax > ay;
            r._u32[k] = msk(c);
        }
        T = r;
        break;
    }
    // ---- double precision
    case OP_DFA: case OP_DFS: case OP_DFM: case OP_DFMA: case OP_DFMS: case OP_DFNMA: case OP_DFNMS: {
        const SpuOp op = static_cast<SpuOp>(k_decode[w >> 21]);
        for (int d = 0; d < 2; ++d) {
            const uint64_t x = dw(A, d), y = dw(B, d), z = dw(T, d);
            const bool fused = op == OP_DFMA || op == OP_DFMS || op == OP_DFNMA || op == OP_DFNMS;
            // A NaN operand decides the lane before any arithmetic. The target's old value counts
            // only for the fused forms, since add, subtract and multiply do not use it.
            if (is_nan64(x) || is_nan64(y) || (fused && is_nan64(z))) {
                set_dw(r, d, SPU_DOUBLE_NAN);
                continue;
            }
            const double p = d_in(x), q = d_in(y), c = d_in(z);
            double v = 0;
            switch (op) {
            case OP_DFA: v = p + q; break;
            case OP_DFS: v = p - q; break;
            case OP_DFM: v = p * q; break;
            // std::fma rounds once, as the instruction does; a separate multiplication and
            // addition could differ in the last bit.
            case OP_DFMA: v = std::fma(p, q, c); break;
            case OP_DFMS: v = std::fma(p, q, -c); break;
            case OP_DFNMA: v = std::fma(p, q, c); break;
            default: v = std::fma(p, q, -c); break;
            }
            uint64_t bits = d_out(v);
            // The negative forms flip the sign after rounding, and not for a NaN. This differs
            // from negating the inputs when the result is zero: dfnms with 1, 1 and 1 computes +0
            // and yields -0.
            if ((op == OP_DFNMA || op == OP_DFNMS) && bits != SPU_DOUBLE_NAN) bits ^= 1ull << 63;
            set_dw(r, d, bits);
        }
        T = r;
        break;
    }
    case OP_DFCEQ: case OP_DFCGT: case OP_DFCMEQ: case OP_DFCMGT: {
        const SpuOp op = static_cast<SpuOp>(k_decode[w >> 21]);
        for (int d = 0; d < 2; ++d) {
            const double p = d_raw(dw(A, d)), q = d_raw(dw(B, d));
            // By the host's comparison rules a NaN makes all four results false, and the two zeros
            // are equal.
            const bool c = op == OP_DFCEQ ? p == q : op == OP_DFCGT ? p > q
                                                  : op == OP_DFCMEQ ? std::fabs(p) == std::fabs(q)
                                                                    : std::fabs(p) > std::fabs(q);
            set_dw(r, d, c ? ~0ull : 0);
        }
        T = r;
        break;
    }
    case OP_DFTSV:
        for (int d = 0; d < 2; ++d) {
            const uint64_t x = dw(A, d);
            const bool neg = (x >> 63) != 0;
            const uint64_t e = (x >> 52) & 0x7FF, f = x & 0xFFFFFFFFFFFFFull;
            // Each special class has one bit: NaN 0x40, plus and minus infinity 0x20 and 0x10,
            // plus and minus zero 0x08 and 0x04, plus and minus denormal 0x02 and 0x01. A normal
            // number keeps 0 and never matches. An immediate of 0x30 thus tests for either
            // infinity.
            uint32_t cls = 0;
            if (e == 0x7FF)
                cls = f != 0 ? 0x40 : (neg ? 0x10 : 0x20);
            else if (e == 0)
                cls = f == 0 ? (neg ? 0x04 : 0x08) : (neg ? 0x01 : 0x02);
            set_dw(r, d, (cls & i7) != 0 ? ~0ull : 0);
        }
        T = r;
        break;
    case OP_FESD:
        for (int d = 0; d < 2; ++d) {
            // The singles are taken from words 0 and 2, the high word of each doubleword. The
            // exponent is rebased from 127 to 1023 and the fraction moves up by 52 - 23 = 29 bits,
            // so the conversion is exact for normal numbers; 1.0 goes from exponent 127 to 1023.
            const uint32_t x = A._u32[2 * d];
            const uint32_t e = (x >> 23) & 0xFF, f = x & 0x7FFFFF;
            const uint64_t s = static_cast<uint64_t>(x >> 31) << 63;
            uint64_t v;
            if (e == 255)
                v = f != 0 ? SPU_DOUBLE_NAN : s | 0x7FF0000000000000ull;
            else if (e == 0)
                v = f != 0 ? 0 : s;
            else
                v = s | static_cast<uint64_t>(e - 127 + 1023) << 52 | static_cast<uint64_t>(f) << 29;
            set_dw(r, d, v);
        }
        T = r;
        break;
    case OP_FRDS:
        for (int d = 0; d < 2; ++d) {
            const uint64_t x = dw(A, d);
            uint32_t v;
            if (is_nan64(x)) {
                v = SPU_SINGLE_NAN;
            } else {
                // The conversion rounds by the host's current mode. The result goes to the high
                // word of the doubleword, and the low word stays zero from the initialisation of
                // r.
                const float f = static_cast<float>(d_in(x));
                std::memcpy(&v, &f, 4);
            }
            r._u32[2 * d] = v;
        }
        T = r;
        break;
    case OP_WORD:
    default:
        // Reached for words that match no row. The program is halted with the program counter
        // still on the word, so the report and the context agree on the address.
        std::fprintf(stderr, "[spu_interp] unimplemented op '%s' (0x%08X) at LS 0x%05X\n", spu_interp_mnemonics[0], w,
                     pc);
        spu_store_status(ctx, SPU_STATUS_HALTED);
        return 1;
    }
    // A halt returns before the advance, which keeps ctx->pc on the halting instruction.
    if (halted > 0) return 1;
    ctx->pc = next;
    return 0;
}

namespace {

// The event the port send staged, at the program's stop 0x110: the program reads 0 and the three
// words through its inbound mailbox after the stop. An event its send withdrew meanwhile is not
// taken: it reaches the program through the queue instead.
bool take_staged_event(SpuContext *ctx) {
    if (!spu_staged_event_any()) return false;
    uint32_t queues[2], generations[2];
    spu_thread_receive_queues(ctx, queues, generations);
    uint32_t words[3];
    // Up to here the mailbox and the reply are untouched, so on false the stop can be handled in
    // the ordinary way. The pop and the reply must stay behind this test.
    if (!spu_staged_event_take(queues, generations, words)) return false;
    spu_mbox_pop(&ctx->out_mbox);  // an empty queue changes nothing
    ctx->in_reply.values[0] = 0;
    for (int i = 0; i < 3; ++i) ctx->in_reply.values[1 + i] = words[i];
    // The count and the read index are set together with the values, so the program's mailbox
    // reads start at the zero and then find the three words in order.
    ctx->in_reply.count = 4;
    ctx->in_reply.read_index = 0;
    return true;
}

// Runs from start_pc until control reaches stop_pc or a function the lookup knows, or until the
// program ends. The first two return that address and leave the status as running; an ended
// program returns its stop code. Both are plain numbers, so a caller has to tell them apart by the
// context's status.
uint32_t interp_run(SpuContext *ctx, uint32_t start_pc, uint32_t stop_pc) {
    ctx->pc = start_pc & SPU_LS_INSN_MASK;
    spu_store_status(ctx, SPU_STATUS_RUNNING);
    uint64_t steps = 0;
    // The counter is sampled once per run, so the ring is either filled for the whole run or not
    // at all. The shared counter is what goes down after a report.
    int64_t trace = counter_switch(&s_sw.trace, "TQMX_SPU_TRACE");
    int64_t stepcap = s_sw.stepcap.load(std::memory_order_relaxed);
    if (stepcap < 0) {
        stepcap = static_cast<int64_t>(env_number("SPU_STEPCAP", 0));
        s_sw.stepcap.store(stepcap, std::memory_order_relaxed);
    }
    const int64_t gate = counter_switch(&s_sw.gate, "TQMX_CRI_GATE1TRACE");
    int64_t stats = s_sw.stats.load(std::memory_order_relaxed);
    if (stats < 0) {
        stats = static_cast<int64_t>(env_number("SPU_INTERP_STATS", 0, 10));
        s_sw.stats.store(stats, std::memory_order_relaxed);
    }
    uint32_t ring[64];
    bool in_gate = false;
    for (;;) {
        // Address 0xA70 is a service entry handled by the host instead of being interpreted,
        // either in image 22 or when local store names it at 0x27C4. The image is set to 22 only
        // for the call, and control returns through register 0. It is a loop because the return
        // address may be the entry itself.
        while ((ctx->pc & SPU_LS_MASK) == 0xA70 &&
               (ctx->image == 22 || (ctx->pm_mode != 0 && ls_be(ctx, 0x27C4) == 0xA70))) {
            const int32_t prev = ctx->image;
            ctx->image = 22;
            spu_syscall(ctx);
            ctx->image = prev;
            ctx->pc = ctx->regs[0]._u32[0] & SPU_LS_INSN_MASK;
        }
        const uint32_t pc = ctx->pc & SPU_LS_MASK;
        if (ctx->image >= 0) {
            // Checked before each instruction, the first included, so a start address that already
            // has a function returns with no steps. With a negative image neither test is made,
            // and stop_pc has no effect.
            if ((stop_pc != 0 && pc == stop_pc) || spu_fn_lookup_ctx(ctx, pc) != nullptr) {
                spu_interp_last_steps.store(steps, std::memory_order_relaxed);
                spu_interp_last_pc.store(pc, std::memory_order_relaxed);
                return stop_pc != 0 && pc == stop_pc ? stop_pc : pc;
            }
        }
        spu_interp_last_pc.store(pc, std::memory_order_relaxed);
        if (gate > 0) {
            const bool inside = pc >= 0x26E80 && pc <= 0x26E80 + 0x93;
            // Reports when control leaves the range 0x26E80 to 0x26F13, which includes a call out
            // of it as well as a return. The shared counter is read again so that the report stops
            // once the budget is used up.
            if (in_gate && !inside && s_sw.gate.load(std::memory_order_relaxed) > 0) {
                s_sw.gate.fetch_sub(1, std::memory_order_relaxed);
                const SpuReg *R = ctx->regs;
                std::fprintf(stderr,
                             "[gate1] func_00026E80 ret r3=%08X | LS2FB0=%08X LS2FB4=%08X LS2FB8=%08X | LS1E0=%08X "
                             "LS1E4=%08X LS1E8=%08X | r1=%05X r29=%08X r32=%08X r16=%08X r22=%08X r8=%08X r6=%08X\n",
                             R[3]._u32[0], ls_be(ctx, 0x2FB0), ls_be(ctx, 0x2FB4), ls_be(ctx, 0x2FB8), ls_be(ctx, 0x1E0),
                             ls_be(ctx, 0x1E4), ls_be(ctx, 0x1E8), R[1]._u32[0] & SPU_LS_MASK, R[29]._u32[0],
                             R[32]._u32[0], R[16]._u32[0], R[22]._u32[0], R[8]._u32[0], R[6]._u32[0]);
            }
            in_gate = inside;
        }
        // Written at the index of the step before the count goes up, so after n steps the ring
        // holds the last 64 addresses, as the print helper expects.
        if (trace > 0) ring[steps & 63] = pc;
        if (stats > 0) stats_step(ctx, pc, stats);
        ++steps;
        // The step cap applies only while tracing. The check comes before the instruction runs, so
        // steps - 1 have been executed, and the run returns 0x2000 with the status still running.
        if (trace > 0 && stepcap != 0 && static_cast<int64_t>(steps) == stepcap) {
            std::fprintf(stderr, "[spu-trace] STEPCAP pc=0x%05X after %llu steps;", pc,
                         static_cast<unsigned long long>(steps - 1));
            print_trace_pcs(ring, steps - 1);
            std::fprintf(stderr,
                         "[spu-trace] LS ctx: RUN=%08X READY=%08X PEND=%08X ENA=%08X SIG=%08X WAIT=%08X | 2790=%08X "
                         "2794=%08X 27D8=%08X 2FB0=%08X\n",
                         ls_be(ctx, 0x2700), ls_be(ctx, 0x2710), ls_be(ctx, 0x2720), ls_be(ctx, 0x2730),
                         ls_be(ctx, 0x2740), ls_be(ctx, 0x2750), ls_be(ctx, 0x2790), ls_be(ctx, 0x2794),
                         ls_be(ctx, 0x27D8), ls_be(ctx, 0x2FB0));
            s_sw.trace.fetch_sub(1, std::memory_order_relaxed);
            spu_interp_last_steps.store(steps, std::memory_order_relaxed);
            return 0x2000;
        }
        // Polled before every instruction, so that even a program spinning in a tight loop can be
        // ended. The step count is stored before spu_halt because that call may leave through the
        // run's exit point and not come back.
        if (__builtin_expect(spu_stop_requested(ctx), 0)) {
            // A stop request ends the program: with the run it belongs to, or here.
            spu_store_status(ctx, SPU_STATUS_STOPPED);
            spu_interp_last_steps.store(steps, std::memory_order_relaxed);
            spu_halt(ctx);
            return ctx->stop_code;
        }
        if (spu_interp_step(ctx) == 0) continue;
        // A stop at 0x110 whose event is already staged is answered on the spot. The step has
        // moved the program counter past the stop, so setting the status back to running is enough
        // to continue. With no event to take, the run ends like any other stop.
        if (ctx->status == SPU_STATUS_STOPPED && ctx->stop_code == 0x110 && take_staged_event(ctx)) {
            spu_store_status(ctx, SPU_STATUS_RUNNING);
            continue;
        }
        spu_interp_last_steps.store(steps, std::memory_order_relaxed);
        // The local value says that the ring was filled, and the shared one that reports are still
        // wanted; another run may have used up the budget meanwhile.
        if (trace > 0 && s_sw.trace.load(std::memory_order_relaxed) > 0) {
            std::fprintf(stderr, "[spu-trace] halt stop=0x%X pc=0x%05X after %llu steps;", ctx->stop_code,
                         ctx->pc & SPU_LS_MASK, static_cast<unsigned long long>(steps));
            print_trace_pcs(ring, steps);
            s_sw.trace.fetch_sub(1, std::memory_order_relaxed);
        }
        return ctx->stop_code;
    }
}

}  // namespace

// The outermost SPU work of a thread keeps the caller's floating-point mode (a PPU thread that
// re-runs an SPU program must not inherit flush-to-zero). A halt that leaves through a run's exit
// point skips the leave here; the run puts both counts back.
uint32_t spu_interp_run(SpuContext *ctx, uint32_t start_pc, uint32_t stop_pc) {
    // The active count and the floating-point mode are per thread and nest, so an interpreted run
    // inside another one only deepens them. Each increment here needs its counterpart after the
    // run.
    ++g_spu_thread.interp_active;
    spu_fp_enter();
    const uint32_t r = interp_run(ctx, start_pc, stop_pc);
    spu_fp_leave();
    --g_spu_thread.interp_active;
    return r;
}

// Entry for runs without a stop address, passed on as 0. With PS3_SPUSTAT set it also counts them
// over the whole process and prints a line at every 256th, which shows how often execution falls
// back to the interpreter.
uint32_t spu_interp_run_counted(SpuContext *ctx, uint32_t start_pc) {
    if (env_switch_present(&s_sw.spustat, "PS3_SPUSTAT")) {
        const uint64_t n = s_sw.counted_runs.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n % 256 == 0)
            std::fprintf(stderr, "[SPUINTERP] %llu interpreted runs <-- slow path\n", static_cast<unsigned long long>(n));
    }
    return spu_interp_run(ctx, start_pc, 0);
}
