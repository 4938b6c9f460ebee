"""The event metric and the detection rules of the trainer's evaluation, the
production models' sensitivity curve and the default threshold's calibration, on
hand-made tables."""
import os
import sys
import unittest

import numpy as np

sys.path.insert(0, os.environ.get("TRAIN_DIR", os.path.join(os.path.dirname(__file__), "../../tools/train")))

import detect  # noqa: E402


class MatchTest(unittest.TestCase):
    # (annotations [(onset, offset)], detection starts, (tp, false alarms, misses))
    CASES = [
        ("exact onset", [(10.0, 11.0)], [10.0], (1, 0, 0)),
        ("0.5 s early is inside", [(10.0, 11.0)], [9.5], (1, 0, 0)),
        ("0.5 s late is inside", [(10.0, 11.0)], [10.5], (1, 0, 0)),
        ("just beyond 0.5 s early", [(10.0, 11.0)], [9.49], (0, 1, 1)),
        ("just beyond 0.5 s late", [(10.0, 11.0)], [10.51], (0, 1, 1)),
        ("late start at the offset does not count", [(10.0, 10.3)], [10.3], (0, 1, 1)),
        ("late start before a short offset counts", [(10.0, 10.3)], [10.29], (1, 0, 0)),
        ("two detections of one event", [(10.0, 11.0)], [10.0, 10.4], (1, 1, 0)),
        ("one detection, two close events: one each", [(10.0, 10.6), (10.7, 11.5)], [10.3], (1, 0, 1)),
        ("two events, two detections", [(10.0, 10.6), (10.7, 11.5)], [10.3, 10.9], (2, 0, 0)),
        ("detections in negatives", [], [3.0, 40.0], (0, 2, 0)),
        ("nothing at all", [], [], (0, 0, 0)),
        ("missed event", [(5.0, 6.0)], [], (0, 0, 1)),
    ]

    def test_cases(self):
        for name, ann, starts, want in self.CASES:
            with self.subTest(name):
                self.assertEqual(detect.match(ann, starts), want)

    def test_scores(self):
        self.assertEqual(detect.prf(3, 1, 1), (0.75, 0.75, 0.75))
        self.assertEqual(detect.prf(0, 0, 0), (1.0, 1.0, 1.0))
        self.assertEqual(detect.prf(0, 2, 0)[0], 0.0)


