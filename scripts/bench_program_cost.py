#!/usr/bin/python3
"""What each whole program costs on the camera's processor (armel), measured under
qemu-arm: ARM instructions per second of audio, peak heap, allocations, code size.

    scripts/bench_program_cost.py [--host build/default] [--armel build/armel]
                                  [--programs NAME,...] [--quiet-seconds S]

Each program runs as on a camera, at real time through the host SDK, with its
production soundpacks (the demo with its test soundpacks), its web service with one
client connected (the page's two WebSockets: the level and the detection feed, read
all along) and its events published to a mosquitto broker. Two runs per clip: the
clip once and twice over (one file, so the second half is heard exactly as the
first); the difference between them, per second of audio, is the steady cost
without start-up and shutdown. The clips are the armel tests' (a clip of each
product's class by tests/armel/class_clip.py, the demo clip for sonivaleDemo), and
a quiet room (noise at -50 dBFS, S and 2S seconds) on which nothing is detected.

Instructions: a TCG plugin of the build machine's qemu (tests/armel/cost/insn_count.c)
counts every executed instruction per thread; it is compiled here against the plugin
header of Debian's source of the installed qemu-user, fetched once into
~/.cache/sonivale (a private apt state; nothing is installed). Heap: the armel tree's
heap meter (tests/armel/cost/heap_meter.c), preloaded. Code size: arm-linux-gnueabi-size
of the program and of every shared library its dynamic loader maps.

Prints Markdown tables (docs/performance.md, "Whole programs on the target").
"""
import argparse
import base64
import glob
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "armel"))

import check_armel  # noqa: E402  (homes, configurations, the demo clip)

PROGRAMS = {  # program: (clip, sensitivity, production soundpacks)
    "sonivaleGunshot": ("gunshot", 50, True),
    "sonivaleGlassBreak": ("glass_break", 50, True),
    "sonivaleCarAlarm": ("car_alarm", 50, True),
    "sonivaleAggression": ("aggression", 100, True),
    "sonivaleDemo": ("demo", 50, False),
}
GOALS = {"sonivaleCarAlarm": 80e6}  # instructions per second of audio; the others 40e6
DEFAULT_GOAL = 40e6
HEAP_GOAL = 4 << 20


def plugin_header():
    """Directory holding qemu-plugin.h of the installed qemu-user's source."""
    version = subprocess.run(["dpkg-query", "-W", "-f=${source:Version}", "qemu-user"],
                             check=True, capture_output=True, text=True).stdout.strip()
    cache = os.path.join(os.path.expanduser("~"), ".cache", "sonivale", "qemu-" + version)
    if os.path.exists(os.path.join(cache, "qemu-plugin.h")):
        return cache
    print(f"fetching qemu {version}'s plugin header (Debian source package)", file=sys.stderr)
    work = tempfile.mkdtemp()
    try:
        for d in ("parts", "lists/partial", "cache/archives/partial", "src"):
            os.makedirs(os.path.join(work, d))
        # The machine's own Debian sources as deb-src entries, in a private apt state.
        for f in glob.glob("/etc/apt/sources.list.d/*.sources"):
            with open(f) as src, open(os.path.join(work, "parts", os.path.basename(f)), "w") as dst:
                dst.write(re.sub(r"(?m)^Types:.*$", "Types: deb-src", src.read()))
        for f in ["/etc/apt/sources.list"] + glob.glob("/etc/apt/sources.list.d/*.list"):
            if os.path.exists(f):
                with open(f) as src, open(os.path.join(work, "parts", os.path.basename(f)), "w") as dst:
                    dst.write(re.sub(r"(?m)^deb ", "deb-src ", src.read()))
        apt = ["apt-get", "-qq", "-o", "Dir::Etc::SourceList=/dev/null",
               "-o", f"Dir::Etc::SourceParts={work}/parts", "-o", f"Dir::State::Lists={work}/lists",
               "-o", f"Dir::Cache={work}/cache", "-o", "APT::Sandbox::User=root"]
        subprocess.run(apt + ["update"], check=True)
        subprocess.run(apt + ["source", "--download-only", f"qemu={version}"],
                       check=True, cwd=os.path.join(work, "src"))
        orig = glob.glob(os.path.join(work, "src", "qemu_*.orig.tar.*"))[0]
        subprocess.run(["tar", "-xf", orig, "-C", os.path.join(work, "src"), "--wildcards",
                        "*/include/qemu/qemu-plugin.h"], check=True)
        header = glob.glob(os.path.join(work, "src", "*", "include", "qemu", "qemu-plugin.h"))[0]
        os.makedirs(cache, exist_ok=True)
        shutil.copy(header, cache)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return cache


