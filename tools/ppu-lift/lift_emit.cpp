// Planner and emitter: which instructions of a function run (a walk from its entry along every
// branch, never into another function's entry), and the C++ that stands for them.
//
// Control flow in the output, per guest instruction:
//   bl to a function entry      ctx->lr = next; func_X(ctx); drain   (+ r2 := TOC after an import stub)
//   bcl 20,31 to the next word  ctx->lr = next                       (the "where am I" idiom)
//   b / bc inside the function  goto L_target, conditions through ppu_op_bc_test
//   b / bc to another entry     pending_call = func_X; return        (tail call)
//   blr / bclr                  host return
//   bctrl                       ctx->lr = next; ppu_indirect_call; drain; r2 := TOC
//   bctr                        a switch over the proven targets inside the function; the default
//                               (another function's entry) ppu_indirect_call and return, without
//                               this function's epilogue
//   sc                          ppu_syscall
// Returns and tail calls first write back the callee-saved registers (r14..r31) the function saves,
// from host locals taken at entry. Falling through into another function's entry is a tail call;
// falling into a zero word (the traceback table after a call that does not return) traps.
#include "tools/ppu-lift/ppu_lift.h"

#include "runtime/hle/hle.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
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

// ---- Emission helpers ------------------------------------------------------------------------------

std::string fn_name(uint32_t entry) {
    return fmt("func_%08X", entry);
}

std::string write_back(const LiftPlan *plan, const char *indent) {
    std::string s;
    for (uint32_t r = 14; r < 32; r++)
        if (plan->saved_gprs & (1u << r)) s += fmt("%sctx->gpr[%u] = saved_r%u;\n", indent, r, r);
    return s;
}

std::string tail_call(const LiftPlan *plan, uint32_t target, const char *indent) {
    return write_back(plan, indent) +
           fmt("%sg_host_thread.pending_call = %s;\n%sreturn;\n", indent, fn_name(target).c_str(), indent);
}

std::string comment(const LiftInsn &i) {
    return fmt("  // %08X: %08X", i.addr, i.word);
}

void emit_insn(const LiftImage *img, const LiftFunction &fn, const LiftPlan *plan, const LiftInsn &i,
               std::string *out) {
    std::string cond = fmt("ppu_op_bc_test(ctx, %u, %u)", i.bo, i.bi);
    uint32_t next = i.addr + 4;
    switch (i.flow) {
    case LIFT_FLOW_NONE:
        *out += "    " + lift_op_call(&i) + ";" + comment(i) + "\n";
        return;
    case LIFT_FLOW_TRAP:
        *out += "    if (" + lift_op_call(&i) + ") __builtin_trap();" + comment(i) + "\n";
        return;
    case LIFT_FLOW_SC:
        *out += "    ppu_syscall(ctx);" + comment(i) + "\n";
        return;
    case LIFT_FLOW_B:
    case LIFT_FLOW_BC: {
        bool always = is_always(i.bo);
        int t = lift_image_function_at(img, i.target);
        if (i.lk) {
            *out += fmt("    ctx->lr = 0x%08Xull;", next) + comment(i) + "\n";
            if (t < 0) return;  // bcl 20,31 to the next word: only the link register changes
            const char *ind = always ? "    " : "        ";
            if (!always) *out += "    if (" + cond + ") {\n";
            *out += fmt("%s%s(ctx);\n%sppu_drain_pending(ctx);\n", ind, fn_name(i.target).c_str(), ind);
            if (img->functions[t].is_import) *out += fmt("%sctx->gpr[2] = LIFTED_TOC;\n", ind);
            if (!always) *out += "    }\n";
            return;
        }
        if (t >= 0 && i.target != fn.entry) {
            if (always) {
                *out += "    // tail call" + comment(i) + "\n" + tail_call(plan, i.target, "    ");
            } else {
                *out += "    if (" + cond + ") {" + comment(i) + "\n" + tail_call(plan, i.target, "        ") +
                        "    }\n";
            }
            return;
        }
        if (always)
            *out += fmt("    goto L_%08X;", i.target) + comment(i) + "\n";
        else
            *out += "    if (" + cond + fmt(") goto L_%08X;", i.target) + comment(i) + "\n";
        return;
    }
    case LIFT_FLOW_BCLR:
        if (is_always(i.bo)) {
            *out += "    // return" + comment(i) + "\n" + write_back(plan, "    ") + "    return;\n";
        } else {
            *out += "    if (" + cond + ") {" + comment(i) + "\n" + write_back(plan, "        ") +
                    "        return;\n    }\n";
        }
        return;
    case LIFT_FLOW_BCCTR: {
        std::string ccond = fmt("ppu_op_bcctr_test(ctx, %u, %u)", i.bo, i.bi);
        bool always = is_always(i.bo);
        if (i.lk) {
            *out += fmt("    ctx->lr = 0x%08Xull;", next) + comment(i) + "\n";
            const char *ind = always ? "    " : "        ";
            if (!always) *out += "    if (" + ccond + ") {\n";
            *out += fmt("%sppu_indirect_call(ctx);\n%sppu_drain_pending(ctx);\n%sctx->gpr[2] = LIFTED_TOC;\n",
                        ind, ind, ind);
            if (!always) *out += "    }\n";
            return;
        }
        for (const LiftJumpTable &jt : plan->tables) {
            if (jt.bctr_addr != i.addr) continue;
            const char *ind = always ? "    " : "        ";
            if (!always) *out += "    if (" + ccond + ") {" + comment(i) + "\n";
            *out += fmt("%sswitch (static_cast<uint32_t>(ctx->ctr)) {", ind) + (always ? comment(i) : "") + "\n";
            for (uint32_t target : jt.targets) *out += fmt("%scase 0x%08Xu: goto L_%08X;\n", ind, target, target);
            *out += fmt("%sdefault:\n%s    ppu_indirect_call(ctx);\n%s    return;\n%s}\n", ind, ind, ind, ind);
            if (!always) *out += "    }\n";
            return;
        }
        // The planner proves every bctr's targets; one without a table is never reached.
        *out += "    __builtin_trap();" + comment(i) + "\n";
        return;
    }
    }
}

