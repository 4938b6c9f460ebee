"""The training-data converter's readers: Doom WAD sound lumps (directory, header,
padding), OpenTTD sound catalogues, zip archives (.pk3), and the names of converted
files; the per-file licences of the manifest builder (Debian copyright files and the
mod-sounds sources.md table)."""
import io
import os
import struct
import sys
import tempfile
import unittest
import wave
import zipfile

sys.path.insert(0, os.environ["TRAIN_DIR"])

import convert  # noqa: E402
import csv  # noqa: E402
import subprocess  # noqa: E402
import licences  # noqa: E402


def wad(path, lumps):
    """A PWAD holding `lumps` ([(name, bytes)]), directory after the data."""
    body = b"".join(data for _, data in lumps)
    offset = 12
    entries = b""
    for name, data in lumps:
        entries += struct.pack("<ii8s", offset, len(data), name.encode())
        offset += len(data)
    with open(path, "wb") as fh:
        fh.write(struct.pack("<4sii", b"PWAD", len(lumps), 12 + len(body)) + body + entries)


def sound(rate, samples):
    """A sound lump: header, 16 padding bytes, the samples, 16 padding bytes."""
    pad = bytes([128]) * 16
    return struct.pack("<HHI", 3, rate, len(samples) + 32) + pad + bytes(samples) + pad


