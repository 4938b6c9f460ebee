// Frame classification: spike removal, front end, per-model projection into the
// feature ring and HMM scoring, the warm-up, the trigger-level gate and clip
// detection. Nothing here allocates: the front end is embedded in the instance,
// the rings and score arrays exist before the first frame.
#include <stdint.h>
#include <string.h>

#include "dsp/hmmdec.h"
#include "dsp/zu_fe.h"
#include "dsp/zu_spike.h"
#include "src/zu_instance.h"

namespace {

// Hz, round(1000 * 2^((index - 17) / 4)) for index 1 .. 33, 0 for band 0.
// 2^(k/4) is split into 2^(k div 4) * 2^((k mod 4)/4) so the table is computed at
// compile time without a constexpr pow.
struct band_table {
    uint32_t hz[34];
};

constexpr double quarter_octave[4] = {1.0, 1.18920711500272106672, 1.41421356237309504880,
                                      1.68179283050742908606};

constexpr uint32_t band_hz(int index) {
    if (index == 0) return 0;
    const int k = index - 17 + 64;  // offset keeps the division and remainder non-negative
    double f = 1000.0 * quarter_octave[k % 4];
    for (int i = 0; i < k / 4; i++) f *= 2.0;
    for (int i = 0; i < 16; i++) f *= 0.5;
    return (uint32_t)(f + 0.5);
}

constexpr band_table make_band_table() {
    band_table t{};
    for (int i = 0; i < 34; i++) t.hz[i] = band_hz(i);
    // Index 24 carries 3363 Hz (the rule rounds 3363.59 up to 3364): the value the
    // deployed table has always shown; readers of older traces see the same number.
    t.hz[24] = 3363;
    return t;
}

constexpr band_table band_table_value = make_band_table();

// Clipped samples counted before the frame is declared saturated: more than 10
// samples above 32667 or below -32668 (100 LSB from full scale).
constexpr uint32_t clip_sample_limit = 10;
constexpr int16_t clip_high = 32667;
constexpr int16_t clip_low = -32668;

// 1 when more than clip_sample_limit samples of the frame are clipped; stops
// counting at the first sample over the limit.
int frame_is_clipped(const int16_t *samples, uint32_t n) {
    uint32_t clipped = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (samples[i] > clip_high || samples[i] < clip_low) {
            if (++clipped > clip_sample_limit) return 1;
        }
    }
    return 0;
}

// 16.16 dB: the model's trigger level scaled by its soundpack's floor multiplier
// (units of 1/32), with the product in 64 bits and an arithmetic shift (floor).
fix16 effective_trigger_level(const zu_model *model) {
    const zu_soundpack *sp = model->soundpack;
    if (sp == nullptr || sp->floor_multiplier == 32) return model->trigger_level;
    return (fix16)(((int64_t)model->trigger_level * (int64_t)sp->floor_multiplier) >> 5);
}

// Score units: target minus background decoder over the ring window. The
// difference wraps like the 32-bit subtraction of the decoders' results.
fix16 decoder_score(zu_model *model) {
    if (model->background_decoder == nullptr) {
        return hmmdec_evaluate_frames(model->decoder, model->ring, model->ring_stride, model->ring_read,
                                      model->ring_write, model->ring_len, 1);
    }
    int32_t target = 0;
    int32_t background = 0;
    hmmdec_evaluate_pair(model->decoder, model->background_decoder, model->ring, model->ring_stride,
                         model->ring_read, model->ring_write, model->ring_len, &target, &background);
    return (fix16)((uint32_t)target - (uint32_t)background);
}

}  // namespace

const uint32_t (&band_frequency_table)[34] = band_table_value.hz;

