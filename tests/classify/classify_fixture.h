// Shared helpers of the classification tests: the tool-built test data, a
// deterministic noise generator and an instance that deletes itself.
#ifndef CLASSIFY_FIXTURE_H
#define CLASSIFY_FIXTURE_H

#include <stdint.h>

#include <string>
#include <vector>

#include "zu.h"

// Path of a file made at build time (models, soundpacks, clips).
std::string classify_data(const char *name);

// The score of the window_length test model (one state, one mixture of constant
// log-likelihood 0, self transition -1 nat, initial and exit 0) over a window of
// t frames: the decoder's rounded average negative log-likelihood,
// ((t - 1) * 65536 + t / 2) / t in 16.16.
fix16 window_model_score(uint32_t t);

// n samples of uniform noise with amplitude `amplitude`, from a fixed xorshift state.
struct noise_source {
    uint32_t state = 0x9E3779B9u;
    std::vector<int16_t> frame(uint32_t n, int amplitude);
};

// An instance deleted at the end of the scope.
struct instance_guard {
    zu_instance *inst = nullptr;
    instance_guard(uint32_t rate, int32_t frame_length);
    ~instance_guard();
    instance_guard(const instance_guard &) = delete;
    instance_guard &operator=(const instance_guard &) = delete;
    int32_t load_model(const char *name);         // mid, or the failure status
    int32_t add_soundpack(const char *name);      // spid, or the failure status
    int32_t classify(std::vector<int16_t> frame);  // zu_classify_sound_frame on a copy
    fix16 score(int32_t mid);                     // zu_get_frame_score (ZU_ERR_* as score on failure)
};

#endif
