/* The functions that vx_image.h declares, as firmware imports: the runner dispatches each call by the
 * NID of its name. */
#include "vx_sdk.h"
#include "vx_image.h"

/* Declares the image decoder and encoder imports, with a macro for the six calls whose shape the
   PNG, JPEG and GIF decoders share. It pastes Lib into each name, so PngDec with Create yields
   cellPngDecCreate, and Src sets only the source type of Open. Create and Open hand back the main
   and sub handles through pointers, and later calls take them by value. DecodeData stays outside
   the macro because the PNG form has an extra bytes_per_line parameter. */
#define VX_IMAGE_DECODER_IMPORTS(Lib, Src)                                                           \
    VX_IMPORT(int32_t, cell##Lib##Create, (uint32_t *main, const void *param, uint32_t *info))         \
    VX_IMPORT(int32_t, cell##Lib##Destroy, (uint32_t main))                                            \
    VX_IMPORT(int32_t, cell##Lib##Open, (uint32_t main, uint32_t *sub, const Src *src, uint32_t *info))\
    VX_IMPORT(int32_t, cell##Lib##ReadHeader, (uint32_t main, uint32_t sub, uint32_t *header))         \
    VX_IMPORT(int32_t, cell##Lib##SetParameter, (uint32_t main, uint32_t sub, const uint32_t *in, void *out)) \
    VX_IMPORT(int32_t, cell##Lib##Close, (uint32_t main, uint32_t sub))

/* GIF reuses vx_jpg_src as its source type, so a change to that struct reaches both the JPEG and
   the GIF Open call. */
VX_IMAGE_DECODER_IMPORTS(PngDec, vx_png_src)
VX_IMAGE_DECODER_IMPORTS(JpgDec, vx_jpg_src)
VX_IMAGE_DECODER_IMPORTS(GifDec, vx_jpg_src)
VX_IMPORT(int32_t, cellPngDecDecodeData, (uint32_t main, uint32_t sub, void *dst, const uint64_t *bytes_per_line, uint32_t *status))
VX_IMPORT(int32_t, cellJpgDecDecodeData, (uint32_t main, uint32_t sub, void *dst, uint32_t *status))
VX_IMPORT(int32_t, cellGifDecDecodeData, (uint32_t main, uint32_t sub, void *dst, uint32_t *status))
VX_IMPORT(int32_t, cellJpgEncQueryAttr, (const void *config, uint32_t *attr))
VX_IMPORT(int32_t, cellJpgEncCreate, (const uint32_t *config, uint32_t *handle))
VX_IMPORT(int32_t, cellJpgEncDestroy, (uint32_t handle))
VX_IMPORT(int32_t, cellJpgEncEncode, (uint32_t handle, const void *picture, uint32_t *result))
VX_IMPORT(int32_t, cellJpgEncReset, (uint32_t handle))
VX_IMPORT(int32_t, cellPngEncQueryAttr, (const void *config, uint32_t *attr))
VX_IMPORT(int32_t, cellPngEncCreate, (const uint32_t *config, uint32_t *handle))
VX_IMPORT(int32_t, cellPngEncDestroy, (uint32_t handle))
VX_IMPORT(int32_t, cellPngEncEncode, (uint32_t handle, const void *picture, uint32_t *result))
VX_IMPORT(int32_t, cellPngEncReset, (uint32_t handle))