int32_t zu_classify_sound_frame(zu_instance *instance, int16_t *samples, uint32_t count) {
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    if (samples == nullptr || count != instance->frame_length) return ZU_ERR_ARGUMENT;

    if ((instance->instance_flags & ZU_SPIKE_REMOVAL) != 0) {
        if (wd_classify(instance->detector, samples, count) != 0) return ZU_ERR_FAILED;
    }
    zu_trace_frame_head(instance, samples);
    const int32_t fe_status = zu_fe_process(&instance->fe, samples, (int32_t)instance->sample_rate);
    if (fe_status < 0) return fe_status;

    // The vector completed by this call belongs to the previous frame (its deltas
    // need this frame); it is the one after the slot the next call writes.
    const int16_t *features = instance->fe.feature_ring[(instance->fe.feature_slot + 1) % 3];
    const int warming_up = instance->warmup_frames > 0;
    int clipped = -1;  // counted once per frame, when a model first asks

    for (uint32_t m = 0; m < instance->model_slots; m++) {
        zu_model *model = instance->models[m];
        if (model == nullptr) continue;
        if ((model->flags & ZU_ACTIVE) == 0) {
            instance->scores[m] = ZU_NO_SCORE;
            continue;
        }
        if (model->ring_len == 0) {  // a model without a ring is never scored
            instance->prev_scores[m] = instance->scores[m];
            instance->scores[m] = ZU_NO_SCORE;
            continue;
        }
        model->samples_seen += instance->frame_length;
        zu_fe_sparse_matrix_vec_mult(model->ring + (size_t)model->ring_write * model->ring_stride,
                                     model->matrix_weights, model->matrix_start, model->matrix_len, features,
                                     model->feature_dim);
        model->ring_write = (model->ring_write + 1) % model->ring_len;

        fix16 score;
        if (warming_up) {
            score = ZU_NO_SCORE;  // discarded below; the decoders need not run
        } else {
            if ((model->flags & ZU_CLIP_DETECTION) != 0 && clipped < 0) {
                clipped = frame_is_clipped(samples, instance->frame_length);
            }
            if ((model->flags & ZU_CLIP_DETECTION) != 0 && clipped == 1) {
                score = ZU_SATURATED;
            } else if (instance->fe.audio_level < effective_trigger_level(model)) {
                score = ZU_NO_SCORE;
            } else {
                score = decoder_score(model);
            }
        }
        instance->prev_scores[m] = instance->scores[m];
        instance->scores[m] = score;

        // Full ring, or warm-up: the window's oldest frame leaves with this write.
        if (model->ring_read == model->ring_write || warming_up) {
            model->ring_read = (model->ring_read + 1) % model->ring_len;
            if (warming_up) instance->scores[m] = ZU_NO_SCORE;
        }
    }

    if (warming_up) {
        instance->warmup_frames--;
        instance->fe.level_pos = 0;  // warm-up frames all fill the level window's first entry
    }
    instance->frame_count++;
    zu_trace_frame_tail(instance);
    return ZU_OK;
}

int32_t zu_reset_buffer(zu_instance *instance) {
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    instance->warmup_frames = 3;
    memset(instance->fe.level_ring, 0, sizeof instance->fe.level_ring);
    instance->fe.level_pos = 0;
    for (uint32_t m = 0; m < instance->model_slots; m++) {
        zu_model *model = instance->models[m];
        if (model == nullptr) continue;
        model->ring_read = 0;
        model->ring_write = 0;
    }
    return ZU_OK;
}

int32_t zu_reset_frame_buffer(zu_instance *instance) { return zu_reset_buffer(instance); }

int32_t zu_get_audio_levels(zu_instance *instance, zu_audio_levels *levels) {
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    if (levels == nullptr) return ZU_ERR_ARGUMENT;
    levels->audio_level = instance->fe.audio_level;
    levels->peak_level = instance->fe.peak_level;
    const int32_t band = instance->fe.peak_band;
    levels->peak_frequency = band >= 0 && band < 34 ? band_frequency_table[band] : 0;
    return ZU_OK;
}

int32_t zu_get_frame_score(zu_instance *instance, int32_t mid, fix16 *score) {
    if (!zu_instance_ok(instance)) return ZU_ERR_INSTANCE;
    if (mid < 0 || (uint32_t)mid >= instance->model_slots || instance->models[mid] == nullptr) {
        return ZU_ERR_MODEL_ID;
    }
    if (score == nullptr) return ZU_ERR_ARGUMENT;
    *score = instance->scores[mid];
    return ZU_OK;
}
