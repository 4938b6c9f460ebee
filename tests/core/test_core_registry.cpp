// The registry: soundpack and model life cycles, ids and slot reuse, archive
// refusals, tags, flags, iteration, information records, the overload policies
// and the load accounting invariant.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "model_blob.h"
#include "src/zu_bytes.h"
#include "test_support.h"

// Builds metadata with plausible values, so a test changes only the field it is about. model_count
// is simply what the metadata claims: nothing here compares it with the entries later passed to
// write_archive, which is how the refusal tests make the two disagree.
static spk_settings settings_for(uint16_t model_count, uint32_t rate = 16000) {
    spk_settings s;
    s.name = "Test";
    s.sample_rate = rate;
    s.model_count = model_count;
    s.buffer_len = 256;
    s.min_detection = 100;
    return s;
}

// Recomputes both totals from the model table and compares them with the stored ones. The loop
// runs over model_slots, not model_count, because an unload leaves an empty slot in the middle:
// with models in slots 1 and 3 there are four slots but a count of 2.
static void expect_invariant(const zu_instance *in) {
    EXPECT_EQ(in->load_used, active_load_sum(in));
    uint32_t n = 0;
    for (uint32_t i = 0; i < in->model_slots; i++) n += in->models[i] != nullptr;
    EXPECT_EQ(n, in->model_count);
}

// Copies the ids into a vector and frees the array, which belongs to the caller, so tests have
// nothing to release. The null and zero starting values give an empty vector if the call fails
// without writing them. The status is checked with EXPECT because a gtest ASSERT cannot be used in
// a function that returns a value.
static std::vector<int32_t> mids_of(zu_instance *in, int32_t spid) {
    int32_t *mids = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(zu_get_mids_for_spid(in, spid, &mids, &count), ZU_OK);
    std::vector<int32_t> v(mids, mids + count);
    free(mids);
    return v;
}

TEST(CoreRegistry, FixtureLoadsAreAsExpected) {
    // The overload tests need models whose load is not zero.
    instance_holder h;
    int32_t mid = -1;
    ASSERT_EQ(zu_load_model(h.in, fixture("small.bsmf").c_str(), &mid), ZU_OK);
    EXPECT_GT(model_load_figure(h.in->models[mid]), 0u);
    // With a single running model the instance's total must be exactly that model's figure, so
    // later tests can express limits in terms of it.
    EXPECT_EQ(h.in->load_used, model_load_figure(h.in->models[mid]));
}

