"""The hardening check finds each unhardened unit in a compilation database
and each missing protection of a program, and nothing in a hardened build."""

import importlib.machinery
import importlib.util
import json
import os
import subprocess

import pytest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-hardening")
_loader = importlib.machinery.SourceFileLoader("check_hardening", SCRIPT)
_spec = importlib.util.spec_from_loader("check_hardening", _loader)
check_hardening = importlib.util.module_from_spec(_spec)
_loader.exec_module(check_hardening)

HARDENED = ("-O3 -DNDEBUG -fstack-protector-strong -fstack-clash-protection -fcf-protection "
            "-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2")

UNIT_CASES = [
    ("hardened", HARDENED, []),
    ("protector all and full control-flow protection",
     "-O2 -fstack-protector-all -fstack-clash-protection -fcf-protection=full -D_FORTIFY_SOURCE=3", []),
    ("unoptimised needs no fortify",
     "-O0 -fstack-protector-strong -fstack-clash-protection -fcf-protection", []),
    ("no optimisation flag needs no fortify",
     "-fstack-protector-strong -fstack-clash-protection -fcf-protection", []),
    ("bare release unit", "-O3 -DNDEBUG -std=c++23",
     ["no stack protector (-fstack-protector-strong)", "no stack clash protection (-fstack-clash-protection)",
      "no control-flow protection (-fcf-protection)", "no _FORTIFY_SOURCE=2 at -O3"]),
    ("protector taken back", HARDENED + " -fno-stack-protector", ["no stack protector (-fstack-protector-strong)"]),
    ("weak protector", HARDENED.replace("-strong", ""), ["no stack protector (-fstack-protector-strong)"]),
    ("clash protection taken back", HARDENED + " -fno-stack-clash-protection",
     ["no stack clash protection (-fstack-clash-protection)"]),
    ("control-flow protection off", HARDENED + " -fcf-protection=none",
     ["no control-flow protection (-fcf-protection)"]),
    ("fortify undefined after", HARDENED + " -U_FORTIFY_SOURCE", ["no _FORTIFY_SOURCE=2 at -O3"]),
    ("fortify level one", HARDENED.replace("=2", "=1"), ["no _FORTIFY_SOURCE=2 at -O3"]),
    ("optimised after -O0 without fortify",
     "-O0 -fstack-protector-strong -fstack-clash-protection -fcf-protection -O1", ["no _FORTIFY_SOURCE=2 at -O1"]),
]


@pytest.mark.parametrize("flags,expected", [case[1:] for case in UNIT_CASES], ids=[case[0] for case in UNIT_CASES])
def test_unit_faults(flags, expected):
    assert check_hardening.unit_faults(flags.split()) == expected


def test_build_faults_name_the_unit():
    commands = [
        {"directory": "/b", "file": "/s/base/src/log.cc", "command": f"/usr/bin/c++ {HARDENED} -c /s/base/src/log.cc"},
        {"directory": "/b", "file": "/s/cmake/fmt_library.cc",
         "arguments": ["/usr/bin/c++", "-O3", "-DNDEBUG", "-c", "/s/cmake/fmt_library.cc"]},
    ]
    assert check_hardening.build_faults(commands) == [
        "/s/cmake/fmt_library.cc: no stack protector (-fstack-protector-strong)",
        "/s/cmake/fmt_library.cc: no stack clash protection (-fstack-clash-protection)",
        "/s/cmake/fmt_library.cc: no control-flow protection (-fcf-protection)",
        "/s/cmake/fmt_library.cc: no _FORTIFY_SOURCE=2 at -O3",
    ]


PIE_HEADER = "  Type:                              DYN (Position-Independent Executable file)\n"
FIXED_HEADER = "  Type:                              EXEC (Executable file)\n"
NOW_PIE = " 0x000000006ffffffb (FLAGS_1)            Flags: NOW PIE\n"
RELRO = "  GNU_RELRO      0x2b1e2d0 0x0000000002b1f2d0\n"

PROGRAM_CASES = [
    ("full relro pie", NOW_PIE, PIE_HEADER, RELRO, []),
    ("bind now in its own entry", " 0x0000000000000018 (BIND_NOW)\n 0x000000006ffffffb (FLAGS_1) Flags: PIE\n",
     PIE_HEADER, RELRO, []),
    ("lazy binding", " 0x000000006ffffffb (FLAGS_1)            Flags: PIE\n", PIE_HEADER, RELRO,
     ["p binds symbols lazily (no BIND_NOW)"]),
    ("no relro", NOW_PIE, PIE_HEADER, "  LOAD 0x0\n", ["p has no read-only relocations (no GNU_RELRO)"]),
    ("fixed address", " 0x000000006ffffffb (FLAGS_1)            Flags: NOW\n", FIXED_HEADER, RELRO,
     ["p is not position independent (no PIE)"]),
    ("shared object, not an executable", " 0x000000006ffffffb (FLAGS_1)            Flags: NOW\n", PIE_HEADER,
     RELRO, ["p is not position independent (no PIE)"]),
]


