// zutool spk: pack model files into soundpack archives, inspect and verify them.
// Inspection and verification go through the engine's own archive reader,
// SHA-256 and ECDSA, so they see an archive exactly as the engine does.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "model_blob.h"
#include "spk_write.h"
#include "src/zu_bytes.h"
#include "src/zu_instance.h"
#include "store/zu_ecdsa.h"
#include "store/zu_trailer.h"
#include "store/zurfile.h"
#include "zu.h"
#include "zutool.h"
#include "zutool_read.h"
#include "zutool_status.h"

// Builds soundpack archives from model files, lists what an archive holds, and judges whether the
// engine loads it. Packing gathers options and files, builds the metadata area and then the
// archive in memory, and writes the output as its last step. Listing and judging check the path,
// open it with zurfile_open and step through the entries with zurfile_advance until it answers -3.
// Judging then closes the archive and loads the same path into a real engine instance. The checks
// made during the walk explain a refusal, while the load's status gives the verdict, except where
// --pubkey names another key.
static const char spk_usage[] =
    "usage: zutool spk pack -o OUT.spk --name NAME [options] MODEL...\n"
    "       zutool spk info FILE\n"
    "       zutool spk verify FILE [--pubkey X:Y]\n"
    "\n"
    "pack    writes a soundpack archive holding the model files in the order given;\n"
    "        entry names are the model files' names. Options:\n"
    "          --min-detection MS     minimum detection time, 0 to 60000 ms (default 0)\n"
    "          --floor-multiplier N   1 to 255 (default 32)\n"
    "          --buffer-len N         BUFFER_LEN: the longest model buffer in samples, the\n"
    "                                 default and the only value written without --unchecked\n"
    "                                 (the engine only reports it)\n"
    "          --memory-usage KIB     0 to 255 (default: the models' size in KiB, at most 255)\n"
    "          --modified-time T      seconds since 1970 (default: $SOURCE_DATE_EPOCH or now)\n"
    "          --fixed-metadata       the fixed metadata form instead of the tagged one\n"
    "          --unchecked            pack files that are not well-formed model blobs as they\n"
    "                                 are, and any metadata values (for test soundpacks);\n"
    "                                 SAMPLE_RATE then comes from the first readable model,\n"
    "                                 or is 16000\n"
    "        SAMPLE_RATE comes from the models (they must agree), MODEL_COUNT is the\n"
    "        number of models, FRAME_LEN is 256 samples.\n"
    "info    prints the header, the metadata as the engine decodes it, every entry\n"
    "        with its Adler-32 status, and what the engine reports for the file\n"
    "        (zu_get_soundpack_info_from_file).\n"
    "verify  loads the soundpack into a fresh 16000 Hz engine instance (overload policy\n"
    "        \"allow\") and reports the engine's verdict and the summed load figure; before\n"
    "        it, explains what the engine refuses: each entry's Adler-32 sum and model\n"
    "        signature (with this build's model key, or the key given as X:Y, 64 hex\n"
    "        digits each), MODEL_COUNT against the entries, and metadata or trailers the\n"
    "        engine finds implausible. With --pubkey the signatures are judged with the\n"
    "        given key instead of the engine's. Exit status 0 when the engine loads the\n"
    "        soundpack, 1 when it refuses it, 2 for usage errors and unreadable files.\n"
    "        Not signed and not summed: the archive header's metadata descriptor and the\n"
    "        metadata (every field) and each model's trailer (name, default threshold,\n"
    "        sensitivity curve); the engine refuses only implausible values there.\n"
    "\n"
    "Inputs must be regular files of at most 64 MiB.\n";

// Archive texts may hold anything; show them without control characters.
static std::string printable(const char *text) {
    std::string out;
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
        out += (*p >= 0x20 && *p < 0x7F) ? (char)*p : '?';
    }
    return out;
}

