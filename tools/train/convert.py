#!/usr/bin/python3
"""Converts training recordings to 16 kHz mono 16-bit WAV files.

    convert.py SOURCE OUT.wav           one file
    convert.py --manifest MANIFEST CACHE
        every file the manifest lists that is not converted yet, from CACHE/x/<package>
        to CACHE/wav/<class>/<wav_name>

SOURCE is a file sox reads, a WavPack file (.wv, decoded by wvunpack first), a
sound lump inside a Doom WAD archive, named WADFILE:LUMP (for example
freedoom2.wad:DSPISTOL), or a sound of an OpenTTD sound catalogue, named
CATFILE:NN by its two-digit index (for example opensfx.cat:35), or a member of a
zip archive (.zip, .pk3), named ARCHIVE:MEMBER with the member's path inside it
(for example 0snd.pk3:sound/misc/breakglass01.ogg).
"""
import csv
import os
import struct
import subprocess
import sys
import tempfile
import wave
import zipfile

# A WAD sound lump: u16 format (3), u16 sample rate, u32 sample count, then that many
# unsigned 8-bit samples, of which the first and the last 16 are padding.
LUMP_HEADER = struct.Struct("<HHI")
LUMP_PAD = 16

# An OpenTTD sound catalogue (.cat): a table of (u32 offset, u32 size) pairs, the
# first offset giving the table's length; bit 31 of an offset flags the newer
# format and is not part of it. At each offset: u8 name length, the name (a
# description with its credits), then `size` bytes of a complete RIFF WAVE file.
CAT_ENTRY = struct.Struct("<II")
CAT_OFFSET_MASK = 0x7FFFFFFF


def wad_lumps(wad):
    """{name: bytes} of every lump of a WAD file (IWAD or PWAD)."""
    with open(wad, "rb") as fh:
        data = fh.read()
    ident, count, offset = struct.unpack_from("<4sii", data, 0)
    if ident not in (b"IWAD", b"PWAD") or count < 0 or offset < 12 or offset + 16 * count > len(data):
        raise ValueError(f"{wad}: not a WAD file")
    out = {}
    for i in range(count):
        pos, size, name = struct.unpack_from("<ii8s", data, offset + 16 * i)
        if 0 <= pos and 0 <= size and pos + size <= len(data):
            out.setdefault(name.rstrip(b"\0").decode("ascii", "replace"), data[pos:pos + size])
    return out


def sound_lump(lump):
    """(rate, unsigned 8-bit samples without the padding) of a WAD sound lump."""
    if len(lump) < LUMP_HEADER.size:
        raise ValueError("sound lump too short")
    fmt, rate, count = LUMP_HEADER.unpack_from(lump, 0)
    if fmt != 3 or rate == 0 or count > len(lump) - LUMP_HEADER.size or count <= 2 * LUMP_PAD:
        raise ValueError("not a sound lump")
    body = lump[LUMP_HEADER.size:LUMP_HEADER.size + count]
    return rate, body[LUMP_PAD:-LUMP_PAD]


