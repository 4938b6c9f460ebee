// The audio-level service against clients that do not behave: too many
// connections, connections that stop in the middle of a frame, frames and
// handshakes that break RFC 6455, request lines too long for the library, and a
// process out of descriptors. Real sockets on loopback (127.0.0.x are all
// local addresses, so one test can be several peers), plus the connection
// limits and the log filter as functions.
#include <gtest/gtest.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio_level_service.h"
#include "log_capture.h"
#include "web_client.h"

namespace {

using webtest::Clock;
using webtest::WsClient;
using ms = std::chrono::milliseconds;

const std::string kHtmlDir = SONIVALE_TEST_HTML_DIR;
const char *const kDefaultResourcePath = resource_path;
const std::string kEstablished = "[Tarvik:sonivale] -- CONNECTION_ESTABLISHED\n";

// ---- Limits from the settings and the descriptor limit ----------------------

struct LimitsCase {
    const char *name;
    const char *max_connections;  // null: unset
    const char *max_per_address;
    uint64_t descriptors;
    int32_t want_total, want_per_address;
    int want_bits;
};

void PrintTo(const LimitsCase &c, std::ostream *os) {
    *os << c.name;
}

class WebLimits : public ::testing::TestWithParam<LimitsCase> {};

TEST_P(WebLimits, FromSettingsAndDescriptors) {
    const LimitsCase &c = GetParam();
    web_limits l;
    const int bits = Web_Compute_Limits(c.max_connections, c.max_per_address, c.descriptors, &l);
    EXPECT_EQ(bits, c.want_bits);
    EXPECT_EQ(l.max_connections, c.want_total);
    EXPECT_EQ(l.max_per_address, c.want_per_address);
    EXPECT_EQ(l.descriptor_limit, c.descriptors);
    // Whatever was asked, the service's descriptors fit half of the limit
    // (at least one connection is always allowed).
    if (l.max_connections > 1) {
        EXPECT_LE(uint64_t(l.max_connections) * WEB_DESCRIPTORS_PER_CONNECTION + WEB_FIXED_DESCRIPTORS,
                  c.descriptors / 2);
    }
    EXPECT_LE(l.max_per_address, l.max_connections);
}

constexpr int kBadTotal = WEB_LIMITS_BAD_MAX_CONNECTIONS;
constexpr int kBadPer = WEB_LIMITS_BAD_MAX_PER_ADDRESS;
constexpr int kLowered = WEB_LIMITS_LOWERED;

INSTANTIATE_TEST_SUITE_P(
    Cases, WebLimits,
    ::testing::Values(
        LimitsCase{"defaults", nullptr, nullptr, 1024, 32, 16, 0},
        LimitsCase{"empty_is_unset", "", "", 1024, 32, 16, 0},
        LimitsCase{"no_descriptor_limit", nullptr, nullptr, UINT64_MAX, 32, 16, 0},
        LimitsCase{"both_set", "100", "7", 1024, 100, 7, 0},
        LimitsCase{"one", "1", "1", 1024, 1, 1, 0},
        LimitsCase{"largest", "1024", "1024", 1 << 20, 1024, 1024, 0},
        LimitsCase{"per_address_above_total", "10", "50", 1024, 10, 10, 0},
        LimitsCase{"zero", "0", "0", 1024, 32, 16, kBadTotal | kBadPer},
        LimitsCase{"too_large", "1025", "99999999999999999999", 1 << 20, 32, 16, kBadTotal | kBadPer},
        LimitsCase{"negative", "-5", "-1", 1024, 32, 16, kBadTotal | kBadPer},
        LimitsCase{"signed", "+5", "+2", 1024, 32, 16, kBadTotal | kBadPer},
        LimitsCase{"blank_before", " 5", "\t2", 1024, 32, 16, kBadTotal | kBadPer},
        LimitsCase{"trailing_text", "5x", "2 ", 1024, 32, 16, kBadTotal | kBadPer},
        LimitsCase{"not_a_number", "many", "", 1024, 32, 16, kBadTotal},
        // (256 / 2 - 6) / 2 = 61 connections fit; 64 / 2 leaves 13.
        LimitsCase{"fits_256", "61", nullptr, 256, 61, 16, 0},
        LimitsCase{"lowered_at_256", "62", nullptr, 256, 61, 16, kLowered},
        LimitsCase{"default_lowered_at_64", nullptr, nullptr, 64, 13, 13, kLowered},
        LimitsCase{"tiny_limit_leaves_one", nullptr, nullptr, 16, 1, 1, kLowered},
        LimitsCase{"no_descriptors_leaves_one", "4", "4", 0, 1, 1, kLowered}),
    [](const ::testing::TestParamInfo<LimitsCase> &p) { return std::string(p.param.name); });

// ---- The library's log filter -----------------------------------------------

std::vector<std::pair<int, std::string>> *sink_lines;
void record_line(int level, const char *line) {
    sink_lines->emplace_back(level, line);
}

struct LogFilterTest : ::testing::Test {
    web_log_filter f{};
    std::vector<std::pair<int, std::string>> out;
    void SetUp() override { sink_lines = &out; }
    void line(const char *text, int64_t at_ms, int level = LLL_ERR) {
        Web_Log_Filter_Line(&f, level, text, at_ms, record_line);
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> t;
        for (const auto &[level, text] : out) t.push_back(text);
        return t;
    }
};

TEST_F(LogFilterTest, AFloodIsOneLineAndACount) {
    for (int i = 0; i < 100000; i++) line("accept: errno 24\n", i / 100);  // 100000 in 1 s
    EXPECT_EQ(texts(), std::vector<std::string>{"accept: errno 24\n"});
    Web_Log_Filter_Flush(&f, 2000, true, record_line);
    EXPECT_EQ(texts(), (std::vector<std::string>{
                           "accept: errno 24\n",
                           "accept: errno 24 (repeated 99999 more times in 2 s)\n"}));
    EXPECT_EQ(out[1].first, LLL_ERR);
}

TEST_F(LogFilterTest, OneLinePerWindowWithTheCountOfTheLast) {
    // Every 100 ms for 25 s: a line and, from the second window on, the count.
    for (int64_t t = 0; t < 25000; t += 100) line("accept: errno 24\n", t);
    Web_Log_Filter_Flush(&f, 25000, true, record_line);
    EXPECT_EQ(texts(), (std::vector<std::string>{
                           "accept: errno 24\n",
                           "accept: errno 24 (repeated 99 more times in 10 s)\n",
                           "accept: errno 24\n",
                           "accept: errno 24 (repeated 99 more times in 10 s)\n",
                           "accept: errno 24\n",
                           "accept: errno 24 (repeated 49 more times in 5 s)\n"}));
}

TEST_F(LogFilterTest, FlushWritesOnlyWindowsThatHavePassed) {
    line("a\n", 0);
    line("a\n", 1);
    line("b\n", 5000);
    line("b\n", 5001);
    Web_Log_Filter_Flush(&f, 10000, false, record_line);
    EXPECT_EQ(texts(), (std::vector<std::string>{"a\n", "b\n", "a (repeated 1 more times in 10 s)\n"}));
    // "a" was forgotten: it is written again at once; "b" is still counted.
    line("a\n", 10001);
    line("b\n", 10002);
    Web_Log_Filter_Flush(&f, 20000, false, record_line);
    EXPECT_EQ(texts(), (std::vector<std::string>{"a\n", "b\n", "a (repeated 1 more times in 10 s)\n",
                                                 "a\n", "b (repeated 2 more times in 15 s)\n"}));
}

TEST_F(LogFilterTest, DistinctLinesAndLevelsAreEachWritten) {
    for (int i = 0; i < 10; i++) {
        line("refused a connection from 127.0.0.2\n", i);
        line("refused a connection from 127.0.0.3\n", i);
        line("refused a connection from 127.0.0.2\n", i, LLL_NOTICE);
    }
    EXPECT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], std::make_pair(int(LLL_ERR), std::string("refused a connection from 127.0.0.2\n")));
    EXPECT_EQ(out[1], std::make_pair(int(LLL_ERR), std::string("refused a connection from 127.0.0.3\n")));
    EXPECT_EQ(out[2], std::make_pair(int(LLL_NOTICE), std::string("refused a connection from 127.0.0.2\n")));
}

