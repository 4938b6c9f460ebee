// Bring-up of the sound-recognition engine for the application, and the per-frame
// work of the audio loop.
#ifndef APP_ENGINE_H
#define APP_ENGINE_H

#include <stdint.h>

#include "zu.h"

// The single engine instance; null while none exists.
extern zu_instance *engine_instance;

// Creates engine_instance for sample_rate and frame_length. 1 on success.
int Initialize_ZU_Instance(void);
// Defines the sensitivity scale 0..100 in 100 steps. 1 on success.
int Define_ZU_Sensitivity(void);
// Loads the build's soundpacks (or its test soundpacks) from TK_APP_HOME and sets
// sensitivity, trigger level and, with EnableSaturation 1, clip detection on each.
// 1 on success; 0 at the first failure (the soundpacks loaded before stay).
int Initialize_ZU_Soundpacks(void);
// Switches the debug recording, then the engine's trace log. 1 on success.
int Enable_ZU_Logging(void);
// Deletes engine_instance. Always 1.
int Deinitialize_ZU_Instance(void);
// Removes the engine trace files "sonivaleLog_<n>" (regular files, n decimal) of
// the home but the keep newest (latest modified first, then the larger n), each
// removal logged. Enable_ZU_Logging keeps 3 before the instance opens its own,
// so at most 4 remain.
void Remove_Old_ZU_Traces(int32_t keep);
// Records what engine_instance was built with (soundpack selection and files,
// sensitivity, trigger level, clip detection, engine logging); complete 0 when a
// bring-up step failed, so that the next reload builds it again.
void Remember_ZU_Build(int complete);
// 1 when a reload must build a new instance: one of the recorded settings
// changed, a selected soundpack file was replaced, or the last bring-up was not
// complete (or there is no instance). 0 when the instance can be kept.
int ZU_Rebuild_Needed(void);
// Logs the table of loaded models: threshold, buffer seconds, name.
void Print_ZU_Table(zu_instance *instance);

// One frame of frame_length samples: classifies it, publishes the audio level and
// reports the frame's events into payload. 0 when the frame could not be classified
// (also for null samples, which the engine refuses).
int Process_ZU_Frame(const int16_t *samples, char *payload);
// A level in whole dB as the audio loop publishes it: the 16.16 value times 2^-16,
// truncated toward zero (-45.7 dB is -45), in integer arithmetic, so that no
// soft-float call is made per frame on the camera. The same as through a float for
// every value below 2^24 in magnitude (256 dB), where a float holds it exactly.
int32_t Whole_dB(fix16 level);

#endif
