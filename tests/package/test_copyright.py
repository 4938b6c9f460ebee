#!/usr/bin/python3
"""The package's copyright file, written by packaging/make_copyright.py.

The licences each soundpack's paragraph names are recounted here from the manifest
by a reading of its own (every recording of the soundpack's classes and of the
negatives in the training and validation splits), so that a generator that drops a
recording, a class or a split is caught; a hand-made manifest pins the format.
"""
import csv
import os
import re
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "packaging"))
import make_copyright  # noqa: E402

MANIFEST = os.path.join(SOURCE, "data", "manifest.csv")
FIELDS = ["class", "package", "version", "path", "licence", "onset", "offset", "author", "origin",
          "loop", "split", "kind"]


def paragraphs(text):
    """[{field: value}] of a DEP-5 file; continuation lines joined with newlines."""
    out = []
    for block in re.split(r"\n\s*\n", text.strip()):
        fields, key = {}, None
        for line in block.splitlines():
            if line.startswith(" "):
                fields[key] += "\n" + line[1:]
            else:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
        out.append(fields)
    return out


def generate(rows):
    with tempfile.TemporaryDirectory() as d:
        manifest, out = os.path.join(d, "m.csv"), os.path.join(d, "copyright")
        with open(manifest, "w", newline="") as fh:
            w = csv.DictWriter(fh, FIELDS)
            w.writeheader()
            for r in rows:
                w.writerow({k: r.get(k, "") for k in FIELDS})
        subprocess.run([sys.executable, os.path.join(SOURCE, "packaging", "make_copyright.py"), manifest, out],
                       check=True)
        with open(out) as fh:
            return fh.read()


def row(cls, licence, split="train", package="pkg", version="1"):
    return {"class": cls, "licence": licence, "split": split, "package": package, "version": version,
            "path": f"{cls}/{licence}/{split}.wav"}


class HandMadeManifest(unittest.TestCase):
    def setUp(self):
        self.text = generate([
            row("gunshot", "GPL-2+", package="shots"),
            row("gunshot", "CC-BY-4.0", split="test", package="held-out"),  # measures, never trains
            row("plate_glass", "CC-BY-SA-3.0", split="val", package="glass"),
            row("negative", "CC0", package="quiet"),
            row("negative", "CC-BY+CC0-1.0", package="mixed"),
            row("aggression", "own-synthesis", package="speech-synth"),
        ])
        self.paras = paragraphs(self.text)
        self.files = {p["Files"]: p for p in self.paras if "Files" in p}

    def licences(self, soundpack):
        return set(self.files[f"usr/share/sonivale/soundpacks/{soundpack}.spk"]["License"].split(" and "))

    def test_sources_are_apache_first(self):
        self.assertTrue(self.paras[0]["Format"].startswith("https://www.debian.org/doc/packaging-manuals/"))
        first = next(p for p in self.paras if "Files" in p)
        self.assertEqual((first["Files"], first["License"]), ("*", "Apache-2.0"))

    def test_each_soundpack_names_its_classes_and_the_negatives(self):
        cases = {
            "gunshot": {"Apache-2.0", "GPL-2+", "CC0-1.0", "CC-BY"},
            "glass_break": {"Apache-2.0", "CC-BY-SA-3.0", "CC0-1.0", "CC-BY"},
            "car_alarm": {"Apache-2.0", "CC0-1.0", "CC-BY"},
            "aggression": {"Apache-2.0", "CC0-1.0", "CC-BY"},
        }
        for soundpack, want in cases.items():
            with self.subTest(soundpack):
                self.assertEqual(self.licences(soundpack), want)

    def test_copyleft_terms_are_said_to_bind(self):
        gun = self.files["usr/share/sonivale/soundpacks/gunshot.spk"]
        self.assertIn("GPL-2+", gun["Comment"].replace("\n", " "))
        self.assertIn("bind this soundpack", gun["Comment"].replace("\n", " "))
        car = self.files["usr/share/sonivale/soundpacks/car_alarm.spk"]
        self.assertNotIn("bind", car["Comment"])
        self.assertNotIn("held-out", self.text)

    def test_every_licence_has_a_paragraph(self):
        named = {n for p in self.paras if "Files" in p for n in p["License"].split(" and ")}
        standalone = {p["License"].split("\n")[0] for p in self.paras if "Files" not in p and "License" in p}
        self.assertEqual(named, standalone)


class ProductionManifest(unittest.TestCase):
    def test_every_recording_licence_reaches_its_soundpack(self):
        with open(MANIFEST, newline="") as fh:
            rows = list(csv.DictReader(fh))
        path = os.environ.get("COPYRIGHT")
        if path and os.path.exists(path):
            with open(path) as fh:
                text = fh.read()
        else:
            text = generate(rows)
        files = {p["Files"]: p for p in paragraphs(text) if "Files" in p}
        with open(os.path.join(SOURCE, "soundpacks", "production.cmake")) as fh:
            production = re.findall(r"sonivale_soundpack\(FILE (\w+)", fh.read())
        self.assertEqual(sorted(production), sorted(make_copyright.SOUNDPACK_CLASSES))
        for soundpack in production:
            with self.subTest(soundpack):
                para = files[f"usr/share/sonivale/soundpacks/{soundpack}.spk"]
                named = set(para["License"].split(" and "))
                own = set(make_copyright.SOUNDPACK_CLASSES[soundpack]) | {"negative"}
                for r in rows:
                    if r["class"] in own and r["split"] in ("train", "val"):
                        for part in re.split(r"\+(?=[A-Za-z])", r["licence"]):
                            want = {"CC0": "CC0-1.0", "own-synthesis": "Apache-2.0"}.get(part, part)
                            self.assertIn(want, named, r["path"])


if __name__ == "__main__":
    unittest.main()