// Follows the ids through a full cycle. The two soundpacks get models 0, 1 and 2; unloading the
// first frees 0 and 1; a lone model then takes 0, so the reloaded soundpack has to make do with 1
// and 3.
TEST(CoreRegistry, SoundpackLifeCycle) {
    instance_holder h;
    int32_t a = -1, b = -1;
    ASSERT_EQ(zu_add_and_start_soundpack(h.in, fixture("two.spk").c_str(), nullptr, &a), ZU_OK);
    ASSERT_EQ(zu_add_and_start_soundpack(h.in, fixture("wide.spk").c_str(), "w", &b), ZU_OK);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(mids_of(h.in, a), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(mids_of(h.in, b), (std::vector<int32_t>{2}));
    EXPECT_EQ(zu_get_number_of_models(h.in), 3);
    EXPECT_EQ(zu_get_number_of_soundpacks(h.in), 2);
    // Starts at a value that is no valid answer here, so a call that returned ZU_OK without
    // writing the id would show.
    int32_t spid = 9;
    EXPECT_EQ(zu_get_spid_for_mid(h.in, 2, &spid), ZU_OK);
    EXPECT_EQ(spid, 1);
    expect_invariant(h.in);

    // The soundpack's record is read directly to see what was stored, and the pointer is used only
    // while the soundpack is loaded. Each model also points back to this record, which is how a
    // mid leads to its spid.
    const zu_soundpack *sp = h.in->soundpacks[a];
    EXPECT_EQ(sp->min_detection, 300u);
    EXPECT_EQ(sp->floor_multiplier, 32u);
    EXPECT_EQ(sp->flags, ZU_ACTIVE);
    EXPECT_EQ(h.in->models[0]->soundpack, sp);
    EXPECT_STREQ(h.in->models[1]->name, "mid");
    EXPECT_EQ(h.in->models[1]->flags, ZU_ACTIVE);
    EXPECT_EQ(zu_is_active_soundpack(h.in, a), 1);

    zu_soundpack_info info;
    ASSERT_EQ(zu_get_soundpack_info_from_spid(h.in, a, &info), ZU_OK);
    EXPECT_STREQ(info.name, "Two");
    // A soundpack loaded without a tag reports the text "(nil)" and not a null pointer. Both
    // strings are allocated for the caller, who frees them even in this case.
    EXPECT_STREQ(info.tag, "(nil)");
    EXPECT_EQ(info.trigger_level, -90.0f);
    EXPECT_EQ(info.sensitivity, 0.0f);
    EXPECT_EQ(info.model_count, 2u);
    // For a loaded soundpack the memory figure is 0, while the same record read from the file
    // gives a non-zero number of whole KiB, as SoundpackInformationFromFile checks. The two
    // sources are not interchangeable.
    EXPECT_EQ(info.memory_usage, 0u);
    EXPECT_EQ(info.sample_rate, 16000u);
    EXPECT_EQ(info.buffer_len, 512u);  // the longest model buffer, as packed
    free(info.name);
    free(info.tag);

    int32_t *spids = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(zu_get_all_spids(h.in, &spids, &count), ZU_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(spids[0], 0);
    EXPECT_EQ(spids[1], 1);
    free(spids);

    // Unloading keeps ids; the freed model slots are reused lowest first.
    EXPECT_EQ(zu_unload_soundpack(h.in, a), ZU_OK);
    // The slot is empty by now, so a repeated unload is an unknown id and must not lower the
    // counts a second time.
    EXPECT_EQ(zu_unload_soundpack(h.in, a), ZU_ERR_UNKNOWN_ID);
    EXPECT_EQ(zu_get_number_of_models(h.in), 1);
    EXPECT_EQ(zu_get_number_of_soundpacks(h.in), 1);
    // The slot count stays at 2 although one soundpack is left, because slot 1 is still in use and
    // its id must not move. Loops over the table therefore have to expect empty slots.
    EXPECT_EQ(h.in->soundpack_slots, 2u);
    expect_invariant(h.in);
    int32_t mid = -1;
    ASSERT_EQ(zu_load_model(h.in, fixture("small.bsmf").c_str(), &mid), ZU_OK);
    EXPECT_EQ(mid, 0);
    // soundpack_count is 1 and slot 1 is taken: the new soundpack takes free slot 0.
    ASSERT_EQ(zu_set_overload_action(h.in, ZU_OVERLOAD_ALLOW, 60), ZU_OK);  // small twice and mid exceed 60
    int32_t c = -1;
    ASSERT_EQ(zu_add_and_start_soundpack(h.in, fixture("two.spk").c_str(), nullptr, &c), ZU_OK);
    EXPECT_EQ(c, 0);
    // Slot 0 went to the lone model and slot 2 still belongs to the wide soundpack. The first
    // model fills the gap at 1 and the second extends the table to 3, so a soundpack's mids need
    // not be consecutive.
    EXPECT_EQ(mids_of(h.in, c), (std::vector<int32_t>{1, 3}));
    expect_invariant(h.in);
    ASSERT_EQ(zu_get_all_spids(h.in, &spids, &count), ZU_OK);
    EXPECT_EQ(count, 2u);
    free(spids);
}

// Each row writes an archive with one defect and loads it into an instance that already holds a
// soundpack. A refusal has to undo whatever the attempt inserted, and the soundpack loaded
// beforehand shows that the undoing touches nothing else.
TEST(CoreRegistry, ArchiveRefusalsLeaveTheTablesAsTheyWere) {
    temp_dir dir("core_registry");
    std::vector<uint8_t> small = fixture_bytes("small.bsmf");
    // A signed-part byte changed: the second model fails after the first was inserted.
    spk_entry bad_sig = model_entry("bad.bsmf", "small.bsmf");
    bad_sig.content[40] ^= 1;
    // As long as a real model, so its size cannot be the reason for the refusal; only the content
    // is wrong.
    spk_entry not_model{"text.bsmf", std::vector<uint8_t>(small.size(), 'x')};
    spk_entry too_big = model_entry("big.bsmf", "small.bsmf");
    // The size word is big-endian, so this sets its highest byte and makes the claimed size at
    // least 0x7F000000, over two thousand million bytes.
    too_big.content[4] = 0x7F;  // blob size word far beyond the entry

    struct row {
        const char *name;
        spk_settings settings;
        std::vector<spk_entry> entries;
        int32_t status;
    } rows[] = {
        {"count above entries", settings_for(3), {model_entry("a", "small.bsmf"), model_entry("b", "mid.bsmf")},
         ZU_ERR_FILE},
        {"count below entries", settings_for(1), {model_entry("a", "small.bsmf"), model_entry("b", "mid.bsmf")},
         ZU_ERR_FILE},
        {"no entries", settings_for(0), {}, ZU_ERR_FILE},
        {"entry not a model", settings_for(2), {model_entry("a", "small.bsmf"), not_model}, ZU_ERR_FILE},
        {"blob larger than its entry", settings_for(1), {too_big}, ZU_ERR_FILE},
        {"signature broken in the second model", settings_for(2), {model_entry("a", "small.bsmf"), bad_sig},
         ZU_ERR_FORMAT},
        {"metadata for 8 kHz", settings_for(1, 8000), {model_entry("a", "small.bsmf")}, ZU_ERR_SAMPLE_RATE},
        {"8 kHz model in a 16 kHz archive", settings_for(1), {model_entry("a", "rate8k.bsmf")},
         ZU_ERR_SAMPLE_RATE},
    };
    instance_holder h;
    int32_t keep = -1;
    ASSERT_EQ(zu_add_and_start_soundpack(h.in, fixture("wide.spk").c_str(), nullptr, &keep), ZU_OK);
    // Taken after the first soundpack is loaded, so the comparison values are not zero. The wide
    // soundpack has one model, hence one slot. In the row with the broken second model the first
    // model takes a further slot, and the count has to come back down to 1.
    const uint32_t slots = h.in->model_slots, load = h.in->load_used;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string path = dir.file("t.spk");
        write_archive(path, r.settings, r.entries);
        // An arbitrary marker. A refused load must leave the caller's id as it was, so a caller
        // cannot mistake a half-made soundpack for a loaded one.
        int32_t spid = 77;
        EXPECT_EQ(zu_add_and_start_soundpack(h.in, path.c_str(), nullptr, &spid), r.status);
        EXPECT_EQ(spid, 77);
        EXPECT_EQ(zu_get_number_of_soundpacks(h.in), 1);
        EXPECT_EQ(zu_get_number_of_models(h.in), 1);
        EXPECT_EQ(h.in->model_slots, slots);
        EXPECT_EQ(h.in->load_used, load);
        expect_invariant(h.in);
    }

    // An entry whose content sum is wrong is a damaged archive.
    std::vector<uint8_t> archive;
    {
        std::string path = dir.file("sum.spk");
        write_archive(path, settings_for(1), {model_entry("a", "small.bsmf")});
        std::string error;
        ASSERT_TRUE(read_whole_file(path.c_str(), &archive, &error));
        // The bit is flipped after the archive was written, so the stored sum is still that of the
        // original content and the archive check fails with ZU_ERR_FILE. In the broken signature
        // row the content was changed before packing, so the sum matches and the model's own check
        // answers with ZU_ERR_FORMAT.
        archive[spk_entry_content_offset(archive, 0) + 100] ^= 1;
        ASSERT_TRUE(write_whole_file(path.c_str(), archive, &error));
        int32_t spid = -1;
        EXPECT_EQ(zu_add_and_start_soundpack(h.in, path.c_str(), nullptr, &spid), ZU_ERR_FILE);
    }
    int32_t spid = -1;
    EXPECT_EQ(zu_add_and_start_soundpack(h.in, fixture("rate8k.spk").c_str(), nullptr, &spid), ZU_ERR_SAMPLE_RATE);
    EXPECT_EQ(zu_add_and_start_soundpack(h.in, dir.file("missing.spk").c_str(), nullptr, &spid), ZU_ERR_OPEN);
    // A valid model file is not an archive, and the soundpack loader answers with the same code as
    // for a missing file. A caller cannot tell the two apart by the status.
    EXPECT_EQ(zu_add_and_start_soundpack(h.in, fixture("small.bsmf").c_str(), nullptr, &spid), ZU_ERR_OPEN);
    EXPECT_EQ(zu_add_and_start_soundpack(h.in, fixture("thirtythree.spk").c_str(), nullptr, &spid), ZU_ERR_NO_MEMORY);
    EXPECT_EQ(zu_add_and_start_soundpack(h.in, nullptr, nullptr, &spid), ZU_ERR_ARGUMENT);
    EXPECT_EQ(zu_add_and_start_soundpack(h.in, fixture("two.spk").c_str(), nullptr, nullptr), ZU_ERR_ARGUMENT);
    EXPECT_EQ(zu_get_number_of_models(h.in), 1);
    EXPECT_EQ(h.in->model_slots, slots);
    expect_invariant(h.in);
}

TEST(CoreRegistry, NonRegularAndOversizedFilesAreRefusedBeforeReading) {
    // The file layer opens only regular files of at most 16 MiB: a soundpack, a
    // model file or model information from a FIFO, a directory, a device or a huge
    // file is refused at once (and without blocking on the FIFO).
    temp_dir dir("core_bounded");
    const std::string fifo = dir.file("fifo"), big = dir.file("big.bsmf");
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // The refusal therefore has to come without waiting on it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A model file followed by zeros to one byte past the cap, sparse apart from the model.
    std::vector<uint8_t> model = fixture_bytes("small.bsmf");
    FILE *f = fopen(big.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(model.data(), 1, model.size(), f);
    // Extends the file to 16777217 bytes, one more than the cap. The model's bytes may still be in
    // the stdio buffer at this point; fclose then writes them at offset 0, which leaves the
    // extended size as it is. The file must be closed before the engine opens it.
    ASSERT_EQ(ftruncate(fileno(f), 16 * 1024 * 1024 + 1), 0);
    fclose(f);
    instance_holder h;
    alarm(20);  // a hang on the FIFO fails the test instead of stalling it
    for (const std::string &path : {fifo, dir.path, std::string("/dev/zero"), big}) {
        SCOPED_TRACE(path);
        int32_t id = 77;
        EXPECT_EQ(zu_add_and_start_soundpack(h.in, path.c_str(), nullptr, &id), ZU_ERR_OPEN);
        EXPECT_EQ(zu_load_model(h.in, path.c_str(), &id), ZU_ERR_OPEN);
        EXPECT_EQ(id, 77);
        zu_model_info info = {};
        // The four entry points refuse the same file with three codes: both loaders say
        // ZU_ERR_OPEN, model information says ZU_ERR_FILE and soundpack information says
        // ZU_ERR_ARGUMENT. Callers may depend on these, so they are checked one by one.
        EXPECT_EQ(zu_get_model_info(path.c_str(), &info), ZU_ERR_FILE);
        zu_soundpack_info spinfo = {};
        EXPECT_EQ(zu_get_soundpack_info_from_file(path.c_str(), &spinfo), ZU_ERR_ARGUMENT);
    }
    // Cancels the pending alarm. By default SIGALRM ends the process, so a timer left running
    // could kill a later test in the same program.
    alarm(0);
    EXPECT_EQ(zu_get_number_of_models(h.in), 0);
    // The same file cut to exactly the cap loads (what follows the trailer is not read).
    ASSERT_EQ(truncate(big.c_str(), 16 * 1024 * 1024), 0);
    int32_t mid = -1;
    // At exactly 16777216 bytes the size test passes, which shows that the cap itself is allowed
    // and that the refusal above was due to the single extra byte.
    EXPECT_EQ(zu_load_model(h.in, big.c_str(), &mid), ZU_OK);
}

// ---- plausibility of the unprotected metadata and trailers ---------------------------------

TEST(CoreRegistry, ReportedMetadataLoadsAndBrokenDetectionFieldsAreRefused) {
    // Neither the header nor the metadata is covered by a sum or a signature. Fields
    // that steer detection (MIN_DETECTION, FLOOR_MULTIPLIER) are refused when plainly
    // broken; fields the engine only reports refuse nothing, whatever another writer
    // put there (each model carries its own buffer length).
    temp_dir dir("core_meta");
    struct row {
        const char *what;
        bool tagged;
        // A plain function pointer, so the lambdas in the rows cannot capture anything. Each one
        // gets the complete settings and changes just what its row names.
        void (*change)(spk_settings *);
        int32_t status;
    } rows[] = {
        {"as written by spk pack", true, [](spk_settings *) {}, ZU_OK},
        // reported only: these load
        {"BUFFER_LEN larger than the longest model's", true, [](spk_settings *s) { s->buffer_len = 16000; }, ZU_OK},
        {"BUFFER_LEN of the shorter model", true, [](spk_settings *s) { s->buffer_len = 256; }, ZU_OK},
        {"BUFFER_LEN 512 with bit 24 flipped", true, [](spk_settings *s) { s->buffer_len = 512 | 1u << 24; }, ZU_OK},
        {"BUFFER_LEN 0", true, [](spk_settings *s) { s->buffer_len = 0; }, ZU_OK},
        {"fixed form, BUFFER_LEN 16 thousands", false, [](spk_settings *s) { s->buffer_len = 16000; }, ZU_OK},
        {"fixed form, BUFFER_LEN 1000 kept as 1000", false, [](spk_settings *s) { s->buffer_len = 1000; }, ZU_OK},
        {"FRAME_LEN 128", true, [](spk_settings *s) { s->frame_len_log2 = 7; }, ZU_OK},
        {"FRAME_LEN 512", true, [](spk_settings *s) { s->frame_len_log2 = 9; }, ZU_OK},
        {"FRAME_LEN 0 (log2 32)", true, [](spk_settings *s) { s->frame_len_log2 = 32; }, ZU_OK},
        {"MODIFIED_TIME 0", true, [](spk_settings *s) { s->modified_time = 0; }, ZU_OK},
        {"MEMORY_USAGE 255 KiB", true, [](spk_settings *s) { s->memory_usage_kib = 255; }, ZU_OK},
        {"empty name", true, [](spk_settings *s) { s->name.clear(); }, ZU_OK},
        {"VERSION 0x00020000", true, [](spk_settings *s) { s->version = 0x00020000; }, ZU_OK},
        {"VERSION 0x00030001", true, [](spk_settings *s) { s->version = 0x00030001; }, ZU_OK},
        // steer detection: plainly broken values are refused, the limits load
        {"MIN_DETECTION 60 s", true, [](spk_settings *s) { s->min_detection = 60000; }, ZU_OK},
        {"MIN_DETECTION 60.001 s", true, [](spk_settings *s) { s->min_detection = 60001; }, ZU_ERR_FILE},
        {"MIN_DETECTION 100 ms with bit 24 flipped", true, [](spk_settings *s) { s->min_detection = 100 | 1u << 24; },
         ZU_ERR_FILE},
        {"FLOOR_MULTIPLIER 1", true, [](spk_settings *s) { s->floor_multiplier = 1; }, ZU_OK},
        {"FLOOR_MULTIPLIER 255", true, [](spk_settings *s) { s->floor_multiplier = 255; }, ZU_OK},
        {"FLOOR_MULTIPLIER 0", true, [](spk_settings *s) { s->floor_multiplier = 0; }, ZU_ERR_FILE},
        {"fixed form, FLOOR_MULTIPLIER 0", false,
         [](spk_settings *s) {
             // The fixed form with this buffer length loads in an earlier row, so the refusal here
             // can only come from the multiplier.
             s->buffer_len = 1000;
             s->floor_multiplier = 0;
         },
         ZU_ERR_FILE},
    };
    // One instance serves all the rows. An accepted soundpack is unloaded at the end of its row,
    // so the next row starts with empty tables and a leak in one row shows in the counts.
    instance_holder h;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        spk_settings s = settings_for(2);
        s.buffer_len = 512;  // the longer of small (256) and mid (512)
        s.modified_time = 1700000000;
        if (!r.tagged) s.min_detection = 0;  // the fixed form has none
        // Applied after the defaults above. The other way round, the default buffer length of 512
        // would overwrite the value that a row wants to test.
        r.change(&s);
        const std::string path = dir.file("meta.spk");
        write_archive(path, s, {model_entry("a", "small.bsmf"), model_entry("b", "mid.bsmf")}, r.tagged);
        const uint32_t models = h.in->model_count, load = h.in->load_used;
        int32_t spid = 77;
        EXPECT_EQ(zu_add_and_start_soundpack(h.in, path.c_str(), nullptr, &spid), r.status);
        if (r.status == ZU_OK) {
            // The id is a valid index only after a successful load. After a refusal it still holds
            // the marker 77, which must not be used to index the table.
            const zu_soundpack *sp = h.in->soundpacks[spid];
            EXPECT_EQ(sp->min_detection, s.min_detection);
            // The getter returns the duration and its error codes through the same signed value,
            // hence the cast. The longest accepted duration, 60000 ms, fits easily.
            EXPECT_EQ(zu_get_soundpack_min_detection(h.in, spid), (int32_t)s.min_detection);
            EXPECT_EQ(sp->model_count, 2u);
            // The registry reports BUFFER_LEN as stored; the models keep their own buffers.
            zu_soundpack_info info = {};
            ASSERT_EQ(zu_get_soundpack_info_from_spid(h.in, spid, &info), ZU_OK);
            EXPECT_EQ(info.buffer_len, s.buffer_len);
            free(info.name);
            free(info.tag);
            // The two buffer lengths come from the models themselves, so even a row whose metadata
            // says 0 or 16000 leaves them at 256 and 512. Detection does not depend on the
            // reported field.
            EXPECT_EQ(sp->models[0]->buffer_len, 256u);
            EXPECT_EQ(sp->models[1]->buffer_len, 512u);
            EXPECT_EQ(zu_unload_soundpack(h.in, spid), ZU_OK);
        } else {
            EXPECT_EQ(spid, 77);
        }
        EXPECT_EQ(h.in->model_count, models);
        EXPECT_EQ(h.in->load_used, load);
        EXPECT_EQ(zu_get_number_of_soundpacks(h.in), 0);
    }
    // The getter's refusals: no instance, an spid that names nothing (also after unloading).
    EXPECT_EQ(zu_get_soundpack_min_detection(nullptr, 0), ZU_ERR_INSTANCE);
    // Id 0 was used by the soundpacks above and is empty again. The others lie below the table,
    // next to it and far beyond it, so the range check and the empty slot check are both
    // exercised.
    for (int32_t spid : {-1, 0, 1, 1000}) EXPECT_EQ(zu_get_soundpack_min_detection(h.in, spid), ZU_ERR_UNKNOWN_ID);
}

TEST(CoreRegistry, SoundpackInformationRefusesOnlyAnUnknownVersion) {
    // Reading information from a file refuses a VERSION whose major is not 2 or
    // that lies above the engine's own; the other fields are reported as stored.
    temp_dir dir("core_meta_info");
    struct row {
        // The upper 16 bits are the major number and the lower 16 the minor one. 0x00020001 is the
        // highest version accepted and 0x00020002 is refused, while loading a soundpack does not
        // look at the field and accepts even 0x00030001.
        uint32_t version;
        int32_t status;
    } rows[] = {{0x00020000, ZU_OK}, {0x00020001, ZU_OK}, {0x00020002, ZU_ERR_FORMAT}, {0x00030001, ZU_ERR_FORMAT},
                {0x00010001, ZU_ERR_FORMAT}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.version);
        spk_settings s = settings_for(1);
        s.version = r.version;
        // This length and the frame length below are far from what the model uses. They are set in
        // every row to show that they neither cause a refusal nor get corrected on the way out.
        s.buffer_len = 16000;
        s.frame_len_log2 = 9;
        const std::string path = dir.file("info.spk");
        write_archive(path, s, {model_entry("a", "small.bsmf")});
        // Zeroed because the strings are freed after refusals too: pointers the call did not set
        // are then null, which free accepts.
        zu_soundpack_info info = {};
        EXPECT_EQ(zu_get_soundpack_info_from_file(path.c_str(), &info), r.status);
        if (r.status == ZU_OK) {
            EXPECT_EQ(info.buffer_len, 16000u);
        }
        free(info.name);
        free(info.tag);
    }
}

