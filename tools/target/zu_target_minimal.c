/* zu_target_minimal: the smallest program that uses the engine as the application does,
 * for measuring the engine's size on the target (arm-linux-gnueabi-size): an instance
 * from a JSON configuration, the soundpacks named on the command line, and frames of
 * raw S16_LE 16000 Hz audio from standard input classified until its end, with the
 * start events printed.
 *
 *   zu_target_minimal [SOUNDPACK.spk...] < audio.pcm
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "zu.h"

int main(int argc, char **argv) {
    /* A leading line feed marks the text as JSON (otherwise it names a file). */
    static const char config[] = "\n{\"input_sample_rate\": 16000, \"frame_length\": 256}";
    zu_instance *inst = NULL;
    if (zu_new_instance(config, &inst) != ZU_OK) return 1;
    for (int i = 1; i < argc; i++) {
        int32_t spid = -1;
        if (zu_add_and_start_soundpack(inst, argv[i], NULL, &spid) != ZU_OK) {
            fprintf(stderr, "%s: cannot load\n", argv[i]);
            zu_delete_instance(inst);
            return 1;
        }
    }
    int16_t frame[256];
    uint32_t frames = 0;
    while (fread(frame, sizeof frame[0], 256, stdin) == 256) {
        zu_event *events = NULL;
        uint32_t count = 0;
        if (zu_classify_sound_frame(inst, frame, 256) != ZU_OK ||
            zu_get_frame_events(inst, &events, &count) != ZU_OK) {
            break;
        }
        for (uint32_t e = 0; e < count; e++) {
            if (!events[e].end) {
                printf("%s at %u ms\n", events[e].model_name ? events[e].model_name : "saturation",
                       (unsigned)events[e].time_ms);
            }
        }
        free(events);
        frames++;
    }
    printf("%u frames\n", (unsigned)frames);
    return zu_delete_instance(inst) == ZU_OK ? 0 : 1;
}
