// Sensitivity scale, sensitivity positions on the model curves, trigger levels,
// and a JSON configuration that loads a soundpack with both.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "core_fixture.h"
#include "src/zu_fix16.h"

static const fix16 ONE = 65536;

TEST(CoreSensitivity, DefineScaleChecks) {
    instance_holder h;
    struct row {
        float min, max;
        uint32_t points;
        int32_t status;
    } rows[] = {
        {0.0f, 100.0f, 100, ZU_OK},        {0.0f, 0.05f, 100, ZU_ERR_ARGUMENT},  {5.0f, 5.0f, 10, ZU_ERR_ARGUMENT},
        {-40000.0f, 0.0f, 10, ZU_ERR_ARGUMENT}, {0.0f, 40000.0f, 10, ZU_ERR_ARGUMENT}, {0.0f, 1.0f, 0, ZU_ERR_ARGUMENT},
        {10.0f, 0.0f, 10, ZU_ERR_ARGUMENT}, {NAN, 1.0f, 10, ZU_ERR_ARGUMENT},   {0.0f, NAN, 10, ZU_ERR_ARGUMENT},
        {0.0f, 100.0f, 40000, ZU_ERR_ARGUMENT},  // 0.0025 per point passes, 40000 points do not
        {-32768.0f, 32767.0f, 32767, ZU_OK},
    };
    for (const row &r : rows) {
        EXPECT_EQ(zu_define_sensitivity(h.in, r.min, r.max, r.points), r.status) << r.min << " " << r.max << " " << r.points;
    }
    // Range checks come before the instance check.
    EXPECT_EQ(zu_define_sensitivity(nullptr, 5.0f, 5.0f, 10), ZU_ERR_ARGUMENT);
    EXPECT_EQ(zu_define_sensitivity_fx(h.in, ONE, ONE, 10), ZU_ERR_ARGUMENT);
    EXPECT_EQ(zu_define_sensitivity_fx(h.in, 0, ONE, 32768), ZU_ERR_ARGUMENT);
    EXPECT_EQ(zu_define_sensitivity_fx(h.in, 0, ONE, 0), ZU_ERR_ARGUMENT);
    ASSERT_EQ(zu_define_sensitivity(h.in, 0.0f, 100.0f, 100), ZU_OK);
    EXPECT_EQ(h.in->sens_step, ONE);
    EXPECT_EQ(h.in->sens_range, 100 * ONE);
    ASSERT_EQ(zu_define_sensitivity_fx(h.in, 0, 100 * ONE, 3), ZU_OK);
    EXPECT_EQ(h.in->sens_step, 100 * ONE / 3);  // truncated
}

struct pack_fixture : ::testing::Test {
    instance_holder h;
    int32_t spid = -1;
    std::vector<zu_model *> models;
    void SetUp() override {
        ASSERT_EQ(zu_add_and_start_soundpack(h.in, fixture("two.spk").c_str(), nullptr, &spid), ZU_OK);
        for (uint32_t i = 0; i < h.in->soundpacks[spid]->model_count; i++) models.push_back(h.in->soundpacks[spid]->models[i]);
    }
    void set_curve(zu_model *m, std::vector<std::pair<uint8_t, fix16>> points, fix16 threshold) {
        m->curve_points = (uint32_t)points.size();
        for (size_t i = 0; i < points.size(); i++) {
            m->curve_position[i] = points[i].first;
            m->curve_threshold[i] = points[i].second;
        }
        m->threshold = threshold;
    }
};

