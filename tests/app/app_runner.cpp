/*
 * Runs a program under test as a child process inside a temporary home directory and gives the
 * test what it left behind. Building an app_home lays out that directory, a configuration is
 * written into it, and start forks the child with its environment and streams pointing there. The
 * two processes share no memory: results come back as files in the home and as the wait status.
 * Call start first, then wait, and only then exit_code, which decodes the status that wait stored.
 */
#include "app_runner.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// A file that can't be opened gives an empty string, so callers may read before the child has
// created it.
std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The monotonic clock keeps deadlines right when the system time is changed during a test.
double now_s() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + t.tv_nsec * 1e-9;
}

}  // namespace

app_home::app_home() {
    mkdir((dir + "/html").c_str(), 0755);
    std::ofstream f(dir + "/amixer");
    // Records its arguments; the first call after amixer.slow appears takes 3 s;
    // while amixer.hang exists every call hangs (its sleep's pid in amixer.pids).
    f << "#!/bin/sh\n"
         "home=$(dirname \"$0\")\n"
         "printf '%s\\n' \"$*\" >> \"$home/amixer.calls\"\n"
         "if [ -e \"$home/amixer.slow\" ]; then rm -f \"$home/amixer.slow\"; sleep 3; fi\n"
         "if [ -e \"$home/amixer.hang\" ]; then\n"
         "  sleep 600 & echo $! >> \"$home/amixer.pids\"; wait\n"
         "fi\n";
    // Flushes the script and gives up the write descriptor before the file becomes executable, as
    // Linux refuses to execute a file still open for writing.
    f.close();
    chmod((dir + "/amixer").c_str(), 0755);
    install_test_soundpacks(*this);
}

void app_home::write_config(const std::string &xml) const {
    std::ofstream f(path("html/configparams.xml"), std::ios::binary | std::ios::trunc);
    f << xml;
}

std::string app_home::read(const std::string &name) const {
    return slurp(path(name));
}

bool app_home::exists(const std::string &name) const {
    return access(path(name).c_str(), F_OK) == 0;
}

// The script joins its arguments with spaces, so the boundaries between them are lost: sset Mic 5
// comes back as one string.
std::vector<std::string> app_home::amixer_calls() const {
    std::vector<std::string> calls;
    std::istringstream in(read("amixer.calls"));
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
}

void install_test_soundpacks(const app_home &home) {
    for (const char *name : {"gunshot_test.spk", "glass_break_test.spk", "car_alarm_test.spk",
                             "aggression_test.spk"}) {
        std::ifstream in(std::string(SONIVALE_TEST_SOUNDPACKS) + "/" + name, std::ios::binary);
        if (!in) throw std::runtime_error(std::string("test soundpack not built: ") + name);
        std::ofstream out(home.path(name), std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
    }
}

std::string config_xml(int level, int threshold, int agc, int volume, int demo, int saturation,
                       int recording, int zu_logging, int total, int event_clips) {
    std::ostringstream s;
    s << "<ConfigParams>\n"
      << "  <AppAudioLevel>" << level << "</AppAudioLevel>\n"
      << "  <AppdetectionThreshold>" << threshold << "</AppdetectionThreshold>\n"
      << "  <EnableAGC>" << agc << "</EnableAGC>\n"
      << "  <VolumeGain>" << volume << "</VolumeGain>\n"
      << "  <UseDemoSoundpacks>" << demo << "</UseDemoSoundpacks>\n"
      << "  <EnableSaturation>" << saturation << "</EnableSaturation>\n"
      << "  <EnableAudioRecording>" << recording << "</EnableAudioRecording>\n"
      << "  <EnableZULogging>" << zu_logging << "</EnableZULogging>\n"
      << "  <TotalAudioSamplesToRecord>" << total << "</TotalAudioSamplesToRecord>\n";
    // Zero still writes the element; only a negative value leaves it out.
    if (event_clips >= 0) s << "  <EnableEventClips>" << event_clips << "</EnableEventClips>\n";
    s << "</ConfigParams>\n";
    return s.str();
}

void app_process::start(const std::string &program, const app_home &home,
                        const std::map<std::string, std::string> &env) {
    out_path = home.path("stdout.txt");
    err_path = home.path("stderr.txt");
    pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Clears what the test runner itself may have inherited, so that a run depends only on the
        // defaults below and on env.
        for (const char *v : {"TSDK_LOG", "TSDK_AUDIO", "TSDK_PERIOD_BYTES", "TSDK_REALTIME",
                              "TSDK_AT_END", "TSDK_EVENTS", "TSDK_FAIL", "TSDK_SIGUSR1"})
            unsetenv(v);
        setenv("TK_APP_HOME", home.dir.c_str(), 1);
        setenv("TSDK_LOG", home.path("app.log").c_str(), 1);
        // Applied last so that env wins over both defaults: TSDK_LOG mapped to <unset> removes the
        // log path just set.
        for (const auto &[k, v] : env) {
            if (v == "<unset>") {
                unsetenv(k.c_str());
            } else {
                setenv(k.c_str(), v.c_str(), 1);
            }
        }
        // Setup failures in the child surface as exit codes: 120 here, 121 for stdin, 127 when
        // execv fails. _exit skips the exit handlers copied from the parent.
        if (!freopen(out_path.c_str(), "w", stdout) || !freopen(err_path.c_str(), "w", stderr))
            _exit(120);
        // kStdinInherited (-2) matches neither branch and leaves stdin alone, while a descriptor
        // such as 5 is duplicated onto 0.
        if (stdin_fd == kStdinClosed) {
            close(STDIN_FILENO);
        } else if (stdin_fd >= 0 && dup2(stdin_fd, STDIN_FILENO) != STDIN_FILENO) {
            _exit(121);
        }
        // execv needs a null-terminated array whose first entry is, by convention, the program;
        // the strings stay owned by program and args.
        std::vector<char *> argv = {const_cast<char *>(program.c_str())};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
}

// Polls every 5 ms without blocking. Must follow start, once per run, because pid goes back to -1
// on return.
bool app_process::wait(double seconds) {
    double deadline = now_s() + seconds;
    while (now_s() < deadline) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            pid = -1;
            return true;
        }
        usleep(5000);
    }
    // After the kill, the blocking waitpid reaps the child and stores a signal status, so
    // exit_code then gives -1.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    pid = -1;
    return false;
}

int app_process::exit_code() const {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string app_process::out() const {
    return slurp(out_path);
}

std::string app_process::err() const {
    return slurp(err_path);
}

// Ends a child that was never waited for, for example when a test throws; after wait, pid is -1
// and nothing is signalled.
app_process::~app_process() {
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
}

// Checks at least once, even with seconds 0, and rereads the whole file each time, so text written
// in pieces is still found.
bool wait_for_text(const std::string &file, const std::string &text, double seconds) {
    double deadline = now_s() + seconds;
    do {
        if (slurp(file).find(text) != std::string::npos) return true;
        usleep(10000);
    } while (now_s() < deadline);
    return false;
}

// Matches don't overlap: aa occurs twice in aaaa, at 0 and 2. The needle must not be empty, since
// its length is the step to the next search.
size_t count_of(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos;
         at = hay.find(needle, at + needle.size()))
        n++;
    return n;
}