static bool parse_u32(const char *text, uint32_t max, uint32_t *out) {
    char *end = nullptr;
    // strtoull would read an empty string as 0 and wrap a negative number round to a positive one,
    // so both are turned away first.
    if (!text[0] || text[0] == '-') return false;
    unsigned long long v = strtoull(text, &end, 10);
    // *end is nonzero when something follows the digits, as in "12x", or when there were no
    // digits. A number too large for strtoull comes back as its maximum, which exceeds any 32-bit
    // max and so fails as well.
    if (*end || v > max) return false;
    *out = (uint32_t)v;
    return true;
}

static const char *base_name(const char *path) {
    // "dir/a.bin" gives "a.bin". "dir/" gives an empty string, which spk_pack refuses. The result
    // points into path.
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

static int spk_pack(int argc, char **argv) {
    const char *out_path = nullptr;
    // have_buffer, have_memory and have_time mark values the user gave; without them the values
    // are worked out once the models have been read.
    spk_settings settings;
    bool have_name = false, fixed = false;
    bool have_buffer = false, have_memory = false, have_time = false;
    bool unchecked = false, have_rate = false;
    std::vector<const char *> models;
    for (int i = 1; i < argc; i++) {
        const char *opt = argv[i];
        // The third character tells the two flags apart: 'f' for --fixed-metadata, 'u' for
        // --unchecked. A further flag without a value would need its own test here.
        if (strcmp(opt, "--fixed-metadata") == 0 || strcmp(opt, "--unchecked") == 0) {
            (opt[2] == 'f' ? fixed : unchecked) = true;
            continue;
        }
        if (opt[0] != '-') {
            models.push_back(opt);
            continue;
        }
        // These options consume the next argument. A name added here also needs a branch below,
        // because the final else treats whatever is left as --modified-time.
        static const char *const valued[] = {
            "-o",           "--name",         "--min-detection", "--floor-multiplier",
            "--buffer-len", "--memory-usage", "--modified-time", nullptr};
        bool known = false;
        for (const char *const *v = valued; *v; v++) known = known || strcmp(opt, *v) == 0;
        if (!known)
            return zutool_fail("spk pack: unknown option '%s' (see 'zutool spk --help')", opt);
        if (i + 1 >= argc) return zutool_fail("spk pack: %s needs a value", opt);
        const char *value = argv[++i];
        uint32_t v = 0;
        if (strcmp(opt, "-o") == 0) {
            out_path = value;
        } else if (strcmp(opt, "--name") == 0) {
            settings.name = value;
            have_name = true;
        } else if (strcmp(opt, "--min-detection") == 0) {
            // Accepts the full 32-bit range, because the engine's limit is tested further down,
            // where --unchecked can skip it. --floor-multiplier lets 0 through for the same
            // reason.
            if (!parse_u32(value, UINT32_MAX, &v))
                return zutool_fail("spk pack: --min-detection expects milliseconds, not '%s'",
                                   value);
            settings.min_detection = v;
        } else if (strcmp(opt, "--floor-multiplier") == 0) {
            if (!parse_u32(value, 255, &v))
                return zutool_fail("spk pack: --floor-multiplier expects 0 to 255, not '%s'",
                                   value);
            settings.floor_multiplier = (uint8_t)v;
        } else if (strcmp(opt, "--buffer-len") == 0) {
            if (!parse_u32(value, UINT32_MAX, &v))
                return zutool_fail("spk pack: --buffer-len expects a number, not '%s'", value);
            settings.buffer_len = v;
            have_buffer = true;
        } else if (strcmp(opt, "--memory-usage") == 0) {
            // The setting is a single byte, so this limit holds with --unchecked too.
            if (!parse_u32(value, 255, &v))
                return zutool_fail("spk pack: --memory-usage expects 0 to 255 KiB, not '%s'",
                                   value);
            settings.memory_usage_kib = (uint8_t)v;
            have_memory = true;
        } else {
            if (!parse_u32(value, UINT32_MAX, &v))
                return zutool_fail("spk pack: --modified-time expects seconds since 1970, not '%s'",
                                   value);
            settings.modified_time = v;
            have_time = true;
        }
    }
    if (!out_path) return zutool_fail("spk pack: no output file (-o OUT.spk)");
    if (!have_name) return zutool_fail("spk pack: no soundpack name (--name NAME)");
    if (models.empty()) return zutool_fail("spk pack: no model files");
    // model_count is 16 bits wide, and a larger number would be cut off by the cast below: 65536
    // would become 0.
    if (models.size() > 0xFFFF) return zutool_fail("spk pack: more than 65535 models");

    std::string error;
    std::vector<spk_entry> entries;
    uint64_t total = 0;
    uint32_t longest_buffer = 0;
    for (size_t i = 0; i < models.size(); i++) {
        spk_entry e;
        e.name = base_name(models[i]);
        if (e.name.empty()) return zutool_fail("spk pack: '%s' names no file", models[i]);
        // Entries carry just the base name, so "a/m.bin" and "b/m.bin" clash even though they are
        // different files.
        for (const spk_entry &prev : entries) {
            if (prev.name == e.name)
                return zutool_fail("spk pack: two entries named '%s'", e.name.c_str());
        }
        if (!read_whole_file(models[i], &e.content, &error))
            return zutool_fail("%s", error.c_str());
        model_blob_info info;
        // info is used below only when readable is true. A file that fails here can still be
        // packed with --unchecked, but it adds nothing to the sample rate or the longest buffer.
        bool readable =
            model_blob_inspect(e.content.data(), (uint32_t)e.content.size(), &info, &error);
        if (!readable && !unchecked) return zutool_fail("%s: %s", models[i], error.c_str());
        if (!readable) {
            fprintf(stderr, "zutool: note: %s packed as it is: %s\n", models[i], error.c_str());
        } else if (!have_rate) {
            // The first readable model fixes the rate, and later ones are compared with it without
            // changing it. With --unchecked, a 16000 Hz model followed by an 8000 Hz one is packed
            // as 16000 Hz.
            settings.sample_rate = info.sample_rate;
            have_rate = true;
        } else if (info.sample_rate != settings.sample_rate) {
            if (!unchecked) {
                return zutool_fail("%s: sample rate %u Hz differs from the first model's %u Hz",
                                   models[i], info.sample_rate, settings.sample_rate);
            }
            fprintf(stderr, "zutool: note: %s: sample rate %u Hz differs from %u Hz\n", models[i],
                    info.sample_rate, settings.sample_rate);
        }
        // A signature that does not verify is a note and not an error, so models signed with
        // another key can be packed and then checked with spk verify --pubkey. The size passed is
        // the blob's, not the file's, because the trailer behind the blob is not signed.
        if (readable && !model_blob_verify(e.content.data(), info.size, &model_public_key)) {
            fprintf(stderr,
                    "zutool: note: %s: the signature does not verify with this build's model key\n",
                    models[i]);
        }
        if (readable && info.buffer_len > longest_buffer) longest_buffer = info.buffer_len;
        total += e.content.size();
        // The move hands over the content, so its size has to be added to total before this.
        entries.push_back(std::move(e));
    }
    if (settings.sample_rate > 0xFFFF) {
        return zutool_fail("spk pack: sample rate %u Hz does not fit the 16-bit SAMPLE_RATE",
                           settings.sample_rate);
    }
    settings.model_count = (uint16_t)models.size();
    // longest_buffer is still 0 if no model was readable, which can happen only with --unchecked.
    if (!have_buffer) settings.buffer_len = longest_buffer;
    // Metadata the engine would refuse is refused here too (unless --unchecked).
    if (!unchecked) {
        if (settings.min_detection > SPK_MIN_DETECTION_MAX)
            return zutool_fail("spk pack: --min-detection %u ms: the engine loads at most %u ms",
                               settings.min_detection, SPK_MIN_DETECTION_MAX);
        if (settings.floor_multiplier == 0)
            return zutool_fail("spk pack: --floor-multiplier 0: the engine loads 1 to 255");
        if (settings.buffer_len != longest_buffer)
            return zutool_fail("spk pack: --buffer-len %u is not the longest model buffer, %u samples (the "
                               "engine only reports it; --unchecked writes it all the same)",
                               settings.buffer_len, longest_buffer);
    }
    if (!have_memory) {
        // Rounds up to whole KiB and stops at 255, the most the byte holds: 1025 bytes give 2, and
        // 300 KiB give 255.
        uint64_t kib = (total + 1023) / 1024;
        settings.memory_usage_kib = (uint8_t)(kib > 255 ? 255 : kib);
    }
    if (!have_time) {
        // With SOURCE_DATE_EPOCH set, the time stamp does not depend on when the pack is made. A
        // value that is not a plain number or needs more than 32 bits is passed over without a
        // message and the clock is used; v is read only after a successful parse.
        const char *epoch = getenv("SOURCE_DATE_EPOCH");
        uint32_t v;
        settings.modified_time =
            epoch && parse_u32(epoch, UINT32_MAX, &v) ? v : (uint32_t)time(nullptr);
    }

    std::vector<uint8_t> area, archive;
    if (fixed) {
        if (!spk_fixed_area(settings, &area, &error))
            return zutool_fail("spk pack: %s", error.c_str());
    } else {
        if (settings.name.size() > 254) {
            return zutool_fail(
                "spk pack: a soundpack name holds at most 254 bytes in tagged metadata");
        }
        if (!spk_tagged_area(spk_settings_elements(settings), &area, &error)) {
            return zutool_fail("spk pack: %s", error.c_str());
        }
    }
    // The first argument states which form the area has, so it must match the branch that built it
    // above.
    if (!spk_archive(!fixed, area, entries, &archive, &error))
        return zutool_fail("spk pack: %s", error.c_str());
    // Everything up to here happens in memory, so an earlier error leaves an existing output file
    // as it was.
    if (!write_whole_file(out_path, archive, &error)) return zutool_fail("%s", error.c_str());
    printf("wrote %s: %zu bytes, %zu model%s, %s metadata, \"%s\"\n", out_path, archive.size(),
           entries.size(), entries.size() == 1 ? "" : "s", fixed ? "fixed" : "tagged",
           settings.name.c_str());
    return 0;
}

static const char *open_error_text(int code) {
    // The codes are those of zurfile_open; one without its own text gets the general wording.
    switch (code) {
        case -1:
            return "cannot be opened";
        case -2:
            return "is not a soundpack archive";
        case -3:
            return "is empty";
        case -5:
            return "cannot be read whole";
        default:
            return "cannot be opened as an archive";
    }
}

// Why the engine refuses an archive's header, for files zurfile_open answers -2.
static std::string header_diagnosis(const char *path) {
    std::vector<uint8_t> b;
    std::string error;
    if (!read_whole_file(path, &b, &error)) return error;
    // The order matters, since each return protects the reads that follow. The size test covers
    // the fixed offsets up to byte 17, and the range test further down covers the entry table
    // before it is summed.
    if (b.size() < ZURFILE_HEADER_SIZE) return "shorter than the 18-byte header";
    if (memcmp(b.data(), "_ZUR", 4) != 0) return "no \"_ZUR\" key";
    if (rd_u32(&b[4]) != ZURFILE_ARCHIVE_WORD) return "wrong archive word";
    // The 16-bit word at offset 16 holds the metadata length together with the tagged flag, hence
    // the mask. The entry table follows the metadata: with 100 bytes of metadata it starts at 18 +
    // 100 = 118. Both lengths come from 16-bit words, so table + len cannot overflow.
    uint32_t table = ZURFILE_HEADER_SIZE + (rd_u16(&b[16]) & ZURFILE_METADATA_LEN_MASK);
    uint32_t len = rd_u16(&b[12]);
    if (table + len > b.size()) return "metadata and entry table run past the end of the file";
    // Reached when none of the tests above applied. The sums are printed without being compared,
    // so two equal numbers mean the refusal has some other cause.
    char text[96];
    snprintf(text, sizeof text, "entry-table sum 0x%08X, the header says 0x%08X",
             adler32(&b[table], len), rd_u32(&b[8]));
    return text;
}

// What the engine itself reports for the archive (no entry is read).
static void print_engine_report(const char *path) {
    zu_soundpack_info info;
    int32_t rc = zu_get_soundpack_info_from_file(path, &info);
    // A refusal is part of the report and not an error of the tool: spk_info returns 0 after it.
    if (rc != ZU_OK) {
        printf("engine report     refused: %s (%d)\n", zutool_status_name(rc), rc);
        return;
    }
    printf("engine report     ok: \"%s\", %u model%s, %u Hz, buffer length %u, memory usage %u bytes\n",
           printable(info.name).c_str(), info.model_count, info.model_count == 1 ? "" : "s", info.sample_rate,
           info.buffer_len, info.memory_usage);
    // After a successful call both strings belong to the caller and are released with free.
    free(info.name);
    free(info.tag);
}

// Why the engine refuses the metadata, field by field (the rules of
// spk_meta_check and the registry); the number of fields named. Odd values of
// fields the engine only reports are printed as warnings and not counted: the
// engine loads such an archive.
static uint32_t explain_metadata(const spk_meta &m, uint32_t longest_buffer, bool buffers_known) {
    uint32_t problems = 0;
    const uint32_t bad = spk_meta_check(&m);
    // A rate the engine supports is still a problem here if it is not 16000, because engine_load
    // uses a 16000 Hz instance. A 44100 Hz archive therefore counts the same as one with an
    // unsupported rate; only the wording differs.
    if (m.sample_rate != 16000) {
        if (m.sample_rate == 8000 || m.sample_rate == 44100) {
            printf("metadata: SAMPLE_RATE %u Hz: the check loads into a 16000 Hz instance\n", m.sample_rate);
        } else {
            printf("metadata: SAMPLE_RATE %u Hz not supported (8000, 16000 or 44100)\n", m.sample_rate);
        }
        problems++;
    }
    if (bad & SPK_META_BAD_FLOOR_MULTIPLIER) {
        printf("metadata: FLOOR_MULTIPLIER 0 implausible (1 to 255)\n");
        problems++;
    }
    if (bad & SPK_META_BAD_MIN_DETECTION) {
        printf("metadata: MIN_DETECTION %u ms implausible (at most %u ms)\n", m.min_detection, SPK_MIN_DETECTION_MAX);
        problems++;
    }
    if (bad & SPK_META_BAD_VERSION) {
        printf("warning: metadata VERSION 0x%08X is not 0x00020000 to 0x%08X: the engine loads the soundpack, "
               "but reading its information from the file gives %s (%d)\n",
               m.version, ZU_VERSION, zutool_status_name(ZU_ERR_FORMAT), ZU_ERR_FORMAT);
    }
    if (m.frame_len != SPK_FRAME_LEN) {
        printf("warning: metadata FRAME_LEN %u samples, not the models' %u (reported only)\n", m.frame_len,
               SPK_FRAME_LEN);
    }
    // Without a buffer length from every entry, longest_buffer might be too small and the warning
    // misleading, so the comparison is left out.
    if (buffers_known && m.buffer_len != longest_buffer) {
        printf("warning: metadata BUFFER_LEN %u is not the longest model buffer, %u samples (reported only)\n",
               m.buffer_len, longest_buffer);
    }
    return problems;
}

// Loads the archive into a fresh 16 kHz instance as the application would (the
// overload policy "allow", so that only the archive decides). Returns the status.
static int32_t engine_load(const char *path, uint32_t *models, uint32_t *load) {
    zu_instance *in = nullptr;
    int32_t rc = zu_new_instance_input_config(16000, -1, &in);
    // This return leaves models and load unwritten, so the caller has to initialise them.
    if (rc != ZU_OK) return rc;
    zu_set_overload_action(in, ZU_OVERLOAD_ALLOW, 100);
    int32_t spid = -1;
    // rc is not tested at once: the figures are read whether or not the soundpack was accepted,
    // and they must be read before the instance is deleted.
    rc = zu_add_and_start_soundpack(in, path, nullptr, &spid);
    *models = (uint32_t)zu_get_number_of_models(in);
    *load = in->load_used;
    zu_delete_instance(in);
    return rc;
}

static int spk_info(int argc, char **argv) {
    // argc includes the action's name, so 2 means exactly one argument.
    if (argc != 2 || argv[1][0] == '-')
        return zutool_fail("spk info: expects one FILE (see 'zutool spk --help')");
    const char *path = argv[1];
    std::string input_error;
    if (!zutool_check_input(path, ZUTOOL_INPUT_MAX, &input_error)) return zutool_fail("%s", input_error.c_str());
    zurfile *z = nullptr;
    int rc = zurfile_open(path, &z);
    if (rc != 0) {
        if (rc == -2)
            return zutool_fail("%s %s: %s", path, open_error_text(rc),
                               header_diagnosis(path).c_str());
        return zutool_fail("%s %s", path, open_error_text(rc));
    }
    spk_meta m;
    zurfile_get_spk_meta(z, &m);
    const uint8_t *head = z->data;
    bool tagged = rd_u16(head + 16) & ZURFILE_TAGGED_METADATA;
    printf("file              %s (%lld bytes)\n", path, (long long)zurfile_get_size(z));
    printf("metadata          %s form, %u bytes\n", tagged ? "tagged" : "fixed",
           rd_u16(head + 16) & ZURFILE_METADATA_LEN_MASK);
    // The "ok" is fixed text. It rests on zurfile_open refusing an archive whose entry-table sum
    // is wrong, the last case in header_diagnosis.
    printf("entry table       %u bytes, %u entries, sum 0x%08X (ok)\n", rd_u16(head + 12),
           z->entry_count, rd_u32(head + 8));
    printf("soundpack name    \"%s\"\n", printable(m.soundpack_name).c_str());
    printf("version           0x%08X\n", m.version);
    printf("sample rate       %u Hz\n", m.sample_rate);
    printf("frame length      %u samples\n", m.frame_len);
    printf("buffer length     %u\n", m.buffer_len);
    printf("modified time     %u\n", m.modified_time);
    printf("model count       %u\n", m.model_count);
    printf("memory usage      %u bytes\n", m.memory_usage);
    printf("floor multiplier  %u\n", m.floor_multiplier);
    printf("min detection     %u ms\n", m.min_detection);
    for (uint32_t i = 0;; i++) {
        // rc is needed again further down: -3 ends the walk, and for an entry whose content lies
        // inside the archive, 0 means its Adler-32 sum matched.
        rc = zurfile_advance(z);
        if (rc == -3) break;
        const char *name = zurfile_get_filename(z);
        if (!name) {
            printf("entry %-3u         record outside the entry table; the walk ends\n", i);
            continue;
        }
        printf("entry %-3u         \"%s\": %u bytes at %lld, ", i, printable(name).c_str(),
               zurfile_get_file_size(z), (long long)zurfile_get_offset(z));
        if (!zurfile_get_file_contents(z)) {
            printf("content outside the archive\n");
            continue;
        }
        printf("sum %s", rc == 0 ? "ok" : "WRONG");
        model_blob_info info;
        std::string error;
        // An entry that is no model is described on its line with the reason, and the listing goes
        // on. Neither this nor a wrong sum changes the exit status.
        if (model_blob_inspect(zurfile_get_file_contents(z), zurfile_get_file_size(z), &info,
                               &error)) {
            printf(", model \"%s\"", info.name.c_str());
        } else {
            printf(", not a model: %s", error.c_str());
        }
        printf("\n");
    }
    zurfile_close(z);
    print_engine_report(path);
    return 0;
}

static int spk_verify(int argc, char **argv) {
    const char *path = nullptr;
    const char *pubkey = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--pubkey") == 0) {
            if (i + 1 >= argc) return zutool_fail("spk verify: --pubkey needs X:Y");
            pubkey = argv[++i];
        } else if (argv[i][0] == '-') {
            return zutool_fail("spk verify: unknown option '%s' (see 'zutool spk --help')",
                               argv[i]);
        } else if (!path) {
            path = argv[i];
        } else {
            return zutool_fail("spk verify: more than one file ('%s')", argv[i]);
        }
    }
    if (!path) return zutool_fail("spk verify: no file (see 'zutool spk --help')");
    ecdsa_public_key key = model_public_key;
    if (pubkey && !model_parse_public_key(pubkey, &key)) {
        return zutool_fail("spk verify: --pubkey expects X:Y, each 64 hexadecimal digits");
    }
    std::string input_error;
    if (!zutool_check_input(path, ZUTOOL_INPUT_MAX, &input_error)) return zutool_fail("%s", input_error.c_str());
    zurfile *z = nullptr;
    int rc = zurfile_open(path, &z);
    // A file that cannot be opened, is empty or cannot be read whole is an input error with status
    // 2. One that was read but is no valid archive gets a verdict, FAILED with status 1.
    if (rc == -1 || rc == -3 || rc == -5) return zutool_fail("%s %s", path, open_error_text(rc));
    if (rc != 0) {
        printf("%s: FAILED: %s (%s)\n", path, open_error_text(rc), header_diagnosis(path).c_str());
        return 1;
    }
    // zutool's own checks explain a refusal; the verdict and the exit status are
    // the engine's (with --pubkey, the signatures are judged with the given key).
    uint32_t explained = 0, entries = 0, longest_buffer = 0, signature_problems = 0;
    bool buffers_known = true;
    for (;;) {
        rc = zurfile_advance(z);
        if (rc == -3) break;
        entries++;
        const char *name = zurfile_get_filename(z);
        const uint8_t *content = zurfile_get_file_contents(z);
        uint32_t size = zurfile_get_file_size(z);
        std::string shown = name ? printable(name) : "?";
        const char *problem = nullptr;
        uint32_t blob_size = size >= 8 ? rd_u32(content + 4) + 12u : 0;
        // The first test that fails names the problem, and the order matters: the version at
        // offset 12 is read after the size tests, and the signature is computed over a blob known
        // to fit its entry. An entry with a wrong sum never gets as far as the signature, so it
        // counts in explained but not in signature_problems.
        if (!name) {
            problem = "record outside the entry table";
        } else if (!content) {
            problem = "content outside the archive";
        } else if (rc != 0) {
            problem = "Adler-32 sum wrong";
        } else if (size < 8 || memcmp(content, "BSMF", 4) != 0) {
            // The size word at offset 4 leaves out 12 bytes of the blob, so 72 there means 84
            // bytes, the least accepted. A word above UINT32_MAX - 12 would wrap in the addition,
            // as 0xFFFFFFF8 + 12 gives 4, so the word itself is tested as well.
            problem = "not a model blob";
        } else if (rd_u32(content + 4) > UINT32_MAX - 12 || blob_size > size || blob_size < 84) {
            problem = "blob size does not fit the entry";
        } else if (rd_u32(content + 12) != MODEL_VERSION_20000 &&
                   rd_u32(content + 12) != MODEL_VERSION_20001) {
            problem = "model version not loadable";
        } else if (!model_blob_verify(content, blob_size, &key)) {
            problem = "signature INVALID";
            // Kept apart from explained because, with --pubkey and a successful load, the
            // signatures alone decide the result.
            signature_problems++;
        } else if (!model_trailer_plausible_at(content, blob_size, size)) {
            problem = "trailer implausible (a threshold beyond +-256.0 or a decreasing curve position)";
        }
        // Does not depend on problem: a model with a bad signature still supplies its buffer
        // length. That word lies at offset 24, hence the 28 bytes. A single entry without it
        // switches the comparison off for the whole archive.
        if (content && size >= 28 && memcmp(content, "BSMF", 4) == 0) {
            if (rd_u32(content + 24) > longest_buffer) longest_buffer = rd_u32(content + 24);
        } else {
            buffers_known = false;
        }
        printf("entry %u \"%s\": %s\n", entries - 1, shown.c_str(), problem ? problem : "ok");
        explained += problem != nullptr;
    }
    spk_meta m;
    zurfile_get_spk_meta(z, &m);
    // The metadata is fetched before the archive is closed. engine_load works from the path, so it
    // needs nothing from z.
    zurfile_close(z);
    // An archive without entries counts as a problem even if its MODEL_COUNT is 0 as well.
    if (entries == 0 || entries != m.model_count) {
        printf("%s: MODEL_COUNT is %u, the archive holds %u entries\n", path, m.model_count,
               entries);
        explained++;
    }
    // buffers_known starts out true and would stay so if there were no entries, hence the second
    // condition.
    explained += explain_metadata(m, longest_buffer, buffers_known && entries > 0);
    printf("not signed: the metadata (VERSION, SAMPLE_RATE, FRAME_LEN, BUFFER_LEN, MODIFIED_TIME, MODEL_COUNT,\n"
           "  MEMORY_USAGE, FLOOR_MULTIPLIER, SOUNDPACK_NAME, MIN_DETECTION), the header's metadata descriptor\n"
           "  and each model's trailer (name, default threshold, sensitivity curve); the engine refuses only\n"
           "  implausible values there, so a plausible change goes unnoticed\n");
    uint32_t loaded = 0, load = 0;
    int32_t status = engine_load(path, &loaded, &load);
    // With another key the engine (which knows only its own) refuses the
    // signatures; when every signature holds with the given key and zutool finds
    // nothing else, the archive is judged by the given key.
    const bool other_key = pubkey && status == ZU_ERR_FORMAT && signature_problems == 0 && explained == 0;
    // explained does not enter the verdict directly. Without --pubkey, an archive the engine loads
    // is ok whatever was listed above; the count matters only for other_key, where no finding at
    // all is tolerated.
    bool ok = status == ZU_OK || other_key;
    if (pubkey && status == ZU_OK) {
        printf("engine load: ok, but the engine checks signatures with this build's model key, not the key given\n");
        // The load proves the signatures under the engine's own key, but the question was about
        // another one, so the walk's count replaces the engine's answer.
        ok = signature_problems == 0;
    } else if (status == ZU_OK) {
        // A figure above 60 is only remarked on, since engine_load sets the overload policy that
        // lets it pass.
        printf("engine load: ok, %u model%s in a 16000 Hz instance, load figure %u%s\n", loaded,
               loaded == 1 ? "" : "s", load, load > 60 ? " (above the default limit 60)" : "");
    } else if (other_key) {
        printf("engine load: %s (%d) with this build's model key (not the key given)\n", zutool_status_name(status),
               status);
    } else {
        // The status name alone would not point to the number of models, so the hint is added when
        // more than 32 entries come together with ZU_ERR_NO_MEMORY.
        printf("engine load: FAILED: %s (%d)%s\n", zutool_status_name(status), status,
               status == ZU_ERR_NO_MEMORY && entries > 32 ? ", a soundpack holds at most 32 models" : "");
    }
    if (!ok) {
        // After a successful load ok can be false in just one way, through bad signatures under
        // --pubkey, so status is enough to pick the reason.
        printf("%s: FAILED (%s)\n", path,
               status != ZU_OK ? "the engine refuses it" : "signatures invalid with the given key");
        return 1;
    }
    printf("%s: ok (%u model%s, signatures checked with %s)\n", path, entries,
           entries == 1 ? "" : "s", pubkey ? "the given key" : "this build's model key");
    return 0;
}

int zutool_spk(int argc, char **argv) {
    // argc is tested first, so argv[1] is not read when it is missing. That case is an error, with
    // the usage on stderr and status 2; a request for help prints to stdout and returns 0.
    if (argc < 2 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0) {
        fputs(spk_usage, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    if (zutool_wants_help(argc, argv)) {
        fputs(spk_usage, stdout);
        return 0;
    }
    // The shift puts the action's name at index 0, which is why the actions' own loops start at 1.
    if (strcmp(argv[1], "pack") == 0) return spk_pack(argc - 1, argv + 1);
    if (strcmp(argv[1], "info") == 0) return spk_info(argc - 1, argv + 1);
    if (strcmp(argv[1], "verify") == 0) return spk_verify(argc - 1, argv + 1);
    return zutool_fail("spk: unknown action '%s' (pack, info or verify)", argv[1]);
}
