"""The evaluation's two views of ordinary use: streams of ordinary sound joined with
gentle fades (the builder and its annotation), and the counting of recall and false
alarms per soundpack, heard one at a time and in streams, on small hand-made tables."""
import json
import os
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.environ.get("TRAIN_DIR", os.path.join(os.path.dirname(__file__), "../../tools/train")))

import evaluate  # noqa: E402
import streams   # noqa: E402
import summary   # noqa: E402

RATE = streams.RATE


def tone(hz, seconds, phase=0.0):
    t = np.arange(int(seconds * RATE)) / RATE
    return np.sin(2 * np.pi * hz * t + phase)


class StreamBuilderTest(unittest.TestCase):
    # steady low tones of distinct pitch, cut off mid-cycle at both ends: a hard join
    # would step by up to twice their amplitude, where their own waveform steps by at
    # most a tenth of it; each tone tells which recording is heard where
    RECS = [("a", tone(110, 7.3, 1.0)), ("b", tone(170, 4.1, 2.0)), ("c", tone(260, 9.7, 0.5)),
            ("short", tone(200, 0.6))]
    PITCH = {"a": 110, "b": 170, "c": 260}

    def build(self, seed=1, seconds=60):
        return streams.build_stream(self.RECS, seconds, np.random.default_rng(seed), fade=0.5,
                                    level_db=(-30, -20), longest=8.0)

    def test_placements_cover_the_stream_and_say_what_is_heard(self):
        y, places = self.build()
        self.assertEqual(len(y), 60 * RATE)
        self.assertNotIn("short", [p[0] for p in places], "a recording shorter than two fades is skipped")
        self.assertAlmostEqual(places[0][1], 0.0)
        for (_, _, end, _), (_, start, _, _) in zip(places, places[1:]):
            self.assertAlmostEqual(end - start, 0.5, delta=1e-3)     # neighbours overlap by one fade
        self.assertAlmostEqual(places[-1][2], 60.0, delta=1e-3)
        for name, start, end, level in places:
            if end - start < 2.0:
                continue
            # the middle of the placement (away from the fades): its tone, at its level
            mid = y[int((start + 0.6) * RATE):int((end - 0.6) * RATE)]
            magnitude = np.abs(np.fft.rfft(mid))
            self.assertAlmostEqual(np.argmax(magnitude) * RATE / len(mid), self.PITCH[name], delta=3, msg=name)
            self.assertAlmostEqual(20 * np.log10(np.sqrt((mid ** 2).mean())), level, delta=0.5, msg=name)
            self.assertEqual(streams.recording_at([p[:3] for p in places], (start + end) / 2), name)
        # a recording longer than `longest` is cut to a stretch of it
        self.assertTrue(all(end - start <= 8.0 + 1e-6 for _, start, end, _ in places))
        self.assertEqual({p[0] for p in places}, {"a", "b", "c"})

    def test_joins_without_clicks(self):
        y, places = self.build()
        d = np.abs(np.diff(y))
        # the largest step anywhere stays near that of the steepest tone's own waveform
        # at the loudest level (two tones overlap in a join: up to sqrt 2 times that)
        self.assertLess(d.max(), self.peak_slope() * 1.5)
        # and no dip at a join: the level over each join stays within 3 dB of the
        # quieter neighbour's
        for (n0, _, end, l0), (n1, start, _, l1) in zip(places, places[1:]):
            seg = y[int(start * RATE):int(end * RATE)]
            self.assertGreater(20 * np.log10(np.sqrt((seg ** 2).mean())), min(l0, l1) - 3.0)

    def peak_slope(self):
        return 2 * np.pi * max(self.PITCH.values()) / RATE * 10 ** (-20 / 20) * np.sqrt(2)

    def test_hard_join_would_be_caught(self):
        # the click test's own check: two of the tones butted together without fades
        y = np.r_[tone(110, 1.0, 1.0), tone(260, 1.0, -np.pi / 2)] * 10 ** (-20 / 20) * np.sqrt(2)
        self.assertGreater(np.abs(np.diff(y)).max(), self.peak_slope() * 1.5)

    def test_seeded(self):
        a, pa = self.build(seed=4)
        b, pb = self.build(seed=4)
        c, pc = self.build(seed=5)
        np.testing.assert_array_equal(a, b)
        self.assertEqual(pa, pb)
        self.assertNotEqual(pa, pc)

    def test_every_recording_before_any_again(self):
        _, places = self.build(seconds=200)
        names = [p[0] for p in places]
        for k in range(0, len(names) - 2, 3):
            self.assertEqual(sorted(names[k:k + 3]), ["a", "b", "c"])

    def test_placements_file_round_trip(self):
        y, places = self.build()
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "p.csv")
            streams.write_placements(path, [("s0.wav", places)])
            back = streams.read_placements(path)
        self.assertEqual([p[0] for p in back["s0.wav"]], [p[0] for p in places])
        for (_, a, b), (_, a0, b0, _) in zip(back["s0.wav"], places):
            self.assertAlmostEqual(a, a0, delta=1e-3)
            self.assertAlmostEqual(b, b0, delta=1e-3)