class DetectionsTest(unittest.TestCase):
    """The engine's crossing rules with a 16 ms frame, buffer of 4 frames (1024 samples)."""

    def run_rules(self, scores, threshold=0.0, min_ms=0, buffer_len=1024):
        frames = list(range(len(scores)))
        return detect.detections(frames, scores, threshold, buffer_len, min_ms, len(scores))

    def test_fall_to_threshold_starts(self):
        # frame 5 falls to the threshold: start time (5 + 1) * 16 ms
        self.assertEqual(self.run_rules([1, 1, 1, 1, 1, 0, -1, 1, 1]), [0.096])

    def test_nothing_before_buffer_is_full(self):
        # below the threshold in frames 0..2, rising before the model is ready
        self.assertEqual(self.run_rules([-1, -1, -1, 1, 1, 1]), [])

    def test_first_ready_frame_below_starts(self):
        # frame 3 is the first ready one (4 * 256 samples seen); it is below: start
        self.assertEqual(self.run_rules([-1, -1, -1, -1, -1, 1]), [0.064])

    def test_minimum_detection_withdraws_short_ones(self):
        s = [1, 1, 1, 1, 1, -1, -1, 1, 1, 1, -1, -1, -1, -1, -1, -1, 1]
        # first dip lasts 2 frames (32 ms), the second 6 frames (96 ms)
        self.assertEqual(self.run_rules(s, min_ms=48), [0.176])
        self.assertEqual(self.run_rules(s, min_ms=0), [0.096, 0.176])

    def test_open_at_end_of_clip(self):
        self.assertEqual(self.run_rules([1, 1, 1, 1, 1, -1, -1, -1], min_ms=32), [0.096])
        self.assertEqual(self.run_rules([1, 1, 1, 1, 1, 1, -1, -1], min_ms=48), [])

    def test_equal_scores(self):
        # equal after above starts, equal after equal does nothing, equal after below ends
        self.assertEqual(self.run_rules([1, 1, 1, 1, 1, 0, 0, -1, 0, 1]), [0.096])
        # one frame on the threshold, then above: the detection ends at once (withdrawn
        # under min_ms), it does not stay open until the later dip rises again
        self.assertEqual(self.run_rules([1, 1, 1, 1, 1, 0, 1, 1, 1, -1, 1], min_ms=48), [])
        # an end on the threshold, then below again: a new start
        self.assertEqual(self.run_rules([1, 1, 1, 1, 1, -1, 0, -1, -1, -1, -1, 1], min_ms=48), [0.128])

    def test_random_scores_against_the_rules_frame_by_frame(self):
        # an independent oracle: the engine's decision chain walked one frame at a time
        def oracle(s, b, buffer_len, min_ms):
            out, start, prev = [], None, np.inf
            for f, a in enumerate(s):
                now, ev = (f + 1) * 16, None
                if (f + 1) * 256 >= buffer_len:
                    if f * 256 < buffer_len and a < b and start is None:
                        ev = "start"
                    elif a == np.inf:
                        ev = "end" if prev <= b and start is not None else None
                    elif (a > b and prev > b) or (a < b and prev < b):
                        ev = None
                    elif a <= b and prev > b:
                        ev = "start" if start is None else None
                    elif a >= b and prev < b:
                        ev = "end"
                    elif a > b:         # from the threshold upward
                        ev = "end" if start is not None else None
                    elif a < b:         # from the threshold downward
                        ev = "start" if start is None else None
                if ev == "start":
                    start = now
                elif ev == "end" and start is not None:
                    if now - start >= min_ms:
                        out.append(start / 1000.0)
                    start = None
                prev = a
            if start is not None and len(s) * 16 - start >= min_ms:
                out.append(start / 1000.0)
            return out
        rng = np.random.default_rng(7)
        for k in range(200):
            # coarse levels so that scores equal to the threshold occur; gaps without a score
            s = rng.integers(-3, 4, size=int(rng.integers(1, 120))).astype(float)
            s[rng.uniform(size=len(s)) < 0.1] = np.inf
            b, buf, md = float(rng.integers(-2, 3)), int(rng.integers(1, 9)) * 256, int(rng.integers(0, 5)) * 16
            kept = np.flatnonzero(np.isfinite(s) | (rng.uniform(size=len(s)) < 0.5))
            full = np.full(int(kept[-1]) + 1 if len(kept) else 0, np.inf)
            full[kept] = s[kept]
            got = detect.detections(kept, s[kept], b, buf, md, len(full))
            self.assertEqual(got, oracle(full, b, buf, md), (k, list(full), b, buf, md))


class ProductionCurveTest(unittest.TestCase):
    # (threshold, lowest validation negative, hardest validation event, spread)
    CASES = [
        ("overlapping, wide", -1.2, -1.8, 0.06, 0.25),
        ("overlapping, narrow: the spread sets both ends", -1.2, -1.3, -1.1, 0.25),
        ("separable: events below the negatives", 0.5, 2.0, -1.0, 0.4),
    ]

    def test_ends_and_monotony(self):
        import train  # noqa: E402  (the trainer and its numerics only for this case)
        for name, thr, neg, ev, spread in self.CASES:
            with self.subTest(name):
                pts = train.curve_over_validation(thr, neg, ev, spread)
                pos = [p for p, _ in pts]
                t = [v for _, v in pts]
                self.assertEqual(pos, [0, 32, 64, 96, 128, 160, 192, 224, 255])
                self.assertEqual(t[4], thr)
                self.assertTrue(all(a < b for a, b in zip(t, t[1:])), t)
                # least sensitive: under every validation negative and at least spread below
                self.assertAlmostEqual(t[0], min(neg - train.CURVE_MARGIN, thr - spread))
                # most sensitive: over the hardest event and at least spread above
                self.assertAlmostEqual(t[-1], max(ev + train.CURVE_MARGIN, thr + spread))
                # linear on each half
                self.assertAlmostEqual(t[2] - t[0], t[4] - t[2])
                self.assertAlmostEqual((t[8] - t[4]) / 127, (t[5] - t[4]) / 32)


