// Shared by the core tests: fixture paths, instances created for a test, and the
// load accounting oracle.
#ifndef CORE_FIXTURE_H
#define CORE_FIXTURE_H

#include <stdint.h>

#include <string>
#include <vector>

#include "spk_write.h"
#include "src/zu_instance.h"

// Path of a fixture built from tests/core/models (e.g. "small.bsmf", "two.spk").
std::string fixture(const char *name);

// The bytes of a fixture file (aborts when it cannot be read).
std::vector<uint8_t> fixture_bytes(const char *name);

// Writes a tagged-metadata archive of these entries with the settings given
// (the fixed form when tagged is false; aborts when the settings do not fit it).
void write_archive(const std::string &path, const spk_settings &settings, const std::vector<spk_entry> &entries,
                   bool tagged = true);

// An entry named name holding the fixture model file.
spk_entry model_entry(const char *name, const char *fixture_name);

// A 16 kHz, frame length 256 instance with default settings; deleted by the destructor.
struct instance_holder {
    zu_instance *in = nullptr;
    instance_holder();
    explicit instance_holder(const std::string &json);  // "\n" + json
    ~instance_holder();
    instance_holder(const instance_holder &) = delete;
    instance_holder &operator=(const instance_holder &) = delete;
    int32_t status = 0;  // the creation status
};

// The load accounting oracle: the sum of model_load_figure over the models that
// carry ZU_ACTIVE (32-bit wrap, as load_used keeps it).
uint32_t active_load_sum(const zu_instance *in);

#endif
