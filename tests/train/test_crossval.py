"""Generalisation across sources: the fold builder (no source on both sides of a
fold, seeded, every recording held out exactly once), the intervals (Wilson for
proportions, exact Poisson for rates) against closed forms and known values, the
counts pooled over folds and read at a false-alarm rate, on small hand-made tables;
and MAP adaptation from a universal background against hand-computed cases."""
import math
import os
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.environ.get("TRAIN_DIR", os.path.join(os.path.dirname(__file__), "../../tools/train")))

import crossval  # noqa: E402
import model as mdl  # noqa: E402


def manifest(seed=0):
    """Rows of a small collection: 7 sources holding gunshots (1 to 4 each), sources
    of other classes and negatives, some with long recordings."""
    rng = np.random.default_rng(seed)
    rows = []

    def add(source, cls, n, kind="short"):
        for i in range(n):
            rows.append({"class": cls, "source": source, "kind": kind, "path": f"{source}/{cls}/{kind}/{i}"})
    for k, n in enumerate([4, 1, 2, 3, 1, 1, 2]):
        add(f"shots{k}", "gunshot", n)
    add("shots0", "negative", 3)          # a gunshot source's other sounds go with it
    add("shots2", "negative", 1, "long")
    for k in range(9):
        add(f"neg{k}", "negative", int(rng.integers(1, 5)))
    for k in range(8):                    # at least one per fold: every fold has streams
        add(f"street{k}", "negative", 2, "long")
    add("screams", "aggression", 3)
    return rows


