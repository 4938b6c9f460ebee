// The application process: start-up, the audio loop, shutdown (app_life.h).
#include <stdio.h>
#include <stdlib.h>

#include "app_build.h"
#include "app_context.h"
#include "app_life.h"
#include "audio_level_service.h"

int main(void) {
    // Every path and command is built from the home directory: without a usable
    // one nothing can start.
    if (!App_Home_Is_Usable()) return APP_EXIT_START_FAILED;

    printf("Starting sonivale. check /var/log/sonivale.log for details\n");
    fflush(stdout);
    payload_buffer = (char *)malloc(APP_PAYLOAD_SIZE);
    if (!payload_buffer) {
        tsdk_errlog(APP_PREFIX "Error Allocating memory for app_xml_data \n");
        return -1;
    }
    Install_Signal_Handlers();

    Set_AppContext_Defaults();
    settings.app_name = app_build.app_name;
    settings.vendor_name = "Tarvik Systems";
    settings.api_level = 3;
    settings.flags = 0;
    settings.log_path = app_build.log_path;
    settings.log_path2 = app_build.log_path;

    previousDebugModeValue = 0;
    config_change.store(0, std::memory_order_relaxed);
    DumpPidOfProcess();

    // The shutdown runs in full either way; a supervisor tells a broken
    // installation from a lost microphone, which a restart may find back, and
    // both from a stop by signal or at the end of an audio file.
    bool started = Start_Application();
    int capture_alive = started ? Run_Audio_Loop() : 1;
    Shutdown_Application();
    if (!started) return APP_EXIT_START_FAILED;
    return capture_alive ? APP_EXIT_STOPPED : APP_EXIT_CAPTURE_FAILED;
}
