// The audio level the main loop publishes after every frame, in whole dB: integer
// arithmetic on the camera, against its definition through a float (the 16.16
// level to single precision, times 2^-16, truncated toward zero), which this
// processor computes with libgcc's soft-float helpers.
#include <gtest/gtest.h>

#include <cstdint>

#include "app_engine.h"

namespace {

int32_t through_float(fix16 level) {
    return (int32_t)((float)level * (1.0f / 65536.0f));
}

TEST(WholeDecibels, AreTheFloatDefinitionsWholeDecibels) {
    // Around every whole dB from -255 to 255 (a level is -90 to about 0), up to the
    // largest magnitudes a float holds exactly (2^24).
    int32_t checked = 0, wrong = 0;
    const int32_t offsets[] = {-65535, -32769, -32768, -32767, -2, -1, 0, 1, 2, 32767, 32768, 65535};
    for (int32_t db = -255; db <= 255; db++) {
        for (int32_t d : offsets) {
            const fix16 x = db * 65536 + d;
            checked++;
            if (Whole_dB(x) != through_float(x)) {
                wrong++;
                ADD_FAILURE() << "level " << x << ": " << Whole_dB(x) << ", through a float "
                              << through_float(x);
            }
        }
    }
    for (fix16 x : {(1 << 24) - 1, -(1 << 24) + 1, 1 << 24, -(1 << 24)}) {
        EXPECT_EQ(Whole_dB(x), through_float(x)) << x;
    }
    // And a spread of others: a linear congruential walk over the exact range.
    uint32_t state = 12345;
    for (int i = 0; i < 20000; i++) {
        state = state * 1664525u + 1013904223u;
        const fix16 x = (fix16)((int32_t)state >> 7);  // |x| < 2^24
        checked++;
        if (Whole_dB(x) != through_float(x)) wrong++;
    }
    EXPECT_EQ(wrong, 0) << "of " << checked;
    EXPECT_EQ(Whole_dB(-45 * 65536 - 45875), -45);  // -45.7 dB
    EXPECT_EQ(Whole_dB(INT32_MIN), -32768);
}

}  // namespace
