// zutool model: build signed model blobs from JSON sources and inspect them.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "model_blob.h"
#include "src/zu_bytes.h"
#include "store/zu_ecdsa.h"
#include "store/zu_model.h"
#include "store/zu_sha256.h"
#include "store/zu_trailer.h"
#include "zu.h"
#include "zutool.h"
#include "zutool_sign.h"
#include "zutool_status.h"

// zutool_model prints this text on standard output with exit status 0 when help is asked for, and
// on standard error with exit status 2 when no action is given.
static const char model_usage[] =
    "usage: zutool model build SRC.json -o OUT [--key PRIVATE_KEY_FILE]\n"
    "       zutool model info FILE [--pubkey X:Y] [--rate HZ] [--frame-length SAMPLES]\n"
    "\n"
    "build  reads a JSON model source (tools/MODEL_FORMAT.md), writes the model blob\n"
    "       and signs bytes 0 to S-65 with the secp256k1 key (PEM); the default key is\n"
    "       the project's model signing key.\n"
    "info   loads the blob with the engine's own loader, as an instance of --rate Hz\n"
    "       (default 16000) and --frame-length samples (default the engine's choice for\n"
    "       the rate) would, and prints what the engine keeps: matrix rows, ring, decoders,\n"
    "       name, threshold, sensitivity curve (as thinned), trigger level and load figure;\n"
    "       what the engine reports for the file (zu_get_model_info); and whether the\n"
    "       signature verifies with this build's model key (or with the key given as X:Y,\n"
    "       64 hex digits each). Exit status 1 when the engine refuses the model.\n"
    "       The signature covers bytes 0 to S-65 only: the trailer behind the blob (name,\n"
    "       default threshold, sensitivity curve) is not signed, and the engine refuses\n"
    "       only implausible values there (a threshold beyond +-256.0, a curve position\n"
    "       below the one before it).\n";

// Converts signed 16.16 fixed point to a double: raw 98304 (0x00018000) gives 1.5 and raw -32768
// gives -0.5. The division is exact, because a double holds each 32-bit integer and the divisor is
// a power of two.
static double fix16_value(int32_t raw) {
    return raw / 65536.0;
}

