// Detection events from score sequences. The instance is built by hand (only the
// fields the event logic reads), so each case sets a model's scores frame by frame
// and checks what zu_get_frame_events hands out after that frame.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "src/zu_instance.h"
#include "store/zu_dlist.h"
#include "zu.h"

namespace {

constexpr fix16 kNone = ZU_NO_SCORE;
constexpr fix16 kSat = ZU_SATURATED;
constexpr fix16 kThreshold = 1000;  // raw score units
constexpr fix16 kAbove = 5000;
constexpr fix16 kBelow = -5000;

// A hand-built 16000 Hz, 256-sample instance (16 ms frames) with model slots the
// cases fill. Only the event logic's fields are set up.
struct event_bench {
    zu_instance inst{};
    zu_model models[4]{};
    zu_soundpack packs[2]{};
    zu_model *slots[4]{};
    fix16 scores[4]{};
    fix16 prev[4]{};

    event_bench() {
        inst.sample_rate = 16000;
        inst.frame_length = 256;
        inst.frame_ms = 16;
        inst.magic = ZU_INSTANCE_MAGIC;
        inst.models = slots;
        inst.model_capacity = 4;
        inst.model_slots = 4;
        inst.scores = scores;
        inst.prev_scores = prev;
        inst.events = zu_dlist_new();
        for (int i = 0; i < 4; i++) scores[i] = prev[i] = kNone;
        for (int i = 0; i < 2; i++) {
            packs[i].spid = i;
            packs[i].name = const_cast<char *>(i == 0 ? "pack zero" : "pack one");
            packs[i].floor_multiplier = 32;
        }
    }
    ~event_bench() {
        inst.magic = 0;
        zu_dlist_delete(inst.events);
    }

    // A started, ready model in slot mid; with a soundpack when pack >= 0.
    zu_model *add(int mid, int pack, uint32_t min_detection = 0) {
        zu_model &m = models[mid];
        m = zu_model{};
        m.flags = ZU_ACTIVE;
        m.buffer_len = 256;
        m.samples_seen = 256 * 10;
        m.threshold = kThreshold;
        snprintf(m.name, sizeof m.name, "model%d", mid);
        m.index = (uint32_t)mid;
        if (pack >= 0) {
            m.soundpack = &packs[pack];
            packs[pack].min_detection = min_detection;
        }
        slots[mid] = &m;
        inst.model_count++;
        return &m;
    }

