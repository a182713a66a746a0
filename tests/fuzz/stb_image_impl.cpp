// stb_image's implementation, built from Debian's header (the snapshot libstb holds) into the programs
// that check the image decoders under the sanitizers: there the sanitizers and the fuzzer's coverage
// see inside it, where libstb's own build would hide a write past a table. Everything else links
// libstb.
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>
