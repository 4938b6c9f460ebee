#!/usr/bin/python3
"""Synthesised calm speech: monologues, dialogues and crowds for the negative streams,
and single utterances heard alone.

    speech.py OUTDIR

Writes RECORDINGS (16 kHz mono WAV) into OUTDIR: everyday sentences written for
this project (SENTENCES), spoken by espeak-ng (several languages and voice variants,
speeds and pitches) and flite (four English voices), joined with the pauses of
ordinary talk. A monologue is one voice; a dialogue two voices taking turns; a crowd
five to eight voices at once with a little room reverb, as in a hall or a café; an
utterance one or two sentences of one voice between 0.3 s of silence. Every
choice is drawn from a seeded generator: the same programs write the same audio.

The speech is calm: it is what the detectors must not take for a shout or a shot
(speech starting out of quiet, television dialogue, a crowd's murmur).
"""
import os
import random
import subprocess
import sys
import tempfile
import wave

import numpy as np

RATE = 16000

SENTENCES = {
    "en": [
        "Good morning, did you sleep well?", "The bus to the station leaves at nine.",
        "Could you pass me the salt, please?", "I think it is going to rain this afternoon.",
        "We need milk, bread and a few apples.", "Have you seen my keys anywhere?",
        "The meeting has been moved to Thursday.", "Turn left at the second traffic light.",
        "My sister is coming to visit next week.", "That film was much longer than I expected.",
        "Please close the door when you leave.", "The shop on the corner opens at eight.",
        "I will call you back in ten minutes.", "Do you want tea or coffee?",
        "The children are playing in the garden.", "We should paint the kitchen this summer.",
        "Excuse me, is this seat free?", "The train is running about five minutes late.",
        "I left my umbrella at the office.", "Let us meet in front of the library.",
        "The soup needs a little more salt.", "He has been working here for twenty years.",
        "It is quieter in the park on Sundays.", "Can you help me carry these boxes upstairs?",
        "The weather forecast says it will be sunny tomorrow.", "I am looking for the post office.",
        "Our neighbours have a new dog.", "Thank you very much, that is very kind of you.",
        "The football match starts at half past seven.", "I would like two tickets, please.",
        "Where did you buy that jacket?", "We could walk, it is not far.",
        "The lift is out of order again.", "Remember to water the plants.",
        "She plays the piano every evening.", "Lunch will be ready in a quarter of an hour.",
        "This parcel arrived for you yesterday.", "How much does it cost to park here?",
        "I think we took a wrong turn somewhere.", "The museum is closed on Mondays.",
        "Well, I am not sure about that.", "Yes, of course, no problem at all.",
        "And then what happened?", "Really? I did not know that.", "Hmm, let me think about it.",
        "Here is the news. The city council met this morning to discuss the new bridge.",
        "Traffic is heavy on the ring road because of road works.",
        "Tonight, clouds will clear from the west and temperatures will drop.",
        "Scientists have found a new species of frog in the mountains.",
        "The local team won their third match in a row.",
        "In the next programme we visit a small village by the sea.",
        "Add the flour slowly and keep stirring.", "Welcome back, and thank you for watching.",
    ],
    "de": [
        "Guten Morgen, wie geht es dir?", "Der Zug fährt um halb neun ab.",
        "Kannst du mir bitte das Brot geben?", "Heute Nachmittag soll es regnen.",
        "Wir treffen uns vor dem Bahnhof.", "Das Geschäft macht um acht Uhr auf.",
        "Ich rufe dich später noch einmal an.", "Die Kinder spielen draußen im Hof.",
        "Möchtest du Kaffee oder Tee?", "Vielen Dank, das ist sehr nett.",
    ],
    "fr": [
        "Bonjour, comment allez-vous?", "Le bus part dans cinq minutes.",
        "Tu peux me passer le sel, s'il te plaît?", "Il va pleuvoir cet après-midi.",
        "On se retrouve devant la bibliothèque.", "La boulangerie ouvre à sept heures.",
        "Je te rappelle dans dix minutes.", "Les enfants jouent dans le jardin.",
        "Tu veux du café ou du thé?", "Merci beaucoup, c'est très gentil.",
    ],
    "es": [
        "Buenos días, ¿qué tal estás?", "El tren sale a las nueve.",
        "¿Me pasas la sal, por favor?", "Creo que va a llover esta tarde.",
        "Nos vemos delante de la biblioteca.", "La tienda abre a las ocho.",
        "Te llamo dentro de diez minutos.", "Los niños están jugando en el parque.",
        "¿Quieres café o té?", "Muchas gracias, eres muy amable.",
    ],
}
# (language of the sentences, voice): espeak-ng language+variant, or flite:NAME
VOICES = ([("en", f"en+{v}") for v in ("m1", "m2", "m3", "m4", "m7", "f1", "f2", "f3", "f4")]
          + [("en", f"en-us+{v}") for v in ("m3", "m5", "f2", "f5")]
          + [("en", "flite:" + v) for v in ("slt", "rms", "awb", "kal16")]
          + [("de", "de+m2"), ("de", "de+f3"), ("fr", "fr+m1"), ("fr", "fr+f2"),
             ("es", "es+m3"), ("es", "es+f1")])

