// zutool model: build signed model blobs from JSON sources and inspect them.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "model_blob.h"
#include "src/zu_instance.h"
#include "store/zu_ecdsa.h"
#include "store/zu_sha256.h"
#include "zu.h"
#include "zutool.h"
#include "zutool_sign.h"
#include "zutool_status.h"

// Builds a signed model file from a JSON source, or prints what such a file contains. Building
// runs in a fixed order: parse, serialise the part to be signed, hash it, sign the digest, let
// model_blob_finish complete the blob, then write it. Inspection decodes the blob with the tool's
// own reader, checks the signature, and finally gives the path to the engine, so the two views can
// be compared. zutool_model picks the action and passes on the shifted arguments.
static const char model_usage[] =
    "usage: zutool model build SRC.json -o OUT [--key PRIVATE_KEY_FILE]\n"
    "       zutool model info FILE [--pubkey X:Y]\n"
    "\n"
    "build  reads a JSON model source (tools/MODEL_FORMAT.md), writes the model blob\n"
    "       and signs bytes 0 to S-65 with the secp256k1 key (PEM); the default key is\n"
    "       the project's model signing key.\n"
    "info   prints the blob's header, matrix and decoder sizes, name, threshold and\n"
    "       sensitivity curve, and whether the signature verifies with this build's\n"
    "       model key (or with the key given as X:Y, 64 hex digits each); then what\n"
    "       the engine reports for the file (zu_get_model_info) and the status and\n"
    "       load figure of loading it into a fresh 16000 Hz instance.\n";

// Converts signed 16.16 fixed point: raw 32768 gives 0.5 and raw -65536 gives -1.0. The division
// is exact, because a double holds every int32 and the divisor is a power of two.
static double fix16_value(int32_t raw) {
    return raw / 65536.0;
}

static int model_build(int argc, char **argv) {
    const char *src_path = nullptr;
    const char *out_path = nullptr;
    const char *key_path = zutool_default_key_path();
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-o") == 0 || strcmp(argv[i], "--key") == 0) {
            // The word after -o or --key is taken as its value even if it starts with a dash. If
            // an option is repeated, the last one wins.
            if (i + 1 >= argc) return zutool_fail("model build: %s needs a value", argv[i]);
            (strcmp(argv[i], "-o") == 0 ? out_path : key_path) = argv[i + 1];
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
    // The parser is given only a pointer and no length, so the text needs a terminating zero.
    text.push_back(0);
    model_source src;
    if (!model_source_parse((const char *)text.data(), &src, &error)) {
        return zutool_fail("%s: %s", src_path, error.c_str());
    }
    // An unknown version only draws a warning; the blob is still built, signed and written.
    if (src.version != MODEL_VERSION_20000 && src.version != MODEL_VERSION_20001) {
        fprintf(stderr, "zutool: warning: version 0x%08X is not one the engine loads\n",
                src.version);
    }
    std::vector<uint8_t> blob;
    if (!model_blob_signed_part(src, &blob, &error)) {
        return zutool_fail("%s: %s", src_path, error.c_str());
    }

    // S counts the signed part plus 64 bytes for r and s, 32 each. A signed part of 1000 bytes
    // gives S = 1064 and covers bytes 0 to 999, which is S-65. It is computed here because
    // model_blob_finish changes the blob afterwards.
    const uint32_t signed_size = (uint32_t)blob.size() + 64;  // S
    sha256_ctx ctx;
    sha256_init(&ctx);
    // The hash must be taken before model_blob_finish runs, while the blob holds nothing but the
    // signed part.
    sha256_update(&ctx, blob.data(), (uint32_t)blob.size());
    uint8_t digest[32], r[32], s[32];
    set_to_be(digest, sha256_finalise(&ctx));
    if (zutool_sign_digest(key_path, digest, r, s) != 0) return 2;
    model_blob_finish(src, r, s, &blob);

    // Nothing is written until parsing and signing have succeeded, so a failure up to here leaves
    // an existing output file as it was.
    if (!write_whole_file(out_path, blob, &error)) return zutool_fail("%s", error.c_str());
    // Checks the finished blob over S bytes, not over its full length. A mismatch is normal with a
    // private --key, so it gives a note and the exit status stays 0.
    if (!model_blob_verify(blob.data(), signed_size, &model_public_key)) {
        fprintf(stderr,
                "zutool: note: the signature does not verify with this build's model key; only "
                "engines built with the matching public key load '%s'\n",
                out_path);
    }
    printf("wrote %s: %zu bytes (S = %u), %zu matrix rows, %zu decoder%s, \"%s\"\n", out_path,
           blob.size(), signed_size, src.start.size(), src.decoders.size(),
           src.decoders.size() == 1 ? "" : "s", src.name.c_str());
    return 0;
}

