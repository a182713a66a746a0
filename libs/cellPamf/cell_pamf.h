// cellPamf: reads the header of a PAMF movie the game loaded into guest memory (streams, their
// codec parameters, times, entry points). No file, no thread; every answer comes from the header.
//
// Readers: 8 slots keyed by the reader object's guest address, claimed by the first call that names
// a new address and kept for the process. A header is accepted only when it and the size given lie
// in the guest window and its stream table lies inside that size; entry points outside the size
// are refused. One library mutex guards the slots.
#pragma once

#include <cstdint>

constexpr uint32_t CELL_PAMF_ERROR_INVALID_ARG = 0x80610301u;
constexpr uint32_t CELL_PAMF_ERROR_UNKNOWN_TYPE = 0x80610302u;
constexpr uint32_t CELL_PAMF_ERROR_STREAM_NOT_FOUND = 0x80610303u;
constexpr uint32_t CELL_PAMF_ERROR_EP_NOT_FOUND = 0x80610304u;
constexpr uint32_t CELL_PAMF_ERROR_NOT_AVAILABLE = 0x80610305u;

constexpr uint32_t PAMF_READER_SLOTS = 8;
constexpr uint32_t PAMF_HEADER_MIN = 44;
constexpr uint32_t PAMF_STREAM_ENTRY = 24;

// The firmware stream type of a raw PAMF stream type, -1 when it has none.
int32_t cellPamf_stream_type(uint8_t raw);

#define PAMF_HANDLER(name) \
    uint64_t name(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)

PAMF_HANDLER(cellPamfReaderInitialize_hle);
PAMF_HANDLER(cellPamfReaderGetPresentationStartTime_hle);
PAMF_HANDLER(cellPamfReaderGetPresentationEndTime_hle);
PAMF_HANDLER(cellPamfReaderGetMuxRateBound_hle);
PAMF_HANDLER(cellPamfReaderGetNumberOfStreams_hle);
PAMF_HANDLER(cellPamfReaderGetNumberOfSpecificStreams_hle);
// SetStreamWithType and SetStreamWithTypeAndChannel.
PAMF_HANDLER(cellPamfReaderSetStreamWithType_hle);
PAMF_HANDLER(cellPamfReaderSetStreamWithIndex_hle);
PAMF_HANDLER(cellPamfReaderGetStreamInfo_hle);
PAMF_HANDLER(cellPamfReaderGetStreamIndex_hle);
PAMF_HANDLER(cellPamfStreamTypeToEsFilterId_hle);
PAMF_HANDLER(cellPamfReaderGetNumberOfEp_hle);
PAMF_HANDLER(cellPamfReaderGetEp_hle);

#undef PAMF_HANDLER
