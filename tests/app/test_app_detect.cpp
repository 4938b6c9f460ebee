// The five programs detecting through the engine: a temporary home holding the
// built test soundpacks, clips made by make_clip from the project's test signals,
// and the camera events and log lines each program produces.
#include <gtest/gtest.h>
#include <cjson/cJSON.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app_runner.h"

namespace {

const std::string kPrefix = "[Tarvik:sonivale] ";
const std::string kStartLine = kPrefix + "---------- STARTING SONIVALE APPLICATION ON TIME ";

struct build {
    const char *program;  // path of the executable
    const char *app_name;
    std::vector<std::string> test_packs;            // loaded with UseDemoSoundpacks 1
    std::vector<std::string> names;                 // camera event names, index 0 first
    bool by_spid;                                   // demo: the name follows the soundpack
    std::vector<std::pair<std::string, int>> signals;  // test signal -> event-name index
};

const std::vector<build> &builds() {
    static const std::vector<build> b = {
        {SONIVALE_GUNSHOT, "sonivaleGunshot", {"gunshot_test.spk"}, {"Gunshot", "Audio_Saturation"},
         false, {{"gunshot-test", 0}}},
        {SONIVALE_GLASSBREAK, "sonivaleGlassBreak", {"glass_break_test.spk"},
         {"Plate_Glassbreak", "Tempered_Glassbreak"}, false,
         {{"plate-glass-test", 0}, {"tempered-glass-test", 1}}},
        {SONIVALE_CARALARM, "sonivaleCarAlarm", {"car_alarm_test.spk"},
         {"Car_Alarm_Cleensaw", "Car_Alarm_Fuzzedsaw", "Car_Alarm_Reversesaw",
          "Car_Alarm_Singletone", "Car_Alarm_Tonerise", "Car_Alarm_Tophat", "Car_Alarm_Twotone"},
         false,
         {{"cleensaw-test", 0}, {"fuzzedsaw-test", 1}, {"reversesaw-test", 2},
          {"singletone-test", 3}, {"tonerise-test", 4}, {"tophat-test", 5}, {"twotone-test", 6}}},
        {SONIVALE_AGGRESSION, "sonivaleAggression", {"aggression_test.spk"}, {"Aggression"}, false,
         {{"aggression-test", 0}}},
        {SONIVALE_DEMO, "sonivaleDemo",
         {"glass_break_test.spk", "gunshot_test.spk", "aggression_test.spk", "car_alarm_test.spk"},
         {"Demo_Glassbreak", "Demo_Gunshot", "Demo_Aggression", "Demo_CarAlarm"}, true,
         {{"plate-glass-test", 0}, {"tempered-glass-test", 0}, {"gunshot-test", 1},
          {"aggression-test", 2}, {"cleensaw-test", 3}, {"fuzzedsaw-test", 3},
          {"reversesaw-test", 3}, {"singletone-test", 3}, {"tonerise-test", 3},
          {"tophat-test", 3}, {"twotone-test", 3}}},
    };
    return b;
}

const build &build_named(const std::string &app_name) {
    for (const build &b : builds())
        if (app_name == b.app_name) return b;
    abort();
}

std::string payload_for(const build &b, int index) {
    return "<CameraAppEventPayload>\n<vendorName>Tarvik Systems,Inc</vendorName>\t\n<eventName>" +
           b.names[index] +
           "</eventName>\n<eventState>1</eventState>\n<severity>info</severity>\n<description>"
           "Tarvik " +
           b.app_name + " App</description>\t\n</CameraAppEventPayload>    ";
}

// A home with every built test soundpack (production soundpacks do not exist).
using detect_home = app_home;

struct placement {
    std::string signal;
    double onset_s, offset_s;
};

// make_clip --mix: the signals over noise and speech-like babble; the placements.
std::vector<placement> make_mix(const std::string &path, const std::vector<std::string> &signals,
                                unsigned seed, const char *background = "both",
                                const char *extra = "") {
    std::string list;
    for (const std::string &s : signals) list += (list.empty() ? "" : ",") + s;
    int seconds = 6 * (int)signals.size() + 4;
    std::string cmd = std::string(MAKE_CLIP) + " --mix " + path + " --seed " + std::to_string(seed) +
                      " --seconds " + std::to_string(seconds) + " --background " + background +
                      " --signals '" + list + "'" + extra;
    command_result r = run_command(cmd);
    EXPECT_EQ(r.status, 0) << cmd;
    std::vector<placement> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        placement p;
        std::istringstream f(line);
        f >> p.signal >> p.onset_s >> p.offset_s;
        out.push_back(p);
    }
    return out;
}

