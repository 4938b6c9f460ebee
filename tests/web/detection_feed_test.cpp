// The detection feed: the JSON of a record, and the "sonivale-events" protocol
// of the running service seen from real WebSocket clients on port 7681.
#include <cJSON.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio_level_service.h"
#include "detection_feed.h"
#include "log_capture.h"
#include "web_client.h"

namespace {

using webtest::Clock;
using webtest::WsClient;
using ms = std::chrono::milliseconds;

const std::string kHtmlDir = SONIVALE_TEST_HTML_DIR;
const char *const kDefaultResourcePath = resource_path;

// A parsed message; null when the text is not JSON.
struct Json {
    cJSON *root;
    explicit Json(const std::string &text) : root(cJSON_Parse(text.c_str())) {}
    ~Json() { cJSON_Delete(root); }
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;
    const cJSON *get(const char *key) const { return cJSON_GetObjectItemCaseSensitive(root, key); }
    std::string str(const char *key) const {
        const cJSON *v = get(key);
        return cJSON_IsString(v) ? v->valuestring : cJSON_IsNull(v) ? "(null)" : "(missing)";
    }
    double num(const char *key) const {
        const cJSON *v = get(key);
        return cJSON_IsNumber(v) ? v->valuedouble : -1e300;
    }
};

detection_report report(int32_t end, const char *event, int32_t score = -2 * 65536) {
    detection_report r;
    r.end = end;
    r.saturation = 0;
    r.program = "sonivaleDemo";
    r.event_name = event;
    r.soundpack = "gunshot_test";
    r.model = "gunshot";
    r.score = score;
    r.threshold = -65536;
    r.audio_ms = 1234;
    return r;
}

// ---- The message of a record ---------------------------------------------

TEST(DetectionFeedFormat, FieldsInOrder) {
    detection_report r = report(0, "Demo_Gunshot", -163840);  // -2.5
    char json[DETECTION_JSON_BYTES];
    // 2026-12-13 14:05:38.123 UTC
    const size_t n = Detection_Feed_Format(&r, 77, 5, 1797170738123LL, json, sizeof json);
    EXPECT_EQ(std::string(json),
              "{\"type\":\"event\",\"run\":77,\"seq\":5,\"program\":\"sonivaleDemo\",\"state\":\"start\","
              "\"kind\":\"detection\",\"event\":\"Demo_Gunshot\",\"soundpack\":\"gunshot_test\","
              "\"model\":\"gunshot\",\"score\":-2.5,\"threshold\":-1,\"margin\":1.5,\"audio_ms\":1234,"
              "\"time\":\"2026-12-13T14:05:38.123Z\"}");
    EXPECT_EQ(n, strlen(json));
}

struct FormatCase {
    const char *name;
    detection_report r;
    const char *state, *kind, *event, *soundpack, *model;
    double score, threshold, margin;  // -1e300: null
};

void PrintTo(const FormatCase &c, std::ostream *os) {
    *os << c.name;
}

const std::string kLongName(300, 'n');
const std::string kLongCut(DETECTION_NAME_MAX, 'n');

class DetectionFeedFormatCases : public ::testing::TestWithParam<FormatCase> {};

TEST_P(DetectionFeedFormatCases, ParsesBackToTheRecord) {
    const FormatCase &c = GetParam();
    char json[DETECTION_JSON_BYTES];
    ASSERT_GT(Detection_Feed_Format(&c.r, 1, 2, 0, json, sizeof json), 0u);
    Json m(json);
    ASSERT_NE(m.root, nullptr) << json;
    EXPECT_EQ(m.str("type"), "event");
    EXPECT_EQ(m.str("state"), c.state);
    EXPECT_EQ(m.str("kind"), c.kind);
    EXPECT_EQ(m.str("event"), c.event);
    EXPECT_EQ(m.str("soundpack"), c.soundpack);
    EXPECT_EQ(m.str("model"), c.model);
    EXPECT_DOUBLE_EQ(m.num("score"), c.score);
    EXPECT_DOUBLE_EQ(m.num("threshold"), c.threshold);
    EXPECT_DOUBLE_EQ(m.num("margin"), c.margin);
    EXPECT_EQ(m.str("time"), "1970-01-01T00:00:00.000Z");
}

detection_report saturation_record(int32_t end) {
    detection_report r = report(end, "Audio_Saturation", INT32_MIN);
    r.saturation = 1;
    r.soundpack = nullptr;
    r.model = nullptr;
    r.threshold = INT32_MIN;
    return r;
}

detection_report odd_names() {
    // A quote, a backslash, a control character and UTF-8 bytes: the last two
    // become '?', so that the text is printable ASCII whatever a soundpack holds.
    detection_report r = report(1, "a\"b\\c\x01\xc3\xa9", INT32_MAX);
    r.soundpack = kLongName.c_str();
    r.model = nullptr;
    return r;
}

INSTANTIATE_TEST_SUITE_P(
    Records, DetectionFeedFormatCases,
    ::testing::Values(
        // An end: the score rose back through the threshold, a negative margin.
        FormatCase{"end", report(1, "Demo_Gunshot", 98304), "end", "detection", "Demo_Gunshot",
                   "gunshot_test", "gunshot", 1.5, -1, -2.5},
        FormatCase{"rounded_to_a_thousandth", report(0, "Gunshot", 1), "start", "detection",
                   "Gunshot", "gunshot_test", "gunshot", 0, -1, -1},
        FormatCase{"saturation", saturation_record(0), "start", "saturation", "Audio_Saturation",
                   "(null)", "(null)", -1e300, -1e300, -1e300},
        FormatCase{"saturation_end", saturation_record(1), "end", "saturation",
                   "Audio_Saturation", "(null)", "(null)", -1e300, -1e300, -1e300},
        FormatCase{"no_event_name", report(0, nullptr), "start", "detection", "(null)",
                   "gunshot_test", "gunshot", -2, -1, 1},
        FormatCase{"odd_and_long_names", odd_names(), "end", "detection", "a\"b\\c???",
                   kLongCut.c_str(), "(null)", -1e300, -1, -1e300}),
    [](const ::testing::TestParamInfo<FormatCase> &p) { return std::string(p.param.name); });

// The margin, threshold - score, from the 16.16 values: positive in the
// direction of detection (score below threshold), null when either is a marker,
// exact over the whole range of both (the difference needs 33 bits).
TEST(DetectionFeedFormat, MarginIsThresholdMinusScore) {
    struct {
        int32_t threshold, score;
    } const cases[] = {
        {-65536, -2 * 65536},          // one nat past
        {-65536, -65536},              // on the threshold: detected, margin 0
        {-5 * 65536, -4 * 65536},      // one nat short
        {12345, -67890},               // rounding to a thousandth
        {-1, 0},                       // 2^-16: rounds to 0
        {INT32_MAX - 1, INT32_MIN + 1},  // 2^32 - 3: wraps in 32 bits
        {INT32_MIN + 1, INT32_MAX - 1},
        {0, INT32_MAX},  // no score
        {0, INT32_MIN},  // saturated frame
        {INT32_MIN, -65536},
        {INT32_MAX, -65536},
    };
    for (const auto &c : cases) {
        detection_report r = report(0, "Gunshot", c.score);
        r.threshold = c.threshold;
        char json[DETECTION_JSON_BYTES];
        ASSERT_GT(Detection_Feed_Format(&r, 1, 1, 0, json, sizeof json), 0u);
        Json m(json);
        ASSERT_NE(m.root, nullptr) << json;
        const bool marker = c.score == INT32_MAX || c.score == INT32_MIN || c.threshold == INT32_MAX ||
                            c.threshold == INT32_MIN;
        if (marker) {
            EXPECT_TRUE(cJSON_IsNull(m.get("margin"))) << json;
            continue;
        }
        // Oracle in long double from the raw values, and from the numbers sent.
        const long double want = ((long double)c.threshold - (long double)c.score) / 65536.0L;
        EXPECT_NEAR(m.num("margin"), (double)want, 0.0005 + 1e-9) << json;
        EXPECT_NEAR(m.num("margin"), m.num("threshold") - m.num("score"), 0.0015) << json;
        // Positive exactly when the score is below the threshold; a margin that
        // rounds to nothing is 0, never -0.
        const double margin = m.num("margin");
        if (margin != 0) {
            EXPECT_EQ(margin > 0, c.score < c.threshold) << json;
        }
        EXPECT_FALSE(margin == 0 && std::signbit(margin)) << json;
    }
}

TEST(DetectionFeedFormat, TheLongestRecordFits) {
    // Every name as long as kept and made of characters JSON escapes.
    const std::string worst(300, '"');
    detection_report r = report(1, worst.c_str(), INT32_MIN + 1);
    r.program = r.soundpack = r.model = worst.c_str();
    r.threshold = INT32_MAX - 1;
    r.audio_ms = UINT64_MAX;
    char json[DETECTION_JSON_BYTES];
    const size_t n = Detection_Feed_Format(&r, UINT64_MAX, UINT64_MAX, INT64_MAX / 2, json, sizeof json);
    ASSERT_GT(n, 0u);
    Json m(json);
    ASSERT_NE(m.root, nullptr) << json;
    EXPECT_EQ(m.str("model"), std::string(DETECTION_NAME_MAX, '"'));
}

TEST(DetectionFeedFormat, TooSmallABufferGivesNothing) {
    detection_report r = report(0, "Demo_Gunshot");
    char json[40];
    EXPECT_EQ(Detection_Feed_Format(&r, 1, 1, 0, json, sizeof json), 0u);
    EXPECT_STREQ(json, "");
}

// ---- The protocol ---------------------------------------------------------

// Publishes like the main thread and keeps what it published, in order.
struct Publisher {
    std::vector<std::string> sent;