class FoldsTest(unittest.TestCase):
    CLASSES = {"gunshot"}

    def check(self, rows, where, n_folds):
        self.assertEqual(set(where), {r["source"] for r in rows})
        self.assertEqual(set(where.values()), set(range(n_folds)))
        held = {}
        for fold in range(n_folds):
            fm = crossval.fold_manifest(rows, where, fold, self.CLASSES, seed=3)
            self.assertEqual([r["path"] for r in fm], [r["path"] for r in rows])    # every row, in order
            sides = {}
            for r in fm:
                side = "held" if r["split"] == "test" else "trained"
                sides.setdefault(r["source"], set()).add(side)
                if side == "held":
                    held[r["path"]] = held.get(r["path"], 0) + 1
                self.assertIn(r["split"], ("train", "val", "test"))
            # no source on both sides, nor split between train and val
            self.assertTrue(all(len(s) == 1 for s in sides.values()))
            per_source = {}
            for r in fm:
                per_source.setdefault(r["source"], set()).add(r["split"])
            self.assertTrue(all(len(s) == 1 for s in per_source.values()))
            # a fold holds out some of the class, and trains and calibrates on some
            for split in ("test", "train", "val"):
                self.assertTrue(any(r["split"] == split and r["class"] == "gunshot" for r in fm), (fold, split))
            self.assertTrue(any(r["split"] == "test" and r["kind"] == "long" for r in fm), fold)
        # every recording held out exactly once over the folds
        self.assertEqual(held, {r["path"]: 1 for r in rows})

    def test_leave_one_source_out(self):
        rows = manifest()
        where = crossval.folds(rows, self.CLASSES, seed=1)
        self.assertEqual(max(where.values()) + 1, 7)
        # one gunshot source per fold
        shot_folds = [where[f"shots{k}"] for k in range(7)]
        self.assertEqual(sorted(shot_folds), list(range(7)))
        self.check(rows, where, 7)

    def test_grouped_folds(self):
        rows = manifest()
        where = crossval.folds(rows, self.CLASSES, seed=1, count=3)
        self.check(rows, where, 3)
        load = [sum(r["class"] == "gunshot" and where[r["source"]] == f for r in rows) for f in range(3)]
        self.assertLessEqual(max(load) - min(load), 1, load)    # 14 recordings dealt 5, 5, 4

    def test_seeded(self):
        rows = manifest()
        a = crossval.folds(rows, self.CLASSES, seed=5)
        self.assertEqual(a, crossval.folds(rows, self.CLASSES, seed=5))
        self.assertEqual(a, crossval.folds(list(reversed(rows)), self.CLASSES, seed=5))   # row order aside
        self.assertTrue(any(crossval.folds(rows, self.CLASSES, seed=s) != a for s in range(6, 10)))
        fm = [r["split"] for r in crossval.fold_manifest(rows, a, 2, self.CLASSES, seed=5)]
        self.assertEqual(fm, [r["split"] for r in crossval.fold_manifest(rows, a, 2, self.CLASSES, seed=5)])

    def test_balanced_streams(self):
        """Long recordings of very different amounts per source: dealt by count, one
        fold's streams and another's calibration come out of a few recordings; dealt
        by their long recordings, every fold holds out and calibrates on its share."""
        rows = [r for r in manifest() if r["kind"] != "long"]
        sizes = [40, 30, 12, 6, 3, 2, 1, 1, 1, 1, 1, 1]
        for k, n in enumerate(sizes):
            rows += [{"class": "negative", "source": f"music{k}", "kind": "long", "path": f"music{k}/{i}"}
                     for i in range(n)]
        total = sum(sizes)

        def long_held(where, fold):
            return sum(r["kind"] == "long" and where[r["source"]] == fold for r in rows)

        def long_val(where, fold):
            """(long recordings, sources) of the fold's calibration split."""
            fm = crossval.fold_manifest(rows, where, fold, self.CLASSES, seed=3, balance_streams=True)
            val = [r for r in fm if r["kind"] == "long" and r["split"] == "val"]
            return len(val), {r["source"] for r in val}

        where = crossval.folds(rows, self.CLASSES, seed=1, count=3, balance_streams=True)
        self.check(rows, where, 3)
        held = [long_held(where, f) for f in range(3)]
        self.assertEqual(sum(held), total)
        self.assertLessEqual(max(held) - min(held), max(sizes), held)   # 40 | 30 + 2 + 1... | 12 + 6 + ...
        self.assertGreaterEqual(min(held), total // 4, held)
        for fold in range(3):
            with self.subTest(fold=fold):
                side = total - held[fold]
                val, sources = long_val(where, fold)
                self.assertTrue(0 < val < side, (val, side))
                # about a fifth of the training side's long recordings, at most one and
                # a half times that unless no source is that small (then the lightest)
                self.assertGreaterEqual(val, 0.1 * side)
                self.assertTrue(val <= 0.3 * side or len(sources) == 1, (val, side, sources))
        # seeded, like the rest
        self.assertEqual(where, crossval.folds(rows, self.CLASSES, seed=1, count=3, balance_streams=True))
        # the same check holds without balancing (the default, as before)
        self.check(rows, crossval.folds(rows, self.CLASSES, seed=1, count=3), 3)

    def test_no_recording_of_the_class(self):
        with self.assertRaises(ValueError):
            crossval.folds(manifest(), {"car_twotone"}, seed=1)


def wilson_by_root(k, n, z=crossval.Z95):
    """The Wilson interval's ends as the roots of (k/n - p)^2 = z^2 p (1 - p) / n,
    found numerically (an oracle independent of the closed form)."""
    from scipy.optimize import brentq
    phat = k / n
    f = lambda p: (phat - p) ** 2 - z * z * p * (1 - p) / n
    # f is positive at 0 and 1 (unless k is 0 or n, where p = k/n is a double root)
    # and negative strictly between the ends and k/n
    lo = 0.0 if k == 0 else brentq(f, 0.0, min(phat, 1 - 1e-12))
    hi = 1.0 if k == n else brentq(f, max(phat, 1e-12), 1.0)
    return lo, hi


class IntervalTest(unittest.TestCase):
    KNOWN = [  # (k, n, lower, upper), four decimals
        (0, 10, 0.0, 0.2775), (5, 10, 0.2366, 0.7634), (10, 10, 0.7225, 1.0), (1, 10, 0.0179, 0.4042),
        (8, 30, 0.1418, 0.4445)]

    def test_known_values(self):
        for k, n, lo, hi in self.KNOWN:
            with self.subTest(f"{k} of {n}"):
                got = crossval.wilson(k, n)
                self.assertAlmostEqual(got[0], lo, places=4)
                self.assertAlmostEqual(got[1], hi, places=4)

    def test_against_the_quadratic(self):
        for n in (1, 2, 7, 23, 128):
            for k in sorted({0, 1, n // 3, n // 2, n - 1, n}):
                with self.subTest(f"{k} of {n}"):
                    for a, b in zip(crossval.wilson(k, n), wilson_by_root(k, n)):
                        self.assertAlmostEqual(a, b, places=9)

    def test_no_trials(self):
        self.assertEqual(crossval.wilson(0, 0), (0.0, 1.0))

    def test_poisson_rate(self):
        # exact (Garwood) limits of a count: 0 -> (0, 3.689), 1 -> (0.0253, 5.572), 10 -> (4.795, 18.39)
        for k, hours, lo, hi in [(0, 1.0, 0.0, 3.6889), (1, 1.0, 0.0253, 5.5716), (10, 1.0, 4.7954, 18.3904),
                                 (10, 4.0, 4.7954 / 4, 18.3904 / 4)]:
            with self.subTest(f"{k} in {hours} h"):
                got = crossval.poisson_rate(k, hours)
                self.assertAlmostEqual(got[0], lo, places=3)
                self.assertAlmostEqual(got[1], hi, places=3)
        # the lower limit of 0 events is exactly 0, the upper -ln(0.025)
        self.assertEqual(crossval.poisson_rate(0, 2.0)[0], 0.0)
        self.assertAlmostEqual(crossval.poisson_rate(0, 2.0)[1], -math.log(0.025) / 2, places=9)


def views(found, recordings, raised, negatives, fa, hours, sens=(0, 50, 100), real=None):
    """One fold's JSON of the one and stream views (the fields pooled)."""
    one = {"sensitivities": list(sens), "classes": ["gunshot"], "recordings": [recordings], "found": [found],
           "raised": raised, "negatives": negatives}
    if real is not None:
        one["real_found"], one["real_recordings"] = real
    return one, {"sensitivities": list(sens), "false_alarms": fa, "hours": hours}


class PoolTest(unittest.TestCase):
    def test_sums_over_folds(self):
        parts = [views([0, 2, 3], 4, [0, 1, 5], 20, [0, 1, 9], 1.0),
                 views([1, 1, 2], 2, [0, 0, 2], 30, [0, 2, 21], 2.0),
                 # syntheses heard alone: only the real recordings count
                 views([1, 3, 4], 5, [0, 0, 1], 10, [0, 0, 0], 1.0, real=([0, 1, 1], 1))]
        p = crossval.pool(parts)
        self.assertEqual(p["found"].tolist(), [1, 4, 6])
        self.assertEqual(p["recordings"], 7)
        self.assertEqual(p["raised"].tolist(), [0, 1, 8])
        self.assertEqual(p["negatives"], 60)
        self.assertEqual(p["false_alarms"].tolist(), [0, 3, 30])
        self.assertEqual(p["hours"], 4.0)
        self.assertEqual(p["folds"], 3)
        q = crossval.point(p, 1)
        self.assertEqual((q["sensitivity"], q["found"], q["recordings"]), (50, 4, 7))
        self.assertAlmostEqual(q["recall"], 4 / 7)
        self.assertEqual(q["recall_ci"], crossval.wilson(4, 7))
        self.assertAlmostEqual(q["fa_per_hour"], 0.75)
        self.assertEqual(q["fa_ci"], crossval.poisson_rate(3, 4.0))
        self.assertAlmostEqual(q["raised_share"], 1 / 60)
        self.assertEqual(q["raised_ci"], crossval.wilson(1, 60))

    def test_at_false_alarms(self):
        sens = [0, 25, 50, 75, 100]
        p = crossval.pool([views([1, 3, 5, 6, 8], 10, [0] * 5, 10, [0, 1, 2, 8, 40], 2.0, sens=sens)])
        cases = [(0.0, 0), (0.5, 25), (1.0, 50), (3.9, 50), (4.0, 75), (5.0, 75), (20.0, 100)]   # 0.5, 1, 4, 20 per hour
        for target, at in cases:
            with self.subTest(target):
                self.assertEqual(crossval.at_false_alarms(p, target)["sensitivity"], at)
        # on a tie of recall, the less sensitive setting
        p = crossval.pool([views([1, 3, 5, 5, 8], 10, [0] * 5, 10, [0, 1, 2, 8, 40], 2.0, sens=sens)])
        self.assertEqual(crossval.at_false_alarms(p, 4.0)["sensitivity"], 50)
        # none when even the strictest setting exceeds it
        p = crossval.pool([views([1, 2, 3], 10, [0] * 3, 10, [3, 4, 5], 1.0)])
        self.assertIsNone(crossval.at_false_alarms(p, 1.0))

    def test_summary_row(self):
        sens = [0, 25, 50, 75, 100]
        p = crossval.pool([views([1, 3, 5, 6, 8], 10, [0, 0, 1, 2, 4], 40, [0, 1, 2, 8, 40], 2.0, sens=sens)])
        lines = crossval.summary_lines("gunshot", [("trial", p)])
        self.assertEqual(len(lines), 3)
        lo, hi = crossval.wilson(5, 10)
        flo, fhi = crossval.poisson_rate(2, 2.0)
        tlo, thi = crossval.wilson(8, 10)
        self.assertEqual(lines[2], f"| trial | 5 of 10, 0.50 [{lo:.2f}, {hi:.2f}] | 1.00 [{flo:.2f}, {fhi:.2f}] "
                                   f"| 1 of 40, 2.5 % | 0.30 (25) / 0.50 (50) / 0.60 (75) "
                                   f"| 0.80 [{tlo:.2f}, {thi:.2f}] (20.0) |")
        strict = crossval.pool([views([1, 2, 3, 4, 5], 10, [0] * 5, 10, [3, 4, 5, 6, 7], 1.0, sens=sens)])
        self.assertIn("| none / none / 0.30 (50) |", crossval.summary_lines("gunshot", [("s", strict)])[2])

    def test_folds_at_other_sensitivities_refused(self):
        with self.assertRaises(ValueError):
            crossval.pool([views([0, 1, 2], 2, [0] * 3, 1, [0] * 3, 1.0),
                           views([0, 1], 2, [0] * 2, 1, [0] * 2, 1.0, sens=(1, 50))])


class PreparedTest(unittest.TestCase):
    """A trial takes an earlier run's prepared material only for the same folds."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.base, self.trial = (os.path.join(self.tmp.name, d) for d in ("base", "trial"))
        for w in (self.base, self.trial):
            os.makedirs(os.path.join(w, "fold_00"))
            self.write(w, "folds.csv", "source,fold\nshots0,0\n")
            self.write(w, "fold_00/manifest.csv", "class,source\ngunshot,shots0\n")
        os.makedirs(os.path.join(self.base, "fold_00", "train"))
        self.write(self.base, "fold_00/train/clip_000.wav", "clip")
        self.write(self.base, "fold_00/val_streams.csv", "placements")
        self.write(self.base, "fold_00/today_one.json", "{}")
        self.write(self.base, "fold_00/today_streams.json", "[]")
        self.write(self.base, "fold_00/trained_one.json", "{}")    # the earlier run's own result
        self.write(self.base, "fold_00/production_report.json", "[]")

    def tearDown(self):
        self.tmp.cleanup()

    @staticmethod
    def write(work, name, text):
        with open(os.path.join(work, name), "w") as fh:
            fh.write(text)

    def test_links_the_material_and_copies_the_baselines_only(self):
        crossval.link_prepared(self.base, self.trial, 0, ["today", "7efefef"])
        fold = os.path.join(self.trial, "fold_00")
        self.assertTrue(os.path.islink(os.path.join(fold, "train")))
        self.assertTrue(os.path.exists(os.path.join(fold, "train", "clip_000.wav")))
        self.assertTrue(os.path.islink(os.path.join(fold, "val_streams.csv")))
        for name in ("today_one.json", "today_streams.json"):
            self.assertFalse(os.path.islink(os.path.join(fold, name)))
            self.assertTrue(os.path.isfile(os.path.join(fold, name)))
        for name in ("trained_one.json", "production_report.json", "7efefef_one.json"):
            self.assertFalse(os.path.lexists(os.path.join(fold, name)), name)
        crossval.link_prepared(self.base, self.trial, 0, ["today"])    # again: nothing changes

    def test_regenerated_material_is_not_linked(self):
        crossval.link_prepared(self.base, self.trial, 0, ["today"], regenerate=("train",))
        fold = os.path.join(self.trial, "fold_00")
        self.assertFalse(os.path.lexists(os.path.join(fold, "train")))   # the trial makes its own
        self.assertTrue(os.path.islink(os.path.join(fold, "val_streams.csv")))

    def test_other_folds_or_manifest_refused(self):
        for name in ("folds.csv", "fold_00/manifest.csv"):
            with self.subTest(name=name):
                with open(os.path.join(self.trial, name)) as fh:
                    kept = fh.read()
                self.write(self.trial, name, kept.replace("0", "1"))
                with self.assertRaises(ValueError):
                    crossval.link_prepared(self.base, self.trial, 0, ["today"])
                self.assertFalse(os.path.lexists(os.path.join(self.trial, "fold_00", "train")))
                self.write(self.trial, name, kept)


class SystemsTest(unittest.TestCase):
    def test_items(self):
        work = "/w/crossval/gunshot/"
        for item, want in [
            ("today", ("today", work, "today")),
            ("trainer=trained", ("trainer", work, "trained")),
            ("no hard windows=gunshot_nohard:trained", ("no hard windows", "/w/crossval/gunshot_nohard", "trained")),
            ("x=/elsewhere/run:7efefef", ("x", "/elsewhere/run", "7efefef")),
        ]:
            with self.subTest(item=item):
                self.assertEqual(crossval.system_of(work, item), want)


def hmm(means, variances, log_weights=None, states=1):
    means = np.asarray(means, dtype=float)
    variances = np.asarray(variances, dtype=float)
    return mdl.HMM(np.zeros(1), np.zeros((1, 1)), means, variances, log_weights)


class MapAdaptTest(unittest.TestCase):
    def test_one_gaussian(self):
        # one state, one Gaussian: every frame is the component's; n = 40 frames of
        # mean (1.5, -0.5) against the background's (0, 0), r = 10: alpha = 40 / 50
        z = np.zeros((4, 10, 2))
        z[..., 0] = np.tile(np.linspace(1.0, 2.0, 10), (4, 1))       # mean 1.5
        z[..., 1] = -0.5
        ubm = hmm([[[0.0, 0.0]]], [[[1.0, 2.0]]])
        got = ubm.map_adapt(z, relevance=10.0)
        np.testing.assert_allclose(got.means[0, 0], [0.8 * 1.5, 0.8 * -0.5], atol=1e-12)
        np.testing.assert_allclose(got.variances, ubm.variances)      # variances kept
        np.testing.assert_allclose(got.log_weights, [[0.0]], atol=1e-12)
        np.testing.assert_allclose(got.trans, ubm.trans)
        # the ends: no relevance takes the data's mean, a great one keeps the background's
        np.testing.assert_allclose(ubm.map_adapt(z, relevance=0.0).means[0, 0], [1.5, -0.5], atol=1e-12)
        np.testing.assert_allclose(ubm.map_adapt(z, relevance=1e12).means[0, 0], [0.0, 0.0], atol=1e-9)
        # the background itself is left as it was
        np.testing.assert_allclose(ubm.means, [[[0.0, 0.0]]])

    def test_weights_and_means_of_two_components(self):
        # one state, components at -10 and +10 (far apart: each frame wholly one's);
        # 30 frames at +9 and 10 at -12, background weights 0.5 each, r = 10:
        #   n = (10, 30), alpha = (10/20, 30/40) = (0.5, 0.75)
        #   means  -> 0.5 * -12 + 0.5 * -10 = -11;  0.75 * 9 + 0.25 * 10 = 9.25
        #   weights -> 0.5 * 10/40 + 0.5 * 0.5 = 0.375;  0.75 * 30/40 + 0.25 * 0.5 = 0.6875
        #              normalised by 1.0625
        z = np.r_[np.full(30, 9.0), np.full(10, -12.0)].reshape(4, 10, 1)
        ubm = hmm([[[-10.0], [10.0]]], [[[1.0], [1.0]]], np.log([[0.5, 0.5]]))
        got = ubm.map_adapt(z, relevance=10.0)
        np.testing.assert_allclose(got.means[0, :, 0], [-11.0, 9.25], atol=1e-9)
        np.testing.assert_allclose(np.exp(got.log_weights[0]), [0.375 / 1.0625, 0.6875 / 1.0625], atol=1e-9)

    def test_adapted_model_prefers_its_data(self):
        # on a small HMM: the adapted target scores its own kind of window better
        # than the background does, and the background's windows worse
        rng = np.random.default_rng(4)
        everything = rng.normal(size=(300, 12, 3))
        target = rng.normal(loc=(1.0, 0.0, -1.0), scale=0.5, size=(60, 12, 3))
        ubm = mdl.HMM.train(np.concatenate([everything, target]), 3, iterations=3, seed=1, mixtures=2)
        adapted = ubm.map_adapt(target, relevance=4.0)
        self.assertEqual(adapted.means.shape, ubm.means.shape)
        self.assertLess(adapted.nll_per_frame(target).mean(), ubm.nll_per_frame(target).mean())
        self.assertGreater(adapted.nll_per_frame(everything).mean(), ubm.nll_per_frame(everything).mean())


if __name__ == "__main__":
    unittest.main()