// The trailer of a model file: name length k at S + 4, the name, the default
// threshold, the entry count K, then K entries of position and threshold.
struct trailer_at {
    // Byte offsets into the whole file, not into the trailer, so they can be used directly to
    // overwrite a field.
    size_t threshold, count, entries;
    explicit trailer_at(const std::vector<uint8_t> &blob) {
        // S is the end of the signed part: the big-endian size word at offset 4 plus 12. The name
        // length is at S + 4 and the name starts at S + 5. With a name of five letters the
        // threshold is at S + 10, the entry count at S + 14 and the first entry at S + 15.
        const size_t S = (size_t)rd_u32(blob.data() + 4) + 12;
        threshold = S + 5 + blob[S + 4];
        count = threshold + 4;
        entries = count + 1;
    }
};

// Overwrites four bytes in place, highest first, as the file format stores them. 300u << 16 is
// 0x012C0000 and becomes 01 2C 00 00. The vector must already reach to at + 4, since nothing is
// appended.
static void put_be32_at(std::vector<uint8_t> *b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) (*b)[at + i] = (uint8_t)(v >> (24 - 8 * i));
}

TEST(CoreRegistry, ImplausibleModelTrailersAreRefused) {
    // small.json: default threshold -1.0, curve (0, 2.0) (128, -1.0) (255, -6.0).
    // The trailer lies outside the signature: thresholds beyond +-256.0 and curve
    // positions that decrease are a damaged file; the limits themselves load.
    const std::vector<uint8_t> good = fixture_bytes("small.bsmf");
    const trailer_at at(good);
    // The rows address the third curve entry by a fixed offset. With fewer entries they would
    // change bytes outside the curve, so the test stops here if the fixture differs.
    ASSERT_EQ(good[at.count], 3);
    // 256.0 in 16.16 fixed point, which is 16777216. Adding 1 gives the next representable value,
    // so the rows test both sides of the limit at the smallest possible step.
    const uint32_t limit = 256u << 16;
    struct row {
        const char *what;
        // Zero can stand for no change because a trailer field never starts at offset 0, where the
        // signed part begins. The curve entries are 5 bytes each, one for the position and four
        // for the threshold, so entries + 2 * 5 + 1 is the threshold of the third.
        size_t offset;  // 0: none
        uint32_t value;
        bool byte;  // a position byte instead of a 32-bit threshold
        int32_t status;
    } rows[] = {
        {"as built", 0, 0, false, ZU_OK},
        {"default threshold -1.198 with bit 31 flipped (32766.8)", at.threshold, 0xFFFECD52u ^ 0x80000000u, false,
         ZU_ERR_FILE},
        {"default threshold 256.0", at.threshold, limit, false, ZU_OK},
        {"default threshold -256.0", at.threshold, (uint32_t)-(int32_t)limit, false, ZU_OK},
        {"default threshold 256.0 + 2^-16", at.threshold, limit + 1, false, ZU_ERR_FILE},
        {"default threshold -256.0 - 2^-16", at.threshold, (uint32_t)-(int32_t)(limit + 1), false, ZU_ERR_FILE},
        {"default threshold INT32_MIN", at.threshold, 0x80000000u, false, ZU_ERR_FILE},
        {"last curve threshold 300.0", at.entries + 2 * 5 + 1, 300u << 16, false, ZU_ERR_FILE},
        {"first curve threshold -256.0", at.entries + 1, (uint32_t)-(int32_t)limit, false, ZU_OK},
        {"middle position 255 (equal to the last)", at.entries + 5, 255, true, ZU_OK},
        {"middle position 0 (equal to the first)", at.entries + 5, 0, true, ZU_OK},
        {"last position 100, below the middle one", at.entries + 2 * 5, 100, true, ZU_ERR_FILE},
    };
    temp_dir dir("core_trailer");
    instance_holder h;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // A fresh copy for every row, so that no earlier change remains and the status depends on
        // this row's field alone.
        std::vector<uint8_t> blob = good;
        if (r.offset && r.byte) blob[r.offset] = (uint8_t)r.value;
        if (r.offset && !r.byte) put_be32_at(&blob, r.offset, r.value);
        const std::string path = dir.file("m.bsmf");
        std::string error;
        ASSERT_TRUE(write_whole_file(path.c_str(), blob, &error)) << error;
        int32_t mid = 77;
        EXPECT_EQ(zu_load_model(h.in, path.c_str(), &mid), r.status);
        if (r.status == ZU_OK) {
            EXPECT_EQ(zu_unload_model(h.in, mid), ZU_OK);
        } else {
            EXPECT_EQ(mid, 77);
        }
        // The same entry in a soundpack fails the soundpack with the same code.
        write_archive(dir.file("m.spk"), settings_for(1), {spk_entry{"m.bsmf", blob}});
        // The archive was written around the changed model, so its content sum is right and the
        // refusal comes from the trailer check. This shows that both ways of loading a model apply
        // the same limits.
        int32_t spid = 77;
        EXPECT_EQ(zu_add_and_start_soundpack(h.in, dir.file("m.spk").c_str(), nullptr, &spid), r.status);
        if (r.status == ZU_OK) {
            EXPECT_EQ(zu_unload_soundpack(h.in, spid), ZU_OK);
        }
        EXPECT_EQ(zu_get_number_of_models(h.in), 0);
        EXPECT_EQ(h.in->load_used, 0u);
    }
}

