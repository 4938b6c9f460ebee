"""The committed test soundpacks, as built: they verify, load under the default overload
policy (reject, limit 60) and, run through the engine (zutool scan), detect each of
their test signals in held-out clips with nothing else, and stay silent on noise and
speech-like babble."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.environ["TRAIN_DIR"])

import detect     # noqa: E402
import engine_io  # noqa: E402

BUILD = os.environ["BUILD_DIR"]
PACKS = os.path.join(BUILD, "soundpacks")

# soundpack -> the make_clip signal of each model, in model order
TEST_PACKS = {
    "gunshot_test": ["gunshot-test"],
    "glass_break_test": ["plate-glass-test", "tempered-glass-test"],
    "car_alarm_test": ["cleensaw-test", "fuzzedsaw-test", "reversesaw-test", "singletone-test",
                       "tonerise-test", "tophat-test", "twotone-test"],
    "aggression_test": ["aggression-test"],
}


# Known shortfall: the three rises of tonerise-test are often reported as two or three
# detections (each rise starts one). Everything else is detected exactly once.
REPEATS_WITHIN_SIGNAL = {"tonerise-test"}


class TestPacks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def spk(self, name):
        return os.path.join(PACKS, name + ".spk")

    def test_verify(self):
        for pack in TEST_PACKS:
            with self.subTest(pack):
                r = subprocess.run([engine_io.tool(BUILD, "zutool"), "spk", "verify", self.spk(pack)],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                self.assertEqual(r.returncode, 0, r.stdout)

    def test_every_built_soundpack_loads_under_the_default_policy(self):
        # The application's policy: reject a model whose load would take the sum past 60.
        wav = os.path.join(self.tmp.name, "short.wav")
        engine_io.make_mix(BUILD, wav, 1, 2, [], "noise", (0, 0))
        packs = sorted(f for f in os.listdir(PACKS) if f.endswith(".spk"))
        self.assertTrue(set(p + ".spk" for p in TEST_PACKS) <= set(packs))
        for f in packs:
            with self.subTest(f):
                r = subprocess.run([engine_io.tool(BUILD, "zutool"), "scan", "--raw", "--overload", "reject,60",
                                    "--spk", os.path.join(PACKS, f), wav],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)

    def test_detects_own_signals_only(self):
        # Held-out clips (seeds the trainer never uses): every signal of the pack twice,
        # played 15 to 25 dB above background noise with knocks, as an installer plays
        # it near the camera. (Over speech-like babble at 10 to 20 dB some car-alarm
        # test models miss or repeat detections; see docs/soundpacks.md.)
        for i, (pack, signals) in enumerate(TEST_PACKS.items()):
            with self.subTest(pack):
                wav = os.path.join(self.tmp.name, pack + ".wav")
                placed = engine_io.make_mix(BUILD, wav, 90001 + i, 12 + 8 * len(signals),
                                            signals + signals, "noise", (15, 25))
                frames, scores, events = engine_io.scan(
                    BUILD, [("spk", self.spk(pack))], wav, sensitivity=50)
                self.assertEqual(scores.shape[1], len(signals))
                for mid, sig in enumerate(signals):
                    ann = [(on, off) for name, on, off in placed if name == sig]
                    starts = engine_io.detection_starts(events, mid)
                    # every signal found, nothing outside the model's own signals
                    stray = [t for t in starts if not any(on - 0.5 <= t <= off for on, off in ann)]
                    self.assertEqual(stray, [], f"model {mid} ({sig})")
                    tp, fa, miss = detect.match(ann, starts)
                    self.assertEqual(tp, len(ann), f"model {mid} ({sig})")
                    if sig not in REPEATS_WITHIN_SIGNAL:
                        self.assertEqual(fa, 0, f"model {mid} ({sig})")

    def test_silent_on_noise_and_speech(self):
        for i, bg in enumerate(["both", "speech", "noise"]):
            wav = os.path.join(self.tmp.name, f"neg_{bg}.wav")
            engine_io.make_mix(BUILD, wav, 91001 + i, 60, [], bg, (0, 0))
            sources = [("spk", self.spk(p)) for p in TEST_PACKS]
            _, _, events = engine_io.scan(BUILD, sources, wav, sensitivity=50)
            with self.subTest(bg):
                self.assertEqual([e for e in events if e[2] == 0], [])


if __name__ == "__main__":
    unittest.main()
