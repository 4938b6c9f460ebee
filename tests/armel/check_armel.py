#!/usr/bin/python3
"""The programs built for the camera's processor (armel), run under qemu-arm, each
against the same program built for the build machine: both are run in turn on
the same input, in homes laid out alike, and what they did must match.

    check_armel.py --host HOST_BUILD --armel RUN_DIR CHECK [ARGS]

HOST_BUILD is the host build tree (programs in app/, make_clip in tools/, the
soundpacks in soundpacks/); RUN_DIR holds one runner per program, which starts the
armel program under qemu-arm, and the armel tree's soundpacks (RUN_DIR/soundpacks).

Checks:
  soundpacks              the armel zutool packed every soundpack byte for byte as the host's
  demo                    sonivaleDemo on the demo clip: its eleven camera events with the
                          same payloads, byte for byte, and the same log (dates aside)
  reload                  the same with a reload requested (SIGUSR1) every 2 s of audio
  product PROGRAM CLASS SENSITIVITY
                          a product with its production soundpack on a clip of its class
                          (class_clip.py): the same camera events and the same log
  signals                 sonivaleGunshot playing at real time, signalled from outside:
                          a reload of a changed file, a reload while the mixer command
                          hangs (killed after its time limit), then a stop
  mqtt                    events and availability on a mosquitto broker, and the last
                          will when the armel program is killed
  page HTML_DIR           the page files the armel program serves on port 7681
"""
import argparse
import difflib
import glob
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PREFIX = "[Tarvik:sonivale] "
START_LINE = PREFIX + "---------- STARTING SONIVALE APPLICATION ON TIME "
RELOAD_ENDED = PREFIX + " ========= DYNAMIC CONFIGURATION ENDED =========\n"
MIXER_KILLED = PREFIX + "mixer command did not finish within 2 s and was killed: "
# The demo clip of scripts/demo.sh: every test signal over noise and babble.
DEMO_SIGNALS = ("plate-glass-test,gunshot-test,aggression-test,cleensaw-test,tempered-glass-test,"
                "fuzzedsaw-test,reversesaw-test,singletone-test,tonerise-test,tophat-test,"
                "twotone-test")
CONFIG_KEYS = ("AppAudioLevel", "AppdetectionThreshold", "EnableAGC", "VolumeGain",
               "UseDemoSoundpacks", "EnableSaturation", "EnableAudioRecording",
               "EnableZULogging", "TotalAudioSamplesToRecord")
DEMO_CONFIG = (-90, 50, 0, 50, 1, 0, 0, 0, 512)
# Lines of the service thread, which may come before or after a line of the main
# thread, and which the service writes only when it runs (another program on the
# port stops it): not compared.
SERVICE_LINES = (PREFIX + "Web service: ", PREFIX + "Audio Level Indicator Thread Exiting",
                 PREFIX + "-- CONNECTION_ESTABLISHED", PREFIX + "-- CONNECTION_CLOSED")
DATE = re.compile(r"\d\d/\d\d/\d{4} \d\d:\d\d:\d\d")
RECORD = re.compile(r"^\[Tarvik:sonivale\] DATE : \d+,")
# Same as the stand-in of the host's process tests: records its arguments; while
# amixer.hang exists every call hangs (its sleep's pid in amixer.pids).
AMIXER = """#!/bin/sh
home=$(dirname "$0")
printf '%s\\n' "$*" >> "$home/amixer.calls"
if [ -e "$home/amixer.hang" ]; then
  sleep 600 & echo $! >> "$home/amixer.pids"; wait
fi
"""

failures = []


def fail(what):
    failures.append(what)
    print(f"FAIL: {what}", flush=True)


def expect(ok, what):
    if not ok:
        fail(what)
    return ok


def expect_same(what, host, armel):
    """host and armel: lists of lines (or of any printable items)."""
    if host == armel:
        print(f"ok - {what}: the same on both ({len(host)} items)", flush=True)
        return True
    diff = difflib.unified_diff([f"{x}" for x in host], [f"{x}" for x in armel], "host", "armel",
                                lineterm="", n=2)
    fail(f"{what} differ:\n" + "\n".join(list(diff)[:80]))
    return False


class Side:
    """One of the two builds: how to start a program, where its soundpacks are."""

    def __init__(self, name, programs, soundpacks):
        self.name, self.programs, self.soundpacks = name, programs, soundpacks

    def program(self, name):
        path = os.path.join(self.programs, name)
        if not os.access(path, os.X_OK):
            raise SystemExit(f"{self.name}: no program {path} (build it first)")
        return path


