// Configuration: values taken by position from ConfigParams, read like strtol,
// and validated with replacement of out-of-range values.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app_config.h"
#include "app_context.h"
#include "test_support.h"

namespace {

// The nine values in file order.
struct nine {
    int32_t v[9];
};

// The nine configuration fields in file order (written out here on purpose, as an
// oracle independent of the reader's own table).
int32_t app_context::*const kFields[9] = {
    &app_context::app_audio_level,        &app_context::detection_threshold,
    &app_context::enable_agc,             &app_context::volume_gain,
    &app_context::use_demo_soundpacks,    &app_context::enable_saturation,
    &app_context::enable_audio_recording, &app_context::enable_zu_logging,
    &app_context::total_samples_to_record};

nine values_of(const app_context &c) {
    nine v;
    for (int i = 0; i < 9; i++) v.v[i] = c.*kFields[i];
    return v;
}

void set_values(app_context *c, const nine &v) {
    for (int i = 0; i < 9; i++) c->*kFields[i] = v.v[i];
}

std::string config_params(const char *const texts[], int n, const char *tag = "ConfigParams") {
    static const char *names[] = {
        "AppAudioLevel",        "AppdetectionThreshold", "EnableAGC",
        "VolumeGain",           "UseDemoSoundpacks",     "EnableSaturation",
        "EnableAudioRecording", "EnableZULogging",       "TotalAudioSamplesToRecord"};
    std::string s = std::string("<") + tag + ">";
    for (int i = 0; i < n; i++)
        s += std::string("<") + names[i % 9] + ">" + texts[i] + "</" + names[i % 9] + ">";
    return s + "</" + tag + ">";
}

// A ConfigParams document with the documented names in order.
std::string config_xml_text(const std::vector<const char *> &texts) {
    return config_params(texts.data(), (int)texts.size());
}

// Extracts from a document into a context that starts from the defaults.
nine extract(const std::string &doc) {
    Set_AppContext_Defaults();
    app_context ctx = AppContext;
    xml_node root;
    memset(&root, 0, sizeof root);
    EXPECT_EQ(xml2Tree(doc.c_str(), &root), 0) << doc;
    EXPECT_EQ(ExtractValueFromXML(&root, &ctx), 0) << doc;
    freeTreeChildren(&root);
    return values_of(ctx);
}

const nine kDefaults = {{-90, 50, 0, 50, 0, 0, 0, 0, 512}};

void expect_values(const nine &got, const nine &want, const std::string &what) {
    for (int i = 0; i < 9; i++) EXPECT_EQ(got.v[i], want.v[i]) << what << " position " << i + 1;
}

TEST(ConfigExtract, TakesValuesByPositionNotName) {
    const char *texts[] = {"-10", "60", "1", "70", "2", "1", "1", "1", "100"};
    expect_values(extract(config_params(texts, 9)), {{-10, 60, 1, 70, 2, 1, 1, 1, 100}},
                  "in order");
    // The same texts under other names, and two elements swapped: positions count.
    std::string doc =
        "<ConfigParams><x>60</x><y>-10</y><a>1</a><b>70</b><c>2</c><d>1</d><e>1</e><f>1</f><g>100</"
        "g>"
        "</ConfigParams>";
    expect_values(extract(doc), {{60, -10, 1, 70, 2, 1, 1, 1, 100}}, "swapped");
}

TEST(ConfigExtract, ReadsTextTheWayStrtolDoes) {
    struct {
        const char *text;
        int32_t value;
    } cases[] = {
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"  -5", -5},
        {"+7", 7},
        {"0x1F", 0},
        {"007", 7},
        {"-0", 0},
        {"1 2", 1},
        {"\t\n 42 ", 42},
        // Beyond 32 bits the target's strtol saturates; so does ours.
        {"99999999999", INT32_MAX},
        {"-99999999999", INT32_MIN},
    };
    for (const auto &c : cases) {
        const char *texts[] = {c.text, "0", "0", "0", "0", "0", "0", "0", "0"};
        EXPECT_EQ(extract(config_params(texts, 9)).v[0], c.value) << "'" << c.text << "'";
    }
}

