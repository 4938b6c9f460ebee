// Camera events over MQTT against a real mosquitto broker, started by each test
// on a free loopback port, and a libmosquitto subscriber in the test.
#include <arpa/inet.h>
#include <cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "tsdk.h"
#include "tsdk_mqtt.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

bool wait_until(const std::function<bool()> &done, int timeout_ms) {
    const auto deadline = Clock::now() + ms(timeout_ms);
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(ms(20));
    }
    return true;
}

// A payload sequence with repeats in a row folded into one: what a hub makes of
// a topic. QoS 1 delivers at least once, and a stopped client's own "offline"
// may meet its will's, so the transitions are what a test can count on.
std::vector<std::string> transitions(const std::vector<std::string> &payloads) {
    std::vector<std::string> out;
    for (const std::string &p : payloads)
        if (out.empty() || out.back() != p) out.push_back(p);
    return out;
}

std::string joined(const std::vector<std::string> &v) {
    std::string out;
    for (const std::string &s : v) out += (out.empty() ? "" : ", ") + s;
    return "[" + out + "]";
}

int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

bool port_accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

pid_t spawn(const std::vector<std::string> &args, const std::string &stdin_from = "") {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!stdin_from.empty()) posix_spawn_file_actions_addopen(&fa, 0, stdin_from.c_str(), O_RDONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// A mosquitto broker on 127.0.0.1:port with its state in dir (kept across a
// restart, so that a subscriber's session and queued messages survive it).
struct Broker {
    std::string dir;
    int port = free_port();
    int plain_port = 0;  // with TLS on port, a listener without it for the test's subscriber
    pid_t pid = -1;

    bool tls;

    explicit Broker(const std::string &d, const std::string &password_file = "", bool with_tls = false)
        : dir(d), tls(with_tls) {
        // free_port may hand out the same port twice: the first is free again.
        do {
            plain_port = free_port();
        } while (plain_port == port);
        std::ofstream conf(dir + "/broker.conf");
        conf << "listener " << port << " 127.0.0.1\n"
             << (tls ? "cafile " + dir + "/ca.pem\ncertfile " + dir + "/server.pem\nkeyfile " + dir +
                           "/server.key\nlistener " + std::to_string(plain_port) + " 127.0.0.1\n"
                     : "")
             << (password_file.empty() ? "allow_anonymous true\n"
                                       : "allow_anonymous false\npassword_file " + password_file + "\n")
             << "persistence true\npersistence_location " << dir << "/\n"
             << "log_dest file " << dir << "/broker.log\nlog_type all\nuser root\n";
    }
    ::testing::AssertionResult start() {
        pid = spawn({"/usr/sbin/mosquitto", "-c", dir + "/broker.conf"});
        if (pid < 0) return ::testing::AssertionFailure() << "cannot start /usr/sbin/mosquitto";
        // The listeners open in order: once the second accepts, so does the TLS
        // one, which is not probed (a probe would count as a client's attempt).
        if (!wait_until([&] { return port_accepts(tls ? plain_port : port); }, 10000))
            return ::testing::AssertionFailure() << "broker not listening: " << slurp(dir + "/broker.log");
        return ::testing::AssertionSuccess();
    }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port); }
    ~Broker() { stop(); }
};

// A subscriber to PREFIX/# (or to everything, for "#") at QoS 1 with a session
// the broker keeps under its client id.
struct Subscriber {
    struct Message {
        std::string topic, payload;
        bool retained;
    };
    mosquitto *mosq = nullptr;
    std::string filter;
    std::mutex lock;
    std::vector<Message> got;
    bool subscribed = false;

    Subscriber(int port, const std::string &prefix, const std::string &id = "sonivale-test-subscriber")
        : filter(prefix == "#" ? prefix : prefix + "/#") {
        mosquitto_lib_init();
        mosq = mosquitto_new(id.c_str(), false, this);
        mosquitto_connect_callback_set(mosq, [](mosquitto *m, void *self, int rc) {
            auto *s = static_cast<Subscriber *>(self);
            if (rc == 0) mosquitto_subscribe(m, nullptr, s->filter.c_str(), 1);
        });
        mosquitto_subscribe_callback_set(mosq, [](mosquitto *, void *self, int, int, const int *) {
            auto *s = static_cast<Subscriber *>(self);
            std::lock_guard<std::mutex> g(s->lock);
            s->subscribed = true;
        });
        mosquitto_message_callback_set(mosq, [](mosquitto *, void *self, const mosquitto_message *m) {
            auto *s = static_cast<Subscriber *>(self);
            std::lock_guard<std::mutex> g(s->lock);
            s->got.push_back({m->topic, std::string(static_cast<const char *>(m->payload), (size_t)m->payloadlen),
                              m->retain});
        });
        mosquitto_reconnect_delay_set(mosq, 1, 1, false);
        mosquitto_connect_async(mosq, "127.0.0.1", port, 30);
        mosquitto_loop_start(mosq);
    }
    ~Subscriber() {
        mosquitto_disconnect(mosq);
        mosquitto_loop_stop(mosq, false);
        mosquitto_destroy(mosq);
        mosquitto_lib_cleanup();
    }
    bool ready(int timeout_ms = 10000) {
        return wait_until([&] { std::lock_guard<std::mutex> g(lock); return subscribed; }, timeout_ms);
    }
    // Payloads received on topic, in order.
    std::vector<std::string> on(const std::string &topic) {
        std::lock_guard<std::mutex> g(lock);
        std::vector<std::string> out;
        for (const Message &m : got)
            if (m.topic == topic) out.push_back(m.payload);
        return out;
    }
    bool wait_count(const std::string &topic, size_t n, int timeout_ms = 15000) {
        return wait_until([&] { return on(topic).size() >= n; }, timeout_ms);
    }
    // Every message received, in order.
    std::vector<Message> all() {
        std::lock_guard<std::mutex> g(lock);
        return got;
    }
};

// Clears every SDK setting this process's earlier tests left in the
// environment, so that each test (and each program it starts) sees only its own.
void clear_sdk_settings() {
    std::vector<std::string> names;
    for (char **e = environ; *e; e++) {
        const char *eq = strchr(*e, '=');
        if (strncmp(*e, "TSDK_", 5) == 0 && eq) names.emplace_back(*e, (size_t)(eq - *e));
    }
    for (const std::string &n : names) unsetenv(n.c_str());
}

// The SDK in this process, with the given MQTT settings and its log in dir.
struct Sdk {
    std::string log;
    tsdk_settings settings{};
    bool up = false;

    Sdk(const std::string &dir, const std::vector<std::pair<const char *, std::string>> &env) : log(dir + "/sdk.log") {
        clear_sdk_settings();
        for (const auto &[k, v] : env) setenv(k, v.c_str(), 1);
        setenv("TSDK_LOG", log.c_str(), 1);
        settings.app_name = "sonivaleTest";
        settings.vendor_name = "Tarvik Systems";
        settings.api_level = 3;
        settings.log_path = log.c_str();
        settings.log_path2 = log.c_str();
        up = tsdk_init(&settings) == 0;
    }
    void down() {
        if (up) tsdk_deinit(&settings);
        up = false;
    }
    ~Sdk() { down(); }
    std::string text() {
        if (tsdk.log_file) fflush(tsdk.log_file);
        return slurp(log);
    }
    static tsdk_mqtt_stats stats() {
        tsdk_mqtt_stats s;
        tsdk_mqtt_get_stats(&s);
        return s;
    }
};