TEST(CoreRegistry, EveryBuiltSoundpackLoads) {
    // The soundpacks the build makes from soundpacks/ (test and production) pass
    // the plausibility checks, into the instance the programs create.
    const std::string list = SONIVALE_BUILT_SOUNDPACKS;
    size_t start = 0, count = 0;
    // Splits the list at each '|'. For "a|b" the first round takes "a" and sets start to 2; the
    // second finds no separator, takes "b" up to the end and sets start to 4, beyond the size of
    // 3, which ends the loop.
    while (start < list.size()) {
        size_t end = list.find('|', start);
        if (end == std::string::npos) end = list.size();
        const std::string path = list.substr(start, end - start);
        start = end + 1;
        if (path.empty()) continue;
        SCOPED_TRACE(path);
        // A new instance for each soundpack, so its load is judged alone and does not add up with
        // that of the previous ones.
        instance_holder h("{\"input_sample_rate\":16000,\"frame_length\":256}");
        ASSERT_EQ(h.status, ZU_OK);
        int32_t spid = -1;
        EXPECT_EQ(zu_add_and_start_soundpack(h.in, path.c_str(), nullptr, &spid), ZU_OK);
        count++;
    }
    // Without this check an empty or wrongly built list would run no round of the loop and the
    // test would pass without loading anything.
    EXPECT_GE(count, 4u);
}