def wav_bytes(rate, seconds):
    """A complete 16-bit mono RIFF WAVE file of a quiet ramp."""
    buf = io.BytesIO()
    with wave.open(buf, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(struct.pack(f"<{int(rate * seconds)}h", *(i % 300 for i in range(int(rate * seconds)))))
    return buf.getvalue()


def catalogue(path, sounds, flag=0x80000000):
    """An OpenTTD catalogue of `sounds` ([(description, WAV bytes)]): the offset table
    (bit 31 set, as the newer format writes it), then per sound its name and its file."""
    table = 8 * len(sounds)
    body, entries = b"", b""
    for name, data in sounds:
        entries += struct.pack("<II", (table + len(body)) | flag, len(data))
        raw = name.encode() + b"\0"
        body += bytes([len(raw)]) + raw + data
    with open(path, "wb") as fh:
        fh.write(entries + body)


class Archives(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.cat = os.path.join(self.tmp.name, "s.cat")
        self.sounds = [("Beep. By someone. CC0.", wav_bytes(44100, 0.25)), ("Horn", wav_bytes(22050, 0.5))]
        catalogue(self.cat, self.sounds)
        self.wad = os.path.join(self.tmp.name, "t.wad")
        ramp = list(range(0, 256, 2)) * 50          # 6400 samples at 8000 Hz: 0.8 s
        wad(self.wad, [("MAP01", b"x" * 10), ("DSBANG", sound(8000, ramp)), ("DSBAD", b"\3\0")])

    def test_sounds_by_index(self):
        got = convert.cat_sounds(self.cat)
        self.assertEqual(sorted(got), ["00", "01"])
        self.assertEqual(got["00"], self.sounds[0])
        self.assertEqual(got["01"], self.sounds[1])
        self.assertEqual(sorted(convert.archive_members(self.cat)), ["00", "01"])
        plain = os.path.join(self.tmp.name, "old.cat")        # the older format: no flag bit
        catalogue(plain, self.sounds, flag=0)
        self.assertEqual(convert.cat_sounds(plain), got)

    def test_zip_members(self):
        pk3 = os.path.join(self.tmp.name, "0snd.pk3")
        with zipfile.ZipFile(pk3, "w") as z:
            z.writestr("sound/", b"")
            z.writestr("sound/misc/break01.wav", wav_bytes(22050, 0.3))
            z.writestr("sound/misc/note.txt", b"not a sound")
        self.assertEqual(sorted(convert.archive_members(pk3)), ["sound/misc/break01.wav", "sound/misc/note.txt"])
        self.assertEqual(convert.zip_member(pk3, "sound/misc/break01.wav"), wav_bytes(22050, 0.3))
        self.assertRaises(KeyError, convert.zip_member, pk3, "sound/misc/missing.wav")
        bad = os.path.join(self.tmp.name, "bad.pk3")
        with open(bad, "wb") as fh:
            fh.write(b"PK\3\4 truncated")
        self.assertRaises(ValueError, convert.archive_members, bad)
        self.assertRaises(ValueError, convert.zip_member, bad, "x.wav")

    def test_members_convert_to_16k_mono(self):
        pk3 = os.path.join(self.tmp.name, "s.pk3")
        with zipfile.ZipFile(pk3, "w") as z:
            z.writestr("sound/a.wav", wav_bytes(22050, 0.3))
        for source, seconds in ((self.cat + ":01", 0.5), (self.wad + ":DSBANG", 0.8), (pk3 + ":sound/a.wav", 0.3)):
            with self.subTest(source):
                out = os.path.join(self.tmp.name, "o.wav")
                convert.convert(source, out)
                with wave.open(out) as w:
                    self.assertEqual((w.getframerate(), w.getnchannels(), w.getsampwidth()), (16000, 1, 2))
                    self.assertAlmostEqual(w.getnframes() / 16000, seconds, delta=0.01)

    def test_bad_catalogues(self):
        good = open(self.cat, "rb").read()
        cases = {
            "empty": b"",
            "table not in whole entries": struct.pack("<II", 0x80000000 | 12, 4) + bytes(8),
            "table beyond the file": struct.pack("<II", 0x80000000 | 800, 4),
            "sound beyond the file": good[:-10],
        }
        for what, data in cases.items():
            with self.subTest(what):
                bad = os.path.join(self.tmp.name, "bad.cat")
                with open(bad, "wb") as fh:
                    fh.write(data)
                self.assertRaises(ValueError, convert.cat_sounds, bad)


    def test_sound_lump_without_padding(self):
        rate, pcm = convert.sound_lump(convert.wad_lumps(self.wad)["DSBANG"])
        self.assertEqual(rate, 8000)
        self.assertEqual(len(pcm), 6400)
        self.assertEqual(pcm[:3], bytes([0, 2, 4]))

    def test_bad_lumps(self):
        cases = {
            "short lump": lambda: convert.sound_lump(b"\3\0"),
            "not a sound": lambda: convert.sound_lump(struct.pack("<HHI", 1, 8000, 40) + bytes(40)),
            "count beyond lump": lambda: convert.sound_lump(struct.pack("<HHI", 3, 8000, 999) + bytes(40)),
        }
        for what, call in cases.items():
            with self.subTest(what):
                self.assertRaises(ValueError, call)
        bad = os.path.join(self.tmp.name, "bad.wad")
        with open(bad, "wb") as fh:
            fh.write(struct.pack("<4sii", b"PWAD", 5, 4000))   # directory beyond the file
        self.assertRaises(ValueError, convert.wad_lumps, bad)

    def test_names(self):
        cases = [
            ("p", "usr/share/x/a.ogg", "p__usr_share_x_a.wav"),
            ("p", "usr/share/doom/f2.wad:DSPISTOL", "p__usr_share_doom_f2_DSPISTOL.wav"),
            ("p", "usr/share/openttd/opensfx.cat:07", "p__usr_share_openttd_opensfx_07.wav"),
            ("p", "a:b/c.wav", "p__a:b_c.wav"),            # a colon elsewhere is part of the path
            ("p", "usr/base/0snd.pk3:sound/misc/glass01.ogg", "p__usr_base_0snd_sound_misc_glass01.wav"),
            ("p", "x/m.zip:a.b/c.flac", "p__x_m_a.b_c.wav"),
        ]
        for package, path, name in cases:
            with self.subTest(path):
                self.assertEqual(convert.wav_name(package, path), name)


SOURCES_MD = """\
#### General Sounds:

| Filename (sounds_) / Source       | Author                       | License      | Notes                    |
| --------------------------------- | ---------------------------- | ------------ | ------------------------ |
| [ar_burst_0[1-2]][ar_fire]        | Wyatt Dilley (dwightsabeast) | CC BY 3.0    |                          |
| [ar_burst_03][]                   | qubodup                      | CC0          |                          |
| [bird*][bird]                     | Jc Guan                      | CC0          | loopable                 |
| [loon_[02-03]][loon_02]           | Jonathon Jongsma             | CC BY-SA 3.0 |                          |
| [toucan][]                        | Niels Krabbe                 | CC BY-SA 4.0 |                          |
| [hyena_01][]                      | [↓](#authors)                | CC BY 2.0    |                          |
| [gorilla_snarl*][gorilla]         | [↓](#authors)                | CC0          |                          |
| [dog_nc][]                        | someone                      | CC BY-NC 3.0 |                          |
| [cat_nd][]                        | someone                      | CC BY-ND 4.0 |                          |
| [robot_01][]                      | AntumDeluge                  | OGA BY 3.0   |                          |
| [mystery][]                       | somebody                     |              |                          |
| [anon][]                          |                              | CC BY 3.0    |                          |
| [twice*][twice]                   | one                          | CC0          |                          |
| [twice_01][twice]                 | other                        | CC BY-NC 3.0 |                          |

<a name="authors">**Authors Continued:**</a>

- Anton Baotic & Florian Sicks:
\t- **gorilla_snarl**
- **hyena:** Mathevon N & Koralek A

[ar_fire]: https://freesound.org/s/553848/
[ar_burst_03]: https://freesound.org/s/482120/
"""


class Licences(unittest.TestCase):
    def test_mod_sounds_table(self):
        table = licences.mod_sounds_table(SOURCES_MD)
        cases = [
            ("sounds_ar_burst_02", ("CC-BY-3.0", "Wyatt Dilley (dwightsabeast)", "https://freesound.org/s/553848/", False)),
            ("sounds_ar_burst_03", ("CC0", "qubodup", "https://freesound.org/s/482120/", False)),
            ("sounds_bird_02", ("CC0", "Jc Guan", "", True)),
            ("sounds_loon_03", ("CC-BY-SA-3.0", "Jonathon Jongsma", "", False)),
            ("sounds_toucan_02", ("CC-BY-SA-4.0", "Niels Krabbe", "", False)),      # a numbered variant
            ("sounds_hyena_01", ("CC-BY-2.0", "Mathevon N & Koralek A", "", False)),
            ("sounds_gorilla_snarl_04", ("CC0", "Anton Baotic & Florian Sicks", "", False)),
            ("sounds_twice_02", ("CC0", "one", "", False)),
        ]
        for name, want in cases:
            with self.subTest(name):
                self.assertEqual(licences.mod_sounds_licence(table, name), want)
        refused = ["sounds_dog_nc", "sounds_cat_nd", "sounds_robot_01", "sounds_mystery",
                   "sounds_anon",                # CC BY without an author to credit
                   "sounds_twice_01",            # two rows, two licences: the exact one, NC
                   "sounds_loon_04",             # outside the row's range
                   "sounds_unlisted"]
        for name in refused:
            with self.subTest(name):
                self.assertRaises(ValueError, licences.mod_sounds_licence, table, name)

    def test_debian_copyright(self):
        text = """Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/

Files: *
Copyright: 2002, The Team
License: GPL-2+

Files:
 base/sound/misc/glass*.ogg
 base/sound/misc/door.ogg
Copyright:
 Some One
 Other One
License: CC-BY-SA-3.0
 The licence text.

Files: base/sound/soldiers/*
Copyright: OpenArena; Somebody
License: GPL-2

Files: base/sound/music/*
Copyright: A Composer
License: CC-BY-NC-3.0
"""
        paragraphs = licences.dep5_files(text)
        cases = [
            ("base/sound/misc/glass01.ogg", ("CC-BY-SA-3.0", "Some One; Other One"), True, None),
            ("base/sound/misc/knock.ogg", ("GPL-2+", "2002, The Team"), True, None),
            ("base/sound/soldiers/scream.ogg", ("GPL-2", "OpenArena; Somebody"), True, "openarena"),
            ("base/sound/music/a.ogg", ("CC-BY-NC-3.0", "A Composer"), False, None),
        ]
        for path, want, free, held in cases:
            with self.subTest(path):
                got = licences.dep5_licence(paragraphs, path)
                self.assertEqual(got, want)
                self.assertEqual(licences.accept_debian(got[0]), free)
                self.assertEqual(licences.reserved_origin(got[1]), held)
        for name in ("CC0", "public-domain", "BSD-3-clause", "CC-BY-3.0", "LGPL-2.1"):
            self.assertTrue(licences.accept_debian(name), name)
        for name in (None, "", "CC-BY-ND-4.0", "proprietary", "non-free"):
            self.assertFalse(licences.accept_debian(name), name)


def tone_wav(path, seconds, freq, rate=22050):
    """A 16-bit mono WAV of a tone between two quiet quarter seconds."""
    n, lead = int(rate * seconds), rate // 4
    samples = [0] * lead + [int(8000 * ((i * freq * 2 // rate) % 2 * 2 - 1)) for i in range(n)] + [0] * lead
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(struct.pack(f"<{len(samples)}h", *samples))


class Manifest(unittest.TestCase):
    """The manifest builder on a small mod-sounds folder: classes by the first matching
    source row, per-file licences and authors, refused licences, duplicates, kinds
    and splits."""

    def test_mod_sounds(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        root = os.path.join(tmp.name, "x", "mod-sounds")
        os.makedirs(os.path.join(root, "sounds"))
        with open(os.path.join(root, "ORIGIN.md"), "w") as fh:
            fh.write("Copied at commit a002ea8e3b254081101ebe5372bdfe4e473dce48 (2022-09-09).\n")
        with open(os.path.join(root, "sources.md"), "w") as fh:
            fh.write(SOURCES_MD)
        files = {"ar_burst_01": (0.5, 300), "ar_burst_02": (0.5, 300),     # the same audio twice
                 "ar_burst_03": (0.6, 500), "bird_01": (21.0, 900), "bird_02": (0.4, 700),
                 "dog_nc": (0.5, 200), "loon_02": (0.5, 1100)}
        for name, (seconds, freq) in files.items():
            tone_wav(os.path.join(root, "sounds", f"sounds_{name}.wav"), seconds, freq)
        sources = os.path.join(tmp.name, "sources.csv")
        with open(sources, "w") as fh:
            fh.write("class,package,glob,licence,split\n"
                     "gunshot,mod-sounds,sounds/sounds_ar_*.wav,per-file,\n"
                     "omit,mod-sounds,sounds/sounds_loon_*.wav,per-file,\n"
                     "negative,mod-sounds,sounds/sounds_bird_02.wav,per-file,val\n"
                     "negative,mod-sounds,sounds/*.wav,per-file,\n")
        out = os.path.join(tmp.name, "manifest.csv")
        r = subprocess.run([sys.executable, os.path.join(os.environ["TRAIN_DIR"], "manifest.py"),
                            tmp.name, sources, out], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out) as fh:
            rows = {os.path.basename(row["path"]): row for row in csv.DictReader(fh)}
        self.assertEqual(sorted(rows), ["sounds_ar_burst_01.wav", "sounds_ar_burst_03.wav",
                                        "sounds_bird_01.wav", "sounds_bird_02.wav"])
        self.assertIn("sounds_ar_burst_02.wav left out: the same audio as", r.stderr)
        self.assertIn("sounds_dog_nc.wav left out", r.stderr)
        got = {name: (row["class"], row["licence"], row["author"], row["kind"], row["loop"])
               for name, row in rows.items()}
        self.assertEqual(got, {
            "sounds_ar_burst_01.wav": ("gunshot", "CC-BY-3.0", "Wyatt Dilley (dwightsabeast)", "short", ""),
            "sounds_ar_burst_03.wav": ("gunshot", "CC0", "qubodup", "short", ""),
            "sounds_bird_01.wav": ("negative", "CC0", "Jc Guan", "long", "yes"),
            "sounds_bird_02.wav": ("negative", "CC0", "Jc Guan", "short", "yes"),
        })
        self.assertEqual(rows["sounds_bird_02.wav"]["split"], "val")
        self.assertEqual(rows["sounds_ar_burst_01.wav"]["origin"], "https://freesound.org/s/553848/")
        self.assertEqual(rows["sounds_ar_burst_01.wav"]["version"], "git-a002ea8e3b25")
        for row in rows.values():
            self.assertIn(row["split"], ("train", "val", "test"))
            self.assertAlmostEqual(float(row["onset"]), 0.25, delta=0.011)


class Collections(unittest.TestCase):
    """A collection described by a SOURCES.tsv: licences accepted part by part, the
    file's own class against the source row's, Freesound IDs shared with another
    package, and the sources that tie cuts and authors together."""

    def test_licences(self):
        cases = [("CC0-1.0", "CC0-1.0"), ("CC-BY", "CC-BY"), ("CC-BY-3.0", "CC-BY-3.0"),
                 ("CC-BY-SA-4.0", "CC-BY-SA-4.0"), ("CC-BY + CC0-1.0 (mix)", "CC-BY+CC0-1.0"),
                 ("CC0-1.0 + CC-BY-4.0", "CC0-1.0+CC-BY-4.0"), ("public-domain", "public-domain"),
                 ("ODbL-1.0", "ODbL-1.0")]
        for cell, want in cases:
            with self.subTest(cell):
                self.assertEqual(licences.collection_licence(cell), want)
        for cell in ("CC-BY-NC-4.0", "CC-BY-NC-SA-3.0", "CC-BY-ND-4.0", "CC-Sampling+-1.0", "Sampling+",
                     "CC0-1.0 + CC-BY-NC-3.0", "", "GPL-2+", "proprietary"):
            with self.subTest(cell):
                with self.assertRaises(ValueError):
                    licences.collection_licence(cell)

    def test_freesound_ids(self):
        cases = [("https://freesound.org/s/553848/", ["553848"]),
                 ("https://freesound.org/people/InspectorJ/sounds/344266/", ["344266"]),
                 ("84708 536777", ["84708", "536777"]), ("", []),
                 ("Fris0uman/CDDA-Soundpacks@88586bb:sound/x.ogg", [])]
        for text, want in cases:
            with self.subTest(text):
                self.assertEqual(licences.freesound_ids(text), want)

    def test_sources(self):
        import manifest  # noqa: E402
        row = lambda pkg, author="", origin="", fid="": {"package": pkg, "author": author, "origin": origin,
                                                         "freesound_id": fid}
        rows = [row("cdda", "tim.kahn", fid="631835"),                 # 0: two cuts of one recording
                row("cdda", "tim.kahn", fid="631835"),                 # 1
                row("mods", "Tim Kahn (tim.kahn)", "https://freesound.org/s/1/", "1"),   # 2: the same user
                row("cdda", "cmusounddesign", fid="84708"),            # 3
                row("cdda", "cmusounddesign & egomassive", fid="84708 536777"),   # 4: a mix of two
                row("cdda", "egomassive", fid="536777"),               # 5
                row("cdda", "DoctorBoomstick"),                        # 6: own recordings, no Freesound
                row("cdda", "DoctorBoomstick"),                        # 7
                row("kenney", "DoctorBoomstick"),                      # 8: a namesake in another package
                row("freeciv-data"), row("freeciv-data"),              # 9, 10: one package, no credits
                row("etw-data")]                                       # 11
        manifest.assign_sources(rows)
        src = [r["source"] for r in rows]
        groups = [{0, 1, 2}, {3, 4, 5}, {6, 7}, {8}, {9, 10}, {11}]
        for g in groups:
            self.assertEqual(len({src[i] for i in g}), 1, g)
        self.assertEqual(len({src[min(g)] for g in groups}), len(groups))

    def test_manifest(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        cache = tmp.name
        root = os.path.join(cache, "x", "cdda-cc-sounds")
        os.makedirs(os.path.join(root, "audio"))
        with open(os.path.join(root, "ORIGIN.md"), "w") as fh:
            fh.write("Source: repository, commit `88586bb600eae4b053a8928bddbd5371d0b1ecc6` (2025-12-31).\n")
        files = [("shot_a", "gunshot", "CC-BY-4.0", "alice", "", 0.5, 300),
                 ("shot_b", "gunshot", "CC-BY-4.0", "alice", "", 0.5, 350),
                 ("shot_nc", "gunshot", "CC-BY-NC-4.0", "bob", "11", 0.5, 400),
                 ("shot_dup", "gunshot", "CC0-1.0", "carol", "553848", 0.5, 450),
                 ("knock", "negative:impact", "CC0-1.0", "dan", "22", 0.5, 500),
                 ("glassknock", "negative:glass_hit_no_break", "CC0-1.0", "eve", "33", 0.5, 550),
                 ("hidden", "negative:door", "CC0-1.0", "Wesnoth team", "", 0.5, 600)]
        lines = ["file\tclass\tlicence\tauthor\torigin\tfreesound_id\tnotes"]
        for name, cls, lic, author, fid, seconds, freq in files:
            tone_wav(os.path.join(root, "audio", name + ".wav"), seconds, freq)
            lines.append(f"audio/{name}.wav\t{cls}\t{lic}\t{author}\trepo@abc:{name}.ogg\t{fid}\t")
        with open(os.path.join(root, "SOURCES.tsv"), "w") as fh:
            fh.write("\n".join(lines) + "\n")
        sources = os.path.join(cache, "sources.csv")
        with open(sources, "w") as fh:
            fh.write("class,package,glob,licence,split\n"
                     "gunshot,cdda-cc-sounds,audio/shot_*.wav,per-file,\n"
                     "plate_glass,cdda-cc-sounds,audio/glass*.wav,per-file,\n"
                     "negative,cdda-cc-sounds,audio/*.wav,per-file,\n")
        out = os.path.join(cache, "manifest.csv")
        # a manifest holding another package's row with one of the Freesound IDs
        with open(out, "w") as fh:
            fh.write("class,package,version,path,licence,onset,offset,author,origin,loop,split,kind\n"
                     "gunshot,mod-sounds,git-a002ea8e3b25,sounds/x.ogg,CC0,0.00,1.00,qubodup,"
                     "https://freesound.org/s/553848/,,train,short\n")
        r = subprocess.run([sys.executable, os.path.join(os.environ["TRAIN_DIR"], "manifest.py"), cache, sources,
                            out, "--only", "cdda-cc-sounds"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out) as fh:
            rows = {os.path.basename(row["path"]): row for row in csv.DictReader(fh)}
        self.assertEqual(sorted(rows), ["knock.wav", "shot_a.wav", "shot_b.wav", "x.ogg"])
        self.assertIn("shot_nc.wav left out: licence", r.stderr)
        self.assertIn("shot_dup.wav left out: the same Freesound recording as mod-sounds", r.stderr)
        self.assertIn("glassknock.wav left out: SOURCES.tsv calls it negative:glass_hit_no_break", r.stderr)
        self.assertIn("hidden.wav left out: its copyright names wesnoth", r.stderr)
        self.assertEqual(rows["x.ogg"]["freesound_id"], "553848")      # a kept row gets its ID from its origin
        self.assertEqual(rows["x.ogg"]["split"], "train")
        got = {n: (row["class"], row["licence"], row["author"], row["freesound_id"], row["version"])
               for n, row in rows.items() if n != "x.ogg"}
        self.assertEqual(got, {"shot_a.wav": ("gunshot", "CC-BY-4.0", "alice", "", "git-88586bb600ea"),
                               "shot_b.wav": ("gunshot", "CC-BY-4.0", "alice", "", "git-88586bb600ea"),
                               "knock.wav": ("negative", "CC0-1.0", "dan", "22", "git-88586bb600ea")})
        # one author's two shots: one source, and so one split
        self.assertEqual(rows["shot_a.wav"]["source"], rows["shot_b.wav"]["source"])
        self.assertEqual(rows["shot_a.wav"]["split"], rows["shot_b.wav"]["split"])
        self.assertNotEqual(rows["shot_a.wav"]["source"], rows["knock.wav"]["source"])


class CommittedCredits(unittest.TestCase):
    """docs/credits.md is what credits.py writes from the committed manifest: a
    recording added to the manifest is credited on the page."""

    def test_page_matches_the_manifest(self):
        import credits  # noqa: E402
        repo = os.path.join(os.environ["TRAIN_DIR"], "..", "..")
        with open(os.path.join(repo, "data", "manifest.csv")) as fh:
            rows = list(csv.DictReader(fh))
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "credits.md")
            credits.write(rows, out)
            with open(out) as a, open(os.path.join(repo, "docs", "credits.md")) as b:
                self.assertEqual(a.read(), b.read(), "run tools/train/credits.py data/manifest.csv docs/credits.md")


if __name__ == "__main__":
    unittest.main()
