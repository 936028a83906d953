#!/usr/bin/env python3
"""How soon a movement key moves the player's own character on screen, at several round trips.

Runs a headless match server on the duel map, the project's relay (keldrift-relay) in front of
it with half of each round trip as its one-way delay, and the real client under X (run this
under xvfb-run, as scripts/bench.sh does), joined through the relay with --trace-own-motion.
For each round trip and with client prediction off and on, it presses a movement key with
xdotool while the character stands still and takes the time from just before the key press to
the first frame that draws the own character elsewhere (both on the system's monotonic clock),
then lets go and waits for the character to stand still again.

Prints one table row per round trip and prediction setting: the median and the slowest of the
trials in milliseconds.

Then the corrections: with prediction on, 100 ms of round trip and 2 % of the datagrams lost in
each direction, the character walks and strafes for a minute (a new set of movement keys every
0.3 to 1.2 s, drawn with a fixed seed), and the client's `own correction` lines give, for every
server state, the distance between the prediction and the server's position. Prints their
median, p99 and largest, and the corrections larger than a character's radius per minute.

usage: bench/bench_input_latency.py BUILD_DIR [TRIALS=7] [RTT_MS...]
       (BUILD_DIR holds keldrift and tools/relay/keldrift-relay; default round trips 0 50 100 200)
"""
import json
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time

SETTLE_SECONDS = 0.6   # no motion for this long: the character stands still
TRIAL_TIMEOUT = 3.0    # a key that moves nothing within this is a failed trial
MOTION = re.compile(r"own motion: tick \d+ ([0-9.]+) ")
CORRECTION = re.compile(r"own correction: tick \d+ ([0-9.]+)")
CHARACTER_RADIUS = 32.0
WALK_SECONDS = 60.0
WALK_KEYS = [["d"], ["a"], ["w"], ["s"], ["w", "d"], ["s", "a"], ["w", "a"], ["s", "d"], []]


class Log:
    """A child's output file, read as it grows."""

    def __init__(self, path):
        self.path = path
        self.offset = 0

    def new_lines(self):
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        end = data.rfind(b"\n") + 1
        self.offset += end
        return data[:end].decode("utf-8", "replace").splitlines()

    def wait_for(self, pattern, timeout, process):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in self.new_lines():
                found = re.search(pattern, line)
                if found:
                    return found
            if process.poll() is not None:
                break
            time.sleep(0.02)
        return None


def start(args, log_path, env=None):
    out = open(log_path, "wb")
    return subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, env=env)


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()


def motion_times(log):
    return [float(m.group(1)) for m in map(MOTION.search, log.new_lines()) if m]


class Session:
    """The relay in front of the server and the real client joined through it, in its window."""

    def __init__(self, build, work, server_port, name, predict, relay_args):
        self.processes = []
        try:
            self._open(build, work, server_port, name, predict, relay_args)
        except BaseException:
            self.close()
            raise

    def _open(self, build, work, server_port, name, predict, relay_args):
        relay_log = os.path.join(work, f"relay_{name}.log")
        relay = start([os.path.join(build, "tools/relay/keldrift-relay"), "--to", f"127.0.0.1:{server_port}"] +
                      relay_args, relay_log)
        self.processes.append(relay)
        ready = Log(relay_log).wait_for(r"relay ready: UDP and TCP port (\d+)", 10, relay)
        if not ready:
            raise RuntimeError("the relay did not start")
        home = tempfile.mkdtemp(dir=work)
        os.makedirs(os.path.join(home, "KavelGame"))
        with open(os.path.join(home, "KavelGame", "cgame.xcf"), "w") as f:
            json.dump({"videoSettings": {"initFullscreen": False, "vsyncEnabled": False},
                       "simulatorSettings": {"clientPrediction": predict}}, f)
        env = dict(os.environ, XDG_DATA_HOME=home)
        self.client_log = os.path.join(work, f"client_{name}.log")
        client = start([os.path.join(build, "keldrift"), "--connect", f"127.0.0.1:{ready.group(1)}",
                        "--trace-own-motion"], self.client_log, env)
        self.processes.append(client)
        self.log = Log(self.client_log)
        if not self.log.wait_for(r"own motion:", 30, client):
            raise RuntimeError(f"the client never drew its character (see {self.client_log})")
        self.window = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid", str(client.pid)],
                                     capture_output=True, text=True, timeout=30).stdout.split()[0]
        subprocess.run(["xdotool", "windowactivate", "--sync", self.window], capture_output=True, timeout=10)

    def keys(self, action, keys):
        if keys:
            subprocess.run(["xdotool", action, "--window", self.window] + keys, check=True, timeout=10)

    def close(self):
        for process in reversed(self.processes):
            stop(process)


