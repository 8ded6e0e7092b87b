#!/usr/bin/env python3
"""Lists the fixed phrases of the engine's reasons: every printf format a
refusal or a file failure records (see JobReason in src/core/job.h), and the
pieces a reason is assembled from at run time, one a line, as C strings
without their quotes, sorted and each once.

  python3 tools/reason_formats.py [SOURCE_DIR]      the list
  python3 tools/reason_formats.py --po [SOURCE_DIR]  a .po fragment of the
      phrases the German catalog (src/app/catalogs/de.po) does not have yet,
      with empty msgstr, to translate and append to it

Where they come from, under src/ (the front ends excluded):
- the string arguments of a call to a refusal helper: Refuse, FileFailure
  and every family's Refuse*/…Refuse/…Failure/BlockFailed helper, and the
  Say* helpers that word the same reasons for a view's read;
- the sentences of the families' X-macro lists of reasons (X(name, code,
  "sentence"));
- tables of reason phrases: an entry {Enum::Name, "phrase"} in a file
  whose name speaks of refusals or descriptors;
- a literal wrapped in ReasonText("..."), a piece a sentence is assembled
  from at run time, and the block loop's units (unit = "frame").
"""
import os
import re
import sys

HELPER = re.compile(r"\b(Refuse\w*|\w+Refuse|Say\w*|\w*Failure|Fail\w+|BlockFailed|ReasonText|ReadAll|ReadAt)\s*\(")
XMACRO = re.compile(r"\bX\(\s*\w+\s*,\s*\w+\s*,")
TABLE = re.compile(r"\{\s*\w+::\w+\s*,")
LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
SKIP_FOLDERS = ("app", "cli")


def strip_comments(text):
    out, i, n = [], 0, len(text)
    while i < n:
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
            out.append(" ")
        elif text[i] == '"':
            m = LITERAL.match(text, i)
            if not m:
                out.append(text[i]); i += 1; continue
            out.append(m.group(0)); i = m.end()
        elif text[i] == "'":
            m = re.compile(r"'(?:[^'\\\n]|\\.)*'").match(text, i)
            j = m.end() if m else i + 1
            out.append(text[i:j]); i = j
        else:
            out.append(text[i]); i += 1
    return "".join(out)


def call_end(text, start):
    """The index just past the ')' that closes the '(' before start."""
    depth, i = 1, start
    while i < len(text) and depth:
        c = text[i]
        if c == '"':
            m = LITERAL.match(text, i)
            i = m.end() if m else i + 1
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        i += 1
    return i


def literals(span):
    """The string literals of span, adjacent ones joined as the compiler does."""
    found, last_end, current = [], None, None
    for m in LITERAL.finditer(span):
        if current is not None and span[last_end:m.start()].strip() == "":
            current += m.group(1)
        else:
            if current is not None:
                found.append(current)
            current = m.group(1)
        last_end = m.end()
    if current is not None:
        found.append(current)
    return found


def phrases(path):
    text = strip_comments(open(path, encoding="utf-8").read())
    name = os.path.basename(path)
    found = []
    for m in HELPER.finditer(text):
        # A declaration or definition has no literal among its parameters,
        # so it adds nothing.
        found += literals(text[m.end():call_end(text, m.end())])
    for m in XMACRO.finditer(text):
        found += literals(text[m.end():call_end(text, m.end())])[:1]
    # What a block loop calls its blocks ({.unit = "frame"}), the first word
    # of its reasons.
    found += [m.group(1) for m in re.finditer(r'\bunit\s*=\s*"((?:[^"\\\n]|\\.)*)"', text)]
    if "refusal" in name or "descriptor" in name:
        for m in TABLE.finditer(text):
            found += literals(text[m.end():call_end(text, m.end())])[:1]
    # A phrase with a word in it: "%s" and "%s (%s)" only join others, and a
    # four-character chunk identifier ("DAOX") is a name of the format.
    return [f for f in found if not re.fullmatch(r"[A-Z0-9!]{4}", f) and re.search(r"[A-Za-z]{2}", re.sub(r"%[-+ #0-9.$]*[hlLqjzt]*[a-zA-Z]", "", f))]


def all_phrases(root):
    result = set()
    src = os.path.join(root, "src")
    for folder, dirs, files in os.walk(src):
        rel = os.path.relpath(folder, src)
        if rel.split(os.sep)[0] in SKIP_FOLDERS:
            continue
        for f in files:
            if f.endswith((".cpp", ".h")):
                result.update(phrases(os.path.join(folder, f)))
    return sorted(result)


def catalog_reasons(po):
    """The English texts of the catalog's "reason" entries."""
    have, text = set(), open(po, encoding="utf-8").read()
    for m in re.finditer(r'msgctxt "reason"\s*\nmsgid ((?:"(?:[^"\\\n]|\\.)*"\s*\n)+)', text):
        have.add("".join(LITERAL.findall(m.group(1))))
    return have


def main(argv):
    po = "--po" in argv
    args = [a for a in argv if a != "--po"]
    root = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    found = all_phrases(root)
    if not po:
        for f in found:
            print(f)
        return 0
    have = catalog_reasons(os.path.join(root, "src/app/catalogs/de.po"))
    for f in found:
        if f not in have:
            # msgfmt --check holds a c-format entry's conversions to the English ones.
            flag = "#, c-format\n" if re.search(r"%[^%]", f.replace("%%", "")) else ""
            print('%smsgctxt "reason"\nmsgid "%s"\nmsgstr ""\n' % (flag, f))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
