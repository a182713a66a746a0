// ppu-lift <in.elf> -o <out.cpp> [-v]
//
// Writes the lifted C++ of the executable. Exit 0 on success; 1 when the input cannot be lifted
// (the message names the address and word); 2 on a usage error. The output is written to a
// temporary file first and renamed, so a failed run never leaves a stale or partial file behind.
// An output that is a symlink stays one (the file it names is replaced), and one that is a device
// or a FIFO is written through: "-o /dev/null" checks that a program lifts and leaves /dev/null be.
#include "platform/platform_file.h"
#include "tools/ppu-lift/ppu_lift.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int usage() {
    std::fprintf(stderr, "usage: ppu-lift <in.elf> -o <out.cpp> [-v]\n");
    return 2;
}

const char *base_name(const std::string &path) {
    size_t slash = path.find_last_of("/\\");
    return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

}  // namespace

int main(int argc, char **argv) {
    std::string in, out;
    bool verbose = false;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc)
            out = argv[++i];
        else if (std::strcmp(argv[i], "-v") == 0)
            verbose = true;
        else if (argv[i][0] != '-' && in.empty())
            in = argv[i];
        else
            return usage();
    }
    if (in.empty() || out.empty()) return usage();

    LiftImage img;
    std::string err;
    if (!lift_image_load(in, &img, &err)) {
        std::fprintf(stderr, "ppu-lift: %s\n", err.c_str());
        return 1;
    }
    std::string text;
    LiftStats stats;
    if (!lift_emit_program(&img, base_name(in), &text, &stats, &err)) {
        std::fputs(err.c_str(), stderr);
        return 1;
    }
    if (verbose) {
        for (size_t i = 0; i < img.functions.size(); i++) {
            LiftPlan plan;
            if (!lift_plan_function(&img, i, &plan, &err) || plan.skipped_words == 0) continue;
            std::fprintf(stderr, "ppu-lift: func_%08X (%s): %u unreachable words skipped\n",
                         img.functions[i].entry, img.functions[i].name.c_str(), plan.skipped_words);
        }
    }
    std::fprintf(stderr,
                 "ppu-lift: %s: %u functions (%u import stubs), %u instructions, %u jump tables, "
                 "%u unreachable words skipped\n",
                 base_name(in), stats.functions, stats.imports, stats.instructions, stats.jump_tables,
                 stats.skipped_words);

    if (!platform_file_replace_atomic(out, text.data(), text.size())) {
        std::fprintf(stderr, "ppu-lift: cannot write %s: %s\n", out.c_str(), std::strerror(errno));
        return 1;
    }
    return 0;
}