// One event record's log line.
struct record_line {
    uint64_t time_ms;
    std::string model, sp_name;
    bool start;
    int mid, spid;
    bool saturation;
};

std::vector<record_line> record_lines(const std::string &log) {
    static const std::regex re(
        R"(\[Tarvik:sonivale\] \d\d/\d\d/\d{4} \d\d:\d\d:\d\d : (\d+),([^,\n]*),(START|END) sp_name = ([^\n]*) last_score = -?[0-9.]+ score = -?[0-9.]+  mid = (-?\d+) spid = (-?\d+) type = (DETECTION|SATURATION)\n)");
    std::vector<record_line> out;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator();
         ++it) {
        const auto &m = *it;
        out.push_back({std::stoull(m[1]), m[2], m[4], m[3] == "START", std::stoi(m[5]),
                       std::stoi(m[6]), m[7] == "SATURATION"});
    }
    return out;
}

std::vector<std::string> event_payloads(const app_home &home) {
    std::vector<std::string> out;
    std::istringstream in(home.read("app.log.events"));
    for (std::string line; std::getline(in, line);) {
        cJSON *obj = cJSON_Parse(line.c_str());
        const cJSON *p = cJSON_GetObjectItemCaseSensitive(obj, "payload");
        EXPECT_TRUE(cJSON_IsString(p)) << line;
        if (cJSON_IsString(p)) out.push_back(p->valuestring);
        cJSON_Delete(obj);
    }
    return out;
}

// The camera events the logged records must raise: the saturation payload
// (index 1) for each saturation record when reporting is on, the record's own
// payload for each START; a name the table lacks raises nothing.
std::vector<std::string> payloads_by_rule(const build &b, const std::vector<record_line> &recs,
                                          int enable_saturation) {
    std::vector<std::string> out;
    auto named = [&](int i) {
        if (i >= 0 && i < (int)b.names.size()) out.push_back(payload_for(b, i));
    };
    for (const record_line &r : recs) {
        if (enable_saturation == 1 && r.saturation) named(1);
        if (r.start) named(b.by_spid ? r.spid : r.mid);
    }
    return out;
}

struct run_result {
    std::string log;
    std::vector<std::string> payloads;
    int exit_code;
};

// Runs a program over a clip as fast as it can go, to the clip's end.
run_result run_to_end(const build &b, const detect_home &home, const std::string &config,
                      const std::string &clip) {
    home.write_config(config);
    app_process p;
    p.start(b.program, home, {{"TSDK_AUDIO", clip}, {"TSDK_REALTIME", "0"}});
    EXPECT_TRUE(p.wait(240)) << b.app_name;
    return {home.read("app.log"), event_payloads(home), p.exit_code()};
}

std::string demo_config(int saturation = 0, int threshold = 50, int zu_logging = 0) {
    return config_xml(-90, threshold, 0, 50, 1, saturation, 0, zu_logging, 512);
}

class EachBuild : public ::testing::TestWithParam<std::string> {
   protected:
    const build &b() const { return build_named(GetParam()); }
};

