// zutool's reports of what the engine answers for a soundpack, and its bounded
// reading of inputs.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core_fixture.h"
#include "model_blob.h"
#include "src/zu_bytes.h"
#include "test_support.h"

// The shell redirection folds stderr into the captured output, so has() sees warnings and refusals
// as well as the normal report. args is pasted in unquoted, so a path containing a space would
// reach zutool as two arguments.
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

TEST(CoreZutool, VerifyRefusesWhatTheEngineRefusesAndWarnsAboutOddReportedValues) {
    temp_dir dir("core_zutool");
    // One soundpack per row, with one metadata field set to an odd value. Status 1 marks a value
    // the engine refuses to load; the rows with status 0 still load and only draw a warning.
    struct row {
        const char *what;
        uint32_t version;
        uint8_t frame_log2;
        uint32_t rate;
        uint32_t buffer_len;
        int status;
        const char *report;
    } rows[] = {
        {"sample rate", 0x00020001, 8, 22050, 256, 1, "metadata: SAMPLE_RATE 22050 Hz not supported"},
        {"version", 0x00030000, 8, 16000, 256, 0,
         "warning: metadata VERSION 0x00030000 is not 0x00020000 to 0x00020001: the engine loads the soundpack, "
         "but reading its information from the file gives ZU_ERR_FORMAT (-10)"},
        {"frame length", 0x00020001, 10, 16000, 256, 0,
         "warning: metadata FRAME_LEN 1024 samples, not the models' 256 (reported only)"},
        {"buffer length", 0x00020001, 8, 16000, 16000, 0,
         "warning: metadata BUFFER_LEN 16000 is not the longest model buffer, 256 samples (reported only)"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        spk_settings s;
        s.name = "Meta";
        s.version = r.version;
        // This field holds a base-2 logarithm: 8 means 256 samples, and the 10 of the frame length
        // row gives the 1024 samples its warning quotes.
        s.frame_len_log2 = r.frame_log2;
        s.sample_rate = r.rate;
        s.buffer_len = r.buffer_len;
        s.model_count = 1;
        std::string path = dir.file("meta.spk");
        write_archive(path, s, {model_entry("small.bsmf", "small.bsmf")});
        command_result c = zutool("spk verify " + path);
        EXPECT_EQ(c.status, r.status) << c.out;
        EXPECT_TRUE(has(c, r.report)) << c.out;
        EXPECT_EQ(has(c, "FAILED"), r.status != 0) << c.out;
        EXPECT_EQ(has(c, "engine load: ok"), r.status == 0) << c.out;
    }
}

// One verdict, the engine's: whatever a flipped bit of the header or the
// metadata does, the exit status follows the engine's load, and a soundpack the
// engine loads is never called refused (nor the other way round).
TEST(CoreZutool, VerifyGivesOneVerdictForEveryHeaderAndMetadataBitFlip) {
    temp_dir dir("core_zutool_flip");
    const std::vector<uint8_t> good = fixture_bytes("two.spk");
    const size_t end = spk_table_offset(good);  // header and metadata area
    ASSERT_GT(end, 18u);
    const std::string path = dir.file("flip.spk");
    size_t loaded = 0, refused = 0;
    for (size_t at = 0; at < end; at++) {
        // One bit a byte, a different one in each byte (every bit would take long).
        for (int bit : {(int)(at % 8)}) {
            // Starting from the unmodified bytes each time keeps the flips from piling up, so each
            // file differs from two.spk in exactly one bit, for example bit 2 (mask 0x04) of byte
            // 10.
            std::vector<uint8_t> b = good;
            b[at] ^= (uint8_t)(1u << bit);
            std::string error;
            ASSERT_TRUE(write_whole_file(path.c_str(), b, &error)) << error;
            int32_t spid = -1;
            // A new instance for each file, so soundpacks loaded by earlier passes cannot use up
            // room and change this answer.
            instance_holder h;
            ASSERT_EQ(h.status, ZU_OK);
            // The engine's answer is taken in this process and becomes the expectation for zutool,
            // which reads the same file in its own process.
            const int32_t engine = zu_add_and_start_soundpack(h.in, path.c_str(), nullptr, &spid);
            command_result r = zutool("spk verify " + path);
            SCOPED_TRACE("byte " + std::to_string(at) + " bit " + std::to_string(bit) + "\n" + r.out);
            if (engine == ZU_OK) {
                loaded++;
                EXPECT_EQ(r.status, 0);
                EXPECT_TRUE(has(r, "engine load: ok"));
                EXPECT_FALSE(has(r, "FAILED") || has(r, "metadata:") || has(r, "refused") || has(r, "implausible ("));
            } else {
                refused++;
                EXPECT_EQ(r.status, 1);
                EXPECT_FALSE(has(r, "engine load: ok"));
                EXPECT_TRUE(has(r, "FAILED"));
            }
        }
    }
    // Both kinds occur (names, modified times and memory usage change freely).
    EXPECT_GT(loaded, 0u);
    // Without the two counts the test would pass even if every flip landed in one branch and the
    // other was not exercised.
    EXPECT_GT(refused, 0u);
}

TEST(CoreZutool, UnsignedFieldsAreNamedAndImplausibleOnesExplained) {
    temp_dir dir("core_zutool_unsigned");
    command_result r = zutool("spk verify " + fixture("two.spk"));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r, "not signed: the metadata (VERSION, SAMPLE_RATE, FRAME_LEN, BUFFER_LEN, MODIFIED_TIME")) << r.out;
    EXPECT_TRUE(has(r, "each model's trailer (name, default threshold, sensitivity curve)")) << r.out;
    r = zutool("model info " + fixture("small.bsmf"));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r, "not signed        bytes S to the end: the trailer (name, default threshold, sensitivity curve)"))
        << r.out;

    // MIN_DETECTION 100 ms with bit 24 flipped: explained, and the engine's refusal.
    spk_settings s;
    s.name = "Meta";
    s.model_count = 1;
    s.buffer_len = 256;
    // 100 has bit 24 clear, so the OR acts as a flip: 16777216 + 100 = 16777316, the number the
    // report must show.
    s.min_detection = 100 | 1u << 24;
    write_archive(dir.file("m.spk"), s, {model_entry("small.bsmf", "small.bsmf")});
    r = zutool("spk verify " + dir.file("m.spk"));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has(r, "metadata: MIN_DETECTION 16777316 ms implausible (at most 60000 ms)")) << r.out;
    EXPECT_TRUE(has(r, "engine load: FAILED: ZU_ERR_FILE (-3)")) << r.out;
    // Back to a valid value, since otherwise the refusal above would hide whether an odd
    // BUFFER_LEN alone still loads.
    s.min_detection = 100;
    s.buffer_len = 257;  // reported only: a warning, and the engine loads it
    write_archive(dir.file("m.spk"), s, {model_entry("small.bsmf", "small.bsmf")});
    r = zutool("spk verify " + dir.file("m.spk"));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r, "warning: metadata BUFFER_LEN 257 is not the longest model buffer, 256 samples")) << r.out;

    // A default threshold moved far out by one bit of the unsigned trailer.
    std::vector<uint8_t> blob = fixture_bytes("small.bsmf");
    // S is the size word at offset 4 plus 12, the offset where the signature has ended and the
    // unsigned bytes begin.
    const size_t S = (size_t)rd_u32(blob.data() + 4) + 12;
    // The byte at S + 4 is the length of the name and the name follows it, so the threshold starts
    // at S + 5 + length; a name of 5 bytes puts it at S + 10. Its first byte is the high one: -1.0
    // is 0xFFFF0000 in 16.16, and clearing the top bit leaves 0x7FFF0000, which is 32767.0.
    blob[S + 5 + blob[S + 4]] ^= 0x80;  // the threshold's top bit: -1.0 becomes 32767.0
    std::string error;
    ASSERT_TRUE(write_whole_file(dir.file("t.bsmf").c_str(), blob, &error)) << error;
    r = zutool("model info " + dir.file("t.bsmf"));
    EXPECT_EQ(r.status, 1) << r.out;
    // The edit lies past the signed bytes, so the signature still verifies and the refusal has to
    // come from the trailer's own range check.
    EXPECT_TRUE(has(r, "signature         valid")) << r.out;
    EXPECT_TRUE(has(r, "trailer           implausible: default threshold 32767.000000")) << r.out;
    EXPECT_TRUE(has(r, "engine load       ZU_ERR_FILE (-3)")) << r.out;
    s.buffer_len = 256;
    write_archive(dir.file("t.spk"), s, {spk_entry{"t.bsmf", blob}});
    r = zutool("spk verify " + dir.file("t.spk"));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has(r, "entry 0 \"t.bsmf\": trailer implausible")) << r.out;
}

