// Every zutool subcommand that reads a file takes only regular files: a FIFO
// without writer, a directory or a device is refused at once with a message
// (exit status 2), never waited on; signature inputs and key files are bounded
// in size; an empty trace file and an unsupported sample rate are refused.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Each run is bounded by timeout(1): a zutool that waits on a FIFO ends with
// status 124 instead of stalling the test.
command_result zutool(const std::string &args) {
    return run_command("timeout 20 " + std::string(ZUTOOL_PATH) + " " + args + " 2>&1");
}

bool has(const command_result &r, const std::string &text) { return r.out.find(text) != std::string::npos; }

std::string write_wav(const std::string &path, int rate, int samples) {
    SF_INFO info = {};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(f, nullptr);
    std::vector<short> x((size_t)samples);
    for (size_t i = 0; i < x.size(); i++) x[i] = (short)((i * 2654435761u) >> 20);
    sf_write_short(f, x.data(), (sf_count_t)x.size());
    sf_close(f);
    return path;
}

std::string sparse(const std::string &path, long long size) {
    FILE *f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(ftruncate(fileno(f), (off_t)size), 0);
    fclose(f);
    return path;
}

class ZutoolInputs : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        command_result r = zutool("model build " + std::string(EXAMPLES_DIR) + "/example_tone.json -o " + model);
        ASSERT_EQ(r.status, 0) << r.out;
        write_wav(wav, 16000, 4096);
    }
    temp_dir tmp{"zutool_inputs"};
    const std::string fifo = tmp.file("fifo"), model = tmp.file("tone.bsmf"), wav = tmp.file("a.wav");
    const std::string r64 = std::string(64, '1');
};

TEST_F(ZutoolInputs, NonRegularFilesAreRefusedWithoutWaiting) {
    const std::string sig = " --r " + r64 + " --s " + r64 + " ";
    // @IN@ stands for the input under test (not a letter: the temporary directory's
    // random name may hold any letter).
    const std::vector<std::string> commands = {
        "sig digest @IN@",
        "sig sign @IN@",
        "sig verify" + sig + "@IN@",
        "sig sign --key @IN@ " + model,
        "sig pubkey --key @IN@",
        "model build " + std::string(EXAMPLES_DIR) + "/example_tone.json -o " + tmp.file("o.bsmf") + " --key @IN@",
        "features @IN@",
        "despike @IN@ " + tmp.file("o.wav"),
        "scan --model " + model + " @IN@",
        "scan --model @IN@ " + wav,
        "scan --spk @IN@ " + wav,
        "trace dump @IN@",
        "trace plot @IN@ -o " + tmp.file("o.png"),
    };
    for (const std::string &input : {fifo, tmp.path, std::string("/dev/null")}) {
        for (std::string command : commands) {
            command.replace(command.find("@IN@"), 4, input);
            SCOPED_TRACE(command);
            command_result r = zutool(command);
            EXPECT_EQ(r.status, 2) << r.out;
            EXPECT_TRUE(has(r, "not a regular file")) << r.out;
        }
    }
}

TEST_F(ZutoolInputs, SignatureInputsAndKeysAreBounded) {
    const std::string huge = sparse(tmp.file("huge"), (64ll << 20) + 1);
    const std::string at_cap = sparse(tmp.file("cap"), 64ll << 20);
    for (const std::string &command : {"sig digest " + huge, "sig sign " + huge, "sig pubkey --key " + huge,
                                       "sig sign --key " + huge + " " + model}) {
        SCOPED_TRACE(command);
        command_result r = zutool(command);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_TRUE(has(r, "zutool reads inputs of at most 64 MiB")) << r.out;
    }
    // 64 MiB of zeros is still hashed.
    command_result r = zutool("sig digest " + at_cap);
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(ZutoolInputs, EmptyTraceFailsWithAMessage) {
    sparse(tmp.file("empty.trace"), 0);
    for (const char *action : {"dump", "plot"}) {
        std::string command = std::string("trace ") + action + " " + tmp.file("empty.trace");
        if (std::string(action) == "plot") command += " -o " + tmp.file("o.png");
        SCOPED_TRACE(command);
        command_result r = zutool(command);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_TRUE(has(r, "empty file, no trace records")) << r.out;
    }
}

TEST_F(ZutoolInputs, FeaturesRefuseRatesTheFrontEndDoesNotRun) {
    // The engine's rates pass; others the front end's set-up alone would take do not.
    const struct {
        int rate;
        const char *frame_length;
        int status;
    } rows[] = {{8000, "128", 0},   {16000, "256", 0},  {44100, "512", 0},  {16000, "512", 0},
                {11025, "128", 2},  {12000, "256", 2},  {22050, "256", 2},  {32000, "512", 2},
                {48000, "512", 2}};
    for (const auto &row : rows) {
        SCOPED_TRACE(std::to_string(row.rate) + " Hz, frame length " + row.frame_length);
        const std::string path = write_wav(tmp.file("r" + std::to_string(row.rate) + ".wav"), row.rate, 2048);
        command_result r = zutool(std::string("features --frame-length ") + row.frame_length + " " + path);
        EXPECT_EQ(r.status, row.status) << r.out.substr(0, 300);
        if (row.status != 0) {
            EXPECT_TRUE(has(r, "sample rate " + std::to_string(row.rate) + " Hz is not supported")) << r.out;
        }
    }
}

}  // namespace
