// Decoder and loader costs:
//   EvaluateFrames/T: hmmdec_evaluate_frames of a 5-state, 4-mixture decoder of
//     dimension 16 over a window of T frames (renormalising, as the pipeline does);
//   Production/<model>/<decoder>: hmmdec_evaluate_frames of one decoder of a
//     production model (soundpacks/production, 12 dimensions, one Gaussian per
//     state) over its full ring: target (8 states) or background (10 states);
//   ProductionScore/<model>: both decoders of that model over the same window, as
//     the classification pipeline scores a model every frame;
//   ModelLoad/<model>: model_load of a signed blob, signature check included, and
//     model_free; ModelLoadRefused: the same blob with a broken signature (the cost
//     of hashing and verifying alone).
//   build/<dir>/bench/decoder/bench_decoder
#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "model_blob.h"
#include "store/zu_model.h"
#include "zutool_sign.h"

namespace {

// A model of D one-weight rows and one decoder of n states with m mixtures each.
model_source make_source(uint32_t n, uint32_t m, uint32_t dim) {
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> mean(-8192, 8192), precision(1448, 5792);
    std::uniform_real_distribution<double> logp(-3.0, -0.05);
    model_source src;
    src.sample_rate = 16000;
    src.buffer_len = 16000;
    src.name = "bench";
    for (uint32_t i = 0; i < dim; i++) {
        src.start.push_back((uint16_t)(i * 5));
        src.len.push_back(2);
        src.weights.push_back(16384);
        src.weights.push_back(16384);
    }
    model_decoder dec;
    for (uint32_t c = 0; c < (n + 2) * n; c++) dec.transitions.push_back((int32_t)std::lround(logp(rng) * 65536));
    for (uint32_t j = 0; j < n; j++) {
        model_state s;
        for (uint32_t k = 0; k < m; k++) {
            s.constants.push_back((int32_t)std::lround((-std::log((double)m) - dim * 0.92) * 65536));
            for (uint32_t i = 0; i < dim; i++) {
                s.means.push_back((int16_t)mean(rng));
                s.precisions.push_back((int16_t)precision(rng));
            }
        }
        dec.states.push_back(s);
    }
    src.decoders.push_back(dec);
    for (int p = 0; p < 5; p++) src.curve.push_back({(uint8_t)(p * 60), (int32_t)(-p * 65536)});
    return src;
}

std::vector<uint8_t> signed_blob(const model_source &src) {
    std::vector<uint8_t> blob;
    std::string error;
    if (!model_blob_signed_part(src, &blob, &error)) abort();
    uint8_t digest[32], r[32], s[32];
    SHA256(blob.data(), blob.size(), digest);
    if (zutool_sign_digest(zutool_default_key_path(), digest, r, s) != 0) abort();
    model_blob_finish(src, r, s, &blob);
    return blob;
}

uint32_t size_of(const std::vector<uint8_t> &b) {
    return ((uint32_t)b[4] << 24 | (uint32_t)b[5] << 16 | (uint32_t)b[6] << 8 | b[7]) + 12;
}

void BM_EvaluateFrames(benchmark::State &state) {
    const uint32_t window = (uint32_t)state.range(0);
    const std::vector<uint8_t> blob = signed_blob(make_source(5, 4, 16));
    zu_model *model = (zu_model *)calloc(1, sizeof(zu_model));
    if (model_load(model, blob.data(), size_of(blob), (uint32_t)blob.size(), 256, 16000, nullptr) != ZU_OK) abort();
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> v(-4000, 4000);
    for (uint32_t i = 0; i < model->ring_frames * model->ring_stride; i++) model->ring[i] = (int16_t)v(rng);
    // The window ends at the ring's newest row, as in the pipeline.
    const uint32_t first = (model->ring_frames - window) % model->ring_frames;
    for (auto _ : state) {
        benchmark::DoNotOptimize(hmmdec_evaluate_frames(model->decoder, model->ring, model->ring_stride, first, 0,
                                                        model->ring_frames, 1));
    }
    state.SetItemsProcessed((int64_t)state.iterations() * window);  // frames scored
    model_free(&model);
}
BENCHMARK(BM_EvaluateFrames)->Arg(16)->Arg(32)->Arg(62);

// A production model source (JSON) built, signed and loaded; its ring filled with
// projected-feature-like values.
zu_model *load_production(const char *name) {
    const std::string path = std::string(SOUNDPACK_SOURCES_DIR) + "/" + name + ".json";
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    model_source src;
    std::string error;
    if (!model_source_parse(text.str().c_str(), &src, &error)) {
        fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
        abort();
    }
    const std::vector<uint8_t> blob = signed_blob(src);
    zu_model *model = (zu_model *)calloc(1, sizeof(zu_model));
    if (model_load(model, blob.data(), size_of(blob), (uint32_t)blob.size(), 256, 16000, nullptr) != ZU_OK) abort();
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> v(-3000, 3000);
    for (uint32_t i = 0; i < model->ring_frames * model->ring_stride; i++) model->ring[i] = (int16_t)v(rng);
    return model;
}

// One decoder (0 target, 1 background) of a production model over its full ring.
void production_decoder(benchmark::State &state, const char *name, int which) {
    zu_model *model = load_production(name);
    hmmdec *d = which == 0 ? model->decoder : model->background_decoder;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            hmmdec_evaluate_frames(d, model->ring, model->ring_stride, 0, 0, model->ring_frames, 1));
    }
    state.SetItemsProcessed((int64_t)state.iterations() * model->ring_frames);  // frames scored
    model_free(&model);
}