TEST(ConfigExtract, FindsEveryConfigParamsAnywhereAndTheLastWins) {
    const char *first[] = {"-1", "1", "1", "1", "1", "1", "1", "1", "1"};
    const char *second[] = {"-2", "2", "0", "2", "2", "0", "2", "0", "2"};
    std::string nested = "<root><settings>" + config_params(first, 9) + "</settings></root>";
    expect_values(extract(nested), {{-1, 1, 1, 1, 1, 1, 1, 1, 1}}, "nested");
    std::string both =
        "<root>" + config_params(first, 9) + "<deep>" + config_params(second, 9) + "</deep></root>";
    expect_values(extract(both), {{-2, 2, 0, 2, 2, 0, 2, 0, 2}}, "last wins");
    // A ConfigParams inside a ConfigParams: the outer one applies first, the walk
    // then goes into its children and the inner one overwrites.
    std::string inner = config_params(second, 9, "ConfigParams");
    std::string outer = "<ConfigParams><a>-3</a><b>3</b>" + inner + "</ConfigParams>";
    expect_values(extract(outer), {{-2, 2, 0, 2, 2, 0, 2, 0, 2}}, "inner wins");
    expect_values(extract("<other><a>5</a></other>"), kDefaults, "no ConfigParams");
    // The name must match exactly.
    expect_values(extract(config_params(first, 9, "configparams")), kDefaults, "case");
}

TEST(ConfigExtract, MissingChildrenKeepTheirValues) {
    const char *texts[] = {"-30", "70", "1", "0", "0", "0", "0", "0", "0", "55", "66"};
    for (int n = 0; n <= 11; n++) {
        nine want = kDefaults;
        int32_t file[] = {-30, 70, 1, 0, 0, 0, 0, 0, 0};
        for (int i = 0; i < n && i < 9; i++) want.v[i] = file[i];
        expect_values(extract(config_params(texts, n)), want, std::to_string(n) + " children");
    }
}

// The tenth value, appended after the nine: EnableEventClips, 0 whenever a
// ConfigParams does not have it (an older file keeps its meaning, also on a
// reload after a file that had it).
TEST(ConfigExtract, EnableEventClipsIsTheTenthValueAndZeroWhenMissing) {
    const std::string nine_values = config_xml_text({"-30", "70", "0", "80", "1", "0", "0", "0", "100"});
    const std::string head = nine_values.substr(0, nine_values.find("</ConfigParams>"));
    auto with = [&](const std::string &text) {
        return head + "<EnableEventClips>" + text + "</EnableEventClips></ConfigParams>";
    };
    struct {
        const char *what;
        std::string doc;
        int32_t before, want;
    } rows[] = {
        {"absent", nine_values, 1, 0},
        {"absent, never set", nine_values, 0, 0},
        {"one", with("1"), 0, 1},
        {"zero", with("0"), 1, 0},
        {"two (not on: only 1 is)", with("2"), 0, 2},
        {"text after the digits", with(" 1x"), 0, 1},
        {"no digits", with("yes"), 1, 0},
        {"another name at the tenth position", head + "<Extra>1</Extra></ConfigParams>", 0, 1},
        {"a short ConfigParams", config_xml_text({"-30", "70"}), 1, 0},
        {"the last ConfigParams wins", "<r>" + with("1") + nine_values + "</r>", 0, 0},
        {"the last ConfigParams wins, on", "<r>" + nine_values + with("1") + "</r>", 0, 1},
    };
    for (const auto &r : rows) {
        Set_AppContext_Defaults();
        app_context ctx = AppContext;
        EXPECT_EQ(ctx.enable_event_clips, 0) << "the default";
        ctx.enable_event_clips = r.before;
        xml_node root;
        memset(&root, 0, sizeof root);
        ASSERT_EQ(xml2Tree(r.doc.c_str(), &root), 0) << r.doc;
        EXPECT_EQ(ExtractValueFromXML(&root, &ctx), 0) << r.what;
        freeTreeChildren(&root);
        EXPECT_EQ(ctx.enable_event_clips, r.want) << r.what;
        // The nine are read as before.
        if (r.doc.find("<TotalAudioSamplesToRecord>100") != std::string::npos)
            expect_values(values_of(ctx), {{-30, 70, 0, 80, 1, 0, 0, 0, 100}}, r.what);
    }

    // In the place of one of the nine it is a documented name at another
    // position: the file is refused, nothing changes.
    const std::string moved =
        nine_values.substr(0, nine_values.find("<TotalAudioSamplesToRecord>")) +
        "<EnableEventClips>1</EnableEventClips></ConfigParams>";
    Set_AppContext_Defaults();
    app_context ctx = AppContext;
    xml_node root;
    memset(&root, 0, sizeof root);
    ASSERT_EQ(xml2Tree(moved.c_str(), &root), 0);
    EXPECT_EQ(ExtractValueFromXML(&root, &ctx), -1);
    freeTreeChildren(&root);
    EXPECT_EQ(ctx.enable_event_clips, 0);
    expect_values(values_of(ctx), kDefaults, "refused");
}

