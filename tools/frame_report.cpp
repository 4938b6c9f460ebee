/*
 * Cuts the samples into whole frames, passes each through the optional spike remover and then the
 * front end, and prints one line of integers per frame. One front-end record and one detector
 * serve the whole run, so frames go through in time order.
 */
#include "frame_report.h"

#include <stdlib.h>
#include <string.h>

#include "dsp/zu_fe.h"
#include "dsp/zu_spike.h"

frame_report_status frame_report_features(FILE *out, const int16_t *samples, size_t count,
                                          int32_t rate, int32_t frame_length,
                                          bool spike_removal) {
    // The front-end record is large (about 12 KB); keep it off the stack. The frame copy
    // is what the spike remover may repair in place.
    zu_fe *fe = (zu_fe *)malloc(sizeof(zu_fe));
    // The substitute length of 1 only keeps the allocation size valid; zu_fe_init still receives
    // the caller's own value.
    int16_t *frame = (int16_t *)malloc((size_t)(frame_length > 0 ? frame_length : 1) * sizeof(int16_t));
    if (fe == nullptr || frame == nullptr) {
        free(fe);
        free(frame);
        return FRAME_REPORT_NO_MEMORY;
    }
    if (zu_fe_init(fe, rate, frame_length) != 0) {
        free(fe);
        free(frame);
        return FRAME_REPORT_FE_INIT;
    }
    wd_state *detector = nullptr;
    if (spike_removal && wd_init(spike_template, spike_template_len, &detector) != 0) {
        free(fe);
        free(frame);
        return FRAME_REPORT_SPIKE_SETUP;
    }

    // Divide only after zu_fe_init has accepted the frame length. With 1000 samples and frames of
    // 256 this gives 3 frames and drops 232 samples.
    const size_t frames = count / (size_t)frame_length;
    for (size_t t = 0; t < frames; t++) {
        memcpy(frame, samples + t * (size_t)frame_length, (size_t)frame_length * sizeof(int16_t));
        if (spike_removal) wd_classify(detector, frame, (uint32_t)frame_length);
        zu_fe_process(fe, frame, rate);
        // The ring has three slots, so from slot 2 the index wraps to 0.
        const int16_t *v = fe->feature_ring[(fe->feature_slot + 1) % 3];
        fprintf(out, "%zu %d %d %d %d", t, (int)fe->spectrum_shift, (int)fe->audio_level,
                (int)fe->peak_level, (int)fe->peak_band);
        for (int i = 0; i < 243; i++) fprintf(out, " %d", (int)v[i]);
        fputc('\n', out);
    }
    if (detector != nullptr) wd_close(detector);
    zu_fe_close(fe);
    free(fe);
    free(frame);
    // Buffered output may fail only when flushed, and ferror also catches a failure from an
    // earlier line.
    if (fflush(out) != 0 || ferror(out)) return FRAME_REPORT_WRITE_ERROR;
    return FRAME_REPORT_OK;
}
