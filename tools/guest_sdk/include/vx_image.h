/* The image codec libraries for guest programs that test them: cellPngDec, cellJpgDec, cellGifDec,
 * cellJpgEnc and cellPngEnc, as imports (defined once in src/vx_image_imports.c, which such a
 * program lists among its sources). Records are laid out as the firmware reads them. Guest only. */
#ifndef VX_IMAGE_H
#define VX_IMAGE_H

#if defined(VX_NATIVE)
#error "vx_image.h is for guest programs only"
#endif

#include "vx_types.h"

/* cellPngDec's source record. */
typedef struct vx_png_src {
    uint32_t select; /* 0 file, 1 buffer */
    vx_addr name;
    uint64_t file_offset;
    uint32_t file_size;
    vx_addr stream;
    uint32_t stream_size;
    uint32_t spu_enable;
} vx_png_src;

/* cellJpgDec's and cellGifDec's source record: the file name inline. */
typedef struct vx_jpg_src {
    uint32_t select;
    char name[1028];
    uint64_t file_offset;
    uint32_t file_size;
    uint32_t pad;
    uint64_t stream;
    uint32_t stream_size;
    uint32_t spu_enable;
} vx_jpg_src;

#define VX_IMAGE_DECODER(Lib, Src)                                                                   \
    int32_t cell##Lib##Create(uint32_t *main, const void *param, uint32_t *info);                      \
    int32_t cell##Lib##Destroy(uint32_t main);                                                         \
    int32_t cell##Lib##Open(uint32_t main, uint32_t *sub, const Src *src, uint32_t *info);             \
    int32_t cell##Lib##ReadHeader(uint32_t main, uint32_t sub, uint32_t *header);                      \
    int32_t cell##Lib##SetParameter(uint32_t main, uint32_t sub, const uint32_t *in, void *out);       \
    int32_t cell##Lib##Close(uint32_t main, uint32_t sub);

VX_IMAGE_DECODER(PngDec, vx_png_src)
VX_IMAGE_DECODER(JpgDec, vx_jpg_src)
VX_IMAGE_DECODER(GifDec, vx_jpg_src)
int32_t cellPngDecDecodeData(uint32_t main, uint32_t sub, void *dst, const uint64_t *bytes_per_line, uint32_t *status);
int32_t cellJpgDecDecodeData(uint32_t main, uint32_t sub, void *dst, uint32_t *status);
int32_t cellGifDecDecodeData(uint32_t main, uint32_t sub, void *dst, uint32_t *status);

int32_t cellJpgEncQueryAttr(const void *config, uint32_t *attr);
int32_t cellJpgEncCreate(const uint32_t *config, uint32_t *handle);
int32_t cellJpgEncDestroy(uint32_t handle);
int32_t cellJpgEncEncode(uint32_t handle, const void *picture, uint32_t *result);
int32_t cellJpgEncReset(uint32_t handle);
int32_t cellPngEncQueryAttr(const void *config, uint32_t *attr);
int32_t cellPngEncCreate(const uint32_t *config, uint32_t *handle);
int32_t cellPngEncDestroy(uint32_t handle);
int32_t cellPngEncEncode(uint32_t handle, const void *picture, uint32_t *result);
int32_t cellPngEncReset(uint32_t handle);

#endif