class OneAtATimeCountingTest(unittest.TestCase):
    """A glass-break soundpack of two models (plate, tempered) on one clip of
    recordings heard alone; a detection belongs to a recording from 0.5 s before its
    onset to `tail` after its offset."""
    RECS = [("plate_glass", 1.0, 2.0, "p1"), ("tempered_glass", 5.0, 6.0, "t1"),
            ("negative", 9.0, 10.0, "door"), ("gunshot", 13.0, 13.5, "shot"),
            ("plate_glass", 17.0, 18.0, "p2"), ("negative", 21.0, 22.0, "speech")]
    CLASSES = ["plate_glass", "tempered_glass"]
    TAIL = 0.77

    # (case, [plate model starts, tempered model starts], found, own per model, raised, false alarms)
    CASES = [
        ("each on its own sound", [[1.2, 17.3], [5.1]], {0, 1, 4}, [{0, 4}, {1}], set(), 0),
        ("a sibling on its sibling's sound is no false alarm",
         [[5.3], [1.1]], {0, 1}, [set(), set()], set(), 0),
        ("two detections of one recording: found once",
         [[1.1, 1.9], []], {0}, [{0}, set()], set(), 0),
        ("two detections of one negative: two false alarms, one recording raised",
         [[9.1, 9.8], []], set(), [set(), set()], {2}, 2),
        ("another class's recording is a false alarm; so is a detection in the quiet",
         [[13.2], [15.0]], set(), [set(), set()], {3}, 2),
        ("inside the tail after the offset still belongs to the recording; 0.5 s before the onset too",
         [[2.7, 8.6], []], {0}, [{0}, set()], {2}, 1),
        ("both models on one negative", [[21.2], [21.4]], set(), [set(), set()], {5}, 2),
    ]

    def test_cases(self):
        for name, starts, found, own, raised, fa in self.CASES:
            with self.subTest(name):
                r = evaluate.one_counts(self.RECS, starts, self.CLASSES, self.TAIL)
                self.assertEqual(r["found"], found)
                self.assertEqual(r["own"], own)
                self.assertEqual(r["raised"], raised)
                self.assertEqual(r["fa"], fa)

    def test_attribution_to_the_later_of_two_spans(self):
        recs = [("negative", 1.0, 2.0, "x"), ("gunshot", 2.5, 3.0, "y")]
        self.assertEqual(evaluate.attribute(recs, 2.2, 0.77), 1)   # in both spans: the later onset
        self.assertEqual(evaluate.attribute(recs, 1.5, 0.77), 0)
        self.assertIsNone(evaluate.attribute(recs, 4.0, 0.77))


class StreamCountingTest(unittest.TestCase):
    PLACES = [("rain", 0.0, 60.0), ("street", 59.5, 120.0), ("tv", 119.5, 200.0)]

    def test_every_detection_is_a_false_alarm_put_down_to_what_is_heard(self):
        n, by = evaluate.stream_counts(self.PLACES, [[10.0, 59.7], [59.7, 150.0, 199.0]])
        self.assertEqual(n, 5)
        self.assertEqual(by, {"rain": 1, "street": 2, "tv": 2})   # in a join: the recording fading in
        self.assertEqual(evaluate.stream_counts(self.PLACES, [[], []]), (0, {}))


