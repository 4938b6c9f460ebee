// The engine instance behind one scanned file, set up the same way by `zutool scan` and
// by zu_target_driver on the camera's processor: the 0 .. 100 sensitivity scale, the
// instance flags, then every soundpack and model file in order with the per-source
// settings. Both programs report a failure in their own words from scan_setup_failure.
#ifndef SCAN_SETUP_H
#define SCAN_SETUP_H

#include <stddef.h>
#include <stdint.h>

#include "zu.h"

// One soundpack archive (is_spk) or model file, loaded in command-line order.
struct scan_source {
    bool is_spk;
    const char *path;
};

// Settings applied to the instance and to each source. Only zutool sets the overload
// action and the trace; the driver leaves them off.
struct scan_setup_options {
    bool have_sensitivity = false;
    float sensitivity = 0.0f;  // on the scale 0.0 .. 100.0 (soundpacks only)
    bool have_trigger = false;
    float trigger_level = 0.0f;  // dB, at most 0 (soundpacks and model files)
    bool clip_detection = false;
    bool spike_removal = false;
    bool have_overload = false;
    uint32_t overload_action = ZU_OVERLOAD_REJECT;
    uint32_t overload_limit = 60;      // percent, 0 .. 100
    const char *trace_base = nullptr;  // engine trace written to trace_base_<instance id>
};

// The occupied model slots, ascending and without repeats (malloc'd, grown as needed).
struct scan_mids {
    int32_t *ids;
    size_t count;
    size_t capacity;
};

// What failed: the step (an option name such as "--trigger-level", or a phrase such as
// "loading the model"), the file it concerns (nullptr for the instance itself) and the
// engine's status.
struct scan_setup_failure {
    const char *what;
    const char *path;
    int32_t status;
};

void scan_mids_init(scan_mids *m);
void scan_mids_free(scan_mids *m);

// Creates an instance for audio at rate (Hz) in frames of frame_length samples (-1: the
// engine's choice for the rate) and loads the sources into it. Returns ZU_OK, or the
// failing step's engine status with *failure filled (ZU_ERR_NO_MEMORY when the slot list
// cannot grow). *out is set as soon as the instance exists, so the caller deletes it on
// failure too. mids must be initialised; its previous contents are dropped.
int32_t scan_setup_instance(const scan_setup_options *o, const scan_source *sources,
                            size_t source_count, uint32_t rate, int32_t frame_length,
                            zu_instance **out, scan_mids *mids, scan_setup_failure *failure);

#endif