// The test signals as an installer plays them, each over a quiet room: exactly
// one camera event per signal, under its own name, in order, with the exact
// payload; one START inside each signal, each closed by its END.
TEST_P(EachBuild, ItsTestSignalsRaiseExactlyTheirEvents) {
    detect_home home;
    std::vector<std::string> signals;
    for (const auto &[s, i] : b().signals) signals.push_back(s);
    std::vector<placement> placed = make_mix(home.path("clip.wav"), signals, 11, "quiet");
    ASSERT_EQ(placed.size(), signals.size());
    run_result r = run_to_end(b(), home, demo_config(), home.path("clip.wav"));
    EXPECT_EQ(r.exit_code, 0);

    std::vector<std::string> want_payloads;
    for (const auto &[s, i] : b().signals) want_payloads.push_back(payload_for(b(), i));
    EXPECT_EQ(r.payloads, want_payloads) << r.log;
    std::vector<record_line> recs = record_lines(r.log);
    EXPECT_EQ(r.payloads, payloads_by_rule(b(), recs, 0)) << r.log;

    std::vector<std::string> named;  // the names raised, signal by signal
    std::vector<size_t> hits(placed.size(), 0);
    size_t last_k = SIZE_MAX;
    for (const record_line &rec : recs) {
        EXPECT_FALSE(rec.saturation);
        if (!rec.start) continue;
        size_t k = 0;
        while (k < placed.size() && !(rec.time_ms + 100 >= (uint64_t)(placed[k].onset_s * 1000) &&
                                      rec.time_ms <= (uint64_t)(placed[k].offset_s * 1000) + 500))
            k++;
        ASSERT_LT(k, placed.size()) << "a START outside every signal at " << rec.time_ms << " ms\n"
                                    << r.log;
        int index = b().by_spid ? rec.spid : rec.mid;
        EXPECT_EQ(index, b().signals[k].second) << placed[k].signal << " at " << rec.time_ms;
        hits[k]++;
        if (k != last_k) named.push_back(b().names[index]);
        last_k = k;
    }
    std::vector<std::string> want;
    for (const auto &[s, i] : b().signals) want.push_back(b().names[i]);
    EXPECT_EQ(named, want) << r.log;
    for (size_t k = 0; k < placed.size(); k++)
        EXPECT_EQ(hits[k], 1u) << placed[k].signal << " STARTs\n" << r.log;

    // Per model, STARTs and ENDs alternate and the last detection is closed.
    std::map<int, bool> open;
    for (const record_line &rec : recs) {
        EXPECT_NE(open[rec.mid], rec.start) << "mid " << rec.mid << " at " << rec.time_ms;
        open[rec.mid] = rec.start;
    }
    for (const auto &[mid, is_open] : open) EXPECT_FALSE(is_open) << "mid " << mid;
}

TEST_P(EachBuild, NoiseAndSpeechAloneRaiseNothing) {
    detect_home home;
    // No signals: background only, 40 s of noise, speech-like babble and knocks.
    std::string cmd = std::string(MAKE_CLIP) + " --mix " + home.path("clip.wav") +
                      " --seed 23 --seconds 40 --background both --signals ''";
    ASSERT_EQ(run_command(cmd).status, 0);
    run_result r = run_to_end(b(), home, demo_config(), home.path("clip.wav"));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.payloads.empty()) << r.log;
    EXPECT_TRUE(record_lines(r.log).empty()) << r.log;
    EXPECT_NE(r.log.find(kStartLine), std::string::npos);
}

// make_clip's scene clip: its sixth second is an overdriven tone clipped at full scale.
std::string clipped_clip(const detect_home &home) {
    std::string path = home.path("scenes.wav");
    std::string cmd = std::string(MAKE_CLIP) + " " + path + " --seconds 7";
    EXPECT_EQ(run_command(cmd).status, 0);
    return path;
}