// Both decoders of a production model over the same full ring: one model's frame.
void production_score(benchmark::State &state, const char *name) {
    zu_model *model = load_production(name);
    for (auto _ : state) {
        int32_t target = 0, background = 0;
        hmmdec_evaluate_pair(model->decoder, model->background_decoder, model->ring, model->ring_stride, 0, 0,
                             model->ring_frames, &target, &background);
        benchmark::DoNotOptimize(target);
        benchmark::DoNotOptimize(background);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * model->ring_frames);
    model_free(&model);
}

BENCHMARK_CAPTURE(production_decoder, Gunshot/target, "Gunshot", 0);
BENCHMARK_CAPTURE(production_decoder, Gunshot/background, "Gunshot", 1);
BENCHMARK_CAPTURE(production_decoder, Car_Alarm_Twotone/target, "Car_Alarm_Twotone", 0);
BENCHMARK_CAPTURE(production_decoder, Car_Alarm_Twotone/background, "Car_Alarm_Twotone", 1);
BENCHMARK_CAPTURE(production_score, Gunshot, "Gunshot");
BENCHMARK_CAPTURE(production_score, Car_Alarm_Twotone, "Car_Alarm_Twotone");

void load_blob(benchmark::State &state, const std::vector<uint8_t> &blob, int32_t expected) {
    for (auto _ : state) {
        zu_model *model = (zu_model *)calloc(1, sizeof(zu_model));
        const int32_t status = model_load(model, blob.data(), size_of(blob), (uint32_t)blob.size(), 256, 16000, nullptr);
        if (status != expected) abort();
        if (status == ZU_OK) {
            model_free(&model);
        } else {
            free(model);
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * size_of(blob));
}

void BM_ModelLoad_5x4x16(benchmark::State &state) { load_blob(state, signed_blob(make_source(5, 4, 16)), ZU_OK); }
BENCHMARK(BM_ModelLoad_5x4x16);

void BM_ModelLoad_Tiny(benchmark::State &state) { load_blob(state, signed_blob(make_source(1, 1, 1)), ZU_OK); }
BENCHMARK(BM_ModelLoad_Tiny);

void BM_ModelLoadRefused_5x4x16(benchmark::State &state) {
    std::vector<uint8_t> blob = signed_blob(make_source(5, 4, 16));
    blob[size_of(blob) - 1] ^= 1;  // s changed: hashing and verification, no parsing
    load_blob(state, blob, ZU_ERR_FORMAT);
}
BENCHMARK(BM_ModelLoadRefused_5x4x16);

}  // namespace

BENCHMARK_MAIN();
