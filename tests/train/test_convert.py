"""The training-data converter's readers: Doom WAD sound lumps (directory, header,
padding), OpenTTD sound catalogues, and the names of converted files."""
import io
import os
import struct
import sys
import tempfile
import unittest
import wave

sys.path.insert(0, os.environ["TRAIN_DIR"])

import convert  # noqa: E402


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

    def test_members_convert_to_16k_mono(self):
        for source, seconds in ((self.cat + ":01", 0.5), (self.wad + ":DSBANG", 0.8)):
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
        ]
        for package, path, name in cases:
            with self.subTest(path):
                self.assertEqual(convert.wav_name(package, path), name)


if __name__ == "__main__":
    unittest.main()
