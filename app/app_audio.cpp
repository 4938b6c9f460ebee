#include "app_audio.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "app_context.h"

namespace {

// Shell commands are limited to 254 characters (a 255-byte buffer). The home
// directory was checked at start-up, so no command built here is ever cut.
constexpr size_t kCommandSize = 255;

// A mixer command answers in milliseconds; one still running after this long is
// hung (a wedged driver, a blocked device) and is killed, so that neither the
// audio loop nor the shutdown can be held up by it for ever.
constexpr int64_t kCommandLimitMs = 2000;
constexpr int64_t kPollMaxMs = 20;  // longest pause between two looks at the command

int64_t monotonic_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Waits for pid up to kCommandLimitMs. A handled signal interrupts a pause but
// not the wait. True with *status set when it ended in time.
bool wait_with_limit(pid_t pid, int *status) {
    const int64_t deadline = monotonic_ms() + kCommandLimitMs;
    int64_t pause_ms = 1;  // doubled up to kPollMaxMs: quick commands cost little
    for (;;) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno != EINTR) return true;  // not our child any more: nothing to wait for
        int64_t left = deadline - monotonic_ms();
        if (left <= 0) return false;
        int64_t ms = pause_ms < left ? pause_ms : left;
        struct timespec pause = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
        nanosleep(&pause, nullptr);
        if (pause_ms < kPollMaxMs) pause_ms = pause_ms * 2 < kPollMaxMs ? pause_ms * 2 : kPollMaxMs;
    }
}

int run_command(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int run_command(const char *fmt, ...) {
    char cmd[kCommandSize];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(cmd, sizeof cmd, fmt, ap);
    va_end(ap);
    // Not system(): it ignores SIGINT in this process while the command runs, so
    // a Ctrl-C during a slow mixer command would be lost. The shell is started
    // directly instead; this process keeps its handler (a stop signal sets the
    // flag and the wait goes on), and the child starts with no signal blocked and
    // the stop signals at their default action.
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return -1;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGABRT, SIGUSR1, SIGHUP, SIGPIPE}) {
        sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // A process group of its own, so that a hung command is killed with every
    // process the shell started for it.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    char sh[] = "sh", dash_c[] = "-c";
    char *argv[] = {sh, dash_c, cmd, nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return -1;
    int status = 0;
    if (!wait_with_limit(pid, &status)) {
        kill(-pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) return -1;  // interrupted by a handled signal: wait on
        }
        tsdk_errlog(APP_PREFIX "mixer command did not finish within %d s and was killed: %s\n",
                    (int)(kCommandLimitMs / 1000), cmd);
    }
    return status;
}

// Opens the recording file afresh: created or emptied, write-only, 0600. Refuses
// a symbolic link (O_NOFOLLOW), a file that is not regular (a FIFO would block
// the open without O_NONBLOCK; a device would be written to) and a regular file
// that has another name (a hard link). Emptied only once it is known to be ours.
// APP_NO_FD on failure.
int open_recording(const char *path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return APP_NO_FD;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || ftruncate(fd, 0) != 0 ||
        fcntl(fd, F_SETFL, 0) != 0) {
        close(fd);
        return APP_NO_FD;
    }
    return fd;
}

}  // namespace

int Initialize_AudioSDK(void) {
    actxt = tsdk_audio_init();
    if (actxt) {
        tsdk_log(APP_PREFIX "Audio SDK initialized \n");
        printf("Audio SDK initialized ");
        fflush(stdout);
        return 1;
    }
    tsdk_log(APP_PREFIX "ERROR: tsdk_audio_init() failed: %s\n", tsdk_strerr());
    printf("ERROR: tsdk_audio_init() failed: %s\n", tsdk_strerr());
    return 0;
}

void ChangeAGCState(int32_t state) {
    const char *home = getenv("TK_APP_HOME");
    if (state == 0) {
        tsdk_log(APP_PREFIX "AGC is set to OFF .... Disabling AGC\n");
        run_command("%s/amixer cset name='AGC Switch' off,off", home);
    } else if (state == 1) {
        tsdk_log(APP_PREFIX "AGC is set to ON .... Enabling AGC\n");
        run_command("%s/amixer cset name='AGC Switch' on,on", home);
    }
}

int SetAudioVolumeGain(int32_t volume, int32_t agc_state) {
    // 0..100 maps to 0..50 with AGC on and to 0..80 with AGC off (truncating).
    int32_t hw = agc_state == 1 ? volume / 2 : volume * 80 / 100;
    tsdk_log(APP_PREFIX
             "Capture Volume Hardware Value set to %d .... UI value is %d .... AGC State is %s \n",
             hw, volume, agc_state == 1 ? "AGC_ON" : "AGC_OFF");
    return run_command("%s/amixer cset name='Capture Volume' %d, %d", getenv("TK_APP_HOME"), hw,
                       hw);
}

void Apply_Gain_Settings(void) {
    // A stop requested while a command runs skips the ones after it: the
    // shutdown's restore commands follow at once.
    if (stop.load(std::memory_order_relaxed) == 0) ChangeAGCState(AppContext.enable_agc);
    if (stop.load(std::memory_order_relaxed) == 0) {
        SetAudioVolumeGain(AppContext.volume_gain, AppContext.enable_agc);
    } else {
        tsdk_log(APP_PREFIX "Stop requested ... mixer settings skipped\n");
    }
}

void Switch_Audio_Recording(void) {
    char path[APP_PATH_SIZE];
    App_Html_Path(path, "capturedAudio.pcm");
    if (AppContext.enable_audio_recording != 0 && previousDebugModeValue == 0) {
        previousDebugModeValue = AppContext.enable_audio_recording;
        tsdk_log(APP_PREFIX
                 "STARTING New Audio Recording ..... Will Overight any older recordings\n");
        audioDumpCount = 0;
        // Only the newest recording is written to and closed at shutdown, so an
        // earlier one's descriptor is closed here rather than leaked.
        Close_Audio_Recording();
        AppContext.dump_fd = open_recording(path);
        if (AppContext.dump_fd == APP_NO_FD) {
            tsdk_errlog(APP_PREFIX "Error Opening Audio Dump file \n");
        }
    } else if (AppContext.enable_audio_recording == 0) {
        previousDebugModeValue = 0;
        tsdk_log(APP_PREFIX "STOPPING Audio Recording\n");
        audioDumpCount = 0;
    }
}

void Close_Audio_Recording(void) {
    if (AppContext.dump_fd != APP_NO_FD) close(AppContext.dump_fd);
    AppContext.dump_fd = APP_NO_FD;
}

void Record_Audio_Period(const int16_t *samples, size_t bytes) {
    if (AppContext.enable_audio_recording != 1) return;
    // A failed write (also on a file that could not be opened, or of a period
    // without samples) is not reported: the count still advances so the
    // recording ends on schedule.
    if (samples) {
        ssize_t written = write(AppContext.dump_fd, samples, bytes);
        (void)written;
    }
    audioDumpCount++;
    if (audioDumpCount > AppContext.total_samples_to_record) {
        tsdk_log(
            APP_PREFIX
            "Audio Recording for debug stopped ... audio located at \\html\\capturedAudio.pcm \n");
        audioDumpCount = 0;
        AppContext.enable_audio_recording = 0;
        previousDebugModeValue = 0;
    }
}