TEST_F(LogFilterTest, AFullTableGivesUpItsOldestWithItsCount) {
    for (size_t i = 0; i < WEB_LOG_RECENT; i++) {
        const std::string text = "line " + std::to_string(i) + "\n";
        line(text.c_str(), int64_t(i));
        line(text.c_str(), int64_t(i));
    }
    ASSERT_EQ(out.size(), WEB_LOG_RECENT);
    line("one too many\n", 100);
    EXPECT_EQ(texts().back(), "one too many\n");
    EXPECT_EQ(texts()[WEB_LOG_RECENT], "line 0 (repeated 1 more times in 1 s)\n");
    // "line 0" is new again and takes the place of the next oldest, "line 1";
    // the newest ones are still remembered and only counted.
    line("line 0\n", 101);
    const size_t before = out.size();
    line(("line " + std::to_string(WEB_LOG_RECENT - 1) + "\n").c_str(), 102);
    line("one too many\n", 103);
    EXPECT_EQ(out.size(), before);
    ASSERT_GE(before, 2u);
    EXPECT_EQ(texts()[before - 2], "line 1 (repeated 1 more times in 1 s)\n");
    EXPECT_EQ(texts()[before - 1], "line 0\n");
}

TEST_F(LogFilterTest, LongLinesAreComparedByTheirBeginning) {
    const std::string head(WEB_LOG_LINE_MAX + 20, 'x');
    line((head + "1\n").c_str(), 0);
    line((head + "2\n").c_str(), 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].second, head + "1\n") << "the first is written whole";
}