static void print_hex(const uint8_t *bytes, size_t n) {
    for (size_t i = 0; i < n; i++) printf("%02x", bytes[i]);
}

// What the engine itself reports for the file (zu_get_model_info), and the
// status and load figure of loading it into a fresh 16 kHz instance.
static void print_engine_model_report(const char *path) {
    // Room for 31 characters and the terminator, the same length at which model_info warns that a
    // longer name is cut.
    char name[32];
    zu_model_info mi = {};
    mi.name_buffer = name;
    mi.name_size = (int32_t)sizeof name;
    int32_t rc = zu_get_model_info(path, &mi);
    if (rc != ZU_OK) {
        printf("engine report     refused: %s (%d)\n", zutool_status_name(rc), rc);
    } else {
        printf("engine report     \"%s\", %u Hz, buffer length %u, threshold %.6f, %u curve points\n", name,
               mi.sample_rate, mi.buffer_len, mi.threshold / 65536.0, mi.curve_points);
    }
    zu_instance *in = nullptr;
    // The report is informational: if no instance can be created, the load line is simply left
    // out. Refusals are printed too, and none of this changes the command's exit status.
    if (zu_new_instance_input_config(16000, -1, &in) != ZU_OK) return;
    // Must come before the load, so that the overload setting is in force when the model is added.
    zu_set_overload_action(in, ZU_OVERLOAD_ALLOW, 100);
    int32_t mid = -1;
    rc = zu_load_model(in, path, &mid);
    if (rc == ZU_OK) {
        printf("engine load       ok in a 16000 Hz instance, load figure %u\n", in->load_used);
    } else {
        printf("engine load       %s (%d) in a 16000 Hz instance\n", zutool_status_name(rc), rc);
    }
    // Runs after a failed load as well as a good one; load_used has to be read before this.
    zu_delete_instance(in);
}

