// zu_frame_bench: runs the engine's per-frame work a given number of times on a fixed,
// generated signal and prints nothing, so that an instruction count of the whole run
// (scripts/bench_target_insns.sh counts them under qemu-arm) divided over the frames
// is the cost of one frame. 16000 Hz, 256-sample frames, as in the application.
//
//   zu_frame_bench signal FRAMES              only the generated frames (the baseline)
//   zu_frame_bench fe FRAMES                  zu_fe_process per frame
//   zu_frame_bench classify FRAMES MODEL...   zu_classify_sound_frame with the models
//                                             loaded (a model file may repeat), their
//                                             trigger level at -100 dB so that every
//                                             frame runs the decoders
//   zu_frame_bench memory MODEL...            sizes of the records and the heap the
//                                             instance and each loaded model keep
//
// The heap figures come from the allocator's own block sizes (malloc_usable_size) of
// every malloc, calloc, realloc and free of the process, wrapped at link time.
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dsp/zu_fe.h"
#include "src/zu_instance.h"
#include "zu.h"

// Heap bookkeeping of the memory mode: bytes in live blocks, and their highest value.
size_t heap_live = 0;
size_t heap_peak = 0;

extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t n, size_t size);
void *__real_realloc(void *p, size_t size);
void __real_free(void *p);

static void *counted(void *p) {
    if (p != nullptr) {
        heap_live += malloc_usable_size(p);
        if (heap_live > heap_peak) heap_peak = heap_live;
    }
    return p;
}
void *__wrap_malloc(size_t size) { return counted(__real_malloc(size)); }
void *__wrap_calloc(size_t n, size_t size) { return counted(__real_calloc(n, size)); }
void *__wrap_realloc(void *p, size_t size) {
    const size_t old = p != nullptr ? malloc_usable_size(p) : 0;
    void *q = __real_realloc(p, size);
    if (q == nullptr) return nullptr;
    heap_live -= old;
    return counted(q);
}
void __wrap_free(void *p) {
    if (p != nullptr) heap_live -= malloc_usable_size(p);
    __real_free(p);
}
}

namespace {

constexpr int32_t rate = 16000;
constexpr int32_t frame_length = 256;

// A 1 kHz square-ish tone on xorshift noise: every band and feature has work to do.
void make_frame(uint32_t *state, uint32_t t, int16_t *frame) {
    for (int32_t i = 0; i < frame_length; i++) {
        uint32_t x = *state;
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        *state = x;
        const int32_t tone = (((t * frame_length + (uint32_t)i) / 8) & 1) ? 6000 : -6000;
        frame[i] = (int16_t)(tone + (int32_t)(x >> 20) - 2048);
    }
}

int bench_fe(long frames) {
    zu_fe *fe = (zu_fe *)malloc(sizeof(zu_fe));
    if (fe == nullptr || zu_fe_init(fe, rate, frame_length) != 0) return 1;
    int16_t frame[frame_length];
    uint32_t state = 2463534242u;
    for (long t = 0; t < frames; t++) {
        make_frame(&state, (uint32_t)t, frame);
        zu_fe_process(fe, frame, rate);
    }
    free(fe);
    return 0;
}

int bench_signal(long frames) {
    int16_t frame[frame_length];
    uint32_t state = 2463534242u;
    int32_t sum = 0;
    for (long t = 0; t < frames; t++) {
        make_frame(&state, (uint32_t)t, frame);
        sum += frame[t % frame_length];
    }
    return sum == 1 ? 1 : 0;  // keeps the frames from being optimised away
}

int bench_classify(long frames, int model_count, char **models) {
    zu_instance *inst = nullptr;
    if (zu_new_instance_input_config(rate, frame_length, &inst) != ZU_OK) return 1;
    for (int i = 0; i < model_count; i++) {
        int32_t mid = -1;
        if (zu_load_model(inst, models[i], &mid) != ZU_OK ||
            zu_set_trigger_level_mid_fx(inst, mid, -100 * 65536) != ZU_OK) {
            fprintf(stderr, "zu_frame_bench: %s: cannot load\n", models[i]);
            zu_delete_instance(inst);
            return 1;
        }
    }
    int16_t frame[frame_length];
    uint32_t state = 2463534242u;
    for (long t = 0; t < frames; t++) {
        make_frame(&state, (uint32_t)t, frame);
        zu_classify_sound_frame(inst, frame, frame_length);
    }
    zu_delete_instance(inst);
    return 0;
}

int bench_memory(int model_count, char **models) {
    printf("sizeof(zu_instance) %zu\nsizeof(zu_fe) %zu\nsizeof(zu_model) %zu\n",
           sizeof(zu_instance), sizeof(zu_fe), sizeof(zu_model));
    const size_t before = heap_live;
    zu_instance *inst = nullptr;
    if (zu_new_instance_input_config(rate, frame_length, &inst) != ZU_OK) return 1;
    printf("instance heap %zu\n", heap_live - before);
    for (int i = 0; i < model_count; i++) {
        const size_t at = heap_live;
        heap_peak = heap_live;
        int32_t mid = -1;
        if (zu_load_model(inst, models[i], &mid) != ZU_OK) {
            fprintf(stderr, "zu_frame_bench: %s: cannot load\n", models[i]);
            zu_delete_instance(inst);
            return 1;
        }
        printf("model %s heap %zu (peak during load %zu)\n", models[i], heap_live - at,
               heap_peak - at);
    }
    zu_delete_instance(inst);
    printf("after delete %zd\n", (ssize_t)(heap_live - before));
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    char *end = nullptr;
    const long frames = argc >= 3 ? strtol(argv[2], &end, 10) : -1;
    if (argc >= 3 && strcmp(argv[1], "memory") == 0) return bench_memory(argc - 2, argv + 2);
    if (argc >= 3 && *end == '\0' && frames >= 0) {
        if (argc == 3 && strcmp(argv[1], "signal") == 0) return bench_signal(frames);
        if (argc == 3 && strcmp(argv[1], "fe") == 0) return bench_fe(frames);
        if (argc >= 4 && strcmp(argv[1], "classify") == 0) {
            return bench_classify(frames, argc - 3, argv + 3);
        }
    }
    fputs("usage: zu_frame_bench (signal | fe) FRAMES | classify FRAMES MODEL... | memory MODEL...\n", stderr);
    return 2;
}