    // One frame: every listed slot's score moves on (others keep theirs), the
    // frame is counted, then the events are taken.
    std::vector<zu_event> frame(std::initializer_list<std::pair<int, fix16>> next, int32_t *status = nullptr) {
        for (auto [mid, score] : next) {
            prev[mid] = scores[mid];
            scores[mid] = score;
            if (slots[mid] != nullptr) slots[mid]->samples_seen += 256;
        }
        inst.frame_count++;
        zu_event *ev = nullptr;
        uint32_t n = 12345;
        const int32_t r = zu_get_frame_events(&inst, &ev, &n);
        if (status != nullptr) *status = r;
        EXPECT_EQ(r, 0);
        EXPECT_EQ(n == 0, ev == nullptr);
        std::vector<zu_event> out(ev, ev + n);
        free(ev);
        return out;
    }
    uint64_t now() const { return (uint64_t)inst.frame_count * 16; }
};

// "S0" detection start of mid 0, "E1" end of mid 1, "s"/"e" saturation start/end.
std::string codes(const std::vector<zu_event> &ev) {
    std::string s;
    for (const zu_event &e : ev) {
        if (!s.empty()) s += ' ';
        if (e.type == 1) {
            s += e.end ? "e" : "s";
        } else {
            s += (e.end ? "E" : "S") + std::to_string(e.mid);
        }
    }
    return s;
}

// Each row: the scores of model 0 frame by frame (no soundpack, threshold 1000)
// and the events handed out after each frame.
struct sequence_case {
    const char *what;
    std::vector<fix16> scores;
    std::vector<const char *> expected;
};

TEST(ClassifyEvents, ScoreSequencesWithoutSoundpack) {
    const sequence_case cases[] = {
        {"dip below and back", {kAbove, kAbove, kBelow, kAbove}, {"", "", "S0", "E0"}},
        // a score on the threshold: the next one decides by where it goes, so that a
        // detection is never left open above the threshold
        {"equal after above starts; rising from equal ends it", {kAbove, kThreshold, kAbove}, {"", "S0", "E0"}},
        {"equal after above starts; falling from equal keeps it", {kAbove, kThreshold, kBelow, kAbove},
         {"", "S0", "", "E0"}},
        {"equal after below ends", {kAbove, kBelow, kThreshold}, {"", "S0", "E0"}},
        {"equal after below ends; falling from equal starts anew", {kAbove, kBelow, kThreshold, kBelow},
         {"", "S0", "E0", "S0"}},
        {"equal after below ends; rising from equal: nothing more", {kAbove, kBelow, kThreshold, kAbove},
         {"", "S0", "E0", ""}},
        {"equal after equal: nothing", {kAbove, kThreshold, kThreshold, kThreshold}, {"", "S0", "", ""}},
        {"no score after equal ends the open detection", {kAbove, kThreshold, kNone, kNone}, {"", "S0", "E0", ""}},
        {"staying below: one start", {kAbove, kBelow, kBelow - 1, kBelow}, {"", "S0", "", ""}},
        {"staying above: nothing", {kAbove, kAbove + 7, kAbove}, {"", "", ""}},
        {"equal, equal, above: the detection ends when the score rises", {kThreshold, kThreshold, kAbove},
         {"S0", "", "E0"}},
        {"rise without open detection ends", {kAbove, kBelow, kThreshold + 1, kBelow, kAbove},
         {"", "S0", "E0", "S0", "E0"}},
        {"no score after below ends once", {kAbove, kBelow, kNone, kNone}, {"", "S0", "E0", ""}},
        {"no score after above: nothing", {kAbove, kNone, kNone}, {"", "", ""}},
        {"below, no score, below starts anew", {kAbove, kBelow, kNone, kBelow}, {"", "S0", "E0", "S0"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        event_bench b;
        b.add(0, -1);
        b.prev[0] = b.scores[0] = kAbove;  // settled above the threshold
        for (size_t i = 0; i < c.scores.size(); i++) {
            const auto ev = b.frame({{0, c.scores[i]}});
            EXPECT_EQ(codes(ev), c.expected[i]) << "frame " << i;
            for (const zu_event &e : ev) {
                EXPECT_EQ(e.time_ms, b.now());
                EXPECT_EQ(e.spid, -1);
                EXPECT_EQ(e.sp_name, nullptr);
                EXPECT_STREQ(e.model_name, "model0");
                EXPECT_EQ(e.threshold, kThreshold);
                EXPECT_EQ(e.score, c.scores[i]);
            }
        }
    }
}

TEST(ClassifyEvents, FirstReadyFrameAndReadiness) {
    // Not ready (samples_seen below buffer_len): nothing, whatever the scores.
    {
        event_bench b;
        zu_model *m = b.add(0, -1);
        m->buffer_len = 256 * 20;
        m->samples_seen = 0;
        b.prev[0] = b.scores[0] = kAbove;
        for (int i = 0; i < 19; i++) {
            EXPECT_EQ(codes(b.frame({{0, i % 2 ? kBelow : kAbove}})), "") << i;
        }
        // Frame 20 brings samples_seen to buffer_len: the first ready frame. Its
        // score (below) was below before too, yet it starts a detection.
        b.scores[0] = kBelow;
        EXPECT_EQ(codes(b.frame({{0, kBelow}})), "S0");
        EXPECT_EQ(codes(b.frame({{0, kBelow}})), "");
        EXPECT_EQ(codes(b.frame({{0, kAbove}})), "E0");
    }
    // A first ready frame above the threshold starts nothing.
    {
        event_bench b;
        zu_model *m = b.add(0, -1);
        m->buffer_len = 512;
        m->samples_seen = 256;
        b.scores[0] = kAbove;
        EXPECT_EQ(codes(b.frame({{0, kAbove}})), "");
        EXPECT_EQ(codes(b.frame({{0, kAbove}})), "");
    }
}

// Soundpack with min_detection 500 ms, 16 ms frames: a detection ending 480 ms
// after its start is withdrawn whole; one ending 512 ms after is handed out, each
// event 512 ms (32 frames, the first multiple of 16 ms not below 500) after it was raised.
TEST(ClassifyEvents, MinimumDetectionHoldsBackAndWithdraws) {
    for (int duration_frames : {30, 31, 32, 40}) {
        SCOPED_TRACE(duration_frames);
        event_bench b;
        b.add(0, 0, 500);
        b.prev[0] = b.scores[0] = kAbove;
        std::string handed;
        std::vector<uint64_t> times;
        const uint64_t start_frame = b.inst.frame_count + 1;
        for (int f = 0; f < duration_frames + 40; f++) {
            const fix16 s = f < duration_frames ? kBelow : kAbove;
            for (const zu_event &e : b.frame({{0, s}})) {
                handed += (handed.empty() ? "" : " ") + codes({e}) + "@" +
                          std::to_string(b.inst.frame_count - start_frame);
                times.push_back(e.time_ms);
                EXPECT_EQ(e.spid, 0);
                EXPECT_STREQ(e.sp_name, "pack zero");
            }
        }
        if (duration_frames * 16 < 500) {
            EXPECT_EQ(handed, "") << "withdrawn";
        } else {
            // Start raised at frame 0, handed out 32 frames later; end raised at
            // frame d, handed out at d + 32.
            EXPECT_EQ(handed, "S0@32 E0@" + std::to_string(duration_frames + 32));
            ASSERT_EQ(times.size(), 2u);
            EXPECT_EQ(times[1] - times[0], (uint64_t)duration_frames * 16);
        }
        EXPECT_EQ(zu_dlist_length(b.inst.events), 0);
        EXPECT_EQ(b.models[0].flags & ZU_IN_EVENT, 0u);
        EXPECT_EQ(b.models[0].event_start_node, nullptr);
    }
}

// A score that touches the threshold for one frame and goes back above it is not a
// detection, however long the score then stays above: with min_detection 500 ms,
// one frame on the threshold, 40 frames above, a brief dip under and above again
// hand out nothing.
TEST(ClassifyEvents, OneFrameOnTheThresholdIsNoDetection) {
    event_bench b;
    b.add(0, 0, 500);
    b.prev[0] = b.scores[0] = kAbove;
    std::vector<fix16> scores{kThreshold};
    scores.insert(scores.end(), 40, kAbove);
    scores.insert(scores.end(), 3, kBelow);
    scores.insert(scores.end(), 40, kAbove);
    std::string handed;
    for (fix16 s : scores) {
        for (const zu_event &e : b.frame({{0, s}})) handed += codes({e}) + " ";
    }
    EXPECT_EQ(handed, "");
    EXPECT_EQ(zu_dlist_length(b.inst.events), 0);
    EXPECT_EQ(b.models[0].flags & ZU_IN_EVENT, 0u);
    EXPECT_EQ(b.models[0].event_start_node, nullptr);
}

TEST(ClassifyEvents, StoppedModelEndsOpenDetectionOnce) {
    event_bench b;
    b.add(0, -1);
    b.prev[0] = b.scores[0] = kAbove;
    EXPECT_EQ(codes(b.frame({{0, kBelow}})), "S0");
    EXPECT_EQ(codes(b.frame({{0, kBelow}})), "");
    // Stopping: the score becomes "none", the previous score stays frozen below.
    b.scores[0] = kNone;
    b.inst.frame_count++;
    zu_event *ev = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(zu_get_frame_events(&b.inst, &ev, &n), 0);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(ev[0].end, 1);
    EXPECT_EQ(ev[0].last_score, kBelow);
    EXPECT_EQ(ev[0].score, kNone);
    free(ev);
    for (int i = 0; i < 3; i++) {
        b.inst.frame_count++;
        ASSERT_EQ(zu_get_frame_events(&b.inst, &ev, &n), 0);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(ev, nullptr);
    }
}

TEST(ClassifyEvents, SaturationWithoutSoundpack) {
    event_bench b;
    b.add(0, -1);
    b.prev[0] = b.scores[0] = kAbove;
    auto ev = b.frame({{0, kSat}});
    EXPECT_EQ(codes(ev), "s S0");
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].mid, 0);
    EXPECT_EQ(ev[0].spid, -1);
    EXPECT_EQ(ev[0].model_name, nullptr);
    EXPECT_EQ(ev[0].sp_name, nullptr);
    EXPECT_EQ(ev[0].threshold, ZU_SATURATED);
    EXPECT_EQ(ev[0].last_score, kAbove);
    EXPECT_EQ(ev[0].score, kSat);
    EXPECT_EQ(codes(b.frame({{0, kSat}})), "");
    EXPECT_EQ(codes(b.frame({{0, kAbove}})), "e E0");
}

TEST(ClassifyEvents, SaturationFollowsSlotZeroSoundpack) {
    // Slot 0 holds a soundpack model with 500 ms; the clipping model in slot 1 has
    // no soundpack. Its detection events go out at once, its saturation events
    // (mid 0) wait for slot 0's minimum detection.
    event_bench b;
    b.add(0, 0, 500);
    b.add(1, -1);
    b.prev[0] = b.scores[0] = kAbove;
    b.prev[1] = b.scores[1] = kAbove;
    EXPECT_EQ(codes(b.frame({{1, kSat}})), "S1");
    for (int i = 1; i < 32; i++) EXPECT_EQ(codes(b.frame({{1, kSat}})), "") << i;
    EXPECT_EQ(codes(b.frame({{1, kSat}})), "s");  // 32 frames = 512 ms later
}

TEST(ClassifyEvents, SaturationDroppedWhileSlotZeroEmpty) {
    event_bench b;
    b.add(1, -1);
    b.prev[1] = b.scores[1] = kAbove;
    EXPECT_EQ(codes(b.frame({{1, kSat}})), "S1");
    EXPECT_EQ(codes(b.frame({{1, kAbove}})), "E1");
    EXPECT_EQ(zu_dlist_length(b.inst.events), 0) << "saturation records dropped, not kept";
}

TEST(ClassifyEvents, SoundpacksDeliverInTheirOwnTime) {
    // Model 0 (300 ms) and model 1 (no soundpack) start together: model 1's event
    // goes out at once, model 0's 304 ms (19 frames) later.
    event_bench b;
    b.add(0, 0, 300);
    b.add(1, -1);
    b.prev[0] = b.scores[0] = kAbove;
    b.prev[1] = b.scores[1] = kAbove;
    EXPECT_EQ(codes(b.frame({{0, kBelow}, {1, kBelow}})), "S1");
    for (int i = 1; i < 19; i++) EXPECT_EQ(codes(b.frame({})), "") << i;
    const auto ev = b.frame({});
    EXPECT_EQ(codes(ev), "S0");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].time_ms, b.now() - 19 * 16);
}