TEST(CoreZutool, PackAndBuildRefuseWhatTheEngineRefuses) {
    temp_dir dir("core_zutool_pack");
    const std::string small = fixture("small.bsmf"), mid = fixture("mid.bsmf");
    const std::string out = " -o " + dir.file("p.spk") + " --name P ";
    // Pairs of rows sit on either side of a limit: 60000 passes and 60001 does not, multiplier 1
    // passes and 0 does not. The --unchecked rows use values of the refused kinds and must still
    // be written.
    struct row {
        std::string args;
        // Exit status 2 means zutool itself turned the command down, unlike the 1 that spk verify
        // gives for a soundpack the engine refuses.
        int status;
        const char *says;
    } rows[] = {
        {"spk pack" + out + "--min-detection 60000 " + small, 0, "wrote"},
        {"spk pack" + out + "--min-detection 60001 " + small, 2, "the engine loads at most 60000 ms"},
        {"spk pack" + out + "--floor-multiplier 0 " + small, 2, "the engine loads 1 to 255"},
        {"spk pack" + out + "--floor-multiplier 1 " + small, 0, "wrote"},
        {"spk pack" + out + "--buffer-len 256 " + small + " " + mid, 2,
         "--buffer-len 256 is not the longest model buffer, 512 samples"},
        {"spk pack" + out + "--unchecked --buffer-len 16000 " + small + " " + mid, 0, "wrote"},
        {"spk pack" + out + "--buffer-len 512 " + small + " " + mid, 0, "wrote"},
        {"spk pack" + out + "--unchecked --floor-multiplier 0 --min-detection 70000 " + small, 0, "wrote"},
    };
    // All rows write to the same p.spk, so a file left by an earlier row proves nothing; the
    // status and the message decide.
    for (const row &r : rows) {
        command_result c = zutool(r.args);
        EXPECT_EQ(c.status, r.status) << r.args << "\n" << c.out;
        EXPECT_TRUE(has(c, r.says)) << r.args << "\n" << c.out;
    }
    // A model source whose threshold the engine would refuse is not built.
    std::vector<uint8_t> text;
    std::string error;
    ASSERT_TRUE(read_whole_file((std::string(CORE_MODELS_SRC) + "/small.json").c_str(), &text, &error)) << error;
    std::string json(text.begin(), text.end());
    const size_t at = json.find("\"default_threshold\"");
    ASSERT_NE(at, std::string::npos);
    // The value runs from just after the colon to the next comma, line break or closing brace,
    // which holds for a bare number; in "default_threshold": -1.0, the slice replaced is the space
    // and -1.0.
    const size_t value = json.find(':', at) + 1, value_end = json.find_first_of(",\n}", value);
    // The limit is inclusive: 256.0 builds, 256.001 lies just above it and -300 below the lower
    // end.
    for (const char *threshold : {"256.0", "256.001", "-300"}) {
        std::string changed = json.substr(0, value) + " " + threshold + json.substr(value_end);
        ASSERT_TRUE(write_whole_file(dir.file("m.json").c_str(), std::vector<uint8_t>(changed.begin(), changed.end()),
                                     &error));
        command_result c = zutool("model build " + dir.file("m.json") + " -o " + dir.file("m.bsmf"));
        const bool plausible = std::string(threshold) == "256.0";
        EXPECT_EQ(c.status, plausible ? 0 : 2) << threshold << "\n" << c.out;
        if (!plausible) {
            EXPECT_TRUE(has(c, "thresholds must lie within -256.0 to 256.0")) << c.out;
        }
    }
}

