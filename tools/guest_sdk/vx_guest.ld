/* Guest programs: one image from 0x10000, code first, then data; everything stays below the main
 * stack window (0x0FE00000). The section names are part of the contract with the lifter: .text,
 * .vx_import (firmware import stubs), .opd (ELFv1 function descriptors), .got/.toc, .data, .bss and
 * .vx_desc (the console descriptors vx_package.py rewrites). */
OUTPUT_FORMAT("elf64-powerpc")
OUTPUT_ARCH(powerpc:common64)
ENTRY(_start)

SECTIONS
{
  . = 0x10000;
  .text : {
    *(.text.unlikely .text.*_unlikely .text.unlikely.*)
    *(.text.startup .text.startup.*)
    *(.text.hot .text.hot.*)
    *(.text .text.*)
    *(.sfpr .glink)
  }
  .vx_import : ALIGN(32) { KEEP(*(.vx_import)) }
  .rodata : ALIGN(16) { *(.rodata .rodata.*) }
  .rodata1 : { *(.rodata1) }

  /* Data starts on the next 64 KiB page: the text stays read-only. */
  . = ALIGN(0x10000);
  .opd : ALIGN(8) { KEEP(*(.opd)) }
  .data.rel.ro : { *(.data.rel.ro.local* .data.rel.ro .data.rel.ro.*) }
  .tdata : { *(.tdata .tdata.*) }
  .tbss : { *(.tbss .tbss.*) *(.tcommon) }
  .got : ALIGN(256) { *(.got .toc) }
  .toc : ALIGN(8) { *(.toc) }
  .data : ALIGN(16) { *(.data .data.*) *(.sdata .sdata.*) }
  .vx_desc : ALIGN(8) { KEEP(*(.vx_desc)) }
  .bss : ALIGN(16) {
    *(.sbss .sbss.*) *(.tocbss)
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(16);
  }
  _end = .;

  /DISCARD/ : { *(.eh_frame) *(.eh_frame_hdr) *(.note.GNU-stack) *(.gnu.attributes) *(.interp) }
}

ASSERT(_end <= 0x0FE00000, "guest program too large: it must end below 0x0FE00000")