// ---- The running service ------------------------------------------------------

class HostileClients : public ::testing::Test {
   protected:
    void start(const char *max_connections = nullptr, const char *max_per_address = nullptr) {
        clear_log();
        if (max_connections) setenv("SONIVALE_WEB_MAX_CONNECTIONS", max_connections, 1);
        if (max_per_address) setenv("SONIVALE_WEB_MAX_PER_ADDRESS", max_per_address, 1);
        resource_path = kHtmlDir.c_str();
        force_exit_webserver.store(0, std::memory_order_relaxed);
        audioLevel.store(-42, std::memory_order_relaxed);
        ASSERT_EQ(Initilize_websockets(), 1);
        ASSERT_TRUE(webtest::wait_for_port(WEB_SERVICE_PORT, 5000)) << "service did not listen";
    }
    void stop() {
        force_exit_webserver.store(1, std::memory_order_relaxed);
        Join_websockets();
    }
    void TearDown() override {
        stop();
        unsetenv("SONIVALE_WEB_MAX_CONNECTIONS");
        unsetenv("SONIVALE_WEB_MAX_PER_ADDRESS");
        resource_path = kDefaultResourcePath;
    }
};

// Opens a level client from source: true when it was upgraded and hears a
// level. A refused one must have been closed without a byte of answer.
bool admitted(WsClient &c, const char *source) {
    c.source = source;
    if (!c.open(WEB_SERVICE_PORT, "audio-level-reporter")) {
        EXPECT_EQ(c.error, "connection closed during handshake") << "refused from " << source;
        return false;
    }
    std::string m;
    EXPECT_TRUE(c.next_message(m, 2000)) << c.error;
    return true;
}

// ---- Connection limits ----

struct PeerGroup {
    const char *source;
    int open;      // connections tried, one after another
    int admitted;  // of which the service keeps
};

struct CapCase {
    const char *name;
    const char *max_connections, *max_per_address;  // null: the default
    std::vector<PeerGroup> groups;                  // in this order
};

void PrintTo(const CapCase &c, std::ostream *os) {
    *os << c.name;
}

