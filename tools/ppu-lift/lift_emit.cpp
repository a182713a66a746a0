// Planner and emitter: which instructions of a function run (a walk from its entry along every
// branch, never into another function's entry), and the C++ that stands for them.
//
// Registers: a lifted function works on `r`, a local PpuContext holding the guest registers of the
// slots (GPRs, FPRs, XER, LR, CTR, FPSCR), and `crf`, one local per CR field, which the host compiler
// keeps in host registers (a compare then writes one field's local instead of merging into the whole
// word; the word is composed around the operations that read or write it, see ppu_lift.h). They are
// loaded from the context at entry; the slots that may have changed since the context was last
// current are written back before every call and exit (and at traps), every slot is reloaded after
// a call. Operations that need the context itself (vector registers, the load reservation) run on
// it, with the slots they read written back before and the ones they write reloaded after. The stack
// pointer and LR are also stored at every write.
//
// Floating-point arithmetic: consecutive arithmetic instructions that no branch enters after the
// first compute the host results and test the registers they wrote for a NaN once, at their end
// (lift_fp_run_statements; ppu_ops_fp.h says why that is exact).
//
// Control flow in the output, per guest instruction:
//   bl to a function entry      lr := next; write back; func_X(ctx); drain; reload
//                               (+ r2 := TOC after an import stub)
//   bcl 20,31 to the next word  lr := next                           (the "where am I" idiom)
//   b / bc inside the function  goto L_target, conditions through ppu_op_bc_test
//   b / bc to another entry     write back; pending_call = func_X; return   (tail call)
//   blr / bclr                  write back; host return
//   bctrl                       lr := next; write back; ppu_indirect_call; drain; reload; r2 := TOC
//   bctr                        a switch over the proven targets inside the function; the default
//                               (another function's entry) writes back, ppu_indirect_call and
//                               return, without this function's epilogue
//   sc                          write back; ppu_syscall; reload
// Returns and tail calls write back the callee-saved registers (r14..r31) the function saves from
// host locals taken at entry. Falling through into another function's entry is a tail call; falling
// into a zero word (the traceback table after a call that does not return) traps.
#include "tools/ppu-lift/ppu_lift.h"

#include "runtime/hle/hle.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <set>

namespace {

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
    char text[512];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(text, sizeof text, f, ap);
    va_end(ap);
    return text;
}

bool is_always(uint32_t bo) {
    return (bo & 0x14) == 0x14;
}

bool falls_through(const LiftInsn &i) {
    switch (i.flow) {
    case LIFT_FLOW_B: return i.lk;
    case LIFT_FLOW_BC:
    case LIFT_FLOW_BCLR:
    case LIFT_FLOW_BCCTR: return i.lk || !is_always(i.bo);
    default: return true;
    }
}

bool named(const LiftInsn &i, const char *name) {
    return std::strcmp(i.name, name) == 0;
}

std::string cannot_lift(uint32_t addr, uint32_t word, const std::string &why) {
    return fmt("ppu-lift: cannot lift 0x%08X: word 0x%08X (%s)\n", addr, word, why.c_str());
}

}  // namespace

