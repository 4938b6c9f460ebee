// No number of web clients costs a camera event: sonivaleDemo hears the demo
// clip (the eleven test signals over noise and babble) while one client holds a
// thousand WebSocket connections that each sent one byte of a frame and
// nothing more. The program runs as its own process with a descriptor limit of
// 256, so that a service admitting every connection would run out of them long
// before the thousandth.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_runner.h"
#include "web_client.h"

namespace {

using webtest::Clock;
using ms = std::chrono::milliseconds;

constexpr int kPort = 7681;
constexpr int kConnections = 1000;
constexpr rlim_t kProgramDescriptors = 256;

struct placement {
    std::string signal;
    double onset_s, offset_s;
};

// The demo's clip (scripts/demo.sh): every test signal once in 70 s over noise
// and speech-like babble; where make_clip placed them, in order.
std::vector<placement> demo_clip(const std::string &path) {
    const std::string cmd = std::string(MAKE_CLIP) + " --mix " + path +
                            " --seed 2 --seconds 70 --background both --snr 20:30 --signals "
                            "plate-glass-test,gunshot-test,aggression-test,cleensaw-test,"
                            "tempered-glass-test,fuzzedsaw-test,reversesaw-test,singletone-test,"
                            "tonerise-test,tophat-test,twotone-test";
    const command_result r = run_command(cmd);
    EXPECT_EQ(r.status, 0) << cmd;
    std::vector<placement> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        placement p;
        std::istringstream f(line);
        if (f >> p.signal >> p.onset_s >> p.offset_s) out.push_back(p);
    }
    return out;
}

// The camera event sonivaleDemo raises for a test signal: one name per soundpack.
std::string demo_event_for(const std::string &signal) {
    if (signal == "plate-glass-test" || signal == "tempered-glass-test") return "Demo_Glassbreak";
    if (signal == "gunshot-test") return "Demo_Gunshot";
    if (signal == "aggression-test") return "Demo_Aggression";
    return "Demo_CarAlarm";
}

// The samples of a 16 kHz mono 16-bit WAV file: what the SDK reads from
// standard input.
std::string pcm_of_wav(const std::string &path) {
    const std::string b = webtest::read_file(path);
    auto u32 = [&](size_t at) {
        return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 |
               uint32_t(uint8_t(b[at + 2])) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
    };
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0) return "";
    for (size_t at = 12; at + 8 <= b.size();) {
        const uint32_t size = u32(at + 4);
        if (b.compare(at, 4, "data") == 0) return b.substr(at + 8, size);
        at += 8 + size + (size & 1);
    }
    return "";
}

// Event names of the camera events in the SDK's record, in order.
std::vector<std::string> camera_events(const app_home &home) {
    static const std::regex name("<eventName>([^<]*)</eventName>");
    std::vector<std::string> out;
    std::istringstream in(home.read("app.log.events"));
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, name)) out.push_back(m[1]);
    }
    return out;
}

// One client's connections: each connects from source, asks for a WebSocket
// and, once upgraded, sends the first byte of a text frame and nothing more.
struct HalfOpenFlood {
    std::vector<int> fds;
    int upgraded = 0, refused = 0, unanswered = 0;

    void open(int count, const char *source) {
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        inet_pton(AF_INET, source, &from.sin_addr);
        to.sin_port = htons(kPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < count; i++) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0) << strerror(errno);
            ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from), 0) << strerror(errno);
            const int r = connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
            ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << strerror(errno);
            fds.push_back(fd);
        }
        // Every handshake out, then every answer in, within a few seconds in all
        // (a service that stopped accepting leaves the rest in its backlog).
        const std::string handshake =
            webtest::ws_handshake(kPort, "audio-level-reporter", "dGhlIHNhbXBsZSBub25jZQ==");
        std::vector<std::string> answer(fds.size());
        std::vector<int> state(fds.size(), 0);  // 0 connecting, 1 asked, 2 done
        const auto deadline = Clock::now() + ms(8000);
        size_t done = 0;
        while (done < fds.size() && Clock::now() < deadline) {
            std::vector<pollfd> p;
            std::vector<size_t> which;
            for (size_t i = 0; i < fds.size(); i++) {
                if (state[i] == 2) continue;
                p.push_back(pollfd{fds[i], short(state[i] == 0 ? POLLOUT : POLLIN), 0});
                which.push_back(i);
            }
            if (poll(p.data(), p.size(), 100) <= 0) continue;
            for (size_t k = 0; k < p.size(); k++) {
                if (!p[k].revents) continue;
                const size_t i = which[k];
                if (state[i] == 0) {
                    int err = 0;
                    socklen_t len = sizeof err;
                    getsockopt(fds[i], SOL_SOCKET, SO_ERROR, &err, &len);
                    if (err || send(fds[i], handshake.data(), handshake.size(), MSG_NOSIGNAL) !=
                                   ssize_t(handshake.size())) {
                        refused++, state[i] = 2, done++;
                        continue;
                    }
                    state[i] = 1;
                    continue;
                }
                char buf[1024];
                const ssize_t n = recv(fds[i], buf, sizeof buf, 0);
                if (n <= 0) {
                    refused++, state[i] = 2, done++;  // closed or reset unanswered
                    continue;
                }
                answer[i].append(buf, size_t(n));
                if (answer[i].find("\r\n\r\n") == std::string::npos) continue;
                state[i] = 2, done++;
                if (answer[i].rfind("HTTP/1.1 101", 0) == 0) {
                    upgraded++;
                    send(fds[i], "\x81", 1, MSG_NOSIGNAL);  // FIN, text: no length follows
                } else {
                    refused++;
                }
            }
        }
        unanswered = int(fds.size() - done);
    }

    ~HalfOpenFlood() {
        for (int fd : fds) close(fd);
    }
};

