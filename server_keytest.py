#!/usr/bin/env python3
"""Key test of a game server: proves to the account service that this machine holds the
server's Ed25519 key without the key ever leaving it.

    python3 server_keytest.py SERVER_ID SERVER_ID   sign a fresh challenge line into .API_OUT
    python3 server_keytest.py --public-key          print the public key (base64) to register

The key folder is $KELDRIFT_KEY_DIR (default ./.server_rsa). On first use it is created
(mode 0700) with server_key.pem (mode 0600) and server_key.pub (the raw 32-byte public key in
base64). The output line is SERVER_ID.UNIX_TIME.NONCE_HEX.SIGNATURE_BASE64, the signature
covering "keldrift-keytest:SERVER_ID:UNIX_TIME:NONCE_HEX". Needs only the standard library and
the openssl command, always run with an argument list, never through a shell.
"""

import base64
import os
import secrets
import subprocess
import sys
import tempfile
import time

KEY_FILE = "server_key.pem"
PUBLIC_FILE = "server_key.pub"
OUTPUT_FILE = ".API_OUT"
# An Ed25519 public key in DER (SubjectPublicKeyInfo) ends with the 32 raw key bytes.
RAW_KEY_SIZE = 32


class KeytestError(Exception):
    pass


def key_dir():
    return os.environ.get("KELDRIFT_KEY_DIR") or "./.server_rsa"


def openssl(args, data=None):
    try:
        done = subprocess.run(["openssl", *args], input=data, capture_output=True, check=False)
    except OSError as e:
        raise KeytestError(f"cannot run openssl: {e}") from e
    if done.returncode != 0:
        raise KeytestError(f"openssl {args[0]} failed: {done.stderr.decode(errors='replace').strip()}")
    return done.stdout


def write_private(path, data, mode):
    """Writes by write-and-rename so that a reader never sees half a file."""
    folder = os.path.dirname(path) or "."
    fd, temp = tempfile.mkstemp(dir=folder, prefix=".tmp_")
    try:
        os.fchmod(fd, mode)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(temp, path)
    except BaseException:
        if os.path.exists(temp):
            os.unlink(temp)
        raise


def ensure_key(folder):
    """The key's path and its public key in base64, making both on first use."""
    os.makedirs(folder, mode=0o700, exist_ok=True)
    os.chmod(folder, 0o700)
    key_path = os.path.join(folder, KEY_FILE)
    if not os.path.exists(key_path):
        # The key goes to our own 0600 file from openssl's output, never through a wider one.
        write_private(key_path, openssl(["genpkey", "-algorithm", "ed25519"]), 0o600)
    der = openssl(["pkey", "-in", key_path, "-pubout", "-outform", "DER"])
    if len(der) < RAW_KEY_SIZE:
        raise KeytestError("the public key has an unexpected form")
    public = base64.b64encode(der[-RAW_KEY_SIZE:]).decode("ascii")
    write_private(os.path.join(folder, PUBLIC_FILE), (public + "\n").encode("ascii"), 0o644)
    return key_path, public


def sign_line(folder, key_path, server_id):
    now = int(time.time())
    nonce = secrets.token_hex(16)
    message = f"keldrift-keytest:{server_id}:{now}:{nonce}".encode("ascii")
    # Signing raw input needs it in a file; the challenge is not secret.
    fd, message_path = tempfile.mkstemp(dir=folder, prefix=".msg_")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(message)
        signature = openssl(["pkeyutl", "-sign", "-inkey", key_path, "-rawin", "-in", message_path])
    finally:
        os.unlink(message_path)
    return f"{server_id}.{now}.{nonce}.{base64.b64encode(signature).decode('ascii')}"


def main(argv):
    folder = key_dir()
    if argv == ["--public-key"]:
        print(ensure_key(folder)[1])
        return 0
    if len(argv) != 2 or not argv[0].isdigit() or argv[0] != argv[1] or int(argv[0]) < 1:
        raise KeytestError("usage: server_keytest.py SERVER_ID SERVER_ID (the same positive id twice), "
                           "or server_keytest.py --public-key")
    server_id = int(argv[0])
    key_path, _ = ensure_key(folder)
    line = sign_line(folder, key_path, server_id)
    write_private(os.path.join(folder, OUTPUT_FILE), (line + "\n").encode("ascii"), 0o600)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except (KeytestError, OSError) as e:
        print(f"server_keytest.py: {e}", file=sys.stderr)
        sys.exit(1)
