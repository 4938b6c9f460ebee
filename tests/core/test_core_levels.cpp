// The instance's level meter around warm-up and reset: the audio level (the
// trigger gate's input) must depend only on frames classified after the warm-up,
// whatever came before it. Two instances fed the same frames from the fourth on
// must show the same level from then on, however loud the warm-up frames (or the
// frames before a reset) of one of them were.
#include <gtest/gtest.h>
#include <stdint.h>

#include <vector>

#include "core_fixture.h"

namespace {

struct shape {
    uint32_t rate;
    uint32_t frame_length;
};

const shape kShapes[] = {{16000, 256}, {16000, 512}, {8000, 256}};

// Uniform noise of the given amplitude from a xorshift state. The last sample is
// 0, so the next frame's pre-emphasis starts alike whatever frame this was.
std::vector<int16_t> noise_frame(uint32_t *state, uint32_t n, int amplitude) {
    std::vector<int16_t> f(n);
    for (uint32_t i = 0; i < n; i++) {
        *state ^= *state << 13;
        *state ^= *state >> 17;
        *state ^= *state << 5;
        f[i] = (int16_t)((int32_t)(*state % (2u * (uint32_t)amplitude + 1u)) - amplitude);
    }
    f[n - 1] = 0;
    return f;
}

struct instance_at {
    zu_instance *in = nullptr;
    explicit instance_at(const shape &s) {
        EXPECT_EQ(zu_new_instance_input_config(s.rate, s.frame_length, &in), 0);
    }
    ~instance_at() {
        if (in) zu_delete_instance(in);
    }
    instance_at(const instance_at &) = delete;
    instance_at &operator=(const instance_at &) = delete;

    // The audio level (16.16 dB) after classifying frame.
    fix16 classify(std::vector<int16_t> frame) {
        EXPECT_EQ(zu_classify_sound_frame(in, frame.data(), (uint32_t)frame.size()), 0);
        zu_audio_levels lv{};
        EXPECT_EQ(zu_get_audio_levels(in, &lv), 0);
        return lv.audio_level;
    }
};

// Frames 3 onwards of a run: a quiet third warm-up frame, then 80 frames of
// quiet noise (more than a level window of 63 or 86 frames).
std::vector<std::vector<int16_t>> quiet_tail(uint32_t n) {
    uint32_t state = 0x2545F491u;
    std::vector<std::vector<int16_t>> out;
    for (int i = 0; i < 81; i++) out.push_back(noise_frame(&state, n, 300));
    return out;
}

// Levels after each frame of the tail on inst, from the tail's second frame (the
// fourth frame of the warm-up, the first that is not one) on.
std::vector<fix16> levels_after_warm_up(instance_at &inst,
                                        const std::vector<std::vector<int16_t>> &tail) {
    std::vector<fix16> out;
    for (size_t i = 0; i < tail.size(); i++) {
        fix16 level = inst.classify(tail[i]);
        if (i > 0) out.push_back(level);
    }
    return out;
}

// The warm-up frames all go to the level window's first entry, which the first
// frame after the warm-up overwrites: loud warm-up frames leave no trace.
TEST(CoreLevels, WarmUpFramesLeaveNoTraceInTheAudioLevel) {
    for (const shape &s : kShapes) {
        SCOPED_TRACE(::testing::Message() << s.rate << " Hz, " << s.frame_length);
        const auto tail = quiet_tail(s.frame_length);
        uint32_t loud = 1, quiet = 7;
        instance_at a(s), b(s);
        // Frames 1 and 2: loud in a, quiet in b; their levels differ meanwhile.
        fix16 la = 0, lb = 0;
        for (int f = 0; f < 2; f++) {
            la = a.classify(noise_frame(&loud, s.frame_length, 20000));
            lb = b.classify(noise_frame(&quiet, s.frame_length, 300));
        }
        EXPECT_GT(la, lb + 10 * 65536) << "the loud warm-up shows while it lasts";
        EXPECT_EQ(levels_after_warm_up(a, tail), levels_after_warm_up(b, tail));
    }
}

// zu_reset_buffer clears the whole level window (all 128 entries) and restarts it
// at its first entry: after the warm-up that follows, the level is that of a
// fresh instance fed the same frames, however loud the audio before the reset.
TEST(CoreLevels, ResetForgetsTheLevelHistory) {
    for (const shape &s : kShapes) {
        SCOPED_TRACE(::testing::Message() << s.rate << " Hz, " << s.frame_length);
        const auto tail = quiet_tail(s.frame_length);
        uint32_t loud = 3, quiet = 11;
        instance_at a(s), fresh(s);
        // 100 loud frames fill a's window and leave its write position mid-way.
        for (int f = 0; f < 100; f++) a.classify(noise_frame(&loud, s.frame_length, 20000));
        ASSERT_EQ(zu_reset_buffer(a.in), 0);
        for (int f = 0; f < 2; f++) {
            std::vector<int16_t> frame = noise_frame(&quiet, s.frame_length, 300);
            a.classify(frame);
            fresh.classify(frame);
        }
        EXPECT_EQ(levels_after_warm_up(a, tail), levels_after_warm_up(fresh, tail));
    }
}

}  // namespace