// QoS 1 delivers at least once: a message whose acknowledgement was cut off by a
// broker restart comes again. Appends to seen the messages of more not in it yet.
void add_new(std::vector<std::string> &seen, const std::vector<std::string> &more) {
    for (const std::string &m : more)
        if (std::find(seen.begin(), seen.end(), m) == seen.end()) seen.push_back(m);
}

std::string event_json(int i) {
    return "{\"type\":\"event\",\"seq\":" + std::to_string(i) +
           ",\"state\":\"start\",\"event\":\"Gunshot\",\"note\":\"caf\\u00e9 \\\"quoted\\\"\"}";
}

void send_events(int from, int to, std::vector<std::string> *sent) {
    for (int i = from; i < to; i++) {
        const std::string j = event_json(i);
        ASSERT_EQ(tsdk_event_json(j.c_str(), j.size()), 0);
        if (sent) sent->push_back(j);
    }
}

const std::string kPrefix = "sonivale/sonivaleTest";
const std::string kEvents = kPrefix + "/event";
const std::string kAvailability = kPrefix + "/availability";

TEST(TsdkMqtt, EventsArriveInOrderWithTheirPayloadsAndAvailability) {
    temp_dir dir("sonivale-mqtt");
    Broker broker(dir.path);
    ASSERT_TRUE(broker.start());
    Subscriber sub(broker.port, kPrefix);
    ASSERT_TRUE(sub.ready());

    Sdk sdk(dir.path, {{"TSDK_MQTT_URL", broker.url()}});  // default topic prefix
    ASSERT_TRUE(sdk.up);
    ASSERT_TRUE(sub.wait_count(kAvailability, 1)) << sdk.text();
    EXPECT_EQ(sub.on(kAvailability), std::vector<std::string>{"online"});

    std::vector<std::string> sent;
    send_events(0, 40, &sent);
    ASSERT_TRUE(sub.wait_count(kEvents, sent.size())) << sdk.text();
    EXPECT_EQ(sub.on(kEvents), sent);
    EXPECT_TRUE(wait_until([] { return Sdk::stats().acknowledged == 40; }, 5000));

    sdk.down();
    ASSERT_TRUE(sub.wait_count(kAvailability, 2));
    EXPECT_EQ(sub.on(kAvailability).back(), "offline");
    const std::string log = sdk.text();
    EXPECT_EQ(count_of(log, "MQTT: connected to 127.0.0.1:" + std::to_string(broker.port)), 1u) << log;
    EXPECT_EQ(count_of(log, "dropped"), 0u) << log;

    // Both availability messages are retained: a late subscriber sees "offline".
    Subscriber late(broker.port, kPrefix);
    ASSERT_TRUE(late.ready());
    ASSERT_TRUE(late.wait_count(kAvailability, 1, 5000));
    EXPECT_EQ(late.on(kAvailability).back(), "offline");
}

// The broker goes away and comes back: what the outbox held arrives after the
// reconnect, in order; only its oldest messages beyond the outbox's size are
// lost, counted in one log line, and publishing never waited meanwhile.
TEST(TsdkMqtt, BrokerRestartLosesOnlyWhatTheOutboxCouldNotHold) {
    constexpr int kOutbox = 8;
    temp_dir dir("sonivale-mqtt");
    Broker broker(dir.path);
    ASSERT_TRUE(broker.start());
    auto sub = std::make_unique<Subscriber>(broker.port, "restart");
    ASSERT_TRUE(sub->ready());

    Sdk sdk(dir.path, {{"TSDK_MQTT_URL", broker.url()}, {"TSDK_MQTT_TOPIC", "restart"},
                       {"TSDK_MQTT_OUTBOX", std::to_string(kOutbox)}});
    ASSERT_TRUE(sdk.up);
    ASSERT_TRUE(wait_until([] { return Sdk::stats().connected == 1; }, 10000)) << sdk.text();
    std::vector<std::string> sent;
    send_events(0, 5, &sent);
    ASSERT_TRUE(sub->wait_count("restart/event", 5));

    // The subscriber's session stays with the broker; the test's client goes
    // first so that it does not race the SDK back.
    sub.reset();
    broker.stop();
    ASSERT_TRUE(wait_until([] { return Sdk::stats().connected == 0; }, 10000));
    std::vector<std::string> during;
    send_events(5, 25, &during);  // 20 events, 8 fit
    tsdk_mqtt_stats s = Sdk::stats();
    EXPECT_EQ(s.waiting, (uint32_t)kOutbox);
    EXPECT_EQ(s.dropped, 12u);

    ASSERT_TRUE(broker.start());
    sub = std::make_unique<Subscriber>(broker.port, "restart");
    ASSERT_TRUE(wait_until([] { return Sdk::stats().connected == 1; }, 40000)) << sdk.text();
    send_events(25, 30, &sent);

    std::vector<std::string> want(sent.begin(), sent.begin() + 5);
    want.insert(want.end(), during.end() - kOutbox, during.end());
    want.insert(want.end(), sent.begin() + 5, sent.end());
    std::vector<std::string> got(sent.begin(), sent.begin() + 5);
    ASSERT_TRUE(wait_until([&] {
        std::vector<std::string> all = got;
        add_new(all, sub->on("restart/event"));
        return all.size() >= want.size();
    }, 15000)) << sdk.text() << "\nbroker:\n" << slurp(dir.file("broker.log"));
    // The new connection of the subscriber gets the queued messages, then the rest.
    add_new(got, sub->on("restart/event"));
    EXPECT_EQ(got, want);

    const std::string log = sdk.text();
    EXPECT_EQ(count_of(log, "lost ("), 1u) << log;
    EXPECT_EQ(count_of(log, "outbox full (8 events)"), 1u) << log;
    EXPECT_EQ(count_of(log, "MQTT: 12 events dropped"), 1u) << log;
}

TEST(TsdkMqtt, AWrongPasswordIsLoggedOnceNotAtEveryRetry) {
    temp_dir dir("sonivale-mqtt");
    const std::string passwords = dir.file("passwd");
    ASSERT_EQ(run_command("/usr/bin/mosquitto_passwd -c -b " + passwords + " camera right 2>&1").status, 0);
    {
        std::ofstream(dir.file("wrong")) << "wrong\n";
    }
    Broker broker(dir.path, passwords);
    ASSERT_TRUE(broker.start());

    Sdk sdk(dir.path, {{"TSDK_MQTT_URL", broker.url()}, {"TSDK_MQTT_USER", "camera"},
                       {"TSDK_MQTT_PASSWORD_FILE", dir.file("wrong")}});
    ASSERT_TRUE(sdk.up);
    // Three refused attempts (1 s and 2 s of back-off between them).
    ASSERT_TRUE(wait_until([&] { return count_of(slurp(dir.file("broker.log")), "not authorised") >= 3; }, 20000))
        << slurp(dir.file("broker.log"));
    send_events(0, 3, nullptr);  // taken, waiting
    EXPECT_EQ(Sdk::stats().waiting, 3u);
    const std::string log = sdk.text();
    EXPECT_EQ(count_of(log, "refused the connection: not authorised"), 1u) << log;
    sdk.down();  // returns although the broker never let it in
}

