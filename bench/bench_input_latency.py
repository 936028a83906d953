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

usage: bench/bench_input_latency.py BUILD_DIR [TRIALS=7] [RTT_MS...]
       (BUILD_DIR holds keldrift and tools/relay/keldrift-relay; default round trips 0 50 100 200)
"""
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

SETTLE_SECONDS = 0.6   # no motion for this long: the character stands still
TRIAL_TIMEOUT = 3.0    # a key that moves nothing within this is a failed trial
MOTION = re.compile(r"own motion: tick \d+ ([0-9.]+) ")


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


def measure(build, work, server_port, rtt, predict, trials):
    relay_log = os.path.join(work, f"relay_{rtt}_{int(predict)}.log")
    relay = start([os.path.join(build, "tools/relay/keldrift-relay"), "--to", f"127.0.0.1:{server_port}",
                   "--delay-ms", str(rtt // 2)], relay_log)
    clients = []
    try:
        ready = Log(relay_log).wait_for(r"relay ready: UDP and TCP port (\d+)", 10, relay)
        if not ready:
            raise RuntimeError("the relay did not start")
        home = tempfile.mkdtemp(dir=work)
        os.makedirs(os.path.join(home, "KavelGame"))
        with open(os.path.join(home, "KavelGame", "cgame.xcf"), "w") as f:
            json.dump({"videoSettings": {"initFullscreen": False, "vsyncEnabled": False},
                       "simulatorSettings": {"clientPrediction": predict}}, f)
        env = dict(os.environ, XDG_DATA_HOME=home)
        client_log = os.path.join(work, f"client_{rtt}_{int(predict)}.log")
        client = start([os.path.join(build, "keldrift"), "--connect", f"127.0.0.1:{ready.group(1)}",
                        "--trace-own-motion"], client_log, env)
        clients.append(client)
        log = Log(client_log)
        if not log.wait_for(r"own motion:", 30, client):
            raise RuntimeError(f"the client never drew its character (see {client_log})")
        window = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid", str(client.pid)],
                                capture_output=True, text=True, timeout=30).stdout.split()[0]
        subprocess.run(["xdotool", "windowactivate", "--sync", window], capture_output=True, timeout=10)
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
        for client in clients:
            stop(client)
        stop(relay)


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
    finally:
        stop(server)
    return 0


if __name__ == "__main__":
    sys.exit(main())
