// zu_frame_bench: runs the engine's per-frame work a given number of times on a fixed,
// generated signal and prints nothing, so that an instruction count of the whole run
// (scripts/bench_target_insns.sh counts them under qemu-arm) divided over the frames
// is the cost of one frame. 16000 Hz, 256-sample frames, as in the application.
//
//   zu_frame_bench fe FRAMES
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dsp/zu_fe.h"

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

}  // namespace

int main(int argc, char **argv) {
    char *end = nullptr;
    const long frames = argc >= 3 ? strtol(argv[2], &end, 10) : -1;
    if (argc == 3 && strcmp(argv[1], "fe") == 0 && *end == '\0' && frames >= 0) {
        return bench_fe(frames);
    }
    fputs("usage: zu_frame_bench fe FRAMES\n", stderr);
    return 2;
}
