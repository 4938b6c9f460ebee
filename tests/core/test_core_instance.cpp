// Instances: fix16 conversions, frame durations, the JSON configuration schema
// (text and file forms), creation and deletion, and the instance check of every
// public operation.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "src/zu_bytes.h"
#include "src/zu_fix16.h"
#include "test_support.h"

// ---- fix16 and helpers --------------------------------------------------------------------

TEST(CoreFix16, FloatToFix16TruncatesAndSaturates) {
    // A value is multiplied by 65536 and cut toward zero: 1.5 becomes 98304, and 0.00001 becomes
    // 0.655 and so 0, for either sign. Saturation sets in just above 32767.0: 32767.5 would give
    // 2147450880, which still fits 32 bits, yet INT32_MAX is expected. At the other end -32768.0
    // is exactly INT32_MIN. The hexadecimal entry is -90 * 65536 = -5898240 as a bit pattern.
    struct row {
        float f;
        fix16 want;
    } rows[] = {
        {1.5f, 98304},        {-1.5f, -98304},          {0.00001f, 0},           {-0.00001f, 0},
        {-32768.0f, INT32_MIN}, {-32768.5f, INT32_MIN}, {40000.0f, INT32_MAX},   {32767.0f, 32767 * 65536},
        {32767.5f, INT32_MAX}, {-90.0f, (fix16)0xFFA60000}, {INFINITY, INT32_MAX}, {-INFINITY, INT32_MIN},
    };
    for (const row &r : rows) EXPECT_EQ(float_to_fix16(r.f), r.want) << r.f;
    EXPECT_EQ(float_to_fix16(NAN), 0);  // defined, though every public setter refuses NaN first
}

TEST(CoreFix16, Fix16ToFloat) {
    // The way back divides by 65536, a power of two, so values with few significant bits return
    // exactly and can be compared without a tolerance.
    EXPECT_EQ(fix16_to_float((fix16)0xFFA60000), -90.0f);
    EXPECT_EQ(fix16_to_float(98304), 1.5f);
    EXPECT_EQ(fix16_to_float(1), 1.0f / 65536.0f);
    // Beyond 2^24 the int -> float conversion rounds to nearest.
    EXPECT_EQ(fix16_to_float(INT32_MAX), 32768.0f);
}

TEST(CoreFix16, ReadersAndCaseInsensitiveCompare) {
    // The readers take the most significant byte first: 00 02 00 01 reads as 0x00020001. The pair
    // FF FE is 65534 without a sign and 65534 - 65536 = -2 with one.
    const uint8_t b[] = {0x00, 0x02, 0x00, 0x01, 0xFF, 0xFE};
    EXPECT_EQ(rd_u32(b), 0x00020001u);
    EXPECT_EQ(rd_u16(b + 4), 0xFFFEu);
    EXPECT_EQ(rd_i16(b + 4), -2);
    EXPECT_EQ(zu_strcasecmp("Spike_Removal", "SPIKE_REMOVAL"), 0);
    // A string and its own prefix are compared in both orders, because a compare that stops at the
    // end of the shorter one could pass in one direction and fail in the other.
    EXPECT_NE(zu_strcasecmp("on", "onx"), 0);
    EXPECT_NE(zu_strcasecmp("onx", "on"), 0);
    EXPECT_EQ(zu_strcasecmp("", ""), 0);
}

TEST(CoreInstance, FrameDurationTableFollowsItsRule) {
    // The nested loops walk the table in its stored order, rate first and length within it, so n
    // doubles as the table index. Reordering either list breaks the comparison of the keys.
    const uint32_t rates[] = {8000, 16000, 44100}, lengths[] = {128, 256, 512};
    uint32_t n = 0;
    for (uint32_t r : rates) {
        for (uint32_t l : lengths) {
            // Durations are rounded to the nearest millisecond: 512 samples at 44100 Hz last 11.61
            // ms and are stored as 12, and 128 samples last 2.90 ms and are stored as 3.
            uint32_t want = (uint32_t)lround(1000.0 * l / r);
            EXPECT_EQ(zu_frame_ms(r, l), want) << r << " " << l;
            // Rate and length are packed into one number. The listed rates are below 65536, so
            // they never run into the length part and each pair has its own key: 16000 and 256
            // give 16793216.
            EXPECT_EQ(frame_duration_table[n].key, r + 65536u * l);
            EXPECT_EQ(frame_duration_table[n].ms, want);
            n++;
        }
    }
    // A rate outside the table has no duration, and 0 reports that.
    EXPECT_EQ(zu_frame_ms(22050, 256), 0u);
}