// Works strictly in sequence: parse the JSON, lay out the signed bytes, hash and sign them, append
// signature and trailer, check the trailer, and only then write. A failure before the write
// therefore creates no output file. argv[0] is the action word, as zutool_model shifts the
// arguments by one, so the options start at index 1.
static int model_build(int argc, char **argv) {
    const char *src_path = nullptr;
    const char *out_path = nullptr;
    // Holds unless --key replaces it. When an option is repeated, the last value counts.
    const char *key_path = zutool_default_key_path();
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-o") == 0 || strcmp(argv[i], "--key") == 0) {
            // Without this test an option at the end of the command line would take its value from
            // beyond the last argument.
            if (i + 1 >= argc) return zutool_fail("model build: %s needs a value", argv[i]);
            (strcmp(argv[i], "-o") == 0 ? out_path : key_path) = argv[i + 1];
            // Steps over the value, which would otherwise be read as an option or a source file on
            // the next turn.
            i++;
        } else if (argv[i][0] == '-') {
            return zutool_fail("model build: unknown option '%s' (see 'zutool model --help')",
                               argv[i]);
        } else if (!src_path) {
            src_path = argv[i];
        } else {
            return zutool_fail("model build: more than one source file ('%s')", argv[i]);
        }
    }
    if (!src_path) return zutool_fail("model build: no source file (see 'zutool model --help')");
    if (!out_path) return zutool_fail("model build: no output file (-o OUT)");

    std::string error;
    std::vector<uint8_t> text;
    if (!read_whole_file(src_path, &text, &error)) return zutool_fail("%s", error.c_str());
    // The parser takes a plain C string without a length, so the file's bytes need a terminating
    // zero.
    text.push_back(0);
    model_source src;
    if (!model_source_parse((const char *)text.data(), &src, &error)) {
        return zutool_fail("%s: %s", src_path, error.c_str());
    }
    // Only a warning: the blob is still signed and written, and the exit status is not affected.
    if (src.version != MODEL_VERSION_20000 && src.version != MODEL_VERSION_20001) {
        fprintf(stderr, "zutool: warning: version 0x%08X is not one the engine loads\n",
                src.version);
    }
    std::vector<uint8_t> blob;
    // Up to model_blob_finish, blob holds just the bytes to be signed, which is why the whole
    // vector can be hashed below.
    if (!model_blob_signed_part(src, &blob, &error)) {
        return zutool_fail("%s: %s", src_path, error.c_str());
    }

    // Must be taken before model_blob_finish makes the vector longer. The 64 bytes are r and s at
    // 32 each: 936 signed bytes give S = 1000, and the last signed byte is 935, which is S-65.
    const uint32_t signed_size = (uint32_t)blob.size() + 64;  // S
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, blob.data(), (uint32_t)blob.size());
    uint8_t digest[32], r[32], s[32];
    // The signer takes the hash as 32 plain bytes, so the result is converted first.
    set_to_be(digest, sha256_finalise(&ctx));
    // Status 2 is returned here without a message from this function.
    if (zutool_sign_digest(key_path, digest, r, s) != 0) return 2;
    model_blob_finish(src, r, s, &blob);
    // The engine refuses an implausible trailer (it is not signed); so does build.
    if (!model_trailer_plausible_at(blob.data(), signed_size, (uint32_t)blob.size())) {
        // At this point nothing has been written, so an existing file at the output path keeps its
        // content when the model is refused.
        return zutool_fail("%s: thresholds must lie within -256.0 to 256.0 and curve positions must not decrease "
                           "(the engine refuses other models)",
                           src_path);
    }

    // Writes the whole vector, trailer included, and not just the first S bytes.
    if (!write_whole_file(out_path, blob, &error)) return zutool_fail("%s", error.c_str());
    // The blob may have been signed with the key given by --key, while this check uses the public
    // key compiled into the tool. A mismatch gives a note only: the file stays in place and the
    // command still returns 0.
    if (!model_blob_verify(blob.data(), signed_size, &model_public_key)) {
        fprintf(stderr,
                "zutool: note: the signature does not verify with this build's model key; only "
                "engines built with the matching public key load '%s'\n",
                out_path);
    }
    // The first figure counts the whole file. S leaves out the trailer, so it can be smaller.
    printf("wrote %s: %zu bytes (S = %u), %zu matrix rows, %zu decoder%s, \"%s\"\n", out_path,
           blob.size(), signed_size, src.start.size(), src.decoders.size(),
           src.decoders.size() == 1 ? "" : "s", src.name.c_str());
    return 0;
}

// Accepts a whole decimal number up to 0xFFFFFFFF and leaves *out alone on failure: "16000"
// passes, while "16k" stops at the k and fails. Zero is refused, which keeps it free as
// model_info's mark for "no frame length given".
static bool parse_u32_option(const char *text, uint32_t *out) {
    char *end = nullptr;
    const unsigned long v = strtoul(text, &end, 10);
    if (!*text || *end || v == 0 || v > 0xFFFFFFFFul) return false;
    *out = (uint32_t)v;
    return true;
}

// What the engine's loader makes of the blob: the model record and its decoders.
static void print_engine_view(const zu_model &m) {
    printf("sample rate       %u Hz\n", m.sample_rate);
    // The cast keeps the fraction of a second: 24000 samples at 16000 Hz print as 1.500 s, where
    // an integer division would give 1.
    printf("buffer length     %u samples (%.3f s), ring of %u frames x %u values\n", m.buffer_len,
           (double)m.buffer_len / m.sample_rate, m.ring_frames, m.ring_stride);
    printf("matrix            %u rows (first feature value, weights):", m.feature_dim);
    for (uint32_t i = 0; i < m.feature_dim; i++) {
        // Prints eight pairs to a line. Index 0 is a multiple of 8 too, so the first pair already
        // goes on an indented line below the heading.
        printf("%s%u,%u", i % 8 ? " " : "\n                  ", m.matrix_start[i], m.matrix_len[i]);
    }
    printf("\n");
    // Either pointer may be null; the loop then prints "none" and does not touch the states.
    const hmmdec *decoders[2] = {m.decoder, m.background_decoder};
    for (int d = 0; d < 2; d++) {
        printf("decoder %d%s ", d + 1, d == 0 ? " (target)    " : " (background)");
        if (!decoders[d]) {
            printf("none\n");
            continue;
        }
        printf("%u states, mixtures per state:", decoders[d]->state_count);
        for (uint32_t j = 0; j < decoders[d]->state_count; j++) printf(" %u", decoders[d]->states[j].mixture_count);
        printf("\n");
    }
    // An empty name together with raw threshold -1 is taken to mean that the blob has no trailer.
    // A nameless model with another threshold still goes through the first branch.
    if (m.name[0] || m.threshold != -1) {
        printf("name              \"%s\"\n", m.name);
        printf("default threshold %.6f (0x%08X)\n", fix16_value(m.default_threshold),
               (uint32_t)m.default_threshold);
    } else {
        printf("trailer           none (no name, threshold -1 raw, no curve)\n");
    }
    printf("sensitivity curve %u points\n", m.curve_points);
    for (uint32_t i = 0; i < m.curve_points; i++) {
        printf("                  %3u  %.6f\n", m.curve_position[i], fix16_value(m.curve_threshold[i]));
    }
    printf("trigger level     %.3f dB\n", fix16_value(m.trigger_level));
}