TEST_F(pack_fixture, PositionsOnTheScale) {
    // Before a scale is defined only 0 lies on it, and 0 is refused.
    EXPECT_EQ(zu_set_sensitivity_for_soundpack(h.in, spid, 0.0f), ZU_ERR_ARGUMENT);
    ASSERT_EQ(zu_define_sensitivity(h.in, 0.0f, 100.0f, 100), ZU_OK);
    // The curve's thresholds are its positions, so a threshold reads back the position.
    std::vector<std::pair<uint8_t, fix16>> identity = {{0, 0}, {255, 255}};
    struct row {
        float s;
        int32_t status;
        fix16 position;  // -1: refused
    } rows[] = {
        {50.0f, ZU_OK, 128},       {99.9f, ZU_OK, 255},       {100.0f, ZU_OK, 256},  // the top of the scale
        {1.0f, ZU_OK, 2},          {0.5f, ZU_ERR_ARGUMENT, -1}, {0.0f, ZU_ERR_ARGUMENT, -1},
        {100.5f, ZU_ERR_ARGUMENT, -1}, {-1.0f, ZU_ERR_ARGUMENT, -1}, {NAN, ZU_ERR_ARGUMENT, -1},
        {40000.0f, ZU_ERR_ARGUMENT, -1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.s);
        // 255 is the last curve position: a threshold there stays, so use a curve reaching 256 in effect.
        set_curve(models[0], {{0, 0}, {128, 128 * 4}, {255, 255 * 4}}, -7);
        set_curve(models[1], identity, -7);
        fix16 before = zu_get_current_sensitivity_for_soundpack_fx(h.in, spid);
        EXPECT_EQ(zu_set_sensitivity_for_soundpack(h.in, spid, r.s), r.status);
        if (r.status == ZU_OK) {
            EXPECT_EQ(zu_get_current_sensitivity_for_soundpack_fx(h.in, spid), float_to_fix16(r.s));
            if (r.position < 255) {
                EXPECT_EQ(models[0]->threshold, r.position * 4);
                EXPECT_EQ(models[1]->threshold, r.position);
            } else if (r.position == 255) {
                EXPECT_EQ(models[0]->threshold, -7);  // at the last position: unchanged
            } else {
                EXPECT_EQ(models[0]->threshold, 255 * 4);  // the top: each model's last point
                EXPECT_EQ(models[1]->threshold, 255);
            }
        } else {
            EXPECT_EQ(models[0]->threshold, -7);
            EXPECT_EQ(zu_get_current_sensitivity_for_soundpack_fx(h.in, spid), before);
        }
    }
    EXPECT_EQ(zu_set_sensitivity_for_soundpack(h.in, 7, 50.0f), ZU_ERR_ARGUMENT);
}

TEST_F(pack_fixture, CurveExamples) {
    // Scale 1 .. 257 in 256 points: position = s - 1 exactly, and every s is at least one step.
    ASSERT_EQ(zu_define_sensitivity_fx(h.in, ONE, 257 * ONE, 256), ZU_OK);
    const fix16 t0 = 2 * ONE, t1 = -ONE, t2 = -6 * ONE;
    struct row {
        std::vector<std::pair<uint8_t, fix16>> curve;
        int32_t position;
        fix16 want;  // -7: unchanged
    } rows[] = {
        {{{0, t0}, {128, t1}, {255, t2}}, 128, t1},
        {{{0, t0}, {128, t1}, {255, t2}}, 64, t0 + ((t1 - t0) / 128) * 64},
        {{{0, t0}, {128, t1}, {255, t2}}, 254, t1 + ((t2 - t1) / 127) * 126},
        {{{0, 0}, {3, 10}}, 2, 6},
        {{{0, 0}, {3, -10}}, 2, -6},
        {{{0, 0}, {3, 10}}, 3, -7},            // at the last position
        {{{10, 0}, {20, 10}}, 5, -7},          // below the first
        {{{0, 0}}, 100, -7},                   // fewer than two points
        {{}, 100, -7},                         // no curve (file without trailer)
        {{{0, INT32_MIN}, {1, INT32_MAX}}, 0, INT32_MIN},  // extreme segment, no overflow
        {{{0, INT32_MIN}, {2, INT32_MAX}}, 1, INT32_MIN + (int32_t)(((int64_t)INT32_MAX - INT32_MIN) / 2)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.position);
        set_curve(models[0], r.curve, -7);
        ASSERT_EQ(zu_set_sensitivity_for_soundpack_fx(h.in, spid, (r.position + 1) * ONE), ZU_OK);
        EXPECT_EQ(models[0]->threshold, r.want);
    }
}