// ---- the JSON configuration ----------------------------------------------------------------

struct config_row {
    // The text is written without the leading line feed, which the loop adds.
    const char *json;
    int32_t status;
    // May be left empty, also for a row that succeeds; then only the status and the validity of
    // the instance are checked.
    std::function<void(const zu_instance *)> check;  // on success
};

// Compares the three fields that depend on one another: the frame length may be chosen from the
// rate, and the duration follows from both. A failure is reported at these lines, so the
// SCOPED_TRACE of the calling test is what identifies the row.
static void expect_rate(const zu_instance *in, uint32_t rate, uint32_t frame, uint32_t ms) {
    EXPECT_EQ(in->sample_rate, rate);
    EXPECT_EQ(in->frame_length, frame);
    EXPECT_EQ(in->frame_ms, ms);
}

TEST(CoreConfig, SchemaTable) {
    const config_row rows[] = {
        {R"({"input_sample_rate":16000,"frame_length":256})", ZU_OK,
         [](const zu_instance *in) {
             // This first row also pins the defaults of everything the configuration leaves out.
             // The rows after it check only the fields they are about.
             expect_rate(in, 16000, 256, 16);
             EXPECT_EQ(in->overload_action, ZU_OVERLOAD_REJECT);
             // 60 is the default limit. Later rows return to it when the limit they give is not
             // accepted.
             EXPECT_EQ(in->load_limit, 60u);
             EXPECT_EQ(in->soundpack_count, 0u);
             EXPECT_EQ(in->logging, 0);
             EXPECT_EQ(in->instance_flags, 0u);
             EXPECT_EQ(in->warmup_frames, 3u);
             EXPECT_EQ(in->model_capacity, 32u);
             EXPECT_EQ(in->soundpack_capacity, 32u);
             // With room for 32 models, index 31 is the last score. It has to read as "no score"
             // although no model was ever loaded.
             EXPECT_EQ(in->scores[31], ZU_NO_SCORE);
             // Zero points mean that no sensitivity range has been defined yet.
             EXPECT_EQ(in->sens_points, 0u);
         }},
        // automatic frame lengths
        {R"({"input_sample_rate":16000})", ZU_OK, [](const zu_instance *in) { expect_rate(in, 16000, 256, 16); }},
        {R"({"input_sample_rate":8000})", ZU_OK, [](const zu_instance *in) { expect_rate(in, 8000, 128, 16); }},
        {R"({"input_sample_rate":44100})", ZU_OK, [](const zu_instance *in) { expect_rate(in, 44100, 512, 12); }},
        {R"({"input_sample_rate":8000,"frame_length":512})", ZU_OK,
         [](const zu_instance *in) { expect_rate(in, 8000, 512, 64); }},
        {R"({"input_sample_rate":16000.9})", ZU_OK, [](const zu_instance *in) { expect_rate(in, 16000, 256, 16); }},
        {R"({"input_sample_rate":16000,"frame_length":"128"})", ZU_OK,
         [](const zu_instance *in) { expect_rate(in, 16000, 256, 16); }},
        // top-level keys: case-insensitive, first match
        {R"({"INPUT_SAMPLE_RATE":8000})", ZU_OK, [](const zu_instance *in) { expect_rate(in, 8000, 128, 16); }},
        {R"({"input_sample_rate":8000,"Input_Sample_Rate":16000})", ZU_OK,
         [](const zu_instance *in) { expect_rate(in, 8000, 128, 16); }},
        // sample rate and frame length refusals
        {R"({"input_sample_rate":22050})", ZU_ERR_SAMPLE_RATE, nullptr},
        {R"({"input_sample_rate":22050,"frame_length":300})", ZU_ERR_SAMPLE_RATE, nullptr},
        {R"({"input_sample_rate":-16000})", ZU_ERR_SAMPLE_RATE, nullptr},
        {R"({"frame_length":256})", ZU_ERR_CONFIG, nullptr},
        {R"({"input_sample_rate":"16000"})", ZU_ERR_CONFIG, nullptr},
        {R"({"input_sample_rate":true})", ZU_ERR_CONFIG, nullptr},
        {R"({"input_sample_rate":16000,"frame_length":300})", ZU_ERR_ARGUMENT, nullptr},
        {R"({"input_sample_rate":16000,"frame_length":-1})", ZU_ERR_ARGUMENT, nullptr},
        {R"({"input_sample_rate":16000,"frame_length":1e300})", ZU_ERR_ARGUMENT, nullptr},
        {R"(not json)", ZU_ERR_CONFIG, nullptr},
        {R"({"input_sample_rate":16000)", ZU_ERR_CONFIG, nullptr},
        {R"([16000])", ZU_ERR_CONFIG, nullptr},
        {"", ZU_ERR_CONFIG, nullptr},
        // soundpacks
        {R"({"input_sample_rate":16000,"soundpacks":[]})", ZU_ERR_CONFIG, nullptr},
        {R"({"input_sample_rate":16000,"soundpacks":{}})", ZU_OK, nullptr},
        {R"({"input_sample_rate":16000,"soundpacks":[{"file":"x.spk","threshold":"high"}]})",
         ZU_ERR_THRESHOLD_CONFIG, nullptr},
        {R"({"input_sample_rate":16000,"soundpacks":[{"threshold":"high","file":"x.spk"}]})", ZU_OK,
         [](const zu_instance *in) { EXPECT_EQ(in->soundpack_count, 0u); }},
        {R"({"input_sample_rate":16000,"soundpacks":[{"file":"/nonexistent/x.spk"},{"file":"y","threshold":"z"}]})",
         ZU_OK, [](const zu_instance *in) { EXPECT_EQ(in->soundpack_count, 0u); }},
        {R"({"input_sample_rate":16000,"soundpacks":[1,"a",{"tag":"t"},{"file":"y","threshold":"z"}]})", ZU_OK,
         nullptr},
        {R"({"input_sample_rate":16000,"soundpacks":[1,{"file":"y","threshold":null}]})", ZU_ERR_THRESHOLD_CONFIG,
         nullptr},
        // audio_preproc
        {R"({"input_sample_rate":16000,"audio_preproc":["spike_removal"]})", ZU_OK,
         [](const zu_instance *in) { EXPECT_EQ(in->instance_flags, ZU_SPIKE_REMOVAL); }},
        {R"({"input_sample_rate":16000,"audio_preproc":["other",5,"SPIKE_REMOVAL"]})", ZU_OK,
         [](const zu_instance *in) { EXPECT_EQ(in->instance_flags, ZU_SPIKE_REMOVAL); }},
        {R"({"input_sample_rate":16000,"audio_preproc":"SPIKE_REMOVAL"})", ZU_OK,
         [](const zu_instance *in) { EXPECT_EQ(in->instance_flags, 0u); }},
        // overload
        {R"({"input_sample_rate":16000,"overload":{"action":"ALLOW","limit":100}})", ZU_OK,
         [](const zu_instance *in) {
             // The action is matched without regard to case and applies even though the limit
             // beside it is not taken.
             EXPECT_EQ(in->overload_action, ZU_OVERLOAD_ALLOW);
             // A limit of 100 is out of range and leaves the default. Together with the rows for
             // 0, 1 and 99.9 this pins the accepted range as 1 to 99.
             EXPECT_EQ(in->load_limit, 60u);
         }},
        {R"({"input_sample_rate":16000,"overload":{"action":"disable","limit":5}})", ZU_OK,
         [](const zu_instance *in) {
             // A valid limit is stored whatever the action is, here well below the default.
             EXPECT_EQ(in->overload_action, ZU_OVERLOAD_DISABLE);
             EXPECT_EQ(in->load_limit, 5u);
         }},
        {R"({"input_sample_rate":16000,"overload":{"action":"bogus","limit":99.9}})", ZU_OK,
         [](const zu_instance *in) {
             // An unknown action name is not an error: the default stays and the limit beside it
             // is still read.
             EXPECT_EQ(in->overload_action, ZU_OVERLOAD_REJECT);
             // The fraction is cut off, not rounded. Rounding would turn 99.9 into 100, which is
             // out of range, and the default 60 would show up here.
             EXPECT_EQ(in->load_limit, 99u);
         }},
        {R"({"input_sample_rate":16000,"overload":{"action":3,"limit":0}})", ZU_OK,
         [](const zu_instance *in) {
             // An action that is not a string and a limit of 0 each fall back to the default
             // without making the creation fail.
             EXPECT_EQ(in->overload_action, ZU_OVERLOAD_REJECT);
             EXPECT_EQ(in->load_limit, 60u);
         }},
        {R"({"input_sample_rate":16000,"overload":{"limit":1}})", ZU_OK,
         [](const zu_instance *in) { EXPECT_EQ(in->load_limit, 1u); }},
        // logging forms that stay off
        {R"({"input_sample_rate":16000,"logging":true})", ZU_OK,
         [](const zu_instance *in) { EXPECT_EQ(in->logging, 0); }},
        {R"({"input_sample_rate":16000,"logging":"off"})", ZU_OK,
         [](const zu_instance *in) { EXPECT_EQ(in->logging, 0); }},
        {R"({"input_sample_rate":16000,"logging":0.5})", ZU_OK,
         [](const zu_instance *in) { EXPECT_EQ(in->logging, 0); }},
        {R"({"input_sample_rate":16000,"logging":{"enabled":"no","logfile":"x"}})", ZU_OK,
         [](const zu_instance *in) { EXPECT_EQ(in->logging, 0); }},
        // sensitivity: exact keys, all three or none, last wins
        {R"({"input_sample_rate":16000,"sensitivity":{"min":0,"max":100,"nbr_points":100}})", ZU_OK,
         [](const zu_instance *in) {
             // The range is kept in fix16, so 100 is stored as 100 * 65536.
             EXPECT_EQ(in->sens_min, 0);
             EXPECT_EQ(in->sens_max, 100 * 65536);
             // The step is the width of the range divided by the number of points: 100 * 65536 /
             // 100 = 65536, which is 1.0.
             EXPECT_EQ(in->sens_step, 65536);
             EXPECT_EQ(in->sens_points, 100u);
         }},
        {R"({"input_sample_rate":16000,"sensitivity":{"min":0,"max":100,"nbr_points":100,"max":50}})", ZU_OK,
         [](const zu_instance *in) { EXPECT_EQ(in->sens_max, 50 * 65536); }},
        {R"({"input_sample_rate":16000,"sensitivity":{"min":0,"max":100}})", ZU_ERR_SENSITIVITY_CONFIG, nullptr},
        {R"({"input_sample_rate":16000,"sensitivity":{"MIN":0,"max":100,"nbr_points":100}})",
         ZU_ERR_SENSITIVITY_CONFIG, nullptr},
        {R"({"input_sample_rate":16000,"sensitivity":{"min":"0","max":100,"nbr_points":100}})",
         ZU_ERR_SENSITIVITY_CONFIG, nullptr},
        {R"({"input_sample_rate":16000,"sensitivity":{"min":5,"max":5,"nbr_points":10}})", ZU_ERR_ARGUMENT, nullptr},
        {R"({"input_sample_rate":16000,"sensitivity":{"min":0,"max":0.05,"nbr_points":100}})", ZU_ERR_ARGUMENT,
         nullptr},
        {R"({"input_sample_rate":16000,"sensitivity":{"min":-40000,"max":0,"nbr_points":10}})", ZU_ERR_ARGUMENT,
         nullptr},
        {R"({"input_sample_rate":16000,"sensitivity":{"min":0,"max":100,"nbr_points":-3}})", ZU_ERR_ARGUMENT, nullptr},
        {R"({"input_sample_rate":16000,"sensitivity":[0,100,100]})", ZU_OK,
         [](const zu_instance *in) { EXPECT_EQ(in->sens_points, 0u); }},
    };
    // Each row gets a fresh instance, so no setting carries over from one to the next.
    for (const config_row &r : rows) {
        SCOPED_TRACE(r.json);
        // Starts as a junk value that is not null, so a successful row has to store a handle of
        // its own. The value is a marker and not a usable address.
        zu_instance *in = reinterpret_cast<zu_instance *>(0x1);
        // The line feed in front selects the text form. For the row with the empty string the
        // argument is a lone line feed: text with nothing to parse, hence a configuration error
        // and not a missing file.
        int32_t rc = zu_new_instance((std::string("\n") + r.json).c_str(), &in);
        EXPECT_EQ(rc, r.status);
        // Tests the returned status and not the expected one, so an instance that a row wrongly
        // succeeds in creating is still deleted.
        if (rc == ZU_OK) {
            ASSERT_TRUE(in != nullptr && zu_instance_ok(in));
            if (r.check) r.check(in);
            EXPECT_EQ(zu_delete_instance(in), ZU_OK);
        }
    }
}