class ConnectionCaps : public HostileClients, public ::testing::WithParamInterface<CapCase> {};

TEST_P(ConnectionCaps, AdmitUpToTheLimitsAndRefuseTheRestAtOnce) {
    const CapCase &c = GetParam();
    start(c.max_connections, c.max_per_address);
    std::vector<std::unique_ptr<WsClient>> held;
    for (const PeerGroup &g : c.groups) {
        int got = 0;
        for (int i = 0; i < g.open; i++) {
            held.push_back(std::make_unique<WsClient>());
            if (admitted(*held.back(), g.source)) got++;
        }
        EXPECT_EQ(got, g.admitted) << "from " << g.source;
    }
    // Every admitted client is still served.
    audioLevel.store(-7, std::memory_order_relaxed);
    for (auto &h : held) {
        if (!h->closed && h->fd >= 0) {
            EXPECT_TRUE(h->wait_for("-7", 2000)) << h->error;
        }
    }

    // Closed connections make room again, for their address and in total.
    const PeerGroup &first = c.groups.front();
    for (auto &h : held)
        if (h->source == first.source) h->close_socket();
    // The service sees each close in its next pass; a new client may race it.
    bool again = false;
    for (int attempt = 0; attempt < 50 && !again; attempt++) {
        WsClient late;
        again = admitted(late, first.source);
        if (!again) std::this_thread::sleep_for(ms(20));
    }
    EXPECT_TRUE(again) << "no room again for " << first.source;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionCaps,
    ::testing::Values(
        CapCase{"defaults", nullptr, nullptr,
                {{"127.0.0.2", 20, 16}, {"127.0.0.3", 20, 16}, {"127.0.0.4", 1, 0}}},
        CapCase{"per_address", "8", "3", {{"127.0.0.2", 5, 3}, {"127.0.0.3", 2, 2}, {"127.0.0.1", 2, 2}}},
        CapCase{"total", "4", "4", {{"127.0.0.2", 3, 3}, {"127.0.0.3", 3, 1}, {"127.0.0.1", 1, 0}}}),
    [](const ::testing::TestParamInfo<CapCase> &p) { return std::string(p.param.name); });

TEST_F(HostileClients, RefusalsAreLoggedAsOneLineEach) {
    start("8", "2");
    ::testing::internal::CaptureStderr();
    std::vector<std::unique_ptr<WsClient>> held;
    for (int i = 0; i < 50; i++) {
        held.push_back(std::make_unique<WsClient>());
        admitted(*held.back(), "127.0.0.2");
    }
    stop();  // writes the count
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string line = "refused a connection from 127.0.0.2: 2 open from this address, the limit";
    EXPECT_NE(err.find(line + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find(line + " (repeated 47 more times in "), std::string::npos) << err;
    size_t mentions = 0;
    for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) mentions++;
    EXPECT_EQ(mentions, 2u) << err;
}

TEST_F(HostileClients, SettingsAreLogged) {
    start("plenty", "3");
    EXPECT_TRUE(logged("[Tarvik:sonivale] Web service: SONIVALE_WEB_MAX_CONNECTIONS=plenty is not a "
                       "whole number from 1 to 1024; using 32\n"));
    EXPECT_TRUE(logged("[Tarvik:sonivale] Web service: at most 32 connections, 3 from one address\n"));
}

// ---- RFC 6455 ----

struct PingCase {
    const char *protocol;
    size_t length;  // of the ping's payload
};

void PrintTo(const PingCase &c, std::ostream *os) {
    *os << c.protocol << "_" << c.length;
}

class Pings : public HostileClients, public ::testing::WithParamInterface<PingCase> {};