TEST_P(EachBuild, SaturationIsReportedOnlyWithEnableSaturationOne) {
    detect_home home;
    std::string clip = clipped_clip(home);
    for (int sat : {1, 0, 2}) {
        unlink(home.path("app.log").c_str());
        unlink(home.path("app.log.events").c_str());
        run_result r = run_to_end(b(), home, demo_config(sat), clip);
        EXPECT_EQ(r.exit_code, 0);
        std::vector<record_line> recs = record_lines(r.log);
        size_t sat_starts = 0, sat_ends = 0;
        for (const record_line &rec : recs) {
            if (!rec.saturation) continue;
            (rec.start ? sat_starts : sat_ends)++;
            EXPECT_EQ(rec.model, "-");
            EXPECT_EQ(rec.sp_name, "-");
        }
        std::string flag_line = kPrefix + "Soundpack Flag set to ZU_CLIP_DETECTION\n";
        if (sat == 1) {
            EXPECT_EQ(count_of(r.log, flag_line), b().test_packs.size());
            EXPECT_GE(sat_starts, 1u) << r.log;
            EXPECT_GE(sat_ends, 1u) << r.log;
            EXPECT_EQ(count_of(r.log, kPrefix + "Audio Saturated ......  Might trigger as gunshot\n"),
                      sat_starts + sat_ends);
        } else {
            // Only 1 turns clip detection on: no saturation records, nothing reported.
            EXPECT_EQ(count_of(r.log, flag_line), 0u) << sat;
            EXPECT_EQ(sat_starts + sat_ends, 0u) << sat;
            EXPECT_EQ(count_of(r.log, "Audio Saturated"), 0u) << sat;
        }
        EXPECT_EQ(r.payloads, payloads_by_rule(b(), recs, sat)) << "EnableSaturation " << sat;
        // Names the table lacks: index 1 in the aggression build, spid -1 in the demo.
        size_t missing = 0;
        if (sat == 1 && b().names.size() < 2) missing += sat_starts + sat_ends;
        if (sat == 1 && b().by_spid) missing += sat_starts;
        EXPECT_EQ(count_of(r.log, "camera event not sent\n"), missing) << r.log;
    }
}

TEST_P(EachBuild, UseDemoSoundpacksChoosesTheFile) {
    detect_home home;
    std::string clip = clipped_clip(home);
    // Zero: the production soundpacks, which a test home does not hold (the demo
    // build loads its test soundpacks either way).
    run_result r = run_to_end(b(), home, config_xml(-90, 50, 0, 50, 0, 0, 0, 0, 512), clip);
    // A start-up that stops is a broken installation: exit status 1.
    EXPECT_EQ(r.exit_code, b().by_spid ? 0 : 1);
    if (b().by_spid) {
        EXPECT_NE(r.log.find(kStartLine), std::string::npos) << r.log;
        for (const std::string &f : b().test_packs)
            EXPECT_NE(r.log.find(kPrefix + "Sensitivity set as 50  for soundpack " + f + " \n"),
                      std::string::npos);
    } else {
        std::string production = b().test_packs[0];
        production.erase(production.find("_test"), 5);
        EXPECT_NE(r.log.find(kPrefix + "Unable to load the sound pack " + home.path(production) +
                             "  error : -12\n"),
                  std::string::npos)
            << r.log;
        EXPECT_EQ(r.log.find(kStartLine), std::string::npos);
        EXPECT_NE(r.log.find(kPrefix + "Sonivale App exiting"), std::string::npos);
    }
    unlink(home.path("app.log").c_str());
    r = run_to_end(b(), home, config_xml(-60, 75, 0, 50, 3, 0, 0, 0, 512), clip);
    EXPECT_NE(r.log.find(kStartLine), std::string::npos) << r.log;
    for (const std::string &f : b().test_packs) {
        EXPECT_NE(r.log.find(kPrefix + "Sensitivity set as 75  for soundpack " + f + " \n"),
                  std::string::npos);
        EXPECT_NE(r.log.find(kPrefix + "Trigger level set as -60  for soundpack " + f + " \n"),
                  std::string::npos);
    }
}