bool lift_plan_function(const LiftImage *img, size_t index, LiftPlan *plan, std::string *err) {
    const LiftFunction &fn = img->functions[index];
    *plan = LiftPlan{};
    plan->entry = fn.entry;
    if (fn.is_import) return true;

    std::map<uint32_t, LiftInsn> reached;
    std::set<uint32_t> labels, zero_stops;
    struct Work {
        uint32_t addr;
        bool fallthrough;  // reached by running off the previous instruction
        uint32_t from;     // the instruction that leads here
    };
    std::vector<Work> work{{fn.entry, false, fn.entry}};
    std::map<uint32_t, LiftJumpTable> tables;  // by bctr: the targets proven so far
    bool any_bctr = false;
    std::vector<LiftBctrProof> proofs;
    for (;;) {
        if (work.empty()) {
            // Prove what every bctr can jump to over the code walked so far. New targets lead to new
            // code, which may reach the bctrs again with other values: repeat until the targets stay
            // the same, so the last proof covers the whole function.
            if (!any_bctr) break;
            std::vector<LiftJumpTable> known;
            for (auto &kv : tables) known.push_back(kv.second);
            lift_prove_bctr_targets(img, fn, reached, known, &proofs);
            for (const LiftBctrProof &p : proofs) {
                if (!p.proven) continue;
                LiftJumpTable &jt = tables.emplace(p.bctr_addr, LiftJumpTable{p.bctr_addr, {}}).first->second;
                for (uint32_t t : p.targets) {
                    if ((t & 3) != 0 || !lift_image_is_code(img, t)) {
                        *err = cannot_lift(p.bctr_addr, reached[p.bctr_addr].word,
                                           fmt("bctr to 0x%08X, which is no code", t));
                        return false;
                    }
                    int other = lift_image_function_at(img, t);
                    if (other >= 0 && t != fn.entry) continue;  // a tail call: the default case
                    if (std::binary_search(jt.targets.begin(), jt.targets.end(), t)) continue;
                    jt.targets.insert(std::upper_bound(jt.targets.begin(), jt.targets.end(), t), t);
                    labels.insert(t);
                    work.push_back({t, false, p.bctr_addr});
                }
            }
            if (work.empty()) break;
        }
        Work w = work.back();
        work.pop_back();
        uint32_t a = w.addr, from = w.from;
        bool ft = w.fallthrough;
        while (!reached.count(a)) {
            if (a != fn.entry && lift_image_function_at(img, a) >= 0) break;  // another function
            uint32_t word = 0;
            if (!lift_image_is_code(img, a) || !lift_image_read32(img, a, &word)) {
                uint32_t from_word = reached.count(from) ? reached[from].word : 0;
                *err = cannot_lift(from, from_word,
                                   ft ? "runs past the end of the code"
                                      : fmt("branch to 0x%08X outside the code", a));
                return false;
            }
            if (word == 0 && ft) {
                zero_stops.insert(a);
                break;
            }
            LiftInsn insn;
            std::string why;
            if (!lift_decode(word, a, &insn, &why)) {
                *err = cannot_lift(a, word, why);
                return false;
            }
            reached[a] = insn;

            switch (insn.flow) {
            case LIFT_FLOW_B:
            case LIFT_FLOW_BC: {
                int t = lift_image_function_at(img, insn.target);
                if (insn.lk) {
                    if (t >= 0) break;
                    if (insn.target == a + 4 && is_always(insn.bo)) break;
                    *err = cannot_lift(a, word, fmt("call to 0x%08X, which is no function entry", insn.target));
                    return false;
                }
                if (t >= 0 && insn.target != fn.entry) break;  // tail call
                if ((insn.target & 3) != 0) {
                    *err = cannot_lift(a, word, "branch to an unaligned address");
                    return false;
                }
                labels.insert(insn.target);
                work.push_back({insn.target, false, a});
                break;
            }
            case LIFT_FLOW_BCLR:
                if (insn.lk) {
                    *err = cannot_lift(a, word, "call through the link register");
                    return false;
                }
                break;
            case LIFT_FLOW_BCCTR:
                if (!insn.lk) any_bctr = true;
                break;
            default:
                break;
            }
            if (!falls_through(insn)) break;
            from = a;
            a += 4;
            ft = true;
        }
    }

    for (const LiftBctrProof &p : proofs) {
        if (p.proven) continue;
        *err = cannot_lift(p.bctr_addr, reached[p.bctr_addr].word,
                           "bctr whose targets cannot be proven: " + p.why);
        return false;
    }
    for (auto &kv : tables) plan->tables.push_back(kv.second);
    if (reached.begin()->first != fn.entry) labels.insert(fn.entry);
    for (auto &kv : reached) {
        const LiftInsn &i = kv.second;
        plan->body.push_back(i);
        bool store = named(i, "std") || named(i, "stdu") || named(i, "stw") || named(i, "stwu");
        if (store && i.ops[2] == 1 && i.ops[0] >= 14) plan->saved_gprs |= 1u << i.ops[0];
        if (named(i, "stmw") && i.ops[2] == 1 && i.ops[0] >= 14)
            for (int64_t r = i.ops[0]; r < 32; r++) plan->saved_gprs |= 1u << r;
    }
    plan->labels.assign(labels.begin(), labels.end());
    plan->zero_stops.assign(zero_stops.begin(), zero_stops.end());
    for (uint32_t a = fn.entry; a < fn.end; a += 4) {
        uint32_t word;
        if (!reached.count(a) && lift_image_read32(img, a, &word) && word != 0) plan->skipped_words++;
    }
    return true;
}