@pytest.mark.parametrize("dynamic,header,segments,expected", [case[1:] for case in PROGRAM_CASES],
                         ids=[case[0] for case in PROGRAM_CASES])
def test_program_faults(dynamic, header, segments, expected):
    assert check_hardening.program_faults("p", dynamic, header, segments) == expected


HARDENED_LIBRARY = {"__stack_chk_fail", "__memcpy_chk", "memcpy"}

# (name, {library: its undefined symbols}, faults)
LIBRARY_CASES = [
    ("hardened", {"a.a": HARDENED_LIBRARY}, []),
    ("no checked call of its own beside one that has",
     {"a.a": HARDENED_LIBRARY, "b.a": {"__stack_chk_fail", "memcpy", "memset"}}, []),
    ("no protector", {"a.a": {"__memcpy_chk"}}, ["a.a never calls __stack_chk_fail (no stack protector)"]),
    ("no checked function anywhere", {"a.a": {"__stack_chk_fail", "memcpy"}, "b.a": {"__stack_chk_fail"}},
     ["the libraries call no checked function __*_chk (no FORTIFY)"]),
    ("an unhardened library beside a hardened one", {"a.a": HARDENED_LIBRARY, "b.a": {"memcpy", "snprintf"}},
     ["b.a never calls __stack_chk_fail (no stack protector)"]),
    ("each library without the protector named",
     {"a.a": {"__memcpy_chk"}, "b.a": HARDENED_LIBRARY, "c.a": {"memset"}},
     ["a.a never calls __stack_chk_fail (no stack protector)", "c.a never calls __stack_chk_fail (no stack protector)"]),
    ("no libraries given", {}, []),
]


@pytest.mark.parametrize("libraries,expected", [case[1:] for case in LIBRARY_CASES],
                         ids=[case[0] for case in LIBRARY_CASES])
def test_library_faults(libraries, expected):
    assert check_hardening.library_faults(libraries) == expected


def test_build_found_above_the_program(tmp_path):
    (tmp_path / "kivo-cli").mkdir()
    (tmp_path / "compile_commands.json").write_text(json.dumps([]))
    assert check_hardening.find_build(str(tmp_path / "kivo-cli" / "kivo-cli")) == str(tmp_path)


def test_without_a_database_the_check_cannot_run(tmp_path):
    program = tmp_path / "p"
    program.write_bytes(b"")
    result = subprocess.run([SCRIPT, str(program)], capture_output=True, text=True)
    assert result.returncode == 2
    assert "no compile_commands.json above" in result.stderr


def test_each_library_is_read_on_its_own(tmp_path):
    """Two archives built here, one hardened and one not: the check of the
    hardened one alone passes, and the unhardened one beside it fails it."""
    source = tmp_path / "copy.c"
    source.write_text('#include <stdio.h>\n#include <string.h>\n'
                      'int copy(const char* s, int n) {\n'
                      '  char b[16];\n  snprintf(b, sizeof b, "%d:%s", n, s);\n  return (int)strlen(b);\n}\n')
    flags = {"hardened": ["-O2", "-fstack-protector-strong", "-U_FORTIFY_SOURCE", "-D_FORTIFY_SOURCE=2"],
             "bare": ["-O2", "-fno-stack-protector", "-U_FORTIFY_SOURCE"]}
    for name, options in flags.items():
        subprocess.run(["cc", *options, "-c", str(source), "-o", str(tmp_path / f"{name}.o")], check=True)
        subprocess.run(["ar", "rcs", str(tmp_path / f"lib{name}.a"), str(tmp_path / f"{name}.o")], check=True)
    (tmp_path / "main.c").write_text("int main(void) { return 0; }\n")
    program = tmp_path / "p"
    subprocess.run(["cc", "-fPIE", "-pie", "-Wl,-z,relro,-z,now", str(tmp_path / "main.c"), "-o", str(program)],
                   check=True)
    (tmp_path / "compile_commands.json").write_text(json.dumps([
        {"directory": str(tmp_path), "file": str(source), "command": f"cc {HARDENED} -c {source}"}]))

    alone = subprocess.run([SCRIPT, str(program), str(tmp_path / "libhardened.a")], capture_output=True, text=True)
    assert (alone.returncode, alone.stderr) == (0, "")
    beside = subprocess.run([SCRIPT, str(program), str(tmp_path / "libhardened.a"), str(tmp_path / "libbare.a")],
                            capture_output=True, text=True)
    assert beside.returncode == 1
    assert beside.stderr == f"Not hardened: {tmp_path / 'libbare.a'} never calls __stack_chk_fail (no stack protector)\n"