TEST_F(pack_fixture, WideScalesAndTopOfScale) {
    // 65535.99 wide: the position is computed in 64 bits.
    ASSERT_EQ(zu_define_sensitivity_fx(h.in, INT32_MIN + 1, INT32_MAX, 100), ZU_OK);
    set_curve(models[0], {{0, 0}, {255, 255}}, -7);
    EXPECT_EQ(zu_set_sensitivity_for_soundpack_fx(h.in, spid, 0), ZU_ERR_ARGUMENT);  // |0| below one step
    // floor((2^29 + 2^31 - 1) * 256 / (2^32 - 2)) = 160; floor((2^31 - 2^29 - 1) * 256 / (2^32 - 2)) = 95.
    EXPECT_EQ(zu_set_sensitivity_for_soundpack_fx(h.in, spid, 8192 * ONE), ZU_OK);
    EXPECT_EQ(models[0]->threshold, 160);
    EXPECT_EQ(zu_set_sensitivity_for_soundpack_fx(h.in, spid, -8192 * ONE), ZU_OK);
    EXPECT_EQ(models[0]->threshold, 95);
    EXPECT_EQ(zu_set_sensitivity_for_soundpack_fx(h.in, spid, INT32_MAX), ZU_OK);  // the top: the last point
    EXPECT_EQ(models[0]->threshold, 255);
    set_curve(models[0], {{0, 0}, {255, 255}, {255, 255}}, -7);
    EXPECT_EQ(zu_set_sensitivity_for_soundpack_fx(h.in, spid, INT32_MIN + 1), ZU_OK);  // bottom: 0
    EXPECT_EQ(models[0]->threshold, 0);
}

TEST_F(pack_fixture, TopOfTheScaleSelectsTheLastCurvePoint) {
    // s = sens_max is position 256, which no half-open segment holds: a curve of at
    // least two points gives its last point's threshold, a shorter one keeps the
    // threshold. One step below the top follows the segments as everywhere else.
    const fix16 t0 = 2 * ONE, t1 = -ONE, t2 = -6 * ONE;
    struct row {
        const char *what;
        std::vector<std::pair<uint8_t, fix16>> curve;
        fix16 top;        // threshold at s = sens_max (-7: unchanged)
        fix16 below_top;  // at position 255
    } rows[] = {
        {"three points", {{0, t0}, {128, t1}, {255, t2}}, t2, -7},
        {"last point below 255", {{0, t0}, {200, t1}}, t1, -7},
        {"last point not the lowest threshold", {{0, t2}, {128, t1}, {250, t0}}, t0, -7},
        {"two points, the second at 0", {{0, t0}, {0, t1}}, t1, -7},
        {"one point", {{0, t0}}, -7, -7},
        {"no curve", {}, -7, -7},
        {"segment reaching past 255 in effect", {{0, 0}, {255, 255}, {255, 300}}, 300, -7},
    };
    // Two scales: the application's 0 .. 100 and one that does not start at 0.
    struct scale {
        fix16 min, max;
        uint32_t points;
    } scales[] = {{0, 100 * ONE, 100}, {-50 * ONE, 14 * ONE, 64}};
    for (const scale &sc : scales) {
        ASSERT_EQ(zu_define_sensitivity_fx(h.in, sc.min, sc.max, sc.points), ZU_OK);
        // One 64th of a step below the top: floor(256 - 256/(64 * points)) = 255.
        const fix16 below = sc.max - (sc.max - sc.min) / (fix16)sc.points / 64;
        for (const row &r : rows) {
            SCOPED_TRACE(r.what);
            set_curve(models[0], r.curve, -7);
            set_curve(models[1], {{0, 1}, {255, 1}}, -7);
            ASSERT_EQ(zu_set_sensitivity_for_soundpack_fx(h.in, spid, sc.max), ZU_OK);
            EXPECT_EQ(models[0]->threshold, r.top);
            EXPECT_EQ(models[1]->threshold, 1);
            set_curve(models[0], r.curve, -7);
            ASSERT_EQ(zu_set_sensitivity_for_soundpack_fx(h.in, spid, below), ZU_OK);
            EXPECT_EQ(models[0]->threshold, r.below_top);
        }
    }
}