TEST(CoreRegistry, ModelFileLifeCycle) {
    temp_dir dir("core_models");
    instance_holder h;
    int32_t m0 = -1, m1 = -1, m2 = -1;
    ASSERT_EQ(zu_load_model(h.in, fixture("small.bsmf").c_str(), &m0), ZU_OK);
    ASSERT_EQ(zu_load_model(h.in, fixture("wide.bsmf").c_str(), &m1), ZU_OK);
    EXPECT_EQ(m0, 0);
    EXPECT_EQ(m1, 1);
    uint32_t flags = 0;
    EXPECT_EQ(zu_get_model_flags(h.in, m0, &flags), ZU_OK);
    EXPECT_EQ(flags, ZU_ACTIVE);
    int32_t spid = 5;
    EXPECT_EQ(zu_get_spid_for_mid(h.in, m0, &spid), ZU_OK);
    // A model loaded from its own file belongs to no soundpack. That is a valid answer, so the
    // status is ZU_OK and the id is -1; only a mid that names no model is an error.
    EXPECT_EQ(spid, -1);
    EXPECT_EQ(h.in->models[m0]->ring_len, h.in->models[m0]->ring_frames);

    EXPECT_EQ(zu_unload_model(h.in, m0), ZU_OK);
    // An empty slot is reported as ZU_ERR_ARGUMENT here, unlike zu_unload_soundpack, which answers
    // ZU_ERR_UNKNOWN_ID for the same situation.
    EXPECT_EQ(zu_unload_model(h.in, m0), ZU_ERR_ARGUMENT);
    EXPECT_EQ(h.in->load_used, active_load_sum(h.in));
    // The highest mid still answers after a lower one was freed.
    zu_model_info info{};
    EXPECT_EQ(zu_get_model_info_from_mid(h.in, m1, &info), ZU_OK);
    EXPECT_EQ(zu_get_model_flags(h.in, m1, &flags), ZU_OK);
    ASSERT_EQ(zu_load_model(h.in, fixture("mid.bsmf").c_str(), &m2), ZU_OK);
    EXPECT_EQ(m2, 0);

    int32_t sp = -1;
    ASSERT_EQ(zu_add_and_start_soundpack(h.in, fixture("two.spk").c_str(), nullptr, &sp), ZU_OK);
    int32_t in_pack = mids_of(h.in, sp)[0];
    // A soundpack owns its models, so they leave only together with it. Removing one alone would
    // leave the soundpack's list pointing at a model that is gone.
    EXPECT_EQ(zu_unload_model(h.in, in_pack), ZU_ERR_IN_SOUNDPACK);
    EXPECT_TRUE(h.in->models[in_pack] != nullptr);

    // Refusals.
    std::vector<uint8_t> small = fixture_bytes("small.bsmf");
    std::string error, cut = dir.file("cut.bsmf"), text = dir.file("text.bsmf");
    ASSERT_TRUE(write_whole_file(cut.c_str(), std::vector<uint8_t>(small.begin(), small.begin() + 100), &error));
    ASSERT_TRUE(write_whole_file(text.c_str(), std::vector<uint8_t>(300, 'x'), &error));
    int32_t mid = 42;
    // A null path is ZU_ERR_FILE for a model but ZU_ERR_ARGUMENT for a soundpack, while a null id
    // pointer is ZU_ERR_ARGUMENT for both.
    EXPECT_EQ(zu_load_model(h.in, nullptr, &mid), ZU_ERR_FILE);
    EXPECT_EQ(zu_load_model(h.in, fixture("small.bsmf").c_str(), nullptr), ZU_ERR_ARGUMENT);
    EXPECT_EQ(zu_load_model(h.in, dir.file("missing").c_str(), &mid), ZU_ERR_OPEN);
    EXPECT_EQ(zu_load_model(h.in, cut.c_str(), &mid), ZU_ERR_FORMAT);
    EXPECT_EQ(zu_load_model(h.in, text.c_str(), &mid), ZU_ERR_FORMAT);
    EXPECT_EQ(zu_load_model(h.in, fixture("rate8k.bsmf").c_str(), &mid), ZU_ERR_SAMPLE_RATE);
    EXPECT_EQ(mid, 42);
    expect_invariant(h.in);
    EXPECT_EQ(zu_unload_model(h.in, -1), ZU_ERR_ARGUMENT);
    EXPECT_EQ(zu_unload_model(h.in, 1000), ZU_ERR_ARGUMENT);
}

TEST(CoreRegistry, ModelTableGrowsPast32) {
    instance_holder h;
    for (int i = 0; i < 40; i++) {
        int32_t mid = -1;
        ASSERT_EQ(zu_load_model(h.in, fixture("wide.bsmf").c_str(), &mid), ZU_OK);
        EXPECT_EQ(mid, i);
    }
    EXPECT_EQ(h.in->model_capacity, 64u);
    // Entry 63 has never belonged to a model, as only 40 are loaded. Growing the table must fill
    // the new part of the score array as well, or a model placed there later could start with a
    // leftover value.
    EXPECT_EQ(h.in->scores[63], ZU_NO_SCORE);
    EXPECT_EQ(zu_get_number_of_models(h.in), 40);
}

TEST(CoreRegistry, TagsAndFlags) {
    instance_holder h;
    int32_t a = -1, b = -1;
    ASSERT_EQ(zu_add_and_start_soundpack(h.in, fixture("two.spk").c_str(), "dup", &a), ZU_OK);
    ASSERT_EQ(zu_add_and_start_soundpack(h.in, fixture("wide.spk").c_str(), "dup", &b), ZU_OK);
    // Tags need not be unique. When two soundpacks share one, the lookup returns the one with the
    // lower id, here 0, and the other becomes reachable by tag only once it is given its own.
    EXPECT_EQ(zu_get_spid(h.in, "dup"), a);
    EXPECT_EQ(zu_get_spid(h.in, "Two"), ZU_ERR_FAILED);  // names are not tags
    EXPECT_EQ(zu_get_spid(h.in, nullptr), ZU_ERR_ARGUMENT);
    EXPECT_EQ(zu_set_tag(h.in, b, "wide"), ZU_OK);
    EXPECT_STREQ(zu_get_tag(h.in, b), "wide");
    EXPECT_EQ(zu_get_spid(h.in, "wide"), b);
    EXPECT_EQ(zu_set_tag(h.in, b, nullptr), ZU_ERR_ARGUMENT);
    EXPECT_EQ(zu_set_tag(h.in, 9, "x"), ZU_ERR_UNKNOWN_ID);
    EXPECT_EQ(zu_get_tag(h.in, 9), nullptr);

    uint32_t flags = 0;
    EXPECT_EQ(zu_set_soundpack_flags(h.in, a, 6), ZU_OK);
    EXPECT_EQ(zu_get_soundpack_flags(h.in, a, &flags), ZU_OK);
    EXPECT_EQ(flags, ZU_ACTIVE | ZU_CLIP_DETECTION);
    // Flags set on a soundpack are passed on to its models, so each of them must show the same
    // result as the soundpack.
    for (int32_t mid : mids_of(h.in, a)) {
        EXPECT_EQ(zu_get_model_flags(h.in, mid, &flags), ZU_OK);
        EXPECT_EQ(flags, ZU_ACTIVE | ZU_CLIP_DETECTION);
    }
    EXPECT_EQ(zu_set_soundpack_flags(h.in, a, 8), ZU_ERR_ARGUMENT);
    EXPECT_EQ(zu_set_soundpack_flags(h.in, 9, 4), ZU_ERR_UNKNOWN_ID);
    EXPECT_EQ(zu_set_soundpack_flags(h.in, a, 0), ZU_OK);  // never clears
    EXPECT_EQ(zu_get_soundpack_flags(h.in, a, &flags), ZU_OK);
    EXPECT_EQ(flags, ZU_ACTIVE | ZU_CLIP_DETECTION);
    EXPECT_EQ(zu_get_soundpack_flags(h.in, a, nullptr), ZU_ERR_ARGUMENT);

    int32_t wide = mids_of(h.in, b)[0];
    // The event flag belongs to the engine. A caller may pass it without getting an error, but it
    // is dropped and only the clip flag is added, whereas an unknown bit such as 8 refuses the
    // whole call.
    EXPECT_EQ(zu_set_model_flags(h.in, wide, ZU_IN_EVENT | ZU_CLIP_DETECTION), ZU_OK);
    EXPECT_EQ(zu_get_model_flags(h.in, wide, &flags), ZU_OK);
    EXPECT_EQ(flags, ZU_ACTIVE | ZU_CLIP_DETECTION);
    EXPECT_EQ(zu_set_model_flags(h.in, wide, 8), ZU_ERR_ARGUMENT);
    EXPECT_EQ(zu_set_model_flags(h.in, 99, 4), ZU_ERR_UNKNOWN_ID);
    // Written straight into the model because the setter above ignores this flag. The getter, in
    // contrast, does report it.
    h.in->models[wide]->flags |= ZU_IN_EVENT;  // as an open detection sets it
    EXPECT_EQ(zu_get_model_flags(h.in, wide, &flags), ZU_OK);
    EXPECT_EQ(flags, ZU_ACTIVE | ZU_IN_EVENT | ZU_CLIP_DETECTION);
    EXPECT_EQ(zu_get_model_flags(h.in, 99, &flags), ZU_ERR_UNKNOWN_ID);

    int32_t *mids = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(zu_get_mids_for_spid(h.in, 9, &mids, &count), ZU_ERR_UNKNOWN_ID);
    EXPECT_EQ(zu_get_mids_for_spid(h.in, a, nullptr, &count), ZU_ERR_ARGUMENT);
    int32_t spid = 0;
    EXPECT_EQ(zu_get_spid_for_mid(h.in, 99, &spid), ZU_ERR_UNKNOWN_ID);
}

