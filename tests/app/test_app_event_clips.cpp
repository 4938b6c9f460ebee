// Event clips from the running programs: sonivaleDemo hears the demo clip and
// every clip it keeps is the input around its detection, sample for sample, at
// the place the log's records give; the store's bounds and names across runs; a
// store that fails or fills changes none of the camera events.
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "app_runner.h"

namespace {

constexpr int64_t kRate = 16000, kFrame = 256;
constexpr int64_t kPre = 3 * kRate, kPost = 2 * kRate, kLongest = 20 * kRate;
const std::string kPrefix = "[Tarvik:sonivale] ";

std::vector<int16_t> read_audio(const std::string &path) {
    SF_INFO info = {};
    SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
    if (!sf) return {};
    EXPECT_EQ(info.samplerate, kRate) << path;
    EXPECT_EQ(info.channels, 1) << path;
    std::vector<int16_t> out((size_t)info.frames);
    EXPECT_EQ(sf_readf_short(sf, out.data(), info.frames), info.frames);
    sf_close(sf);
    return out;
}

// The demo clip as scripts/demo.sh makes it: every test signal over noise and
// speech-like babble, 70 s. Shorter, with the first five signals only.
void make_demo_clip(const std::string &path, bool shorter = false) {
    std::string signals = "plate-glass-test,gunshot-test,aggression-test,cleensaw-test,tempered-glass-test";
    if (!shorter)
        signals += ",fuzzedsaw-test,reversesaw-test,singletone-test,tonerise-test,tophat-test,twotone-test";
    const std::string cmd = std::string(MAKE_CLIP) + " --mix " + path + " --seed 2 --seconds " +
                            (shorter ? "40" : "70") + " --background both --snr 20:30 --signals " +
                            signals + " > /dev/null";
    ASSERT_EQ(run_command(cmd).status, 0) << cmd;
}

// The camera events raised, in order: the payload of each line of the events file.
std::vector<std::string> payloads(const std::string &events) {
    static const std::regex re(R"re("payload":"((?:[^"\\]|\\.)*)")re");
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(events.begin(), events.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

// One record line of the log; its number in the log is its sequence number.
struct record {
    uint64_t time_ms;
    bool start;
    int mid, spid;
    std::string text;  // the line without its wall-clock time
};

std::vector<record> records(const std::string &log) {
    static const std::regex re(
        R"(\[Tarvik:sonivale\] \d\d/\d\d/\d{4} \d\d:\d\d:\d\d : ((\d+),[^,\n]*,(START|END) sp_name = [^\n]* mid = (-?\d+) spid = (-?\d+) type = DETECTION)\n)");
    std::vector<record> out;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it) {
        const auto &m = *it;
        out.push_back({std::stoull(m[2]), m[3] == "START", std::stoi(m[4]), std::stoi(m[5]), m[1]});
    }
    return out;
}

// The clips the log says were written: name -> duration in ms.
std::map<std::string, int> written(const std::string &log, const std::string &dir) {
    static const std::regex re(R"(\[Tarvik:sonivale\] Event clip ([^\n]*)/(\d+-\d+\.flac) written: (\d+) ms, \d+ bytes\n)");
    std::map<std::string, int> out;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it) {
        EXPECT_EQ((*it)[1].str(), dir);
        out[(*it)[2]] = std::stoi((*it)[3]);
    }
    return out;
}

std::vector<std::string> listing(const std::string &dir) {
    command_result r = run_command("ls -A '" + dir + "' 2>/dev/null");
    std::vector<std::string> out;
    size_t at = 0;
    while (at < r.out.size()) {
        size_t nl = r.out.find('\n', at);
        if (nl == std::string::npos) nl = r.out.size();
        if (nl > at) out.push_back(r.out.substr(at, nl - at));
        at = nl + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string demo_config(int clips) {
    return config_xml(-90, 50, 0, 50, 1, 0, 0, 0, 512, clips);
}

struct run_result {
    std::string log, events;
    int exit_code;
};

run_result run_demo(const app_home &home, const std::string &clip,
                    std::map<std::string, std::string> env = {}) {
    env["TSDK_AUDIO"] = clip;
    env["TSDK_REALTIME"] = "0";
    app_process p;
    p.start(SONIVALE_DEMO, home, env);
    EXPECT_TRUE(p.wait(240));
    return {home.read("app.log"), home.read("app.log.events"), p.exit_code()};
}

// The run id of the clips named in the log.
uint64_t run_of(const std::map<std::string, int> &clips) {
    return clips.empty() ? 0 : std::stoull(clips.begin()->first.substr(0, clips.begin()->first.find('-')));
}

TEST(AppEventClips, EachClipIsTheDemoClipAroundItsDetectionSampleForSample) {
    app_home home;
    make_demo_clip(home.path("demo.wav"));
    const std::vector<int16_t> input = read_audio(home.path("demo.wav"));
    ASSERT_FALSE(input.empty());
    home.write_config(demo_config(1));
    run_result r = run_demo(home, home.path("demo.wav"));
    EXPECT_EQ(r.exit_code, 0);
    const std::vector<record> recs = records(r.log);
    const std::map<std::string, int> clips = written(r.log, home.path("events"));
    const uint64_t run = run_of(clips);
    ASSERT_NE(run, 0u) << r.log;

    // Whole frames of the input reach the engine, and so the ring.
    const int64_t heard = (int64_t)input.size() / kFrame * kFrame;
    size_t starts = 0;
    for (size_t k = 0; k < recs.size(); k++) {
        if (!recs[k].start) continue;
        starts++;
        // Its END: the next record of the same model.
        int64_t end_at = heard;
        for (size_t j = k + 1; j < recs.size(); j++) {
            if (recs[j].mid == recs[k].mid && recs[j].spid == recs[k].spid) {
                EXPECT_FALSE(recs[j].start);
                end_at = (int64_t)recs[j].time_ms * kRate / 1000 + kPost;
                break;
            }
        }
        const int64_t begin = std::max<int64_t>(0, (int64_t)recs[k].time_ms * kRate / 1000 - kPre);
        const int64_t end = std::min({begin + kLongest, end_at, heard});
        const std::string name = std::to_string(run) + "-" + std::to_string(k + 1) + ".flac";
        ASSERT_EQ(clips.count(name), 1u) << name << "\n" << r.log;
        EXPECT_EQ(clips.at(name), (int)((end - begin) * 1000 / kRate)) << name;
        const std::vector<int16_t> got = read_audio(home.path("events/" + name));
        const std::vector<int16_t> want(input.begin() + begin, input.begin() + end);
        EXPECT_EQ(got.size(), want.size()) << name;
        EXPECT_TRUE(got == want) << name << ": the clip is not the input from " << begin << " to " << end;
    }
    EXPECT_GE(starts, 8u) << "the test signals of the demo clip are detected";
    EXPECT_EQ(clips.size(), starts);
    EXPECT_EQ(listing(home.path("events")).size(), starts);
    EXPECT_NE(r.log.find(kPrefix + "EnableEventClips          = 1 \n"), std::string::npos);
    EXPECT_NE(r.log.find(kPrefix + "Event clips: " + std::to_string(starts) +
                         " written, 0 not written (disk), 0 lost"),
              std::string::npos)
        << r.log;
}

// A store that cannot be written, or that fills, costs clips and one log line:
// the camera events, and the records behind them, are those of a run without clips.
TEST(AppEventClips, AFailingOrFullStoreLeavesTheCameraEventsAsTheyAre) {
    app_home home;
    make_demo_clip(home.path("demo.wav"), true);
    home.write_config(demo_config(-1));
    const run_result base = run_demo(home, home.path("demo.wav"));
    EXPECT_EQ(base.exit_code, 0);
    std::vector<std::string> base_records;
    for (const record &x : records(base.log)) base_records.push_back(x.text);
    ASSERT_GE(base_records.size(), 4u) << base.log;
    ASSERT_EQ(payloads(base.events).size(), base_records.size() / 2) << base.events;
    EXPECT_EQ(base.log.find("Event clip"), std::string::npos);
    EXPECT_FALSE(home.exists("events"));

    struct variant {
        const char *what;
        const char *reason;  // in the one "not written" line
        bool full;
    };
    const variant variants[] = {
        {"a file where the directory should be", "Not a directory", false},
        {"a directory nothing can be created in", nullptr, false},
        {"a disk that fills", "File too large", true},
        {"a working store", nullptr, false},
    };
    for (const variant &v : variants) {
        unlink(home.path("app.log").c_str());
        unlink(home.path("app.log.events").c_str());
        run_command("rm -rf '" + home.path("events") + "'");
        const std::string what = v.what;
        if (what.find("a file where") == 0) {
            FILE *f = fopen(home.path("events").c_str(), "w");
            ASSERT_NE(f, nullptr);
            fclose(f);
        } else if (what.find("nothing can be created") != std::string::npos) {
            ASSERT_EQ(symlink("/proc/self", home.path("events").c_str()), 0);
        }
        home.write_config(demo_config(1));
        run_result r;
        if (v.full) {
            // The file size limit stands for the disk: the log stays far below it,
            // the first clip goes beyond it.
            struct rlimit old_limit, small;
            ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
            small = old_limit;
            small.rlim_cur = 60000;
            void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
            app_process p;
            p.start(SONIVALE_DEMO, home, {{"TSDK_AUDIO", home.path("demo.wav")}, {"TSDK_REALTIME", "0"}});
            setrlimit(RLIMIT_FSIZE, &old_limit);
            signal(SIGXFSZ, old_handler);
            EXPECT_TRUE(p.wait(240));
            r = {home.read("app.log"), home.read("app.log.events"), p.exit_code()};
            ASSERT_LT(r.log.size(), 50000u);
        } else {
            r = run_demo(home, home.path("demo.wav"));
        }
        EXPECT_EQ(r.exit_code, 0) << what;
        std::vector<std::string> got;
        for (const record &x : records(r.log)) got.push_back(x.text);
        EXPECT_EQ(got, base_records) << what << "\n" << r.log;
        EXPECT_EQ(payloads(r.events), payloads(base.events)) << what;
        const size_t refused = count_of(r.log, " not written: ");
        if (what == "a working store") {
            EXPECT_EQ(refused, 0u);
            EXPECT_EQ(written(r.log, home.path("events")).size(), base_records.size() / 2);
        } else {
            EXPECT_EQ(refused, 1u) << what << "\n" << r.log;
            EXPECT_TRUE(written(r.log, home.path("events")).empty()) << what;
            EXPECT_NE(r.log.find("(further failures are only counted)"), std::string::npos);
            if (v.reason) {
                EXPECT_NE(r.log.find(std::string(": ") + v.reason + " (further"), std::string::npos)
                    << what << "\n" << r.log;
            }
            EXPECT_NE(r.log.find(kPrefix + "Event clips: 0 written, " + std::to_string(base_records.size() / 2) +
                                 " not written (disk)"),
                      std::string::npos)
                << what << "\n" << r.log;
        }
        if (v.full) {
            for (const std::string &f : listing(home.path("events")))
                EXPECT_EQ(f.find(".part"), std::string::npos) << "a clip cut short is removed: " << f;
        }
    }
}

// Bounds by count and by bytes, oldest first, across restarts; only the store's
// own names are ever removed.
TEST(AppEventClips, TheStoreKeepsTheNewestWithinItsBoundsAcrossRuns) {
    app_home home;
    make_demo_clip(home.path("demo.wav"), true);
    home.write_config(demo_config(1));
    const std::string events = home.path("events");
    ASSERT_EQ(mkdir(events.c_str(), 0700), 0);
    const std::vector<std::string> foreign = {"01-1.flac", "1-1.flac.bak", "notes.txt", "x.part"};
    for (const std::string &f : foreign) run_command("echo keep > '" + events + "/" + f + "'");
    // Clips of an earlier run, and one whose writing was cut short.
    for (const char *f : {"5-1.flac", "5-2.flac", "5-3.flac"}) run_command("echo old > '" + events + "/" + f + "'");
    run_command("echo part > '" + events + "/5-4.flac.part'");

    auto clips_in = [&]() {
        std::vector<std::string> out;
        for (const std::string &f : listing(events))
            if (std::find(foreign.begin(), foreign.end(), f) == foreign.end()) out.push_back(f);
        return out;
    };
    auto names = [](const std::map<std::string, int> &m) {
        std::vector<std::string> out;
        for (const auto &[name, ms] : m) out.push_back(name);
        return out;
    };
    // (run, seq) order of names, as the store orders a rescan.
    auto by_age = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end(), [](const std::string &a, const std::string &b) {
            const uint64_t ra = std::stoull(a), rb = std::stoull(b);
            if (ra != rb) return ra < rb;
            return std::stoull(a.substr(a.find('-') + 1)) < std::stoull(b.substr(b.find('-') + 1));
        });
        return v;
    };

    // First run: at most 4 files. The earlier run's go first.
    run_result r1 = run_demo(home, home.path("demo.wav"), {{"SONIVALE_CLIPS_MAX_FILES", "4"}});
    EXPECT_NE(r1.log.find(kPrefix + "Event clip store " + events + ": 3 clips, 12 bytes\n"), std::string::npos)
        << r1.log;
    const std::vector<std::string> first = by_age(names(written(r1.log, events)));
    ASSERT_GE(first.size(), 4u) << r1.log;
    EXPECT_EQ(clips_in(), by_age(std::vector<std::string>(first.end() - 4, first.end())));

    // Second run: the four found are older than anything it writes.
    run_result r2 = run_demo(home, home.path("demo.wav"), {{"SONIVALE_CLIPS_MAX_FILES", "6"}});
    const std::vector<std::string> second = by_age(names(written(r2.log, events)));
    ASSERT_GE(second.size(), 4u);
    std::vector<std::string> want(second.end() - std::min<size_t>(6, second.size()), second.end());
    for (size_t i = first.size(); want.size() < 6 && i-- > first.size() - 4;) want.push_back(first[i]);
    EXPECT_EQ(clips_in(), by_age(want));

    // Third run: a byte bound of 1 MiB, and a count setting that is refused.
    run_result r3 = run_demo(home, home.path("demo.wav"),
                             {{"SONIVALE_CLIPS_MAX_FILES", "0"}, {"SONIVALE_CLIPS_MAX_BYTES", "1M"}});
    EXPECT_NE(r3.log.find(kPrefix + "SONIVALE_CLIPS_MAX_FILES=0 is not a whole number from 1 to 10000; using 200\n"),
              std::string::npos)
        << r3.log;
    EXPECT_NE(r3.log.find("(at most 200 files, 1048576 bytes)"), std::string::npos);
    const std::vector<std::string> third = by_age(names(written(r3.log, events)));
    uint64_t bytes = 0;
    for (const std::string &f : clips_in()) {
        struct stat st;
        ASSERT_EQ(stat((events + "/" + f).c_str(), &st), 0);
        bytes += (uint64_t)st.st_size;
    }
    EXPECT_LE(bytes, 1u << 20);
    // The newest kept are this run's last clips, in order, with nothing newer gone.
    const std::vector<std::string> kept = clips_in();
    ASSERT_FALSE(kept.empty());
    EXPECT_TRUE(std::find(kept.begin(), kept.end(), third.back()) != kept.end());

    // The foreign files were never touched; no part file is left.
    for (const std::string &f : foreign) EXPECT_EQ(home.read("events/" + f), "keep\n") << f;
    EXPECT_FALSE(home.exists("events/5-4.flac.part"));
}

}  // namespace