// The test models' sources: name -> (default threshold, buffer length in samples).
std::map<std::string, std::pair<double, double>> model_sources() {
    std::map<std::string, std::pair<double, double>> out;
    command_result ls = run_command(std::string("ls ") + TEST_MODEL_SOURCES + "/*.json");
    std::istringstream files(ls.out);
    for (std::string f; std::getline(files, f);) {
        std::ifstream in(f);
        std::stringstream text;
        text << in.rdbuf();
        cJSON *j = cJSON_Parse(text.str().c_str());
        const cJSON *name = cJSON_GetObjectItemCaseSensitive(j, "name");
        const cJSON *thr = cJSON_GetObjectItemCaseSensitive(j, "default_threshold");
        const cJSON *buf = cJSON_GetObjectItemCaseSensitive(j, "buffer_len");
        if (cJSON_IsString(name) && cJSON_IsNumber(thr) && cJSON_IsNumber(buf))
            out[name->valuestring] = {thr->valuedouble, buf->valuedouble};
        cJSON_Delete(j);
    }
    return out;
}

// printf's "%*.2f": the table's fixed-width two-decimal fields.
std::string two_decimals(int width, double v) {
    char b[64];
    snprintf(b, sizeof b, "%*.2f", width, v);
    return b;
}

TEST_P(EachBuild, ModelTableListsEveryModelWithBufferSeconds) {
    detect_home home;
    run_result r = run_to_end(b(), home, demo_config(), clipped_clip(home));
    size_t head = r.log.find(kPrefix + "threshold    buffer-seconds     model-name\n");
    ASSERT_NE(head, std::string::npos) << r.log;
    static const std::regex row(R"re(\[Tarvik:sonivale\] ( *-?\d+\.\d\d) ( *\d+\.\d\d) "([^"\n]*)"\n)re");
    const auto sources = model_sources();
    ASSERT_FALSE(sources.empty());
    std::string rest = r.log.substr(head);
    size_t rows = 0;
    for (auto it = std::sregex_iterator(rest.begin(), rest.end(), row); it != std::sregex_iterator();
         ++it) {
        const std::string name = (*it)[3];
        ASSERT_EQ(sources.count(name), 1u) << name;
        // The threshold as the engine holds it (16.16), then shown with two decimals;
        // the buffer in seconds with two decimals (8192 samples: "0.51").
        double threshold = std::round(sources.at(name).first * 65536.0) / 65536.0;
        EXPECT_EQ((*it)[1].str(), two_decimals(8, threshold)) << name;
        EXPECT_EQ((*it)[2].str(), two_decimals(10, sources.at(name).second / 16000.0)) << name;
        rows++;
    }
    EXPECT_EQ(rows, b().signals.size()) << r.log;  // one test model per test signal
}

INSTANTIATE_TEST_SUITE_P(Builds, EachBuild,
                         ::testing::Values("sonivaleGunshot", "sonivaleGlassBreak",
                                           "sonivaleCarAlarm", "sonivaleAggression",
                                           "sonivaleDemo"),
                         [](const auto &p) { return p.param; });

const build &gunshot() {
    return build_named("sonivaleGunshot");
}

TEST(AppDetectTiming, ThresholdZeroStopsStartUpButNotAReconfiguration) {
    detect_home home;
    std::string clip = clipped_clip(home);
    run_result r = run_to_end(gunshot(), home, demo_config(0, 0), clip);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.log.find(kPrefix + "Error setting sensitivity 0  for soundpack gunshot_test.spk error : "),
              std::string::npos)
        << r.log;
    EXPECT_EQ(r.log.find(kStartLine), std::string::npos);
    EXPECT_NE(r.log.find(kPrefix + "Sonivale App exiting"), std::string::npos);

    unlink(home.path("app.log").c_str());
    home.write_config(demo_config());
    app_process p;
    p.start(gunshot().program, home, {{"TSDK_AUDIO", clip}, {"TSDK_AT_END", "loop"}});
    ASSERT_TRUE(wait_for_text(home.path("app.log"), kStartLine, 10));
    home.write_config(demo_config(0, 0));
    kill(p.pid, SIGUSR1);
    ASSERT_TRUE(wait_for_text(home.path("app.log"), "DYNAMIC CONFIGURATION ENDED", 10));
    usleep(500000);
    EXPECT_EQ(waitpid(p.pid, nullptr, WNOHANG), 0) << "the program stopped";
    kill(p.pid, SIGTERM);
    ASSERT_TRUE(p.wait(10));
    EXPECT_EQ(p.exit_code(), 0);
    std::string log = home.read("app.log");
    size_t reconf = log.find("DYNAMIC CONFIGURATION STARTED");
    EXPECT_NE(log.find(kPrefix + "Error setting sensitivity 0  for soundpack gunshot_test.spk", reconf),
              std::string::npos)
        << log;
    EXPECT_EQ(count_of(log, "Cannot classify"), 0u) << log;
}

TEST(AppDetect, EngineLoggingWritesATraceZutoolReads) {
    detect_home home;
    std::vector<placement> placed = make_mix(home.path("clip.wav"), {"gunshot-test"}, 3);
    run_result r = run_to_end(gunshot(), home, demo_config(0, 50, 1), home.path("clip.wav"));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.log.find(kPrefix + "Sonivale harkline logging is enabled ... file located at " +
                         home.path("sonivaleLog") + " \n"),
              std::string::npos)
        << r.log;
    ASSERT_TRUE(home.exists("sonivaleLog_0")) << r.log;
    command_result dump = run_command(std::string(ZUTOOL) + " trace dump " + home.path("sonivaleLog_0"));
    EXPECT_EQ(dump.status, 0) << dump.out.substr(0, 2000);
    // The instance's head, its one model, then one record per classified frame.
    EXPECT_EQ(dump.out.find("{\"offset\":0,\"record\":\"start\""), 0u) << dump.out.substr(0, 2000);
    EXPECT_EQ(count_of(dump.out, "\"record\":\"model\""), 1u);
    // make_mix gives 10 s for one signal: 160000 samples, 625 frames of 256.
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(count_of(dump.out, "\"record\":\"frame\""), 625u);

    unlink(home.path("sonivaleLog_0").c_str());
    unlink(home.path("app.log").c_str());
    r = run_to_end(gunshot(), home, demo_config(0, 50, 0), home.path("clip.wav"));
    EXPECT_NE(r.log.find(kPrefix + "Sonivale harkline logging is disabled\n"), std::string::npos);
    EXPECT_FALSE(home.exists("sonivaleLog_0"));
}