// Validation with the SDK log captured in a file.
class ConfigValidate : public ::testing::Test {
   protected:
    void SetUp() override {
        log_ = dir_.file("app.log");
        setenv("TSDK_LOG", log_.c_str(), 1);
        settings_.log_path = log_.c_str();
        ASSERT_EQ(tsdk_init(&settings_), 0);
    }
    void TearDown() override {
        tsdk_deinit(&settings_);
        unsetenv("TSDK_LOG");
    }
    std::string log() {
        fflush(tsdk.log_file);
        std::ifstream f(log_);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    temp_dir dir_{"sonivale-cfg"};
    std::string log_;
    tsdk_settings settings_ = {};
};

TEST_F(ConfigValidate, ReplacesOutOfRangeValuesAndSaysSo) {
    struct {
        const char *name;
        nine in, out;
        const char *line;  // the replacement line expected, or null for none
    } cases[] = {
        {"all_in_range",
         {{-45, 75, 0, 99, 3, 1, 1, 1, 1536}},
         {{-45, 75, 0, 99, 3, 1, 1, 1, 1536}},
         nullptr},
        {"level_above_0",
         {{5, 50, 0, 50, 0, 0, 0, 0, 512}},
         {{-90, 50, 0, 50, 0, 0, 0, 0, 512}},
         "AudioLevel not in range ... setting to default -90\n"},
        {"level_bounds_stay",
         {{0, 0, 0, 0, 0, 0, 0, 0, 0}},
         {{0, 0, 0, 0, 0, 0, 0, 0, 0}},
         nullptr},
        {"level_below_-90",
         {{-91, 100, 0, 100, 0, 0, 0, 0, 0}},
         {{-90, 100, 0, 100, 0, 0, 0, 0, 0}},
         "AudioLevel not in range"},
        {"threshold_-1",
         {{-90, -1, 0, 50, 0, 0, 0, 0, 512}},
         {{-90, 50, 0, 50, 0, 0, 0, 0, 512}},
         "detectionThreshold not in range ... setting to default 50\n"},
        {"threshold_101",
         {{-90, 101, 0, 50, 0, 0, 0, 0, 512}},
         {{-90, 50, 0, 50, 0, 0, 0, 0, 512}},
         "detectionThreshold not in range"},
        {"agc_on_forces_volume_50",
         {{-90, 50, 1, 80, 0, 0, 0, 0, 512}},
         {{-90, 50, 1, 50, 0, 0, 0, 0, 512}},
         "AGC is ON ... Setting Volume level to default 50\n"},
        {"agc_on_with_bad_volume",
         {{-90, 50, 1, 500, 0, 0, 0, 0, 512}},
         {{-90, 50, 1, 50, 0, 0, 0, 0, 512}},
         "AGC is ON"},
        {"volume_101_agc_off",
         {{-90, 50, 0, 101, 0, 0, 0, 0, 512}},
         {{-90, 50, 0, 50, 0, 0, 0, 0, 512}},
         "Volume Gain not in Range ... seting to default 50\n"},
        {"volume_-1_agc_2",
         {{-90, 50, 2, -1, 0, 0, 0, 0, 512}},
         {{-90, 50, 2, 50, 0, 0, 0, 0, 512}},
         "Volume Gain not in Range"},
        {"record_1537",
         {{-90, 50, 0, 50, 0, 0, 0, 0, 1537}},
         {{-90, 50, 0, 50, 0, 0, 0, 0, 512}},
         "Total Samples to record not in range ... seting to default 512\n"},
        {"record_-1",
         {{-90, 50, 0, 50, 0, 0, 0, 0, -1}},
         {{-90, 50, 0, 50, 0, 0, 0, 0, 512}},
         "Total Samples to record not in range"},
        {"flags_are_not_checked",
         {{-90, 50, 7, 50, -3, 9, 2, 5, 512}},
         {{-90, 50, 7, 50, -3, 9, 2, 5, 512}},
         nullptr},
    };
    for (const auto &c : cases) {
        size_t before = log().size();
        app_context ctx = {};
        set_values(&ctx, c.in);
        Validate_ZU_Configuration(&ctx);
        expect_values(values_of(ctx), c.out, c.name);
        std::string added = log().substr(before);
        if (c.line) {
            EXPECT_NE(added.find(std::string("[Tarvik:sonivale] ") + c.line), std::string::npos)
                << c.name << ": " << added;
        } else {
            EXPECT_EQ(added, "") << c.name;
        }
    }
}

// The example configuration of README.md, the fenced xml block that follows the
// first mention of html/configparams.xml.
std::string readme_example() {
    std::ifstream f(SONIVALE_README);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string text = ss.str();
    size_t at = text.find("html/configparams.xml");
    size_t begin = text.find("```xml\n", at);
    size_t end = text.find("```", begin + 7);
    if (at == std::string::npos || begin == std::string::npos || end == std::string::npos)
        return "";
    return text.substr(begin + 7, end - begin - 7);
}

// Reading whole files through App_parse_xml, with the SDK log captured.
class ConfigFile : public ConfigValidate {
   protected:
    // Parses path into a context holding marker values; returns the result and
    // the values.
    int parse(const std::string &path, nine *values) {
        app_context ctx = {};
        for (int i = 0; i < 9; i++) ctx.*kFields[i] = 1000 + i;
        int rc = App_parse_xml(path.c_str(), &ctx);
        *values = values_of(ctx);
        return rc;
    }
    std::string write(const char *name, const std::string &content) {
        std::string path = dir_.file(name);
        std::ofstream f(path, std::ios::binary);
        f << content;
        return path;
    }
};

const nine kUntouched = {{1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008}};

TEST_F(ConfigFile, TheReadmeExampleParsesWithItsComments) {
    std::string example = readme_example();
    ASSERT_NE(example.find("<!--"), std::string::npos) << "the example keeps its comments";
    nine got;
    ASSERT_EQ(parse(write("readme.xml", example), &got), 0) << log();
    expect_values(got, {{-90, 50, 0, 50, 1, 0, 0, 0, 512}}, "README example");
    // An editor's declaration in front changes nothing.
    ASSERT_EQ(
        parse(write("decl.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + example), &got),
        0);
    expect_values(got, {{-90, 50, 0, 50, 1, 0, 0, 0, 512}}, "with declaration");
}

TEST_F(ConfigFile, DocumentsThatConfigureNothingAreParseFailures) {
    struct {
        const char *name;
        std::string content;
    } cases[] = {
        {"empty_file", ""},
        {"white_space_only", "\n  \n"},
        {"comment_only", "<!-- <ConfigParams><AppAudioLevel>-5</AppAudioLevel></ConfigParams> -->"},
        {"other_root", "<Settings><AppAudioLevel>-5</AppAudioLevel></Settings>"},
        {"name_differs_in_case", "<configparams><a>-5</a></configparams>"},
    };
    for (const auto &c : cases) {
        size_t before = log().size();
        nine got;
        EXPECT_EQ(parse(write(c.name, c.content), &got), -1) << c.name;
        expect_values(got, kUntouched, c.name);
        EXPECT_NE(log().substr(before).find("[Tarvik:sonivale] failed to parse xml into a tree\n"),
                  std::string::npos)
            << c.name;
    }
}

// Values are taken by position, so a documented name at another name's position
// (a line commented out or moved) would shift values into the wrong fields: the
// file is refused, naming the element, where it stands and where it belongs.
TEST_F(ConfigFile, ADocumentedNameAtAnotherPositionIsAParseFailure) {
    const std::string full = config_xml_text({"-30", "70", "0", "80", "1", "0", "0", "0", "100"});
    std::string commented = full;
    const std::string agc = "<EnableAGC>0</EnableAGC>";
    commented.replace(commented.find(agc), agc.size(), "<!-- " + agc + " -->");
    struct {
        const char *name;
        std::string content;
        const char *line;  // the reason logged
    } cases[] = {
        {"agc_commented_out", commented,
         "configuration element VolumeGain stands at position 3 of ConfigParams; it belongs at "
         "position 4\n"},
        {"two_swapped",
         "<ConfigParams><AppdetectionThreshold>70</AppdetectionThreshold>"
         "<AppAudioLevel>-30</AppAudioLevel></ConfigParams>",
         "configuration element AppdetectionThreshold stands at position 1 of ConfigParams; it "
         "belongs at position 2\n"},
        {"among_other_names",
         "<ConfigParams><a>1</a><b>2</b><c>3</c><d>4</d><EnableAGC>1</EnableAGC></ConfigParams>",
         "configuration element EnableAGC stands at position 5 of ConfigParams; it belongs at "
         "position 3\n"},
        // A later ConfigParams that is wrong refuses the whole file: the first one,
        // valid on its own, is not taken either.
        {"second_config_params_wrong",
         "<root>" + full + "<ConfigParams><VolumeGain>9</VolumeGain></ConfigParams></root>",
         "configuration element VolumeGain stands at position 1 of ConfigParams; it belongs at "
         "position 4\n"},
    };
    for (const auto &c : cases) {
        size_t before = log().size();
        nine got;
        EXPECT_EQ(parse(write(c.name, c.content), &got), -1) << c.name;
        expect_values(got, kUntouched, c.name);
        EXPECT_NE(log().substr(before).find(std::string("[Tarvik:sonivale] ") + c.line),
                  std::string::npos)
            << c.name << ": " << log().substr(before);
    }

    // Documented names at their own positions with a missing tail, other names,
    // and names beyond the ninth child are read by position as before.
    struct {
        const char *name;
        std::string content;
        nine want;
    } readable[] = {
        {"last_line_commented_out",
         full.substr(0, full.find("<TotalAudioSamplesToRecord>")) + "</ConfigParams>",
         {{-30, 70, 0, 80, 1, 0, 0, 0, 1008}}},
        {"other_names_by_position",
         "<ConfigParams><x>-5</x><AppdetectionThreshold>6</AppdetectionThreshold><y>1</y>"
         "</ConfigParams>",
         {{-5, 6, 1, 1003, 1004, 1005, 1006, 1007, 1008}}},
        {"documented_name_beyond_the_ninth",
         full.substr(0, full.find("</ConfigParams>")) + "<AppAudioLevel>-1</AppAudioLevel>" +
             "</ConfigParams>",
         {{-30, 70, 0, 80, 1, 0, 0, 0, 100}}},
    };
    for (const auto &c : readable) {
        nine got;
        EXPECT_EQ(parse(write(c.name, c.content), &got), 0) << c.name << ": " << log();
        expect_values(got, c.want, c.name);
    }
}

TEST_F(ConfigFile, FilesBeyondTheBoundsAreRefusedUnread) {
    // 60,000 levels of nesting (the kind of file that once took a minute of
    // reload), a file one byte over the size bound, and things that are not
    // regular files: each refused with the parse-failure message.
    std::string deep;
    for (int i = 0; i < 60000; i++) deep += "<a>";
    std::string fifo = dir_.file("fifo.xml");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string valid = config_params(std::vector<const char *>(9, "7").data(), 9);
    struct {
        const char *name;
        std::string path;
    } cases[] = {
        {"deep", write("deep.xml", deep)},
        {"over_the_size_bound",
         write("big.xml", valid + std::string(XML_MAX_DOCUMENT + 1 - valid.size(), ' '))},
        {"fifo", fifo},  // reading it would block for ever
        {"directory", dir_.path},
        {"device", "/dev/zero"},
    };
    for (const auto &c : cases) {
        size_t before = log().size();
        nine got;
        EXPECT_EQ(parse(c.path, &got), -1) << c.name;
        expect_values(got, kUntouched, c.name);
        EXPECT_NE(log().substr(before).find("[Tarvik:sonivale] failed to parse xml into a tree\n"),
                  std::string::npos)
            << c.name;
    }
    // At the size bound the file is read.
    nine got;
    EXPECT_EQ(
        parse(write("at_bound.xml", valid + std::string(XML_MAX_DOCUMENT - valid.size(), ' ')),
              &got),
        0);
    expect_values(got, {{7, 7, 7, 7, 7, 7, 7, 7, 7}}, "at the bound");
}

TEST_F(ConfigValidate, ReplacementsAreLoggedInOrder) {
    app_context ctx = {};
    ctx.app_audio_level = 1;
    ctx.detection_threshold = 200;
    ctx.enable_agc = 1;
    ctx.volume_gain = 7;
    ctx.total_samples_to_record = 9999;
    Validate_ZU_Configuration(&ctx);
    EXPECT_EQ(log(),
              "[Tarvik:sonivale] AudioLevel not in range ... setting to default -90\n"
              "[Tarvik:sonivale] detectionThreshold not in range ... setting to default 50\n"
              "[Tarvik:sonivale] AGC is ON ... Setting Volume level to default 50\n"
              "[Tarvik:sonivale] Total Samples to record not in range ... seting to default 512\n");
}

}  // namespace