TEST_P(Pings, AreAnsweredByOnePongEchoingThem) {
    const PingCase &c = GetParam();
    start();
    WsClient ws;
    ASSERT_TRUE(ws.open(WEB_SERVICE_PORT, c.protocol)) << ws.error;
    std::string payload;
    for (size_t i = 0; i < c.length; i++) payload.push_back(static_cast<char>('A' + i % 26));
    ASSERT_TRUE(ws.send_raw(webtest::ws_frame(0x9, payload, true, 0xa1b2c3d4)));
    ASSERT_TRUE(ws.wait_pongs(1, 2000)) << ws.error;
    // Nothing else follows: a second pong would show within a few passes.
    ws.wait_pongs(2, 300);
    ASSERT_EQ(ws.pongs.size(), 1u);
    EXPECT_EQ(ws.pongs[0], payload);
    EXPECT_FALSE(ws.closed);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, Pings,
    ::testing::Values(PingCase{"audio-level-reporter", 0}, PingCase{"audio-level-reporter", 16},
                      PingCase{"audio-level-reporter", 17}, PingCase{"audio-level-reporter", 125},
                      PingCase{"sonivale-events", 0}, PingCase{"sonivale-events", 16},
                      PingCase{"sonivale-events", 17}, PingCase{"sonivale-events", 125}),
    [](const ::testing::TestParamInfo<PingCase> &p) {
        std::string name = std::string(p.param.protocol) + "_" + std::to_string(p.param.length);
        for (char &ch : name)
            if (ch == '-') ch = '_';
        return name;
    });

struct TextCase {
    const char *name;
    std::string text;
    bool valid;
};

void PrintTo(const TextCase &c, std::ostream *os) {
    *os << c.name;
}

class TextMessages : public HostileClients, public ::testing::WithParamInterface<TextCase> {};