TEST(TsdkMqtt, NoBrokerNeverHoldsThePublisherBack) {
    temp_dir dir("sonivale-mqtt");
    Sdk sdk(dir.path, {{"TSDK_MQTT_URL", "mqtt://127.0.0.1:" + std::to_string(free_port())},
                       {"TSDK_MQTT_OUTBOX", "100"}});
    ASSERT_TRUE(sdk.up);
    send_events(0, 5000, nullptr);
    const tsdk_mqtt_stats s = Sdk::stats();
    EXPECT_EQ(s.queued, 5000u);
    EXPECT_EQ(s.waiting, 100u);
    EXPECT_EQ(s.dropped, 4900u);
    sdk.down();
    const std::string log = sdk.text();
    EXPECT_EQ(count_of(log, "outbox full (100 events)"), 1u) << log;
    EXPECT_EQ(count_of(log, "100 events not sent at shutdown"), 1u) << log;
}

// A CA (dir/NAME.pem, its key dir/NAME.key) made with the openssl command.
bool make_ca(const std::string &dir, const std::string &name) {
    return run_command("cd " + dir + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout " + name + ".key -out " +
                       name + ".pem -days 2 -subj '/CN=sonivale test " + name + "' >/dev/null 2>&1")
               .status == 0;
}

// The broker's certificate for 127.0.0.1 (dir/server.pem, dir/server.key), signed by the CA NAME.
bool make_server_certificate(const std::string &dir, const std::string &ca) {
    return run_command("cd " + dir + " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
                       "-subj /CN=127.0.0.1 >/dev/null 2>&1 && printf 'subjectAltName=IP:127.0.0.1\\n' > ext && "
                       "openssl x509 -req -in server.csr -CA " + ca + ".pem -CAkey " + ca + ".key -CAcreateserial "
                       "-out server.pem -days 2 -extfile ext >/dev/null 2>&1")
               .status == 0;
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// Connections the broker saw on its TLS port. One that fails before the MQTT
// exchange (a handshake given up) is logged without the port; the test's
// subscriber uses the other port, and connects.
size_t tls_attempts(const Broker &broker) {
    const std::string log = slurp(broker.dir + "/broker.log");
    return count_of(log, "Client connection from 127.0.0.1 failed") +
           count_of(log, " on port " + std::to_string(broker.port) + ".");
}

// mqtts: a broker with a certificate for 127.0.0.1 signed by a CA made here.
TEST(TsdkMqtt, TlsBrokerCheckedAgainstTheGivenCa) {
    temp_dir dir("sonivale-mqtt");
    const std::string d = dir.path;
    const std::string make_certs =
        "cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj '/CN=sonivale test CA' && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
        "-subj /CN=127.0.0.1 && printf 'subjectAltName=IP:127.0.0.1\\n' > ext && openssl x509 -req -in server.csr "
        "-CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext";
    ASSERT_EQ(run_command("(" + make_certs + ") >/dev/null 2>&1").status, 0);
    Broker broker(d, "", true);
    ASSERT_TRUE(broker.start());

    // Trusting the CA: connected, events published.
    {
        Sdk sdk(d, {{"TSDK_MQTT_URL", "mqtts://127.0.0.1:" + std::to_string(broker.port)},
                    {"TSDK_MQTT_CA_FILE", d + "/ca.pem"}});
        ASSERT_TRUE(sdk.up);
        ASSERT_TRUE(wait_until([] { return Sdk::stats().connected == 1; }, 10000)) << sdk.text();
        send_events(0, 3, nullptr);
        EXPECT_TRUE(wait_until([] { return Sdk::stats().acknowledged == 3; }, 10000)) << sdk.text();
    }
    // Trusting only the system's CAs: refused, said once however often it is
    // tried again, and the program goes on.
    {
        const size_t before = tls_attempts(broker);
        Sdk sdk(d, {{"TSDK_MQTT_URL", "mqtts://127.0.0.1:" + std::to_string(broker.port)}});
        ASSERT_TRUE(sdk.up);
        EXPECT_EQ(tsdk_event_json("{}", 2), 0);
        EXPECT_TRUE(wait_until([&] { return tls_attempts(broker) >= before + 2; }, 10000)) << sdk.text();
        EXPECT_EQ(count_of(sdk.text(), "certificate verify failed"), 1u) << sdk.text();
        EXPECT_EQ(Sdk::stats().connected, 0);
    }
}

// mqtts with a CA file that does not let the broker's certificate verify (another
// CA's, or no certificate at all): the failure is said once, the broker is tried
// again with back-off, and once the file's contents are mended while the program
// runs, the next attempt connects and the events that waited go out in order.
TEST(TsdkMqtt, ATlsBrokerIsTriedAgainUntilTheCaFileIsMended) {
    struct {
        const char *name;
        const char *wrong_ca;      // a CA made for the case, or null: a file that holds no certificate
        const char *library_line;  // what libmosquitto says of it, once
    } cases[] = {
        {"another_ca", "other", "certificate verify failed"},
        {"not_a_certificate", nullptr, "Unable to load CA certificates"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir("sonivale-mqtt");
        const std::string d = dir.path;
        ASSERT_TRUE(make_ca(d, "ca"));
        ASSERT_TRUE(make_server_certificate(d, "ca"));
        const std::string trust = d + "/trust.pem";
        if (c.wrong_ca) {
            ASSERT_TRUE(make_ca(d, c.wrong_ca));
            write_file(trust, slurp(d + "/" + c.wrong_ca + ".pem"));
        } else {
            write_file(trust, "not a certificate\n");
        }
        Broker broker(d, "", true);
        ASSERT_TRUE(broker.start());
        Subscriber sub(broker.plain_port, kPrefix);
        ASSERT_TRUE(sub.ready()) << slurp(d + "/broker.log");

        Sdk sdk(d, {{"TSDK_MQTT_URL", "mqtts://127.0.0.1:" + std::to_string(broker.port)}, {"TSDK_MQTT_CA_FILE", trust}});
        ASSERT_TRUE(sdk.up);
        // Three attempts: the first, and two more after 1 s and 2 s of back-off.
        ASSERT_TRUE(wait_until([&] { return tls_attempts(broker) >= 3; }, 20000))
            << sdk.text() << "\nbroker:\n" << slurp(d + "/broker.log");
        EXPECT_EQ(Sdk::stats().connected, 0);
        std::vector<std::string> sent;
        send_events(0, 3, &sent);  // they wait in the outbox

        write_file(trust, slurp(d + "/ca.pem"));  // mended in place
        ASSERT_TRUE(wait_until([] { return Sdk::stats().connected == 1; }, 30000)) << sdk.text();
        ASSERT_TRUE(sub.wait_count(kEvents, sent.size())) << sdk.text();
        std::vector<std::string> got;
        add_new(got, sub.on(kEvents));
        EXPECT_EQ(got, sent);
        EXPECT_TRUE(wait_until([] { return Sdk::stats().acknowledged == 3; }, 5000));
        EXPECT_EQ(sub.on(kAvailability), std::vector<std::string>{"online"});

        const std::string log = sdk.text();
        const std::string failed = "MQTT: connection to 127.0.0.1:" + std::to_string(broker.port) +
                                   " failed: A TLS error occurred.; retrying with back-off\n";
        EXPECT_EQ(count_of(log, failed), 1u) << log;
        EXPECT_EQ(count_of(log, c.library_line), 1u) << log;
        EXPECT_EQ(count_of(log, "MQTT: connected to"), 1u) << log;
        EXPECT_EQ(count_of(log, "dropped"), 0u) << log;
    }
}

// The broker's certificate changes to another CA's while events are in flight
// (sent, not acknowledged: the broker is frozen, then killed): the TLS handshake
// with the restarted broker fails, the client is set up afresh, and the events it
// held go out with the new connection, once the CA file names the new CA.
TEST(TsdkMqtt, EventsInFlightSurviveAFreshClientAfterATlsFailure) {
    temp_dir dir("sonivale-mqtt");
    const std::string d = dir.path;
    ASSERT_TRUE(make_ca(d, "ca"));
    ASSERT_TRUE(make_ca(d, "next"));
    ASSERT_TRUE(make_server_certificate(d, "ca"));
    const std::string trust = d + "/trust.pem";
    write_file(trust, slurp(d + "/ca.pem"));
    Broker broker(d, "", true);
    ASSERT_TRUE(broker.start());
    Sdk sdk(d, {{"TSDK_MQTT_URL", "mqtts://127.0.0.1:" + std::to_string(broker.port)}, {"TSDK_MQTT_CA_FILE", trust}});
    ASSERT_TRUE(sdk.up);
    ASSERT_TRUE(wait_until([] { return Sdk::stats().connected == 1; }, 10000)) << sdk.text();

    kill(broker.pid, SIGSTOP);
    std::vector<std::string> sent;
    send_events(0, 4, &sent);
    ASSERT_TRUE(wait_until([] { return Sdk::stats().waiting == 0; }, 5000));  // handed over, none acknowledged
    EXPECT_EQ(Sdk::stats().acknowledged, 0u);
    kill(broker.pid, SIGKILL);
    waitpid(broker.pid, nullptr, 0);
    broker.pid = -1;
    ASSERT_TRUE(wait_until([] { return Sdk::stats().connected == 0; }, 10000));

    ASSERT_TRUE(make_server_certificate(d, "next"));
    const size_t before = count_of(sdk.text(), "certificate verify failed");
    ASSERT_TRUE(broker.start());
    Subscriber sub(broker.plain_port, kPrefix);
    ASSERT_TRUE(sub.ready());
    ASSERT_TRUE(wait_until([&] { return count_of(sdk.text(), "certificate verify failed") > before; }, 40000))
        << sdk.text();
    write_file(trust, slurp(d + "/next.pem"));
    ASSERT_TRUE(wait_until([] { return Sdk::stats().connected == 1; }, 40000)) << sdk.text();
    std::vector<std::string> got;
    ASSERT_TRUE(wait_until([&] {
        add_new(got, sub.on(kEvents));
        return got.size() >= sent.size();
    }, 15000)) << sdk.text();
    EXPECT_EQ(got, sent);
    EXPECT_TRUE(wait_until([] { return Sdk::stats().acknowledged == 4; }, 5000));
    EXPECT_EQ(Sdk::stats().dropped, 0u);
}

struct UrlCase {
    const char *url;
    bool accepted;
};

class TsdkMqttUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(TsdkMqttUrl, AcceptedOrRefusedWithAReason) {
    temp_dir dir("sonivale-mqtt");
    Sdk sdk(dir.path, {{"TSDK_MQTT_URL", GetParam().url}});
    ASSERT_TRUE(sdk.up);  // a wrong setting never stops the program
    const std::string log = sdk.text();
    if (GetParam().accepted) {
        EXPECT_EQ(count_of(log, "MQTT: events to "), 1u) << log;
    } else {
        EXPECT_EQ(count_of(log, "TSDK_MQTT_URL=" + std::string(GetParam().url) + ": expected"), 1u) << log;
        EXPECT_EQ(tsdk_event_json("{}", 2), 0);  // taken and ignored
    }
}

INSTANTIATE_TEST_SUITE_P(Urls, TsdkMqttUrl,
                         ::testing::Values(UrlCase{"mqtt://127.0.0.1:1", true}, UrlCase{"mqtt://localhost/", true},
                                           UrlCase{"mqtts://[::1]:1", true}, UrlCase{"http://127.0.0.1", false},
                                           UrlCase{"mqtt://", false}, UrlCase{"mqtt://host:0", false},
                                           UrlCase{"mqtt://host:70000", false}, UrlCase{"mqtt://host:1x", false},
                                           UrlCase{"mqtt://host/topic", false}));

// ---- Home-automation discovery ----------------------------------------------

// A JSON text's member as text: a string as is, a number in decimal, an array of
// strings joined by ',', "(none)" when missing.
std::string member(const cJSON *o, const char *key) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, key);
    if (cJSON_IsString(v)) return v->valuestring;
    if (cJSON_IsNumber(v)) return std::to_string(v->valueint) + (v->valuedouble == v->valueint ? "" : "+");
    if (cJSON_IsArray(v)) {
        std::string out;
        for (const cJSON *e = v->child; e; e = e->next)
            out += std::string(out.empty() ? "" : ",") + (cJSON_IsString(e) ? e->valuestring : "(not text)");
        return out;
    }
    return "(none)";
}