// Trace files are named base + "_" + id; run these where the default base may be written.
TEST(CoreConfig, LoggingForms) {
    temp_dir dir("core_logging");
    // The default base is a relative name, so the trace is created in the working directory. The
    // test moves into its temporary directory for the run and remembers where to return to.
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    struct row {
        const char *logging;
        const char *base;  // expected start of log_path, or none for off
    } rows[] = {
        {R"("ON")", "Quillon_trace.log_"},
        {R"(2)", "Quillon_trace.log_"},
        {R"({"enabled":1,"logfile":"x"})", "x_"},
        {R"({"enabled":"On"})", "Quillon_trace.log_"},
        {R"({"logfile":"x"})", nullptr},
    };
    // The holder lives for one iteration, so each instance is deleted, and its trace with it
    // closed, before the next row begins.
    for (const row &r : rows) {
        SCOPED_TRACE(r.logging);
        // Puts the row's value in place of the logging member. The holder adds the line feed that
        // marks JSON text.
        instance_holder h(std::string(R"({"input_sample_rate":16000,"logging":)") + r.logging + "}");
        ASSERT_EQ(h.status, ZU_OK);
        if (r.base) {
            EXPECT_EQ(h.in->logging, 1);
            ASSERT_TRUE(h.in->log_path != nullptr);
            // Only the start of the name is compared, because the id that follows the underscore
            // depends on how many instances the process has created before.
            EXPECT_EQ(std::string(h.in->log_path).find(r.base), 0u) << h.in->log_path;
        } else {
            // A log file name alone does not switch logging on; the object needs enabled as well.
            EXPECT_EQ(h.in->logging, 0);
        }
    }
    // The working directory belongs to the whole process, so it is put back for the tests that run
    // after this one.
    ASSERT_EQ(chdir(cwd), 0);
}