// The demo's clip (scripts/demo.sh): the eleven test signals in 70 s over noise
// and speech-like babble.
std::vector<placement> demo_clip(const std::string &path) {
    return make_mix(path,
                    {"plate-glass-test", "gunshot-test", "aggression-test", "cleensaw-test",
                     "tempered-glass-test", "fuzzedsaw-test", "reversesaw-test",
                     "singletone-test", "tonerise-test", "tophat-test", "twotone-test"},
                    2, "both", " --snr 20:30");
}

// Audio positions in ms at the given fraction of each signal.
std::string positions_in_signals(const std::vector<placement> &placed, double fraction) {
    std::string list;
    for (const placement &p : placed) {
        long ms = std::lround((p.onset_s + fraction * (p.offset_s - p.onset_s)) * 1000.0);
        list += (list.empty() ? "" : ",") + std::to_string(ms);
    }
    return list;
}

// An operator who saves the configuration page without changes: reloads in the
// middle of every signal, late in every signal, and about six a second, each
// with the file unchanged. The instance is kept, so each signal still raises
// exactly one camera event: none doubled, none lost.
TEST(AppDetect, ReloadsWithAnUnchangedFileNeitherDoubleNorLoseEvents) {
    detect_home home;
    const build &demo = build_named("sonivaleDemo");
    std::vector<placement> placed = demo_clip(home.path("clip.wav"));
    ASSERT_EQ(placed.size(), 11u);
    std::vector<std::string> want;
    for (const placement &p : placed) {
        int index = -1;
        for (const auto &[s, i] : demo.signals)
            if (s == p.signal) index = i;
        ASSERT_GE(index, 0) << p.signal;
        want.push_back(payload_for(demo, index));
    }
    home.write_config(demo_config());
    struct {
        const char *name;
        std::string usr1;    // TSDK_SIGUSR1
        size_t min_reloads;  // served reloads at least
    } cases[] = {
        {"no_reload", "", 0},
        {"halfway_through_each_signal", positions_in_signals(placed, 0.5), placed.size()},
        {"at_80_percent_of_each_signal", positions_in_signals(placed, 0.8), placed.size()},
        {"six_a_second", "every:160", 400},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(home.path("app.log").c_str());
        unlink(home.path("app.log.events").c_str());
        app_process p;
        p.start(demo.program, home,
                {{"TSDK_AUDIO", home.path("clip.wav")}, {"TSDK_REALTIME", "0"},
                 {"TSDK_SIGUSR1", c.usr1}});
        ASSERT_TRUE(p.wait(300));
        EXPECT_EQ(p.exit_code(), 0);
        std::string log = home.read("app.log");
        EXPECT_EQ(event_payloads(home), want) << log.substr(0, 20000);
        size_t reloads = count_of(log, kPrefix + " ========= DYNAMIC CONFIGURATION ENDED");
        EXPECT_GE(reloads, c.min_reloads);
        const std::string kept =
            kPrefix + "Engine settings unchanged ... keeping the engine instance\n";
        EXPECT_EQ(count_of(log, kept), reloads);
        EXPECT_EQ(count_of(log, kPrefix + "Sonivale library initialized version"), 1u);
    }
}

