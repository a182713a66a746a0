// The table of a build without lifted sources: no rows. Weak, so the generated sources' table
// replaces it wherever they are linked in. In a file of its own: where the weak definition is
// visible, the compiler may fold the count to 0.
#include "runtime/ppu/ppu_context.h"

extern "C" __attribute__((weak)) const GeneratedFunctionRow ppu_generated_functions[] = {{0, 0, 0}};
extern "C" __attribute__((weak)) const uint64_t ppu_generated_function_count = 0;