TEST(CoreConfig, FileForm) {
    temp_dir dir("core_config");
    std::string path = dir.file("engine.json");
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    // The file holds plain JSON with no leading line feed; that marker is only for text passed as
    // the argument itself.
    fputs(R"({"input_sample_rate":8000,"overload":{"action":"allow"}})", f);
    fclose(f);
    zu_instance *in = nullptr;
    ASSERT_EQ(zu_new_instance(path.c_str(), &in), ZU_OK);
    // Both settings differ from the defaults of 16000 Hz and reject, so the values can only have
    // come from the file.
    EXPECT_EQ(in->sample_rate, 8000u);
    EXPECT_EQ(in->overload_action, ZU_OVERLOAD_ALLOW);
    EXPECT_EQ(zu_delete_instance(in), ZU_OK);

    in = nullptr;
    // A file that cannot be opened is an argument error, unlike one that opens but does not parse,
    // and the handle stays null.
    EXPECT_EQ(zu_new_instance(dir.file("missing.json").c_str(), &in), ZU_ERR_ARGUMENT);
    EXPECT_EQ(in, nullptr);

    // Empty file: nothing to parse.
    std::string empty = dir.file("empty.json");
    // Opening for writing and closing at once leaves a file of zero bytes.
    fclose(fopen(empty.c_str(), "wb"));
    EXPECT_EQ(zu_new_instance(empty.c_str(), &in), ZU_ERR_CONFIG);

    // Far beyond any configuration: refused before it is read.
    std::string big = dir.file("big.json");
    f = fopen(big.c_str(), "wb");
    ASSERT_TRUE(f);
    // Extends the file to 8 MiB without writing any data, so the size limit is tested cheaply.
    ASSERT_EQ(ftruncate(fileno(f), 8 << 20), 0);
    fclose(f);
    EXPECT_EQ(zu_new_instance(big.c_str(), &in), ZU_ERR_ARGUMENT);

    // A path is any text that does not start with a line feed.
    EXPECT_EQ(zu_new_instance(R"({"input_sample_rate":16000})", &in), ZU_ERR_ARGUMENT);
}

