// zu_classify_sound_frame at 16 kHz / 256 samples with 1, 7 and 28 typical
// models, and the CPU seconds a zutool scan --raw of ten minutes of audio with a
// 7-model soundpack takes, scaled to one audio hour.
//
// The typical model: 24 projected features, a 5-state left-to-right target HMM
// with 4 mixtures per state, a 1-state background with 8 mixtures, a ring of one
// second (62 frames). The models are written as JSON sources and built, signed
// and packed with zutool, like every model of the project.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zu.h"

extern char **environ;

namespace {

struct rng {
    uint32_t s;
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    int range(int lo, int hi) { return lo + (int)(next() % (uint32_t)(hi - lo + 1)); }
};

std::string typical_model_json(int index) {
    rng r{0x1234567u + (uint32_t)index * 7919u};
    const int dim = 24, states = 5, mixtures = 4, bg_mixtures = 8;
    std::string j = "{\"name\":\"typical_" + std::to_string(index) +
                    "\",\"sample_rate\":16000,\"buffer_len\":16000,\"default_threshold\":-0.5,"
                    "\"sensitivity_curve\":[[0,1.0],[128,-0.5],[255,-2.0]],\"matrix\":[";
    for (int i = 0; i < dim; i++) {
        j += std::string(i ? "," : "") + "{\"start\":" + std::to_string(r.range(0, 236)) + ",\"weights\":[";
        for (int w = 0; w < 4; w++) j += std::string(w ? "," : "") + std::to_string(r.range(-16384, 16384));
        j += "]}";
    }
    auto gaussians = [&](int m) {
        std::string s = "{\"constants\":[";
        for (int k = 0; k < m; k++) s += std::string(k ? "," : "") + "-" + std::to_string(20 + r.range(0, 9)) + ".5";
        s += "],\"means\":[";
        for (int k = 0; k < m; k++) {
            s += std::string(k ? "," : "") + "[";
            for (int d = 0; d < dim; d++) s += std::string(d ? "," : "") + std::to_string(r.range(-6000, 6000));
            s += "]";
        }
        s += "],\"precisions\":[";
        for (int k = 0; k < m; k++) {
            s += std::string(k ? "," : "") + "[";
            for (int d = 0; d < dim; d++) s += std::string(d ? "," : "") + std::to_string(r.range(1000, 4000));
            s += "]";
        }
        return s + "]}";
    };
    // Left-to-right: start in state 0, stay or move on, leave from the last state.
    j += "],\"decoders\":[{\"format\":\"dense\",\"transitions\":[";
    for (int row = 0; row < states + 2; row++) {
        j += std::string(row ? "," : "") + "[";
        for (int col = 0; col < states; col++) {
            const char *v = "\"-inf\"";
            if (row == 0) v = col == 0 ? "0.0" : "\"-inf\"";
            else if (row == states + 1) v = col == states - 1 ? "0.0" : "\"-inf\"";
            else if (row - 1 == col) v = "-0.223144";
            else if (row - 1 == col + 1) v = "-1.609438";
            j += std::string(col ? "," : "") + v;
        }
        j += "]";
    }
    j += "],\"states\":[";
    for (int s = 0; s < states; s++) j += std::string(s ? "," : "") + gaussians(mixtures);
    j += "]},{\"format\":\"dense\",\"transitions\":[[0.0],[0.0],[0.0]],\"states\":[" + gaussians(bg_mixtures) + "]}]}";
    return j;
}

int run(const std::string &command_line) { return system(command_line.c_str()); }

// Builds the seven typical models, the soundpack of all seven and the ten-minute
// clip once per process.
struct bench_data {
    std::string dir;
    bool ok = false;
    bench_data() {
        char tmpl[] = "/tmp/bench_classify.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir = tmpl;
        std::string models;
        for (int i = 0; i < 7; i++) {
            const std::string json = dir + "/typical_" + std::to_string(i) + ".json";
            FILE *f = fopen(json.c_str(), "w");
            if (f == nullptr) return;
            fputs(typical_model_json(i).c_str(), f);
            fclose(f);
            const std::string blob = dir + "/typical_" + std::to_string(i) + ".bsmf";
            if (run(std::string(ZUTOOL_PATH) + " model build " + json + " -o " + blob + " >/dev/null") != 0) return;
            models += " " + blob;
        }
        if (run(std::string(ZUTOOL_PATH) + " spk pack -o " + dir + "/typical7.spk --name Typical" + models +
                " >/dev/null") != 0) {
            return;
        }
        if (run(std::string(MAKE_CLIP_PATH) + " " + dir + "/clip600.wav --seconds 600") != 0) return;
        ok = true;
    }
    ~bench_data() {
        if (!dir.empty()) run("rm -rf " + dir);
    }
};

bench_data &data() {
    static bench_data d;
    return d;
}

std::vector<int16_t> test_audio(size_t frames) {
    rng r{0xC0FFEEu};
    std::vector<int16_t> pcm(frames * 256);
    for (size_t i = 0; i < pcm.size(); i++) {
        const int burst = (i / 4000) % 3 == 0 ? 8000 : 800;
        pcm[i] = (int16_t)r.range(-burst, burst);
    }
    return pcm;
}

void BM_ClassifyFrame(benchmark::State &state) {
    if (!data().ok) {
        state.SkipWithError("test models could not be built");
        return;
    }
    zu_instance *inst = nullptr;
    zu_new_instance_input_config(16000, 256, &inst);
    const int models = (int)state.range(0);
    if (models == 1) {
        int32_t mid;
        zu_load_model(inst, (data().dir + "/typical_0.bsmf").c_str(), &mid);
    } else {
        for (int p = 0; p < models / 7; p++) {
            int32_t spid;
            zu_add_and_start_soundpack(inst, (data().dir + "/typical7.spk").c_str(), nullptr, &spid);
        }
    }
    if (zu_get_number_of_models(inst) != models) {
        state.SkipWithError("models could not be loaded");
        zu_delete_instance(inst);
        return;
    }
    const size_t frames = 500;
    std::vector<int16_t> pcm = test_audio(frames);
    std::vector<int16_t> frame(256);
    size_t t = 0;
    for (int i = 0; i < 100; i++) {  // past warm-up, rings full
        memcpy(frame.data(), &pcm[(t++ % frames) * 256], 512);
        zu_classify_sound_frame(inst, frame.data(), 256);
    }
    for (auto _ : state) {
        memcpy(frame.data(), &pcm[(t++ % frames) * 256], 512);
        benchmark::DoNotOptimize(zu_classify_sound_frame(inst, frame.data(), 256));
    }
    // Real time needs 62.5 frames/s (16 ms of audio per frame).
    state.counters["frames/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    zu_delete_instance(inst);
}
BENCHMARK(BM_ClassifyFrame)->Arg(1)->Arg(7)->Arg(28)->Unit(benchmark::kMicrosecond);

// zutool scan --raw over ten minutes of audio with the 7-model soundpack, run as
// a child process; its user + system CPU time, scaled to one hour of audio.
void BM_ScanTenMinutesSevenModels(benchmark::State &state) {
    if (!data().ok) {
        state.SkipWithError("test data could not be built");
        return;
    }
    double cpu = 0.0, max_rss_kib = 0.0;
    for (auto _ : state) {
        const std::string spk = data().dir + "/typical7.spk", clip = data().dir + "/clip600.wav";
        const char *argv[] = {ZUTOOL_PATH, "scan", "--raw", "--spk", spk.c_str(), clip.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        if (posix_spawn(&pid, ZUTOOL_PATH, &actions, nullptr, const_cast<char **>(argv), environ) != 0) {
            state.SkipWithError("zutool could not be started");
            posix_spawn_file_actions_destroy(&actions);
            return;
        }
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        rusage use{};
        wait4(pid, &status, 0, &use);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("zutool scan failed");
            return;
        }
        max_rss_kib = (double)use.ru_maxrss;
        cpu = (double)use.ru_utime.tv_sec + use.ru_utime.tv_usec * 1e-6 + (double)use.ru_stime.tv_sec +
              use.ru_stime.tv_usec * 1e-6;
    }
    state.counters["cpu_s_per_audio_hour"] = cpu * 6.0;
    state.counters["max_rss_kib"] = max_rss_kib;  // streamed input: independent of the recording's length
}
BENCHMARK(BM_ScanTenMinutesSevenModels)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
