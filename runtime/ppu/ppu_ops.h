// The semantics of every PowerPC instruction lifted code computes, as inline operations named
// ppu_op_<mnemonic> (record forms end in _rc), taking the context and the instruction's fields in
// assembler order. Our lifter emits one call per guest instruction; the game's generated sources
// compute the same rules inline and call the named helpers these headers also declare.
#pragma once

#include "runtime/ppu/ppu_ops_int.h"
#include "runtime/ppu/ppu_ops_fp.h"
#include "runtime/ppu/ppu_ops_vmx.h"