    // One record, queued straight away as the main thread does.
    ::testing::AssertionResult publish(int32_t end, const char *event) {
        detection_report r = report(end, event);
        char json[DETECTION_JSON_BYTES];
        const size_t n = Detection_Feed_Publish(&r, json, sizeof json);
        if (n == 0) return ::testing::AssertionFailure() << "not formatted";
        sent.emplace_back(json, n);
        return ::testing::AssertionSuccess();
    }
    // Waits (bounded) until the service thread has taken everything queued.
    static ::testing::AssertionResult taken() {
        const auto deadline = Clock::now() + ms(5000);
        while (Detection_Feed_Inbox_Waiting() != 0) {
            if (Clock::now() > deadline) return ::testing::AssertionFailure() << "inbox never drained";
            std::this_thread::sleep_for(ms(1));
        }
        return ::testing::AssertionSuccess();
    }
    // count records in bursts of kBurst, each burst once the previous one is
    // taken: far more than any room produces (a few detections a second), and
    // never more than the inbox holds.
    static constexpr int kBurst = 16;
    ::testing::AssertionResult publish_many(int count) {
        for (int i = 0; i < count; i++) {
            if (i % kBurst == 0) {
                auto ok = taken();
                if (!ok) return ok;
            }
            auto ok = publish(i % 2, i % 3 ? "Demo_Gunshot" : "Demo_Glassbreak");
            if (!ok) return ok;
        }
        return taken();
    }
};

class DetectionFeed : public ::testing::Test {
   protected:
    std::string served_dir_ = kHtmlDir;