def build_plugin():
    include = plugin_header()
    out = os.path.join(include, "libinsn_count.so")
    source = os.path.join(ROOT, "tests", "armel", "cost", "insn_count.c")
    if not os.path.exists(out) or os.path.getmtime(out) < os.path.getmtime(source):
        subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-Wall", "-Wextra", "-Werror",
                        "-I", include, source, "-o", out], check=True)
    return out


def write_wav(path, frames):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(frames)


def read_frames(path):
    with wave.open(path, "rb") as w:
        return w.readframes(w.getnframes())


def seconds_of(path):
    with wave.open(path, "rb") as w:
        return w.getnframes() / w.getframerate()


def quiet_room(path, seconds):
    import numpy as np
    rng = np.random.default_rng(11)
    x = rng.normal(size=int(seconds * 16000)) * 10 ** (-50 / 20) * 32767
    write_wav(path, np.round(x).astype("<i2").tobytes())


class WebClient(threading.Thread):
    """One WebSocket (RFC 6455) of the page, reading every message until the
    program closes it."""

    def __init__(self, protocol):
        super().__init__(daemon=True)
        self.protocol, self.messages, self.error = protocol, 0, None

    def run(self):
        try:
            s = socket.create_connection(("127.0.0.1", 7681), timeout=30)
            key = base64.b64encode(os.urandom(16)).decode()
            s.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:7681\r\nUpgrade: websocket\r\n"
                       f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                       f"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: {self.protocol}\r\n"
                       "\r\n").encode())
            buf = b""
            while b"\r\n\r\n" not in buf:
                chunk = s.recv(4096)
                if not chunk:
                    raise OSError("closed during the handshake")
                buf += chunk
            head, buf = buf.split(b"\r\n\r\n", 1)
            if b" 101 " not in head.split(b"\r\n")[0]:
                raise OSError(head.split(b"\r\n")[0].decode())

            def take(n):
                nonlocal buf
                while len(buf) < n:
                    chunk = s.recv(65536)
                    if not chunk:
                        raise EOFError
                    buf += chunk
                out, buf = buf[:n], buf[n:]
                return out
            while True:
                b0, b1 = take(2)
                n = b1 & 0x7F
                if n == 126:
                    n = int.from_bytes(take(2), "big")
                elif n == 127:
                    n = int.from_bytes(take(8), "big")
                payload = take(n)
                opcode = b0 & 0x0F
                if opcode == 8:
                    return
                if opcode == 9:  # the service's keep-alive ping: a browser answers it
                    mask = os.urandom(4)
                    s.sendall(bytes([0x8A, 0x80 | len(payload)]) + mask +
                              bytes(c ^ mask[i % 4] for i, c in enumerate(payload)))
                if opcode in (1, 2):
                    self.messages += 1
        except EOFError:
            return
        except OSError as e:
            self.error = str(e)


def port_accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def read_counts(path):
    out = {}
    for line in open(path):
        *key, value = line.split()
        out[" ".join(key)] = int(value)
    return out


def wait_for_free_port(port, seconds=600):
    """Other programs on this machine (tests) may hold the service's fixed port."""
    deadline = time.monotonic() + seconds
    while port_accepts(port) and time.monotonic() < deadline:
        time.sleep(1)


