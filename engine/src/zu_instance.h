// The engine instance record and the soundpack record, shared by the core units
// (instance, registry, sensitivity, classification, events, trace). Internal:
// callers only see the opaque zu_instance of zu.h.
#ifndef ZU_INSTANCE_H
#define ZU_INSTANCE_H

// The core's records: only the core (ZU_LAYER 3) and code outside the engine's
// layers (tests, tools) may see them.
#if defined(ZU_LAYER) && ZU_LAYER < 3
#error "src/zu_instance.h belongs to the engine core; lower layers must not include it"
#endif

#include <stdint.h>
#include <stdio.h>

#include "zu.h"
#include "dsp/zu_fe.h"
#include "dsp/zu_spike.h"
#include "store/zu_dlist.h"
#include "store/zu_model.h"

#define ZU_INSTANCE_MAGIC 0xAD10A14Cu
#define ZU_TABLE_GROWTH 32u  // table and score-array growth step (entries)

struct zu_soundpack {
    int32_t spid;                // its slot in the instance's soundpack table
    char *name;                  // owned copy of SOUNDPACK_NAME ("" when none)
    zu_model **models;           // owned table, archive order; the models are the instance's
    uint32_t model_count;        // 1 .. 32
    char *tag;                   // owned, or none
    fix16 trigger_level;         // 16.16 dB given to all its models
    fix16 default_sensitivity;   // always 0
    fix16 sensitivity;           // 16.16 number, last set (0 when added)
    uint32_t buffer_len;         // the archive's BUFFER_LEN (reported only)
    uint8_t floor_multiplier;    // units of 1/32: scales the trigger level
    uint32_t flags;              // ZU_ACTIVE | ZU_CLIP_DETECTION
    uint32_t min_detection;      // ms: events are held back this long
};

struct zu_instance {
    uint32_t sample_rate;        // Hz: 8000, 16000 or 44100
    uint32_t frame_length;       // samples: 128, 256 or 512
    uint32_t warmup_frames;      // frames still to discard (3 after creation/reset)
    uint32_t frame_count;        // frames classified since creation
    uint32_t frame_ms;           // whole ms per frame
    zu_fe fe;                    // front end (embedded) with its level meter
    zu_model **models;           // slots by mid; none = free
    uint32_t model_capacity;     // entries of models, scores, prev_scores
    uint32_t model_count;        // occupied slots
    uint32_t model_slots;        // high-water mark
    int32_t model_iter;          // model iteration position
    fix16 *scores;               // score units, latest frame, per slot
    fix16 *prev_scores;          // score units, the frame before
    zu_soundpack **soundpacks;   // slots by spid
    uint32_t soundpack_capacity;
    uint32_t soundpack_count;
    uint32_t soundpack_slots;    // high-water mark
    int32_t soundpack_iter;
    int32_t logging;             // 1 while the trace file is open
    char *log_path;              // owned full trace file name, or none
    FILE *log_file;              // the trace stream
    uint32_t id;                 // from the process-wide instance counter
    uint32_t magic;              // ZU_INSTANCE_MAGIC while live
    fix16 sens_max;              // sensitivity scale, 16.16 numbers
    fix16 sens_min;
    fix16 sens_range;            // sens_max - sens_min
    fix16 sens_step;             // sens_range / sens_points (truncated)
    uint32_t sens_points;
    uint32_t overload_action;    // ZU_OVERLOAD_DISABLE, _REJECT, _ALLOW
    uint32_t load_used;          // summed loads of the models carrying ZU_ACTIVE
    uint32_t load_limit;         // 0 .. 100
    wd_state *detector;          // the (process-wide) spike remover
    uint32_t instance_flags;     // ZU_SPIKE_REMOVAL
    zu_dlist *events;            // raised, not yet handed out
};

// 1 when instance is non-none and live.
int zu_instance_ok(const zu_instance *instance);

// Whole milliseconds per frame, round(1000 * frame_length / sample_rate), for
// the 3 x 3 supported pairs; searched by key = sample_rate + 65536 * frame_length.
struct zu_frame_duration {
    uint32_t key;
    uint32_t ms;
};
extern const zu_frame_duration (&frame_duration_table)[9];
// frame_ms of a supported pair; 0 for any other.
uint32_t zu_frame_ms(uint32_t sample_rate, uint32_t frame_length);

// Common creation routine of zu_new_instance and zu_new_instance_input_config.
int32_t zu_new_instance_internal(const char *config, uint32_t sample_rate, int32_t frame_length, zu_instance **out);

// Registry internals.
int32_t zu_insert_sound_model(zu_instance *instance, zu_model *model, const char *path);
zu_model *get_sp(const zu_instance *instance, int32_t slot);
int32_t zu_set_model(zu_instance *instance, int32_t mid, int32_t start);
int32_t zu_set_all_soundpacks(zu_instance *instance, int32_t spid, int32_t start);
int32_t internal_zu_set_soundpack_flags(zu_instance *instance, int32_t spid, uint32_t flags);

// Trace-record writers (no-ops while logging is off).
void zu_trace_model_record(zu_instance *instance, const zu_model *model, const char *path);
void zu_trace_frame_head(zu_instance *instance, const int16_t *samples);
void zu_trace_frame_tail(zu_instance *instance);

// Hz of quarter-octave band index 0 .. 33 (peak_band): 0 for band 0, else
// round(1000 * 2^((index - 17) / 4)), except index 24: 3363 (the rule gives 3364).
extern const uint32_t (&band_frequency_table)[34];

#endif