TEST(CoreRegistry, Iteration) {
    instance_holder h;
    EXPECT_EQ(zu_get_first_model(h.in), -1);
    EXPECT_EQ(zu_end_model(h.in), 0);
    EXPECT_EQ(zu_get_first_spid(h.in), -1);
    EXPECT_EQ(zu_end_spid(h.in), 0);
    // Deliberately wrong starting values: with no soundpacks the call still succeeds, and it has
    // to overwrite both with a null array and a count of 0. The pointer is never followed.
    int32_t *spids = reinterpret_cast<int32_t *>(0x1);
    uint32_t count = 9;
    EXPECT_EQ(zu_get_all_spids(h.in, &spids, &count), ZU_OK);
    EXPECT_EQ(spids, nullptr);
    EXPECT_EQ(count, 0u);

    int32_t mid = -1;
    for (int i = 0; i < 4; i++) ASSERT_EQ(zu_load_model(h.in, fixture("wide.bsmf").c_str(), &mid), ZU_OK);
    ASSERT_EQ(zu_unload_model(h.in, 0), ZU_OK);
    ASSERT_EQ(zu_unload_model(h.in, 2), ZU_OK);
    std::vector<int32_t> seen;
    // The instance holds the position, and the end check tells whether the last step found a
    // model, so it has to be asked after each step and before the id is used. With 1 and 3 left,
    // the steps give 1, then 3 past the empty slot, then -1 with the end check at 0.
    for (int32_t id = zu_get_first_model(h.in); zu_end_model(h.in) == 1; id = zu_get_next_model(h.in)) {
        seen.push_back(id);
    }
    EXPECT_EQ(seen, (std::vector<int32_t>{1, 3}));
    EXPECT_EQ(zu_get_next_model(h.in), -1);  // again after the end
    EXPECT_EQ(zu_end_model(h.in), 0);

    int32_t s = -1;
    for (int i = 0; i < 3; i++) ASSERT_EQ(zu_add_and_start_soundpack(h.in, fixture("wide.spk").c_str(), nullptr, &s), ZU_OK);
    ASSERT_EQ(zu_unload_soundpack(h.in, 1), ZU_OK);
    seen.clear();
    // The soundpack iteration follows the same protocol. Slot 1 is empty and is skipped without
    // ending the loop early.
    for (int32_t id = zu_get_first_spid(h.in); zu_end_spid(h.in) == 1; id = zu_get_next_spid(h.in)) seen.push_back(id);
    EXPECT_EQ(seen, (std::vector<int32_t>{0, 2}));
    EXPECT_EQ(zu_get_next_spid(h.in), -1);
}

TEST(CoreRegistry, ModelInformation) {
    instance_holder h;
    int32_t mid = -1;
    ASSERT_EQ(zu_load_model(h.in, fixture("small.bsmf").c_str(), &mid), ZU_OK);
    char name[8];
    // The filler makes visible which bytes the call writes, so writing past the given size would
    // be noticed.
    memset(name, '#', sizeof name);
    zu_model_info info{};
    info.name_buffer = name;
    info.name_size = 4;
    ASSERT_EQ(zu_get_model_info_from_mid(h.in, mid, &info), ZU_OK);
    // With a size of 4 the name is cut to three letters and a terminating zero. The fifth byte
    // must still be the filler. The explicit length of 5 is needed because the expected text
    // contains a zero.
    EXPECT_EQ(std::string(name, 5), std::string("sma\0#", 5));
    EXPECT_EQ(info.sample_rate, 16000u);
    EXPECT_EQ(info.buffer_len, 256u);
    // Thresholds are reported in 16.16 fixed point: -65536 is -1.0 and the last curve value below,
    // -6 * 65536, is -6.0.
    EXPECT_EQ(info.threshold, -65536);
    EXPECT_EQ(info.curve_points, 3u);
    EXPECT_EQ(info.curve_position[1], 128u);
    EXPECT_EQ(info.curve_threshold[2], -6 * 65536);
    memset(name, '#', sizeof name);
    info.name_size = 0;
    // With a size of 0 not even a terminating zero may be written, although the buffer pointer is
    // still set. The numeric fields are filled as before.
    ASSERT_EQ(zu_get_model_info_from_mid(h.in, mid, &info), ZU_OK);
    EXPECT_EQ(name[0], '#');
    EXPECT_EQ(zu_get_model_info_from_mid(h.in, mid, nullptr), ZU_ERR_ARGUMENT);
    EXPECT_EQ(zu_get_model_info_from_mid(h.in, 3, &info), ZU_ERR_UNKNOWN_ID);

    // From files, through the same trailer reader as the loader.
    char longname[64];
    zu_model_info f{};
    f.name_buffer = longname;
    f.name_size = sizeof longname;
    ASSERT_EQ(zu_get_model_info(fixture("longcurve.bsmf").c_str(), &f), ZU_OK);
    EXPECT_STREQ(longname, "a_model_name_of_forty_character");  // 31 characters kept
    EXPECT_EQ(f.threshold, -5 * 32768);
    ASSERT_EQ(f.curve_points, 16u);  // 32 entries thinned: first and last kept
    EXPECT_EQ(f.curve_position[0], 0u);
    // The file has 32 curve entries at positions that are multiples of 8, and every second one is
    // kept. Entry 14 therefore comes from source entry 28, but entry 15 comes from 31 instead of
    // 30, so the curve still ends where the original does.
    EXPECT_EQ(f.curve_position[14], 28u * 8u);
    EXPECT_EQ(f.curve_position[15], 31u * 8u);
    EXPECT_EQ(f.curve_threshold[15], -31 * 16384);

    temp_dir dir("core_info");
    std::vector<uint8_t> small = fixture_bytes("small.bsmf");
    uint32_t signed_size = (uint32_t)small[4] << 24 | small[5] << 16 | small[6] << 8 | small[7];
    std::string error, bare = dir.file("bare.bsmf"), text = dir.file("text");
    // The blob without its trailer (and a trailer cut short) reads as having none.
    for (uint32_t cut : {signed_size + 12 + 4, signed_size + 12 + 7}) {
        ASSERT_TRUE(write_whole_file(bare.c_str(), std::vector<uint8_t>(small.begin(), small.begin() + cut), &error));
        memset(longname, '#', sizeof longname);
        ASSERT_EQ(zu_get_model_info(bare.c_str(), &f), ZU_OK);
        // This is the raw value -1, not -1.0, which would be -65536. Together with no curve points
        // and an empty name it marks a file without a usable trailer; the call itself succeeds.
        EXPECT_EQ(f.threshold, -1);
        EXPECT_EQ(f.curve_points, 0u);
        EXPECT_STREQ(longname, "");
    }
    ASSERT_TRUE(write_whole_file(text.c_str(), std::vector<uint8_t>(100, 'x'), &error));
    EXPECT_EQ(zu_get_model_info(text.c_str(), &f), ZU_ERR_FILE);
    EXPECT_EQ(zu_get_model_info(dir.file("missing").c_str(), &f), ZU_ERR_FILE);
    EXPECT_EQ(zu_get_model_info(nullptr, &f), ZU_ERR_ARGUMENT);
    EXPECT_EQ(zu_get_model_info(bare.c_str(), nullptr), ZU_ERR_ARGUMENT);
}

