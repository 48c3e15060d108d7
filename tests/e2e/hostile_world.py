"""A world written by others who mean harm: every text the double serves (vault, folder and item
names, field names, attachment names and types, token and agent names, the group, the members'
addresses, the invited vault, the agent's reasons, the SSH key comments, the service's error text)
ends in HOSTILE, which holds ESC, BEL, CR, DEL, the C1 controls U+009B and U+0085, an OSC 52
clipboard write, a screen clear, every bidirectional embedding, override and isolate (U+202A-U+202E,
U+2066-U+2069), the line and paragraph separators (U+2028, U+2029) and a line break followed by a
forged line.

`STORED` collects every such text as the double stores it, so that a JSON form can be checked to
carry each one unchanged."""

# The characters that reorder what a line shows, or break it where a terminal does not.
REORDERING = "\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069\u2028\u2029"
HOSTILE = "\x1b]52;c;SGk=\x07\x1b[2J\r\x7f\u009b31m\u0085" + REORDERING + "\nFORGED line\x1b[0m"
FORGED = "FORGED"

STORED = set()


def hostile(label):
    """`label` followed by the hostile tail, recorded in STORED."""
    text = label + HOSTILE
    STORED.add(text)
    return text


# Every name in the world, by role.
VAULT = hostile("Vault")
FOLDER = hostile("Folder")
LOGIN = hostile("Login")
NOTE = hostile("Note")
FIELD = hostile("Field")
TOTP_FIELD = hostile("Totp field")
BROKEN_TOTP_FIELD = hostile("Broken totp field")
ATTACHMENT = hostile("Attachment")
MIME = hostile("text/plain")
TOKEN = hostile("Token")
AGENT = hostile("Agent")
GROUP = hostile("Group")
ALICE_ADDRESS = hostile("alice@kivo.test")
BOB_ADDRESS = hostile("bob@kivo.test")
MEMBER_ADDRESS = hostile("member@kivo.test")
SHARED_VAULT = hostile("Shared vault")
INVITED_VAULT = hostile("Invited vault")
KEYS_VAULT = hostile("Keys vault")
KEY = hostile("Key")
BROKEN_KEY = hostile("Broken key")
KEY_COMMENT = hostile("comment")
REASON = hostile("Reason")
ERROR_TEXT = hostile("Error")
ERROR_VAULT = hostile("Failing vault")

# A multi-line text shown with its line breaks kept (a note in `item view`) goes on after the
# break in a line of its own, escaped.
ESCAPED_TAIL = HOSTILE.split("\n", 1)[1].replace("\x1b", "\\u{1b}").encode()

TOTP_URI = "otpauth://totp/x?secret=JBSWY3DPEHPK3PXP"

# The bytes a terminal acts on, by name.
_CONTROLS = {0x1b: "ESC", 0x07: "BEL", 0x0d: "CR", 0x7f: "DEL"}


def _controls_in(line):
    """The names of the controls in one line: the C0 ones and DEL as bytes, C1 ones encoded in
    UTF-8 (C2 80..C2 9F), the reordering characters, and raw bytes 0x80..0x9F outside valid
    UTF-8."""
    found = []
    for ch in line.decode("utf-8", errors="surrogateescape"):
        code = ord(ch)
        if code in _CONTROLS:
            found.append(_CONTROLS[code])
        elif 0x80 <= code <= 0x9F:
            found.append(f"C1 U+{code:04X}")
        elif ch in REORDERING:
            found.append(f"reordering U+{code:04X}")
        elif 0xDC80 <= code <= 0xDC9F:
            found.append(f"raw byte 0x{code - 0xDC00:02X}")
    return list(dict.fromkeys(found))


def offences(stream, data, allowed=()):
    """What in `data` (one output stream) would drive a terminal or forge a line, one entry per
    line that does; empty when the stream is clean. Lines in `allowed` may begin with FORGED."""
    found = []
    for number, line in enumerate(data.split(b"\n"), 1):
        controls = _controls_in(line)
        if controls:
            found.append(f"{stream} line {number}: {', '.join(controls)} in {line!r}")
        if line.startswith(FORGED.encode()) and line not in allowed:
            found.append(f"{stream} line {number}: forged line {line!r}")
    return found


def json_strings(value):
    """Every string of a JSON document, keys included."""
    if isinstance(value, str):
        yield value
    elif isinstance(value, dict):
        for k, v in value.items():
            yield k
            yield from json_strings(v)
    elif isinstance(value, list):
        for v in value:
            yield from json_strings(v)


def altered(value):
    """The hostile texts of a JSON document that hold no stored text as it is (a message may hold
    a name within it), and those that do, to show that the document reached the world."""
    seen = [s for s in json_strings(value) if FORGED in s]
    kept = [s for s in seen if any(t in s for t in STORED)]
    return [s for s in seen if s not in kept], kept