TEST(WebProgramFlood, AThousandHalfOpenConnectionsCostNoCameraEvent) {
    // This process holds the thousand connections itself.
    rlimit own;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_cur < rlim_t(kConnections) + 200) {
        own.rlim_cur = own.rlim_max == RLIM_INFINITY ? rlim_t(4096) : std::min(own.rlim_max, rlim_t(4096));
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
    }
    ASSERT_GE(own.rlim_cur, rlim_t(kConnections) + 200) << "the test needs more descriptors";
    signal(SIGPIPE, SIG_IGN);

    app_home home;
    home.write_config(config_xml(-90, 50, 0, 50, 1, 0, 0, 0, 512));
    const std::vector<placement> placed = demo_clip(home.path("clip.wav"));
    ASSERT_EQ(placed.size(), 11u);
    std::vector<std::string> want;
    for (const placement &p : placed) want.push_back(demo_event_for(p.signal));
    const std::string pcm = pcm_of_wav(home.path("clip.wav"));
    ASSERT_GT(pcm.size(), 16000u * 2 * 60);

    // The program reads the clip from a pipe and waits at its end, so the audio
    // plays only once the connections are held.
    int audio[2];
    ASSERT_EQ(pipe2(audio, O_CLOEXEC), 0);
    app_process p;
    p.stdin_fd = audio[0];
    rlimit program = own;
    program.rlim_cur = kProgramDescriptors;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &program), 0);  // inherited by the program only
    p.start(SONIVALE_DEMO, home, {{"TSDK_AUDIO", "-"}, {"TSDK_REALTIME", "0"}, {"TSDK_AT_END", "wait"}});
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
    close(audio[0]);
    ASSERT_TRUE(wait_for_text(home.path("app.log"), "STARTING SONIVALE APPLICATION", 60))
        << home.read("app.log");
    ASSERT_TRUE(webtest::wait_for_port(kPort, 5000));
    // The listener must be the program's own (not another checkout's test).
    ASSERT_TRUE(wait_for_text(p.err_path, "audio-level service on libwebsockets", 5));
    std::this_thread::sleep_for(ms(300));
    ASSERT_EQ(p.err().find("libwebsocket init failed"), std::string::npos)
        << "port " << kPort << " is taken: " << p.err();

    HalfOpenFlood flood;
    flood.open(kConnections, "127.0.0.2");
    RecordProperty("upgraded", flood.upgraded);
    RecordProperty("refused", flood.refused);
    RecordProperty("unanswered", flood.unanswered);
    // As many as one address may hold; every other one closed at once.
    EXPECT_EQ(flood.upgraded, 16);
    EXPECT_EQ(flood.refused, kConnections - 16);

    // A browser elsewhere is still served.
    webtest::WsClient browser;
    browser.source = "127.0.0.1";
    std::string level;
    EXPECT_TRUE(browser.open(kPort, "audio-level-reporter") && browser.next_message(level, 2000))
        << browser.error;

    // The clip plays while the connections are held.
    size_t written = 0;
    while (written < pcm.size()) {
        const ssize_t n = write(audio[1], pcm.data() + written, pcm.size() - written);
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GT(n, 0) << "the program stopped reading: " << strerror(errno);
        written += size_t(n);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(240);
    while (camera_events(home).size() < want.size() && Clock::now() < deadline)
        std::this_thread::sleep_for(ms(100));
    // The last signal's detection may still be reported as the clip ends.
    std::this_thread::sleep_for(ms(500));

    EXPECT_EQ(camera_events(home), want);
    const std::string log = home.read("app.log");
    EXPECT_EQ(count_of(log, "Error sending APP event"), 0u) << log.substr(0, 4000);

    kill(p.pid, SIGTERM);
    close(audio[1]);
    ASSERT_TRUE(p.wait(60));
    EXPECT_EQ(p.exit_code(), 0);
    // The service never ran out of descriptors: no failed accept at all.
    const std::string err = p.err();
    EXPECT_EQ(count_of(err, "accept: errno"), 0u) << err.substr(0, 4000);
    EXPECT_NE(err.find("refused a connection from 127.0.0.2: 16 open from this address, the limit"),
              std::string::npos)
        << err.substr(0, 4000);
}

}  // namespace
