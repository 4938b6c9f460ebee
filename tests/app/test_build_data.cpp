// The build data of one program, field by field, against the table of the five
// products written out here on its own (not derived from app/build_*.cpp). Built
// once per program, each time linked with that program's build data source.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_build.h"
#include "app_context.h"

namespace {

using names = std::vector<std::string>;

// One expected row. The name is the lookup key, and both pack lists need the same length, because
// the test reads both tables of the build with the single count num_soundpacks.
struct product {
    const char *name;
    const char *log_path;
    names sound_packs;
    names demo_sound_packs;
    names event_names;
    app_event_key key;
};

// Order inside each list matters, since the vectors are compared element by element: the same
// packs in another sequence fail.
const product kProducts[] = {
    {"sonivaleGunshot",
     "/var/log/sonivaleGunshot.log",
     {"gunshot.spk"},
     {"gunshot_test.spk"},
     {"Gunshot", "Audio_Saturation"},
     APP_EVENT_KEY_MID},
    {"sonivaleGlassBreak",
     "/var/log/sonivaleGlassBreak.log",
     {"glass_break.spk"},
     {"glass_break_test.spk"},
     {"Plate_Glassbreak", "Tempered_Glassbreak"},
     APP_EVENT_KEY_MID},
    {"sonivaleCarAlarm",
     "/var/log/sonivaleCarAlarm.log",
     {"car_alarm.spk"},
     {"car_alarm_test.spk"},
     {"Car_Alarm_Cleensaw", "Car_Alarm_Fuzzedsaw", "Car_Alarm_Reversesaw", "Car_Alarm_Singletone",
      "Car_Alarm_Tonerise", "Car_Alarm_Tophat", "Car_Alarm_Twotone"},
     APP_EVENT_KEY_MID},
    {"sonivaleAggression",
     "/var/log/sonivaleAggression.log",
     {"aggression.spk"},
     {"aggression_test.spk"},
     {"Aggression"},
     APP_EVENT_KEY_MID},
    {"sonivaleDemo",
     "/var/log/sonivaleDemo.log",
     {"glass_break_test.spk", "gunshot_test.spk", "aggression_test.spk", "car_alarm_test.spk"},
     {"glass_break_test.spk", "gunshot_test.spk", "aggression_test.spk", "car_alarm_test.spk"},
     {"Demo_Glassbreak", "Demo_Gunshot", "Demo_Aggression", "Demo_CarAlarm"},
     APP_EVENT_KEY_SPID},
};

// Copies the entries into strings so that comparison goes by content, not by pointer. A null entry
// becomes "(null)", as building a std::string from null is undefined, and then shows up as a
// readable mismatch. The table must hold at least count entries.
names as_names(const char *const *table, int32_t count) {
    names out;
    for (int32_t i = 0; i < count; i++) out.push_back(table[i] ? table[i] : "(null)");
    return out;
}

TEST(BuildData, MatchesTheProductTable) {
    const product *want = nullptr;
    for (const product &p : kProducts) {
        if (std::string(p.name) == SONIVALE_EXPECTED_PROGRAM) want = &p;
    }
    // Fatal, because every check below dereferences want.
    ASSERT_NE(want, nullptr) << "no row for " << SONIVALE_EXPECTED_PROGRAM;
    EXPECT_STREQ(app_build.app_name, want->name);
    EXPECT_STREQ(app_build.log_path, want->log_path);
    // Fatal, because this count bounds the reads of both pack tables below; the sonivaleDemo row,
    // for example, requires 4.
    ASSERT_EQ(app_build.num_soundpacks, (int32_t)want->sound_packs.size());
    EXPECT_LE(app_build.num_soundpacks, APP_MAX_SOUNDPACKS);
    EXPECT_EQ(as_names(app_build.sound_packs, app_build.num_soundpacks), want->sound_packs);
    EXPECT_EQ(as_names(app_build.demo_sound_packs, app_build.num_soundpacks),
              want->demo_sound_packs);
    // Stops before a wrong count can drive the read of event_names; the sonivaleCarAlarm row
    // requires 7.
    ASSERT_EQ(app_build.event_name_count, (int32_t)want->event_names.size());
    EXPECT_EQ(as_names(app_build.event_names, app_build.event_name_count), want->event_names);
    EXPECT_EQ(app_build.event_key, want->key);
}

}  // namespace
