"""The trainer on a small synthetic task: tone bursts (make_clip's singletone-test)
against noise and knocks, trained both ways the trainer has (a target HMM over a
shared family projection and background, as the test soundpacks; a model with its
own projection over statics and deltas and its own background, as the production
soundpacks), the latter also with two Gaussian components per state, and with a
universal background from which the target is MAP-adapted. Each trained model is
quantised into a model source, built and signed
by zutool, packed, and run by the engine (zutool scan --raw):

- the engine's integer scores agree with the trainer's float forward scores of the
  unquantised model within TOLERANCE nats per frame on every fully windowed frame
  (the differences come from the 16.16 log-add table, the 1/4096 whitening steps and
  the 16-bit precisions), and the trainer leaves the same frames unscored as the
  engine (those below the trigger level), and
- the soundpack finds every burst of held-out clips, F1 = 1.0, with no detection in
  a held-out clip of noise alone, as the engine's events show and as the evaluation
  tool (evaluate.py) reports.
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.environ["TRAIN_DIR"])

import dataset    # noqa: E402
import detect     # noqa: E402
import engine_io  # noqa: E402
import model as mdl  # noqa: E402
import train      # noqa: E402

BUILD = os.environ["BUILD_DIR"]
SIGNAL = "singletone-test"
RING = 32
MIN_DETECTION_MS = 200
TOLERANCE = 0.01   # nats per frame (measured: at most 0.003)


class SyntheticTask(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.tmp.name

        def clips(prefix, seeds, n_events, seconds=40, bg="noise"):
            out = []
            for s in seeds:
                wav = os.path.join(d, f"{prefix}_{s}.wav")
                ev = engine_io.make_mix(BUILD, wav, s, seconds, [SIGNAL] * n_events, bg, (5, 20))
                out.append(dataset.load_clip(BUILD, wav, ev))
            return out

        cls.train_clips = clips("train", [501, 502, 503, 504, 505, 506], 7) + clips("trainneg", [507, 508], 0)
        cls.val_clips = clips("val", [601, 602, 603], 7) + clips("valneg", [604], 0)
        cls.test_clips = clips("test", [701, 702], 7)
        cls.neg_clip = clips("neg", [801], 0, seconds=60)[0]
        cls.quiet_clip = clips("quiet", [802], 4, seconds=30, bg="quiet")[0]

        fam = train.train_family([SIGNAL], cls.train_clips, RING, 10, 8, seed=1)
        trained = {
            "shared": train.train_target(fam, "Synthetic_Tone", SIGNAL, cls.train_clips, 4, seed=2),
            "single": train.train_single("Synthetic_Tone", SIGNAL, cls.train_clips, RING, 8, 4, 6, seed=3),
            "mixtures": train.train_single("Synthetic_Tone", SIGNAL, cls.train_clips, RING, 8, 4, 6, seed=3,
                                           mixtures=2),
            # a universal background of 4 states x 3 components, the target MAP-adapted
            # from it, over the principal directions of every window
            "ubm": train.train_single("Synthetic_Tone", SIGNAL, cls.train_clips, RING, 8, 4, 6, seed=3,
                                      ubm=(4, 3), relevance=16.0, projection="whole"),
        }
        zutool = engine_io.tool(BUILD, "zutool")
        cls.models = {}     # way -> (model, blob, soundpack)
        for way, model in trained.items():
            vs = train.clip_scores(model, cls.val_clips, {})
            thr, spread, *_ = train.calibrate(model, SIGNAL, cls.val_clips, vs, MIN_DETECTION_MS)
            os.makedirs(os.path.join(d, way))
            src = os.path.join(d, way, "Synthetic_Tone.json")     # evaluate.py finds sources by model name
            with open(src, "w") as fh:
                json.dump(model.to_json(thr, mdl.sensitivity_curve(thr, spread)), fh)
            blob = os.path.join(d, f"tone_{way}.bsmf")
            spk = os.path.join(d, f"tone_{way}.spk")
            subprocess.run([zutool, "model", "build", src, "-o", blob], check=True)
            subprocess.run([zutool, "spk", "pack", "-o", spk, "--name", "Synthetic",
                            "--min-detection", str(MIN_DETECTION_MS), blob], check=True)
            cls.models[way] = (model, blob, spk)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_engine_scores_agree_with_float_model(self):
        clip = self.test_clips[0]
        for way, (model, blob, _) in self.models.items():
            with self.subTest(way):
                self.assertEqual(model.target.mixtures, {"mixtures": 2, "ubm": 3}.get(way, 1))
                if way == "ubm":      # the background is the universal one, the target adapted from it
                    self.assertEqual(model.target.means.shape, model.background.means.shape)
                    np.testing.assert_array_equal(model.target.variances, model.background.variances)
                frames, scores, _ = engine_io.scan(BUILD, [("model", blob)], clip.wav)
                ends, float_scores = model.frame_scores(clip.feats)
                engine = dict(zip(frames.tolist(), scores[:, 0].tolist()))
                diff = np.array([engine[f] - s for f, s in zip(ends.tolist(), float_scores) if f in engine])
                self.assertGreater(len(diff), 1000)
                self.assertLessEqual(np.abs(diff).max(), TOLERANCE,
                                     f"mean {diff.mean():.4f}, largest {np.abs(diff).max():.4f} nats/frame")

    def test_trainer_scores_the_frames_the_engine_scores(self):
        # Over a quiet room the engine leaves the frames below the trigger level
        # unscored; the trainer's scores (calibration, evaluation) must leave out the same.
        model, blob, _ = self.models["single"]
        frames, engine, _ = engine_io.scan(BUILD, [("model", blob)], self.quiet_clip.wav)
        trainer_frames, trainer = train.clip_scores(model, [self.quiet_clip], {})[0]
        engine = dict(zip(frames.tolist(), engine[:, 0].tolist()))
        unscored_engine = [f for f in trainer_frames.tolist() if engine[f] == detect.NO_SCORE]
        unscored_trainer = trainer_frames[trainer == detect.NO_SCORE].tolist()
        self.assertGreater(len(unscored_engine), 100)          # the clip does have quiet stretches
        self.assertLess(len(unscored_engine), len(trainer_frames) - 100)
        self.assertEqual(unscored_trainer, unscored_engine)

    def test_held_out_clips_f1_is_one(self):
        for way, (_, _, spk) in self.models.items():
            with self.subTest(way):
                tp = fa = miss = 0
                for clip in self.test_clips:
                    _, _, events = engine_io.scan(BUILD, [("spk", spk)], clip.wav, sensitivity=50)
                    a, b, c = detect.match(clip.annotations([SIGNAL]), engine_io.detection_starts(events, 0))
                    tp, fa, miss = tp + a, fa + b, miss + c
                self.assertEqual(detect.prf(tp, fa, miss)[2], 1.0, f"tp {tp} false alarms {fa} missed {miss}")
                self.assertEqual(tp, 14)

    def test_evaluation_tool_reports_f1_one(self):
        # The evaluation tool behind the soundpack tables and figures, on the same
        # held-out clips plus the clip of noise alone. False alarms per hour are taken
        # over the clip without the signal, or with --false-alarms all over every clip.
        d = self.tmp.name
        ann = os.path.join(d, "held_out.csv")
        clips = self.test_clips + [self.neg_clip]
        train.write_annotations(ann, clips)
        hours = {"negatives": len(self.neg_clip.feats) * 0.016 / 3600,
                 "all": sum(len(c.feats) for c in clips) * 0.016 / 3600}
        spk = self.models["single"][2]
        for mode, h in hours.items():
            with self.subTest(mode):
                table, png = os.path.join(d, f"eval_{mode}.md"), os.path.join(d, f"eval_{mode}.png")
                r = subprocess.run([sys.executable, os.path.join(os.environ["TRAIN_DIR"], "evaluate.py"),
                                    "--build", BUILD, "--annotations", ann, "--spk", spk,
                                    "--sources", os.path.join(d, "single"), "--classes", f"Synthetic_Tone={SIGNAL}",
                                    "--min-detection", str(MIN_DETECTION_MS), "--false-alarms", mode,
                                    "--table", table, "--png", png],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                self.assertEqual(r.returncode, 0, r.stdout)
                rows = [[c.strip() for c in line.strip("|\n").split("|")]
                        for line in open(table) if line.startswith("| Synthetic_Tone")]
                self.assertEqual(len(rows), 2, r.stdout)
                # events, TP, FA, missed, precision, recall, F1, false alarms per hour (hours)
                self.assertEqual(rows[0][2:9], ["14", "14", "0", "0", "1.000", "1.000", "1.000"])
                self.assertEqual(rows[0][9], f"0.0 ({h:.2f} h)")
                # operating points: F1 1 somewhere, and no false alarm even at 50
                self.assertTrue(rows[1][1].startswith("1.000 ("), rows[1][1])
                self.assertGreaterEqual(int(rows[1][2]), 50)
                self.assertGreater(os.path.getsize(png), 0)

    def test_nothing_on_noise(self):
        for way, (_, _, spk) in self.models.items():
            with self.subTest(way):
                _, _, events = engine_io.scan(BUILD, [("spk", spk)], self.neg_clip.wav, sensitivity=50)
                self.assertEqual([e for e in events if e[2] == 0], [])


if __name__ == "__main__":
    unittest.main()