class BudgetCurveTest(unittest.TestCase):
    """The production curve around the budget's default: the threshold of the
    negative-frame rate, 2 times per 10 steps of the knob."""

    class Levels:
        def __init__(self, fn):
            self.threshold = fn

    def test_default_kept_and_strictly_rising(self):
        import train  # noqa: E402
        cases = [
            ("smooth: log-linear in the rate", lambda r: round(-1.0 + 0.1 * np.log2(r / 1e-4), 4)),
            # many frames on one level: every rate from 1e-5 to 1e-3 gives -1.2
            ("a plateau through the default", lambda r: -1.2 if 1e-5 <= r <= 1e-3 else
             round(-1.2 + 0.1 * np.sign(r - 1e-4) * abs(np.log2(r / 1e-4)), 4)),
        ]
        for name, fn in cases:
            with self.subTest(name):
                pts = train.budget_curve(self.Levels(fn), 1e-4)
                self.assertEqual([p for p, _ in pts], [0, 32, 64, 96, 128, 160, 192, 224, 255])
                t = [v for _, v in pts]
                self.assertEqual(t[4], fn(1e-4))
                self.assertTrue(all(b - a >= train.CURVE_STEP_UP - 1e-9 for a, b in zip(t, t[1:])), t)
                self.assertTrue(all(b - a >= train.CURVE_STEP_DOWN - 1e-9 for a, b in zip(t[:5], t[1:5])), t)
        # smooth: each point the threshold of its own rate
        pts = train.budget_curve(self.Levels(cases[0][1]), 1e-4)
        self.assertAlmostEqual(pts[0][1], cases[0][1](1e-4 / 32), places=4)
        # a model's factor scales every rate of its curve
        self.assertEqual(train.budget_curve(self.Levels(cases[0][1]), 1e-4, factor=0.25),
                         train.budget_curve(self.Levels(cases[0][1]), 0.25e-4))


