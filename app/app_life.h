// The life of the application process: signals, the process-id file, start-up,
// the audio loop and shutdown. main (app_main.cpp) runs them in order.
#ifndef APP_LIFE_H
#define APP_LIFE_H

#include "tsdk.h"

#define APP_PAYLOAD_SIZE 512  // bytes, the camera event payload text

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

// Takes and processes periods until stop is set.
void Run_Audio_Loop(void);

// Restores the microphone, stops audio capture, stops and joins the audio-level
// thread, removes the process-id file and shuts the SDK down. Runs after the loop
// and after a failed start-up, whichever way either ended.
void Shutdown_Application(void);

#endif