def config_xml(values):
    return "<ConfigParams>\n" + "".join(
        f"  <{k}>{v}</{k}>\n" for k, v in zip(CONFIG_KEYS, values)) + "</ConfigParams>\n"


def make_home(root, side, values):
    home = os.path.join(root, side.name)
    os.makedirs(os.path.join(home, "html"))
    for spk in glob.glob(os.path.join(side.soundpacks, "*.spk")):
        shutil.copy(spk, home)
    write_config(home, values)
    with open(os.path.join(home, "amixer"), "w") as f:
        f.write(AMIXER)
    os.chmod(os.path.join(home, "amixer"), 0o755)
    return home


def write_config(home, values):
    with open(os.path.join(home, "html", "configparams.xml"), "w") as f:
        f.write(config_xml(values))


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def start(side, program, home, env_extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TSDK_")}
    env.update(TK_APP_HOME=home, TSDK_LOG=os.path.join(home, "app.log"))
    env.update(env_extra)
    out = open(os.path.join(home, "program.out"), "w")
    return subprocess.Popen([side.program(program)], env=env, stdin=subprocess.DEVNULL,
                            stdout=out, stderr=subprocess.STDOUT)


def finish(proc, seconds, what):
    try:
        return proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        fail(f"{what}: still running after {seconds} s, killed")
        return None


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def log_lines(home, keep_records=True):
    """The program's log, its dates and its home directory taken out, without the
    service thread's lines."""
    text = DATE.sub("DATE", read(os.path.join(home, "app.log"))).replace(home, "HOME")
    lines = [l for l in text.splitlines() if not l.startswith(SERVICE_LINES)]
    if not keep_records:
        lines = [l for l in lines if not RECORD.match(l)]
    return lines


def payloads(home):
    out = []
    for line in read(os.path.join(home, "app.log.events")).splitlines():
        out.append(json.loads(line)["payload"])
    return out


def run_both(sides, tmp, program, values, clip, env_extra, seconds=300):
    """Runs program on both sides over clip as fast as it goes; the homes."""
    homes = []
    for side in sides:
        home = make_home(tmp, side, values)
        proc = start(side, program, home, {"TSDK_AUDIO": clip, "TSDK_REALTIME": "0", **env_extra})
        code = finish(proc, seconds, f"{side.name} {program}")
        expect(code == 0, f"{side.name} {program} exited with {code}: {read(home + '/program.out')}")
        homes.append(home)
    return homes


def compare_runs(homes, at_least):
    host, armel = homes
    expect(len(payloads(host)) >= at_least,
           f"the host raised {len(payloads(host))} camera events, expected at least {at_least}")
    expect_same("camera event payloads", payloads(host), payloads(armel))
    expect_same("log lines", log_lines(host), log_lines(armel))


def make_clip(args, *clip_args):
    subprocess.run([os.path.join(args.host, "tools", "make_clip"), *clip_args], check=True,
                   stdout=subprocess.DEVNULL)


def demo_clip(args, tmp):
    clip = os.path.join(tmp, "demo.wav")
    make_clip(args, "--mix", clip, "--seed", "2", "--seconds", "70", "--background", "both",
              "--snr", "20:30", "--signals", DEMO_SIGNALS)
    return clip


def gunshot_clip(args, tmp):
    """The gunshot test signal with silence either side (make_clip --signal)."""
    clip = os.path.join(tmp, "gunshot.wav")
    make_clip(args, "--signal", "gunshot-test", clip)
    return clip


def check_soundpacks(args, sides, tmp):
    host, armel = sides
    names = sorted(os.path.basename(p) for p in glob.glob(os.path.join(host.soundpacks, "*.spk")))
    expect(len(names) >= 4, f"the host built only {names}")
    expect_same("soundpack names", names, sorted(
        os.path.basename(p) for p in glob.glob(os.path.join(armel.soundpacks, "*.spk"))))
    for name in names:
        with open(os.path.join(host.soundpacks, name), "rb") as a, \
                open(os.path.join(armel.soundpacks, name), "rb") as b:
            expect(a.read() == b.read(), f"{name} differs")


def check_demo(args, sides, tmp):
    homes = run_both(sides, tmp, "sonivaleDemo", DEMO_CONFIG, demo_clip(args, tmp), {})
    expect(len(payloads(homes[0])) == 11,
           f"the host raised {len(payloads(homes[0]))} camera events on the demo clip, not 11")
    compare_runs(homes, 11)


def check_reload(args, sides, tmp):
    homes = run_both(sides, tmp, "sonivaleDemo", DEMO_CONFIG, demo_clip(args, tmp),
                     {"TSDK_SIGUSR1": "every:2000"})
    reloads = sum(l + "\n" == RELOAD_ENDED for l in log_lines(homes[0]))
    expect(reloads >= 30, f"the host served {reloads} reloads, expected 35")
    compare_runs(homes, 11)


def check_product(args, sides, tmp):
    program, cls, sensitivity = args.extra
    clip = os.path.join(tmp, cls + ".wav")
    subprocess.run([sys.executable, os.path.join(HERE, "class_clip.py"), cls, clip], check=True,
                   stderr=subprocess.DEVNULL)
    values = (-90, int(sensitivity), 0, 50, 0, 0, 0, 0, 512)
    compare_runs(run_both(sides, tmp, program, values, clip, {}), 1)


def signals_transcript(args, side, tmp, clip):
    """sonivaleGunshot at real time, signalled from outside. Its log without the
    detections (their number depends on how long it ran), its mixer calls, its
    exit status."""
    home = make_home(tmp, side, (-90, 50, 0, 60, 1, 0, 0, 0, 512))
    log = os.path.join(home, "app.log")
    proc = start(side, "sonivaleGunshot", home, {"TSDK_AUDIO": clip, "TSDK_AT_END": "loop"})

    def reloads_ended(n):
        return lambda: read(log).count(RELOAD_ENDED) >= n

    def reload_changed_file():  # sensitivity and gain control
        write_config(home, (-90, 70, 1, 80, 1, 0, 0, 0, 512))
        proc.send_signal(signal.SIGUSR1)

    def reload_with_hung_mixer():  # from here on every mixer call hangs until killed
        open(os.path.join(home, "amixer.hang"), "w").close()
        write_config(home, (-90, 70, 0, 40, 1, 0, 0, 0, 512))
        proc.send_signal(signal.SIGUSR1)

    steps = [("start-up", None, lambda: START_LINE in read(log)),
             ("reload of a changed file", reload_changed_file, reloads_ended(1)),
             ("reload with a hung mixer", reload_with_hung_mixer, reloads_ended(2))]
    for name, action, done in steps:
        if action:
            action()
        if not expect(wait_for(done, 60), f"{side.name}: {name} never logged"):
            break
    proc.send_signal(signal.SIGTERM)
    code = finish(proc, 60, f"{side.name} sonivaleGunshot after SIGTERM")
    # Every hung mixer command was killed with what it started.
    pids = [int(p) for p in read(os.path.join(home, "amixer.pids")).split()]
    expect(len(pids) >= 4, f"{side.name}: {len(pids)} hung mixer calls, expected 4")
    for pid in pids:
        expect(wait_for(lambda: not os.path.exists(f"/proc/{pid}") or
                        read(f"/proc/{pid}/stat").split(") ")[-1].startswith("Z"), 5),
               f"{side.name}: the hung mixer's sleep {pid} still runs")
    expect(not os.path.exists(os.path.join(home, "html", "apppid")),
           f"{side.name}: the process-id file is left behind")
    return [f"exit status {code}"] + log_lines(home, keep_records=False) + \
        ["amixer " + c for c in read(os.path.join(home, "amixer.calls")).splitlines()]


def check_signals(args, sides, tmp):
    clip = gunshot_clip(args, tmp)
    host, armel = (signals_transcript(args, side, tmp, clip) for side in sides)
    expect("exit status 0" in host, "the host did not exit with 0")
    expect(sum(l.startswith(MIXER_KILLED) for l in host) >= 4,
           "the host's log shows no hung mixer command killed")
    expect_same("log lines, mixer calls and exit status", host, armel)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def check_mqtt(args, sides, tmp):
    port = free_port()
    conf = os.path.join(tmp, "broker.conf")
    with open(conf, "w") as f:
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
    broker = subprocess.Popen(["/usr/sbin/mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    received = os.path.join(tmp, "received")
    sub = None
    try:
        def accepts():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                return False
        if not expect(wait_for(accepts, 10), "mosquitto never listened"):
            return
        sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-q", "1",
                                "-t", "test/#", "-v"], stdout=open(received, "w"))
        time.sleep(0.5)  # subscribed before the first program connects
        clip = demo_clip(args, tmp)
        messages = lambda: read(received).splitlines()  # noqa: E731

        def of(name, kind):
            """The side's messages of a kind: (topic without prefix, payload)."""
            out = []
            for m in messages():
                topic, _, payload = m.partition(" ")
                if topic == f"test/{name}/{kind}":
                    out.append(payload)
            return out

        host, armel = sides
        env = {"TSDK_AUDIO": clip, "TSDK_REALTIME": "0",
               "TSDK_MQTT_URL": f"mqtt://127.0.0.1:{port}"}
        # The host program runs through the clip and stops by itself ("offline").
        home = make_home(tmp, host, DEMO_CONFIG)
        code = finish(start(host, "sonivaleDemo", home, {**env, "TSDK_MQTT_TOPIC": "test/host"}),
                      120, "host sonivaleDemo")
        expect(code == 0, f"host sonivaleDemo exited with {code}")
        expect(wait_for(lambda: of("host", "availability")[-1:] == ["offline"], 10),
               f"host availability: {of('host', 'availability')}")
        want = len(of("host", "event"))
        expect(want >= 22, f"the host published {want} events, expected 22 (11 starts and ends)")
        # The armel program stays after the clip, until it is killed: the broker
        # publishes its last will.
        home = make_home(tmp, armel, DEMO_CONFIG)
        proc = start(armel, "sonivaleDemo", home,
                     {**env, "TSDK_MQTT_TOPIC": "test/armel", "TSDK_AT_END": "wait"})
        expect(wait_for(lambda: len(of("armel", "event")) >= want, 120),
               f"the armel program published {len(of('armel', 'event'))} of {want} events")
        expect(of("armel", "availability") == ["online"],
               f"armel availability before the kill: {of('armel', 'availability')}")
        proc.kill()
        proc.wait()
        expect(wait_for(lambda: of("armel", "availability")[-1:] == ["offline"], 30),
               f"no last will: armel availability {of('armel', 'availability')}")
        expect(of("host", "availability")[:1] == ["online"], "the host never said online")

        def comparable(payload):
            m = json.loads(payload)
            for key in ("run", "time"):
                m.pop(key, None)
            return json.dumps(m, sort_keys=True)
        expect_same("MQTT event messages (run and time aside)",
                    [comparable(p) for p in of("host", "event")],
                    [comparable(p) for p in of("armel", "event")])
    finally:
        for p in (sub, broker):
            if p:
                p.terminate()
                p.wait()


def check_page(args, sides, tmp):
    html = args.extra[0]
    armel = sides[1]
    home = make_home(tmp, armel, DEMO_CONFIG)
    clip = gunshot_clip(args, tmp)
    proc = start(armel, "sonivaleDemo", home, {"TSDK_AUDIO": clip, "TSDK_AT_END": "wait"})
    try:
        if not expect(wait_for(lambda: START_LINE in read(os.path.join(home, "app.log")), 60),
                      "the armel program never started"):
            return
        # (path asked for, file served, MIME type)
        cases = [("/", "test.html", "text/html"), ("/test.html", "test.html", "text/html"),
                 ("/favicon.ico", "favicon.ico", "image/x-icon"),
                 ("/nowhere.txt", "test.html", "text/html"),
                 ("/leaf.jpg", "leaf.jpg", "image/jpeg")]
        for path, name, mime in cases:
            got = None
            for _ in range(50):  # the service thread may not listen yet
                try:
                    c = http.client.HTTPConnection("127.0.0.1", 7681, timeout=10)
                    c.request("GET", path)
                    r = c.getresponse()
                    got = (r.status, r.getheader("Content-Type", "").split(";")[0], r.read())
                    c.close()
                    break
                except OSError:
                    time.sleep(0.2)
            with open(os.path.join(html, name), "rb") as f:
                want = (200, mime, f.read())
            if expect(got is not None, f"GET {path}: no answer"):
                expect(got[:2] == want[:2] and got[2] == want[2],
                       f"GET {path}: {got[:2]} with {len(got[2])} bytes, expected {want[:2]} "
                       f"with the {len(want[2])} bytes of {name}")
        print("ok - the armel program serves its page files", flush=True)
    finally:
        proc.send_signal(signal.SIGTERM)
        code = finish(proc, 60, "armel sonivaleDemo after SIGTERM")
        expect(code == 0, f"armel sonivaleDemo exited with {code} after SIGTERM")


CHECKS = {"soundpacks": check_soundpacks, "demo": check_demo, "reload": check_reload,
          "product": check_product, "signals": check_signals, "mqtt": check_mqtt,
          "page": check_page}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--host", required=True, help="the host build tree")
    p.add_argument("--armel", required=True, help="the armel runners and soundpacks")
    p.add_argument("check", choices=sorted(CHECKS))
    p.add_argument("extra", nargs="*")
    args = p.parse_args()
    sides = (Side("host", os.path.join(args.host, "app"), os.path.join(args.host, "soundpacks")),
             Side("armel", args.armel, os.path.join(args.armel, "soundpacks")))
    tmp = tempfile.mkdtemp(prefix="sonivale-armel-")
    try:
        CHECKS[args.check](args, sides, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        print(f"{len(failures)} failure(s)")
        return 1
    print("all matched")
    return 0


if __name__ == "__main__":
    sys.exit(main())
