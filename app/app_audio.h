// Audio capture, microphone gain control through amixer, and the debug recording.
#ifndef APP_AUDIO_H
#define APP_AUDIO_H

#include <stddef.h>
#include <stdint.h>

// Starts audio capture into actxt. 1 on success, 0 on failure.
int Initialize_AudioSDK(void);

// Every mixer command runs through the shell with a time limit of 2 s; one still
// running then is killed with everything it started, and logged.

// 1 switches automatic gain control on, 0 off; any other state does nothing.
void ChangeAGCState(int32_t state);

// Maps the user-interface volume (0..100) to the mixer's hardware value (AGC on:
// v / 2, else v * 80 / 100) and sets it. Returns the command's wait status as
// system() would (-1 when the shell could not be started).
int SetAudioVolumeGain(int32_t volume, int32_t agc_state);

// ChangeAGCState with enable_agc, then SetAudioVolumeGain with volume_gain and
// enable_agc, as start-up and reconfiguration apply them. Once a stop has been
// requested the commands not yet run are skipped (logged); the shutdown restores
// the microphone all the same.
void Apply_Gain_Settings(void);

// The recording switch run with every configuration pass: starts a new recording
// (emptying html/capturedAudio.pcm) or stops the current one. The file is never
// followed through a symbolic link and must be a regular file with no other name:
// html/ is served by the web service, and the recording must not truncate
// whatever a link there points to.
void Switch_Audio_Recording(void);

// Closes the recording file if one is open (at the end of the audio loop).
void Close_Audio_Recording(void);

// Appends one period to the recording when recording is exactly 1, and ends the
// recording once it holds total_samples_to_record + 1 periods.
void Record_Audio_Period(const int16_t *samples, size_t bytes);

#endif
