"""The committed production soundpacks, as built: they verify, load under the default
overload policy (reject, limit 60), detect short synthetic checks of their sounds
(the car-alarm patterns, both kinds of glass, a gunshot) run through the engine
(zutool scan), and stay silent on noise and knocks (and, apart from the car-alarm
and aggression soundpacks, on speech-like babble). The checks are synthesised here from fixed seeds
with the trainer's own synthesis, so no audio is kept in the repository; the seeds
are not among those used in training, nor among those of the clean checks that
the trainer holds its thresholds to."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.environ["TRAIN_DIR"])

import detect      # noqa: E402
import engine_io   # noqa: E402
import production  # noqa: E402
import synth       # noqa: E402

BUILD = os.environ["BUILD_DIR"]
PACKS = os.path.join(BUILD, "soundpacks")
RATE = 16000


# soundpack -> [(model slot, class, synthesis of one sound from a generator)]
CHECKS = {
    "car_alarm": [(i, "car_" + p.lower(), lambda rng, p=p: synth.car_alarm(p, rng))
                  for i, p in enumerate(synth.CAR_PATTERNS)],
    "glass_break": [(0, "plate_glass", lambda rng: synth.glass("plate", rng)),
                    (1, "tempered_glass", lambda rng: synth.glass("tempered", rng))],
    "gunshot": [(0, "gunshot", synth.gunshot)],
}


# The checks are clean (20 dB above faint noise); their detections start 0.1 to 0.6 s
# after the onset. A detection counts up to 0.75 s after it.
ONSET_TOLERANCE = 0.75
# Checks per class. The default sensitivity is set by a false-alarm budget, and a
# sibling model's detection raises the right kind of event, so the checks are counted
# per soundpack: at the default each class must be found in at least 2 of its 4
# checks (the weakest models find 2, the others 3 or 4), at the top
# of the knob (each model's last curve point, found from the engine's scores with its
# detection rules) in at least 3, and in no fewer than at the default; a fault (a
# broken source, models out of order, a quantisation error, a curve that turns back)
# misses nearly all.
CHECKS_PER_CLASS, MUST_DETECT_DEFAULT, MUST_DETECT_TOP = 4, 2, 3
SOURCES = os.path.join(os.environ["TRAIN_DIR"], "..", "..", "soundpacks", "production")


@unittest.skipUnless(os.path.exists(os.path.join(PACKS, "gunshot.spk")),
                     "production soundpacks not built (no sources in soundpacks/production)")
class TestProductionPacks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def spk(self, stem):
        return os.path.join(PACKS, stem + ".spk")

    def test_verify_and_model_counts(self):
        counts = {"gunshot": 1, "glass_break": 2, "car_alarm": 7, "aggression": 1}
        wav = os.path.join(self.tmp.name, "noise.wav")
        production.check_clip(wav, np.zeros(RATE), 0, 1)
        for stem, n in counts.items():
            with self.subTest(stem):
                r = subprocess.run([engine_io.tool(BUILD, "zutool"), "spk", "verify", self.spk(stem)],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                self.assertEqual(r.returncode, 0, r.stdout)
                r = subprocess.run([engine_io.tool(BUILD, "zutool"), "scan", "--raw", "--overload", "reject,60",
                                    "--spk", self.spk(stem), wav],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                frames = [line.split() for line in r.stdout.splitlines() if line.startswith("F ")]
                self.assertEqual(len(frames[-1]) - 2, n)

    def test_min_detection_is_the_trainers(self):
        # the trainer calibrates each soundpack with its MIN_DETECTION: a soundpack
        # built with another one hands out other detections than were calibrated
        for stem, _, md, _ in production.PACKS:
            with self.subTest(stem):
                r = subprocess.run([engine_io.tool(BUILD, "zutool"), "spk", "info", self.spk(stem)],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                self.assertEqual(r.returncode, 0, r.stdout)
                self.assertIn(f"min detection     {md} ms", r.stdout)

    def test_detects_synthetic_checks(self):
        for stem, checks in CHECKS.items():
            _, _, md, models = next(p for p in production.PACKS if p[0] == stem)
            sources = []
            for name, _ in models:
                with open(os.path.join(SOURCES, name + ".json")) as fh:
                    sources.append(json.load(fh))
            top = [src["sensitivity_curve"][-1][1] for src in sources]
            for slot, cls, make in checks:
                with self.subTest(cls):
                    found = found_top = 0
                    for k in range(CHECKS_PER_CLASS):
                        seed = 70001 + 10 * slot + k
                        wav = os.path.join(self.tmp.name, f"{cls}_{k}.wav")
                        on, off = production.check_clip(wav, make(np.random.default_rng(seed)), 20, seed)
                        frames, scores, events = engine_io.scan(BUILD, [("spk", self.spk(stem))], wav,
                                                                sensitivity=50)
                        starts = [t for m in range(len(models)) for t in engine_io.detection_starts(events, m)]
                        found += detect.match([(on, off)], starts, tolerance=ONSET_TOLERANCE)[0]
                        n = int(frames[-1]) + 1
                        starts = [t for m, src in enumerate(sources)
                                  for t in detect.detections(frames, scores[:, m], top[m], src["buffer_len"], md, n)]
                        found_top += detect.match([(on, off)], starts, tolerance=ONSET_TOLERANCE)[0]
                    self.assertGreaterEqual(found, MUST_DETECT_DEFAULT,
                                            f"{cls}: {found} of {CHECKS_PER_CLASS} checks detected by {stem}")
                    self.assertGreaterEqual(found_top, max(found, MUST_DETECT_TOP),
                                            f"{cls}: {found_top} of "
                                            f"{CHECKS_PER_CLASS} checks detected by {stem} at the top of the knob")

    def test_silent_on_noise_babble_and_knocks(self):
        # Known shortfalls (docs/soundpacks.md): the Tonerise and Twotone models take
        # some stretches of speech-like babble for slow alarms, and the Aggression
        # model some for shouting, so these two soundpacks are held to silence on
        # noise, knocks and the quiet room only.
        for i, bg in enumerate(["both", "speech", "noise", "quiet"]):
            wav = os.path.join(self.tmp.name, f"neg_{bg}.wav")
            engine_io.make_mix(BUILD, wav, 91021 + i, 60, [], bg, (0, 0))
            for stem in ("gunshot", "glass_break", "car_alarm", "aggression"):
                if stem in ("car_alarm", "aggression") and bg in ("both", "speech"):
                    continue
                with self.subTest(f"{stem} on {bg}"):
                    _, _, events = engine_io.scan(BUILD, [("spk", self.spk(stem))], wav, sensitivity=50)
                    self.assertEqual([e for e in events if e[2] == 0], [])


if __name__ == "__main__":
    unittest.main()