// What the hub must find in the configuration of one event name.
struct DiscoveryCase {
    const char *name;       // as the program names it
    uint32_t min_ms;        // the soundpack's minimum detection
    const char *object_id;  // in the topics and the unique id
    const char *off_delay;  // whole seconds, rounded up; "(none)" when left out
};

const DiscoveryCase kDiscovery[] = {
    {"Gunshot", 100, "Gunshot", "1"},
    {"Audio_Saturation", 1500, "Audio_Saturation", "2"},
    {"Car Alarm/2+#", 2000, "Car_Alarm_2__", "2"},
    {"Plate-Glass", 0, "Plate-Glass", "(none)"},
    {"Tempered", 1001, "Tempered", "2"},
};

std::vector<tsdk_event_kind> discovery_table() {
    std::vector<tsdk_event_kind> kinds;
    for (const DiscoveryCase &c : kDiscovery) kinds.push_back({c.name, c.min_ms});
    return kinds;
}

std::string config_topic(const DiscoveryCase &c) {
    return std::string("homeassistant/binary_sensor/sonivale_sonivaleTest/") + c.object_id + "/config";
}

std::string state_topic(const DiscoveryCase &c) {
    return kPrefix + "/state/" + c.object_id;
}

// Checks one configuration message against its case.
void expect_config(const DiscoveryCase &c, const std::string &text) {
    SCOPED_TRACE(c.name);
    cJSON *o = cJSON_Parse(text.c_str());
    ASSERT_NE(o, nullptr) << text;
    const std::vector<std::pair<const char *, std::string>> want = {
        {"name", c.name},
        {"unique_id", std::string("sonivale_sonivaleTest_") + c.object_id},
        {"device_class", "sound"},
        {"state_topic", state_topic(c)},
        {"payload_on", "ON"},
        {"payload_off", "OFF"},
        {"availability_topic", kAvailability},
        {"payload_available", "online"},
        {"payload_not_available", "offline"},
        {"off_delay", c.off_delay},
        {"qos", "1"},
    };
    for (const auto &[key, value] : want) EXPECT_EQ(member(o, key), value) << key << " in " << text;
    const cJSON *device = cJSON_GetObjectItemCaseSensitive(o, "device");
    EXPECT_EQ(member(device, "identifiers"), "sonivale_sonivaleTest") << text;
    EXPECT_EQ(member(device, "name"), "sonivaleTest") << text;
    EXPECT_EQ(member(device, "model"), "sonivaleTest") << text;
    EXPECT_EQ(member(device, "manufacturer"), "Tarvik Systems") << text;
    cJSON_Delete(o);
}

