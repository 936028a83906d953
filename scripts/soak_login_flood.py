#!/usr/bin/env python3
"""A flood of failed logins against the account service, for the online soak: CLIENTS threads
each send /user-login with a wrong password, one request after another, from SOURCE (another
loopback address than the players'), for SECONDS. Prints how the service answered.

soak_login_flood.py SERVICE_URL SECONDS [CLIENTS=64] [SOURCE=127.0.0.2]
"""
import collections
import http.client
import json
import sys
import threading
import time
import urllib.parse


def flood(host, port, source, deadline, index, counts, lock):
    body = json.dumps({"username": "soak_flood_%d" % (index % 8), "password": "not-the-password"})
    while time.monotonic() < deadline:
        status = "unanswered"
        try:
            conn = http.client.HTTPConnection(host, port, timeout=15, source_address=(source, 0))
            conn.request("POST", "/user-login", body, {"Content-Type": "application/json"})
            response = conn.getresponse()
            response.read()
            status = response.status
            retry = response.getheader("Retry-After")
            conn.close()
        except OSError:
            retry = None
        with lock:
            counts[status] += 1
        # A refused client waits as told, as a well-behaved one would, but never long.
        if retry and retry.isdigit():
            time.sleep(min(int(retry), 2))


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    url = urllib.parse.urlparse(sys.argv[1])
    seconds = int(sys.argv[2])
    clients = int(sys.argv[3]) if len(sys.argv) > 3 else 64
    source = sys.argv[4] if len(sys.argv) > 4 else "127.0.0.2"
    counts = collections.Counter()
    lock = threading.Lock()
    deadline = time.monotonic() + seconds
    threads = [threading.Thread(target=flood, args=(url.hostname, url.port, source, deadline, i, counts, lock))
               for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("flood: %d requests; answers %s" % (sum(counts.values()),
                                            ", ".join("%s: %d" % (k, v) for k, v in sorted(counts.items(), key=str))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
