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

// An event staged by the LV2 event-port send for an interpreted SPU program it re-runs on its own
// thread: the program's stop 0x110 consumes it. data1..data3 follow the flag as three consecutive
// words. The flag is 0 while nothing is staged, else the staging send's ticket (unique, never 0)
// shifted left by two with the state in the low bits: being written, staged while the send waits for
// the program, or left by a send that re-ran the program (a later send may replace it). Every change
// of the flag is one compare-and-swap, so a staged event is taken by the program or withdrawn by its
// send, never both, and a send never withdraws another send's event; a left event that the program
// has not taken by the next send is replaced by that send's.
struct SpuStagedEvent {
    std::atomic<uint32_t> flag;
    std::atomic<uint32_t> data[3];
};
extern SpuStagedEvent spu_staged_event;

// The send's side: stage the three words and get the ticket, or 0 when another send's event holds
// the slot (this send then queues its own); withdraw an event the program has not taken (true) or
// learn that it has (false); leave it, after a re-run, to the program's next stop.
uint32_t spu_staged_event_stage(uint32_t d1, uint32_t d2, uint32_t d3);
bool spu_staged_event_withdraw(uint32_t ticket);
void spu_staged_event_leave(uint32_t ticket);
// The program's side: true with the three words when it took a staged event.
bool spu_staged_event_take(uint32_t out[3]);

// The interpreter's own lane rules (spu_interp_fp.cpp).
uint32_t spu_interp_fa(uint32_t a, uint32_t b);
uint32_t spu_interp_fm(uint32_t a, uint32_t b);
uint32_t spu_interp_frest(uint32_t x);
uint32_t spu_interp_frsqest(uint32_t x);
uint32_t spu_interp_csflt(uint32_t x, uint32_t i8, bool is_signed);
void spu_interp_cflt(SpuReg *out, const SpuReg *in, uint32_t i8, bool is_signed);
