#!/usr/bin/python3
"""Generates the two built-in data sets of the password library as C++ sources.

    /usr/bin/python3 ostrel-kivo-common/data/generate.py

writes ostrel-kivo-common/src/password/word_list_data.cc and
ostrel-kivo-common/src/password/common_passwords_data.cc. The outputs are
committed; the build never runs this script and never downloads anything.

Sources (Debian packages, needed only to run this script):
  diceware         the large English word list for dice passphrases (7,776 words)
  python3-zxcvbn   a frequency-ranked list of 30,000 leaked passwords, lower case
  hunspell-ru      a Russian dictionary, to recognise Russian passwords typed
                   with the keyboard left in the Latin layout

WORD_LIST is the dice word list without one word ("eskimo", an exonym that many
of the people it names consider a slur), which leaves 7,775 words.

COMMON_PASSWORDS takes its ASCII entries from the ranked list in rank order, its
Cyrillic entries from ranked entries that spell a Russian dictionary word when
read through the Russian keyboard layout, and a few entries from the short
hand-written list SUPPLEMENT below: those that the ranked list cannot give
(entries with a space, non-Latin and accented passwords, the longest entries)
and widespread patterns with regular-expression characters. The script then
checks every rule of the build and refuses to write a list that breaks one.
"""

import os
import re
import sys
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))
OUT_DIR = os.path.join(HERE, "..", "src", "password")

DICE_WORDS = "/usr/lib/python3/dist-packages/diceware/wordlists/wordlist_en_eff.txt"
RU_DICT = "/usr/share/hunspell/ru_RU.dic"
DROPPED_WORD = "eskimo"

COMMON_COUNT = 9840
NON_ASCII_COUNT = 45
SPACE_COUNT = 2
REGEX_COUNT = 42
REGEX_CHARS = set(".?*+[]$")
# Characters with a meaning in regular expressions other than those above are
# kept out, so that the set of special characters stays the one listed.
OTHER_REGEX_CHARS = set("()^|\\{}")

LATIN_KEYS = "`qwertyuiop[]asdfghjkl;'zxcvbnm,."
RUSSIAN_KEYS = "ёйцукенгшщзхъфывапролджэячсмитьбю"

SUPPLEMENT_ASCII = [
    "i love you",
    "thequickbrownfoxjumpsoverthelazydog123",
    "p@$$w0rd",
    "pa$$word",
    "p@$$word",
    "$$$$$$",
    "******",
    "********",
    "qwerty123.",
    "1q2w3e4r5t+",
]
SUPPLEMENT_NON_ASCII = [
    "я тебя люблю",
    "йцукен",
    "йцукенйцукенйцукенйцукенйцукенйцукен",
    "contraseña",
    "hasło",
    "jelszó",
    "şifre",
    "københavn",
]


def fail(message):
    sys.stderr.write("generate.py: %s\n" % message)
    sys.exit(1)


def word_list():
    words = []
    with open(DICE_WORDS, encoding="utf-8") as f:
        for line in f:
            fields = line.split()
            if len(fields) == 2:
                words.append(fields[1])
    if len(words) != 7776:
        fail("the dice word list has %d words, expected 7776" % len(words))
    words.remove(DROPPED_WORD)
    return sorted(words, key=lambda w: w.encode())


def is_lower_case(word):
    return word == word.lower() and not any(c.isupper() for c in word)


def has_control(word):
    return any(unicodedata.category(c) == "Cc" for c in word)


def ranked_passwords():
    sys.path.insert(0, "/usr/lib/python3/dist-packages")
    from zxcvbn.frequency_lists import FREQUENCY_LISTS

    return FREQUENCY_LISTS["passwords"]


def russian_words():
    words = set()
    with open(RU_DICT, encoding="utf-8") as f:
        next(f)  # the entry count
        for line in f:
            word = line.split("/")[0].strip().lower()
            if word:
                words.add(word)
    return words


def common_passwords():
    ranked = ranked_passwords()
    chosen = []
    seen = set()

    def take(word):
        if word in seen:
            return False
        if not (4 <= len(word) <= 38) or len(word.encode()) > 72:
            return False
        if not is_lower_case(word) or has_control(word):
            return False
        if set(word) & OTHER_REGEX_CHARS:
            return False
        seen.add(word)
        chosen.append(word)
        return True

    for word in SUPPLEMENT_ASCII + SUPPLEMENT_NON_ASCII:
        if not take(word):
            fail("supplement entry %r breaks a rule" % word)

    # Russian passwords typed in the Latin layout, read back in Cyrillic.
    layout = str.maketrans(LATIN_KEYS, RUSSIAN_KEYS)
    dictionary = russian_words()
    non_ascii = sum(1 for w in chosen if not w.isascii())
    for word in ranked:
        if non_ascii == NON_ASCII_COUNT:
            break
        if all(c in LATIN_KEYS for c in word):
            cyrillic = word.translate(layout)
            if cyrillic in dictionary and take(cyrillic):
                non_ascii += 1

    def regex_count():
        return sum(1 for w in chosen if set(w) & REGEX_CHARS)

    ascii_wanted = COMMON_COUNT - NON_ASCII_COUNT
    # Entries with regular-expression characters are rarer than the rest: take
    # them from the whole ranked list, the others from its head.
    for word in ranked:
        if regex_count() == REGEX_COUNT:
            break
        if word.isascii() and set(word) & REGEX_CHARS and " " not in word:
            take(word)
    ascii_count = sum(1 for w in chosen if w.isascii())
    for word in ranked:
        if ascii_count == ascii_wanted:
            break
        if word.isascii() and not (set(word) & REGEX_CHARS) and " " not in word and take(word):
            ascii_count += 1

    chosen.sort(key=lambda w: (len(w), w.encode()), reverse=True)
    check_common_passwords(chosen)
    return chosen