namespace {

// ---- Emission helpers ------------------------------------------------------------------------------

std::string fn_name(uint32_t entry) {
    return fmt("func_%08X", entry);
}

std::string comment(const LiftInsn &i) {
    return fmt("  // %08X: %08X", i.addr, i.word);
}

// Calls after which the lifted code sets r2 to the TOC: bctrl, and calls of import stubs.
bool resets_toc(const LiftImage *img, const LiftInsn &c) {
    if (!c.lk) return false;
    if (c.flow == LIFT_FLOW_BCCTR) return true;
    if (c.flow != LIFT_FLOW_B && c.flow != LIFT_FLOW_BC) return false;
    int t = lift_image_function_at(img, c.target);
    return t >= 0 && img->functions[t].is_import;
}

// The guest's reload of r2 from 40(r1) right after such a call, when nothing else branches to it:
// the TOC reset stands in its place, and translating the reload too would undo the reset.
bool replaced_toc_reload(const LiftImage *img, const LiftPlan *plan, size_t k) {
    const LiftInsn &i = plan->body[k];
    return i.word == 0xE8410028u && k > 0 && plan->body[k - 1].addr + 4 == i.addr &&
           resets_toc(img, plan->body[k - 1]) &&
           !std::binary_search(plan->labels.begin(), plan->labels.end(), i.addr);
}

bool is_cr_field(size_t s) {
    return s >= LIFT_SLOT_CR && s < LIFT_SLOT_CR + 8;
}

// Where CR field f sits in the word.
unsigned cr_shift(size_t f) {
    return static_cast<unsigned>(28 - 4 * f);
}

// The statement that takes CR field f out of the word named by word into its local.
std::string cr_take(size_t f, const char *word) {
    return f == 7 ? fmt("crf[7] = %s & 0xFu;", word) : fmt("crf[%zu] = %s >> %u & 0xFu;", f, word, cr_shift(f));
}

// A slot's field, the same in the locals and in the context (not for the CR fields).
std::string slot_field(size_t s) {
    if (s < 32) return fmt("gpr[%zu]", s);
    if (s < 64) return fmt("fpr[%zu]", s - 32);
    switch (s) {
    case LIFT_SLOT_XER: return "xer";
    case LIFT_SLOT_LR: return "lr";
    case LIFT_SLOT_CTR: return "ctr";
    default: return "fpscr";
    }
}

// One statement storing the CR fields of d into the context's word, which keeps the other fields.
std::string cr_write_back(const LiftSlots &d) {
    LiftSlots fields;
    uint32_t keep = 0xFFFFFFFFu;
    for (size_t f = 0; f < 8; f++)
        if (d.test(LIFT_SLOT_CR + f)) {
            fields.set(LIFT_SLOT_CR + f);
            keep &= ~(0xFu << cr_shift(f));
        }
    std::string word = lift_cr_compose(fields);
    return keep == 0 ? "ctx->cr = " + word + ";" : fmt("ctx->cr = (ctx->cr & 0x%08Xu) | %s;", keep, word.c_str());
}

// The statement copying slot s between the locals `r` and the context `ctx`. FPRs are copied as
// doubles, as the arithmetic reads and writes them, so that the host compiler keeps them in
// floating-point registers; a double move copies every bit pattern as it is.
std::string copy_slot(bool to_context, size_t s) {
    if (is_cr_field(s)) return to_context ? cr_write_back(LiftSlots().set(s)) : cr_take(s - LIFT_SLOT_CR, "ctx->cr");
    if (s >= LIFT_SLOT_FPR && s < LIFT_SLOT_FPR + 32) {
        size_t f = s - LIFT_SLOT_FPR;
        return to_context ? fmt("ppu_fpr_set_dbl(ctx, %zu, ppu_fpr_dbl(&r, %zu));", f, f)
                          : fmt("ppu_fpr_set_dbl(&r, %zu, ppu_fpr_dbl(ctx, %zu));", f, f);
    }
    std::string f = slot_field(s);
    return to_context ? fmt("ctx->%s = r.%s;", f.c_str(), f.c_str()) : fmt("r.%s = ctx->%s;", f.c_str(), f.c_str());
}

LiftSlots slot_set(std::initializer_list<size_t> slots) {
    LiftSlots s;
    for (size_t x : slots) s.set(x);
    return s;
}

// Stored into the context at every write, not only where the context must be current: the stack
// pointer and the link register, which the memory helpers' reports read (stack dumps, the caller of
// a spinning load) from the context of the running thread.
const LiftSlots WRITE_THROUGH = slot_set({1, LIFT_SLOT_LR});
const LiftSlots CTR_SLOT = slot_set({LIFT_SLOT_CTR});

// One function's code. The guest registers live in `r`, a local register file the host compiler
// keeps in host registers; `ctx` is current only where the contract needs it: before every call out
// of the function and every exit, at traps, and around the operations that need the context itself.
// A forward walk of the flow graph tracks the dirty slots (those whose local may be newer than the
// context) so that only they are written back; after a call every slot is reloaded (the host
// compiler drops the reloads nobody reads).
struct Emitter {
    const LiftImage *img;
    const LiftFunction &fn;
    const LiftPlan *plan;
    std::vector<LiftSlots> dirty;  // before each body instruction
    std::string *out;
    bool regs = false;             // the locals are used

