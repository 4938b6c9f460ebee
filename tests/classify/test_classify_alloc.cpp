// Classifying a frame allocates nothing: this executable is linked with
// -Wl,--wrap for malloc, calloc, realloc and operator new, so every allocation of
// the statically linked engine passes through the counter below.
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "classify_fixture.h"
#include "zu.h"

namespace {
int allocations = 0;
}

extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t n, size_t size);
void *__real_realloc(void *p, size_t size);
void *__wrap_malloc(size_t size) {
    allocations++;
    return __real_malloc(size);
}
void *__wrap_calloc(size_t n, size_t size) {
    allocations++;
    return __real_calloc(n, size);
}
void *__wrap_realloc(void *p, size_t size) {
    allocations++;
    return __real_realloc(p, size);
}
void *__real__Znwm(size_t size);
void *__real__Znam(size_t size);
void *__wrap__Znwm(size_t size) {
    allocations++;
    return __real__Znwm(size);
}
void *__wrap__Znam(size_t size) {
    allocations++;
    return __real__Znam(size);
}
}

namespace {

TEST(ClassifyAllocation, CountersSeeAllocations) {
    void *(*volatile allocate)(size_t) = malloc;  // a real call, not one the compiler may drop
    const int before = allocations;
    void *p = allocate(16);
    free(p);
    EXPECT_EQ(allocations - before, 1);
}

// Several models (soundpacks and model files, one stopped), spike removal and
// clip detection on, clipped and quiet frames, a reset in between.
TEST(ClassifyAllocation, ClassifyingFramesAllocatesNothing) {
    for (int32_t n : {128, 256, 512}) {
        SCOPED_TRACE(n);
        instance_guard g(16000, n);
        const int32_t mixed = g.add_soundpack("mixed.spk");
        const int32_t quick = g.add_soundpack("quick.spk");
        const int32_t file_mid = g.load_model("window.bsmf");
        const int32_t stopped = g.load_model("level.bsmf");
        ASSERT_EQ(zu_set_soundpack_flags(g.inst, mixed, ZU_CLIP_DETECTION), 0);
        ASSERT_EQ(zu_set_soundpack_flags(g.inst, quick, ZU_CLIP_DETECTION), 0);
        ASSERT_EQ(zu_set_model_flags(g.inst, file_mid, ZU_CLIP_DETECTION), 0);
        ASSERT_EQ(zu_set_instance_flags(g.inst, ZU_SPIKE_REMOVAL), 0);
        ASSERT_EQ(zu_stop_model(g.inst, stopped), 0);
        ASSERT_GE(zu_get_number_of_models(g.inst), 7);

        noise_source noise;
        std::vector<std::vector<int16_t>> frames;
        for (int t = 0; t < 120; t++) {
            std::vector<int16_t> f = noise.frame((uint32_t)n, t % 9 == 0 ? 30 : 6000);
            if (t % 13 == 0) {
                for (int i = 0; i < 20; i++) f[(size_t)(i * 5)] = 32767;  // clipped
            }
            f[(size_t)(t * 7) % f.size()] = 30000;  // a click now and then
            frames.push_back(f);
        }
        fix16 sink = 0;
        const int before = allocations;
        for (int t = 0; t < 120; t++) {
            if (t == 60) {
                ASSERT_EQ(zu_reset_buffer(g.inst), 0);
            }
            ASSERT_EQ(zu_classify_sound_frame(g.inst, frames[(size_t)t].data(), (uint32_t)n), 0);
            zu_audio_levels lv;
            ASSERT_EQ(zu_get_audio_levels(g.inst, &lv), 0);
            ASSERT_EQ(zu_get_frame_score(g.inst, file_mid, &sink), 0);
        }
        EXPECT_EQ(allocations - before, 0);
    }
}

}  // namespace
