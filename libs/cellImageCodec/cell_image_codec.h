// The image codec libraries: the decoders cellGifDec, cellJpgDec and cellPngDec (one implementation
// driven by a table of what differs between them) and the encoders cellJpgEnc and cellPngEnc. The
// format work is stb_image's and stb_image_write's; these add the handles, the guest records, the
// colour-space choice and the byte order of the output.
//
// Threads: guest threads; each library has one lock, held through every call of it.
#pragma once

#include "libs/cellSysutil/sysutil_guest.h"

#include <cstdint>
#include <vector>

// Tests: every handle of the five libraries free again; the last stream an encoder made (its bytes
// reach no guest memory).
void image_codec_reset_for_tests();
std::vector<uint8_t> image_codec_last_encoded();
// The decoders' part of the reset.
void image_decoder_reset_for_tests();

SU_ROW_DECL(cellGifDecCreate_hle);
SU_ROW_DECL(cellGifDecDestroy_hle);
SU_ROW_DECL(cellGifDecOpen_hle);
SU_ROW_DECL(cellGifDecReadHeader_hle);
SU_ROW_DECL(cellGifDecSetParameter_hle);
SU_ROW_DECL(cellGifDecDecodeData_hle);
SU_ROW_DECL(cellGifDecClose_hle);
SU_ROW_DECL(cellJpgDecCreate_hle);
SU_ROW_DECL(cellJpgDecDestroy_hle);
SU_ROW_DECL(cellJpgDecOpen_hle);
SU_ROW_DECL(cellJpgDecReadHeader_hle);
SU_ROW_DECL(cellJpgDecSetParameter_hle);
SU_ROW_DECL(cellJpgDecDecodeData_hle);
SU_ROW_DECL(cellJpgDecClose_hle);
SU_ROW_DECL(cellPngDecCreate_hle);
SU_ROW_DECL(cellPngDecDestroy_hle);
SU_ROW_DECL(cellPngDecOpen_hle);
SU_ROW_DECL(cellPngDecReadHeader_hle);
SU_ROW_DECL(cellPngDecSetParameter_hle);
SU_ROW_DECL(cellPngDecDecodeData_hle);
SU_ROW_DECL(cellPngDecClose_hle);
SU_ROW_DECL(cellJpgEncQueryAttr_hle);
SU_ROW_DECL(cellJpgEncCreate_hle);
SU_ROW_DECL(cellJpgEncDestroy_hle);
SU_ROW_DECL(cellJpgEncEncode_hle);
SU_ROW_DECL(cellJpgEncReset_hle);
SU_ROW_DECL(cellPngEncQueryAttr_hle);
SU_ROW_DECL(cellPngEncCreate_hle);
SU_ROW_DECL(cellPngEncDestroy_hle);
SU_ROW_DECL(cellPngEncEncode_hle);
SU_ROW_DECL(cellPngEncReset_hle);
