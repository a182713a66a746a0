// The SPU interpreter: the published SPU instruction set (the 199 mnemonics of its table) over a
// SpuContext, one instruction at a time, on the calling thread. A run ends at a stop, a halt, an
// undecodable word, the stop address, or an address with a lifted piece for the context's image (so
// that the dispatcher hands control back to lifted code). Floating point follows the same lane rules
// as lifted code, through the interpreter's own copies; only spu_fi_lanes is shared.
#pragma once

#include "runtime/spu/spu_context.h"

#include <atomic>
#include <cstdint>

// Index 0 is ".word" (an undecodable word); 1 to 199 the mnemonics in alphabetical order.
constexpr uint32_t SPU_INTERP_MNEMONIC_COUNT = 200;
extern const char *const spu_interp_mnemonics[SPU_INTERP_MNEMONIC_COUNT];
// The index of spu_interp_mnemonics an instruction word decodes to.
uint32_t spu_interp_decode(uint32_t word);

// Runs from start_pc until a stop (its code), a halt (0x1000), the stop address (stop_pc), a lifted
// entry of the context's image (that address), or the STEPCAP trace limit (0x2000). With image < 0
// neither the stop address nor the registry is consulted.
uint32_t spu_interp_run(SpuContext *ctx, uint32_t start_pc, uint32_t stop_pc);
// spu_interp_run with no stop address, counted under PS3_SPUSTAT.
uint32_t spu_interp_run_counted(SpuContext *ctx, uint32_t start_pc);
// The instruction at pc: 0 continue, 1 the context stopped or halted.
int spu_interp_step(SpuContext *ctx);
// With SPU_CALLTRACE set: the 32 most recent brsl/brasl calls before a halt.
void spu_interp_calltrace_dump(uint32_t halt_pc);

extern std::atomic<uint64_t> spu_interp_last_steps;
extern std::atomic<uint32_t> spu_interp_last_pc;

// Events staged by the LV2 event-port send for the interpreted SPU program that receives them: a
// program's stop 0x110 takes one instead of ending its run. Each send stages into an entry of its own,
// with the queue it sends to, so concurrent sends never displace each other, and a stop takes only an
// event of a queue the program receives from (its thread's bound and default queues), preferring the
// one its own thread's send staged (the send that re-runs it on that thread; a context of no thread
// takes only that one). data1..data3 follow the flag as three consecutive words. The flag is 0 for a
// free entry, else the staging send's ticket (unique, never 0; the entry is the ticket modulo the
// table size) shifted left by two with the state in the low bits: being written, staged while its
// send waits for the program, or left by a send that re-ran the program (the queue's next send
// replaces it). Every change of the flag is one compare-and-swap, so a staged event is taken by one
// program or withdrawn by its send, never both, and a send never withdraws another send's event.
// One left event per event queue at most, and room beside them for more sends than the guest's
// threads can make at once.
constexpr uint32_t SPU_STAGED_EVENTS = 256;

struct SpuStagedEvent {
    std::atomic<uint32_t> flag;
    std::atomic<uint32_t> data[3];
    std::atomic<uint32_t> queue;
    std::atomic<uint32_t> generation;  // the queue's, at the send
};
extern SpuStagedEvent spu_staged_events[SPU_STAGED_EVENTS];

// The send's side: stage the three words for the queue and get the ticket, or 0 when every entry is
// taken (the send then queues its event); withdraw an event no program has taken (true) or learn that
// one has (false); leave it, after a re-run, to the next stop of a program of its queue. Stage makes
// the event its thread's innermost send, and withdraw or leave ends that, so they pair up per thread.
uint32_t spu_staged_event_stage(uint32_t queue, uint32_t generation, uint32_t d1, uint32_t d2, uint32_t d3);
bool spu_staged_event_withdraw(uint32_t ticket);
void spu_staged_event_leave(uint32_t ticket);
// A destroyed queue's left event goes with it.
void spu_staged_event_drop_left(uint32_t queue);
// Whether any event is staged, and whether the calling thread's innermost send still has its own.
bool spu_staged_event_any();
bool spu_staged_event_own_pending();
// Whether the calling thread is in a send whose event a program has taken.
bool spu_staged_event_own_taken();
// The program's side: the queues it receives from (0 where it has none) with the generations it
// knows them by, and, when it took a staged event, true with the three words. An event sent to a
// queue made again under the id of a program's queue is not that program's.
bool spu_staged_event_take(const uint32_t queues[2], const uint32_t generations[2], uint32_t out[3]);

// The interpreter's own lane rules (spu_interp_fp.cpp).
uint32_t spu_interp_fa(uint32_t a, uint32_t b);
uint32_t spu_interp_fm(uint32_t a, uint32_t b);
uint32_t spu_interp_frest(uint32_t x);
uint32_t spu_interp_frsqest(uint32_t x);
uint32_t spu_interp_csflt(uint32_t x, uint32_t i8, bool is_signed);
void spu_interp_cflt(SpuReg *out, const SpuReg *in, uint32_t i8, bool is_signed);