// ---- life cycle ------------------------------------------------------------------------------

TEST(CoreInstance, CreationForms) {
    zu_instance *a = nullptr, *b = nullptr;
    // With no configuration at all the engine falls back to 16000 Hz and frames of 256.
    ASSERT_EQ(zu_new_instance(nullptr, &a), ZU_OK);
    expect_rate(a, 16000, 256, 16);
    // -1 asks for the automatic frame length, which is 512 at 44100 Hz.
    ASSERT_EQ(zu_new_instance_input_config(44100, -1, &b), ZU_OK);
    expect_rate(b, 44100, 512, 12);
    // Ids go up by one per creation. This holds here because nothing creates an instance between
    // the two calls.
    EXPECT_EQ(b->id, a->id + 1);
    EXPECT_EQ(zu_delete_instance(a), ZU_OK);
    // zu_close is used on the second instance so that both ways of ending one are exercised.
    EXPECT_EQ(zu_close(b), ZU_OK);

    // The marker value shows whether a failing call wrote to the handle. The two failures differ:
    // a bad frame length leaves null, a bad sample rate leaves the marker as it was.
    zu_instance *c = reinterpret_cast<zu_instance *>(0x1);
    EXPECT_EQ(zu_new_instance_input_config(16000, 100, &c), ZU_ERR_ARGUMENT);
    EXPECT_EQ(c, nullptr);  // failures after the record existed leave none
    c = reinterpret_cast<zu_instance *>(0x1);
    EXPECT_EQ(zu_new_instance_input_config(22050, -1, &c), ZU_ERR_SAMPLE_RATE);
    EXPECT_EQ(c, reinterpret_cast<zu_instance *>(0x1));  // refused before anything was made
    // There has to be somewhere to store the handle, so both creation calls refuse a null output
    // pointer even when the other arguments are fine.
    EXPECT_EQ(zu_new_instance_input_config(16000, 256, nullptr), ZU_ERR_ARGUMENT);
    EXPECT_EQ(zu_new_instance(nullptr, nullptr), ZU_ERR_ARGUMENT);
    EXPECT_EQ(zu_version(), 0x00020001u);
}