TEST(ClassifyEvents, UnloadedModelsRecordsAreDropped) {
    event_bench b;
    b.add(0, 0, 500);
    b.prev[0] = b.scores[0] = kAbove;
    EXPECT_EQ(codes(b.frame({{0, kBelow}})), "");
    EXPECT_EQ(zu_dlist_length(b.inst.events), 1);
    b.slots[0] = nullptr;  // unloaded behind the event logic's back
    EXPECT_EQ(codes(b.frame({})), "");
    EXPECT_EQ(zu_dlist_length(b.inst.events), 0);
}

TEST(ClassifyEvents, TimesAndArguments) {
    event_bench b;
    b.add(0, -1);
    b.prev[0] = b.scores[0] = kAbove;
    b.inst.frame_count = 99;
    auto ev = b.frame({{0, kBelow}});  // the 100th frame
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].time_ms, 1600u);

    // Past 2^32 ms the time keeps counting in 64 bits.
    b.inst.frame_count = 300000000u;  // 4 800 000 016 ms after the next frame
    ev = b.frame({{0, kAbove}});
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].time_ms, 4800000016ull);

    zu_event *out = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(zu_get_frame_events(&b.inst, nullptr, &n), ZU_ERR_ARGUMENT);
    EXPECT_EQ(zu_get_frame_events(&b.inst, &out, nullptr), ZU_ERR_ARGUMENT);
    EXPECT_EQ(zu_get_frame_events(nullptr, &out, &n), ZU_ERR_INSTANCE);
    b.inst.magic = 0;
    EXPECT_EQ(zu_get_frame_events(&b.inst, &out, &n), ZU_ERR_INSTANCE);
    b.inst.magic = ZU_INSTANCE_MAGIC;
    // Nothing waiting: 0, count 0, no array.
    b.prev[0] = b.scores[0];
    out = reinterpret_cast<zu_event *>(&b);
    n = 7;
    EXPECT_EQ(zu_get_frame_events(&b.inst, &out, &n), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(n, 0u);
}

}  // namespace