def cat_sounds(cat):
    """{'NN': (description, WAV bytes)} of every sound of an OpenTTD catalogue."""
    with open(cat, "rb") as fh:
        data = fh.read()
    if len(data) < CAT_ENTRY.size:
        raise ValueError(f"{cat}: not a sound catalogue")
    table = CAT_ENTRY.unpack_from(data, 0)[0] & CAT_OFFSET_MASK
    if table == 0 or table % CAT_ENTRY.size or table > len(data):
        raise ValueError(f"{cat}: not a sound catalogue")
    out = {}
    for i in range(table // CAT_ENTRY.size):
        offset, size = CAT_ENTRY.unpack_from(data, CAT_ENTRY.size * i)
        offset &= CAT_OFFSET_MASK
        if offset >= len(data) or offset + 1 + data[offset] + size > len(data):
            raise ValueError(f"{cat}: sound {i} lies beyond the file")
        name_end = offset + 1 + data[offset]      # u8 length, then the name
        name = data[offset + 1:name_end].rstrip(b"\0").decode("utf-8", "replace")
        out[f"{i:02d}"] = (name, data[name_end:name_end + size])
    return out


ZIP_SUFFIXES = (".zip", ".pk3")


def zip_member(archive, member):
    """Bytes of one file inside a zip archive (a Quake-style .pk3 is a zip)."""
    try:
        with zipfile.ZipFile(archive) as z:
            return z.read(member)
    except zipfile.BadZipFile as e:
        raise ValueError(f"{archive}: not a zip archive ({e})") from e


def archive_members(archive):
    """Names of the sounds inside a WAD, an OpenTTD catalogue or a zip archive (its
    files' paths; directories left out)."""
    if archive.lower().endswith(".cat"):
        return list(cat_sounds(archive))
    if archive.lower().endswith(ZIP_SUFFIXES):
        try:
            with zipfile.ZipFile(archive) as z:
                return [i.filename for i in z.infolist() if not i.is_dir()]
        except zipfile.BadZipFile as e:
            raise ValueError(f"{archive}: not a zip archive ({e})") from e
    return list(wad_lumps(archive))


def split_member_path(path):
    """'dir/x.wad:NAME', 'dir/x.cat:NN' or 'dir/x.pk3:a/b.ogg' -> (archive, member);
    other paths -> (path, None)."""
    low = path.lower()
    for suffix in ZIP_SUFFIXES:     # a zip member has a path of its own: the first archive
        at = low.find(suffix + ":")
        if at >= 0:
            return path[:at + len(suffix)], path[at + len(suffix) + 1:]
    head, sep, name = path.rpartition(":")
    if sep and head.lower().endswith((".wad", ".cat")):
        return head, name
    return path, None


def wav_name(package, path):
    """File name of a converted recording: package, '__', the path without its
    extension and with '/' as '_' (a WAD lump: the WAD's path, '_', the lump name;
    a zip member: the archive's path, '_', the member's path without its extension)."""
    archive, member = split_member_path(path)
    if member is not None and archive.lower().endswith(ZIP_SUFFIXES):
        member = os.path.splitext(member)[0]
    stem = os.path.splitext(archive)[0] + ("_" + member if member is not None else "")
    return package + "__" + stem.replace("/", "_") + ".wav"


def convert(source, out):
    archive, member = split_member_path(source)
    with tempfile.TemporaryDirectory() as tmp:
        src = source
        if member is not None and archive.lower().endswith(ZIP_SUFFIXES):
            # sox tells the format by the member's own extension
            src = os.path.join(tmp, "member" + os.path.splitext(member)[1])
            with open(src, "wb") as fh:
                fh.write(zip_member(archive, member))
        elif member is not None and archive.lower().endswith(".cat"):
            src = os.path.join(tmp, "sound.wav")
            with open(src, "wb") as fh:
                fh.write(cat_sounds(archive)[member][1])
        elif member is not None:
            rate, pcm = sound_lump(wad_lumps(archive)[member])
            src = os.path.join(tmp, "lump.wav")
            with wave.open(src, "wb") as w:
                w.setnchannels(1)
                w.setsampwidth(1)          # WAV's 8-bit samples are unsigned, as the lump's
                w.setframerate(rate)
                w.writeframes(pcm)
        elif source.lower().endswith(".wv"):
            src = os.path.join(tmp, "unpacked.wav")
            subprocess.run(["wvunpack", "-q", "-y", source, "-o", src], check=True)
        # -R: sox seeds its dither from a fixed number, so that a conversion gives the
        # same samples on every machine and every run (retraining is reproducible)
        subprocess.run(["sox", "-V1", "-R", src, "-r", "16000", "-c", "1", "-b", "16", out], check=True)


def convert_manifest(manifest, cache):
    with open(manifest) as fh:
        rows = list(csv.DictReader(fh))
    done = 0
    for n, row in enumerate(rows, 1):
        out = os.path.join(cache, "wav", row["class"], wav_name(row["package"], row["path"]))
        if not os.path.exists(out):
            os.makedirs(os.path.dirname(out), exist_ok=True)
            part = out[:-len(".wav")] + ".part.wav"      # sox takes the format from the name
            convert(os.path.join(cache, "x", row["package"], row["path"]), part)
            os.replace(part, out)
            done += 1
        if n % 50 == 0:
            print(f"fetch: {n} of {len(rows)} files ready", file=sys.stderr)
    return done


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--manifest":
        convert_manifest(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3 and not sys.argv[1].startswith("-"):
        convert(sys.argv[1], sys.argv[2])
    else:
        sys.exit(__doc__)