    bool saved(size_t s) const { return s >= 14 && s < 32 && (plan->saved_gprs & (1u << s)) != 0; }

    int index_of(uint32_t addr) const {
        auto it = std::lower_bound(plan->body.begin(), plan->body.end(), addr,
                                   [](const LiftInsn &i, uint32_t a) { return i.addr < a; });
        return it != plan->body.end() && it->addr == addr ? static_cast<int>(it - plan->body.begin()) : -1;
    }

    // The dirty slots after instruction k on its fall-through path, and the branches inside the
    // function with the slots dirty there.
    LiftSlots step(size_t k, const LiftSlots &in, std::vector<std::pair<uint32_t, LiftSlots>> *branches) const {
        const LiftInsn &i = plan->body[k];
        if (replaced_toc_reload(img, plan, k)) return in;
        LiftSlots ctr = in | (i.writes & CTR_SLOT);  // after the branch test
        switch (i.flow) {
        case LIFT_FLOW_NONE:
            if (i.access == LIFT_ACCESS_LOCAL) return in | (i.writes & ~WRITE_THROUGH);
            if (i.access == LIFT_ACCESS_CONTEXT) return in & ~(i.reads | i.writes);
            return LiftSlots();
        case LIFT_FLOW_TRAP: return in;
        case LIFT_FLOW_SC: return LiftSlots();
        case LIFT_FLOW_B:
        case LIFT_FLOW_BC: {
            int t = lift_image_function_at(img, i.target);
            if (i.lk) {
                if (t < 0) return in;
                LiftSlots after = is_always(i.bo) ? LiftSlots() : ctr;
                if (img->functions[t].is_import) after.set(2);
                return after;
            }
            if (t < 0 || i.target == fn.entry) branches->push_back({i.target, ctr});
            return ctr;
        }
        case LIFT_FLOW_BCLR: return ctr;
        case LIFT_FLOW_BCCTR: {
            if (i.lk) return (is_always(i.bo) ? LiftSlots() : in) | slot_set({2});
            for (const LiftJumpTable &jt : plan->tables)
                if (jt.bctr_addr == i.addr)
                    for (uint32_t t : jt.targets) branches->push_back({t, in});
            return in;
        }
        }
        return in;
    }

    void analyse() {
        dirty.assign(plan->body.size(), LiftSlots());
        std::vector<std::pair<uint32_t, LiftSlots>> branches;
        for (bool changed = true; changed;) {
            changed = false;
            auto join = [&](int k, const LiftSlots &s) {
                if (k < 0 || (dirty[k] | s) == dirty[k]) return;
                dirty[k] |= s;
                changed = true;
            };
            for (size_t k = 0; k < plan->body.size(); k++) {
                branches.clear();
                LiftSlots after = step(k, dirty[k], &branches);
                for (auto &b : branches) join(index_of(b.first), b.second);
                const LiftInsn &i = plan->body[k];
                if (falls_through(i) && k + 1 < plan->body.size() && plan->body[k + 1].addr == i.addr + 4)
                    join(static_cast<int>(k + 1), after);
            }
        }
    }