TEST(CoreInstance, Flags) {
    instance_holder h;
    ASSERT_EQ(h.status, ZU_OK);
    // Starts at a value other than the expected 0, so that a call which stores nothing is noticed.
    uint32_t flags = 7;
    EXPECT_EQ(zu_get_instance_flags(h.in, &flags), ZU_OK);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(zu_set_instance_flags(h.in, ZU_SPIKE_REMOVAL), ZU_OK);
    EXPECT_EQ(zu_get_instance_flags(h.in, &flags), ZU_OK);
    EXPECT_EQ(flags, ZU_SPIKE_REMOVAL);
    // A flag value the engine does not know is refused with an error; it is not masked down to the
    // known bits.
    EXPECT_EQ(zu_set_instance_flags(h.in, 2), ZU_ERR_ARGUMENT);
    // Setting 0 replaces the whole set, which is how spike removal is switched off again.
    EXPECT_EQ(zu_set_instance_flags(h.in, 0), ZU_OK);
    EXPECT_EQ(zu_get_instance_flags(h.in, &flags), ZU_OK);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(zu_get_instance_flags(h.in, nullptr), ZU_ERR_ARGUMENT);
}

// ---- the instance check of every public operation ----------------------------------------------

// Every operation that takes an instance, with otherwise valid arguments, and the
// result it must give for an instance that fails the check.
struct check_row {
    const char *name;
    // The result is widened to 64 bits so that status codes, booleans, fix16 values and the bits
    // of a float all fit the same column.
    std::function<int64_t(zu_instance *)> call;
    int64_t invalid;
};

// Floats are compared by bit pattern, which puts the infinity that the float getters return into
// the same integer column as the other results. Both sides go through this function, so the sign
// extension to 64 bits does not matter.
static int64_t as_bits(float f) {
    int32_t b;
    memcpy(&b, &f, sizeof b);
    return b;
}

