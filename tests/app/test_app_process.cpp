// The application as a process: start-up, the audio loop, signals, reconfiguration,
// the debug recording, SDK faults and shutdown, observed through the log, the
// stand-in amixer, the pid file, the recording and the exit status.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <fstream>
#include <sstream>
#include <string>

#include "app_runner.h"
#include "../web/web_client.h"

namespace {

const std::string kGunshot = SONIVALE_GUNSHOT;
const std::string kPrefix = "[Tarvik:sonivale] ";

// A 2-second 16 kHz mono clip (64000 bytes), generated once for all tests.
std::string clip_path;
const size_t kClipBytes = 2 * 16000 * 2;

class AppEnvironment : public ::testing::Environment {
   public:
    void SetUp() override {
        clip_path = "/tmp/sonivale-test-clip-" + std::to_string(getpid()) + ".wav";
        std::string cmd = std::string(MAKE_CLIP) + " " + clip_path + " --seconds 2";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    void TearDown() override { unlink(clip_path.c_str()); }
};
const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

const std::string kValidConfig = config_xml(-60, 75, 0, 60, 1, 0, 0, 0, 512);

// Lines the log must hold, in this order (each found after the previous one).
void expect_in_order(const std::string &log, const std::vector<std::string> &lines) {
    size_t at = 0;
    for (const std::string &l : lines) {
        size_t found = log.find(l, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << l << "\n--- log ---\n"
                                            << log;
        at = found + l.size();
    }
}

// Fast run through the clip to its end.
std::map<std::string, std::string> fast_run(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = {{"TSDK_AUDIO", clip_path}, {"TSDK_REALTIME", "0"}};
    for (const auto &[k, v] : extra) env[k] = v;
    return env;
}

// Real-time run on a looping source: runs until told to stop.
std::map<std::string, std::string> live_run(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = {{"TSDK_AUDIO", clip_path}, {"TSDK_AT_END", "loop"}};
    for (const auto &[k, v] : extra) env[k] = v;
    return env;
}

const std::string kStartLine = kPrefix + "---------- STARTING SONIVALE APPLICATION ON TIME ";
const std::vector<std::string> kExitLines = {
    kPrefix + "Stopped reading audio data from server \n",
    kPrefix + "AGC is set to ON .... Enabling AGC\n",
    kPrefix +
        "Capture Volume Hardware Value set to 50 .... UI value is 100 .... AGC State is AGC_ON \n",
    kPrefix + "tsdk_audio_deinit done \n",
    kPrefix + "Audio Level Thread Exited successfully\n",
    kPrefix + "Sonivale App exiting............................. \n",
};

TEST(AppProcess, RunsThroughTheClipAndExitsByItself) {
    app_home home;
    home.write_config(kValidConfig);
    app_process p;
    p.start(kGunshot, home, fast_run());
    ASSERT_TRUE(p.wait(30));
    EXPECT_EQ(p.exit_code(), 0);
    std::string log = home.read("app.log");
    expect_in_order(
        log,
        {
            kPrefix + "SDK Initilization Complete \n",
            kPrefix + "Parsing XML file " + home.path("html/configparams.xml") + " \n",
            kPrefix + "XML size = " + std::to_string(kValidConfig.size()) + " \n",
            kPrefix + "AppAudioLevel             = -60 \n",
            kPrefix + "AppdetectionThreshold     = 75 \n",
            kPrefix + "EnableAGC                 = 0 \n",
            kPrefix + "VolumeGain                = 60 \n",
            kPrefix + "UseDemoSoundpacks         = 1 \n",
            kPrefix + "EnableSaturation          = 0 \n",
            kPrefix + "EnableAudioRecording      = 0 \n",
            kPrefix + "EnableZULogging           = 0 \n",
            kPrefix + "TotalAudioSamplesToRecord = 512 \n",
            kPrefix + "Audio SDK initialized \n",
            kPrefix + "STOPPING Audio Recording\n",
            kPrefix + "AGC is set to OFF .... Disabling AGC\n",
            kPrefix +
                "Capture Volume Hardware Value set to 48 .... UI value is 60 .... AGC State is "
                "AGC_OFF \n",
            kStartLine,
            kPrefix + "ERROR: end of audio source\n",
        });
    expect_in_order(log, kExitLines);
    EXPECT_EQ(home.amixer_calls(),
              (std::vector<std::string>{
                  "cset name=AGC Switch off,off", "cset name=Capture Volume 48, 48",
                  "cset name=AGC Switch on,on", "cset name=Capture Volume 50, 50"}));
    EXPECT_FALSE(home.exists("html/apppid"));
    EXPECT_EQ(p.out().find("Starting sonivale. check /var/log/sonivale.log for details\n"), 0u);
    EXPECT_NE(p.out().find("Audio SDK initialized "), std::string::npos);
}

TEST(AppProcess, AnUnusableHomeIsRefusedBeforeAnythingStarts) {
    app_home home;
    struct {
        const char *name;
        std::string value;  // TK_APP_HOME
        const char *reason;
    } cases[] = {
        {"unset", "<unset>", "TK_APP_HOME is not set"},
        {"empty", "", "TK_APP_HOME is not set"},
        {"too_long", "/" + std::string(200, 'h'), "longer than 180 characters"},
        {"shell_command", home.dir + "/x;touch " + home.dir + "/pwned",
         "which the shell would interpret"},
        {"space", home.dir + "/my home", "which the shell would interpret"},
        // The shell would read "x=y/amixer ..." as an assignment and run nothing.
        {"assignment", "x=y", "which the shell would interpret"},
        {"assignment_in_path", home.dir + "/a=b", "which the shell would interpret"},
    };
    for (const auto &c : cases) {
        app_process p;
        p.start(kGunshot, home, fast_run({{"TK_APP_HOME", c.value}}));
        ASSERT_TRUE(p.wait(10)) << c.name;
        EXPECT_NE(p.exit_code(), 0) << c.name;
        EXPECT_NE(p.err().find(c.reason), std::string::npos) << c.name << ": " << p.err();
        EXPECT_EQ(p.out(), "") << c.name;
        EXPECT_FALSE(home.exists("app.log")) << c.name;
        EXPECT_FALSE(home.exists("html/apppid")) << c.name;
        EXPECT_FALSE(home.exists("pwned")) << c.name;
    }
}

TEST(AppProcess, PidFileHoldsThePidWhileRunning) {
    app_home home;
    home.write_config(kValidConfig);
    app_process p;
    p.start(kGunshot, home, live_run());
    ASSERT_TRUE(wait_for_text(home.path("app.log"), kStartLine, 10));
    EXPECT_EQ(home.read("html/apppid"), std::to_string(p.pid));  // no newline
    kill(p.pid, SIGTERM);
    ASSERT_TRUE(p.wait(10));
    EXPECT_FALSE(home.exists("html/apppid"));
}

TEST(AppProcess, ServesTheAudioLevelAndJoinsTheServiceAtShutdown) {
    app_home home;
    home.write_config(kValidConfig);
    app_process p;
    p.start(kGunshot, home, live_run());
    ASSERT_TRUE(wait_for_text(home.path("app.log"), kStartLine, 10));
    ASSERT_TRUE(webtest::wait_for_port(7681, 5000));
    webtest::WsClient ws;
    ASSERT_TRUE(ws.open(7681, "audio-level-reporter")) << ws.error;
    // The clip's first second is near silence, its second a loud tone: the levels
    // the program publishes from it are whole dB and follow the audio.
    std::vector<int> levels;
    std::string m;
    for (int i = 0; i < 40 && ws.next_message(m, 1000); i++) {
        char *end = nullptr;
        long v = strtol(m.c_str(), &end, 10);
        EXPECT_TRUE(!m.empty() && *end == '\0') << m;
        levels.push_back((int)v);
    }
    ASSERT_FALSE(levels.empty());
    auto [lo, hi] = std::minmax_element(levels.begin(), levels.end());
    EXPECT_GE(*hi - *lo, 20) << "levels do not follow the audio";
    kill(p.pid, SIGTERM);
    EXPECT_TRUE(ws.wait_closed(3000));
    ASSERT_TRUE(p.wait(10));
    EXPECT_EQ(p.exit_code(), 0);
    std::string log = home.read("app.log");
    size_t thread_end = log.find(kPrefix + "Audio Level Indicator Thread Exiting ....\n");
    ASSERT_NE(thread_end, std::string::npos) << log;
    EXPECT_LT(thread_end, log.find(kPrefix + "Audio Level Thread Exited successfully\n"));
    EXPECT_NE(p.out().find("Creating thread for Audio Level "), std::string::npos);
}

// Suites named *Timing* rely on sleeps or on how long something takes; CMake
// gives them the label "timing" as well, so that they can be run apart.
class StopSignalTiming : public ::testing::TestWithParam<int> {};

TEST_P(StopSignalTiming, FinishesThePeriodAndShutsDownInOrder) {
    app_home home;
    home.write_config(config_xml(-90, 50, 1, 80, 1, 0, 0, 0, 512));
    app_process p;
    p.start(kGunshot, home, live_run());
    ASSERT_TRUE(wait_for_text(home.path("app.log"), kStartLine, 10));
    usleep(200000);
    kill(p.pid, GetParam());
    ASSERT_TRUE(p.wait(10));
    EXPECT_EQ(p.exit_code(), 0);
    std::string log = home.read("app.log");
    expect_in_order(log, kExitLines);
    EXPECT_EQ(count_of(log, "ERROR:"), 0u) << log;
    // AGC on from the file (volume forced to 50, hardware 25), then the shutdown values.
    EXPECT_EQ(home.amixer_calls(),
              (std::vector<std::string>{
                  "cset name=AGC Switch on,on", "cset name=Capture Volume 25, 25",
                  "cset name=AGC Switch on,on", "cset name=Capture Volume 50, 50"}));
    EXPECT_FALSE(home.exists("html/apppid"));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTiming, ::testing::Values(SIGTERM, SIGINT, SIGABRT),
                         [](const auto &p) { return std::string(sigabbrev_np(p.param)); });

TEST(AppProcess, MissingConfigurationEndsStartUpWithGainRestored) {
    app_home home;
    app_process p;
    p.start(kGunshot, home, fast_run());
    ASSERT_TRUE(p.wait(10));
    EXPECT_EQ(p.exit_code(), 1) << "a failed start-up is not a normal stop";
    std::string log = home.read("app.log");
    expect_in_order(
        log, {
                 kPrefix + "SDK Initilization Complete \n",
                 kPrefix + "failed to stat file " + home.path("html/configparams.xml") + "\n",
                 kPrefix + "Error Parsing configuration xml file \n",
                 kPrefix + "AGC is set to ON .... Enabling AGC\n",
                 kPrefix + "Capture Volume Hardware Value set to 50 .... UI value is 100 .... AGC "
                           "State is AGC_ON \n",
                 kPrefix + "ERROR: tsdk_audio_deinit() failed: ",
                 kPrefix + "Sonivale App exiting",
             });
    EXPECT_EQ(log.find(kStartLine), std::string::npos);
    EXPECT_EQ(home.amixer_calls(), (std::vector<std::string>{"cset name=AGC Switch on,on",
                                                             "cset name=Capture Volume 50, 50"}));
    EXPECT_FALSE(home.exists("html/apppid"));
}

TEST(AppProcess, BrokenConfigurationAtStartIsAParseFailure) {
    app_home home;
    home.write_config("<ConfigParams><AppAudioLevel>-60</AppAudioLevel>");  // never closed
    app_process p;
    p.start(kGunshot, home, fast_run());
    ASSERT_TRUE(p.wait(10));
    EXPECT_EQ(p.exit_code(), 1);
    expect_in_order(home.read("app.log"), {kPrefix + "failed to parse xml into a tree\n",
                                           kPrefix + "Error Parsing configuration xml file \n"});
}

TEST(AppProcess, Sigusr1RereadsAChangedFile) {
    app_home home;
    home.write_config(kValidConfig);
    app_process p;
    p.start(kGunshot, home, live_run());
    ASSERT_TRUE(wait_for_text(home.path("app.log"), kStartLine, 10));
    home.write_config(config_xml(-30, 40, 1, 90, 1, 0, 0, 0, 100));
    kill(p.pid, SIGUSR1);
    ASSERT_TRUE(wait_for_text(home.path("app.log"), "DYNAMIC CONFIGURATION ENDED", 10));
    kill(p.pid, SIGTERM);
    ASSERT_TRUE(p.wait(10));
    EXPECT_EQ(p.exit_code(), 0);
    std::string log = home.read("app.log");
    expect_in_order(
        log,
        {
            kStartLine,
            kPrefix + "Handle Configuration Change\n",
            kPrefix + " ========= DYNAMIC CONFIGURATION STARTED =========\n",
            kPrefix + "AGC is ON ... Setting Volume level to default 50\n",
            kPrefix + "AppAudioLevel             = -30 \n",
            kPrefix + "AppdetectionThreshold     = 40 \n",
            kPrefix + "EnableAGC                 = 1 \n",
            kPrefix + "VolumeGain                = 50 \n",
            kPrefix + "TotalAudioSamplesToRecord = 100 \n",
            kPrefix + "AGC is set to ON .... Enabling AGC\n",
            kPrefix + "Capture Volume Hardware Value set to 25 .... UI value is 50 .... AGC State "
                      "is AGC_ON \n",
            kPrefix + "STOPPING Audio Recording\n",
            kPrefix + " ========= DYNAMIC CONFIGURATION ENDED =========\n",
        });
    EXPECT_EQ(count_of(log, "Handle Configuration Change"), 1u);
    EXPECT_EQ(home.amixer_calls(),
              (std::vector<std::string>{
                  "cset name=AGC Switch off,off", "cset name=Capture Volume 48, 48",
                  "cset name=AGC Switch on,on", "cset name=Capture Volume 25, 25",
                  "cset name=AGC Switch on,on", "cset name=Capture Volume 50, 50"}));
}

// Sends SIGUSR1 and waits up to 10 s for the log to show the served-th reload ended.
void reload_and_wait(const app_process &p, const app_home &home, size_t served) {
    kill(p.pid, SIGUSR1);
    for (int i = 0; i < 1000; i++) {
        if (count_of(home.read("app.log"), "DYNAMIC CONFIGURATION ENDED") >= served) return;
        usleep(10000);
    }
}

// Each reload in turn, on one running program: the engine instance is built
// again only when a setting it depends on changed (or a soundpack file was
// replaced); otherwise it is kept and the gain and recording are applied.
TEST(AppProcess, Sigusr1RebuildsTheEngineOnlyWhenItsSettingsChange) {
    app_home home;
    home.write_config(kValidConfig);  // -60, 75, 0, 60, 1, 0, 0, 0, 512
    app_process p;
    p.start(kGunshot, home, live_run());
    ASSERT_TRUE(wait_for_text(home.path("app.log"), kStartLine, 10));
    const std::string rebuilt = kPrefix + "Sonivale library initialized version";
    const std::string kept =
        kPrefix + "Engine settings unchanged ... keeping the engine instance\n";
    struct {
        const char *name;
        std::string config;  // written before the reload; empty: the soundpack is replaced
        bool rebuild;
        std::string also;  // a line the reload logs, or empty
    } steps[] = {
        {"unchanged", kValidConfig, false, ""},
        {"volume", config_xml(-60, 75, 0, 70, 1, 0, 0, 0, 512), false,
         kPrefix + "Capture Volume Hardware Value set to 56 .... UI value is 70 .... AGC State is "
                   "AGC_OFF \n"},
        {"agc", config_xml(-60, 75, 1, 70, 1, 0, 0, 0, 512), false,
         kPrefix + "AGC is set to ON .... Enabling AGC\n"},
        {"recording", config_xml(-60, 75, 1, 70, 1, 0, 1, 0, 512), false,
         kPrefix + "STARTING New Audio Recording"},
        {"same_soundpack_selection", config_xml(-60, 75, 1, 70, 2, 0, 1, 0, 512), false, ""},
        {"sensitivity", config_xml(-60, 70, 1, 70, 2, 0, 1, 0, 512), true,
         kPrefix + "Sensitivity set as 70  for soundpack gunshot_test.spk \n"},
        {"trigger_level", config_xml(-50, 70, 1, 70, 2, 0, 1, 0, 512), true,
         kPrefix + "Trigger level set as -50  for soundpack gunshot_test.spk \n"},
        {"clip_detection", config_xml(-50, 70, 1, 70, 2, 1, 1, 0, 512), true,
         kPrefix + "Soundpack Flag set to ZU_CLIP_DETECTION\n"},
        {"clip_detection_2_is_off", config_xml(-50, 70, 1, 70, 2, 2, 1, 0, 512), true, ""},
        {"engine_logging", config_xml(-50, 70, 1, 70, 2, 2, 1, 1, 512), true,
         kPrefix + "Sonivale harkline logging is enabled"},
        {"logging_unchanged", config_xml(-50, 70, 1, 70, 2, 2, 1, 1, 512), false, ""},
        {"soundpack_replaced", "", true, ""},
        {"production_soundpacks", config_xml(-50, 70, 1, 70, 0, 2, 1, 1, 512), true,
         kPrefix + "Unable to load the sound pack " + home.path("gunshot.spk")},
        // The last bring-up failed: the same file builds again.
        {"after_a_failed_build", config_xml(-50, 70, 1, 70, 0, 2, 1, 1, 512), true,
         kPrefix + "Unable to load the sound pack " + home.path("gunshot.spk")},
        {"back_to_test_soundpacks", config_xml(-50, 70, 1, 70, 1, 2, 1, 1, 512), true, ""},
    };
    size_t served = 0;
    for (const auto &st : steps) {
        SCOPED_TRACE(st.name);
        size_t before = home.read("app.log").size();
        if (st.config.empty()) {
            // A new copy of the soundpack under the same name (another inode).
            std::string pack = home.read("gunshot_test.spk");
            unlink(home.path("gunshot_test.spk").c_str());
            std::ofstream(home.path("gunshot_test.spk"), std::ios::binary) << pack;
        } else {
            home.write_config(st.config);
        }
        reload_and_wait(p, home, ++served);
        std::string added = home.read("app.log").substr(before);
        ASSERT_EQ(count_of(added, "DYNAMIC CONFIGURATION ENDED"), 1u) << added;
        EXPECT_EQ(count_of(added, rebuilt), st.rebuild ? 1u : 0u) << added;
        EXPECT_EQ(count_of(added, kept), st.rebuild ? 0u : 1u) << added;
        if (!st.also.empty()) {
            EXPECT_NE(added.find(st.also), std::string::npos) << added;
        }
    }
    kill(p.pid, SIGTERM);
    ASSERT_TRUE(p.wait(10));
    EXPECT_EQ(p.exit_code(), 0);
    EXPECT_EQ(count_of(home.read("app.log"), "Cannot classify"), 0u);
}

// The names of the engine trace files in the home, "sonivaleLog_<n>" only (n as
// the engine writes it, without leading zeros).
std::set<std::string> trace_files(const app_home &home) {
    std::set<std::string> out;
    DIR *d = opendir(home.dir.c_str());
    for (struct dirent *e; d && (e = readdir(d)) != nullptr;) {
        std::string name = e->d_name;
        if (name.rfind("sonivaleLog_", 0) == 0 &&
            name.find_first_not_of("0123456789", 12) == std::string::npos && name.size() > 12 &&
            (name[12] != '0' || name.size() == 13))
            out.insert(name);
    }
    if (d) closedir(d);
    return out;
}

// Engine logging switched on again and again: each instance writes a new trace
// file, and only the last four are kept (an old file from an earlier run goes
// first); other files of the home are left alone.
TEST(AppProcess, EngineLoggingKeepsTheLastFourTraceFiles) {
    app_home home;
    for (const char *other : {"sonivaleLog_99", "sonivaleLog_notes", "sonivaleLog_3.bak",
                              "sonivaleLog_007"}) {
        std::ofstream(home.path(other)) << "x";
    }
    struct timeval old_times[2] = {{1000000000, 0}, {1000000000, 0}};  // 2001
    ASSERT_EQ(utimes(home.path("sonivaleLog_99").c_str(), old_times), 0);
    const std::string on = config_xml(-60, 75, 0, 60, 1, 0, 0, 1, 512);
    const std::string off = config_xml(-60, 75, 0, 60, 1, 0, 0, 0, 512);
    home.write_config(on);
    app_process p;
    p.start(kGunshot, home, live_run());
    ASSERT_TRUE(wait_for_text(home.path("app.log"), kStartLine, 10));
    std::vector<std::string> created;  // in order
    std::set<std::string> seen = trace_files(home);
    seen.erase("sonivaleLog_99");
    created.assign(seen.begin(), seen.end());
    ASSERT_EQ(created.size(), 1u);
    size_t served = 0;
    for (int k = 0; k < 6; k++) {
        for (const std::string *config : {&off, &on}) {
            home.write_config(*config);
            reload_and_wait(p, home, ++served);
        }
        for (const std::string &f : trace_files(home)) {
            if (f != "sonivaleLog_99" && !seen.count(f)) created.push_back(f);
            seen.insert(f);
        }
        ASSERT_EQ(created.size(), (size_t)k + 2) << home.read("app.log");
        EXPECT_LE(trace_files(home).size(), 4u);
    }
    kill(p.pid, SIGTERM);
    ASSERT_TRUE(p.wait(10));
    EXPECT_EQ(p.exit_code(), 0);
    EXPECT_EQ(trace_files(home), std::set<std::string>(created.end() - 4, created.end()));
    for (const char *other : {"sonivaleLog_notes", "sonivaleLog_3.bak", "sonivaleLog_007"})
        EXPECT_TRUE(home.exists(other)) << other;
    std::string log = home.read("app.log");
    EXPECT_NE(log.find(kPrefix + "Removed old engine trace file " + home.path("sonivaleLog_99") +
                       " \n"),
              std::string::npos)
        << log;
    EXPECT_EQ(count_of(log, kPrefix + "Removed old engine trace file "), 4u);
}

TEST(AppProcessTiming, Sigusr1WithABrokenFileChangesNothing) {
    app_home home;
    home.write_config(kValidConfig);
    app_process p;
    p.start(kGunshot, home, live_run());
    ASSERT_TRUE(wait_for_text(home.path("app.log"), kStartLine, 10));
    home.write_config("<ConfigParams><AppAudioLevel>-10</AppAudioLevel><broken</ConfigParams>");
    kill(p.pid, SIGUSR1);
    ASSERT_TRUE(wait_for_text(home.path("app.log"), "Error Parsing configuration xml file", 10));
    usleep(300000);  // still running: a few more periods
    kill(p.pid, SIGTERM);
    ASSERT_TRUE(p.wait(10));
    EXPECT_EQ(p.exit_code(), 0);
    std::string log = home.read("app.log");
    expect_in_order(log, {
                             kPrefix + " ========= DYNAMIC CONFIGURATION STARTED =========\n",
                             kPrefix + "failed to parse xml into a tree\n",
                             kPrefix + "Error Parsing configuration xml file \n",
                         });
    EXPECT_EQ(log.find("DYNAMIC CONFIGURATION ENDED"), std::string::npos);
    EXPECT_EQ(count_of(log, "AppAudioLevel             = "), 1u);  // only the first read
    // No gain change from the failed pass: only the start-up and shutdown commands.
    EXPECT_EQ(home.amixer_calls().size(), 4u);
}

// Period sizes the loop must handle: the recording (on, with a high limit) holds
// every period whole, whatever its size, and the loop reaches the end of the clip.
TEST(AppProcess, HandlesAnyPeriodSize) {
    struct {
        size_t bytes;
    } cases[] = {{600}, {100}, {2}, {510}, {512}, {514}, {2048}, {65536}};
    for (const auto &c : cases) {
        app_home home;
        home.write_config(config_xml(-90, 50, 0, 50, 1, 0, 1, 0, 1536));
        app_process p;
        p.start(kGunshot, home, fast_run({{"TSDK_PERIOD_BYTES", std::to_string(c.bytes)}}));
        ASSERT_TRUE(p.wait(30)) << c.bytes;
        EXPECT_EQ(p.exit_code(), 0) << c.bytes;
        size_t periods = (kClipBytes + c.bytes - 1) / c.bytes;
        size_t recorded = periods <= 1537 ? kClipBytes : 1537 * c.bytes;
        EXPECT_EQ(home.read("html/capturedAudio.pcm").size(), recorded) << c.bytes;
        std::string log = home.read("app.log");
        EXPECT_EQ(count_of(log, "ERROR:"), 1u) << c.bytes << "\n"
                                               << log;  // "end of audio source" only
        expect_in_order(log, kExitLines);
    }
}

TEST(AppProcess, PeriodSizesThatCannotWorkEndStartUp) {
    for (const char *bytes : {"0", "511", "99999999"}) {
        SCOPED_TRACE(bytes);
        app_home home;
        home.write_config(kValidConfig);
        app_process p;
        p.start(kGunshot, home, fast_run({{"TSDK_PERIOD_BYTES", bytes}}));
        ASSERT_TRUE(p.wait(10));
        EXPECT_EQ(p.exit_code(), 1);
        expect_in_order(home.read("app.log"),
                        {kPrefix + "ERROR: tsdk_audio_init() failed: TSDK_PERIOD_BYTES=" + bytes +
                             " is not a period size",
                         kPrefix + "Sonivale App exiting"});
    }
}

TEST(AppProcessTiming, ZeroSizePeriodsAreReleasedAndSkipped) {
    app_home home;
    home.write_config(kValidConfig);
    app_process p;
    p.start(kGunshot, home, live_run({{"TSDK_FAIL", "aperiod_size"}}));
    ASSERT_TRUE(wait_for_text(home.path("app.log"), "period_sz is less than equal to 0 \n", 10));
    usleep(100000);
    kill(p.pid, SIGTERM);
    ASSERT_TRUE(p.wait(10));
    EXPECT_EQ(p.exit_code(), 0);
    EXPECT_NE(p.out().find("period_sz is less than equal to 0 "), std::string::npos);
    std::string log = home.read("app.log");
    EXPECT_EQ(log.find("ERROR:"), std::string::npos) << "every empty period was released once";
    expect_in_order(log, kExitLines);
}

TEST(AppProcess, RecordingLimitCountsPeriods) {
    // A limit of 3 records exactly 4 periods, and the end of the recording is logged.
    app_home home;
    home.write_config(config_xml(-90, 50, 0, 50, 1, 0, 1, 0, 3));
    app_process p;
    p.start(kGunshot, home, fast_run({{"TSDK_PERIOD_BYTES", "600"}}));
    ASSERT_TRUE(p.wait(30));
    EXPECT_EQ(p.exit_code(), 0);
    std::string pcm = home.read("html/capturedAudio.pcm");
    ASSERT_EQ(pcm.size(), 4u * 600);
    expect_in_order(
        home.read("app.log"),
        {kPrefix + "STARTING New Audio Recording ..... Will Overight any older recordings\n",
         kStartLine,
         kPrefix + "Audio Recording for debug stopped ... audio located at "
                   "\\html\\capturedAudio.pcm \n"});
    // The recording is the start of the clip, byte for byte (WAV data after its 44-byte header).
    std::string wav;
    {
        FILE *f = fopen(clip_path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) wav.append(buf, n);
        fclose(f);
    }
    EXPECT_EQ(pcm, wav.substr(44, 2400));
}

TEST(AppProcess, RecordingValueTwoCreatesTheFileButWritesNothing) {
    app_home home;
    {
        FILE *f = fopen(home.path("html/capturedAudio.pcm").c_str(), "w");
        fputs("old recording", f);
        fclose(f);
    }
    home.write_config(config_xml(-90, 50, 0, 50, 1, 0, 2, 0, 3));
    app_process p;
    p.start(kGunshot, home, fast_run());
    ASSERT_TRUE(p.wait(30));
    EXPECT_EQ(p.exit_code(), 0);
    EXPECT_TRUE(home.exists("html/capturedAudio.pcm"));
    EXPECT_EQ(home.read("html/capturedAudio.pcm"), "");
    EXPECT_NE(home.read("app.log").find("STARTING New Audio Recording"), std::string::npos);
}

// Descriptors of process pid open on path.
int open_descriptors_to(pid_t pid, const std::string &path) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d) return -1;
    int n = 0;
    while (struct dirent *e = readdir(d)) {
        char target[512];
        ssize_t len = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (len > 0 && std::string(target, (size_t)len) == path) n++;
    }
    closedir(d);
    return n;
}

TEST(AppProcessTiming, NewRecordingAfterTheLimitRestartsTheFile) {
    // Recording ends by itself after 1 period (limit 0: exactly one period); a
    // reconfiguration that reads 1 again starts a new one and empties the file.
    app_home home;
    home.write_config(config_xml(-90, 50, 0, 50, 1, 0, 1, 0, 0));
    app_process p;
    p.start(kGunshot, home, live_run({{"TSDK_PERIOD_BYTES", "1000"}}));
    ASSERT_TRUE(wait_for_text(home.path("app.log"), "Audio Recording for debug stopped", 10));
    EXPECT_EQ(home.read("html/capturedAudio.pcm").size(), 1000u);
    home.write_config(config_xml(-90, 50, 0, 50, 1, 0, 1, 0, 2));
    kill(p.pid, SIGUSR1);
    ASSERT_TRUE(wait_for_text(home.path("app.log"), "DYNAMIC CONFIGURATION ENDED", 10));
    usleep(500000);
    // The first recording's descriptor was closed when the second one began.
    EXPECT_EQ(open_descriptors_to(p.pid, home.path("html/capturedAudio.pcm")), 1);
    kill(p.pid, SIGTERM);
    ASSERT_TRUE(p.wait(10));
    std::string log = home.read("app.log");
    EXPECT_EQ(count_of(log, "STARTING New Audio Recording"), 2u);
    EXPECT_EQ(count_of(log, "Audio Recording for debug stopped"), 2u);
    EXPECT_EQ(home.read("html/capturedAudio.pcm").size(), 3000u);
}

TEST(AppProcess, SdkFaultsAreReportedAndShutdownStillRuns) {
    struct {
        const char *op;
        int exit_code;                       // 1 for a failed start-up
        bool live;                           // needs a stop signal to end
        std::vector<std::string> log_lines;  // in order
        const char *stderr_text;             // or null
    } cases[] = {
        {"init", 1, false, {}, "[Tarvik:sonivale] Tarvik SDK initialization failed.\n"},
        {"audio_init",
         1,
         false,
         {kPrefix +
              "ERROR: tsdk_audio_init() failed: tsdk_audio_init: failure injected by TSDK_FAIL\n",
          kPrefix + "Sonivale App exiting"},
         nullptr},
        {"get_aperiod",
         0,
         true,
         {kStartLine, kPrefix + "ERROR: tsdk_get_aperiod: failure injected by TSDK_FAIL\n",
          kPrefix + "Stopped reading audio data from server \n"},
         nullptr},
        {"free_aperiod",
         0,
         false,
         {kStartLine, kPrefix + "ERROR: tsdk_free_aperiod: failure injected by TSDK_FAIL\n",
          kPrefix + "Sonivale App exiting"},
         nullptr},
        {"audio_deinit",
         0,
         false,
         {kPrefix + "ERROR: tsdk_audio_deinit() failed: tsdk_audio_deinit: failure injected by "
                    "TSDK_FAIL\n",
          kPrefix + "Sonivale App exiting"},
         "tsdk_audio_deinit() failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.op);
        app_home home;
        home.write_config(kValidConfig);
        app_process p;
        p.start(kGunshot, home,
                c.live ? live_run({{"TSDK_FAIL", c.op}}) : fast_run({{"TSDK_FAIL", c.op}}));
        if (c.live) {
            ASSERT_TRUE(wait_for_text(home.path("app.log"), "failure injected", 10));
            kill(p.pid, SIGTERM);
        }
        ASSERT_TRUE(p.wait(30));
        EXPECT_EQ(p.exit_code(), c.exit_code);
        if (!c.log_lines.empty()) expect_in_order(home.read("app.log"), c.log_lines);
        if (c.stderr_text) {
            EXPECT_NE(p.err().find(c.stderr_text), std::string::npos) << p.err();
        }
        // Whatever failed, the microphone is left with AGC on at hardware volume 50.
        std::vector<std::string> calls = home.amixer_calls();
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[calls.size() - 2], "cset name=AGC Switch on,on");
        EXPECT_EQ(calls.back(), "cset name=Capture Volume 50, 50");
        EXPECT_FALSE(home.exists("html/apppid"));
    }
}

// The one way out of the loop without a signal: a frame the engine cannot
// classify (the SDK hands out periods with a size but no samples). It is logged,
// the rest of the period is abandoned, the period is released (the SDK refuses to
// stop capture otherwise) and the shutdown runs in full, on a source that would
// play for ever.
TEST(AppProcess, AClassificationFailureEndsTheProgramInOrder) {
    app_home home;
    home.write_config(kValidConfig);
    app_process p;
    p.start(kGunshot, home, live_run({{"TSDK_FAIL", "aperiod_ptr"}}));
    ASSERT_TRUE(p.wait(15)) << "the program did not end by itself\n" << home.read("app.log");
    EXPECT_EQ(p.exit_code(), 0);
    std::string log = home.read("app.log");
    std::vector<std::string> order = {kStartLine,
                                      kPrefix + "Cannot classify sound frames error : -5 "};
    order.insert(order.end(), kExitLines.begin(), kExitLines.end());
    expect_in_order(log, order);
    EXPECT_EQ(count_of(log, "Cannot classify"), 1u) << log;  // the rest of the period abandoned
    EXPECT_EQ(count_of(log, "ERROR: "), 0u) << log;  // every period released, capture stopped
    EXPECT_EQ(home.amixer_calls(),
              (std::vector<std::string>{
                  "cset name=AGC Switch off,off", "cset name=Capture Volume 48, 48",
                  "cset name=AGC Switch on,on", "cset name=Capture Volume 50, 50"}));
    EXPECT_FALSE(home.exists("html/apppid"));
}

TEST(AppProcessTiming, StopModeWaitKeepsRunningUntilSignalled) {
    app_home home;
    home.write_config(kValidConfig);
    app_process p;
    p.start(kGunshot, home, fast_run({{"TSDK_AT_END", "wait"}}));
    ASSERT_TRUE(wait_for_text(home.path("app.log"), "ERROR: end of audio source", 10));
    EXPECT_FALSE(p.wait(1.5)) << "the program must keep retrying";
}

// How the audio ends decides the exit status: the end of the live capture
// stream on standard input (the capture command ended, failed at once or was
// killed) is a lost microphone, status 75, said in one error line; the end of an
// audio file under TSDK_AT_END=stop is a normal end, status 0. Each run goes
// through the whole shutdown. The capture commands are run the way the unit
// runs them, by sonivale-run, and once the program reads a file on standard
// input itself.
TEST(AppProcess, TheEndOfTheCaptureStreamIsAFailureAndTheEndOfAFileIsNot) {
    const std::string program_dir = kGunshot.substr(0, kGunshot.rfind('/'));
    // Raw S16_LE of the first 40000 bytes of the clip (its WAV header skipped).
    const std::string raw = "tail -c +45 " + clip_path + " | head -c 40000";
    const std::string failed =
        kPrefix + "ERROR: audio capture failed: the capture stream on standard input ended\n";
    struct {
        const char *name;
        bool through_run;  // started by sonivale-run, else the program itself
        std::map<std::string, std::string> env;
        int status;
    } cases[] = {
        {"capture_command_ends", true, {{"SONIVALE_CAPTURE", "sh -c '" + raw + "'"}}, 75},
        {"capture_command_killed", true,
         {{"SONIVALE_CAPTURE", "sh -c '" + raw + "; kill -KILL $$'"}}, 75},
        {"capture_command_fails_at_once", true, {{"SONIVALE_CAPTURE", "false"}}, 75},
        {"audio_file_through_sonivale_run", true,
         {{"TSDK_AUDIO", clip_path}, {"TSDK_REALTIME", "0"}}, 0},
        {"file_on_standard_input", false, {{"TSDK_AUDIO", "-"}, {"TSDK_REALTIME", "0"}}, 75},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        app_home home;
        home.write_config(kValidConfig);
        std::map<std::string, std::string> env = c.env;
        app_process p;
        int input = -1;
        if (c.through_run) {
            env["SONIVALE_BIN"] = program_dir;
            if (!env.count("TSDK_AUDIO")) env["TSDK_AUDIO"] = "<unset>";
            p.args = {"sonivaleGunshot"};
            p.start(SONIVALE_RUN, home, env);
        } else {
            ASSERT_EQ(system(("tail -c +45 " + clip_path + " > " + home.path("raw")).c_str()), 0);
            input = open(home.path("raw").c_str(), O_RDONLY);
            ASSERT_GE(input, 0);
            p.stdin_fd = input;
            p.start(kGunshot, home, env);
        }
        bool ended = p.wait(30);
        if (input >= 0) close(input);
        ASSERT_TRUE(ended) << home.read("app.log");
        EXPECT_EQ(p.exit_code(), c.status) << home.read("app.log");
        std::string log = home.read("app.log");
        if (c.status == 0) {
            EXPECT_EQ(count_of(log, "audio capture failed"), 0u) << log;
            expect_in_order(log, {kStartLine, kPrefix + "ERROR: end of audio source\n"});
        } else {
            // The reason, once, in the log and (an error line) on standard error.
            EXPECT_EQ(count_of(log, "audio capture failed"), 1u) << log;
            EXPECT_EQ(count_of(p.err(), failed), 1u) << p.err();
            expect_in_order(log, {kStartLine, failed});
            EXPECT_EQ(count_of(log, "ERROR: end of audio source"), 0u) << log;
        }
        expect_in_order(log, kExitLines);
        EXPECT_FALSE(home.exists("html/apppid"));
    }
}

// The build data every program must carry, one row per program: name, log path,
// soundpacks, test soundpacks and camera event names.
struct build_row {
    const char *program;  // path of the built program
    const char *name;
};
const build_row kPrograms[] = {
    {SONIVALE_GUNSHOT, "sonivaleGunshot"},   {SONIVALE_GLASSBREAK, "sonivaleGlassBreak"},
    {SONIVALE_CARALARM, "sonivaleCarAlarm"}, {SONIVALE_AGGRESSION, "sonivaleAggression"},
    {SONIVALE_DEMO, "sonivaleDemo"},
};

std::string file_bytes(const std::string &path) {
    std::string bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return bytes;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    fclose(f);
    return bytes;
}

TEST(AppProcess, EachProgramStartsWithItsOwnBuildData) {
    for (const build_row &row : kPrograms) {
        SCOPED_TRACE(row.name);
        app_home home;
        home.write_config(kValidConfig);
        app_process p;
        p.start(row.program, home, fast_run());
        ASSERT_TRUE(p.wait(30));
        EXPECT_EQ(p.exit_code(), 0);
        expect_in_order(home.read("app.log"), {kStartLine, kPrefix + "Sonivale App exiting"});
        // The program holds its own log path, and no other program's: the right
        // build data was linked into it (the data itself is checked field by
        // field in test_build_data_<program>).
        std::string image = file_bytes(row.program);
        for (const build_row &other : kPrograms) {
            std::string log_path = std::string("/var/log/") + other.name + ".log";
            log_path.push_back('\0');
            EXPECT_EQ(image.find(log_path) != std::string::npos, &other == &row) << other.name;
        }
    }
}

// The example configuration of README.md, the fenced xml block that follows the
// first mention of html/configparams.xml.
std::string readme_example() {
    std::string text = file_bytes(SONIVALE_README);
    size_t at = text.find("html/configparams.xml");
    size_t begin = text.find("```xml\n", at);
    size_t end = text.find("```", begin + 7);
    if (at == std::string::npos || begin == std::string::npos || end == std::string::npos)
        return "";
    return text.substr(begin + 7, end - begin - 7);
}

TEST(AppProcess, TheReadmeExampleConfigurationStartsTheProgram) {
    std::string example = readme_example();
    ASSERT_NE(example.find("<!--"), std::string::npos);
    app_home home;
    home.write_config(example);
    app_process p;
    p.start(kGunshot, home, fast_run());
    ASSERT_TRUE(p.wait(30));
    EXPECT_EQ(p.exit_code(), 0);
    expect_in_order(home.read("app.log"), {kPrefix + "AppAudioLevel             = -90 \n",
                                           kPrefix + "TotalAudioSamplesToRecord = 512 \n",
                                           kStartLine, kPrefix + "Sonivale App exiting"});
}

TEST(AppProcess, ADeeplyNestedConfigurationIsRefused) {
    // 60,000 levels: once a minute of reading on the audio thread.
    std::string deep;
    for (int i = 0; i < 60000; i++) deep += "<a>";
    app_home home;
    home.write_config(deep);
    app_process p;
    p.start(kGunshot, home, fast_run());
    ASSERT_TRUE(p.wait(20));
    EXPECT_EQ(p.exit_code(), 1);
    expect_in_order(home.read("app.log"), {kPrefix + "failed to parse xml into a tree\n",
                                           kPrefix + "Error Parsing configuration xml file \n",
                                           kPrefix + "Sonivale App exiting"});
}

TEST(AppProcess, AReloadOfAnEmptiedFileChangesNothing) {
    app_home home;
    home.write_config(kValidConfig);
    app_process p;
    p.start(kGunshot, home, live_run());
    ASSERT_TRUE(wait_for_text(home.path("app.log"), kStartLine, 10));
    home.write_config("");  // truncated to zero bytes
    kill(p.pid, SIGUSR1);
    ASSERT_TRUE(wait_for_text(home.path("app.log"), "Error Parsing configuration xml file", 10));
    kill(p.pid, SIGTERM);
    ASSERT_TRUE(p.wait(10));
    EXPECT_EQ(p.exit_code(), 0);
    std::string log = home.read("app.log");
    expect_in_order(log,
                    {kPrefix + " ========= DYNAMIC CONFIGURATION STARTED =========\n",
                     kPrefix + "XML size = 0 \n", kPrefix + "failed to parse xml into a tree\n",
                     kPrefix + "Error Parsing configuration xml file \n"});
    EXPECT_EQ(log.find("DYNAMIC CONFIGURATION ENDED"), std::string::npos);
    EXPECT_EQ(home.amixer_calls().size(), 4u);  // start-up and shutdown only
}

TEST(AppProcessTiming, StopSignalsEndAProgramReadingAStalledStandardInput) {
    // The microphone pipe of the README with nothing arriving: a reconfiguration
    // and then a stop must still be served.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    app_home home;
    home.write_config(kValidConfig);
    app_process p;
    p.stdin_fd = fds[0];
    p.start(kGunshot, home, {{"TSDK_AUDIO", "-"}});
    close(fds[0]);
    ASSERT_TRUE(wait_for_text(home.path("app.log"), kStartLine, 10));
    usleep(100000);  // well inside the read by now
    kill(p.pid, SIGUSR1);
    EXPECT_TRUE(wait_for_text(home.path("app.log"), "DYNAMIC CONFIGURATION ENDED", 5));
    kill(p.pid, SIGTERM);
    bool ended = p.wait(5);  // within a period, in fact; 5 s leaves room for a loaded machine
    close(fds[1]);
    ASSERT_TRUE(ended) << "SIGTERM did not end the program";
    EXPECT_EQ(p.exit_code(), 0);
    expect_in_order(home.read("app.log"), kExitLines);
    EXPECT_FALSE(home.exists("html/apppid"));
}

TEST(AppProcessTiming, SigintDuringASlowMixerCommandEndsTheProgramInOrder) {
    app_home home;
    home.write_config(kValidConfig);
    {
        FILE *f = fopen(home.path("amixer.slow").c_str(), "w");
        fclose(f);
    }
    app_process p;
    p.start(kGunshot, home, live_run());
    // The first mixer command (AGC off) has started and sleeps for 3 s.
    ASSERT_TRUE(wait_for_text(home.path("amixer.calls"), "AGC Switch off", 10));
    usleep(200000);
    kill(p.pid, SIGINT);
    ASSERT_TRUE(p.wait(20)) << "the SIGINT was lost";
    EXPECT_EQ(p.exit_code(), 0);
    std::string log = home.read("app.log");
    expect_in_order(log, kExitLines);
    // It is killed at its time limit; the start-up volume command after it is
    // skipped, the restore commands run.
    EXPECT_NE(log.find(kPrefix + "mixer command did not finish within 2 s and was killed: " +
                       home.dir + "/amixer cset name='AGC Switch' off,off\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(kPrefix + "Stop requested ... mixer settings skipped\n"), std::string::npos);
    EXPECT_EQ(home.amixer_calls(),
              (std::vector<std::string>{"cset name=AGC Switch off,off",
                                        "cset name=AGC Switch on,on",
                                        "cset name=Capture Volume 50, 50"}));
    EXPECT_FALSE(home.exists("html/apppid"));
}

// True while pid exists and is not a zombie waiting for its new parent to reap it.
bool still_runs(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(f, stat)) return false;
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Pids listed one per line in a file, all of which must have ended.
void expect_all_ended(const std::string &pid_list) {
    std::istringstream in(pid_list);
    size_t n = 0;
    for (std::string line; std::getline(in, line); n++) {
        pid_t pid = (pid_t)std::stol(line);
        // A SIGKILL is delivered asynchronously: give the process a moment to die.
        for (int i = 0; i < 100 && still_runs(pid); i++) usleep(10000);
        EXPECT_FALSE(still_runs(pid)) << "process " << pid << " of a killed command still runs";
    }
    EXPECT_GT(n, 0u);
}

// A mixer command that never returns is killed after 2 s with what it started;
// start-up goes on, and a stop still ends the program (the restore commands hang
// too and are killed in turn).
TEST(AppProcessTiming, AHungMixerCommandIsKilledAndNeverHoldsTheProgram) {
    app_home home;
    home.write_config(kValidConfig);
    {
        FILE *f = fopen(home.path("amixer.hang").c_str(), "w");
        fclose(f);
    }
    app_process p;
    p.start(kGunshot, home, live_run());
    ASSERT_TRUE(wait_for_text(home.path("app.log"), kStartLine, 15)) << home.read("app.log");
    kill(p.pid, SIGTERM);
    ASSERT_TRUE(p.wait(15)) << "a hung mixer command held the shutdown";
    EXPECT_EQ(p.exit_code(), 0);
    std::string log = home.read("app.log");
    expect_in_order(log, kExitLines);
    const std::string killed = kPrefix + "mixer command did not finish within 2 s and was killed: ";
    expect_in_order(log, {killed + home.dir + "/amixer cset name='AGC Switch' off,off\n",
                          killed + home.dir + "/amixer cset name='Capture Volume' 48, 48\n",
                          kStartLine, killed + home.dir + "/amixer cset name='AGC Switch' on,on\n",
                          killed + home.dir + "/amixer cset name='Capture Volume' 50, 50\n"});
    EXPECT_EQ(home.amixer_calls(),
              (std::vector<std::string>{
                  "cset name=AGC Switch off,off", "cset name=Capture Volume 48, 48",
                  "cset name=AGC Switch on,on", "cset name=Capture Volume 50, 50"}));
    expect_all_ended(home.read("amixer.pids"));
    EXPECT_FALSE(home.exists("html/apppid"));
}

TEST(AppProcess, TheRecordingIsNeverWrittenThroughALinkOrIntoAnythingButAFile) {
    struct {
        const char *name;
        void (*make)(const app_home &);  // puts something at html/capturedAudio.pcm
    } cases[] = {
        {"symbolic_link",
         [](const app_home &h) {
             ASSERT_EQ(
                 symlink(h.path("precious").c_str(), h.path("html/capturedAudio.pcm").c_str()), 0);
         }},
        {"hard_link",
         [](const app_home &h) {
             ASSERT_EQ(link(h.path("precious").c_str(), h.path("html/capturedAudio.pcm").c_str()),
                       0);
         }},
        {"fifo",  // opening it for writing would wait for a reader for ever
         [](const app_home &h) {
             ASSERT_EQ(mkfifo(h.path("html/capturedAudio.pcm").c_str(), 0600), 0);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        app_home home;
        {
            FILE *f = fopen(home.path("precious").c_str(), "w");
            fputs("keep me", f);
            fclose(f);
        }
        c.make(home);
        home.write_config(config_xml(-90, 50, 0, 50, 1, 0, 1, 0, 3));
        app_process p;
        p.start(kGunshot, home, fast_run());
        ASSERT_TRUE(p.wait(30));
        EXPECT_EQ(p.exit_code(), 0);
        EXPECT_EQ(home.read("precious"), "keep me");
        expect_in_order(home.read("app.log"), {kPrefix + "Error Opening Audio Dump file \n",
                                               kStartLine, kPrefix + "Sonivale App exiting"});
    }
}

// Polls file until text occurs at least n times, up to seconds.
bool wait_for_count(const std::string &file, const std::string &text, size_t n, double seconds) {
    for (int i = 0; i < (int)(seconds * 100); i++) {
        if (count_of(file_bytes(file), text) >= n) return true;
        usleep(10000);
    }
    return false;
}

TEST(AppProcessTiming, ARecordingOnDescriptorZeroIsClosedLikeAnyOther) {
    // Standard input closed, the log on standard error and no audio file: the
    // recording gets descriptor 0, which must count as open. Stopping and
    // starting the recording again closes it before the file is opened anew.
    app_home home;
    home.write_config(config_xml(-90, 50, 0, 50, 1, 0, 1, 0, 512));
    app_process p;
    p.stdin_fd = app_process::kStdinClosed;
    p.start(kGunshot, home, {{"TSDK_AUDIO", "-"}, {"TSDK_AT_END", "wait"}, {"TSDK_LOG", "-"}});
    ASSERT_TRUE(wait_for_text(p.err_path, kStartLine, 10));
    const std::string ended = "DYNAMIC CONFIGURATION ENDED";
    home.write_config(config_xml(-90, 50, 0, 50, 1, 0, 0, 0, 512));
    kill(p.pid, SIGUSR1);
    ASSERT_TRUE(wait_for_count(p.err_path, ended, 1, 10));
    home.write_config(config_xml(-90, 50, 0, 50, 1, 0, 1, 0, 512));
    kill(p.pid, SIGUSR1);
    ASSERT_TRUE(wait_for_count(p.err_path, ended, 2, 10));
    EXPECT_EQ(count_of(p.err(), "STARTING New Audio Recording"), 2u);
    EXPECT_EQ(open_descriptors_to(p.pid, home.path("html/capturedAudio.pcm")), 1);
    kill(p.pid, SIGTERM);
    ASSERT_TRUE(p.wait(10));
    EXPECT_EQ(p.exit_code(), 0);
}

TEST(AppProcess, APidFileThatCannotBeWrittenIsReportedAndTheProgramRuns) {
    app_home home;
    home.write_config(kValidConfig);
    // A directory with something in it cannot be removed or replaced by the file.
    ASSERT_EQ(mkdir(home.path("html/apppid").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(home.path("html/apppid/x").c_str(), 0755), 0);
    app_process p;
    p.start(kGunshot, home, fast_run());
    ASSERT_TRUE(p.wait(30));
    EXPECT_EQ(p.exit_code(), 0);
    EXPECT_NE(p.err().find(kPrefix + "cannot write the process id file " +
                           home.path("html/apppid") + ": Is a directory\n"),
              std::string::npos)
        << p.err();
    expect_in_order(home.read("app.log"), {kStartLine, kPrefix + "Sonivale App exiting"});
}

}  // namespace
