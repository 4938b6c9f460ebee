// The life of the application process: signals, the process-id file, start-up,
// the audio loop and shutdown. main (app_main.cpp) runs them in order.
#ifndef APP_LIFE_H
#define APP_LIFE_H

#include "tsdk.h"

#define APP_PAYLOAD_SIZE 512  // bytes, the camera event payload text

// Exit statuses of the program, for its supervisor (the systemd unit restarts
// it on a failure, except after a failed start-up, which a restart cannot mend).
#define APP_EXIT_STOPPED 0         // a stop signal, or the end of an audio file
#define APP_EXIT_START_FAILED 1    // a start-up step failed (configuration, soundpacks, ...)
#define APP_EXIT_CAPTURE_FAILED 75 // EX_TEMPFAIL: the live capture stream ended; try again

// The SDK's start-up record, filled by main and kept for tsdk_deinit.
extern tsdk_settings settings;
// The camera event payload text, allocated first thing in main and freed at shutdown.
extern char *payload_buffer;

// SIGUSR1 sets config_change; SIGTERM, SIGINT and SIGABRT set stop and
// force_exit_webserver. It only stores flags.
void signal_handler(int sig);

// Installs signal_handler for SIGTERM, SIGINT, SIGUSR1 and SIGABRT, with an empty
// mask and no flags (no SA_RESTART: a signal ends the loop's waits). A signal
// that cannot be given the handler is logged; the others are still installed.
// 1 when all four were installed, else 0.
int Install_Signal_Handlers(void);

// Writes the process id ("%d", no newline) to html/apppid, replacing any old
// file. A failure is logged; the program runs on without the file.
void DumpPidOfProcess(void);

// Every start-up step from the SDK on; false at the first that fails.
bool Start_Application(void);

// Takes and processes periods until stop is set. 1 then; 0 when the loop ended
// because audio capture failed for good (the live capture stream ended), which
// is logged through tsdk_errlog with the SDK's reason.
int Run_Audio_Loop(void);

// Restores the microphone, stops audio capture, stops and joins the audio-level
// thread, removes the process-id file and shuts the SDK down. Runs after the loop
// and after a failed start-up, whichever way either ended.
void Shutdown_Application(void);

#endif
