// Soundpack loading costs:
//   build/<dir>/bench/core/bench_core
// BM_AddAndStartSoundpack: zu_add_and_start_soundpack of a 7-model soundpack
// (tests/core fixture "seven.spk") into a live 16 kHz instance; the unload that
// follows each add is outside the timing.
// BM_NewInstanceWithSoundpack: zu_new_instance from a JSON text naming the same
// soundpack, and its deletion.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "zu.h"

namespace {

const std::string seven = std::string(CORE_FIXTURES) + "/seven.spk";

void BM_AddAndStartSoundpack(benchmark::State &state) {
    zu_instance *in = nullptr;
    if (zu_new_instance_input_config(16000, 256, &in) != ZU_OK) abort();
    for (auto _ : state) {
        int32_t spid = -1;
        if (zu_add_and_start_soundpack(in, seven.c_str(), "bench", &spid) != ZU_OK) abort();
        state.PauseTiming();
        zu_unload_soundpack(in, spid);
        state.ResumeTiming();
    }
    zu_delete_instance(in);
}
BENCHMARK(BM_AddAndStartSoundpack)->Unit(benchmark::kMicrosecond);

void BM_NewInstanceWithSoundpack(benchmark::State &state) {
    std::string json = "\n{\"input_sample_rate\":16000,\"soundpacks\":[{\"file\":\"" + seven + "\"}]}";
    for (auto _ : state) {
        zu_instance *in = nullptr;
        if (zu_new_instance(json.c_str(), &in) != ZU_OK) abort();
        if (zu_get_number_of_models(in) != 7) abort();
        zu_delete_instance(in);
    }
}
BENCHMARK(BM_NewInstanceWithSoundpack)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
