/*
 * Gives the tests their data paths, expected scores, noise and a scoped instance; creating,
 * loading and deleting are checked with EXPECT, which records a failure but lets the test run on,
 * while classify and score leave the status to the caller.
 */
#include "classify_fixture.h"

#include <gtest/gtest.h>

std::string classify_data(const char *name) { return std::string(CLASSIFY_DATA) + "/" + name; }

fix16 window_model_score(uint32_t t) {
    // t must not be 0; adding t / 2 rounds to nearest, so t = 3 gives 131073 / 3 = 43691.
    return (fix16)(((int64_t)(t - 1) * 65536 + t / 2) / t);
}

std::vector<int16_t> noise_source::frame(uint32_t n, int amplitude) {
    std::vector<int16_t> out(n);
    for (auto &s : out) {
        // A zero state would stay zero for good; it carries over between calls, so successive
        // frames differ.
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Amplitude 30 takes the remainder by 61, 0 to 60, down to -30 to 30.
        s = (int16_t)((int64_t)(state % (2u * (uint32_t)amplitude + 1)) - amplitude);
    }
    return out;
}

instance_guard::instance_guard(uint32_t rate, int32_t frame_length) {
    EXPECT_EQ(zu_new_instance_input_config(rate, frame_length, &inst), 0);
}

instance_guard::~instance_guard() {
    if (inst != nullptr) {
        EXPECT_EQ(zu_delete_instance(inst), 0);
    }
}

int32_t instance_guard::load_model(const char *name) {
    int32_t mid = -1;
    const int32_t r = zu_load_model(inst, classify_data(name).c_str(), &mid);
    EXPECT_EQ(r, 0) << name;
    return r == 0 ? mid : r;
}

int32_t instance_guard::add_soundpack(const char *name) {
    int32_t spid = -1;
    const int32_t r = zu_add_and_start_soundpack(inst, classify_data(name).c_str(), nullptr, &spid);
    EXPECT_EQ(r, 0) << name;
    return r == 0 ? spid : r;
}

int32_t instance_guard::classify(std::vector<int16_t> frame) {
    return zu_classify_sound_frame(inst, frame.data(), (uint32_t)frame.size());
}

fix16 instance_guard::score(int32_t mid) {
    fix16 s = 0;
    const int32_t r = zu_get_frame_score(inst, mid, &s);
    return r == 0 ? s : r;
}
