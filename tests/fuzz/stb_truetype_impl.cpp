// stb_truetype's implementation, built from Debian's header (the snapshot libstb holds) into the
// programs that check cellFont's font checks under the sanitizers: there the sanitizers and the
// fuzzer's coverage see inside it, where libstb's own build would hide a read past the font.
// Everything else links libstb.
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb/stb_truetype.h>