TEST_F(pack_fixture, SensitivityGetters) {
    EXPECT_EQ(zu_get_default_sensitivity_for_soundpack(h.in, spid), 0.0f);
    EXPECT_EQ(zu_get_current_sensitivity_for_soundpack(h.in, spid), 0.0f);
    EXPECT_EQ(zu_get_default_sensitivity_for_soundpack_fx(h.in, 9), ZU_NO_SCORE);
    EXPECT_TRUE(isinf(zu_get_default_sensitivity_for_soundpack(h.in, 9)));
    EXPECT_TRUE(isinf(zu_get_current_sensitivity_for_soundpack(h.in, -1)));
}

TEST_F(pack_fixture, TriggerLevels) {
    fix16 level = 0;
    float f = 0;
    ASSERT_EQ(zu_get_trigger_level_mid_fx(h.in, (int32_t)models[0]->index, &level), ZU_OK);
    EXPECT_EQ(level, -90 * ONE);
    EXPECT_EQ(zu_set_trigger_level(h.in, spid, 3.0f), ZU_ERR_ARGUMENT);
    EXPECT_EQ(zu_set_trigger_level(h.in, spid, NAN), ZU_ERR_ARGUMENT);
    EXPECT_EQ(zu_set_trigger_level(h.in, spid, 0.0f), ZU_OK);
    EXPECT_EQ(zu_set_trigger_level(h.in, 9, -10.0f), ZU_ERR_ARGUMENT);
    EXPECT_EQ(zu_set_trigger_level(h.in, spid, -40.0f), ZU_OK);
    for (zu_model *m : models) EXPECT_EQ(m->trigger_level, -40 * ONE);

    const int32_t mid = (int32_t)models[1]->index;
    EXPECT_EQ(zu_set_trigger_level_mid(h.in, mid, -20.5f), ZU_OK);
    EXPECT_EQ(zu_get_trigger_level_mid(h.in, mid, &f), ZU_OK);
    EXPECT_EQ(f, -20.5f);
    EXPECT_EQ(models[0]->trigger_level, -40 * ONE);
    zu_soundpack_info info;
    ASSERT_EQ(zu_get_soundpack_info_from_spid(h.in, spid, &info), ZU_OK);
    EXPECT_EQ(info.trigger_level, -40.0f);  // the soundpack keeps its own value
    free(info.name);
    free(info.tag);
    EXPECT_EQ(zu_set_trigger_level_mid_fx(h.in, mid, 1), ZU_ERR_ARGUMENT);
    EXPECT_EQ(zu_set_trigger_level_mid(h.in, mid, NAN), ZU_ERR_ARGUMENT);
    EXPECT_EQ(zu_set_trigger_level_mid_fx(h.in, 99, -ONE), ZU_ERR_ARGUMENT);
    EXPECT_EQ(zu_get_trigger_level_mid_fx(h.in, mid, nullptr), ZU_ERR_ARGUMENT);
    EXPECT_EQ(zu_get_trigger_level_mid_fx(h.in, 99, &level), ZU_ERR_ARGUMENT);
    EXPECT_EQ(zu_get_trigger_level_mid(nullptr, mid, nullptr), ZU_ERR_ARGUMENT);  // before the instance check
}