class BudgetRateTest(unittest.TestCase):
    """The default's rate: the highest of the grid within the budget, the detections
    counted at each threshold plus the margin for the engine's scores (hand-made
    counts: a model's threshold is log10 of the rate; two false alarms per hour of
    streams once the first model's threshold passes a wall)."""

    class Levels:
        def threshold(self, r):
            return float(np.log10(r))

    def test_margin(self):
        import train  # noqa: E402
        k = 40
        wall = float(np.log10(train.RATE_GRID[k]))
        real = train.pack_counts
        train.pack_counts = lambda data, thr, h: (0.0 if thr[0] <= wall + 1e-12 else 2.0, 0.0, 0.5)
        try:
            for margin, want in [(0.0, k), (None, k - 1), (0.5, k - 5)]:
                with self.subTest(margin=margin):
                    rate, counts = train.budget_rate([self.Levels()], 1.5, margin=margin)
                    self.assertEqual(rate, train.RATE_GRID[want])
                    self.assertEqual(counts, (0.0, 0.0, 0.5))
        finally:
            train.pack_counts = real
        self.assertGreater(train.SCORE_MARGIN, 0.0)
        self.assertLess(train.SCORE_MARGIN, wall - float(np.log10(train.RATE_GRID[k - 1])))

    def test_pooled(self):
        """The training streams hold `fa` false alarms once the threshold passes a
        wall, validation `val` per hour everywhere (within its budget). Over the 1.5
        hours of validation and 2 of training streams, half the budget allows one
        false alarm, the full budget three; without training streams, or with the
        pooled share off, they do not count."""
        import train  # noqa: E402
        k = 30
        wall = float(np.log10(train.RATE_GRID[k]))
        last = len(train.RATE_GRID) - 1
        real = train.pack_counts, train.stream_detections
        try:
            for fa, val, hours, share, want in [(2, 0.0, 2.0, 0.5, k), (1, 0.0, 2.0, 0.5, last),
                                                (1, 2 / 3, 2.0, 0.5, k), (3, 0.0, 2.0, 1.0, last),
                                                (4, 0.0, 2.0, 1.0, k), (2, 0.0, 0.0, 0.5, last),
                                                (2, 0.0, 2.0, 0.0, last)]:
                with self.subTest(fa=fa, val=val, hours=hours, share=share):
                    train.pack_counts = lambda data, thr, h, val=val: (val, 0.0, 0.5)
                    train.stream_detections = (lambda data, thr, part, fa=fa:
                                               fa if part == "pooled_scores" and thr[0] > wall + 1e-12 else 0)
                    rate, counts = train.budget_rate([self.Levels()], 1.5, margin=0.0, pooled_hours=hours,
                                                     pooled_share=share)
                    self.assertEqual(rate, train.RATE_GRID[want])
                    self.assertEqual(counts, (val, 0.0, 0.5))
        finally:
            train.pack_counts, train.stream_detections = real


class PooledFactorsTest(unittest.TestCase):
    """The pooled budget met model by model: the one with the most stream detections is
    made a grid step stricter at a time (hand-made counts: a model's threshold is
    log10 of its rate; each model fires `n` times in the training streams and `v` in
    the validation streams while its threshold lies over its wall, a number of grid
    steps under the default)."""

    class Model:
        def __init__(self, n, v, steps):
            self.n, self.v = n, v
            self.wall = float(np.log10(PooledFactorsTest.rate)) - steps * PooledFactorsTest.step

        def threshold(self, r):
            return float(np.log10(r))

    rate = 1e-4

    def test_cases(self):
        import train  # noqa: E402
        PooledFactorsTest.step = float(np.log10(train.RATE_GRID[1] / train.RATE_GRID[0]))
        # (case, [(n, v, steps)], share, factors in grid steps, detections over both left)
        cases = [
            ("within the share: nothing moves", [(1, 0, 3), (0, 0, 1)], 0.5, [0, 0], 1),
            ("only the model that fires is made stricter", [(3, 0, 4), (1, 0, 2), (0, 0, 1)], 0.5, [4, 0, 0], 1),
            ("a smaller share: the next one too", [(3, 0, 4), (1, 0, 2), (0, 0, 1)], 0.25, [4, 2, 0], 0),
            ("validation detections count, and decide which model goes first",
             [(1, 2, 2), (2, 0, 3)], 0.5, [2, 3], 0),
            ("the earlier model first on a tie", [(2, 0, 1), (2, 0, 1)], 1.0, [1, 0], 2),
            ("the limit is over both sets' hours (3.5 at the full budget)", [(3, 0, 2)], 1.0, [0], 3),
        ]
        real = train.stream_detections
        try:
            train.stream_detections = lambda data, thr, part="stream_scores": (
                (data[0].n if part == "pooled_scores" else data[0].v) if thr[0] > data[0].wall + 1e-9 else 0)
            for name, models, share, steps, left in cases:
                with self.subTest(name):
                    data = [self.Model(*m) for m in models]
                    factors, n = train.pooled_factors(data, self.rate, 1.5, 2.0, share, margin=0.0)
                    got = [round(-np.log10(f) / self.step) for f in factors]
                    self.assertEqual(got, steps)
                    self.assertEqual(n, left)
            with self.subTest("a model at the grid's least rate is left as it is; one that is silent too"):
                data = [self.Model(5, 0, 200), self.Model(0, 0, 1)]
                factors, n = train.pooled_factors(data, self.rate, 1.5, 2.0, 0.5, margin=0.0)
                self.assertEqual(n, 5)
                self.assertEqual(factors[1], 1.0)
                self.assertGreaterEqual(self.rate * factors[0], train.RATE_GRID[0] * (1 - 1e-9))
                self.assertLess(self.rate * factors[0] / (train.RATE_GRID[1] / train.RATE_GRID[0]),
                                train.RATE_GRID[0])
        finally:
            train.stream_detections = real