void emit_body(const LiftImage *img, const LiftFunction &fn, const LiftPlan *plan, std::string *out);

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
    emit_body(img, fn, plan, &body);
    // A body of bare returns and tail calls never names the context.
    bool uses_ctx = body.find("ctx") != std::string::npos;
    *out += "void " + name + (uses_ctx ? "(PpuContext *ctx) {\n" : "(PpuContext *) {\n") + body + "}\n\n";
}

namespace {

// Calls after which the lifted code sets r2 to the TOC: bctrl, and calls of import stubs.
bool resets_toc(const LiftImage *img, const LiftInsn &c) {
    if (!c.lk) return false;
    if (c.flow == LIFT_FLOW_BCCTR) return true;
    if (c.flow != LIFT_FLOW_B && c.flow != LIFT_FLOW_BC) return false;
    int t = lift_image_function_at(img, c.target);
    return t >= 0 && img->functions[t].is_import;
}

void emit_body(const LiftImage *img, const LiftFunction &fn, const LiftPlan *plan, std::string *out) {
    for (uint32_t r = 14; r < 32; r++)
        if (plan->saved_gprs & (1u << r)) *out += fmt("    const uint64_t saved_r%u = ctx->gpr[%u];\n", r, r);
    if (!plan->body.empty() && plan->body.front().addr != fn.entry) *out += fmt("    goto L_%08X;\n", fn.entry);

    size_t li = 0;
    for (size_t k = 0; k < plan->body.size(); k++) {
        const LiftInsn &i = plan->body[k];
        while (li < plan->labels.size() && plan->labels[li] < i.addr) li++;
        bool labelled = li < plan->labels.size() && plan->labels[li] == i.addr;
        if (labelled) *out += fmt("L_%08X:\n", i.addr);
        // The TOC reset after a bctrl or an import call stands in place of the guest's reload of r2
        // from 40(r1): translating that reload too would undo it.
        if (!labelled && i.word == 0xE8410028u && k > 0 && plan->body[k - 1].addr + 4 == i.addr &&
            resets_toc(img, plan->body[k - 1])) {
            *out += "    // ld r2,40(r1): replaced by the TOC reset above\n";
            continue;
        }
        emit_insn(img, fn, plan, i, out);
        if (!falls_through(i)) continue;
        uint32_t next = i.addr + 4;
        if (k + 1 < plan->body.size() && plan->body[k + 1].addr == next) continue;
        if (std::binary_search(plan->zero_stops.begin(), plan->zero_stops.end(), next)) {
            *out += fmt("    __builtin_trap();  // %08X: the word 0 is no instruction\n", next);
        } else {
            *out += fmt("    // falls into %s\n", fn_name(next).c_str()) + tail_call(plan, next, "    ");
        }
    }
}

}  // namespace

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