def check_common_passwords(entries):
    def expect(cond, what):
        if not cond:
            fail("COMMON_PASSWORDS: " + what)

    expect(len(entries) == COMMON_COUNT, "%d entries" % len(entries))
    expect(len(set(entries)) == len(entries), "duplicates")
    expect(all(is_lower_case(w) and not has_control(w) for w in entries), "case or control characters")
    expect(sum(1 for w in entries if " " in w) == SPACE_COUNT, "entries with a space")
    expect(min(len(w) for w in entries) == 4 and max(len(w) for w in entries) == 38, "lengths in characters")
    expect(min(len(w.encode()) for w in entries) == 4 and max(len(w.encode()) for w in entries) == 72,
           "lengths in bytes")
    expect(sum(1 for w in entries if not w.isascii()) == NON_ASCII_COUNT, "non-ASCII entries")
    cyrillic = sum(1 for w in entries if any("CYRILLIC" in unicodedata.name(c, "") for c in w))
    expect(cyrillic * 2 > NON_ASCII_COUNT, "most non-ASCII entries Cyrillic")
    expect(sum(1 for w in entries if set(w) & REGEX_CHARS) == REGEX_COUNT, "entries with pattern characters")
    expect(entries == sorted(entries, key=lambda w: (len(w), w.encode()), reverse=True), "order")


def check_word_list(words):
    def expect(cond, what):
        if not cond:
            fail("WORD_LIST: " + what)

    expect(len(words) == 7775, "%d words" % len(words))
    expect(len(set(words)) == len(words), "duplicates")
    expect(all(re.fullmatch(r"[a-z-]{3,9}", w) for w in words), "alphabet or lengths")
    expect([w for w in words if "-" in w] == ["drop-down", "felt-tip", "t-shirt", "yo-yo"], "hyphenated words")
    histogram = {n: sum(1 for w in words if len(w) == n) for n in range(3, 10)}
    expect(histogram == {3: 82, 4: 467, 5: 928, 6: 1371, 7: 1591, 8: 1779, 9: 1557}, "histogram %r" % histogram)
    expect(sum(len(w) for w in words) == 54362, "total characters")


def cxx_string(word):
    return '"' + word.replace("\\", "\\\\").replace('"', '\\"') + '"'


def write_source(path, header, name, words, check=None):
    # The texts as one block of bytes and the offset at which each starts
    # (a StringTable): unlike an array of string views, nothing in it is a
    # pointer that the loader would have to relocate at every start.
    starts = [0]
    for w in words:
        starts.append(starts[-1] + len(w.encode("utf-8")))
    lines = [
        "// Generated by ostrel-kivo-common/data/generate.py; do not edit.",
        '#include "%s"' % header,
        "",
        "#include <cstdint>",
        "#include <string_view>",
        "",
    ]
    if check:
        lines += ['#include "password/data_rules.h"', ""]
    lines += [
        "namespace ostrel::kivo_common {",
        "",
        "namespace {",
        "",
        "constexpr char kBytes[] =",
    ]
    lines += ["    %s" % cxx_string(w) for w in words]
    lines[-1] += ";"
    lines += ["", "constexpr std::uint32_t kStarts[] = {"]
    for i in range(0, len(starts), 12):
        lines.append("    " + " ".join("%d," % n for n in starts[i:i + 12]))
    lines += [
        "};",
        "",
        "}  // namespace",
        "",
        "constexpr StringTable %s(std::string_view(kBytes, sizeof kBytes - 1), kStarts);" % name,
        "",
    ]
    if check:
        # Checked while compiling; the larger list is checked by the tests,
        # since the compiler's constant evaluation of it takes too long.
        lines += ["static_assert(%s(%s).empty());" % (check, name), ""]
    lines += ["}  // namespace ostrel::kivo_common", ""]
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


def main():
    words = word_list()
    check_word_list(words)
    common = common_passwords()
    write_source(os.path.join(OUT_DIR, "word_list_data.cc"), "ostrel/kivo_common/password/word_list.h", "WORD_LIST",
                 words, "word_list_violation")
    write_source(os.path.join(OUT_DIR, "common_passwords_data.cc"), "ostrel/kivo_common/password/common_passwords.h",
                 "COMMON_PASSWORDS", common)


if __name__ == "__main__":
    main()