class KnobRatesTest(unittest.TestCase):
    """Above the default the knob's rates are held so that the validation stream false
    alarms, at the thresholds the curve will have, grow by at most FA_GROWTH per 10
    steps (hand-made counts: a model's threshold is log10 of the rate, and the false
    alarms per hour a function of the first model's threshold)."""

    class Levels:
        def threshold(self, r):
            return round(float(np.log10(r)), 4)

    def test_cases(self):
        import train  # noqa: E402
        sens = [p * 100.0 / 256 for p in train.CURVE_POSITIONS]
        free = train.curve_rates(1e-4)
        default = -4.0
        cases = [
            # (name, false alarms per hour at a threshold, the positions whose rate is held)
            ("gentle: the rates of the rule", lambda t: 0.0 if t <= default else 0.5 * 10 ** (t - default), []),
            ("steep: every position above the default held",
             lambda t: 0.67 * 10 ** (4 * (t - default)), [5, 6, 7, 8]),
            ("a wall half a thousandth over the default: the curve stays under it",
             lambda t: 0.67 if t <= default + 5e-4 else 100.0, [5, 6, 7, 8]),
        ]
        real = train.pack_counts
        for name, fa, held in cases:
            with self.subTest(name):
                train.pack_counts = lambda data, thr, h: (fa(thr[0]), 0.0, 0.0)
                try:
                    rates = train.knob_rates([self.Levels(), self.Levels()], 1e-4, 1.5)
                finally:
                    train.pack_counts = real
                self.assertEqual(rates[:5], free[:5], "the default and below are the rule's")
                # models at a tenth of the rate (`pooled_factors`): the same knob as a
                # soundpack whose default rate is a tenth
                train.pack_counts = lambda data, thr, h: (fa(thr[0] + 1.0), 0.0, 0.0)
                try:
                    scaled = train.knob_rates([self.Levels(), self.Levels()], 1e-4, 1.5, [0.1, 0.1])
                    tenth = train.knob_rates([self.Levels(), self.Levels()], 1e-5, 1.5)
                finally:
                    train.pack_counts = real
                np.testing.assert_allclose(np.array(scaled) * 0.1, tenth, rtol=1e-9)
                self.assertTrue(all(a <= b for a, b in zip(rates, rates[1:])), rates)
                curve = [t for _, t in train.budget_curve(self.Levels(), 1e-4, rates)]
                base = max(fa(default), 1 / 1.5)
                for k in range(5, 9):
                    self.assertLessEqual(fa(curve[k]), base * train.FA_GROWTH ** ((sens[k] - 50) / 10) + 1e-9,
                                         (k, curve))
                    if k in held:
                        self.assertLess(rates[k], free[k])
                    else:
                        self.assertAlmostEqual(rates[k], free[k])