    // Stores the dirty slots into the context; at an exit the callee-saved registers the function
    // saves get their entry values instead.
    std::string write_back(const LiftSlots &d, const char *indent, bool exit) {
        std::string s;
        bool cr_done = false;  // one statement composes every changed field
        for (size_t x = 0; x < LIFT_SLOTS; x++) {
            if (!d.test(x) || (exit && saved(x))) continue;
            regs = true;
            if (is_cr_field(x)) {
                if (!cr_done) s += indent + cr_write_back(d) + "\n";
                cr_done = true;
                continue;
            }
            s += indent + copy_slot(true, x) + "\n";
        }
        if (exit)
            for (uint32_t x = 14; x < 32; x++)
                if (saved(x)) s += fmt("%sctx->gpr[%u] = saved_r%u;\n", indent, x, x);
        return s;
    }

    std::string reload(const char *indent) {
        regs = true;
        return fmt("%slifted_regs_load(r, crf, ctx);\n", indent);
    }

    std::string tail_call(const LiftSlots &d, uint32_t target, const char *indent) {
        return write_back(d, indent, true) +
               fmt("%sg_host_thread.pending_call = %s;\n%sreturn;\n", indent, fn_name(target).c_str(), indent);
    }

    // The call of a lifted function (or the indirect call) and what follows it: the drain, the
    // reload, and the TOC reset after an import stub or a bctrl.
    std::string call(const std::string &callee, const LiftSlots &d, bool toc, const char *ind) {
        std::string s = write_back(d, ind, false);
        s += fmt("%s%s(ctx);\n%sppu_drain_pending(ctx);\n", ind, callee.c_str(), ind);
        s += reload(ind);
        if (toc) s += fmt("%sr.gpr[2] = LIFTED_TOC;\n", ind);
        return s;
    }

    std::string link(const LiftInsn &i) {
        regs = true;
        return fmt("    r.lr = ctx->lr = 0x%08Xull;", i.addr + 4) + comment(i) + "\n";
    }

    void insn(size_t k) {
        const LiftInsn &i = plan->body[k];
        const LiftSlots &d = dirty[k];
        std::string &o = *out;
        regs = true;  // every instruction but the bare returns and tail calls names the locals
        std::string cond = fmt("ppu_op_bc_test(&r, %u, %u)", i.bo, i.bi);
        LiftSlots ctr = d | (i.writes & CTR_SLOT);
        bool always = is_always(i.bo);
        const char *ind = always ? "    " : "        ";
        if (i.flow != LIFT_FLOW_NONE && i.flow != LIFT_FLOW_TRAP) o += lift_branch_cr(&i, "    ");
        switch (i.flow) {
        case LIFT_FLOW_NONE:
            if (i.access == LIFT_ACCESS_LOCAL) {
                o += lift_local_statements(&i, "    ", comment(i));
                for (size_t x = 0; x < LIFT_SLOTS; x++)
                    if (i.writes.test(x) && WRITE_THROUGH.test(x)) {
                        std::string f = slot_field(x);
                        o += fmt("    ctx->%s = r.%s;\n", f.c_str(), f.c_str());
                    }
            } else if (i.access == LIFT_ACCESS_CONTEXT) {
                o += write_back(d & (i.reads | i.writes), "    ", false);
                o += "    " + lift_op_call(&i, "ctx") + ";" + comment(i) + "\n";
                for (size_t x = 0; x < LIFT_SLOTS; x++)
                    if (i.writes.test(x)) o += "    " + copy_slot(false, x) + "\n";
            } else {
                o += write_back(d, "    ", false);
                o += "    " + lift_op_call(&i, "ctx") + ";" + comment(i) + "\n" + reload("    ");
            }
            return;
        case LIFT_FLOW_TRAP:
            if (d.none()) {
                o += "    if (" + lift_op_call(&i, "&r") + ") __builtin_trap();" + comment(i) + "\n";
            } else {
                o += "    if (" + lift_op_call(&i, "&r") + ") {" + comment(i) + "\n" + write_back(d, "        ", false) +
                     "        __builtin_trap();\n    }\n";
            }
            return;
        case LIFT_FLOW_SC:
            o += write_back(d, "    ", false) + "    ppu_syscall(ctx);" + comment(i) + "\n" + reload("    ");
            return;
        case LIFT_FLOW_B:
        case LIFT_FLOW_BC: {
            int t = lift_image_function_at(img, i.target);
            if (i.lk) {
                o += link(i);
                if (t < 0) return;  // bcl 20,31 to the next word: only the link register changes
                if (!always) o += "    if (" + cond + ") {\n";
                o += call(fn_name(i.target), ctr, img->functions[t].is_import, ind);
                if (!always) o += "    }\n";
                return;
            }
            if (t >= 0 && i.target != fn.entry) {
                if (always) {
                    regs = !d.none();
                    o += "    // tail call" + comment(i) + "\n" + tail_call(d, i.target, "    ");
                } else {
                    o += "    if (" + cond + ") {" + comment(i) + "\n" + tail_call(ctr, i.target, "        ") +
                         "    }\n";
                }
                return;
            }
            if (always) {
                regs = false;
                o += fmt("    goto L_%08X;", i.target) + comment(i) + "\n";
            } else {
                o += "    if (" + cond + fmt(") goto L_%08X;", i.target) + comment(i) + "\n";
            }
            return;
        }
        case LIFT_FLOW_BCLR:
            if (always) {
                regs = false;
                o += "    // return" + comment(i) + "\n" + write_back(d, "    ", true) + "    return;\n";
            } else {
                o += "    if (" + cond + ") {" + comment(i) + "\n" + write_back(ctr, "        ", true) +
                     "        return;\n    }\n";
            }
            return;
        case LIFT_FLOW_BCCTR: {
            std::string ccond = fmt("ppu_op_bcctr_test(&r, %u, %u)", i.bo, i.bi);
            if (i.lk) {
                o += link(i);
                if (!always) o += "    if (" + ccond + ") {\n";
                o += call("ppu_indirect_call", d, true, ind);
                if (!always) o += "    }\n";
                return;
            }
            for (const LiftJumpTable &jt : plan->tables) {
                if (jt.bctr_addr != i.addr) continue;
                if (!always) o += "    if (" + ccond + ") {" + comment(i) + "\n";
                o += fmt("%sswitch (static_cast<uint32_t>(r.ctr)) {", ind) + (always ? comment(i) : "") + "\n";
                for (uint32_t target : jt.targets) o += fmt("%scase 0x%08Xu: goto L_%08X;\n", ind, target, target);
                std::string ind2 = std::string(ind) + "    ";
                o += fmt("%sdefault:\n", ind) + write_back(d, ind2.c_str(), false) +
                     fmt("%sppu_indirect_call(ctx);\n%sreturn;\n%s}\n", ind2.c_str(), ind2.c_str(), ind);
                if (!always) o += "    }\n";
                return;
            }
            // The planner proves every bctr's targets; one without a table is never reached.
            regs = false;
            o += "    __builtin_trap();" + comment(i) + "\n";
            return;
        }
        }
    }

