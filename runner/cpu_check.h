// The processor check's texts and its choice of language. Header-only so that it is compiled with
// the flags of the file that includes it: the runner's entry file builds for the x86-64 baseline,
// because the check must run (and speak) on a processor that lacks what the rest of the runner
// needs.
#pragma once

#include <cstdlib>
#include <initializer_list>

enum CpuMissing {
    CPU_MISSING_NONE = 0,
    CPU_MISSING_SSE41 = 1,
    CPU_MISSING_AVX2 = 2,
};

struct CpuCheckTexts {
    const char *console;  // the standard-error line
    const char *caption;  // the message box
    const char *text;
};

// The user's interface language is Spanish: the first non-empty of LC_ALL, LC_MESSAGES and LANG
// begins with "es" (the order in which the C library itself looks them up).
inline bool cpu_check_locale_is_spanish() {
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char *v = std::getenv(name);
        if (v == nullptr || v[0] == '\0') continue;
        return v[0] == 'e' && v[1] == 's';
    }
    return false;
}

inline CpuCheckTexts cpu_check_texts(CpuMissing missing, bool spanish) {
    CpuCheckTexts t;
    t.caption = "Quorlin: Videzo Vandrels";
    if (missing == CPU_MISSING_SSE41) {
        t.console = "This build requires SSE4.1. Rebuild with -DPORT_SPU_SSE41=OFF for this CPU.\n";
        t.text = spanish ? "Este procesador no soporta instrucciones SSE4.1, necesarias para ejecutar Quorlin: "
                           "Videzo Vandrels."
                         : "This CPU does not support SSE4.1 instructions, which are required to run Quorlin: "
                           "Videzo Vandrels.";
    } else {
        t.console = "This build requires AVX2. Rebuild with -DPORT_SPU_AVX2=OFF for this CPU.\n";
        t.text = spanish ? "Este procesador (o el sistema operativo) no soporta AVX2, necesario para ejecutar "
                           "Quorlin: Videzo Vandrels."
                         : "This CPU (or OS configuration) does not support AVX2, which is required to run "
                           "Quorlin: Videzo Vandrels.";
    }
    return t;
}

// From CPUID leaf 1 ECX and leaf 7 (sub-leaf 0) EBX: SSE4.1 is ECX bit 19; AVX2 needs EBX bit 5
// and both OSXSAVE (ECX bit 27) and AVX (ECX bit 28). Lifted code and the PPU semantics also use
// FMA (ECX bit 12), which every processor of either vendor with AVX2 has; it is part of the AVX2
// test, with its messages, so that no processor that passes can meet an instruction it lacks.
inline CpuMissing cpu_check_features(unsigned leaf1_ecx, unsigned leaf7_ebx) {
    if ((leaf1_ecx & (1u << 19)) == 0) return CPU_MISSING_SSE41;
    bool avx2 = (leaf7_ebx & (1u << 5)) != 0 && (leaf1_ecx & (1u << 27)) != 0 && (leaf1_ecx & (1u << 28)) != 0 &&
                (leaf1_ecx & (1u << 12)) != 0;
    return avx2 ? CPU_MISSING_NONE : CPU_MISSING_AVX2;
}