class PickCandidateTest(unittest.TestCase):
    """Which of a model's candidates is kept: (validation recall, rate, data, clean
    checks found or None) each."""

    CASES = [
        ("the better recall among those finding their checks", [(0.4, 1e-4, 0, 2), (0.5, 1e-4, 1, 3)], 1),
        ("finding the checks outweighs a better recall", [(0.5, 1e-4, 0, 1), (0.25, 1e-4, 1, 2)], 1),
        ("none finds its checks: the better recall", [(0.5, 1e-4, 0, 0), (0.25, 1e-4, 1, 1)], 0),
        ("no checks to find (a class without syntheses)", [(0.2, 1e-4, 0, None), (0.3, 1e-5, 1, None)], 1),
        ("equal recall: the more sensitive rate", [(0.5, 1e-5, 0, 2), (0.5, 1e-4, 1, 2)], 1),
        ("a tie: the first", [(0.5, 1e-4, 0, 4), (0.5, 1e-4, 1, 4)], 0),
    ]

    def test_cases(self):
        import train  # noqa: E402
        self.assertEqual(train.CHECKS_NEEDED, 2)
        for name, tried, want in self.CASES:
            with self.subTest(name):
                self.assertEqual(train.pick_candidate(tried), want)


class PackOptionsTest(unittest.TestCase):
    """Per-soundpack options of the trainer's command line."""

    def test_candidates_and_background(self):
        import train  # noqa: E402
        args = type("Args", (), {"candidates": "gunshot=4,glass_break=3", "background": "gunshot=20x2",
                                 "background_states": 10, "mixtures": 1, "quiet_windows": None})()
        for pack, count, size in [("gunshot", 4, (20, 2, (4000, 2000))),
                                  ("glass_break", 3, (10, 1, (2000, 1000))),
                                  ("car_alarm", 1, (10, 1, (2000, 1000)))]:
            with self.subTest(pack):
                self.assertEqual(train.candidate_count(args, pack), count)
                self.assertEqual(train.background_size(args, pack), size)
        args.candidates, args.background = "2", None
        self.assertEqual(train.candidate_count(args, "car_alarm"), 2)
        self.assertEqual(train.background_size(args, "gunshot"), (10, 1, (2000, 1000)))
        # the windows without events, per soundpack, with or without a size of its own
        args.quiet_windows = "car_alarm=3000,gunshot=500"
        self.assertEqual(train.background_size(args, "car_alarm"), (10, 1, (2000, 3000)))
        args.background = "gunshot=20x2"
        self.assertEqual(train.background_size(args, "gunshot"), (20, 2, (4000, 500)))
        self.assertEqual(train.background_size(args, "glass_break"), (10, 1, (2000, 1000)))
        # --mixtures alone leaves the window counts as they are
        args.mixtures, args.quiet_windows = 2, None
        self.assertEqual(train.background_size(args, "glass_break"), (10, 2, (2000, 1000)))


class HardestWindowsTest(unittest.TestCase):
    """The windows of ordinary sound a model takes most for its own: the lowest
    scores, spaced apart, never an unscored frame."""

    FRAMES = np.arange(100, 120)
    SCORES = np.array([5.0, -1.0, -2.0, -1.5, 4.0, np.inf, np.inf, 3.0, 2.0, 6.0,
                       7.0, 8.0, -0.5, 9.0, 9.5, np.inf, 1.0, 1.5, 0.5, 2.5])

    # (case, n, apart, expected indices in the order taken)
    CASES = [
        ("neighbours of a taken frame are passed over", 3, 3, [2, 12, 18]),
        ("apart 1: plain lowest scores", 4, 1, [2, 3, 1, 12]),
        ("no more than the finite scores", 30, 1, [2, 3, 1, 12, 18, 16, 17, 8, 19, 7, 4, 0, 9, 10, 11, 13, 14]),
        ("none asked", 0, 3, []),
    ]

    def test_cases(self):
        import train  # noqa: E402
        for case, n, apart, want in self.CASES:
            with self.subTest(case):
                got = train.hardest_windows(self.FRAMES, self.SCORES, n, apart)
                self.assertEqual(list(got), want)