def run_once(args, program, home, clip, plugin, broker_port):
    wait_for_free_port(7681)
    for f in ("insns.txt", "heap.txt", "app.log", "app.log.events"):
        if os.path.exists(os.path.join(home, f)):
            os.unlink(os.path.join(home, f))
    camera_root = os.path.join(args.armel, "tests", "armel", "camera-root")
    heap_meter = os.path.join(args.armel, "tests", "armel", "libsonivale_heap_meter.so")
    cmd = ["qemu-arm", "-L", camera_root, "-plugin", f"{plugin},out={home}/insns.txt",
           "-E", f"LD_PRELOAD={heap_meter}", "-E", f"SONIVALE_HEAP_REPORT={home}/heap.txt",
           os.path.join(args.armel, "app", program)]
    env = {k: v for k, v in os.environ.items() if not k.startswith("TSDK_")}
    env.update(TK_APP_HOME=home, TSDK_LOG=os.path.join(home, "app.log"), TSDK_AUDIO=clip,
               TSDK_MQTT_URL=f"mqtt://127.0.0.1:{broker_port}")
    proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    clients = []
    deadline = time.monotonic() + 60
    while proc.poll() is None and time.monotonic() < deadline and not port_accepts(7681):
        time.sleep(0.05)
    if proc.poll() is None:
        clients = [WebClient("audio-level-reporter"), WebClient("sonivale-events")]
        for c in clients:
            c.start()
    try:
        proc.wait(timeout=seconds_of(clip) * 4 + 120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    for c in clients:
        c.join(timeout=10)
    insns = read_counts(os.path.join(home, "insns.txt"))
    heap = read_counts(os.path.join(home, "heap.txt"))
    threads = [v for k, v in insns.items() if k.startswith("thread ")]
    events = len(open(os.path.join(home, "app.log.events")).read().splitlines()) \
        if os.path.exists(os.path.join(home, "app.log.events")) else 0
    # The clients must have reached this program's service (not another's on the port):
    # the level's connection is logged.
    log = open(os.path.join(home, "app.log"), errors="replace").read()
    if clients and "-- CONNECTION_ESTABLISHED" not in log:
        clients[0].error = "the program's service did not take the page's connections"
    return {"total": insns["total"], "main": threads[0] if threads else 0,
            "others": sum(threads[1:]), "threads": len(threads), "peak": heap["peak_bytes"],
            "allocations": heap["allocations"], "events": events,
            "web": [c.messages for c in clients], "web_errors": [c.error for c in clients if c.error],
            "status": proc.returncode}


def steady(once, twice, seconds):
    out = {k: (twice[k] - once[k]) / seconds for k in ("total", "main", "others", "allocations")}
    out["events"] = twice["events"]
    return out


def loaded_libraries(args, program):
    """Guest paths of the shared libraries the program's dynamic loader maps."""
    camera_root = os.path.join(args.armel, "tests", "armel", "camera-root")
    out = subprocess.run(["qemu-arm", "-L", camera_root, "-E", "LD_TRACE_LOADED_OBJECTS=1",
                          os.path.join(args.armel, "app", program)],
                         capture_output=True, text=True).stdout
    libs = []
    for line in out.splitlines():
        m = re.search(r"=> (\S+)", line) or re.match(r"\s*(/\S+)", line)
        if m:
            libs.append(m.group(1))
    return libs


def size_of(path):
    out = subprocess.run(["arm-linux-gnueabi-size", path], capture_output=True, text=True,
                         check=True).stdout.splitlines()[1].split()
    return int(out[0]), int(out[1]), int(out[2])


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--host", default=os.path.join(ROOT, "build", "default"))
    p.add_argument("--armel", default=os.path.join(ROOT, "build", "armel"))
    p.add_argument("--programs", default=",".join(PROGRAMS))
    p.add_argument("--quiet-seconds", type=float, default=10)
    args = p.parse_args()
    plugin = build_plugin()
    tmp = tempfile.mkdtemp(prefix="sonivale-cost-")
    port = check_armel.free_port()
    conf = os.path.join(tmp, "broker.conf")
    with open(conf, "w") as f:
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
    broker = subprocess.Popen(["/usr/sbin/mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    check_armel.wait_for(lambda: port_accepts(port), 10)
    rows, sizes = [], []
    try:
        quiet1, quiet2 = os.path.join(tmp, "quiet1.wav"), os.path.join(tmp, "quiet2.wav")
        quiet_room(quiet1, args.quiet_seconds)
        quiet_room(quiet2, 2 * args.quiet_seconds)
        clip_args = argparse.Namespace(host=args.host)
        armel_side = check_armel.Side("armel", os.path.join(args.armel, "app"),
                                      os.path.join(args.armel, "soundpacks"))
        for program in args.programs.split(","):
            cls, sensitivity, production = PROGRAMS[program]
            work = os.path.join(tmp, program)
            os.makedirs(work)
            if cls == "demo":
                clip = check_armel.demo_clip(clip_args, work)
            else:
                clip = os.path.join(work, cls + ".wav")
                subprocess.run([sys.executable, os.path.join(ROOT, "tests", "armel", "class_clip.py"),
                                cls, clip], check=True, stderr=subprocess.DEVNULL)
            twice = os.path.join(work, "twice.wav")
            write_wav(twice, read_frames(clip) * 2)
            values = (-90, sensitivity, 0, 50, 0 if production else 1, 0, 0, 0, 512)
            home = check_armel.make_home(work, armel_side, values)
            print(f"{program}: {seconds_of(clip):.1f} s clip, at real time", file=sys.stderr)
            r1 = run_once(args, program, home, clip, plugin, port)
            r2 = run_once(args, program, home, twice, plugin, port)
            q1 = run_once(args, program, home, quiet1, plugin, port)
            q2 = run_once(args, program, home, quiet2, plugin, port)
            for r in (r1, r2, q1, q2):
                if r["status"] != 0 or r["web_errors"]:
                    print(f"  warning: status {r['status']}, web {r['web_errors']}", file=sys.stderr)
            rows.append((program, seconds_of(clip), r1, r2, steady(r1, r2, seconds_of(clip)),
                         steady(q1, q2, args.quiet_seconds), max(r["peak"] for r in (r1, r2, q1, q2))))
            program_size = size_of(os.path.join(args.armel, "app", program))
            libs = loaded_libraries(args, program)
            sizes.append((program, program_size, libs))
    finally:
        broker.terminate()
        broker.wait()
        shutil.rmtree(tmp, ignore_errors=True)

    print("| program | clip (s) | events per clip | instructions per s of audio | main thread | "
          "other threads | goal | quiet room | peak heap (bytes) | allocations per s, quiet room "
          "| allocations per event |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for program, secs, r1, r2, s, q, peak in rows:
        goal = GOALS.get(program, DEFAULT_GOAL)
        mark = "" if s["total"] <= goal else " **over**"
        events = r2["events"] - r1["events"]
        per_event = f"{s['allocations'] * secs / events:.0f}" if events else "-"
        print(f"| `{program}` | {secs:.1f} | {events} | "
              f"{s['total'] / 1e6:.1f} M{mark} | {s['main'] / 1e6:.1f} M | {s['others'] / 1e6:.2f} M | "
              f"{goal / 1e6:.0f} M | {q['total'] / 1e6:.1f} M | {peak}"
              f"{' **over**' if peak > HEAP_GOAL else ''} | {q['allocations']:.1f} | {per_event} |")
    print()
    print("| program | threads | web messages (level, feed) in the longer run | events in the "
          "quiet room (longer run) |")
    print("|---|---:|---|---:|")
    for program, secs, r1, r2, s, q, peak in rows:
        print(f"| `{program}` | {r2['threads']} | {', '.join(str(m) for m in r2['web'])} | "
              f"{q['events']} |")
    print()
    print("| program or library | text | data | bss |")
    print("|---|---:|---:|---:|")
    seen = set()
    camera_root = os.path.join(args.armel, "tests", "armel", "camera-root")
    for program, (text, data, bss), libs in sizes:
        print(f"| `{program}` | {text} | {data} | {bss} |")
        for lib in libs:
            if lib in seen:
                continue
            seen.add(lib)
            path = camera_root + lib if os.path.exists(camera_root + lib) else lib
            try:
                t, d, b = size_of(path)
            except (subprocess.CalledProcessError, IndexError):
                continue
            print(f"| `{os.path.basename(lib)}` | {t} | {d} | {b} |")


if __name__ == "__main__":
    main()
