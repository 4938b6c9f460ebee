"""Per-file licences of third-party recordings.

Three sources are read:
  - a Debian machine-readable copyright file (debian/copyright, DEP-5): its Files
    paragraphs, the last paragraph whose patterns match a path giving that file's
    licence and copyright holders;
  - the `sources.md` of the mod-sounds collection: Markdown tables of
    `| [name pattern][link] | author | licence | notes |` under a heading naming the
    file prefix (`Filename (sounds_) / Source`), link definitions `[link]: URL`, and
    an "Authors Continued" list for the rows whose author cell points there;
  - the `SOURCES.tsv` of a collection of recordings (cdda-cc-sounds,
    kenney-foley-cc0): one tab-separated row per file with its class, licence,
    author, origin, Freesound sound IDs (space-separated, may be empty) and notes.

Only free licences are accepted (`accept_debian`, `accept_mod_sounds`,
`collection_licence`): a file under any other licence, or whose licence cannot be
told, is left out of the training data.
"""
import csv
import fnmatch
import re

# Debian licence short names accepted for training data (all free; none restricts
# commercial use or derivatives).
_DEBIAN_FREE = re.compile(
    r"^(GPL|LGPL|BSD|MIT|Expat|Zlib|ISC|Apache|Artistic|CC0|CC-BY(-SA)?|public-domain)"
    r"([-.+0-9a-zA-Z]*)$")
_DEBIAN_NOT_FREE = re.compile(r"NC|ND|non-?commercial|no-?deriv", re.IGNORECASE)

# mod-sounds licence cells accepted: CC0, CC BY and CC BY-SA (any version).
_MOD_FREE = re.compile(r"^CC0( 1\.0)?$|^CC BY(-SA)?( [1-4]\.0)?$")


def dep5_files(text):
    """[(patterns, licence, copyright)] of the Files paragraphs of a DEP-5 copyright file."""
    out = []
    for para in re.split(r"\n\s*\n", text):
        fields, key = {}, None
        for line in para.splitlines():
            if line[:1] in (" ", "\t"):
                if key is not None:
                    fields[key] += "\n" + line.strip()
                continue
            key, _, value = line.partition(":")
            key = key.strip()
            fields.setdefault(key, "")
            fields[key] = (fields[key] + "\n" + value.strip()).strip() if fields[key] else value.strip()
        if "Files" in fields and "License" in fields:
            licence = fields["License"].split("\n")[0].strip()
            holders = "; ".join(h.strip() for h in fields.get("Copyright", "").split("\n") if h.strip())
            out.append((fields["Files"].split(), licence, holders))
    return out


def dep5_licence(paragraphs, path):
    """(licence, copyright) of `path` (as the copyright file names it), or (None, None)."""
    got = (None, None)
    for patterns, licence, holders in paragraphs:
        if any(fnmatch.fnmatchcase(path, p) for p in patterns):
            got = (licence, holders)
    return got


# Projects whose recordings are kept apart for independent evaluation: a file whose
# copyright names one of them is not used, wherever it is shipped.
RESERVED_ORIGINS = ("0 a.d.", "0ad", "alien blaster", "brain party", "battle tanks", "btanks", "cube 2",
                    "sauerbraten", "enigma", "freedroid", "hedgewars", "hydrogen drumkit", "micropolis",
                    "minetest", "netpanzer", "openarena", "red eclipse", "scorched3d", "scorched 3d",
                    "sonic pi", "supertux", "triplea", "trophy", "tux paint", "warmux", "warzone",
                    "wesnoth", "asterisk")


def reserved_origin(holders):
    """The reserved project a copyright statement names, or None."""
    low = (holders or "").lower()
    return next((r for r in RESERVED_ORIGINS if r in low), None)


def accept_debian(licence):
    """Whether a Debian licence short name is free enough for training data."""
    return bool(licence) and not _DEBIAN_NOT_FREE.search(licence) and bool(_DEBIAN_FREE.match(licence))


def mod_sounds_table(text):
    """[(file glob, author, licence cell, source URL, notes)] of a mod-sounds
    sources.md; the file glob carries the table's prefix (`sounds_ar_fire*`)."""
    links = dict(re.findall(r"^\[([^\]]+)\]:\s*(\S+)", text, re.MULTILINE))
    more = _authors_continued(text)
    rows, prefix = [], None
    for line in text.splitlines():
        head = re.match(r"^\|\s*Filename \(([^)]*)\)", line)
        if head:
            prefix = head.group(1)
            continue
        if prefix is None or not line.startswith("|"):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 3 or set(cells[0]) <= set("-: "):
            continue
        m = re.match(r"^\[(.+?)\]\[([^\]]*)\](\S*)$", cells[0])
        if m:
            name, link = m.group(1) + m.group(3), m.group(2) or m.group(1)
        else:
            name, link = cells[0], None
        # the cells' square brackets are fnmatch classes ([1-2]); a range 02-03 is
        # written [02-03] and means 02 or 03
        glob = prefix + re.sub(r"\[0(\d)-0(\d)\]", r"0[\1-\2]", name)
        author = cells[1]
        if author.startswith("[") and "(#authors)" in author:
            author = _author_of(more, name)
        rows.append((glob, author, cells[2], links.get(link, ""), cells[3] if len(cells) > 3 else ""))
    return rows