TEST_P(TextMessages, ThatAreNotUtf8CloseTheConnection) {
    const TextCase &c = GetParam();
    start();
    WsClient ws;
    ASSERT_TRUE(ws.open(WEB_SERVICE_PORT, "audio-level-reporter")) << ws.error;
    ASSERT_TRUE(ws.send_text(c.text));
    if (c.valid) {
        audioLevel.store(-11, std::memory_order_relaxed);
        EXPECT_TRUE(ws.wait_for("-11", 2000)) << ws.error;
        EXPECT_FALSE(ws.closed);
    } else {
        EXPECT_TRUE(ws.wait_closed(2000)) << "still open after invalid UTF-8";
        EXPECT_EQ(ws.close_code, 1007) << "1007: data inconsistent with the message type";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TextMessages,
    ::testing::Values(TextCase{"ascii", "hello", true},
                      TextCase{"two_byte", "h\xc3\xa9llo", true},
                      TextCase{"four_byte", "\xf0\x9d\x84\x9e", true},
                      TextCase{"longer_than_the_buffer", std::string(200, 'a') + "\xe2\x82\xac", true},
                      TextCase{"invalid_bytes", "\xff\xfe bad", false},
                      TextCase{"lone_continuation", "a\x80", false},
                      TextCase{"overlong_slash", "\xc0\xaf", false},
                      TextCase{"surrogate", "\xed\xa0\x80", false},
                      TextCase{"beyond_u10ffff", "\xf4\x90\x80\x80", false},
                      TextCase{"cut_short", "ab\xe2\x82", false},
                      TextCase{"invalid_after_the_buffer", std::string(200, 'a') + "\xff", false}),
    [](const ::testing::TestParamInfo<TextCase> &p) { return std::string(p.param.name); });

struct HandshakeCase {
    const char *name;
    const char *method;
    const char *version;  // Sec-WebSocket-Version; null: none sent
    const char *status;   // expected status code
};

void PrintTo(const HandshakeCase &c, std::ostream *os) {
    *os << c.name;
}

class Handshakes : public HostileClients, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(Handshakes, OnlyGetWithVersion13IsUpgraded) {
    const HandshakeCase &c = GetParam();
    start();
    std::string request = std::string(c.method) +
                          " / HTTP/1.1\r\nHost: 127.0.0.1:7681\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Protocol: audio-level-reporter\r\n";
    if (c.version) request += std::string("Sec-WebSocket-Version: ") + c.version + "\r\n";
    request += "\r\n";
    const webtest::HttpResponse r = webtest::http_exchange(WEB_SERVICE_PORT, request, 1000);
    ASSERT_TRUE(r.complete) << "no answer";
    EXPECT_EQ(r.status_line.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << r.status_line;
    if (std::string(c.status) == "426") {
        EXPECT_EQ(r.headers.count("sec-websocket-version") ? r.headers.at("sec-websocket-version") : "",
                  "13");
    }
    if (std::string(c.status) != "101") {
        EXPECT_FALSE(logged(kEstablished));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Handshakes,
    ::testing::Values(HandshakeCase{"get_13", "GET", "13", "101"},
                      HandshakeCase{"version_8", "GET", "8", "426"},
                      HandshakeCase{"version_14", "GET", "14", "426"},
                      HandshakeCase{"version_13_and_text", "GET", "13x", "426"},
                      HandshakeCase{"version_missing", "GET", nullptr, "426"},
                      HandshakeCase{"post", "POST", "13", "400"},
                      HandshakeCase{"put", "PUT", "13", "400"},
                      HandshakeCase{"delete", "DELETE", "13", "400"}),
    [](const ::testing::TestParamInfo<HandshakeCase> &p) { return std::string(p.param.name); });

struct RequestLineCase {
    const char *name;
    size_t path_length;  // "/" and then letters
    bool upgrade;        // a WebSocket handshake on that path
    const char *status;
};

void PrintTo(const RequestLineCase &c, std::ostream *os) {
    *os << c.name;
}

class RequestLines : public HostileClients, public ::testing::WithParamInterface<RequestLineCase> {};

TEST_P(RequestLines, TooLongAreAnswered414) {
    const RequestLineCase &c = GetParam();
    start();
    const std::string path = "/" + std::string(c.path_length - 1, 'p');
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:7681\r\n";
    if (c.upgrade)
        request += "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                   "Sec-WebSocket-Protocol: audio-level-reporter\r\n";
    request += "\r\n";
    const webtest::HttpResponse r = webtest::http_exchange(WEB_SERVICE_PORT, request, 2000);
    ASSERT_TRUE(r.complete) << "no answer to a request line of " << request.find('\r') << " bytes";
    EXPECT_NE(r.status_line.find(std::string(" ") + c.status + " "), std::string::npos)
        << r.status_line;
    // The service goes on.
    EXPECT_NE(webtest::http_get(WEB_SERVICE_PORT, "/").status_line.find(" 200 "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, RequestLines,
    ::testing::Values(RequestLineCase{"just_below", WEB_URI_LIMIT - 1, false, "200"},
                      RequestLineCase{"at_the_limit", WEB_URI_LIMIT, false, "414"},
                      RequestLineCase{"past_the_header_store", 5000, false, "414"},
                      RequestLineCase{"huge", 100000, false, "414"},
                      RequestLineCase{"websocket_just_below", WEB_URI_LIMIT - 1, true, "101"},
                      RequestLineCase{"websocket_too_long", 5000, true, "414"}),
    [](const ::testing::TestParamInfo<RequestLineCase> &p) { return std::string(p.param.name); });

// ---- Out of descriptors ----

// Runs the service while this process has no descriptor left for as long as
// held_ms, with one client waiting to be accepted meanwhile; returns what the
// service wrote to standard error (its system-log lines) until it stopped.
// The client is accepted and served once descriptors are free again.
std::string exhaust_descriptors(int held_ms) {
    ::testing::internal::CaptureStderr();
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(client, 0);

    // The soft limit just above the highest descriptor open now, then filled.
    int highest = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d)) highest = std::max(highest, atoi(e->d_name));
        closedir(d);
    }
    rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = rlim_t(highest) + 16;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    // The probe of wait_for_port may still be closing on the service's side, and
    // a descriptor it frees after the fill would let the service accept: let it
    // go first, and take again every slot freed while descriptors are held.
    std::this_thread::sleep_for(ms(200));
    std::vector<int> filler;
    auto fill = [&] {
        for (int fd; (fd = fcntl(client, F_DUPFD_CLOEXEC, 0)) >= 0;) filler.push_back(fd);
    };
    fill();

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(WEB_SERVICE_PORT);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the connection; the service cannot accept it.
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << strerror(errno);
    for (const auto until = Clock::now() + ms(held_ms); Clock::now() < until;) {
        fill();
        std::this_thread::sleep_for(ms(2));
    }

    for (int fd : filler) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);

    // Served again.
    const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1:7681\r\n\r\n";
    EXPECT_EQ(send(client, get.data(), get.size(), MSG_NOSIGNAL), ssize_t(get.size()));
    pollfd p{client, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 3000), 1) << "not served after descriptors were freed";
    char head[16] = {};
    EXPECT_GT(recv(client, head, sizeof head - 1, 0), 0);
    EXPECT_EQ(std::string(head).substr(0, 12), "HTTP/1.1 200");
    close(client);

    force_exit_webserver.store(1, std::memory_order_relaxed);
    Join_websockets();  // the last counts are written as the service ends
    return ::testing::internal::GetCapturedStderr();
}

