// HMM decoder with Gaussian-mixture states: scores a window of projected feature
// frames with the forward algorithm in the log domain.
//
// Log values are natural logarithms in 16.16 (65536 = 1 nat) held in int32_t;
// INT32_MIN stands for log 0 and sums saturate at the 32-bit limits.
// A decoder is one allocation (hmmdec_init) holding its header, state records,
// transition table, working rows and per-state tables; evaluation allocates nothing.
#ifndef HMMDEC_H
#define HMMDEC_H

#include <stdint.h>

// Sizing record kept in the model record: filled by the size computation
// (max_mixtures, state_count) and by the loader (ring_frames).
struct hmmdec_params {
    uint32_t max_mixtures;  // largest mixture count over the states
    uint32_t state_count;   // n
    uint32_t ring_frames;   // frames in the model's ring
};

struct hmm_state {
    uint32_t mixture_count;  // m
    uint32_t dim;            // D
    uint32_t row_stride;     // D rounded up to even
    int16_t *neg_means;      // m x row_stride, means negated; padding 0
    int16_t *precisions;     // m x row_stride; padding 0
    int32_t *constants;      // m, 16.16 nats (log weight and normalisation)
    int32_t *terms;          // m x (constant, row_stride / 2 hmm_dim_pair): the mixtures as scored
};

struct hmmdec {
    hmm_state *states;       // n records
    uint32_t state_count;    // n
    uint32_t row_stride;     // n, length of a transition row
    int32_t *transitions;    // (n + 2) x n, 16.16 nats: row 0 initial, 1 + j into j, n + 1 exit
    int32_t *alpha;          // 2 x n forward variables, 16.16 nats
    int32_t *norm_mean;      // D, window mean in units of 1/1024 of a feature unit
    uint32_t *norm_scale;    // D, 2^28 / sigma of the window
    int16_t *whitened;       // D, (x - mean) / sigma in units of 1/4096
    uint32_t single_mixture; // 1 when every state has one mixture: the states' terms follow each other
};

// log-add table: entry i = round(65536 ln(1 + e^(-(i + 0.5) / 16))), 192 entries.
extern const int32_t (&hmmdec_logadd_table)[192];

// section: start of a decoder section of a model blob; available: bytes from
// there to the end of the blob's decoder area; dim: the model's feature dimension D.
// Returns the decoder, or none for missing params, a section that fails
// hmmdec_check_section, a decoder of more than 64 MiB or a failed allocation.
// Fills params->state_count and params->max_mixtures.
hmmdec *hmmdec_init(const uint8_t *section, uint32_t available, uint32_t dim, hmmdec_params *params);
// 0, or -1 for none.
int32_t hmmdec_close(hmmdec *decoder);

// Results of hmmdec_check_section.
enum hmmdec_section_check {
    HMMDEC_SECTION_OK = 0,
    HMMDEC_SECTION_TOO_LONG = -1,   // M + 4 exceeds `available`
    HMMDEC_SECTION_FORMAT = -2,     // transition format neither dense (0) nor sparse (1)
    HMMDEC_SECTION_MALFORMED = -3,  // 0 states, a state of 0 mixtures, a table outside the
                                    // section, sparse row pointers decreasing or a column >= n
};
// Whether the section can be read without leaving its M + 4 bytes: the check a
// reader makes before trusting the section's counts. hmmdec_init and
// hmmdec_cpu_load refuse every section that fails it.
int32_t hmmdec_check_section(const uint8_t *section, uint32_t available, uint32_t dim);
// Average negative log-likelihood per frame (16.16 nats) of the ring rows first,
// first + 1, ... (wrapping) up to but not including end; first == end scores all
// ring_len rows; end = ring_len stops after row ring_len - 1 (as end = 0 does).
// renormalise != 0 recomputes the window's mean and scale first. A window outside
// the ring (ring_len 0, first >= ring_len or end > ring_len) gives INT32_MAX.
int32_t hmmdec_evaluate_frames(hmmdec *decoder, const int16_t *ring, uint32_t ring_stride, uint32_t first,
                               uint32_t end, uint32_t ring_len, int32_t renormalise);
// A model's two decoders over the same window, renormalising (as the classification
// pipeline scores a model): *target_score and *background_score are what
// hmmdec_evaluate_frames(target, ..., 1) and hmmdec_evaluate_frames(background, ..., 1)
// return, bit for bit.
void hmmdec_evaluate_pair(hmmdec *target, hmmdec *background, const int16_t *ring, uint32_t ring_stride,
                          uint32_t first, uint32_t end, uint32_t ring_len, int32_t *target_score,
                          int32_t *background_score);
// Size computation plus hmmdec_calculate_load; (uint32_t)-1 for a none section or params.
uint32_t hmmdec_cpu_load(const uint8_t *section, uint32_t available, uint32_t dim, hmmdec_params *params);
// q = ring_frames * max_mixtures * 350000 / 62 (32-bit, wrapping); 160000 / q; q = 0 gives 0.
uint64_t hmmdec_calculate_load(const hmmdec_params *params);

#endif