TEST(CoreRegistry, SoundpackInformationFromFile) {
    zu_soundpack_info info;
    ASSERT_EQ(zu_get_soundpack_info_from_file(fixture("two.spk").c_str(), &info), ZU_OK);
    EXPECT_STREQ(info.name, "Two");
    EXPECT_STREQ(info.tag, "(nil)");
    // Trigger level and sensitivity are settings of a loaded soundpack, so a file has none and
    // both are given as positive infinity. The sign is checked because isinf is true for negative
    // infinity as well.
    EXPECT_TRUE(isinf(info.trigger_level) && info.trigger_level > 0);
    EXPECT_TRUE(isinf(info.sensitivity) && info.sensitivity > 0);
    EXPECT_EQ(info.model_count, 2u);
    EXPECT_EQ(info.sample_rate, 16000u);
    EXPECT_EQ(info.memory_usage % 1024, 0u);
    EXPECT_GT(info.memory_usage, 0u);
    free(info.name);
    free(info.tag);

    temp_dir dir("core_spinfo");
    const uint32_t versions[] = {0x00030000, 0x00020002, 0x00010001};
    for (uint32_t v : versions) {
        spk_settings s = settings_for(1);
        s.version = v;
        write_archive(dir.file("v.spk"), s, {model_entry("a", "small.bsmf")});
        EXPECT_EQ(zu_get_soundpack_info_from_file(dir.file("v.spk").c_str(), &info), ZU_ERR_FORMAT) << std::hex << v;
    }
    EXPECT_EQ(zu_get_soundpack_info_from_file(dir.file("missing").c_str(), &info), ZU_ERR_ARGUMENT);
    EXPECT_EQ(zu_get_soundpack_info_from_file(fixture("two.spk").c_str(), nullptr), ZU_ERR_ARGUMENT);
}

// ---- overload and load accounting -----------------------------------------------------------------

TEST(CoreOverload, Policies) {
    // The limits below are built from L, the load of the small model, instead of fixed numbers, so
    // the test keeps its meaning if the fixture's load changes. Each block relies on the models
    // and the policy left by the one before it.
    instance_holder h;
    uint32_t action = 0, limit = 0;
    EXPECT_EQ(zu_set_overload_action(h.in, 0, 50), ZU_OK);
    EXPECT_EQ(zu_get_overload_action(h.in, &action, &limit), ZU_OK);
    EXPECT_EQ(action, ZU_OVERLOAD_REJECT);
    EXPECT_EQ(limit, 50u);
    // Four is the first action that does not exist and 101 the first limit above the range. Both
    // calls are refused.
    EXPECT_EQ(zu_set_overload_action(h.in, 4, 50), ZU_ERR_ARGUMENT);
    EXPECT_EQ(zu_set_overload_action(h.in, 1, 101), ZU_ERR_ARGUMENT);
    EXPECT_EQ(zu_get_overload_action(h.in, nullptr, &limit), ZU_ERR_ARGUMENT);

    int32_t m = -1;
    ASSERT_EQ(zu_load_model(h.in, fixture("small.bsmf").c_str(), &m), ZU_OK);
    const uint32_t L = model_load_figure(h.in->models[m]);
    ASSERT_GT(L, 0u);
    // Stop twice, start twice: as once each.
    EXPECT_EQ(zu_stop_model(h.in, m), ZU_OK);
    EXPECT_EQ(zu_stop_model(h.in, m), ZU_OK);
    // The second stop must not take the load off again. Starting twice is the mirror case: the
    // load has to be L and not 2 * L.
    EXPECT_EQ(h.in->load_used, 0u);
    EXPECT_EQ(zu_is_model_active(h.in, m), 0);
    // A planted value: starting a stopped model has to begin its history anew, so the count must
    // be back at 0 afterwards.
    h.in->models[m]->samples_seen = 999;
    EXPECT_EQ(zu_start_model(h.in, m), ZU_OK);
    EXPECT_EQ(zu_start_model(h.in, m), ZU_OK);
    EXPECT_EQ(h.in->load_used, L);
    EXPECT_EQ(h.in->models[m]->samples_seen, 0u);

    // Limit 0: reject refuses every start of a model with a load, allow lets it through.
    EXPECT_EQ(zu_stop_model(h.in, m), ZU_OK);
    EXPECT_EQ(zu_set_overload_action(h.in, ZU_OVERLOAD_REJECT, 0), ZU_OK);
    EXPECT_EQ(zu_start_model(h.in, m), ZU_ERR_OVERLOAD);
    // Setting the active flag is another way to start a model, so it has to obey the same limit;
    // otherwise the policy could be bypassed.
    EXPECT_EQ(zu_set_model_flags(h.in, m, ZU_ACTIVE), ZU_ERR_OVERLOAD);
    EXPECT_EQ(zu_is_model_active(h.in, m), 0);
    EXPECT_EQ(zu_set_overload_action(h.in, ZU_OVERLOAD_DISABLE, 0), ZU_OK);
    // The disable policy loads a model that does not fit in a stopped state, but an explicit start
    // has no such middle way and is refused just as with reject.
    EXPECT_EQ(zu_start_model(h.in, m), ZU_ERR_OVERLOAD);
    EXPECT_EQ(zu_set_overload_action(h.in, ZU_OVERLOAD_ALLOW, 0), ZU_OK);
    EXPECT_EQ(zu_start_model(h.in, m), ZU_OK);
    EXPECT_EQ(h.in->load_used, L);
    EXPECT_EQ(zu_start_model(h.in, 5), ZU_ERR_ARGUMENT);

    // Loading beyond the limit: reject refuses, disable loads stopped, allow loads running.
    EXPECT_EQ(zu_set_overload_action(h.in, ZU_OVERLOAD_REJECT, L), ZU_OK);
    int32_t m2 = -1;
    EXPECT_EQ(zu_load_model(h.in, fixture("small.bsmf").c_str(), &m2), ZU_ERR_OVERLOAD);
    EXPECT_EQ(zu_get_number_of_models(h.in), 1);
    EXPECT_EQ(zu_set_overload_action(h.in, ZU_OVERLOAD_DISABLE, L), ZU_OK);
    ASSERT_EQ(zu_load_model(h.in, fixture("small.bsmf").c_str(), &m2), ZU_OK);
    EXPECT_EQ(zu_is_model_active(h.in, m2), 0);
    EXPECT_EQ(h.in->load_used, L);
    int32_t sp = -1;
    ASSERT_EQ(zu_add_and_start_soundpack(h.in, fixture("two.spk").c_str(), nullptr, &sp), ZU_OK);
    for (int32_t mid : mids_of(h.in, sp)) EXPECT_EQ(zu_is_model_active(h.in, mid), 0);  // stay stopped
    EXPECT_EQ(zu_is_active_soundpack(h.in, sp), 0);
    EXPECT_EQ(h.in->load_used, L);
    expect_invariant(h.in);

    // Starting a soundpack: the models before the one that meets the limit stay started.
    std::vector<int32_t> pack = mids_of(h.in, sp);
    // Room for exactly one more: L for the lone model plus the first model of the soundpack.
    // Reaching the limit is allowed, so the first one starts, and the second one would exceed it.
    EXPECT_EQ(zu_set_overload_action(h.in, ZU_OVERLOAD_REJECT, L + model_load_figure(h.in->models[pack[0]])), ZU_OK);
    EXPECT_EQ(zu_start_soundpack(h.in, sp), ZU_ERR_OVERLOAD);
    EXPECT_EQ(zu_is_model_active(h.in, pack[0]), 1);
    EXPECT_EQ(zu_is_model_active(h.in, pack[1]), 0);
    // One running model is enough for a soundpack to count as active, even though starting it
    // returned an error.
    EXPECT_EQ(zu_is_active_soundpack(h.in, sp), 1);
    expect_invariant(h.in);
    // The flag setter starts all or none.
    EXPECT_EQ(zu_set_soundpack_flags(h.in, sp, ZU_ACTIVE), ZU_ERR_OVERLOAD);
    EXPECT_EQ(zu_is_model_active(h.in, pack[1]), 0);
    EXPECT_EQ(zu_set_overload_action(h.in, ZU_OVERLOAD_ALLOW, 0), ZU_OK);
    EXPECT_EQ(zu_set_soundpack_flags(h.in, sp, ZU_ACTIVE), ZU_OK);
    EXPECT_EQ(zu_is_model_active(h.in, pack[1]), 1);
    expect_invariant(h.in);
    EXPECT_EQ(zu_stop_soundpack(h.in, sp), ZU_OK);
    EXPECT_EQ(zu_stop_soundpack(h.in, sp), ZU_OK);
    EXPECT_EQ(zu_is_active_soundpack(h.in, sp), 0);
    EXPECT_EQ(zu_is_active_soundpack(h.in, 9), ZU_ERR_ARGUMENT);
    EXPECT_EQ(zu_start_soundpack(h.in, 9), ZU_ERR_ARGUMENT);
    uint32_t flags = 0;
    EXPECT_EQ(zu_get_soundpack_flags(h.in, sp, &flags), ZU_OK);
    EXPECT_EQ(flags & ZU_ACTIVE, ZU_ACTIVE);  // a soundpack's own flags are not changed by stopping
    expect_invariant(h.in);
}