// With discovery on: one retained configuration per event name; each name's
// state OFF when the table is set, then ON and OFF in order with the events; a
// restart publishes the same configurations once, every state OFF and "online"
// again, which is what a hub then finds retained.
TEST(TsdkMqttDiscovery, ConfigurationsStatesAndWhatARestartRepublishes) {
    temp_dir dir("sonivale-mqtt");
    Broker broker(dir.path);
    ASSERT_TRUE(broker.start());
    Subscriber sub(broker.port, "#");
    ASSERT_TRUE(sub.ready());
    const std::vector<tsdk_event_kind> table = discovery_table();
    const size_t n = table.size();

    auto sdk = std::make_unique<Sdk>(
        dir.path, std::vector<std::pair<const char *, std::string>>{
                      {"TSDK_MQTT_URL", broker.url()}, {"TSDK_MQTT_DISCOVERY", "homeassistant"}});
    ASSERT_TRUE(sdk->up);
    // Set once connected: the configurations go out at once.
    ASSERT_TRUE(wait_until([] { return Sdk::stats().connected == 1; }, 10000)) << sdk->text();
    ASSERT_EQ(tsdk_event_names(table.data(), n), 0);
    for (const DiscoveryCase &c : kDiscovery) ASSERT_TRUE(sub.wait_count(state_topic(c), 1)) << sdk->text();
    for (const DiscoveryCase &c : kDiscovery) {
        ASSERT_EQ(sub.on(config_topic(c)).size(), 1u) << c.name;
        expect_config(c, sub.on(config_topic(c))[0]);
    }

    // States and events, interleaved, arrive in the order given; an unknown
    // name changes nothing.
    const std::string gunshot = state_topic(kDiscovery[0]), saturation = state_topic(kDiscovery[1]);
    const size_t before = sub.all().size();
    const std::string e1 = event_json(1), e2 = event_json(2);
    EXPECT_EQ(tsdk_event_state("Gunshot", 1), 0);
    EXPECT_EQ(tsdk_event_json(e1.c_str(), e1.size()), 0);
    EXPECT_EQ(tsdk_event_state("Nothing", 1), 0);
    EXPECT_EQ(tsdk_event_state("Audio_Saturation", 1), 0);
    EXPECT_EQ(tsdk_event_state("Gunshot", 0), 0);
    EXPECT_EQ(tsdk_event_json(e2.c_str(), e2.size()), 0);
    EXPECT_EQ(tsdk_event_state("Audio_Saturation", 0), 0);
    ASSERT_TRUE(wait_until([&] { return sub.all().size() >= before + 6; }, 10000));
    std::vector<std::pair<std::string, std::string>> got;
    const std::vector<Subscriber::Message> messages = sub.all();
    for (size_t i = before; i < messages.size(); i++) got.emplace_back(messages[i].topic, messages[i].payload);
    const std::vector<std::pair<std::string, std::string>> want = {
        {gunshot, "ON"}, {kEvents, e1}, {saturation, "ON"}, {gunshot, "OFF"}, {kEvents, e2}, {saturation, "OFF"}};
    EXPECT_EQ(got, want);

    // Restart, the table set at once (before or after the connection is up,
    // whichever comes first): the same configurations; every state OFF.
    sdk->down();
    const std::vector<std::string> stopped = {"online", "offline"};
    ASSERT_TRUE(wait_until([&] { return transitions(sub.on(kAvailability)) == stopped; }, 30000))
        << joined(sub.on(kAvailability)) << "\n" << sdk->text() << slurp(dir.path + "/broker.log");
    tsdk_event_state("Gunshot", 1);  // no broker set up now: ignored
    const size_t restart = sub.all().size();
    sdk = std::make_unique<Sdk>(dir.path, std::vector<std::pair<const char *, std::string>>{
                                              {"TSDK_MQTT_URL", broker.url()},
                                              {"TSDK_MQTT_DISCOVERY", "homeassistant"}});
    ASSERT_EQ(tsdk_event_names(table.data(), n), 0);
    const std::vector<std::string> restarted = {"online", "offline", "online"};
    ASSERT_TRUE(wait_until([&] { return transitions(sub.on(kAvailability)) == restarted; }, 30000))
        << joined(sub.on(kAvailability)) << "\n" << sdk->text();
    // OFF at each start, and the first two names went ON and OFF in between.
    for (size_t i = 0; i < n; i++) ASSERT_TRUE(sub.wait_count(state_topic(kDiscovery[i]), i < 2 ? 4 : 2));
    const std::vector<Subscriber::Message> everything = sub.all();
    const std::vector<Subscriber::Message> again(everything.begin() + (long)restart, everything.end());
    for (const DiscoveryCase &c : kDiscovery) {
        SCOPED_TRACE(c.name);
        size_t configs = 0;
        for (const Subscriber::Message &m : again) {
            if (m.topic != config_topic(c)) continue;
            configs++;
            EXPECT_EQ(m.payload, sub.on(config_topic(c))[0]);
        }
        EXPECT_EQ(configs, 1u);
        EXPECT_EQ(sub.on(state_topic(c)).back(), "OFF");
    }
    EXPECT_EQ(sub.on(kAvailability).back(), "online");

    // A hub that subscribes now finds every configuration, every state OFF and
    // "online", all retained.
    Subscriber hub(broker.port, "#", "sonivale-test-hub");
    ASSERT_TRUE(hub.ready());
    ASSERT_TRUE(wait_until([&] { return hub.all().size() >= 2 * n + 1; }, 10000));
    for (const Subscriber::Message &m : hub.all()) EXPECT_TRUE(m.retained) << m.topic;
    for (const DiscoveryCase &c : kDiscovery) {
        ASSERT_EQ(hub.on(config_topic(c)).size(), 1u) << c.name;
        expect_config(c, hub.on(config_topic(c))[0]);
        EXPECT_EQ(hub.on(state_topic(c)), std::vector<std::string>{"OFF"}) << c.name;
    }
    EXPECT_EQ(hub.on(kAvailability), std::vector<std::string>{"online"});

    // The broker restarts (a broker without persistence would have lost the
    // retained configurations): at the new connection the configurations go
    // out again, before "online".
    const size_t reconnect = sub.all().size();
    broker.stop();
    ASSERT_TRUE(wait_until([] { return Sdk::stats().connected == 0; }, 10000));
    ASSERT_TRUE(broker.start());
    auto online_again = [&] {
        const std::vector<Subscriber::Message> m = sub.all();
        for (size_t i = reconnect; i < m.size(); i++)
            if (m[i].topic == kAvailability && m[i].payload == "online" && !m[i].retained) return true;
        return false;
    };
    ASSERT_TRUE(wait_until(online_again, 40000)) << sdk->text();
    const std::vector<Subscriber::Message> latest = sub.all();
    std::vector<std::string> order;
    for (size_t i = reconnect; i < latest.size(); i++) {
        // What the subscriber's own new subscription brings back is retained.
        if (latest[i].retained) continue;
        if (latest[i].topic == kAvailability && latest[i].payload == "online") order.push_back("online");
        for (const DiscoveryCase &c : kDiscovery)
            if (latest[i].topic == config_topic(c)) order.push_back(c.object_id);
    }
    std::vector<std::string> want_order;
    for (const DiscoveryCase &c : kDiscovery) want_order.push_back(c.object_id);
    want_order.push_back("online");
    EXPECT_EQ(order, want_order);
    sdk.reset();
}