# Voices heard in training (even places of VOICES) are never heard in validation or
# test (odd places): a held-out stream holds speakers the models have not met.
SPLIT_VOICES = {"train": VOICES[0::2], "val": VOICES[1::2], "test": VOICES[1::2]}

# (file name <split>_<kind>_NN.wav, split, kind, seed, seconds): 1.9 h of long
# recordings (28 minutes for training, 42 for validation, 44 for the test streams;
# validation holds as many voices talking as test, so the false-alarm budget hears
# them), and 150 utterances of one or two sentences (a voice starting out of quiet,
# heard alone)
RECORDINGS = [(f"{split}_{kind}_{i:02d}.wav", split, kind, seed + i, seconds)
              for kind, seed, seconds, counts in (("monologue", 1000, 150, (4, 6, 6)),
                                                  ("dialogue", 2000, 180, (4, 7, 7)),
                                                  ("crowd", 3000, 120, (3, 3, 4)),
                                                  ("utterance", 4000, None, (105, 22, 23)))
              for split, n, base in zip(("train", "val", "test"), counts, (0, 100, 200) if seconds else (0, 1000, 2000))
              for i in range(base, base + n)]


def read(path):
    with wave.open(path) as w:
        x = np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16).astype(np.float64) / 32768.0
    return x


def say(text, voice, rng, tmp):
    """One utterance at 16 kHz: espeak-ng with a random speed and pitch, or flite."""
    raw, out = os.path.join(tmp, "raw.wav"), os.path.join(tmp, "out.wav")
    if voice.startswith("flite:"):
        subprocess.run(["flite", "-voice", voice[len("flite:"):], "-t", text, "-o", raw], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    else:
        subprocess.run(["espeak-ng", "-v", voice, "-s", str(rng.randint(135, 185)),
                        "-p", str(rng.randint(30, 70)), "-w", raw, text], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["sox", "-V1", "-R", raw, "-r", str(RATE), "-c", "1", "-b", "16", out], check=True)
    return read(out)


def talk(voices, seconds, rng, tmp):
    """Turns of the given (language, voice) speakers with ordinary pauses, `seconds` long."""
    x = np.zeros(int(seconds * RATE))
    t = rng.uniform(0.2, 1.5)
    who = 0
    gains = [10 ** (rng.uniform(-6, 0) / 20) for _ in voices]
    while t < seconds:
        lang, voice = voices[who]
        for _ in range(rng.randint(1, 3)):        # one to three sentences per turn
            y = say(rng.choice(SENTENCES[lang]), voice, rng, tmp)
            y = y / (np.sqrt((y ** 2).mean()) + 1e-9) * 0.05 * gains[who]
            at = int(t * RATE)
            if at + len(y) > len(x):
                return x
            x[at:at + len(y)] += y
            t += len(y) / RATE + rng.uniform(0.15, 0.6)
        t += rng.uniform(0.2, 2.5)
        if len(voices) > 1:
            who = (who + 1) % len(voices)
    return x


def recording(split, kind, seed, seconds, tmp):
    rng = random.Random(seed)
    voices = SPLIT_VOICES[split]
    if kind == "utterance":
        lang, voice = rng.choice(voices)
        y = np.concatenate([say(rng.choice(SENTENCES[lang]), voice, rng, tmp)
                            for _ in range(rng.randint(1, 2))])
        quiet = np.zeros(int(0.3 * RATE))
        return np.concatenate([quiet, y / (np.sqrt((y ** 2).mean()) + 1e-9) * 0.05, quiet])
    if kind == "monologue":
        return talk([rng.choice(voices)], seconds, rng, tmp)
    if kind == "dialogue":
        return talk(rng.sample(voices, 2), seconds, rng, tmp)
    # a crowd: many people talking at once, each at a level of its own, in a room
    x = sum(talk([v], seconds, rng, tmp) * 10 ** (rng.uniform(-10, 0) / 20)
            for v in rng.sample(voices, rng.randint(5, 8)))
    dry, wet = os.path.join(tmp, "dry.wav"), os.path.join(tmp, "wet.wav")
    write(dry, x / (np.abs(x).max() + 1e-9) * 0.5)
    subprocess.run(["sox", "-V1", "-R", dry, wet, "reverb", str(rng.randint(30, 70))], check=True)
    return read(wet)[:len(x)]


def write(path, x):
    peak = np.abs(x).max()
    if peak > 0.9:
        x = x * 0.9 / peak
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(np.round(x * 32767).astype("<i2").tobytes())


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        for name, split, kind, seed, seconds in RECORDINGS:
            path = os.path.join(out, name)
            if os.path.exists(path):
                continue
            write(path + ".part", recording(split, kind, seed, seconds, tmp))
            os.replace(path + ".part", path)
            print(f"speech: {name}", file=sys.stderr)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main()