static int model_info(int argc, char **argv) {
    const char *path = nullptr;
    const char *pubkey = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--pubkey") == 0) {
            if (i + 1 >= argc) return zutool_fail("model info: --pubkey needs X:Y");
            pubkey = argv[++i];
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
    // Starts from a copy of the built-in key, which --pubkey replaces for this run only. The
    // argument is checked before the file is read.
    ecdsa_public_key key = model_public_key;
    if (pubkey && !model_parse_public_key(pubkey, &key)) {
        return zutool_fail("model info: --pubkey expects X:Y, each 64 hexadecimal digits");
    }

    std::string error;
    std::vector<uint8_t> bytes;
    if (!read_whole_file(path, &bytes, &error)) return zutool_fail("%s", error.c_str());
    model_blob_info info;
    // The lines below rely on info having been filled in, so a blob that cannot be decoded ends
    // the command here with the reader's message.
    if (!model_blob_inspect(bytes.data(), (uint32_t)bytes.size(), &info, &error)) {
        return zutool_fail("%s: %s", path, error.c_str());
    }

    printf("file              %s (%zu bytes)\n", path, bytes.size());
    printf("blob size S       %u (signed bytes 0 to %u)\n", info.size, info.size - 65);
    printf("version           0x%08X%s\n", info.version,
           info.version == MODEL_VERSION_20000 || info.version == MODEL_VERSION_20001
               ? ""
               : " (not loadable)");
    printf("sample rate       %u Hz\n", info.sample_rate);
    printf("buffer length     %u samples", info.buffer_len);
    // A zero rate in the header would make the division meaningless, so the duration is left out.
    // 24000 samples at 16000 Hz print as 1.500 s.
    if (info.sample_rate) printf(" (%.3f s)", (double)info.buffer_len / info.sample_rate);
    printf("\n");
    // max_bin is one past the highest feature index used: 243 prints "0 to 242". The test for zero
    // keeps the unsigned subtraction from wrapping.
    printf("matrix            %u rows, %u weights, L = %u bytes, feature values 0 to %u used\n",
           info.rows, info.weights, info.matrix_len, info.max_bin ? info.max_bin - 1 : 0);
    if (info.empty_rows)
        printf("                  warning: %u rows without weights\n", info.empty_rows);
    // Because max_bin is exclusive, a value equal to the feature count is still in range and gives
    // no warning.
    if (info.max_bin > MODEL_FEATURE_COUNT) {
        printf("                  warning: rows read beyond the %u feature values\n",
               MODEL_FEATURE_COUNT);
    }
    for (size_t d = 0; d < info.decoders.size(); d++) {
        const model_decoder_info &dec = info.decoders[d];
        // Decoders are numbered from 1 in the output, and the first is labelled the target. The
        // printed size is 4 bytes more than the length field.
        printf(
            "decoder %zu%s  %s, %u states, %u transitions, %u mixtures (at most %u per "
            "state), %u bytes at offset %u\n",
            d + 1, d == 0 ? " (target)    " : " (background)",
            dec.format == MODEL_TRANSITIONS_DENSE ? "dense" : "sparse", dec.states, dec.nonzero,
            dec.mixtures, dec.max_mixtures, dec.length + 4, dec.offset);
    }
    if (info.has_trailer) {
        printf("name              \"%s\"%s\n", info.name.c_str(),
               info.name.size() > 31 ? " (the engine keeps the first 31 characters)" : "");
        printf("default threshold %.6f (0x%08X)\n", fix16_value(info.default_threshold),
               (uint32_t)info.default_threshold);
        printf("sensitivity curve %zu entries%s\n", info.curve.size(),
               info.curve.size() > 16 ? " (the engine thins them to 16 points)" : "");
        for (const model_curve_point &p : info.curve) {
            printf("                  %3u  %.6f\n", p.position, fix16_value(p.threshold));
        }
    } else {
        printf("trailer           none (no name, threshold -1 raw, no curve)\n");
    }
    printf("signature r       ");
    print_hex(info.r, 32);
    printf("\nsignature s       ");
    print_hex(info.s, 32);
    // Uses the blob's own size S, not the file size, which may differ. An invalid signature is
    // only reported; the command still returns 0.
    bool valid = model_blob_verify(bytes.data(), info.size, &key);
    printf("\nsignature         %s with %s\n", valid ? "valid" : "INVALID",
           pubkey ? "the given key" : "this build's model key");
    // Only the path is handed over, so a key given with --pubkey affects the signature line above
    // but not the engine's results.
    print_engine_model_report(path);
    return 0;
}

int zutool_model(int argc, char **argv) {
    // Without an action the usage goes to stderr with status 2; an explicit request prints it on
    // stdout with status 0.
    if (argc < 2 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0) {
        fputs(model_usage, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    if (zutool_wants_help(argc, argv)) {
        fputs(model_usage, stdout);
        return 0;
    }
    // Shifting by one puts the action name in argv[0], which is why both handlers start their
    // loops at 1.
    if (strcmp(argv[1], "build") == 0) return model_build(argc - 1, argv + 1);
    if (strcmp(argv[1], "info") == 0) return model_info(argc - 1, argv + 1);
    return zutool_fail("model: unknown action '%s' (build or info)", argv[1]);
}