def _authors_continued(text):
    """{sound name: author} of the "Authors Continued" list: `- **name:** Author`, or
    `- Author:` followed by indented `- **name**` items."""
    out, current = {}, None
    at = text.find('name="authors"')
    if at < 0:
        return out
    for line in text[at:].splitlines()[1:]:
        one = re.match(r"^- \*\*(.+?):\*\*\s*(.+)$", line)
        many = re.match(r"^- (.+?):\s*$", line)
        item = re.match(r"^\s+- \*\*(.+?)\*\*", line)
        if one:
            out[one.group(1)] = one.group(2).strip()
        elif many:
            current = many.group(1).strip()
        elif item and current:
            out[item.group(1)] = current
    return out


def _author_of(more, name):
    stem = name.rstrip("*")
    for key, author in more.items():
        if stem == key or stem.startswith(key) or key.startswith(stem.rstrip("_0123456789")):
            return author
    return ""


def mod_sounds_licence(table, file_name):
    """(licence, author, URL, loopable) of one mod-sounds file (name without
    extension) from its sources.md table, the licence written as SPDX-like
    `CC-BY-3.0`, loopable when its notes say so (a recording made to be repeated
    seamlessly: rain, wind, motors); raises ValueError when no row names it, its rows
    disagree, or its licence is not CC0, CC BY or CC BY-SA."""
    # a row naming one sound also names its numbered variants (`toucan` the files
    # toucan_01, toucan_02; `lava_cool` lava_cool.1, lava_cool.2)
    hits = [r for r in table if fnmatch.fnmatchcase(file_name, r[0])
            or (not re.search(r"[*?\[]", r[0]) and re.fullmatch(re.escape(r[0]) + r"[._]\d+", file_name))]
    exact = [r for r in hits if r[0] == file_name]
    if exact:
        hits = exact
    if not hits:
        raise ValueError(f"{file_name}: not in sources.md")
    if len({(r[1], r[2]) for r in hits}) > 1:
        raise ValueError(f"{file_name}: sources.md rows disagree ({[r[2] for r in hits]})")
    _, author, cell, url, notes = hits[0]
    if not _MOD_FREE.match(cell):
        raise ValueError(f"{file_name}: licence {cell!r} is not CC0, CC BY or CC BY-SA")
    if cell.startswith("CC BY") and not author:
        raise ValueError(f"{file_name}: {cell} without an author to credit")
    return cell.replace(" 1.0", "").replace(" ", "-"), author, url, "loopable" in notes.lower()


# One part of a collection's licence cell: CC0, CC BY or CC BY-SA (any version, or
# none given), public domain, ODbL or DbCL. Nothing NonCommercial, NoDerivatives or
# Sampling+ (those names do not match).
_COLLECTION_PART = re.compile(r"^(CC0(-1\.0)?|CC-BY(-SA)?(-[1-4]\.0)?|public-domain|ODbL(-1\.0)?|DbCL(-1\.0)?)$")


def collection_licence(cell):
    """The licence of a collection's SOURCES.tsv cell as the manifest writes it: one
    name, or several joined by `+` for a sound mixed from recordings under
    different licences (`CC-BY + CC0-1.0 (mix)` -> `CC-BY+CC0-1.0`; every part must
    be accepted). Raises ValueError for any other licence."""
    text = re.sub(r"\(mix\)", "", cell or "").strip()
    parts = [p.strip().replace(" ", "-") for p in text.split("+")]
    if not text or not all(_COLLECTION_PART.match(p) for p in parts):
        raise ValueError(f"licence {cell!r} is not CC0, CC BY, CC BY-SA, public domain, ODbL or DbCL")
    return "+".join(parts)


def collection_table(text):
    """{file path: row dict} of a collection's SOURCES.tsv (columns file, class,
    licence, author, origin, freesound_id, notes)."""
    rows = csv.DictReader(text.splitlines(), delimiter="\t")
    need = {"file", "class", "licence", "author", "origin", "freesound_id"}
    if not need <= set(rows.fieldnames or ()):
        raise ValueError(f"SOURCES.tsv: columns {sorted(need - set(rows.fieldnames or ()))} missing")
    return {r["file"]: r for r in rows}


# The collection's class column -> the manifest classes a source row may give it
# (a glass break may be either kind of glass; a class not named here is left out).
COLLECTION_CLASSES = {"gunshot": ("gunshot",), "glass": ("plate_glass", "tempered_glass"),
                      "aggression": ("aggression",)}


def collection_class_agrees(collection_class, manifest_class):
    """Whether a collection's own class for a file agrees with the class the source
    row gives it (`negative:<kind>` for a negative)."""
    if collection_class.startswith("negative"):
        return manifest_class == "negative"
    return manifest_class in COLLECTION_CLASSES.get(collection_class, ())


def freesound_ids(text):
    """The Freesound sound IDs a cell or an origin URL names, as a list of strings
    (`freesound.org/s/553848/`, `freesound.org/people/x/sounds/553848/`, or bare
    space-separated numbers)."""
    text = text or ""
    found = re.findall(r"freesound\.org/(?:s|people/[^/\s]+/sounds)/(\d+)", text)
    if found:
        return found
    return re.findall(r"\b\d+\b", text) if re.fullmatch(r"[\d\s]*", text) else []
