"""The one-at-a-time evaluation clips of the production trainer: every recording of a
split heard once, alone, at its annotated level above faint noise. The recordings
of the manifest by its split and kind columns."""
import csv
import os
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.environ.get("TRAIN_DIR", os.path.join(os.path.dirname(__file__), "../../tools/train")))

import production  # noqa: E402

RATE = production.RATE


def burst(seconds, seed):
    """A steady noise burst: no quiet inside, so it shows as one loud span."""
    return np.random.default_rng(seed).normal(size=int(seconds * RATE)) * 0.1


def loud_spans(x, noise_rms):
    """(start, end) in seconds of the 10 ms blocks more than 10 dB above the noise."""
    blocks = x[:len(x) // 160 * 160].reshape(-1, 160)
    loud = np.sqrt((blocks ** 2).mean(axis=1)) > noise_rms * 10 ** (10 / 20)
    edges = np.diff(np.r_[0, loud.astype(int), 0])
    return list(zip(np.flatnonzero(edges == 1) * 0.01, np.flatnonzero(edges == -1) * 0.01))


class ManifestSplitTest(unittest.TestCase):
    def test_recordings_by_split_and_kind(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        manifest = os.path.join(tmp.name, "manifest.csv")
        table = [  # class, path, split, kind, onset, offset
            ("gunshot", "a.ogg", "test", "short", 0.0, 0.5),
            ("gunshot", "b.ogg", "train", "short", 0.1, 0.4),
            ("negative", "c.ogg", "val", "short", 0.0, 1.0),
            ("negative", "street.ogg", "test", "long", 0.0, 30.0),
            ("negative", "music.ogg", "train", "long", 0.0, 30.0),
        ]
        with open(manifest, "w", newline="") as fh:
            w = csv.writer(fh)
            w.writerow(["class", "package", "version", "path", "licence", "onset", "offset",
                        "author", "origin", "split", "kind"])
            for cls, path, split, kind, on, off in table:
                w.writerow([cls, "p", "1", path, "CC0", on, off, "", "", split, kind])
                wav = os.path.join(tmp.name, "wav", cls, production.convert.wav_name("p", path))
                os.makedirs(os.path.dirname(wav), exist_ok=True)
                production.write_wav(wav, burst(off + 0.5, len(path)))
        rec = production.recordings(manifest, tmp.name)
        self.assertEqual({s: {c: [round(len(x) / RATE, 2) for x in xs] for c, xs in d.items()} for s, d in rec.items()},
                         {"train": {"gunshot": [0.3]}, "val": {"negative": [1.0]}, "test": {"gunshot": [0.5]}})
        self.assertEqual([r["path"] for r in production.long_recordings(manifest, tmp.name, "test")], ["street.ogg"])
        self.assertEqual(production.long_recordings(manifest, tmp.name, "val"), [])
        os.remove(production.long_recordings(manifest, tmp.name, "train")[0]["wav"])
        self.assertRaises(SystemExit, production.long_recordings, manifest, tmp.name, "test")


class StreamFilesTest(unittest.TestCase):
    def test_streams_only_scanned_need_no_features(self):
        # the held-out streams are only scanned by the engine: written with their
        # placements, but no feature run (a missing build would stop one)
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        long = [("street", burst(4.0, 1)), ("music", burst(5.0, 2))]
        clips, rows, material = production.stream_clips(os.path.join(tmp.name, "no-build"), tmp.name, "test",
                                                        long, 0.1, 7, minutes=3, features=False)
        self.assertEqual(clips, [])
        self.assertEqual([os.path.basename(w) for w, _ in rows], ["test_stream_00.wav", "test_stream_01.wav"])
        self.assertTrue(all(os.path.exists(w) and places for w, places in rows))
        self.assertAlmostEqual(material, 9.0)
        self.assertRaises(SystemExit, production.stream_clips, os.path.join(tmp.name, "no-build"), tmp.name,
                          "test", long, 0.1, 7, minutes=3)


class OneAtATimeTest(unittest.TestCase):
    POOL = {
        "negative": [burst(0.4, 1), burst(1.0, 2), burst(4.5, 3), burst(0.1, 4), burst(2.0, 5)],
        "gunshot": [burst(0.3, 6), burst(0.5, 7)],
        "aggression": [burst(1.2, 8), burst(0.8, 9), burst(3.5, 10)],
    }

    def clips(self, per_class=0, seed=3, seconds=12):
        return production.one_at_a_time(self.POOL, np.random.default_rng(seed), per_class=per_class,
                                        seconds=seconds)

    def test_every_recording_once_alone_and_at_its_level(self):
        clips = self.clips()
        self.assertGreater(len(clips), 1, "12 s clips cannot hold all ten recordings")
        spans, events = [], []
        for x, ev, snrs in clips:
            self.assertLessEqual(len(x), 12 * RATE)
            noise = np.sqrt((x[:int(0.9 * RATE)] ** 2).mean())     # 1 s of noise leads
            found = loud_spans(x, noise)
            spans += [b - a for a, b in found]
            # gaps of at least 1.5 s between sounds, and noise after the last one
            for (_, end), (start, _) in zip(found, found[1:]):
                self.assertGreaterEqual(start - end, 1.45)
            self.assertGreaterEqual(len(x) / RATE - found[-1][1], 0.45)
            for (cls, on, off), snr in zip(ev, snrs):
                self.assertTrue(20 <= snr <= 40)
                self.assertTrue(any(abs(a - on) <= 0.01 and abs(b - off) <= 0.011 for a, b in found),
                                f"{cls} at {on:.2f} s not where annotated")
                seg = x[int(on * RATE):int(off * RATE)]
                level = 10 * np.log10((seg ** 2).mean() / noise ** 2 - 1)   # sound over noise
                self.assertAlmostEqual(level, snr, delta=0.5)
            events += [cls for cls, *_ in ev]
        # ten recordings, each heard once; the 4.5 s and 3.5 s ones cut to 3 s
        self.assertEqual(len(spans), 10)
        self.assertAlmostEqual(max(spans), 3.0, delta=0.011)
        self.assertEqual(sorted(events), ["aggression"] * 3 + ["gunshot"] * 2)

    def test_syntheses_of_the_synthesised_classes(self):
        events = [cls for _, ev, _ in self.clips(per_class=2, seconds=60) for cls, *_ in ev]
        want = {cls: 2 for cls in production.CLASSES if cls != "aggression"}
        want["gunshot"] += 2
        want["aggression"] = 3
        self.assertEqual({cls: events.count(cls) for cls in set(events)}, want)

    def test_seeded(self):
        a, b, c = self.clips(seed=4), self.clips(seed=4), self.clips(seed=5)
        self.assertEqual(len(a), len(b))
        for (xa, ea, sa), (xb, eb, sb) in zip(a, b):
            np.testing.assert_array_equal(xa, xb)
            self.assertEqual((ea, sa), (eb, sb))
        self.assertNotEqual([e for _, e, _ in a], [e for _, e, _ in c])

    def test_too_short_clips_refused(self):
        with self.assertRaises(ValueError):
            self.clips(seconds=4)


class GlassSynthesisTest(unittest.TestCase):
    """Where the glass syntheses put their energy in their first 100 ms: a pane's
    crash at about 1 to 3.5 kHz (as in recorded plate breaks), tempered glass's
    crumble above 2.5 kHz; neither has a low rumble."""

    CASES = [  # kind, band (Hz), least share, most share
        ("plate", (600, 4000), 0.5, 1.0),
        ("plate", (0, 400), 0.0, 0.02),
        ("tempered", (2500, 8001), 0.9, 1.0),
        ("tempered", (0, 400), 0.0, 0.02),
    ]

    def test_onset_spectrum(self):
        for kind, (lo, hi), least, most in self.CASES:
            for seed in range(12):
                with self.subTest(kind=kind, band=(lo, hi), seed=seed):
                    x = production.synth.glass(kind, np.random.default_rng(seed))[:RATE // 10]
                    power = np.abs(np.fft.rfft(x)) ** 2
                    f = np.fft.rfftfreq(len(x), 1 / RATE)
                    share = power[(f >= lo) & (f < hi)].sum() / power.sum()
                    self.assertGreaterEqual(share, least)
                    self.assertLessEqual(share, most)


class AugmentTest(unittest.TestCase):
    """Training events heard as a camera would hear them: the microphone's band,
    distance, real recordings drawn for every class that has them; and the clips
    made without augmentation drawn exactly as before."""

    def test_microphone_keeps_to_its_band(self):
        x = np.random.default_rng(0).normal(size=RATE * 2)
        for seed in range(6):
            with self.subTest(seed=seed):
                y = production.synth.microphone(x, np.random.default_rng(seed))
                np.testing.assert_array_equal(y, production.synth.microphone(x, np.random.default_rng(seed)))
                power = np.abs(np.fft.rfft(y)) ** 2
                f = np.fft.rfftfreq(RATE * 2, 1.0 / RATE)
                mid = power[(f >= 500) & (f < 1000)].mean()
                for lo, hi in ((0, 25), (7950, 8001)):      # under and over the band's edges
                    self.assertLess(10 * np.log10(power[(f >= lo) & (f < hi)].mean() / mid), -15, (lo, hi))

    def test_as_heard_from_afar_loses_the_highs(self):
        x = np.random.default_rng(1).normal(size=RATE // 2)
        highs = []
        for seed in range(40):
            y = production.synth.as_heard(x, np.random.default_rng(seed))
            self.assertAlmostEqual(np.abs(y).max(), 0.5, places=6)
            power = np.abs(np.fft.rfft(y[:RATE // 2])) ** 2
            f = np.fft.rfftfreq(RATE // 2, 1.0 / RATE)
            highs.append(power[f >= 6000].sum() / power[f < 1000].sum())
        # white noise has 2 of 8 kHz above 6 kHz for every one under 1 kHz; from afar
        # some events lose most of it, near ones keep it
        self.assertLess(min(highs), 0.5)
        self.assertGreater(max(highs), 1.0)

    def test_material_linked_from_another_run_is_never_written(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        base, trial = (os.path.join(tmp.name, d) for d in ("base", "trial"))
        os.makedirs(os.path.join(base, "test_one"))
        os.makedirs(trial)
        os.symlink(os.path.join(base, "test_one"), os.path.join(trial, "test_one"))
        x = burst(0.1, 5)
        production.write_if_changed(os.path.join(base, "test_one", "a.wav"), x)
        kept = os.stat(os.path.join(base, "test_one", "a.wav")).st_mtime_ns
        production.write_if_changed(os.path.join(trial, "test_one", "a.wav"), x)   # the same: nothing written
        for write in (production.write_if_changed, production.write_wav):
            with self.subTest(write=write.__name__), self.assertRaises(RuntimeError):
                write(os.path.join(trial, "test_one", "a.wav"), x * 0.5)
        self.assertEqual(os.stat(os.path.join(base, "test_one", "a.wav")).st_mtime_ns, kept)
        # the clean checks, made again by every run, pass through linked ones unchanged
        os.makedirs(os.path.join(base, "checks"))
        os.symlink(os.path.join(base, "checks"), os.path.join(trial, "checks"))
        check = os.path.join(base, "checks", "gunshot_0.wav")
        production.check_clip(check, x, 20, 60001)
        kept = os.stat(check).st_mtime_ns
        production.check_clip(os.path.join(trial, "checks", "gunshot_0.wav"), x, 20, 60001)
        self.assertEqual(os.stat(check).st_mtime_ns, kept)
        with self.assertRaises(RuntimeError):
            production.check_clip(os.path.join(trial, "checks", "gunshot_0.wav"), x, 20, 60002)

    @staticmethod
    def draws(pool, augment, n=200, seed=3):
        rng = np.random.default_rng(seed)
        return [production.event_sound("plate_glass", pool, rng, augment) for _ in range(n)]

    def test_real_glass_drawn_only_with_augmentation(self):
        # a real "recording" of 50 ms: shorter than any synthesis, reverberated or not
        real = {"plate_glass": [burst(0.05, 9)]}
        is_real = [len(x) < 0.6 * RATE for x in self.draws(real, augment=True)]
        self.assertTrue(0.65 <= np.mean(is_real) <= 0.85, np.mean(is_real))
        # without it the draws are those of a pool without the recording, sample for
        # sample: clips made before keep their material
        for a, b in zip(self.draws(real, augment=False, n=40), self.draws({}, augment=False, n=40)):
            np.testing.assert_array_equal(a, b)


@unittest.skipUnless(os.environ.get("BUILD_DIR"), "needs the build (make_clip, zutool)")
class MixedClipsKeptTest(unittest.TestCase):
    """Mixed clips are kept between runs: made again when what they are made of
    changes (a recording of the pool, or the synthesis), and only then."""

    def pool(self, gain=0.1):
        return {"gunshot": [burst(0.3, 1)], "aggression": [burst(0.8, 2)],
                "negative": [burst(0.5, 3) * gain / 0.1, burst(1.0, 4)]}

    def make(self, work, pool):
        clips = production.mixed_clips(os.environ["BUILD_DIR"], work, "train", pool, 1, 0, 7, seconds=12)
        wav = os.path.join(work, "train", "train_000.wav")
        return clips[0], os.stat(wav).st_mtime_ns

    def test_kept_until_the_material_changes(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        first, t1 = self.make(tmp.name, self.pool())
        again, t2 = self.make(tmp.name, self.pool())
        self.assertEqual(t1, t2)                  # kept: not written again
        self.assertEqual(first.events, again.events)
        # one negative recording 6 dB louder: the same counts, other material
        _, t3 = self.make(tmp.name, self.pool(gain=0.2))
        self.assertGreater(t3, t2)

    def test_linked_clips_of_another_run_are_never_rewritten(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        base, trial = (os.path.join(tmp.name, d) for d in ("base", "trial"))
        _, t1 = self.make(base, self.pool())
        os.makedirs(trial)
        os.symlink(os.path.join(base, "train"), os.path.join(trial, "train"))
        self.make(trial, self.pool())                       # the same clips: taken as they are
        with self.assertRaises(RuntimeError):               # other clips: refused, not written there
            production.mixed_clips(os.environ["BUILD_DIR"], trial, "train", self.pool(), 1, 0, 7, seconds=12,
                                   augment=True)
        self.assertEqual(os.stat(os.path.join(base, "train", "train_000.wav")).st_mtime_ns, t1)

    def test_digest_covers_recordings_and_synthesis(self):
        a, b = self.pool(), self.pool()
        self.assertEqual(production.material_digest(a), production.material_digest(b))
        b["negative"][0] = b["negative"][0].copy()
        b["negative"][0][100] += 1e-3
        self.assertNotEqual(production.material_digest(a), production.material_digest(b))
        # the synthesis code: a copy of synth.py with one more line
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        edited = os.path.join(tmp.name, "synth.py")
        with open(production.synth.__file__) as src, open(edited, "w") as dst:
            dst.write(src.read() + "\n# changed\n")
        real = production.synth.__file__
        self.addCleanup(setattr, production.synth, "__file__", real)
        before = production.material_digest(a)
        production.synth.__file__ = edited
        self.assertNotEqual(production.material_digest(a), before)


if __name__ == "__main__":
    unittest.main()
