// The scan instance set-up shared by zutool scan and the target driver: the slot list
// it hands back, and what it reports for each step that fails. (Its output through
// both programs is compared with the engine in test_zutool_scan and by the target
// identity check.)
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "classify_fixture.h"
#include "scan_setup.h"
#include "zu.h"

namespace {

struct setup_result {
    int32_t status;
    zu_instance *inst;
    std::vector<int32_t> mids;
    scan_setup_failure failure;
};

setup_result set_up(const scan_setup_options &o, const std::vector<scan_source> &sources,
                    uint32_t rate) {
    setup_result r{};
    r.failure = {"(unset)", "(unset)", 1};
    scan_mids mids;
    scan_mids_init(&mids);
    r.status = scan_setup_instance(&o, sources.data(), sources.size(), rate, -1, &r.inst, &mids,
                                   &r.failure);
    r.mids.assign(mids.ids, mids.ids + mids.count);
    scan_mids_free(&mids);
    return r;
}

void close(setup_result *r) {
    if (r->inst != nullptr) {
        EXPECT_EQ(zu_delete_instance(r->inst), ZU_OK);
    }
    r->inst = nullptr;
}

// More slots than the list's first allocation, from model files and soundpacks mixed:
// every slot once, ascending, and each one a model the instance scores.
TEST(ClassifyScanSetup, SlotsAscendingAndComplete) {
    const std::string window = classify_data("window.bsmf"), quick = classify_data("quick.spk");
    std::vector<scan_source> sources;
    for (int i = 0; i < 20; i++) sources.push_back({false, window.c_str()});
    sources.push_back({true, quick.c_str()});
    sources.push_back({false, window.c_str()});
    scan_setup_options o;
    o.have_trigger = true;
    o.trigger_level = -100.0f;
    o.clip_detection = true;
    o.have_overload = true;  // the default limit would refuse this many models
    o.overload_action = ZU_OVERLOAD_DISABLE;
    o.overload_limit = 100;
    setup_result r = set_up(o, sources, 16000);
    ASSERT_EQ(r.status, ZU_OK) << r.failure.what;
    ASSERT_NE(r.inst, nullptr);
    ASSERT_EQ(r.mids.size(), 23u);  // 21 model files and the soundpack's two models
    for (size_t i = 1; i < r.mids.size(); i++) EXPECT_LT(r.mids[i - 1], r.mids[i]);
    noise_source noise;
    std::vector<int16_t> frame = noise.frame(256, 3000);
    ASSERT_EQ(zu_classify_sound_frame(r.inst, frame.data(), 256), ZU_OK);
    for (int32_t mid : r.mids) {
        fix16 score = 0;
        EXPECT_EQ(zu_get_frame_score(r.inst, mid, &score), ZU_OK) << mid;
    }
    close(&r);
}

// Each failing step names itself and its file; the instance is handed out as soon as it
// exists so that the caller can delete it.
TEST(ClassifyScanSetup, FailuresNameTheStepAndTheFile) {
    const std::string window = classify_data("window.bsmf"), pack = classify_data("mixed.spk");
    const std::string missing = classify_data("no_such_file.bsmf");
    const std::string trace = classify_data("no_such_dir/trace");
    struct failing_case {
        const char *name;
        uint32_t rate;
        std::vector<scan_source> sources;
        const char *trace_base;
        const char *what;
        const char *path;
        bool has_instance;
    };
    const failing_case cases[] = {
        {"rate", 12345, {{false, window.c_str()}}, nullptr, "creating the engine instance",
         nullptr, false},
        {"model", 16000, {{true, pack.c_str()}, {false, missing.c_str()}}, nullptr,
         "loading the model", missing.c_str(), true},
        {"soundpack", 16000, {{false, window.c_str()}, {true, missing.c_str()}}, nullptr,
         "loading the soundpack", missing.c_str(), true},
        {"model rate", 8000, {{false, window.c_str()}}, nullptr, "loading the model",
         window.c_str(), true},
        {"overload", 16000, {{false, window.c_str()}}, nullptr, "--overload", nullptr, true},
        {"trace", 16000, {{false, window.c_str()}}, trace.c_str(), "trace file", trace.c_str(),
         true},
    };
    for (const failing_case &c : cases) {
        scan_setup_options o;
        o.trace_base = c.trace_base;
        if (strcmp(c.name, "overload") == 0) {
            o.have_overload = true;
            o.overload_action = 7;  // no such action
        }
        setup_result r = set_up(o, c.sources, c.rate);
        EXPECT_NE(r.status, ZU_OK) << c.name;
        EXPECT_EQ(r.failure.status, r.status) << c.name;
        EXPECT_STREQ(r.failure.what, c.what) << c.name;
        if (c.path == nullptr) {
            EXPECT_EQ(r.failure.path, nullptr) << c.name;
        } else {
            EXPECT_STREQ(r.failure.path, c.path) << c.name;
        }
        EXPECT_EQ(r.inst != nullptr, c.has_instance) << c.name;
        close(&r);
    }
}

}  // namespace
