"""The browser client's figures: what a player downloads, how long a page takes from its
address to the first drawn frame of a match, and its frames per second in headless Chromium
beside the native client's under Xvfb, each against a headless match server with two computer
players on loopback.

    xvfb-run -a -s "-screen 0 1280x720x24" python3 bench/bench_web_client.py KELDRIFT SITE [LOADS]

KELDRIFT is a Release build of the game (build/bench/keldrift), SITE what scripts/build-web.sh
made (build/web/site). Chromium draws WebGL 2 with SwiftShader on the CPU, and Mesa draws the
native client with llvmpipe, also on the CPU: the frame rates compare the two clients on this
machine, not on a GPU.
"""

import asyncio
import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "web"))
import test_web_client as web  # noqa: E402

SAMPLES = 6
FPS = __import__("re").compile(r"; fps (\d+)")


def served_bytes(port):
    """Bytes of each file as the server hands it to a browser that accepts gzip."""
    sizes = {}
    for name in ("", "keldrift.js", "keldrift.wasm", "keldrift.data"):
        request = urllib.request.Request(f"http://127.0.0.1:{port}/{name}", headers={"Accept-Encoding": "gzip"})
        with urllib.request.urlopen(request) as answer:
            sizes[name or "index.html"] = len(answer.read())
    return sizes


async def page_load(devtools, port):
    """Seconds from asking for the page to its first drawn match frame, and the page."""
    socket_ = await web.websockets.connect(devtools, max_size=None)
    page = web.Page(socket_)
    await page.call("Runtime.enable")
    await page.call("Emulation.setDeviceMetricsOverride", width=1280, height=720, deviceScaleFactor=1, mobile=False)
    started = time.monotonic()
    await page.call("Page.navigate", url=f"http://127.0.0.1:{port}/")
    index = await page.wait_console(lambda t: web.FIRST_MATCH_FRAME in t, 120, "its first match frame")
    return page.console[index][0] - started, page


async def page_fps(page):
    values = []
    for _ in range(SAMPLES):
        await asyncio.sleep(2.0)
        state_at = len(page.console)
        await page.press("F9", "F9", 120)
        index = await page.wait_console(lambda t: "client: state:" in t, 20, "a state line", state_at)
        m = FPS.search(page.console[index][1])
        if m:
            values.append(int(m.group(1)))
    return values


def native_fps(keldrift, port, temp):
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(temp, "native"))
    native = web.Process([keldrift, "--connect", f"127.0.0.1:{port}"], env, "native client")
    try:
        native.wait_for(web.FIRST_MATCH_FRAME, 60, "its first match frame")
        values = []
        for _ in range(SAMPLES):
            time.sleep(2.0)
            seen = len(native.lines)
            subprocess.run(["xdotool", "search", "--name", "Keldrift Client", "key", "F9"], capture_output=True)
            values.append(int(native.wait_for(FPS, 5, "a state line", seen).group(1)))
        return values
    finally:
        native.stop()


async def main():
    if len(sys.argv) < 3:
        web.fail(__doc__)
    keldrift, site = sys.argv[1], os.path.abspath(sys.argv[2])
    loads = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    with tempfile.TemporaryDirectory() as temp:
        server, port = web.start_match_server(keldrift, site, temp, "server",
                                              {"map_VFS": web.MAP, "computerPlayers": 2})
        try:
            sizes = served_bytes(port)
            print("download (gzip as served): " + ", ".join(f"{n} {b} B" for n, b in sizes.items()) +
                  f"; total {sum(sizes.values()) / 1e6:.2f} MB", flush=True)
            times = []
            fps = []
            for run in range(loads):
                # A fresh profile each time: nothing cached, as for a player's first visit.
                browser, devtools = web.start_chromium(os.path.join(temp, f"chromium-{run}"))
                try:
                    seconds, page = await page_load(devtools, port)
                    times.append(seconds)
                    print(f"load {run + 1}: first match frame {seconds:.2f} s after asking for the page", flush=True)
                    if run == loads - 1:
                        fps = await page_fps(page)
                    await page.socket.close()
                finally:
                    web.stop_chromium(browser)
            print(f"page load to first match frame: median {statistics.median(times):.2f} s, "
                  f"max {max(times):.2f} s over {loads} cold loads", flush=True)
            native = native_fps(keldrift, port, temp)
        finally:
            server.stop()
    web_median = statistics.median(fps) if fps else 0
    native_median = statistics.median(native) if native else 0
    print(f"frames per second at 1280x720: browser {fps} median {web_median}, native {native} median "
          f"{native_median}; ratio browser/native {web_median / native_median if native_median else 0:.2f}",
          flush=True)


if __name__ == "__main__":
    asyncio.run(main())