class ThresholdShiftTest(unittest.TestCase):
    """`--shift`: every model's threshold moved by the same nats at every sensitivity."""
    SRC = {"default_threshold": -1.0, "sensitivity_curve": [[0, -3.0], [128, -1.0], [255, 1.0]], "buffer_len": 256}

    def test_a_dip_short_of_the_threshold_is_found_once_it_moves(self):
        # 60 frames at 0 nats with a dip to -0.8 for 20 frames (320 ms) from frame 20
        scores = np.zeros((60, 2))
        scores[20:40] = -0.8
        scores[:, 1] = 0.5 * scores[:, 1] - 0.45     # a second model: -0.45, dipping to -0.85
        frames = np.arange(60)
        srcs = [self.SRC, self.SRC]
        self.assertEqual(evaluate.model_starts(frames, scores, srcs, 100, 60, 50), [[], []])
        # +0.3: both thresholds at -0.7, over both dips and under what lies around them
        moved = evaluate.model_starts(frames, scores, srcs, 100, 60, 50, 0.3)
        self.assertEqual(moved, [[21 * 16 / 1000.0], [21 * 16 / 1000.0]])
        # the knob's own steps move with it: at sensitivity 1 (about -2.97) a shift of
        # 1 nat still lies under both dips
        self.assertEqual(evaluate.model_starts(frames, scores, srcs, 100, 60, 1, 1.0), [[], []])
        # a stricter shift loses what the default finds
        scores[20:40, 0] = -1.2
        self.assertEqual(evaluate.model_starts(frames, scores[:, :1], srcs[:1], 100, 60, 50), [[0.336]])
        self.assertEqual(evaluate.model_starts(frames, scores[:, :1], srcs[:1], 100, 60, 50, -0.3), [[]])


class TopOfTheScaleTest(unittest.TestCase):
    SRC = {"default_threshold": -1.0, "sensitivity_curve": [[0, -3.0], [128, -1.0], [255, 1.0]]}

    def test_one_hundred_selects_the_last_point(self):
        self.assertEqual(evaluate.threshold_at(self.SRC, 100), 1.0)
        self.assertEqual(evaluate.threshold_at(self.SRC, 50), -1.0)
        self.assertLess(evaluate.threshold_at(self.SRC, 99), 1.0)
        self.assertGreater(evaluate.threshold_at(self.SRC, 99), evaluate.threshold_at(self.SRC, 90))


class ValidationKnobTableTest(unittest.TestCase):
    """The summary's validation table along the knob, from hand-made counts."""

    def write(self, work, name, obj):
        with open(os.path.join(work, name), "w") as fh:
            json.dump(obj, fh)

    def test_counts_at_each_step(self):
        sens = list(range(1, 101))
        with tempfile.TemporaryDirectory() as work:
            self.assertEqual(summary.knob_table(work), [], "no validation counts: no table")
            # 2 h of streams with k // 10 false alarms at sensitivity k; 200 other
            # recordings of which k // 25 raise it; recall k / 100
            self.write(work, "gunshot_val_streams.json", {"sensitivities": sens, "hours": 2.0,
                                                          "false_alarms": [k // 10 for k in sens]})
            self.write(work, "gunshot_val_one.json", {"sensitivities": sens, "negatives": 200,
                                                      "raised": [k // 25 for k in sens],
                                                      "recall": [k / 100 for k in sens]})
            lines = summary.knob_table(work, steps=(1, 50, 100))
        self.assertEqual(lines[0], "| soundpack | 1 | 50 | 100 |")
        self.assertEqual(len(lines), 3, "only the soundpack with validation counts has a row")
        self.assertEqual(lines[2], "| Gunshot | 0.00/h, 0.0 %, 0.01 | 2.50/h, 1.0 %, 0.50 | 5.00/h, 2.0 %, 1.00 |")


if __name__ == "__main__":
    unittest.main()