// Most operations answer a bad instance with ZU_ERR_INSTANCE. The exceptions have return values
// that leave no room for it or mean something else: 0 for several yes-or-no questions and the tag
// lookup, INT32_MAX for a fix16 sensitivity, infinity for a float one. A new public operation that
// takes an instance needs a row here to be covered.
static std::vector<check_row> instance_check_rows() {
    // The lambdas run after this function has returned, so the variables they write to must be
    // static. That also lets them be used without a capture.
    static uint32_t u32;
    static int32_t i32;
    static int32_t *array;
    static fix16 fx;
    static float fl;
    static zu_soundpack_info spi;
    static zu_model_info mi;
    static zu_audio_levels levels;
    static zu_event *events;
    static int16_t frame[256];
    const int64_t E = ZU_ERR_INSTANCE;
    return {
        {"zu_delete_instance", [](zu_instance *in) { return zu_delete_instance(in); }, E},
        {"zu_close", [](zu_instance *in) { return zu_close(in); }, E},
        {"zu_get_instance_flags", [](zu_instance *in) { return zu_get_instance_flags(in, &u32); }, E},
        {"zu_set_instance_flags", [](zu_instance *in) { return zu_set_instance_flags(in, 0); }, E},
        {"zu_add_and_start_soundpack",
         [](zu_instance *in) { return zu_add_and_start_soundpack(in, "x.spk", nullptr, &i32); }, E},
        {"zu_unload_soundpack", [](zu_instance *in) { return zu_unload_soundpack(in, 0); }, E},
        {"zu_load_model", [](zu_instance *in) { return zu_load_model(in, "x.bsmf", &i32); }, E},
        {"zu_unload_model", [](zu_instance *in) { return zu_unload_model(in, 0); }, E},
        {"zu_start_model", [](zu_instance *in) { return zu_start_model(in, 0); }, E},
        {"zu_stop_model", [](zu_instance *in) { return zu_stop_model(in, 0); }, E},
        {"zu_is_model_active", [](zu_instance *in) { return zu_is_model_active(in, 0); }, 0},
        {"zu_start_soundpack", [](zu_instance *in) { return zu_start_soundpack(in, 0); }, E},
        {"zu_stop_soundpack", [](zu_instance *in) { return zu_stop_soundpack(in, 0); }, E},
        {"zu_is_active_soundpack", [](zu_instance *in) { return zu_is_active_soundpack(in, 0); }, E},
        {"zu_set_overload_action", [](zu_instance *in) { return zu_set_overload_action(in, 1, 50); }, E},
        {"zu_get_overload_action", [](zu_instance *in) { return zu_get_overload_action(in, &u32, &u32); }, E},
        {"zu_get_spid", [](zu_instance *in) { return zu_get_spid(in, "t"); }, E},
        {"zu_get_tag", [](zu_instance *in) { return (int64_t)(zu_get_tag(in, 0) != nullptr); }, 0},
        {"zu_set_tag", [](zu_instance *in) { return zu_set_tag(in, 0, "t"); }, E},
        {"zu_set_soundpack_flags", [](zu_instance *in) { return zu_set_soundpack_flags(in, 0, 4); }, E},
        {"zu_get_soundpack_flags", [](zu_instance *in) { return zu_get_soundpack_flags(in, 0, &u32); }, E},
        {"zu_set_model_flags", [](zu_instance *in) { return zu_set_model_flags(in, 0, 4); }, E},
        {"zu_get_model_flags", [](zu_instance *in) { return zu_get_model_flags(in, 0, &u32); }, E},
        {"zu_get_mids_for_spid", [](zu_instance *in) { return zu_get_mids_for_spid(in, 0, &array, &u32); }, E},
        {"zu_get_spid_for_mid", [](zu_instance *in) { return zu_get_spid_for_mid(in, 0, &i32); }, E},
        {"zu_get_all_spids", [](zu_instance *in) { return zu_get_all_spids(in, &array, &u32); }, E},
        {"zu_get_number_of_soundpacks", [](zu_instance *in) { return zu_get_number_of_soundpacks(in); }, E},
        {"zu_get_number_of_models", [](zu_instance *in) { return zu_get_number_of_models(in); }, E},
        {"zu_get_first_spid", [](zu_instance *in) { return zu_get_first_spid(in); }, E},
        {"zu_get_next_spid", [](zu_instance *in) { return zu_get_next_spid(in); }, E},
        {"zu_end_spid", [](zu_instance *in) { return zu_end_spid(in); }, 0},
        {"zu_get_first_model", [](zu_instance *in) { return zu_get_first_model(in); }, E},
        {"zu_get_next_model", [](zu_instance *in) { return zu_get_next_model(in); }, E},
        {"zu_end_model", [](zu_instance *in) { return zu_end_model(in); }, 0},
        {"zu_get_soundpack_info_from_spid",
         [](zu_instance *in) { return zu_get_soundpack_info_from_spid(in, 0, &spi); }, E},
        {"zu_get_model_info_from_mid", [](zu_instance *in) { return zu_get_model_info_from_mid(in, 0, &mi); }, E},
        {"zu_define_sensitivity_fx",
         [](zu_instance *in) { return zu_define_sensitivity_fx(in, 0, 100 << 16, 100); }, E},
        {"zu_define_sensitivity", [](zu_instance *in) { return zu_define_sensitivity(in, 0.0f, 100.0f, 100); }, E},
        {"zu_set_sensitivity_for_soundpack_fx",
         [](zu_instance *in) { return zu_set_sensitivity_for_soundpack_fx(in, 0, 50 << 16); }, E},
        {"zu_set_sensitivity_for_soundpack",
         [](zu_instance *in) { return zu_set_sensitivity_for_soundpack(in, 0, 50.0f); }, E},
        {"zu_get_default_sensitivity_for_soundpack_fx",
         [](zu_instance *in) { return (int64_t)zu_get_default_sensitivity_for_soundpack_fx(in, 0); }, INT32_MAX},
        {"zu_get_current_sensitivity_for_soundpack_fx",
         [](zu_instance *in) { return (int64_t)zu_get_current_sensitivity_for_soundpack_fx(in, 0); }, INT32_MAX},
        {"zu_get_default_sensitivity_for_soundpack",
         [](zu_instance *in) { return as_bits(zu_get_default_sensitivity_for_soundpack(in, 0)); }, as_bits(INFINITY)},
        {"zu_get_current_sensitivity_for_soundpack",
         [](zu_instance *in) { return as_bits(zu_get_current_sensitivity_for_soundpack(in, 0)); }, as_bits(INFINITY)},
        {"zu_set_trigger_level_fx", [](zu_instance *in) { return zu_set_trigger_level_fx(in, 0, -(40 << 16)); }, E},
        {"zu_set_trigger_level", [](zu_instance *in) { return zu_set_trigger_level(in, 0, -40.0f); }, E},
        {"zu_set_trigger_level_mid_fx",
         [](zu_instance *in) { return zu_set_trigger_level_mid_fx(in, 0, -(40 << 16)); }, E},
        {"zu_set_trigger_level_mid", [](zu_instance *in) { return zu_set_trigger_level_mid(in, 0, -40.0f); }, E},
        {"zu_get_trigger_level_mid_fx", [](zu_instance *in) { return zu_get_trigger_level_mid_fx(in, 0, &fx); }, E},
        {"zu_get_trigger_level_mid", [](zu_instance *in) { return zu_get_trigger_level_mid(in, 0, &fl); }, E},
        {"zu_classify_sound_frame", [](zu_instance *in) { return zu_classify_sound_frame(in, frame, 256); }, E},
        {"zu_reset_buffer", [](zu_instance *in) { return zu_reset_buffer(in); }, E},
        {"zu_reset_frame_buffer", [](zu_instance *in) { return zu_reset_frame_buffer(in); }, E},
        {"zu_get_audio_levels", [](zu_instance *in) { return zu_get_audio_levels(in, &levels); }, E},
        {"zu_get_frame_score", [](zu_instance *in) { return zu_get_frame_score(in, 0, &fx); }, E},
        {"zu_get_frame_events", [](zu_instance *in) { return zu_get_frame_events(in, &events, &u32); }, E},
        {"zu_enable_logging", [](zu_instance *in) { return zu_enable_logging(in, "/nonexistent/trace"); }, E},
        {"zu_close_logging", [](zu_instance *in) { return zu_close_logging(in); }, E},
    };
}