    // The number of instructions from k on that share one NaN test: consecutive arithmetic that no
    // branch enters after the first (1 when k starts no run).
    size_t fp_run_length(size_t k) const {
        size_t m = k;
        while (m < plan->body.size() && lift_fp_run_member(&plan->body[m]) &&
               (m == k || (plan->body[m].addr == plan->body[m - 1].addr + 4 &&
                           !std::binary_search(plan->labels.begin(), plan->labels.end(), plan->body[m].addr))))
            m++;
        return m > k ? m - k : 1;
    }

    // The body; sets `regs` when the locals are used anywhere.
    void body() {
        analyse();
        std::string &o = *out;
        if (!plan->body.empty() && plan->body.front().addr != fn.entry) o += fmt("    goto L_%08X;\n", fn.entry);
        bool any_regs = false;
        size_t li = 0;
        std::vector<std::pair<uint32_t, LiftSlots>> branches;
        for (size_t k = 0; k < plan->body.size(); k++) {
            const LiftInsn &i = plan->body[k];
            while (li < plan->labels.size() && plan->labels[li] < i.addr) li++;
            if (li < plan->labels.size() && plan->labels[li] == i.addr) o += fmt("L_%08X:\n", i.addr);
            if (replaced_toc_reload(img, plan, k)) {
                o += "    // ld r2,40(r1): replaced by the TOC reset above\n";
                continue;
            }
            regs = false;
            size_t n = fp_run_length(k);
            if (n > 1) {
                o += lift_fp_run_statements(&plan->body[k], n, "    ");
                regs = true;
                k += n - 1;
            } else {
                insn(k);
            }
            const LiftInsn &last = plan->body[k];
            if (falls_through(last)) {
                uint32_t next = last.addr + 4;
                if (k + 1 >= plan->body.size() || plan->body[k + 1].addr != next) {
                    branches.clear();
                    LiftSlots after = step(k, dirty[k], &branches);
                    if (std::binary_search(plan->zero_stops.begin(), plan->zero_stops.end(), next)) {
                        o += write_back(after, "    ", false) +
                             fmt("    __builtin_trap();  // %08X: the word 0 is no instruction\n", next);
                    } else {
                        o += fmt("    // falls into %s\n", fn_name(next).c_str()) + tail_call(after, next, "    ");
                    }
                }
            }
            any_regs = any_regs || regs;
        }
        regs = any_regs;
    }
};

}  // namespace

