// Present packet submission: with the present worker running, the replay closes the frame's list and
// hands it over as one packet of the three-slot ring. The packet is complete before the worker's
// count is raised; the atomic increment publishes it.
#include "gpu/renderer/renderer.h"
#include "gpu/rsx/gcm_display.h"
#include "runtime/diag/perf.h"

#include <cstdlib>
#include <cstring>

void present_packet_submit(uint32_t parity, GfxCommandList *frame_list, uint64_t movie_tag) {
    RendererBackend &b = g_renderer;
    RendererParity &p = b.parity[parity];
    PresentRingProducer ring = present_ring_producer(parity);
    PresentPacket pk{};
    pk.frame_list = frame_list;
    pk.source = b.output_created ? p.presentation_target : p.scene_target;
    pk.fence_value = ++b.fence_last;
    p.fence_value = pk.fence_value;
    pk.frame_number = b.frame_number;
    pk.movie_tag = movie_tag;
    pk.flip = ring.in_guest_flip ? ring.flip : FlipRecord{cellGcm_flip_request_count(), 0, 0, 0};
    pk.present = b.present_flag;
    // Read at the first submission and kept: unset or exactly "0" keeps vertical sync.
    static const uint32_t sync = [] {
        const char *v = std::getenv("PS3_NOVSYNC");
        return (v == nullptr || std::strcmp(v, "0") == 0) ? 1u : 0u;
    }();
    pk.sync_interval = sync;
    pk.guest_flip = ring.in_guest_flip ? 1 : 0;
    pk.stall_trace = stall_trace_on() ? 1 : 0;
    *ring.snapshot_valid = false;
    if (ring.in_guest_flip && ring.guest_snapshot != nullptr) {
        *ring.snapshot = *ring.guest_snapshot;
        *ring.snapshot_valid = true;
    }
    *ring.slot = pk;
    present_ring_publish();
}
