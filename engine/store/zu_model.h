// One loaded model (a signed "BSMF" blob parsed into a record) and its loader.
//
// The loader verifies the blob's signature before parsing anything else, copies
// every table it keeps (the caller releases the blob right after the call) and
// checks every offset against the blob before reading it: a validly signed but
// malformed blob is refused, never read out of bounds.
#ifndef ZU_MODEL_H
#define ZU_MODEL_H

#include <stdint.h>

#include "zu.h"
#include "dsp/hmmdec.h"
#include "store/zu_dlist.h"

struct zu_soundpack;  // the registry's record; the model only points at it

struct zu_model {
    uint32_t flags;                 // ZU_ACTIVE | ZU_IN_EVENT | ZU_CLIP_DETECTION
    uint32_t sample_rate;           // Hz, equal to the instance's
    uint32_t buffer_len;            // samples before the model may report
    uint32_t feature_dim;           // N, rows of the projection
    uint16_t *matrix_start;         // N first input bins; owns the allocation of the next two
    uint16_t *matrix_len;           // N row lengths (each at least 1)
    int16_t *matrix_weights;        // W Q15 weights, the rows one after another
    uint32_t ring_frames;           // buffer_len / frame length
    hmmdec *decoder;                // target decoder (section 1)
    hmmdec *background_decoder;     // section 2, or none
    uint32_t ring_write;            // ring slot written next
    uint32_t ring_read;             // oldest slot the decoders read
    uint32_t ring_len;              // ring slots (ring_frames once inserted)
    uint32_t ring_stride;           // values per slot (feature_dim)
    int16_t *ring;                  // ring_frames x feature_dim projected features
    fix16 default_threshold;        // score units, from the trailer
    fix16 threshold;                // score units, in force (sensitivity moves it)
    uint32_t curve_points;          // 0 .. 16
    fix16 curve_threshold[16];      // score units
    uint8_t curve_position[16];     // 0 .. 255 sensitivity byte scale
    char name[32];                  // at most 31 characters, terminated
    uint64_t samples_seen;          // samples classified since the model started
    fix16 trigger_level;            // 16.16 dB, at most 0; -90 dB after loading
    zu_soundpack *soundpack;        // the soundpack it came with, or none
    uint32_t index;                 // mid: its slot in the instance's model table
    hmmdec_params decoder_params;  // sizing of the target decoder
    uint64_t event_start_time;      // time_ms of the open detection's start event
    zu_dlist_node *event_start_node;// that start event's node while queued, or none
};

// The overload accounting the loader applies: the instance's policy, limit and
// running total of counted loads (updated in place when the model is counted).
struct zu_load_budget {
    uint32_t overload_action;  // ZU_OVERLOAD_DISABLE, _REJECT or _ALLOW
    uint32_t load_limit;       // 0 .. 100
    uint32_t *load_used;       // summed loads of the running models
};

// Verifies and parses blob[0 .. size-1] (size = S, the signed blob; the trailer,
// when present, lies in blob[size .. available-1]) into model, which the caller
// allocated. available >= size is the number of bytes the caller holds (the file
// or archive entry); the trailer is never read past it. Returns ZU_OK or
// ZU_ERR_ARGUMENT, ZU_ERR_FILE, ZU_ERR_NO_MEMORY, ZU_ERR_FORMAT,
// ZU_ERR_SAMPLE_RATE, ZU_ERR_OVERLOAD. A validly signed blob whose tables leave
// their sections (matrix rows past the 243 features or of no weights, decoders of
// 0 states or 0 mixtures, sparse indices out of range) is ZU_ERR_FILE; a ring of
// more than 64 MiB is ZU_ERR_NO_MEMORY. An unsigned trailer with implausible
// values (model_trailer_plausible, zu_trailer.h) is ZU_ERR_FILE. On failure the record holds nothing to
// free and *budget->load_used is what it was before the call.
// budget none: nothing is counted and the model loads active (inspection tools).
int32_t model_load(zu_model *model, const uint8_t *blob, uint32_t size, uint32_t available, uint32_t frame_length,
                   uint32_t sample_rate, zu_load_budget *budget);

struct ecdsa_public_key;
// model_load with the signature checked against key instead of the engine's
// built-in model key (inspection of models signed for another build).
int32_t model_load_with_key(zu_model *model, const uint8_t *blob, uint32_t size, uint32_t available,
                            uint32_t frame_length, uint32_t sample_rate, zu_load_budget *budget,
                            const ecdsa_public_key *key);

// The load figure the loader counted for this model (hmmdec_calculate_load of its
// decoder_params).
uint32_t model_load_figure(const zu_model *model);

// Releases *slot's model (matrix, decoders, ring, record) and sets *slot to none;
// an empty slot is left alone.
void model_free(zu_model **slot);

#endif
