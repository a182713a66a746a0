// The registries through which the SPU runtime finds lifted code, the image fingerprint, the SPU ELF
// operations, the context of an LV2 SPU thread and the mailbox queue operations.
//
// SpuFnRegistry: lifted pieces by (local-store address, image). SpuImageRegistry: lifted images by
// the fingerprint of the program the game hands over. SpuImageRangeTable: overlay images by the guest
// address they are streamed from or by their first 16 code bytes. All three are filled before main
// (on one thread) and read without locks afterwards.
#pragma once

#include "runtime/ppu/ppu_context.h"
#include "runtime/spu/spu_context.h"

#include <cstdint>

constexpr uint32_t SPU_FN_REGISTRY_MAX = 0x40000;
constexpr uint32_t SPU_FN_BUCKETS = 0x20000;
constexpr uint32_t SPU_IMAGE_REGISTRY_MAX = 256;
constexpr uint32_t SPU_IMAGE_RANGE_MAX = 128;
constexpr uint32_t SPU_CROSS_SEEN_MAX = 64;

// ---- functions --------------------------------------------------------------------------------------

// Stamps the image index on the registrations that follow (0 outside image registration).
void spu_fn_set_register_image(int32_t index);
void spu_fn_register(uint32_t ls, SpuFn piece);
// The piece for an address as seen by an image: image 0 takes the first entry at ls; another image
// the first entry of image 0 or itself. A cross-image answer is reported once per triple.
SpuFn spu_fn_lookup(uint32_t ls, int32_t image);
SpuFn spu_fn_lookup_ctx(const SpuContext *ctx, uint32_t ls);
// Image of the first entry registered at ls, -1 when none.
int32_t spu_fn_image_of(uint32_t ls);
bool spu_fn_is_lifted(uint32_t ls);
bool spu_entry_is_lifted(uint32_t entry);
uint32_t spu_fn_entry_count();

// ---- images -----------------------------------------------------------------------------------------

// FNV-1a over the bytes with the 64-bit FNV prime, started from this system's own start value (the
// offline lifter computed the registered fingerprints from the same value).
uint64_t spu_image_fingerprint(const uint8_t *bytes, uint64_t length);
uint64_t spu_image_fingerprint_start();
// Adds a row, or replaces the row of the same fingerprint; a null entry is ignored.
void spu_image_register(uint64_t fingerprint, SpuFn entry, int32_t index, const char *name);
// The entry of the row with this fingerprint (its index in *out_index), else null (and *out_index 0).
SpuFn spu_image_lookup(uint64_t fingerprint, int32_t *out_index);

struct SpuImageRow {
    uint64_t fingerprint;
    SpuFn entry;
    int32_t index;
    const char *name;
};
// For the runners that scan the rows themselves.
uint32_t spu_image_row_count();
const SpuImageRow *spu_image_rows();

enum SpuRangeKind : uint32_t { SPU_RANGE_ROW = 0, SPU_KEY_ROW = 1 };

struct SpuImageRangeRow {
    uint32_t guest_addr;
    int32_t image;
    uint8_t key[16];
    uint32_t kind;
    uint32_t size;
};

void spu_image_range_add(uint32_t guest_addr, uint32_t size, int32_t image);
void spu_image_key_add(const uint8_t key[16], int32_t image);
// Image of the first key row equal to the 16 bytes, 0 when none.
int32_t spu_image_key_find(const uint8_t bytes[16]);
uint32_t spu_image_range_count();
const SpuImageRangeRow *spu_image_range_rows();

// ---- lifted images from the generated sources -------------------------------------------------------

// One row per lifted image, emitted by the offline lifter into the registration of src/spu_images.
// An image with an entry piece is started as a program and gets its two fingerprint rows; an image
// without one is an overlay, found by its range row (size != 0) and its key row (has_key).
struct SpuImageDesc {
    int32_t index;
    const char *name;       // the whole-ELF fingerprint row's name
    const char *text_name;  // name + ".text": the code section's row
    void (*register_all)();
    SpuFn entry;
    uint64_t fingerprint_elf;
    uint64_t fingerprint_text;
    uint32_t range_addr;
    uint32_t range_size;
    uint8_t key[16];
    uint32_t has_key;
};

// Registers the images of the generated table: first, in table order, every image with an entry
// (set the register image, run its registrar, add its fingerprint rows); then the overlay images
// (registrar, range row, key row). Runs as a static initialiser; tests call it again after a reset.
void spu_register_generated_images();
// Empties all three registries and the cross-image report list.
void spu_registry_reset();

// ---- ELF images -------------------------------------------------------------------------------------

// Byte extent of a 32-bit big-endian ELF image: from the end of its section-header table, stretched
// over every program header's file bytes and every non-NOBITS section, clipped to avail; 0 for
// anything that is no such ELF or shorter than 52 bytes.
uint64_t spu_elf_extent(const uint8_t *image, uint64_t avail);
// Copies the PT_LOAD segments into a 256 KiB local store; false for a bad header or a segment that
// leaves the local store or the given bytes (segments copied before it stay).
bool spu_elf_load_ls(const uint8_t *image, uint64_t length, uint8_t *ls, uint32_t *out_entry);

struct SpuThreadInit {
    uint32_t thread_id;
    uint32_t group_id;
    uint32_t entry;
    uint32_t image_record;  // guest address of the thread's sys_spu_image, 0 none
    uint64_t args[4];
    int32_t image;  // 0 or less: none found by the caller
};

// Builds the context of an LV2 SPU thread: zeroed, its local store filled from the image record's
// segments, r3..r6 from the arguments. Status stays 0.
void spu_thread_ctx_init(SpuContext *ctx, const SpuThreadInit *init);

// ---- mailboxes and reservations ---------------------------------------------------------------------

void spu_mbox_push(SpuMailboxQueue *q, uint32_t value);
uint32_t spu_mbox_pop(SpuMailboxQueue *q);
void spu_mbox_lock(SpuMailboxQueue *q);
void spu_mbox_unlock(SpuMailboxQueue *q);
uint32_t spu_mbox_count(SpuMailboxQueue *q);

// Sets the lost-reservation event when the reserved line no longer holds what GETLLAR saw.
void spu_resv_poll_lost(SpuContext *ctx);