// What the engine's public interface reports for the file (zu_get_model_info).
static void print_engine_report(const char *path) {
    // The engine writes the name into this local buffer through mi, so the result has to be
    // printed before the function returns. After a refusal the buffer is not read, as it may never
    // have been filled.
    char name[32];
    zu_model_info mi = {};
    mi.name_buffer = name;
    mi.name_size = (int32_t)sizeof name;
    const int32_t rc = zu_get_model_info(path, &mi);
    // A refusal here is printed and nothing more; the exit status of model_info depends on the
    // later model_load_with_key call.
    if (rc != ZU_OK) {
        printf("engine report     refused: %s (%d)\n", zutool_status_name(rc), rc);
    } else {
        printf("engine report     \"%s\", %u Hz, buffer length %u, threshold %.6f, %u curve points\n", name,
               mi.sample_rate, mi.buffer_len, mi.threshold / 65536.0, mi.curve_points);
    }
}

// Reports from the outside in: header and signature, trailer, the engine's public report, and last
// a real load. Once the header checks have passed, an invalid signature or an implausible trailer
// does not stop the output by itself, so a refused model can still be examined. The load then
// decides between status 0 and 1.
static int model_info(int argc, char **argv) {
    const char *path = nullptr;
    const char *pubkey = nullptr;
    uint32_t rate = 16000;
    uint32_t frame_length = 0;  // 0: the engine's automatic choice for the rate
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--pubkey") == 0) {
            if (i + 1 >= argc) return zutool_fail("model info: --pubkey needs X:Y");
            pubkey = argv[++i];
        } else if (strcmp(argv[i], "--rate") == 0 || strcmp(argv[i], "--frame-length") == 0) {
            if (i + 1 >= argc) return zutool_fail("model info: %s needs a value", argv[i]);
            const bool is_rate = strcmp(argv[i], "--rate") == 0;
            // Both options share this branch, and is_rate picks the variable to fill. The index
            // moves on only after the check, so the error message can still name the option.
            if (!parse_u32_option(argv[i + 1], is_rate ? &rate : &frame_length)) {
                return zutool_fail("model info: %s expects a positive whole number", argv[i]);
            }
            i++;
        } else if (argv[i][0] == '-') {
            return zutool_fail("model info: unknown option '%s' (see 'zutool model --help')",
                               argv[i]);
        } else if (!path) {
            path = argv[i];
        } else {
            return zutool_fail("model info: more than one file ('%s')", argv[i]);
        }
    }
    if (!path) return zutool_fail("model info: no file (see 'zutool model --help')");
    // Replaces the "automatic" mark with a real length, so that the loader and the printed lines
    // use the same number: 8000 Hz gives 128, 16000 Hz gives 256 and 44100 Hz gives 512. scan_file
    // applies the same steps.
    if (frame_length == 0) frame_length = rate < 16000 ? 128 : rate < 32000 ? 256 : 512;
    // A local copy, so --pubkey does not alter the built-in key. The signature check and the
    // engine load below both use this copy.
    ecdsa_public_key key = model_public_key;
    if (pubkey && !model_parse_public_key(pubkey, &key)) {
        return zutool_fail("model info: --pubkey expects X:Y, each 64 hexadecimal digits");
    }

    std::string error;
    std::vector<uint8_t> bytes;
    if (!read_whole_file(path, &bytes, &error)) return zutool_fail("%s", error.c_str());
    // The caller's checks before the loader: the magic and S = T + 12 within the file.
    const uint64_t size = bytes.size() >= 8 ? (uint64_t)rd_u32(bytes.data() + 4) + 12 : 0;
    // The length test comes first, so memcmp has its four bytes. After these tests S is at least
    // 84 and lies within the file, which the read at offset 12 and the subtraction of 65 below
    // rely on. A size word of 988 means S = 1000, and whatever follows is the trailer.
    if (bytes.size() < 84 || memcmp(bytes.data(), "BSMF", 4) != 0 || size > bytes.size() || size < 84) {
        return zutool_fail("%s: not a model blob (no \"BSMF\" magic, or shorter than its size word says)", path);
    }

    printf("file              %s (%zu bytes)\n", path, bytes.size());
    printf("blob size S       %u (signed bytes 0 to %u), version 0x%08X\n", (uint32_t)size,
           (uint32_t)size - 65, rd_u32(bytes.data() + 12));
    const bool valid = model_blob_verify(bytes.data(), (uint32_t)size, &key);
    printf("signature         %s with %s\n", valid ? "valid" : "INVALID",
           pubkey ? "the given key" : "this build's model key");
    printf("not signed        bytes S to the end: the trailer (name, default threshold, sensitivity curve);\n"
           "                  the engine refuses only implausible values there (thresholds beyond +-256.0,\n"
           "                  decreasing curve positions), so a plausible change goes unnoticed\n");
    model_trailer trailer;
    // Reads the trailer directly from the file's bytes, so its values can be shown even if the
    // engine goes on to refuse the model because of them.
    model_read_trailer(bytes.data(), (uint32_t)size, (uint32_t)bytes.size(), &trailer);
    if (!model_trailer_plausible(&trailer)) {
        printf("trailer           implausible: default threshold %.6f, curve", fix16_value(trailer.default_threshold));
        for (uint32_t i = 0; i < trailer.curve_points; i++) {
            printf(" (%u, %.6f)", trailer.curve_position[i], fix16_value(trailer.curve_threshold[i]));
        }
        printf("\n");
    }
    print_engine_report(path);

    // The record starts zeroed, and model_load_with_key fills it in.
    zu_model *model = (zu_model *)calloc(1, sizeof(zu_model));
    if (!model) return zutool_fail("out of memory");
    // Passes S and the file size separately, which lets the loader tell the trailer from the
    // signed blob. The rate and frame length are those of the instance being imagined, not values
    // from the file.
    const int32_t status = model_load_with_key(model, bytes.data(), (uint32_t)size, (uint32_t)bytes.size(),
                                               frame_length, rate, nullptr, &key);
    if (status != ZU_OK) {
        printf("engine load       %s (%d) in a %u Hz instance (frame length %u)\n", zutool_status_name(status),
               status, rate, frame_length);
        free(model);
        return 1;
    }
    // These figures come from the loaded record, so they must be printed before model_free.
    printf("engine load       ok in a %u Hz instance, load figure %u (frame length %u, %u ring frames, at most %u "
           "mixtures in a state)\n",
           rate, model_load_figure(model), frame_length, model->decoder_params.ring_frames,
           model->decoder_params.max_mixtures);
    print_engine_view(*model);
    model_free(&model);
    return 0;
}

// Here argv[0] is the subcommand and argv[1] the action. Help is dealt with before any action
// runs, so asking for it never needs a valid file.
int zutool_model(int argc, char **argv) {
    // The argc test has to stay first, since the comparisons after it read argv[1].
    if (argc < 2 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0) {
        fputs(model_usage, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    // Catches a help option that follows the action, which model_build and model_info would refuse
    // as unknown.
    if (zutool_wants_help(argc, argv)) {
        fputs(model_usage, stdout);
        return 0;
    }
    // Shifts by one so that the action takes the place of argv[0]; both action functions start
    // reading at index 1.
    if (strcmp(argv[1], "build") == 0) return model_build(argc - 1, argv + 1);
    if (strcmp(argv[1], "info") == 0) return model_info(argc - 1, argv + 1);
    return zutool_fail("model: unknown action '%s' (build or info)", argv[1]);
}
