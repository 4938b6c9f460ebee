// zutool's reports of what the engine answers for a soundpack, and its bounded
// reading of inputs.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core_fixture.h"
#include "test_support.h"

static command_result zutool(const std::string &args) { return run_command(std::string(ZUTOOL_PATH) + " " + args + " 2>&1"); }

static bool has(const command_result &r, const char *text) { return r.out.find(text) != std::string::npos; }

TEST(CoreZutool, VerifyReportsTheEngineLoad) {
    command_result r = zutool("spk verify " + fixture("two.spk"));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r, "engine load: ok, 2 models in a 16000 Hz instance, load figure ")) << r.out;

    r = zutool("spk verify " + fixture("rate8k.spk"));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has(r, "engine load: FAILED: ZU_ERR_SAMPLE_RATE (-11)")) << r.out;

    r = zutool("spk verify " + fixture("thirtythree.spk"));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has(r, "ZU_ERR_NO_MEMORY (-4), a soundpack holds at most 32 models")) << r.out;

    r = zutool("spk info " + fixture("two.spk"));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r, "engine report     ok: \"Two\", 2 models, 16000 Hz, buffer length 512")) << r.out;
}

TEST(CoreZutool, ModelInfoReportsTheEngine) {
    command_result r = zutool("model info " + fixture("small.bsmf"));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r, "engine report     \"small\", 16000 Hz, buffer length 256, threshold -1.000000, 3 curve points"))
        << r.out;
    EXPECT_TRUE(has(r, "engine load       ok in a 16000 Hz instance, load figure 28")) << r.out;
    r = zutool("model info " + fixture("rate8k.bsmf"));
    EXPECT_TRUE(has(r, "engine load       ZU_ERR_SAMPLE_RATE (-11)")) << r.out;
}

TEST(CoreZutool, VerifyRefusesMetadataTheEngineCannotUse) {
    temp_dir dir("core_zutool");
    struct row {
        const char *what;
        uint32_t version;
        uint8_t frame_log2;
        uint32_t rate;
        const char *report;
    } rows[] = {
        {"version", 0x00030000, 8, 16000, "VERSION 0x00030000 refused by the engine: ZU_ERR_FORMAT (-10)"},
        {"frame length", 0x00020001, 10, 16000, "FRAME_LEN 1024 samples not supported"},
        {"sample rate", 0x00020001, 8, 22050, "SAMPLE_RATE 22050 Hz not supported"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        spk_settings s;
        s.name = "Meta";
        s.version = r.version;
        s.frame_len_log2 = r.frame_log2;
        s.sample_rate = r.rate;
        s.model_count = 1;
        std::string path = dir.file("meta.spk");
        write_archive(path, s, {model_entry("small.bsmf", "small.bsmf")});
        command_result c = zutool("spk verify " + path);
        EXPECT_EQ(c.status, 1) << c.out;
        EXPECT_TRUE(has(c, r.report)) << c.out;
        EXPECT_TRUE(has(c, "FAILED")) << c.out;
    }
}

TEST(CoreZutool, InputsAreBounded) {
    temp_dir dir("core_zutool_input");
    std::string sparse = dir.file("sparse.spk"), fifo = dir.file("fifo");
    FILE *f = fopen(sparse.c_str(), "wb");
    ASSERT_TRUE(f);
    ASSERT_EQ(ftruncate(fileno(f), 2ll << 30), 0);  // 2 GiB without data blocks
    fclose(f);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string inputs[] = {"/dev/zero", sparse, fifo, dir.path};
    for (const std::string &input : inputs) {
        for (const char *command : {"spk info ", "spk verify ", "model info ", "spk pack -o x.spk --name x "}) {
            SCOPED_TRACE(command + input);
            command_result r = zutool("" + std::string(command) + input);
            EXPECT_EQ(r.status, 2) << r.out;
            EXPECT_TRUE(has(r, "not a regular file") || has(r, "zutool reads inputs of at most 64 MiB")) << r.out;
        }
    }
}
