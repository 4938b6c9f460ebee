// Detection reporting: log lines and camera event payloads for the event records
// the engine hands out. This program is built once per build's data (gunshot,
// aggression, demo); the expected names come from the product table below, not
// from the build data under test.
#include <gtest/gtest.h>
#include <cjson/cJSON.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app_build.h"
#include "app_context.h"
#include "app_engine.h"
#include "app_report.h"
#include "test_support.h"

// The states the reporting hands the SDK for home automation (the build links
// with --wrap=tsdk_event_state), in order.
static std::vector<std::pair<std::string, int>> states_seen;
extern "C" int __wrap_tsdk_event_state(const char *name, int on) {
    states_seen.emplace_back(name, on);
    return 0;
}

// No engine in these tests: every soundpack's minimum detection reads as 0.
zu_instance *engine_instance = nullptr;

namespace {

struct product {
    std::vector<std::string> names;  // camera event names, index 0 first
    bool by_spid;                    // the name follows spid, not mid
};

const std::map<std::string, product> kProducts = {
    {"sonivaleGunshot", {{"Gunshot", "Audio_Saturation"}, false}},
    {"sonivaleGlassBreak", {{"Plate_Glassbreak", "Tempered_Glassbreak"}, false}},
    {"sonivaleCarAlarm",
     {{"Car_Alarm_Cleensaw", "Car_Alarm_Fuzzedsaw", "Car_Alarm_Reversesaw", "Car_Alarm_Singletone",
       "Car_Alarm_Tonerise", "Car_Alarm_Tophat", "Car_Alarm_Twotone"},
      false}},
    {"sonivaleAggression", {{"Aggression"}, false}},
    {"sonivaleDemo", {{"Demo_Glassbreak", "Demo_Gunshot", "Demo_Aggression", "Demo_CarAlarm"}, true}},
};

const product &this_product() {
    return kProducts.at(app_build.app_name);
}

std::string expected_payload(const std::string &name) {
    return "<CameraAppEventPayload>\n<vendorName>Tarvik Systems,Inc</vendorName>\t\n<eventName>" +
           name +
           "</eventName>\n<eventState>1</eventState>\n<severity>info</severity>\n<description>"
           "Tarvik " +
           std::string(app_build.app_name) + " App</description>\t\n</CameraAppEventPayload>    ";
}

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Runs the reporting on records with the SDK writing into a temporary directory;
// gives back the log text and the payloads of the camera events, in order.
struct report_run {
    std::string log;
    std::vector<std::string> payloads;
};

report_run run_report(const std::vector<zu_event> &events, int32_t enable_saturation) {
    temp_dir tmp("sonivale-report");
    setenv("TSDK_LOG", tmp.file("app.log").c_str(), 1);
    setenv("TSDK_EVENTS", tmp.file("events").c_str(), 1);
    tsdk_settings settings = {app_build.app_name, "Tarvik Systems", 3, 0, app_build.log_path,
                              app_build.log_path};
    EXPECT_EQ(tsdk_init(&settings), 0);
    Set_AppContext_Defaults();
    AppContext.enable_saturation = enable_saturation;
    char payload[APP_PAYLOAD_SIZE];
    Report_ZU_Events(payload, events.data(), (uint32_t)events.size());
    tsdk_deinit(&settings);

    report_run r;
    r.log = slurp(tmp.file("app.log"));
    std::istringstream in(slurp(tmp.file("events")));
    for (std::string line; std::getline(in, line);) {
        cJSON *obj = cJSON_Parse(line.c_str());
        const cJSON *p = cJSON_GetObjectItemCaseSensitive(obj, "payload");
        EXPECT_TRUE(cJSON_IsString(p)) << line;
        if (cJSON_IsString(p)) r.payloads.push_back(p->valuestring);
        cJSON_Delete(obj);
    }
    return r;
}

zu_event detection(int32_t end, int32_t mid, int32_t spid, uint64_t time_ms) {
    zu_event e;
    memset(&e, 0, sizeof e);
    e.end = end;
    e.type = 0;
    e.time_ms = time_ms;
    e.model_name = "test_model";
    e.mid = mid;
    e.sp_name = "test_pack";
    e.spid = spid;
    e.last_score = 98304;   // 1.5
    e.score = -147456;      // -2.25
    e.threshold = 0;
    return e;
}

// Saturation records carry mid 0, spid -1 and no names.
zu_event saturation(int32_t end, uint64_t time_ms) {
    zu_event e;
    memset(&e, 0, sizeof e);
    e.end = end;
    e.type = 1;
    e.time_ms = time_ms;
    e.mid = 0;
    e.spid = -1;
    e.last_score = end ? ZU_SATURATED : 65536;
    e.score = end ? 65536 : ZU_SATURATED;
    e.threshold = ZU_SATURATED;
    return e;
}

// The index a record's own payload is named by in this build.
int32_t own_index(const zu_event &e) {
    return this_product().by_spid ? e.spid : e.mid;
}

// The payloads a list of records must raise, from the reporting rules: the
// saturation payload (index 1) for every saturation record when reporting is
// on, the record's own payload for every START; an index outside the table
// raises nothing.
std::vector<std::string> expected_payloads(const std::vector<zu_event> &events, int32_t sat) {
    const auto &names = this_product().names;
    auto named = [&](int32_t i, std::vector<std::string> &out) {
        if (i >= 0 && i < (int32_t)names.size()) out.push_back(expected_payload(names[i]));
    };
    std::vector<std::string> out;
    for (const zu_event &e : events) {
        if (sat == 1 && e.type == 1) named(1, out);
        if (e.end == 0) named(own_index(e), out);
    }
    return out;
}

size_t count_of(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
    return n;
}

const std::string kPrefix = "[Tarvik:sonivale] ";

TEST(Report, PayloadIsTheTemplateFilledWithNameAndProgram) {
    const auto &names = this_product().names;
    char payload[APP_PAYLOAD_SIZE];
    for (int32_t i = 0; i < (int32_t)names.size(); i++) {
        ASSERT_EQ(fillAppXmlData(payload, i), 1);
        EXPECT_EQ(std::string(payload), expected_payload(names[i]));
    }
    for (int32_t i : {-1, (int32_t)names.size(), INT32_MAX, INT32_MIN}) {
        memset(payload, 'x', sizeof payload);
        EXPECT_EQ(fillAppXmlData(payload, i), 0) << i;
        EXPECT_EQ(payload[0], '\0') << i;
    }
}

TEST(Report, DetectionStartLogsAndRaisesItsEventEndOnlyLogs) {
    // A record of the build's first soundpack (spid 0) and first model (mid 0).
    std::vector<zu_event> ev = {detection(0, 0, 0, 1600), detection(1, 0, 0, 2400)};
    report_run r = run_report(ev, 0);
    EXPECT_EQ(r.payloads, (std::vector<std::string>{expected_payload(this_product().names[0])}));
    std::regex start(
        R"(\[Tarvik:sonivale\] \d\d/\d\d/\d{4} \d\d:\d\d:\d\d : 1600,test_model,START sp_name = test_pack last_score = 1\.500000 score = -2\.250000  mid = 0 spid = 0 type = DETECTION\n)");
    std::regex end(
        R"(\[Tarvik:sonivale\] \d\d/\d\d/\d{4} \d\d:\d\d:\d\d : 2400,test_model,END sp_name = test_pack last_score = 1\.500000 score = -2\.250000  mid = 0 spid = 0 type = DETECTION\n)");
    EXPECT_TRUE(std::regex_search(r.log, start)) << r.log;
    EXPECT_TRUE(std::regex_search(r.log, end)) << r.log;
    EXPECT_EQ(count_of(r.log, "Audio Saturated"), 0u);
}

TEST(Report, EveryNameOfTheTableIsReachable) {
    const auto &names = this_product().names;
    std::vector<zu_event> ev;
    for (int32_t i = 0; i < (int32_t)names.size(); i++)
        ev.push_back(this_product().by_spid ? detection(0, 5, i, 16u * (i + 1))
                                            : detection(0, i, 0, 16u * (i + 1)));
    report_run r = run_report(ev, 0);
    ASSERT_EQ(r.payloads.size(), names.size());
    for (size_t i = 0; i < names.size(); i++) EXPECT_EQ(r.payloads[i], expected_payload(names[i]));
}

TEST(Report, SaturationRecordsFollowTheTwoEventAndEndRules) {
    struct {
        const char *what;
        std::vector<zu_event> events;
        int32_t enable_saturation;
    } cases[] = {
        {"start, reporting on", {saturation(0, 3200)}, 1},
        {"end, reporting on", {saturation(1, 3600)}, 1},
        {"start and end, reporting off", {saturation(0, 3200), saturation(1, 3600)}, 0},
        {"start and end, reporting 2", {saturation(0, 3200), saturation(1, 3600)}, 2},
        {"saturation amid detections",
         {detection(0, 0, 0, 100), saturation(0, 116), detection(1, 0, 0, 900), saturation(1, 916)},
         1},
    };
    for (const auto &c : cases) {
        report_run r = run_report(c.events, c.enable_saturation);
        EXPECT_EQ(r.payloads, expected_payloads(c.events, c.enable_saturation)) << c.what;
        size_t sat_records = 0;
        for (const zu_event &e : c.events) sat_records += e.type == 1;
        EXPECT_EQ(count_of(r.log, kPrefix + "Audio Saturated ......  Might trigger as gunshot\n"),
                  c.enable_saturation == 1 ? sat_records : 0u)
            << c.what;
        // Saturation records have no names: the log line shows "-" for both.
        EXPECT_EQ(count_of(r.log, ",-,START sp_name = - ") + count_of(r.log, ",-,END sp_name = - "),
                  sat_records)
            << c.what << "\n" << r.log;
        EXPECT_EQ(count_of(r.log, "type = SATURATION\n"), sat_records) << c.what;
    }
}

TEST(Report, SaturationStartRaisesIndexOneThenItsOwnIndex) {
    const auto &names = this_product().names;
    report_run r = run_report({saturation(0, 3200)}, 1);
    std::vector<std::string> want;
    if (names.size() > 1) want.push_back(expected_payload(names[1]));
    if (!this_product().by_spid) want.push_back(expected_payload(names[0]));  // mid 0
    EXPECT_EQ(r.payloads, want);
    // A name the table lacks (aggression: index 1; demo: spid -1) is one error line.
    size_t missing = (names.size() > 1 ? 0 : 1) + (this_product().by_spid ? 1 : 0);
    EXPECT_EQ(count_of(r.log, "camera event not sent\n"), missing) << r.log;
    if (names.size() <= 1) {
        EXPECT_NE(r.log.find(kPrefix + "No event name at index 1 in the " +
                             app_build.app_name + " event table ... camera event not sent\n"),
                  std::string::npos)
            << r.log;
    }
    if (this_product().by_spid) {
        EXPECT_NE(r.log.find(kPrefix + "No event name at index -1 in the " +
                             app_build.app_name + " event table ... camera event not sent\n"),
                  std::string::npos)
            << r.log;
    }
}

TEST(Report, AnIndexBeyondTheTableIsLoggedAndTheOthersAreSent) {
    int32_t beyond = (int32_t)this_product().names.size();
    zu_event bad = this_product().by_spid ? detection(0, 0, beyond, 200) : detection(0, beyond, 0, 200);
    std::vector<zu_event> ev = {detection(0, 0, 0, 100), bad, detection(0, 0, 0, 300)};
    report_run r = run_report(ev, 0);
    EXPECT_EQ(r.payloads, (std::vector<std::string>{expected_payload(this_product().names[0]),
                                                    expected_payload(this_product().names[0])}));
    EXPECT_NE(r.log.find(kPrefix + "No event name at index " + std::to_string(beyond)),
              std::string::npos)
        << r.log;
    // Three records, three log lines, in array order.
    size_t a = r.log.find(" : 100,"), b = r.log.find(" : 200,"), c = r.log.find(" : 300,");
    ASSERT_NE(c, std::string::npos) << r.log;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
}

TEST(Report, AFailedSendIsLoggedAndTheNextRecordIsHandled) {
    setenv("TSDK_FAIL", "event_send", 1);
    report_run r = run_report({detection(0, 0, 0, 100), detection(0, 0, 0, 200)}, 0);
    unsetenv("TSDK_FAIL");
    EXPECT_TRUE(r.payloads.empty());
    EXPECT_EQ(count_of(r.log, "[Event] Error sending APP event\n"), 2u) << r.log;
}

// A name's state is ON from a START under it until no detection under it is
// open: two models overlapping under one name (the demo build's soundpack
// names), a saturation beside the first model's detection (its own name and,
// with reporting on, the saturation name), an END whose START never came.
TEST(Report, NameStatesFollowTheOpenDetectionsUnderEachName) {
    const auto &names = this_product().names;
    temp_dir home("sonivale-report-home");
    setenv("TK_APP_HOME", home.path.c_str(), 1);
    struct Case {
        const char *what;
        std::vector<zu_event> events;
        std::vector<std::pair<std::string, int>> want;
    };
    std::vector<Case> cases;
    if (this_product().by_spid) {
        const std::string car = names[3];
        cases.push_back({"two models of one soundpack overlap",
                         {detection(0, 5, 3, 100), detection(0, 6, 3, 116), detection(1, 5, 3, 900),
                          detection(1, 6, 3, 916)},
                         {{car, 1}, {car, 1}, {car, 0}}});
        cases.push_back({"saturation: index 1 only (spid -1 names nothing)",
                         {saturation(0, 100), saturation(1, 200)},
                         {{names[1], 1}, {names[1], 0}}});
    } else {
        std::vector<std::pair<std::string, int>> want = {{names[0], 1}};
        if (names.size() > 1) want.push_back({names[1], 1});
        want.push_back({names[0], 1});
        if (names.size() > 1) want.push_back({names[1], 0});
        want.push_back({names[0], 0});
        cases.push_back({"saturation amid a detection of model 0",
                         {detection(0, 0, 0, 100), saturation(0, 116), saturation(1, 500), detection(1, 0, 0, 900)},
                         want});
    }
    cases.push_back({"an END without its START", {detection(1, 0, 0, 100)}, {{names[0], 0}}});
    for (const Case &c : cases) {
        Describe_ZU_Events();  // nothing open
        states_seen.clear();
        run_report(c.events, 1);
        EXPECT_EQ(states_seen, c.want) << c.what;
    }
    unsetenv("TK_APP_HOME");
}

}  // namespace