TEST(CoreOverload, LoadInvariantUnderRandomOperations) {
    const char *models[] = {"small.bsmf", "mid.bsmf", "wide.bsmf"};
    const char *packs[] = {"two.spk", "wide.spk"};
    for (uint32_t seed = 1; seed <= 4; seed++) {
        SCOPED_TRACE(seed);
        // A fixed seed per round makes a failing sequence repeatable; the trace names the seed and
        // the message names the step.
        std::mt19937 rng(seed);
        instance_holder h;
        auto pick = [&](uint32_t n) { return (uint32_t)(rng() % n); };
        // Gives ids from -1 up to the slot count. With 3 slots these are -1 to 3, so the
        // operations also meet empty slots and one invalid id on each side of the table.
        auto any_mid = [&]() { return (int32_t)pick(h.in->model_slots + 2) - 1; };
        auto any_spid = [&]() { return (int32_t)pick(h.in->soundpack_slots + 2) - 1; };
        for (int step = 0; step < 300; step++) {
            int32_t id = -1;
            // The statuses are ignored on purpose. Many calls are refused, because of a bad id,
            // the limit or a model owned by a soundpack, and the load must add up after those as
            // well.
            switch (pick(10)) {
                case 0: zu_load_model(h.in, fixture(models[pick(3)]).c_str(), &id); break;
                case 1: zu_unload_model(h.in, any_mid()); break;
                case 2: zu_add_and_start_soundpack(h.in, fixture(packs[pick(2)]).c_str(), nullptr, &id); break;
                case 3: zu_unload_soundpack(h.in, any_spid()); break;
                case 4: zu_set_model(h.in, any_mid(), (int32_t)pick(2)); break;
                case 5: zu_set_all_soundpacks(h.in, any_spid(), (int32_t)pick(2)); break;
                case 6: zu_set_model_flags(h.in, any_mid(), pick(8)); break;
                case 7: zu_set_soundpack_flags(h.in, any_spid(), pick(8)); break;
                case 8: zu_set_overload_action(h.in, pick(4), pick(101)); break;
                default: zu_start_model(h.in, any_mid()); break;
            }
            // Checked after every step and not just at the end, so the failure points at the
            // operation that broke the total and a later one cannot hide it.
            ASSERT_EQ(h.in->load_used, active_load_sum(h.in)) << "step " << step;
        }
        expect_invariant(h.in);
    }
}

// Queues a start and an end for model a, a start for model b and one event of another type, then
// unloads a. Just the two events that belong to a may disappear, and the others must keep their
// order.
TEST(CoreRegistry, UnloadDropsTheModelsQueuedEvents) {
    instance_holder h;
    int32_t a = -1, b = -1;
    ASSERT_EQ(zu_load_model(h.in, fixture("wide.bsmf").c_str(), &a), ZU_OK);
    ASSERT_EQ(zu_load_model(h.in, fixture("wide.bsmf").c_str(), &b), ZU_OK);
    ASSERT_EQ(a, 0);
    zu_event ev{};
    ev.type = 0;
    ev.mid = a;
    // The event carries the model's own name pointer and not a copy of the text, so it must not
    // stay in the queue longer than the model.
    ev.model_name = h.in->models[a]->name;
    zu_dlist_push_end(h.in->events, &ev);
    ev.mid = b;
    ev.model_name = h.in->models[b]->name;
    zu_dlist_push_end(h.in->events, &ev);
    ev.end = 1;
    ev.mid = a;
    zu_dlist_push_end(h.in->events, &ev);
    zu_event saturation{};
    saturation.type = 1;
    // Has the same number as the unloaded model but type 1, for which the mid does not name a
    // model. Removing events by mid alone would drop it too, and the length below would be 1
    // instead of 2.
    saturation.mid = 0;
    saturation.spid = -1;
    zu_dlist_push_end(h.in->events, &saturation);
    ASSERT_EQ(zu_unload_model(h.in, a), ZU_OK);
    ASSERT_EQ(zu_dlist_length(h.in->events), 2);
    zu_event first{}, second{};
    zu_dlist_pop_front(h.in->events, &first);
    zu_dlist_pop_front(h.in->events, &second);
    EXPECT_EQ(first.mid, b);
    EXPECT_EQ(second.type, 1);

    int32_t sp = -1;
    ASSERT_EQ(zu_add_and_start_soundpack(h.in, fixture("two.spk").c_str(), nullptr, &sp), ZU_OK);
    ev = zu_event{};
    // The event belongs to the second model, so it disappears only if unloading a soundpack clears
    // the events of all its models and not just those of the first. The queue is otherwise empty,
    // as both earlier events were taken out.
    ev.mid = mids_of(h.in, sp)[1];
    zu_dlist_push_end(h.in->events, &ev);
    ASSERT_EQ(zu_unload_soundpack(h.in, sp), ZU_OK);
    EXPECT_EQ(zu_dlist_length(h.in->events), 0);
}
