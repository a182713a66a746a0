// The renderer as the frame clock and start-up see it: the game window, presentation and its
// pacing, the message pump, and the registrations other subsystems make before the device exists.
//
// Thread: everything that touches the window or the host video system (backend_init, present_poll,
// present_gate, backend_guest_flip, pump_messages, backend_shutdown) runs on the frame-clock
// thread. The services of gpu/renderer/renderer_services.h (prompt family, wheel, cursor, movie
// plane, registrations) may be called from any thread.
#pragma once

#include "gpu/flip_record.h"

#include <cstdint>

struct PerfFrameStats;

// Creates the game window (width × height guest display coordinates, UTF-8 title), the Vulkan
// device, swap chain and the renderer's objects, and installs the backend table. 0 on success; -1:
// the frame clock runs on without a renderer. Without a display (neither DISPLAY nor
// WAYLAND_DISPLAY) SDL's off-screen driver is used and frames go to the layer's own images.
// Works again after backend_shutdown.
int backend_init(uint32_t width, uint32_t height, const char *title);
// The renderer's name for the start-up lines ("[rsx] %s backend init %s").
const char *backend_name();
// Starts the present worker with the pacing callback; 1 when it runs, 0 when presentation and
// pacing stay on the frame clock.
int present_worker_start(FramePacingFn pacing);
// Drains and ends the worker (shut-down, failed start).
void present_worker_stop();
// Waits until the worker consumed every packet and the GPU reached every parity's fence value;
// false when the device is lost.
bool present_drain();
// Collects finished presentations. 3: device lost; 2: more than two presentations in flight;
// 1: the previous frame has not completed; 0: free. record names the waiting flip (may be null).
int present_poll(const FlipRecord *record);
// Renders and presents what the game drew since the last frame, when there is anything to show.
void present_gate();
// Presents a guest flip. 1 when the present worker presents and paces it, 0 when it was presented
// here (the caller then paces). stats may be null.
int backend_guest_flip(const PerfFrameStats *stats, const FlipRecord *record);
// Handles every pending window event; -1 once the window was closed, a quit was requested or the
// device was lost, else 0.
int pump_messages();
// Stops the worker, saves the pipeline library, releases every device object (the device last)
// and destroys the window.
void backend_shutdown();
// The button-prompt family for the host overlays (values 4 and above store 0); the previous one.
uint32_t set_prompt_family(uint32_t family);
uint32_t get_prompt_family();
// Waits (up to 5 s each) for the local shader-cache writers.
void shader_cache_flush_wait();
// Asks the window to apply its own cursor again at its next pump, when the cursor lies over it
// (what a change of cursor capture asks). Any thread; nothing without a window.
void backend_post_cursor_notice();
// The scene-checkpoint keys as the last pump_messages left them (any thread, from the window-input
// sample). False when no window of this process has keyboard focus, or there is no window; else the
// current down state of F5 and F9.
bool backend_checkpoint_keys(bool *f5_down, bool *f9_down);
// The refresh rate of the current display mode, 60 when it cannot be read or is below 2.
int backend_display_refresh_hz();