void lift_emit_function(const LiftImage *img, size_t index, const LiftPlan *plan, std::string *out) {
    const LiftFunction &fn = img->functions[index];
    std::string name = fn_name(fn.entry);
    *out += fmt("// %s: %s\n", name.c_str(), fn.name.empty() ? "(no symbol)" : fn.name.c_str());
    if (fn.is_import) {
        *out += "void " + name + "(PpuContext *ctx) {\n";
        *out += fmt("    ppu_hle_dispatch(0x%08Xu, ctx);\n}\n\n", nid_from_name(fn.name.c_str()));
        return;
    }
    std::string body;
    Emitter e{img, fn, plan, {}, &body};
    e.body();
    std::string head;
    for (uint32_t r = 14; r < 32; r++)
        if (plan->saved_gprs & (1u << r)) head += fmt("    const uint64_t saved_r%u = ctx->gpr[%u];\n", r, r);
    if (e.regs) head += "    PpuContext r;\n    uint32_t crf[8];\n    lifted_regs_load(r, crf, ctx);\n";
    // A body of bare returns and tail calls never names the context.
    bool uses_ctx = !head.empty() || body.find("ctx") != std::string::npos;
    *out += "void " + name + (uses_ctx ? "(PpuContext *ctx) {\n" : "(PpuContext *) {\n") + head + body + "}\n\n";
}

namespace {

// The generated file's copy of the slots into a function's locals: one statement per slot, so the
// host compiler can keep each in a register and drop the copies nobody reads.
std::string regs_load_definition() {
    std::string s = "[[gnu::always_inline]] inline void lifted_regs_load(PpuContext &r, uint32_t (&crf)[8], "
                    "const PpuContext *ctx) {\n";
    for (size_t x = 0; x < LIFT_SLOTS; x++) s += "    " + copy_slot(false, x) + "\n";
    return s + "}\n\n";
}

}  // namespace

std::string lift_cr_compose(const LiftSlots &fields) {
    std::string e;
    for (size_t f = 0; f < 8; f++) {
        if (!fields.test(LIFT_SLOT_CR + f)) continue;
        if (!e.empty()) e += " | ";
        e += f == 7 ? "crf[7]" : fmt("crf[%zu] << %u", f, cr_shift(f));
    }
    return e.empty() ? "0u" : e;
}

namespace {

LiftSlots cr_fields(const LiftSlots &s) {
    LiftSlots f;
    for (size_t x = LIFT_SLOT_CR; x < LIFT_SLOT_CR + 8; x++) f[x] = s[x];
    return f;
}

}  // namespace

std::string lift_local_statements(const LiftInsn *insn, const char *indent, const std::string &note) {
    LiftSlots in = cr_fields(insn->reads), out = cr_fields(insn->writes);
    std::string s;
    if ((in | out).any()) s += fmt("%sr.cr = %s;\n", indent, lift_cr_compose(in).c_str());
    s += indent + lift_op_call(insn, "&r") + ";" + note + "\n";
    for (size_t f = 0; f < 8; f++)
        if (out.test(LIFT_SLOT_CR + f)) s += indent + cr_take(f, "r.cr") + "\n";
    return s;
}

std::string lift_branch_cr(const LiftInsn *insn, const char *indent) {
    LiftSlots in = cr_fields(insn->reads);
    return in.any() ? fmt("%sr.cr = %s;\n", indent, lift_cr_compose(in).c_str()) : std::string();
}

bool lift_fp_run_member(const LiftInsn *insn) {
    static const char *const FORMS[] = {"fadd",  "fsub",  "fmul",  "fdiv",  "fadds",  "fsubs",  "fmuls",  "fdivs",
                                        "fmadd", "fmsub", "fnmadd", "fnmsub", "fmadds", "fmsubs", "fnmadds", "fnmsubs"};
    if (insn->flow != LIFT_FLOW_NONE || insn->access != LIFT_ACCESS_LOCAL) return false;
    for (const char *f : FORMS)
        if (std::strcmp(insn->name, f) == 0) return true;
    return false;
}

