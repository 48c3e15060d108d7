"""The download site: signed update manifests and the programs they announce.

A test publishes a release through the control interface (`POST /downloads/release`):

    {"track": "stable", "version": "2.9.0", "program_b64": "...",
     "format_version": 1,            # optional
     "tamper": null}                 # or "program", "padded", "truncate", "manifest", "signature", "unsigned"

The site then serves, on whatever host the request names (the proxy tunnels every host):

- `/download/kivo-cli/versions.json` (`versions.<track>.json` for another track): the manifest,
  {"formatVersion", "kivoCliVersions": [{"version", "downloads": {"linux-x86_64": {"url",
  "size", "sha256"}}}]}, the download's address on the same host;
- the same address with ".sig": a detached, armored signature of the manifest's exact bytes by
  the test release key `keys/release_signing_key.asc` (gpg, never the client's code);
- `/download/kivo-cli/<version>/kivo-cli-linux-x86_64`: the program.

`tamper` spoils one part: "program" serves other bytes of the same length than the manifest's
digest covers, "padded" the program with more bytes after it, "truncate" the program without its
last byte, "manifest" serves a manifest changed after
it was signed, "signature" serves a good signature of other bytes, "unsigned" serves no signature
(404). The manifest is made and signed on the first request for its host.

`/download/kivo/agent-data/agent-instructions.md` serves the agent instructions: a short Markdown
text unless `POST /downloads/agent-instructions` {"body_b64", "status"} set other bytes or status.
"""
import base64
import hashlib
import json
import os
import threading

from .scenario import KEYS_DIR

PLATFORM = "linux-x86_64"
AGENT_INSTRUCTIONS_PATH = "/download/kivo/agent-data/agent-instructions.md"
DEFAULT_AGENT_INSTRUCTIONS = b"# Agent instructions\n\nRead items with `kivo-cli item view`.\n"


class Downloads:
    def __init__(self, world):
        self.world = world
        self.releases = {}      # track -> release description
        self._signed = {}       # (track, host) -> (manifest bytes, signature bytes)
        self._lock = threading.Lock()
        self._signer = None
        self.agent_instructions = (200, DEFAULT_AGENT_INSTRUCTIONS)

    # -- control ----------------------------------------------------------------------------

    def publish(self, body):
        track = body.get("track", "stable")
        release = {
            "version": body["version"],
            "program": base64.b64decode(body.get("program_b64", "")),
            "format_version": int(body.get("format_version", 1)),
            "tamper": body.get("tamper"),
        }
        with self._lock:
            self.releases[track] = release
            self._signed = {k: v for k, v in self._signed.items() if k[0] != track}
        return {"track": track, "manifest": manifest_path(track)}

    def set_agent_instructions(self, body):
        with self._lock:
            self.agent_instructions = (int(body.get("status", 200)), base64.b64decode(body.get("body_b64", "")))
        return {"path": AGENT_INSTRUCTIONS_PATH, "status": self.agent_instructions[0]}

    def clear(self):
        with self._lock:
            self.releases.clear()
            self._signed.clear()
            self.agent_instructions = (200, DEFAULT_AGENT_INSTRUCTIONS)

    # -- serving ----------------------------------------------------------------------------

    def serve(self, path, host):
        """(status, bytes) for a download path, or None when the path is not one of the site."""
        if not path.startswith("/download/"):
            return None
        with self._lock:
            if path == AGENT_INSTRUCTIONS_PATH:
                return self.agent_instructions
            for track, release in self.releases.items():
                base = manifest_path(track)
                if path in (base, base + ".sig"):
                    manifest, signature = self._signed_for(track, release, host)
                    if path == base:
                        return 200, manifest
                    return (404, b"") if signature is None else (200, signature)
                if path == program_path(release["version"]):
                    program = release["program"]
                    if release["tamper"] == "program":
                        program = program[:-1] + bytes([program[-1] ^ 1]) if program else b"x"
                    elif release["tamper"] == "padded":
                        program = program + b"\n# and something else\n"
                    elif release["tamper"] == "truncate":
                        program = program[:-1]
                    return 200, program
        return 404, b""

    def _signed_for(self, track, release, host):
        key = (track, host)
        if key not in self._signed:
            program = release["program"]
            manifest = {
                "formatVersion": release["format_version"],
                "kivoCliVersions": [{
                    "version": release["version"],
                    "downloads": {PLATFORM: {
                        "url": f"https://{host}{program_path(release['version'])}",
                        "size": len(program),
                        "sha256": hashlib.sha256(program).hexdigest(),
                    }},
                }],
            }
            text = json.dumps(manifest, indent=2).encode()
            tamper = release["tamper"]
            signature = self._sign(text + b" " if tamper == "signature" else text)
            if tamper == "manifest":
                text = text.replace(hashlib.sha256(program).hexdigest().encode(),
                                    hashlib.sha256(b"something else").hexdigest().encode())
            if tamper == "unsigned":
                signature = None
            self._signed[key] = (text, signature)
        return self._signed[key]

    def _sign(self, data):
        gpg = self.world.gpg()
        if self._signer is None:
            with open(os.path.join(KEYS_DIR, "release_signing_key.asc")) as f:
                self._signer = gpg.import_keys(f.read())[0]
        return gpg.detach_sign(data, self._signer, None).encode()


def manifest_path(track):
    name = "versions.json" if track == "stable" else f"versions.{track}.json"
    return f"/download/kivo-cli/{name}"


def program_path(version):
    return f"/download/kivo-cli/{version}/kivo-cli-{PLATFORM}"