TEST_F(HostileClients, AcceptFailuresAreLoggedOnceWithTheirCount) {
    start();
    const std::string err = exhaust_descriptors(1000);
    const std::string line = "accept: errno " + std::to_string(EMFILE);
    size_t plain = 0, counted = 0;
    std::istringstream lines(err);
    for (std::string l; std::getline(lines, l);) {
        if (l.size() >= line.size() && l.compare(l.size() - line.size(), line.size(), line) == 0)
            plain++;
        else if (l.find(line + " (repeated ") != std::string::npos)
            counted++;
    }
    EXPECT_EQ(plain, 1u) << err.substr(0, 4000);
    EXPECT_EQ(counted, 1u) << err.substr(0, 4000);
}

// How often the service tries again while descriptors are out: a pass or so
// at a time, not as fast as the listening socket keeps reporting readable.
using HostileClientsTiming = HostileClients;

TEST_F(HostileClientsTiming, NoDescriptorsDoNotMakeTheServiceSpin) {
    start();
    const int held_ms = 2000;
    const std::string err = exhaust_descriptors(held_ms);
    const std::regex counted("accept: errno [0-9]+ \\(repeated ([0-9]+) more times");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(err, m, counted)) << err.substr(0, 4000);
    const long attempts = std::stol(m[1]) + 1;
    RecordProperty("accept_attempts", static_cast<int>(attempts));
    // One attempt per 50 ms pass with its back-off would be 40; without the
    // back-off the loop retries tens of thousands of times.
    EXPECT_LE(attempts, 4 * held_ms / 50);
}

// A WebSocket connection stuck inside a frame (it sent one byte of one and
// nothing more) is closed once it has not answered a ping in time; a client
// that answers the pings is kept.
TEST_F(HostileClientsTiming, ConnectionsStuckInAFrameAreClosed) {
    start();
    WsClient stuck, browser;
    stuck.answer_pings = false;
    ASSERT_TRUE(stuck.open(WEB_SERVICE_PORT, "audio-level-reporter")) << stuck.error;
    ASSERT_TRUE(browser.open(WEB_SERVICE_PORT, "sonivale-events")) << browser.error;
    ASSERT_TRUE(stuck.send_raw("\x81"));  // FIN, text: the length never comes
    const auto deadline = Clock::now() + std::chrono::seconds(WEB_WS_HANGUP_SECS + 15);
    std::deque<std::string> ignored;
    while (!stuck.closed && Clock::now() < deadline) {
        pollfd p[2] = {{stuck.fd, POLLIN, 0}, {browser.fd, POLLIN, 0}};
        poll(p, 2, 100);
        stuck.pump(ignored);
        ignored.clear();
        ASSERT_TRUE(browser.pump(ignored)) << browser.error;
        ignored.clear();
    }
    EXPECT_TRUE(stuck.closed) << "the stuck connection was kept";
    EXPECT_GE(browser.pings, 1u);
    EXPECT_FALSE(browser.closed) << "the answering client was closed";
}

}  // namespace