TEST(CoreZutool, InputsAreBounded) {
    temp_dir dir("core_zutool_input");
    std::string sparse = dir.file("sparse.spk"), fifo = dir.file("fifo");
    FILE *f = fopen(sparse.c_str(), "wb");
    ASSERT_TRUE(f);
    // The ll suffix is needed because 2 << 30 does not fit a 32-bit int. The result, 2147483648
    // bytes, is 32 times the 64 MiB limit.
    ASSERT_EQ(ftruncate(fileno(f), 2ll << 30), 0);  // 2 GiB without data blocks
    fclose(f);
    // Nothing ever opens the FIFO for writing, so a plain blocking open for reading would hang the
    // test; zutool has to tell what the path is without waiting on it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string inputs[] = {"/dev/zero", sparse, fifo, dir.path};
    for (const std::string &input : inputs) {
        for (const char *command : {"spk info ", "spk verify ", "model info ", "spk pack -o x.spk --name x "}) {
            SCOPED_TRACE(command + input);
            command_result r = zutool("" + std::string(command) + input);
            EXPECT_EQ(r.status, 2) << r.out;
            // Which message appears depends on the input: the sparse file is a regular one, so
            // only the size limit can catch it.
            EXPECT_TRUE(has(r, "not a regular file") || has(r, "zutool reads inputs of at most 64 MiB")) << r.out;
        }
    }
}