// The whole road: models built with zutool, packed with zutool, named in a JSON
// configuration with sensitivity and trigger level.
TEST(CoreConfigSoundpacks, JsonLoadsSoundpacksWithTheirSettings) {
    std::string two = fixture("two.spk"), wide = fixture("wide.spk");
    std::string json = R"({"input_sample_rate":16000,"sensitivity":{"min":0,"max":100,"nbr_points":100},)"
                       R"("soundpacks":[{"tag":"a","file":")" + two +
                       R"(","trigger_level_db":-42.5,"threshold":50,"clip_detection":"on"},)"
                       R"({"file":")" + wide + R"(","tag":"b","clip_detection":"ON","trigger_level_db":"x"}]})";
    instance_holder h(json);
    ASSERT_EQ(h.status, ZU_OK);
    ASSERT_EQ(zu_get_number_of_soundpacks(h.in), 2);
    int32_t a = zu_get_spid(h.in, "a"), b = zu_get_spid(h.in, "b");
    ASSERT_EQ(a, 0);
    ASSERT_EQ(b, 1);
    zu_soundpack_info info;
    ASSERT_EQ(zu_get_soundpack_info_from_spid(h.in, a, &info), ZU_OK);
    EXPECT_EQ(info.trigger_level, -42.5f);
    EXPECT_EQ(info.sensitivity, 50.0f);
    free(info.name);
    free(info.tag);
    const zu_soundpack *sp = h.in->soundpacks[a];
    for (uint32_t i = 0; i < sp->model_count; i++) {
        // Curve (0, 2.0) (128, -1.0) (255, -6.0): position 128 gives -1.0 exactly.
        EXPECT_EQ(sp->models[i]->threshold, -ONE);
        EXPECT_EQ(sp->models[i]->trigger_level, float_to_fix16(-42.5f));
        EXPECT_EQ(sp->models[i]->flags, ZU_ACTIVE | ZU_CLIP_DETECTION);
    }
    uint32_t flags = 0;
    EXPECT_EQ(zu_get_soundpack_flags(h.in, b, &flags), ZU_OK);
    EXPECT_EQ(flags, ZU_ACTIVE);  // "ON" is not "on"
    ASSERT_EQ(zu_get_soundpack_info_from_spid(h.in, b, &info), ZU_OK);
    EXPECT_EQ(info.trigger_level, -90.0f);  // a trigger level of another type is ignored
    EXPECT_EQ(info.sensitivity, 0.0f);
    free(info.name);
    free(info.tag);
}

TEST(CoreConfigSoundpacks, ListEndsAtTheFirstFailure) {
    std::string two = fixture("two.spk"), wide = fixture("wide.spk"), rate8k = fixture("rate8k.spk");
    struct row {
        std::string packs;
        int32_t status;
        int32_t loaded;
    } rows[] = {
        // An archive that cannot be loaded ends the list silently.
        {R"([{"file":")" + two + R"("},{"file":")" + rate8k + R"("},{"file":")" + wide + R"("}])", ZU_OK, 1},
        // A failing setting (sensitivity without a scale) ends the list; the soundpack stays.
        {R"([{"file":")" + two + R"(","threshold":50},{"file":")" + wide + R"("}])", ZU_OK, 1},
        {R"([{"file":")" + two + R"(","trigger_level_db":3},{"file":")" + wide + R"("}])", ZU_OK, 1},
        // An entry without a file ends the list; non-objects are skipped.
        {R"([7,{"file":")" + two + R"("},{"tag":"x"},{"file":")" + wide + R"("}])", ZU_OK, 1},
        // A bad threshold after the file fails creation, even with soundpacks loaded.
        {R"([{"file":")" + two + R"("},{"file":")" + wide + R"(","threshold":"50"}])", ZU_ERR_THRESHOLD_CONFIG, 0},
        {R"([{"file":")" + two + R"(","file":")" + wide + R"("}])", ZU_OK, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.packs);
        instance_holder h(R"({"input_sample_rate":16000,"soundpacks":)" + r.packs + "}");
        EXPECT_EQ(h.status, r.status);
        if (h.status == ZU_OK) {
            EXPECT_EQ(zu_get_number_of_soundpacks(h.in), r.loaded);
        }
    }
}