def measure(build, work, server_port, rtt, predict, trials):
    session = Session(build, work, server_port, f"{rtt}_{int(predict)}", predict, ["--delay-ms", str(rtt // 2)])
    log, window, client_log = session.log, session.window, session.client_log
    try:
        latencies = []
        for trial in range(trials):
            key = "d" if trial % 2 == 0 else "a"
            quiet_since = time.monotonic()
            while time.monotonic() - quiet_since < SETTLE_SECONDS:
                if motion_times(log):
                    quiet_since = time.monotonic()
                time.sleep(0.02)
            pressed = time.monotonic() * 1000.0
            subprocess.run(["xdotool", "keydown", "--window", window, key], check=True, timeout=10)
            moved = None
            deadline = time.monotonic() + TRIAL_TIMEOUT
            while moved is None and time.monotonic() < deadline:
                later = [t for t in motion_times(log) if t >= pressed]
                moved = later[0] if later else None
                time.sleep(0.005)
            subprocess.run(["xdotool", "keyup", "--window", window, key], check=True, timeout=10)
            if moved is None:
                raise RuntimeError(f"rtt {rtt} ms: the key did not move the character (see {client_log})")
            latencies.append(moved - pressed)
        return latencies
    finally:
        session.close()


def corrections(build, work, server_port):
    """The prediction's distance from each server state while walking and strafing at a distance."""
    session = Session(build, work, server_port, "corrections", True,
                      ["--delay-ms", "50", "--loss", "2", "--seed", "21"])
    rng = random.Random(21)
    try:
        session.log.new_lines()
        held = []
        end = time.monotonic() + WALK_SECONDS
        errors = []
        while time.monotonic() < end:
            session.keys("keyup", held)
            held = rng.choice(WALK_KEYS)
            session.keys("keydown", held)
            time.sleep(rng.uniform(0.3, 1.2))
            errors += [float(m.group(1)) for m in map(CORRECTION.search, session.log.new_lines()) if m]
        session.keys("keyup", held)
        if not errors:
            raise RuntimeError(f"no corrections were printed (see {session.client_log})")
        return errors
    finally:
        session.close()


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    build = sys.argv[1]
    trials = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    rtts = [int(a) for a in sys.argv[3:]] or [0, 50, 100, 200]
    work = tempfile.mkdtemp(prefix="bench_input_latency_")
    server_home = os.path.join(work, "server")
    os.makedirs(os.path.join(server_home, "KavelGame"))
    launch = os.path.join(server_home, "launch.xcf")
    with open(launch, "w") as f:
        json.dump({"hostSettings": {"port": 0}, "gameSettings": {"map_VFS": "m_duel01", "computerPlayers": 0}}, f)
    server_log = os.path.join(work, "server.log")
    server = start([os.path.join(build, "keldrift"), "--server", "--headless", "--launch-config", launch],
                   server_log, dict(os.environ, XDG_DATA_HOME=server_home))
    try:
        ready = Log(server_log).wait_for(r"match server ready: .*UDP port (\d+)", 60, server)
        if not ready:
            print(f"the server did not start (see {server_log})", file=sys.stderr)
            return 1
        print(f"{'rtt ms':>7} {'prediction':>10} {'median ms':>10} {'slowest ms':>10}  trials")
        for rtt in rtts:
            for predict in (False, True):
                latencies = measure(build, work, ready.group(1), rtt, predict, trials)
                print(f"{rtt:>7} {'on' if predict else 'off':>10} {statistics.median(latencies):>10.1f} "
                      f"{max(latencies):>10.1f}  {' '.join(f'{v:.0f}' for v in latencies)}", flush=True)
        errors = sorted(corrections(build, work, ready.group(1)))
        p99 = errors[min(len(errors) - 1, int(0.99 * len(errors)))]
        jumps = sum(1 for e in errors if e > CHARACTER_RADIUS) * 60.0 / WALK_SECONDS
        print(f"\ncorrections at rtt 100 ms, 2 % loss, {WALK_SECONDS:.0f} s of walking and strafing: "
              f"{len(errors)} states, median {statistics.median(errors):.3f}, p99 {p99:.3f}, "
              f"largest {errors[-1]:.3f} units; {jumps:.0f} larger than a character's radius per minute")
    finally:
        stop(server)
    return 0


if __name__ == "__main__":
    sys.exit(main())