TEST(AppDetectTiming, Sigusr1DuringAnOpenDetectionStartsAfresh) {
    detect_home home;
    // A long signal (1.2 s rise) looping with its silence either side.
    std::string clip = home.path("tonerise.wav");
    ASSERT_EQ(run_command(std::string(MAKE_CLIP) + " --signal tonerise-test " + clip).status, 0);
    const build &car = build_named("sonivaleCarAlarm");
    home.write_config(demo_config());
    app_process p;
    p.start(car.program, home, {{"TSDK_AUDIO", clip}, {"TSDK_AT_END", "loop"}});
    ASSERT_TRUE(wait_for_text(home.path("app.log"), ",START sp_name = ", 30));
    // A changed trigger level: the engine is built again (an unchanged file keeps it).
    home.write_config(config_xml(-89, 50, 0, 50, 1, 0, 0, 0, 512));
    kill(p.pid, SIGUSR1);
    ASSERT_TRUE(wait_for_text(home.path("app.log"), "DYNAMIC CONFIGURATION ENDED", 10));
    // The fresh instance counts audio from 0 again and detects the next loop.
    std::string log = home.read("app.log");
    size_t ended = log.find("DYNAMIC CONFIGURATION ENDED");
    for (int i = 0; i < 100 && count_of(home.read("app.log").substr(ended), ",START sp_name") == 0; i++)
        usleep(100000);
    kill(p.pid, SIGTERM);
    ASSERT_TRUE(p.wait(10));
    EXPECT_EQ(p.exit_code(), 0);
    log = home.read("app.log");
    std::vector<record_line> before = record_lines(log.substr(0, ended));
    std::vector<record_line> after = record_lines(log.substr(ended));
    ASSERT_FALSE(before.empty());
    // The signal came while the detection was open: its START was the last record.
    EXPECT_TRUE(before.back().start) << log;
    ASSERT_FALSE(after.empty()) << log;
    // The old instance's open detection is gone with it: no END of it follows.
    EXPECT_TRUE(after[0].start) << log;
    EXPECT_LT(after[0].time_ms, 6000u);  // counted from the new instance's first frame
    EXPECT_EQ(after[0].mid, 4);  // tonerise
    EXPECT_EQ(count_of(log, "Cannot delete Harkline instance"), 0u) << log;
    EXPECT_EQ(event_payloads(home).size(), count_of(log, ",START sp_name"));
}

}  // namespace