    void start() {
        resource_path = served_dir_.c_str();
        force_exit_webserver.store(0, std::memory_order_relaxed);
        ASSERT_EQ(Initilize_websockets(), 1);
        ASSERT_TRUE(webtest::wait_for_port(WEB_SERVICE_PORT, 5000)) << "service did not listen";
    }
    void SetUp() override { clear_log(); }
    void TearDown() override {
        force_exit_webserver.store(1, std::memory_order_relaxed);
        Join_websockets();
        unsetenv("SONIVALE_WEB_MAX_CONNECTIONS");
        unsetenv("SONIVALE_WEB_MAX_PER_ADDRESS");
        resource_path = kDefaultResourcePath;
    }
};

// "12 13 D5 19 ...": the seq of each message, D and the count for a notice.
std::string outline(const std::vector<std::string> &messages) {
    std::string s;
    for (const std::string &x : messages) {
        Json j(x);
        const bool notice = j.str("type") == "dropped";
        s += (notice ? "D" : "") + std::to_string((long long)j.num(notice ? "count" : "seq")) + " ";
    }
    return s;
}

// Reads messages until want arrived or timeout_ms passed.
std::vector<std::string> read_messages(WsClient &c, size_t want, int timeout_ms) {
    std::vector<std::string> got;
    std::string m;
    while (got.size() < want && c.next_message(m, timeout_ms)) got.push_back(m);
    return got;
}

TEST_F(DetectionFeed, ReplaysTheLastFiftyThenGoesLive) {
    start();
    Publisher p;
    ASSERT_TRUE(p.publish_many(70));

    WsClient c;
    ASSERT_TRUE(c.open(WEB_SERVICE_PORT, "sonivale-events")) << c.error;
    EXPECT_EQ(c.protocol_reply, "sonivale-events");
    const std::vector<std::string> replay = read_messages(c, DETECTION_REPLAY, 3000);
    EXPECT_EQ(replay, std::vector<std::string>(p.sent.end() - DETECTION_REPLAY, p.sent.end()));
    std::string extra;
    EXPECT_FALSE(c.next_message(extra, 300)) << "more than the replay: " << extra;

    ASSERT_TRUE(p.publish(0, "Demo_CarAlarm"));
    std::string live;
    ASSERT_TRUE(c.next_message(live, 3000)) << c.error;
    EXPECT_EQ(live, p.sent.back());
    Json m(live);
    EXPECT_EQ(m.str("event"), "Demo_CarAlarm");
}

TEST_F(DetectionFeed, LevelClientsAreUntouched) {
    start();
    WsClient level;
    ASSERT_TRUE(level.open(WEB_SERVICE_PORT, "audio-level-reporter")) << level.error;
    Publisher p;
    ASSERT_TRUE(p.publish_many(5));
    audioLevel.store(-31, std::memory_order_relaxed);
    ASSERT_TRUE(level.wait_for("-31", 2000)) << level.error;
    // Only levels reach a level client.
    std::string m;
    for (int i = 0; i < 10 && level.next_message(m, 500); i++) EXPECT_EQ(m, "-31");
}

// Fifty browsers on each protocol at once: every events client gets every
// message in order, every level client follows the level.
TEST_F(DetectionFeed, FiftyClientsOnBothProtocolsGetEveryMessage) {
    constexpr int kClients = 50;
    constexpr int kMessages = 200;
    // A hundred connections from one address: more than the service admits by default.
    setenv("SONIVALE_WEB_MAX_CONNECTIONS", "128", 1);
    setenv("SONIVALE_WEB_MAX_PER_ADDRESS", "128", 1);
    start();
    std::vector<std::unique_ptr<WsClient>> events, levels;
    for (int i = 0; i < kClients; i++) {
        events.push_back(std::make_unique<WsClient>());
        ASSERT_TRUE(events.back()->open(WEB_SERVICE_PORT, "sonivale-events")) << events.back()->error;
        levels.push_back(std::make_unique<WsClient>());
        ASSERT_TRUE(levels.back()->open(WEB_SERVICE_PORT, "audio-level-reporter")) << levels.back()->error;
    }
    Publisher p;
    std::vector<std::vector<std::string>> got(kClients);
    std::vector<bool> level_seen(kClients, false);
    audioLevel.store(-17, std::memory_order_relaxed);
    int published = 0;
    const auto deadline = Clock::now() + ms(60000);
    for (;;) {
        if (published < kMessages && Detection_Feed_Inbox_Waiting() == 0) {
            for (int b = 0; b < Publisher::kBurst && published < kMessages; b++, published++)
                ASSERT_TRUE(p.publish(published % 2, "Demo_Aggression"));
        }
        std::vector<pollfd> fds;
        for (auto &c : events) fds.push_back(pollfd{c->fd, POLLIN, 0});
        for (auto &c : levels) fds.push_back(pollfd{c->fd, POLLIN, 0});
        poll(fds.data(), fds.size(), published < kMessages ? 2 : 20);
        bool done = published == kMessages;
        for (int i = 0; i < kClients; i++) {
            ASSERT_TRUE(events[i]->pump(events[i]->inbox)) << events[i]->error;
            ASSERT_FALSE(events[i]->closed) << "events client " << i << " closed";
            for (auto &m : events[i]->inbox) got[i].push_back(m);
            events[i]->inbox.clear();
            ASSERT_TRUE(levels[i]->pump(levels[i]->inbox)) << levels[i]->error;
            for (auto &m : levels[i]->inbox) level_seen[i] = level_seen[i] || m == "-17";
            levels[i]->inbox.clear();
            if (got[i].size() < kMessages || !level_seen[i]) done = false;
        }
        if (done || Clock::now() > deadline) break;
    }
    for (int i = 0; i < kClients; i++) {
        // Whatever the history replayed first, the published messages follow in order.
        ASSERT_GE(got[i].size(), (size_t)kMessages) << "client " << i << ": " << outline(got[i]);
        const std::vector<std::string> tail(got[i].end() - kMessages, got[i].end());
        EXPECT_EQ(tail, p.sent) << "client " << i;
        EXPECT_TRUE(level_seen[i]) << "level client " << i;
    }
    EXPECT_EQ(Detection_Feed_Inbox_Dropped(), 0u);
}

// A browser that stops reading holds back nobody: the publisher and the other
// clients go on, and when it reads again it hears how many of its oldest
// messages it lost, then the newest ones in order.
TEST_F(DetectionFeed, AClientThatStopsReadingLosesOnlyItsOldestMessages) {
    constexpr int kMessages = 600;
    start();
    WsClient stalled;
    stalled.rcvbuf = 2048;
    ASSERT_TRUE(stalled.open(WEB_SERVICE_PORT, "sonivale-events")) << stalled.error;
    WsClient reader;
    ASSERT_TRUE(reader.open(WEB_SERVICE_PORT, "sonivale-events")) << reader.error;
    // Drain both replays (earlier tests of this process may have left a history).
    std::string m;
    while (stalled.next_message(m, 300)) {}
    while (reader.next_message(m, 300)) {}

    Publisher p;
    std::vector<std::string> read;
    for (int i = 0; i < kMessages; i++) {
        if (i % Publisher::kBurst == 0) {
            ASSERT_TRUE(Publisher::taken());
        }
        ASSERT_TRUE(p.publish(i % 2, "Demo_Glassbreak"));
        ASSERT_TRUE(reader.pump(reader.inbox)) << reader.error;
        for (auto &x : reader.inbox) read.push_back(x);
        reader.inbox.clear();
    }
    while (read.size() < (size_t)kMessages && reader.next_message(m, 3000)) read.push_back(m);
    EXPECT_EQ(read, p.sent) << "the reading client missed messages";
    EXPECT_EQ(Detection_Feed_Inbox_Dropped(), 0u);

    // The stalled client now reads everything it is given.
    std::vector<std::string> late;
    while (stalled.next_message(m, 1000)) late.push_back(m);
    ASSERT_FALSE(late.empty());
    size_t notices = 0;
    uint64_t lost = 0;
    std::vector<std::string> events;
    for (const std::string &x : late) {
        Json j(x);
        ASSERT_NE(j.root, nullptr) << x;
        if (j.str("type") == "dropped") {
            notices++;
            lost += (uint64_t)j.num("count");
        } else {
            events.push_back(x);
        }
    }
    EXPECT_GE(notices, 1u) << "no notice of the dropped messages";
    EXPECT_GT(lost, 0u);
    EXPECT_EQ(events.size() + lost, (size_t)kMessages);
    // What it got is in publishing order and ends with the newest message.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), p.sent.back());
    size_t at = 0;
    for (const std::string &x : events) {
        while (at < p.sent.size() && p.sent[at] != x) at++;
        ASSERT_LT(at, p.sent.size()) << "out of order or unknown: " << x;
    }
    // It lost only what its bounded queue could not hold: the last
    // DETECTION_HISTORY messages all arrived.
    const std::vector<std::string> newest(p.sent.end() - DETECTION_HISTORY, p.sent.end());
    ASSERT_GE(events.size(), newest.size());
    EXPECT_EQ(std::vector<std::string>(events.end() - DETECTION_HISTORY, events.end()), newest);
}

// With the service thread not running the inbox fills; what it could not take
// is counted, and told to the first client once the service runs.
TEST_F(DetectionFeed, AFullInboxIsCountedAndTold) {
    const uint64_t dropped_before = Detection_Feed_Inbox_Dropped();
    ASSERT_EQ(Detection_Feed_Inbox_Waiting(), 0u);
    std::vector<std::string> sent;
    for (size_t i = 0; i < DETECTION_INBOX + 8; i++) {
        detection_report r = report(0, "Demo_Gunshot");
        char json[DETECTION_JSON_BYTES];
        const size_t n = Detection_Feed_Publish(&r, json, sizeof json);
        ASSERT_GT(n, 0u);  // returned to the caller even when the inbox is full
        sent.emplace_back(json, n);
    }
    EXPECT_EQ(Detection_Feed_Inbox_Dropped() - dropped_before, 8u);
    EXPECT_EQ(Detection_Feed_Inbox_Waiting(), DETECTION_INBOX);

    start();
    WsClient c;
    ASSERT_TRUE(c.open(WEB_SERVICE_PORT, "sonivale-events")) << c.error;
    const std::vector<std::string> got = read_messages(c, DETECTION_INBOX + 1, 3000);
    ASSERT_EQ(got.size(), DETECTION_INBOX + 1);
    EXPECT_EQ(got.front(), "{\"type\":\"dropped\",\"count\":8}");
    EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()),
              std::vector<std::string>(sent.begin(), sent.begin() + DETECTION_INBOX));
}

TEST_F(DetectionFeed, RefusedAfterTheStopFlag) {
    detection_client client{3, 4};
    force_exit_webserver.store(1, std::memory_order_relaxed);
    EXPECT_EQ(callback_sonivale_events(nullptr, LWS_CALLBACK_ESTABLISHED, &client, nullptr, 0), -1);
    EXPECT_EQ(callback_sonivale_events(nullptr, LWS_CALLBACK_SERVER_WRITEABLE, &client, nullptr, 0), -1);
    force_exit_webserver.store(0, std::memory_order_relaxed);
    EXPECT_EQ(callback_sonivale_events(nullptr, LWS_CALLBACK_RECEIVE, &client, nullptr, 0), 0);
}

}  // namespace