std::string lift_fp_run_statements(const LiftInsn *insns, size_t n, const char *indent) {
    const std::string in1 = indent, in2 = in1 + "    ", in3 = in2 + "    ";
    std::vector<uint32_t> written;  // each target register once, in the order of first writes
    for (size_t k = 0; k < n; k++) {
        uint32_t d = static_cast<uint32_t>(insns[k].ops[0]);
        if (std::find(written.begin(), written.end(), d) == written.end()) written.push_back(d);
    }
    std::string s = fmt("%s{  // %08X..%08X: one NaN test for the run\n", indent, insns[0].addr, insns[n - 1].addr);
    s += in2 + "const double";
    for (size_t w = 0; w < written.size(); w++)
        s += fmt("%s run_f%u = ppu_fpr_dbl(&r, %u)", w == 0 ? "" : ",", written[w], written[w]);
    s += ";\n";
    const std::string op_prefix = "ppu_op_";
    for (size_t k = 0; k < n; k++)
        s += in2 + "ppu_fp_run_" + lift_op_call(&insns[k], "&r").substr(op_prefix.size()) + ";" + comment(insns[k]) +
             "\n";
    std::string test;
    for (size_t w = 0; w < written.size(); w += 2) {
        uint32_t y = w + 1 < written.size() ? written[w + 1] : written[w];
        test += fmt("%sppu_fp_run_nan(&r, %u, %u)", w == 0 ? "" : " | ", written[w], y);
    }
    s += in2 + "if (__builtin_expect(" + test + ", 0)) {\n";
    for (uint32_t w : written) s += fmt("%sppu_fpr_set_dbl(&r, %u, run_f%u);\n", in3.c_str(), w, w);
    for (size_t k = 0; k < n; k++) s += lift_local_statements(&insns[k], in3.c_str(), comment(insns[k]));
    return s + in2 + "}\n" + in1 + "}\n";
}

bool lift_emit_program(const LiftImage *img, const std::string &source_name, std::string *out,
                       LiftStats *stats, std::string *err) {
    *stats = LiftStats{};
    std::string bodies;
    for (size_t i = 0; i < img->functions.size(); i++) {
        const LiftFunction &fn = img->functions[i];
        if (fn.is_import && fn.name.empty()) {
            *err = fmt("ppu-lift: import stub at 0x%08X has no symbol name (its NID is the name's)\n", fn.entry);
            return false;
        }
        LiftPlan plan;
        if (!lift_plan_function(img, i, &plan, err)) return false;
        lift_emit_function(img, i, &plan, &bodies);
        stats->functions++;
        if (fn.is_import) stats->imports++;
        stats->instructions += static_cast<uint32_t>(plan.body.size());
        stats->skipped_words += plan.skipped_words;
        stats->jump_tables += static_cast<uint32_t>(plan.tables.size());
    }

    std::string &o = *out;
    o.clear();
    o += "// Lifted by ppu-lift from " + source_name + ". Generated code: do not edit.\n";
    o += "#include \"runtime/ppu/ppu_ops.h\"\n";
    o += "#include \"runtime/ppu/ppu_func_table.h\"\n";
    o += "#include \"runtime/syscall/ppu_syscall.h\"\n";
    o += "#include \"runtime/hle/hle.h\"\n";
    o += "#include \"runtime/memory/vm.h\"\n\n";
    o += "namespace {\n\n";
    o += fmt("constexpr uint64_t LIFTED_TOC = 0x%llXull;\n\n", static_cast<unsigned long long>(img->toc));
    o += regs_load_definition();
    for (const LiftFunction &fn : img->functions) o += "void " + fn_name(fn.entry) + "(PpuContext *ctx);\n";
    o += "\n" + bodies;
    o += "}  // namespace\n\n";
    o += "extern \"C\" const GeneratedFunctionRow ppu_generated_functions[] = {\n";
    for (const LiftFunction &fn : img->functions) {
        std::string name = fn_name(fn.entry);
        o += fmt("    {0x%08Xu, reinterpret_cast<uint64_t>(&%s), reinterpret_cast<uint64_t>(\"%s\")},\n",
                 fn.entry, name.c_str(), name.c_str());
    }
    o += "    {0, 0, 0},\n};\n";
    o += fmt("extern \"C\" const uint64_t ppu_generated_function_count = %zu;\n", img->functions.size());
    return true;
}
