// Per-frame report lines printed by `zutool features` and `zutool scan --raw` on the
// build machine and by zu_target_driver on the camera's processor. Both sides format
// through these functions, so their outputs can be compared byte for byte.
#ifndef FRAME_REPORT_H
#define FRAME_REPORT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "dsp/zu_fe.h"
#include "zu.h"

// Text output gathered in a block and written to `stream` with one fwrite per block.
struct report_out {
    FILE *stream;
    char buf[1 << 16];
    size_t used;
    bool failed;  // an fwrite came short
};

void report_out_init(report_out *o, FILE *stream);
// Writes what is gathered; sets `failed` when the stream takes less.
void report_out_flush(report_out *o);

// `zutool features`, after frame t:
//   "t spectrum_shift audio_level peak_level peak_band v0 ... v242\n"
// with the levels as raw 16.16 dB values and v the vector completed by the call (that of
// frame t-1, read from the front end's ring).
void report_features_line(report_out *o, size_t t, const zu_fe *fe);

// `zutool scan --raw`, after frame t: "F t s0 s1 ...\n", the latest score (raw 16.16) of
// each model slot in mids (occupied slots, in slot order).
void report_scan_scores(report_out *o, uint64_t t, zu_instance *inst, const int32_t *mids,
                        size_t mid_count);
// One event handed out after frame t:
//   "E t end type time_ms mid spid last_score score threshold model_name\n"
// with '-' for a missing name and control characters of the name as '?'.
void report_scan_event(report_out *o, uint64_t t, const zu_event *e);

#endif
