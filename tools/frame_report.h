// Per-frame reports printed by `zutool features` (and `zutool scan --raw`) on the
// build machine and by zu_target_driver on the camera's processor. Both sides print
// through these functions, so their outputs can be compared byte for byte.
#ifndef FRAME_REPORT_H
#define FRAME_REPORT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

enum frame_report_status {
    FRAME_REPORT_OK = 0,
    FRAME_REPORT_NO_MEMORY,     // the front-end record could not be allocated
    FRAME_REPORT_FE_INIT,       // zu_fe_init refused the sample rate or frame length
    FRAME_REPORT_SPIKE_SETUP,   // the spike remover could not be set up
    FRAME_REPORT_WRITE_ERROR,   // writing to `out` failed
};

// Runs `count` samples (a remainder shorter than frame_length is dropped) through the
// feature front end at `rate` Hz in frames of frame_length (128, 256 or 512), each
// frame first through the spike remover when spike_removal is set. After frame t one
// line of decimal integers:
//   t spectrum_shift audio_level peak_level peak_band v0 ... v242
// levels as raw 16.16 dB values, v the vector completed by that call (frame t-1).
frame_report_status frame_report_features(FILE *out, const int16_t *samples, size_t count,
                                          int32_t rate, int32_t frame_length,
                                          bool spike_removal);

#endif