// Without TSDK_MQTT_DISCOVERY nothing but the events and availability goes
// out; a wrong prefix or table is refused with a reason, and events still go.
TEST(TsdkMqttDiscovery, OffByDefaultAndWrongSettingsRefused) {
    temp_dir dir("sonivale-mqtt");
    Broker broker(dir.path);
    ASSERT_TRUE(broker.start());
    Subscriber sub(broker.port, "#");
    ASSERT_TRUE(sub.ready());
    const std::vector<tsdk_event_kind> table = discovery_table();
    {
        Sdk sdk(dir.path, {{"TSDK_MQTT_URL", broker.url()}});
        ASSERT_TRUE(wait_until([] { return Sdk::stats().connected == 1; }, 10000)) << sdk.text();
        EXPECT_EQ(tsdk_event_names(table.data(), table.size()), 0);
        EXPECT_EQ(tsdk_event_state("Gunshot", 1), 0);
        send_events(0, 1, nullptr);
        ASSERT_TRUE(sub.wait_count(kEvents, 1));
    }
    ASSERT_TRUE(sub.wait_count(kAvailability, 2));
    for (const Subscriber::Message &m : sub.all())
        EXPECT_TRUE(m.topic == kEvents || m.topic == kAvailability) << m.topic;

    {
        Sdk sdk(dir.path, {{"TSDK_MQTT_URL", broker.url()}, {"TSDK_MQTT_DISCOVERY", "home/+/x"}});
        EXPECT_EQ(count_of(sdk.text(), "TSDK_MQTT_DISCOVERY=home/+/x: expected"), 1u) << sdk.text();
    }
    Sdk sdk(dir.path, {{"TSDK_MQTT_URL", broker.url()}, {"TSDK_MQTT_DISCOVERY", "homeassistant"}});
    const std::string too_long(64, 'x');
    const struct {
        std::vector<tsdk_event_kind> kinds;
        std::string why;
    } refused[] = {
        {{{"Gunshot", 100}, {"Gunshot", 100}}, "event name \"Gunshot\""},
        {{{"Car alarm", 100}, {"Car_alarm", 100}}, "event name \"Car_alarm\""},  // the same id
        {{{"", 100}}, "event name \"\""},
        {{{nullptr, 100}}, "event name \"(none)\""},
        {{{too_long.c_str(), 100}}, "event name \"" + too_long + "\""},
        {std::vector<tsdk_event_kind>(33, tsdk_event_kind{"x", 0}), "33 event names"},
    };
    for (const auto &r : refused) {
        EXPECT_EQ(tsdk_event_names(r.kinds.data(), r.kinds.size()), -1) << r.why;
        EXPECT_EQ(count_of(sdk.text(), r.why), 1u) << sdk.text();
    }
}

// ---- A program hearing real audio -------------------------------------------

// The samples of a 16-bit WAV file as the raw stream the SDK reads on stdin.
std::string pcm_of(const std::string &wav) {
    const std::string b = slurp(wav);
    for (size_t at = 12; at + 8 <= b.size();) {
        uint32_t size;
        memcpy(&size, b.data() + at + 4, 4);  // little-endian, as the host
        if (b.compare(at, 4, "data") == 0) return b.substr(at + 8, size);
        at += 8 + size + (size & 1);
    }
    return "";
}

std::string field(const std::string &json, const char *key) {
    cJSON *root = cJSON_Parse(json.c_str());
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(root, key);
    std::string out = cJSON_IsString(v) ? v->valuestring : "(none)";
    cJSON_Delete(root);
    return out;
}

// Camera event names of the program's events file, in order.
std::vector<std::string> camera_events(const std::string &path) {
    std::vector<std::string> names;
    std::istringstream lines(slurp(path));
    for (std::string line; std::getline(lines, line);) {
        const size_t a = line.find("<eventName>"), b = line.find("</eventName>");
        if (a != std::string::npos && b != std::string::npos) names.push_back(line.substr(a + 11, b - a - 11));
    }
    return names;
}

