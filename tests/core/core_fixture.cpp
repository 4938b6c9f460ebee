/*
 * Builds what the core tests run on: model files and archives made from the fixtures, engine
 * instances with a scoped lifetime, and an independent sum of the model load. A test usually wraps
 * fixture models as entries, writes them to an archive and loads that into an instance_holder.
 * Failures to read or write a file abort the process, as no test result would mean anything after
 * them, whereas a failed instance creation is only kept in status for the test to check.
 */
#include "core_fixture.h"

#include <stdio.h>
#include <stdlib.h>

#include "model_blob.h"

std::string fixture(const char *name) { return std::string(CORE_FIXTURES) + "/" + name; }

std::vector<uint8_t> fixture_bytes(const char *name) {
    std::vector<uint8_t> bytes;
    std::string error;
    if (!read_whole_file(fixture(name).c_str(), &bytes, &error)) {
        fprintf(stderr, "fixture %s: %s\n", name, error.c_str());
        abort();
    }
    return bytes;
}

void write_archive(const std::string &path, const spk_settings &settings, const std::vector<spk_entry> &entries,
                   bool tagged) {
    std::vector<uint8_t> area, archive;
    std::string error;
    const bool area_ok = tagged ? spk_tagged_area(spk_settings_elements(settings), &area, &error)
                                : spk_fixed_area(settings, &area, &error);
    // The || stops at the first failing step, so error describes that step.
    if (!area_ok || !spk_archive(tagged, area, entries, &archive, &error) ||
        !write_whole_file(path.c_str(), archive, &error)) {
        fprintf(stderr, "archive %s: %s\n", path.c_str(), error.c_str());
        abort();
    }
}

spk_entry model_entry(const char *name, const char *fixture_name) {
    spk_entry e;
    e.name = name;
    e.content = fixture_bytes(fixture_name);
    return e;
}

instance_holder::instance_holder() { status = zu_new_instance_input_config(16000, 256, &in); }

instance_holder::instance_holder(const std::string &json) { status = zu_new_instance(("\n" + json).c_str(), &in); }

instance_holder::~instance_holder() {
    // A refused creation may leave in null, and then nothing needs deleting.
    if (in) zu_delete_instance(in);
}

uint32_t active_load_sum(const zu_instance *in) {
    uint32_t sum = 0;
    // Slots can be empty, so each pointer is tested before its flags are read.
    for (uint32_t i = 0; i < in->model_slots; i++) {
        const zu_model *m = in->models[i];
        if (m && (m->flags & ZU_ACTIVE)) sum += model_load_figure(m);
    }
    return sum;
}
