#include "app_life.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "app_audio.h"
#include "app_clips.h"
#include "app_config.h"
#include "app_context.h"
#include "app_engine.h"
#include "app_report.h"
#include "audio_level_service.h"

tsdk_settings settings;
char *payload_buffer = nullptr;

namespace {

struct sigaction sigact;

// The signals the handler serves, in the order they are installed.
const int kHandledSignals[] = {SIGTERM, SIGINT, SIGUSR1, SIGABRT};

// The current time as UTC, "%m/%d/%Y %H:%M:%S".
void format_utc_now(char *out, size_t size) {
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(out, size, "%m/%d/%Y %H:%M:%S", &tm);
}

void flush_log(void) {
    if (tsdk.log_file) fflush(tsdk.log_file);
}

bool stop_requested(void) {
    return stop.load(std::memory_order_relaxed) != 0;
}

// The one-second back-off after a pass without a period, cut short by any
// handled signal. The signals are blocked while the flags are checked and
// unblocked atomically by ppoll, so one that arrives between the check and the
// wait still ends the wait at once instead of being slept through.
void Back_Off(void) {
    sigset_t handled, previous;
    sigemptyset(&handled);
    for (int sig : kHandledSignals) sigaddset(&handled, sig);
    pthread_sigmask(SIG_BLOCK, &handled, &previous);
    if (!stop_requested() && config_change.load(std::memory_order_relaxed) != 1) {
        const struct timespec one_second = {1, 0};
        ppoll(nullptr, 0, &one_second, &previous);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Hands one 256-sample frame to the engine and reports what it found. Returns 0
// when the frame could not be classified (the application then stops).
int Process_Frame(const int16_t *frame) {
    return Process_ZU_Frame(frame, payload_buffer);
}

}  // namespace

void signal_handler(int sig) {
    if (sig == SIGUSR1) {
        config_change.store(1, std::memory_order_relaxed);
    } else {
        stop.store(1, std::memory_order_relaxed);
        force_exit_webserver.store(1, std::memory_order_relaxed);
    }
}

int Install_Signal_Handlers(void) {
    memset(&sigact, 0, sizeof sigact);
    sigact.sa_handler = signal_handler;
    sigemptyset(&sigact.sa_mask);
    sigact.sa_flags = 0;  // no SA_RESTART: a signal cuts the loop's waits short
    int all = 1;
    for (int sig : kHandledSignals) {
        if (sigaction(sig, &sigact, nullptr) != 0) {
            tsdk_errlog(APP_PREFIX "cannot install the signal handler for %s: %s\n", strsignal(sig),
                        strerror(errno));
            all = 0;
        }
    }
    return all;
}

void DumpPidOfProcess(void) {
    char path[APP_PATH_SIZE];
    App_Html_Path(path, "apppid");
    remove(path);
    FILE *f = fopen(path, "w");
    bool written = f && fprintf(f, "%d", (int)getpid()) > 0;
    int saved = errno;
    if (f && fclose(f) != 0 && written) {
        written = false;
        saved = errno;
    }
    if (!written) {
        tsdk_errlog(APP_PREFIX "cannot write the process id file %s: %s\n", path, strerror(saved));
    }
}

bool Start_Application(void) {
    if (tsdk_init(&settings) != 0) {
        tsdk_errlog(APP_PREFIX "Tarvik SDK initialization failed.\n");
        return false;
    }
    tsdk_log(APP_PREFIX "SDK Initilization Complete \n");
    if (!Parse_ZU_Configuration() || !Initialize_AudioSDK() || !Initialize_ZU_Instance() ||
        !Enable_ZU_Logging() || !Define_ZU_Sensitivity() || !Initialize_ZU_Soundpacks())
        return false;
    Remember_ZU_Build(1);
    Apply_Gain_Settings();
    Print_ZU_Table(engine_instance);
    Describe_ZU_Events();
    Apply_Event_Clips_Setting();
    if (!Initilize_websockets()) {
        tsdk_log(APP_PREFIX "Error creating thread for Audio Level .... Moving forward ...");
    }
    char when[64];
    format_utc_now(when, sizeof when);
    tsdk_log(APP_PREFIX "---------- STARTING SONIVALE APPLICATION ON TIME %s ----------\n", when);
    flush_log();
    return true;
}

int Run_Audio_Loop(void) {
    int capture_alive = 1;
    for (;;) {
        if (stop_requested()) break;
        if (config_change.load(std::memory_order_relaxed) == 1) {
            config_change.store(0, std::memory_order_relaxed);
            tsdk_log(APP_PREFIX "Handle Configuration Change\n");
            Update_ZU_Configurations();
            // Flushed here too: with a stalled source no period would flush it.
            flush_log();
            // A stop that arrived while the configuration was re-read (the gain
            // commands take a while) is served before the next period is waited for.
            if (stop_requested()) break;
        }
        tsdk_aperiod *period = tsdk_get_aperiod(actxt);
        if (!period && tsdk_audio_failed(actxt)) {
            // No period will come again: waiting would leave a service running
            // deaf for ever. The program ends in order with a failure status,
            // and its supervisor starts it again with a new capture command.
            tsdk_errlog(APP_PREFIX "ERROR: audio capture failed: %s\n", tsdk_strerr());
            capture_alive = 0;
            break;
        }
        if (!period) {
            tsdk_log(APP_PREFIX "ERROR: %s\n", tsdk_strerr());
            // No period means no per-period flush: without this a stalled source
            // would keep its reason in the stream buffer for as long as it lasts.
            flush_log();
            Back_Off();
            continue;
        }
        const int16_t *samples = tsdk_aperiod_ptr(period);
        size_t bytes = tsdk_aperiod_size(period);
        if (bytes == 0) {
            printf("period_sz is less than equal to 0 ");
            fflush(stdout);
            tsdk_log(APP_PREFIX "period_sz is less than equal to 0 \n");
            if (tsdk_free_aperiod(period) != 0) tsdk_log(APP_PREFIX "ERROR: %s\n", tsdk_strerr());
            continue;
        }
        if (AppContext.enable_audio_recording == 1) Record_Audio_Period(samples, bytes);

        // Whole frames only; a remainder shorter than a frame is dropped.
        size_t frame_samples = (size_t)AppContext.frame_length;
        size_t frames = bytes / (2 * frame_samples);
        for (size_t i = 0; i < frames; i++) {
            // A period without samples behind its size is handed to the engine as
            // such: it refuses the frame, and the application stops in order.
            if (!Process_Frame(samples ? samples + i * frame_samples : nullptr)) {
                stop.store(1, std::memory_order_relaxed);
                break;
            }
        }
        if (tsdk_free_aperiod(period) != 0) tsdk_log(APP_PREFIX "ERROR: %s\n", tsdk_strerr());
        flush_log();
    }
    tsdk_log(APP_PREFIX "Stopped reading audio data from server \n");
    Close_Audio_Recording();
    return capture_alive;
}

void Shutdown_Application(void) {
    Stop_Event_Clips();
    free(payload_buffer);
    payload_buffer = nullptr;
    // The microphone is always left with AGC on at hardware volume 50.
    ChangeAGCState(1);
    SetAudioVolumeGain(100, 1);
    Deinitialize_ZU_Instance();
    if (tsdk_audio_deinit(actxt) != 0) {
        tsdk_errlog(APP_PREFIX "ERROR: tsdk_audio_deinit() failed: %s\n", tsdk_strerr());
    } else {
        tsdk_log(APP_PREFIX "tsdk_audio_deinit done \n");
    }
    actxt = nullptr;
    // A stop signal has set the flag already; a loop that ended by itself (a
    // frame that could not be classified) has not, and the thread would serve on
    // for ever: the flag is set here for every way out.
    force_exit_webserver.store(1, std::memory_order_relaxed);
    Join_websockets();
    char pid_path[APP_PATH_SIZE];
    App_Html_Path(pid_path, "apppid");
    remove(pid_path);
    tsdk_log(APP_PREFIX "Audio Level Thread Exited successfully\n");
    tsdk_log(APP_PREFIX "Sonivale App exiting............................. \n");
    flush_log();
    tsdk_deinit(&settings);
}