// sonivaleDemo hears the demo clip (every test signal) from a pipe, publishing
// to a broker that is stopped half way and started again: the program goes on
// detecting and raising its camera events meanwhile, the broker gets every
// event but the oldest ones a five-event outbox could not hold, and when the
// program is killed the broker publishes its last will.
TEST(TsdkMqttProgram, SonivaleDemoKeepsDetectingWhileTheBrokerIsDown) {
    temp_dir dir("sonivale-mqtt");
    const std::string home = dir.file("home");
    ASSERT_EQ(run_command(std::string(SONIVALE_MAKE_HOME) + " " + home + " " + SONIVALE_SOUNDPACKS).status, 0);
    const std::string tsv = run_command(std::string(SONIVALE_MAKE_CLIP) + " --mix " + home +
                                        "/clip.wav --seed 2 --seconds 70 --background both --snr 20:30 --signals "
                                        "plate-glass-test,gunshot-test,aggression-test,cleensaw-test,"
                                        "tempered-glass-test,fuzzedsaw-test,reversesaw-test,singletone-test,"
                                        "tonerise-test,tophat-test,twotone-test").out;
    ASSERT_EQ(count_of(tsv, "\n"), 11u) << tsv;
    const std::string pcm = pcm_of(home + "/clip.wav");
    ASSERT_EQ(pcm.size(), 70u * 32000);  // 70 s at 16 kHz, 2 bytes a sample

    Broker broker(dir.path);
    ASSERT_TRUE(broker.start());
    auto sub = std::make_unique<Subscriber>(broker.port, "sonivale/sonivaleDemo");
    ASSERT_TRUE(sub->ready());
    const std::string events_topic = "sonivale/sonivaleDemo/event";

    // The program reads a FIFO it also holds open for writing: no end of stream.
    const std::string fifo = dir.file("audio");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    clear_sdk_settings();
    setenv("TK_APP_HOME", home.c_str(), 1);
    setenv("TSDK_AUDIO", "-", 1);
    setenv("TSDK_REALTIME", "0", 1);
    setenv("TSDK_AT_END", "wait", 1);
    setenv("TSDK_LOG", (home + "/app.log").c_str(), 1);
    setenv("TSDK_MQTT_URL", broker.url().c_str(), 1);
    setenv("TSDK_MQTT_OUTBOX", "5", 1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, fifo.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // Error lines are copied to standard error at once (the log file is
    // flushed after each audio period, and the audio waits here).
    const std::string errors = dir.file("stderr");
    posix_spawn_file_actions_addopen(&fa, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char *argv[] = {const_cast<char *>(SONIVALE_DEMO), nullptr};
    pid_t program = -1;
    ASSERT_EQ(posix_spawn(&program, SONIVALE_DEMO, &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaper{program};
    const int audio = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(audio, 0);
    auto feed = [&](size_t from, size_t to) {
        for (size_t at = from; at < to;) {
            const ssize_t n = write(audio, pcm.data() + at, to - at);
            ASSERT_GT(n, 0);
            at += (size_t)n;
        }
    };
    const std::string log = home + "/app.log";
    const std::string events_file = home + "/app.log.events";

    // The first seven signals (up to 26 s): fourteen messages, in the order of
    // the camera events, each START under its camera event name.
    const size_t cut = 2 * 16000 * 26;
    feed(0, cut);
    ASSERT_TRUE(sub->wait_count(events_topic, 14, 30000)) << slurp(log);
    const std::vector<std::string> first = sub->on(events_topic);
    const std::vector<std::string> raised = camera_events(events_file);
    ASSERT_EQ(raised.size(), 7u);
    for (size_t i = 0; i < 14; i++) {
        EXPECT_EQ(field(first[i], "state"), i % 2 ? "end" : "start") << first[i];
        EXPECT_EQ(field(first[i], "event"), raised[i / 2]) << first[i];
        EXPECT_EQ(field(first[i], "program"), "sonivaleDemo");
    }

    // The broker goes; the rest of the clip: four signals, eight messages.
    sub.reset();
    broker.stop();
    ASSERT_TRUE(wait_until([&] { return count_of(slurp(errors), "MQTT: connection to") == 1; }, 10000))
        << slurp(errors);
    feed(cut, pcm.size());
    ASSERT_TRUE(wait_until([&] { return camera_events(events_file).size() == 11; }, 30000)) << slurp(log);
    ASSERT_TRUE(wait_until([&] { return count_of(slurp(log), "Twotone,END") == 1; }, 30000)) << slurp(log);

    // Back: the five newest of the eight arrive, and the log counts three lost.
    ASSERT_TRUE(broker.start());
    sub = std::make_unique<Subscriber>(broker.port, "sonivale/sonivaleDemo");
    std::vector<std::string> after;
    ASSERT_TRUE(wait_until([&] {
        std::vector<std::string> seen = first;
        add_new(seen, sub->on(events_topic));
        after.assign(seen.begin() + (long)first.size(), seen.end());
        return after.size() >= 5;
    }, 40000)) << slurp(log);
    ASSERT_EQ(after.size(), 5u);
    const std::vector<std::string> all = camera_events(events_file);
    // Messages 9 to 13 of the 22: END of the 9th signal .. END of the 11th.
    const char *states[] = {"end", "start", "end", "start", "end"};
    const size_t signal_of[] = {8, 9, 9, 10, 10};
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(field(after[i], "state"), states[i]) << after[i];
        EXPECT_EQ(field(after[i], "event"), all[signal_of[i]]) << after[i];
    }
    EXPECT_TRUE(wait_until([&] { return count_of(slurp(errors), "MQTT: 3 events dropped") == 1; }, 5000))
        << slurp(errors);

    // Killed: the broker tells the world with the last will.
    ASSERT_TRUE(wait_until([&] { return !sub->on("sonivale/sonivaleDemo/availability").empty(); }, 5000));
    EXPECT_EQ(sub->on("sonivale/sonivaleDemo/availability").back(), "online");
    kill(program, SIGKILL);
    EXPECT_TRUE(wait_until([&] { return sub->on("sonivale/sonivaleDemo/availability").back() == "offline"; },
                           10000));
    close(audio);
}

// sonivaleDemo started with a CA file that does not let its mqtts broker's
// certificate verify: it detects and raises its camera events all the same, says
// the TLS failure once and tries the broker again with back-off; once the CA file
// is mended (its contents replaced) while it runs, the events that waited reach
// the broker, in the order of the camera events.
TEST(TsdkMqttProgram, SonivaleDemoSendsItsEventsOnceItsCaFileIsMended) {
    temp_dir dir("sonivale-mqtt");
    const std::string d = dir.path;
    const std::string home = dir.file("home");
    ASSERT_EQ(run_command(std::string(SONIVALE_MAKE_HOME) + " " + home + " " + SONIVALE_SOUNDPACKS).status, 0);
    const std::string tsv = run_command(std::string(SONIVALE_MAKE_CLIP) + " --mix " + home +
                                        "/clip.wav --seed 4 --seconds 12 --signals gunshot-test,plate-glass-test")
                                .out;
    ASSERT_EQ(count_of(tsv, "\n"), 2u) << tsv;
    const std::string pcm = pcm_of(home + "/clip.wav");
    ASSERT_EQ(pcm.size(), 12u * 32000);

    ASSERT_TRUE(make_ca(d, "ca"));
    ASSERT_TRUE(make_ca(d, "other"));
    ASSERT_TRUE(make_server_certificate(d, "ca"));
    const std::string trust = d + "/trust.pem";
    write_file(trust, slurp(d + "/other.pem"));
    Broker broker(d, "", true);
    ASSERT_TRUE(broker.start());
    Subscriber sub(broker.plain_port, "sonivale/sonivaleDemo");
    ASSERT_TRUE(sub.ready());
    const std::string events_topic = "sonivale/sonivaleDemo/event";

    const std::string fifo = dir.file("audio");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    clear_sdk_settings();
    setenv("TK_APP_HOME", home.c_str(), 1);
    setenv("TSDK_AUDIO", "-", 1);
    setenv("TSDK_REALTIME", "0", 1);
    setenv("TSDK_AT_END", "wait", 1);
    setenv("TSDK_LOG", (home + "/app.log").c_str(), 1);
    setenv("TSDK_MQTT_URL", ("mqtts://127.0.0.1:" + std::to_string(broker.port)).c_str(), 1);
    setenv("TSDK_MQTT_CA_FILE", trust.c_str(), 1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, fifo.c_str(), O_RDWR, 0);  // no end of stream
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const std::string errors = dir.file("stderr");
    posix_spawn_file_actions_addopen(&fa, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char *argv[] = {const_cast<char *>(SONIVALE_DEMO), nullptr};
    pid_t program = -1;
    ASSERT_EQ(posix_spawn(&program, SONIVALE_DEMO, &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    unsetenv("TSDK_MQTT_CA_FILE");
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (pid <= 0) return;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaper{program};

    const std::string failed = "MQTT: connection to 127.0.0.1:" + std::to_string(broker.port) +
                               " failed: A TLS error occurred.; retrying with back-off\n";
    ASSERT_TRUE(wait_until([&] { return count_of(slurp(errors), failed) == 1 && tls_attempts(broker) >= 2; }, 20000))
        << slurp(errors);
    // The clip while the broker is out of reach: both camera events are raised.
    const int audio = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(audio, 0);
    for (size_t at = 0; at < pcm.size();) {
        const ssize_t n = write(audio, pcm.data() + at, pcm.size() - at);
        ASSERT_GT(n, 0);
        at += (size_t)n;
    }
    const std::string log = home + "/app.log";
    const std::string events_file = home + "/app.log.events";
    ASSERT_TRUE(wait_until([&] { return camera_events(events_file).size() == 2; }, 30000)) << slurp(log);
    ASSERT_TRUE(wait_until([&] { return count_of(slurp(log), ",END sp_name") == 2; }, 30000)) << slurp(log);
    EXPECT_TRUE(sub.on(events_topic).empty());

    write_file(trust, slurp(d + "/ca.pem"));
    ASSERT_TRUE(sub.wait_count(events_topic, 4, 40000)) << slurp(errors);
    std::vector<std::string> got;
    add_new(got, sub.on(events_topic));
    ASSERT_EQ(got.size(), 4u);
    const std::vector<std::string> raised = camera_events(events_file);
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(field(got[i], "state"), i % 2 ? "end" : "start") << got[i];
        EXPECT_EQ(field(got[i], "event"), raised[i / 2]) << got[i];
    }
    EXPECT_EQ(count_of(slurp(errors), failed), 1u) << slurp(errors);
    EXPECT_EQ(count_of(slurp(errors), "certificate verify failed"), 1u) << slurp(errors);

    kill(program, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(program, &status, 0), program);
    reaper.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(wait_until([&] { return sub.on("sonivale/sonivaleDemo/availability").back() == "offline"; }, 10000));
    close(audio);
}

// The minimum detection of a soundpack file (ms), as zutool reads its metadata.
uint32_t min_detection_of(const std::string &spk) {
    const std::string out = run_command(std::string(SONIVALE_ZUTOOL) + " spk info " + spk).out;
    const size_t at = out.find("min detection");
    return at == std::string::npos ? UINT32_MAX : (uint32_t)strtoul(out.c_str() + at + 13, nullptr, 10);
}

// sonivaleDemo with discovery hears the demo clip: a hub finds one sensor per
// camera event name (the soundpack's minimum detection as off delay, in whole
// seconds), each state OFF at start and then ON and OFF once per camera event
// under its name; a restart publishes the same configurations again and every
// state OFF.
TEST(TsdkMqttProgram, SonivaleDemoAnnouncesItsEventsToAHub) {
    temp_dir dir("sonivale-mqtt");
    const std::string home = dir.file("home");
    ASSERT_EQ(run_command(std::string(SONIVALE_MAKE_HOME) + " " + home + " " + SONIVALE_SOUNDPACKS).status, 0);
    const std::string tsv = run_command(std::string(SONIVALE_MAKE_CLIP) + " --mix " + home +
                                        "/clip.wav --seed 2 --seconds 70 --background both --snr 20:30 --signals "
                                        "plate-glass-test,gunshot-test,aggression-test,cleensaw-test,"
                                        "tempered-glass-test,fuzzedsaw-test,reversesaw-test,singletone-test,"
                                        "tonerise-test,tophat-test,twotone-test").out;
    ASSERT_EQ(count_of(tsv, "\n"), 11u) << tsv;
    const std::string pcm = pcm_of(home + "/clip.wav");
    ASSERT_FALSE(pcm.empty());

    // The demo build names each detection after its soundpack.
    const struct {
        const char *name, *soundpack;
    } names[] = {{"Demo_Glassbreak", "glass_break_test.spk"},
                 {"Demo_Gunshot", "gunshot_test.spk"},
                 {"Demo_Aggression", "aggression_test.spk"},
                 {"Demo_CarAlarm", "car_alarm_test.spk"}};
    const std::string prefix = "sonivale/sonivaleDemo";
    auto config_topic_of = [](const std::string &name) {
        return "homeassistant/binary_sensor/sonivale_sonivaleDemo/" + name + "/config";
    };
    auto state_topic_of = [&](const std::string &name) { return prefix + "/state/" + name; };

    Broker broker(dir.path);
    ASSERT_TRUE(broker.start());
    Subscriber sub(broker.port, "#");
    ASSERT_TRUE(sub.ready());

    clear_sdk_settings();
    setenv("TK_APP_HOME", home.c_str(), 1);
    setenv("TSDK_AUDIO", "-", 1);
    setenv("TSDK_REALTIME", "0", 1);
    setenv("TSDK_AT_END", "wait", 1);
    setenv("TSDK_LOG", (home + "/app.log").c_str(), 1);
    setenv("TSDK_MQTT_URL", broker.url().c_str(), 1);
    setenv("TSDK_MQTT_DISCOVERY", "homeassistant", 1);
    struct Unset {
        ~Unset() { unsetenv("TSDK_MQTT_DISCOVERY"); }
    } unset;
    const std::string fifo = dir.file("audio");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The program reads a FIFO it also holds open for writing: no end of stream.
    auto start = [&]() {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, fifo.c_str(), O_RDWR, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        char *argv[] = {const_cast<char *>(SONIVALE_DEMO), nullptr};
        pid_t pid = -1;
        posix_spawn(&pid, SONIVALE_DEMO, &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        return pid;
    };
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reaper{start()};
    ASSERT_GT(reaper.pid, 0);
    const int audio = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(audio, 0);
    for (size_t at = 0; at < pcm.size();) {
        const ssize_t n = write(audio, pcm.data() + at, pcm.size() - at);
        ASSERT_GT(n, 0);
        at += (size_t)n;
    }
    const std::string log = home + "/app.log";
    ASSERT_TRUE(wait_until([&] { return camera_events(home + "/app.log.events").size() == 11; }, 30000))
        << slurp(log);
    ASSERT_TRUE(wait_until([&] { return count_of(slurp(log), "Twotone,END") == 1; }, 30000)) << slurp(log);
    const std::vector<std::string> raised = camera_events(home + "/app.log.events");

    for (const auto &n : names) {
        SCOPED_TRACE(n.name);
        // OFF at start, then ON and OFF for each camera event under the name.
        std::vector<std::string> want = {"OFF"};
        for (const std::string &r : raised)
            if (r == n.name) want.insert(want.end(), {"ON", "OFF"});
        ASSERT_TRUE(sub.wait_count(state_topic_of(n.name), want.size(), 10000));
        EXPECT_EQ(sub.on(state_topic_of(n.name)), want);

        const std::vector<std::string> configs = sub.on(config_topic_of(n.name));
        ASSERT_EQ(configs.size(), 1u);
        cJSON *o = cJSON_Parse(configs[0].c_str());
        ASSERT_NE(o, nullptr) << configs[0];
        const uint32_t min_ms = min_detection_of(std::string(SONIVALE_SOUNDPACKS) + "/" + n.soundpack);
        ASSERT_NE(min_ms, UINT32_MAX);
        EXPECT_EQ(member(o, "off_delay"), min_ms ? std::to_string((min_ms + 999) / 1000) : "(none)");
        EXPECT_EQ(member(o, "name"), n.name);
        EXPECT_EQ(member(o, "device_class"), "sound");
        EXPECT_EQ(member(o, "state_topic"), state_topic_of(n.name));
        EXPECT_EQ(member(o, "availability_topic"), prefix + "/availability");
        const cJSON *device = cJSON_GetObjectItemCaseSensitive(o, "device");
        EXPECT_EQ(member(device, "name"), "sonivaleDemo");
        EXPECT_EQ(member(device, "manufacturer"), "Tarvik Systems");
        cJSON_Delete(o);
    }

    // Stopped and started again: "offline", then the same configurations, every
    // state OFF and "online".
    kill(reaper.pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(reaper.pid, &status, 0), reaper.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    reaper.pid = -1;
    const std::vector<std::string> stopped = {"online", "offline"};
    ASSERT_TRUE(wait_until([&] { return transitions(sub.on(prefix + "/availability")) == stopped; }, 30000))
        << joined(sub.on(prefix + "/availability")) << "\n" << slurp(log);
    std::vector<size_t> states_before;
    for (const auto &n : names) states_before.push_back(sub.on(state_topic_of(n.name)).size());
    reaper.pid = start();
    ASSERT_GT(reaper.pid, 0);
    const std::vector<std::string> restarted = {"online", "offline", "online"};
    ASSERT_TRUE(wait_until([&] { return transitions(sub.on(prefix + "/availability")) == restarted; }, 30000))
        << joined(sub.on(prefix + "/availability")) << "\n" << slurp(log);
    for (size_t i = 0; i < std::size(names); i++) {
        SCOPED_TRACE(names[i].name);
        const std::string state = state_topic_of(names[i].name);
        ASSERT_TRUE(wait_until([&] { return sub.on(config_topic_of(names[i].name)).size() == 2; }, 10000));
        const std::vector<std::string> configs = sub.on(config_topic_of(names[i].name));
        EXPECT_EQ(configs[1], configs[0]);
        ASSERT_TRUE(wait_until([&] { return sub.on(state).size() == states_before[i] + 1; }, 10000));
        EXPECT_EQ(sub.on(state).back(), "OFF");
    }
    close(audio);
}

}  // namespace
