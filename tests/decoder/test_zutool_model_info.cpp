// zutool model info shows the engine loader's view of a blob: run as a process
// on zutool-built fixtures and on blobs made in the test.
#include <string>

#include <gtest/gtest.h>

#include "signed_blob.h"
#include "test_support.h"

namespace {

// Runs the zutool program as a separate process and checks its exit status and printed text. Blobs
// are fixtures or are built in the test and written to a temporary directory by save, then handed
// to info by path. Standard error is merged into the captured output, so error messages can be
// searched like the normal report. The expected exit status is 0 when the engine loads the model,
// 1 when it refuses a recognised blob, and 2 for a file that is not a blob or an unusable rate.
command_result info(const std::string &args) { return run_command(std::string(ZUTOOL_PATH) + " model info " + args + " 2>&1"); }

// ASSERT_TRUE needs a function returning void. A failed write ends this helper, not the calling
// test, which goes on to run the tool.
void save(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::string error;
    ASSERT_TRUE(write_whole_file(path.c_str(), bytes, &error)) << error;
}

TEST(ZutoolModelInfo, ShowsWhatTheEngineKeeps) {
    command_result r = info(fixture_model_path("tiny"));
    EXPECT_EQ(r.status, 0) << r.out;
    // Fragments are searched one by one, so their order in the report does not matter. The 4 ring
    // frames are 1024 / 256.
    for (const char *line : {"signature         valid with this build's model key",
                             "engine load       ok in a 16000 Hz instance, load figure 7 (frame length 256, 4 ring frames",
                             "ring of 4 frames x 1 values", "3,1", "decoder 1 (target)     1 states, mixtures per state: 1",
                             "decoder 2 (background) none", "name              \"tiny\"", "engine report     \"tiny\", 16000 Hz",
                             "default threshold 0.500000", "trigger level     -90.000 dB"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    r = info(fixture_model_path("example_knock"));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("decoder 2 (background) 1 states"), std::string::npos) << r.out;
}

TEST(ZutoolModelInfo, ReportsTheEnginesRefusalAndItsSettings) {
    temp_dir tmp("zutool_model_info");
    model_source src = load_source(model_source_path("tiny.json"));
    // 255 curve entries and a 40-character name exceed what the record keeps, so the report must
    // show the loaded values, 16 points and 31 characters, and not the stored ones.
    for (uint32_t e = 0; e < 255; e++) src.curve.push_back({(uint8_t)e, 0});
    src.name = std::string(40, 'n');
    save(tmp.file("long.bsmf"), build_blob(src));
    command_result r = info(tmp.file("long.bsmf"));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("sensitivity curve 16 points"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"" + std::string(31, 'n') + "\""), std::string::npos) << r.out;

    src = load_source(model_source_path("tiny.json"));
    src.sample_rate = 8000;
    save(tmp.file("8k.bsmf"), build_blob(src));
    r = info(tmp.file("8k.bsmf"));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("engine load       ZU_ERR_SAMPLE_RATE (-11) in a 16000 Hz instance"), std::string::npos) << r.out;
    // The same file loads once the instance rate matches. The frame length follows the rate, 128
    // samples at 8000 Hz against 256 at 16000 Hz.
    r = info(tmp.file("8k.bsmf") + " --rate 8000");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("(frame length 128,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ring of 8 frames"), std::string::npos) << r.out;  // 1024 / 128

    src = load_source(model_source_path("tiny.json"));
    std::vector<uint8_t> part = signed_part_of(src);
    put_be16(&part, first_section_offset(part) + 7, 0);  // 0 states, validly signed
    save(tmp.file("zero.bsmf"), sign_and_finish(part, src));
    r = info(tmp.file("zero.bsmf"));
    EXPECT_EQ(r.status, 1) << r.out;
    // The signature line and the load line are judged separately: this blob is correctly signed
    // and still refused for its contents.
    EXPECT_NE(r.out.find("signature         valid"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("engine load       ZU_ERR_FILE (-3)"), std::string::npos) << r.out;

    std::vector<uint8_t> tampered = build_blob(load_source(model_source_path("tiny.json")));
    // Flips one bit inside the signed bytes and does not sign again, so both lines must report the
    // failure.
    tampered[40] ^= 1;
    save(tmp.file("tampered.bsmf"), tampered);
    r = info(tmp.file("tampered.bsmf"));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("signature         INVALID"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("engine load       ZU_ERR_FORMAT (-10)"), std::string::npos) << r.out;

    save(tmp.file("junk"), std::vector<uint8_t>(100, 0x5A));
    r = info(tmp.file("junk"));
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("not a model blob"), std::string::npos) << r.out;
    r = info(fixture_model_path("tiny") + " --rate 0");
    EXPECT_EQ(r.status, 2) << r.out;
}

}  // namespace