TEST(CoreInstance, EveryOperationChecksTheInstance) {
    // A none handle, a zeroed record and a record whose marker is gone (as
    // deletion leaves it) are all refused before anything is touched.
    instance_holder live;
    // The third handle below is copied from this instance, so it has to be a complete one.
    ASSERT_EQ(live.status, ZU_OK);
    zu_instance zeroed;
    // An all-zero record has no marker, so it must be refused before any of its null tables is
    // used.
    memset(&zeroed, 0, sizeof zeroed);
    zu_instance dead;
    // A byte copy with just the marker cleared: every other field, the table pointers included, is
    // as in a working instance, so the marker alone can cause the refusal.
    memcpy(&dead, live.in, sizeof dead);
    dead.magic = 0;
    zu_instance *handles[] = {nullptr, &zeroed, &dead};
    for (const check_row &r : instance_check_rows()) {
        for (zu_instance *h : handles) {
            // Failing any of these calls would be more than a wrong number: the first rows delete
            // the instance, and two of the handles are records on the stack. The nested
            // conditional only names the handle in the message.
            EXPECT_EQ(r.call(h), r.invalid) << r.name << (h ? h == &zeroed ? " (zeroed)" : " (dead)" : " (none)");
        }
    }
    // The dead copy shares the live instance's tables; none was touched.
    EXPECT_EQ(live.in->magic, ZU_INSTANCE_MAGIC);
}
