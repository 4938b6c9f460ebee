/* The engine's public header used from strict C99: create an instance from a
 * JSON text, read and change its flags and settings, iterate the (empty)
 * registry, and delete it. Exit status 0 when every answer is the documented one. */
#include <stdio.h>

#include "zu.h"

/* Mismatches are counted instead of ending the run, so one run reports every wrong answer. The
   count decides the exit status. */
static int failures = 0;

/* Both values are long so that status codes, flags, ids and counts can go through the same check. */
static void expect(const char *what, long got, long want) {
    if (got != want) {
        fprintf(stderr, "c99_smoke: %s: got %ld, want %ld\n", what, got, want);
        failures++;
    }
}

int main(void) {
    zu_instance *instance = NULL;
    /* The 99 shows up as a mismatch if the flags call returns ZU_OK without storing anything. */
    uint32_t flags = 99, action = 0, limit = 0;
    int32_t id;
    fix16 level = 0;

    expect("zu_version", (long)zu_version(), (long)ZU_VERSION);
    /* The leading line feed marks the argument as JSON text. Without it the string would be taken
       as a file path. */
    expect("zu_new_instance", zu_new_instance("\n{\"input_sample_rate\":16000,\"frame_length\":256,"
                                              "\"audio_preproc\":[\"spike_removal\"]}", &instance),
           ZU_OK);
    /* The remaining checks all need an instance, so there is nothing left to test without one. */
    if (!instance) return 1;
    expect("zu_get_instance_flags", zu_get_instance_flags(instance, &flags), ZU_OK);
    expect("spike removal on", (long)flags, (long)ZU_SPIKE_REMOVAL);
    expect("zu_set_instance_flags 2", zu_set_instance_flags(instance, 2u), ZU_ERR_ARGUMENT);
    expect("zu_set_instance_flags 0", zu_set_instance_flags(instance, 0u), ZU_OK);
    expect("zu_get_overload_action", zu_get_overload_action(instance, &action, &limit), ZU_OK);
    expect("default action", (long)action, (long)ZU_OVERLOAD_REJECT);
    expect("default limit", (long)limit, 60);
    expect("zu_define_sensitivity", zu_define_sensitivity(instance, 0.0f, 100.0f, 100u), ZU_OK);
    expect("zu_get_number_of_models", zu_get_number_of_models(instance), 0);
    /* On an empty registry the soundpack iteration answers with an error code, while the model
       iteration below answers -1. */
    expect("zu_get_first_spid", zu_get_first_spid(instance), ZU_ERR_FAILED);
    expect("zu_end_spid", zu_end_spid(instance), 0);
    id = zu_get_first_model(instance);
    expect("zu_get_first_model", id, -1);
    expect("zu_get_trigger_level_mid_fx", zu_get_trigger_level_mid_fx(instance, 0, &level), ZU_ERR_ARGUMENT);
    expect("zu_load_model without file", zu_load_model(instance, "/nonexistent/model.bsmf", &id), ZU_ERR_OPEN);
    expect("zu_delete_instance", zu_delete_instance(instance), ZU_OK);
    /* NULL is passed here and not the old pointer, because the instance was released by the line
       above. */
    expect("zu_delete_instance(NULL)", zu_delete_instance(NULL), ZU_ERR_INSTANCE);
    if (failures == 0) printf("c99_smoke: ok\n");
    return failures == 0 ? 0 : 1;
}