class CalibrationTest(unittest.TestCase):
    """Default threshold on a hand-made validation clip whose events and negatives
    overlap: a strong event (score -3), a weak one (-1) and, away from both, a stretch
    without the sound (a false alarm at any threshold above its score)."""

    # (case, score of the stretch without the sound, clean, threshold above that score,
    #  validation TP, FA, missed at the threshold)
    CASES = [
        ("overlap: the events' own levels, both events and the false alarm (F1 0.8)",
         -1.5, False, True, (2, 1, 0)),
        ("clean: under the negatives, the weak event given up (F1 0.67)",
         -1.5, True, False, (1, 0, 1)),
        ("clean, every event above a negative: nothing found",
         -4.0, True, False, (0, 0, 2)),
    ]

    def test_cases(self):
        import dataset
        import train  # noqa: E402
        model = type("Model", (), {"ring": 8})()
        frames = np.arange(1500)
        t = (frames + 1) * detect.FRAME_MS / 1000.0
        events = [("tone", 5.0, 6.0), ("tone", 10.0, 11.0)]
        clips = [dataset.Clip("hand.wav", events, np.zeros((len(frames), 243), np.int16))]
        for name, negative, clean, above, counts in self.CASES:
            with self.subTest(name):
                s = np.ones(len(frames))
                s[(t > 5.05) & (t < 5.9)] = -3.0
                s[(t > 10.05) & (t < 10.9)] = -1.0
                s[(t > 15.05) & (t < 15.9)] = negative
                scores = [(frames, s)]
                thr, _, neg_min, worst_ev, _ = train.calibrate(model, "tone", clips, scores, 100, clean=clean)
                self.assertEqual((neg_min, worst_ev), (negative, -1.0))
                self.assertEqual(thr > neg_min, above, thr)
                self.assertEqual(train.evaluate(model, "tone", clips, scores, thr, 100), counts)


class CheckFloorTest(unittest.TestCase):
    """The default threshold raised toward the clean checks: two hand-made checks
    whose scores dip to given levels; hardest validation event -0.5; a validation F1
    of 1 up to a given level and 0.5 above it."""

    # (case, validation threshold, the two checks' levels (inf: never scored), where
    #  the validation F1 drops, expected threshold, checks detected at it)
    CASES = [
        ("both checks under the threshold: unchanged", -2.0, (-3.0, -2.5), 9.0, -2.0, 2),
        ("one check above: raised just over it", -2.0, (-3.0, -1.2), 9.0, -1.2 + 1e-3, 2),
        ("beyond the hardest validation event: held there", -2.0, (-3.0, 0.4), 9.0, -0.5, 1),
        ("the threshold already over the hardest validation event: never lowered", -0.4,
         (-3.0, 0.4), 9.0, -0.4, 1),
        ("a check never scored is ignored", -2.0, (-1.5, np.inf), 9.0, -1.5 + 1e-3, 1),
        # the last of the 20 steps from -2 to -1.199 that stays under -1.6
        ("the validation F1 would fall by half: raised only that far", -2.0, (-3.0, -1.2), -1.6,
         -2.0 + 9 * (0.8 + 1e-3) / 20, 1),
    ]

    def test_cases(self):
        import dataset
        import train  # noqa: E402
        model = type("Model", (), {"ring": 8})()
        frames = np.arange(300)
        t = (frames + 1) * detect.FRAME_MS / 1000.0
        clips = [dataset.Clip(f"check{k}.wav", [("tone", 1.5, 2.5)], np.zeros((len(frames), 243), np.int16))
                 for k in range(2)]
        for name, start, levels, drop, want, found in self.CASES:
            with self.subTest(name):
                scores = []
                for level in levels:     # inf: a check below the trigger level throughout
                    s = np.full(len(frames), 1.0 if np.isfinite(level) else np.inf)
                    s[(t > 1.55) & (t < 2.4)] = level
                    scores.append((frames, s))
                thr = train.check_floor(start, -0.5, "tone", clips, scores, 100,
                                        lambda x, drop=drop: 1.0 if x <= drop else 0.5)
                self.assertAlmostEqual(thr, want)
                tp, fa, _ = train.evaluate(model, "tone", clips, scores, thr, 100)
                self.assertEqual((tp, fa), (found, 0))


if __name__ == "__main__":
    unittest.main()
