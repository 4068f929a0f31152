#!/usr/bin/python3
"""Lists the design documents' backticked names that the code does not define.

Every backticked identifier of the design documents (functions, types,
`Class::Method` members, fields, macros, enumerators and constants) is looked
up, section by section, among the names the tree defines:

- the symbols of the built static libraries, shared libraries and programs
  (`nm -C --defined-only`), which gives functions and methods with their class;
- the identifiers that universal ctags finds in the product sources (headers
  and sources outside tests/, bench/ and fuzz/): types, fields, macros,
  enumerators, inline functions and the members of implementation classes,
  which nm does not show; with --locals also local variables and parameters;
- the identifier tokens of those sources outside comments and string
  literals, for what a macro defines.

A member field held with the house prefix or suffix (`name_`, `m_name`,
`mName`, `s_name`, `g_name`) counts as the same name; a name found only as a
part of a longer identifier, or only in a comment, does not.

Skipped: plain lower-case words (keys, commands), the programs' names, spans
with a path, a point, a space or an operator, and names that the system's
headers spell (libc, OpenSSL, GLib, GTK, X11, PulseAudio, PipeWire, jsoncpp,
libgcc, libei under .deps): those are the libraries' own.

Usage:

    tools/partNames.py DOCS_FOLDER [--build build] [--locals] [--near]

DOCS_FOLDER holds the design documents (*.md). The output has three lists:

1. Missing names: the name and the sections that use it, marked [neighbour]
   when every use is in a section that lists what it needs of another
   subsystem (or cites one), whose own sections may name the thing otherwise,
   and [text] when the code quotes the name in a string (a log line naming a
   function that is called something else). --near adds the code's names that
   contain the name, that it contains, or that differ from it only in case.
2. Function or type names that the code has only as a field or a local,
   beside a function or type whose name contains them (a table's entry
   `OnInvoked` while the function is `OnInvokedCb`).
3. Names the code spells only inside string literals: environment variables,
   configuration keys, lock names, X atoms.

Exits 0 when the first two lists are empty, 1 otherwise.
"""
import argparse
import collections
import glob
import json
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PRODUCT_DIRS = ["lib", "html5mmr", "server", "extensionBridge", "link-dispatcher",
                "screenTap", "standin"]
PROGRAMS = {"mediaHub", "extensionBridge", "link-dispatcher", "screenTap"}
SYSTEM_HEADER_DIRS = ["/usr/include", os.path.join(ROOT, ".deps")] + \
    sorted(glob.glob("/usr/lib/gcc/*/*/include"))

IDENT = r"[A-Za-z_~][A-Za-z0-9_]*"
QUALIFIED = re.compile(r"^(?:%s::)*%s$" % (IDENT, IDENT))
HEADING = re.compile(r"^# (.*)$")
# Kernel calls and platform names that no installed header spells as a word.
PLATFORM_EXTRA = {"tkill", "gettid"}


def sections(folder):
    """Yields (section label, text) for every top-level heading of every document."""
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".md"):
            continue
        doc = name[:-3]
        label, lines = doc + ":" + "preamble", []
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            for line in f:
                m = HEADING.match(line)
                if m:
                    if lines:
                        yield label, "".join(lines)
                    title = m.group(1)
                    label = doc + ":" + (title.split(":")[0] if title.startswith("Part ") else title)
                    lines = []
                else:
                    lines.append(line)
        if lines:
            yield label, "".join(lines)


def names_of_span(span):
    """The identifiers a backticked span names, or nothing for text that is no name."""
    span = span.strip()
    span = re.sub(r"\(\)$", "", span)
    span = span.rstrip("*& ")
    if "<" in span:
        # A template use names the template and its arguments: `RCPtr<LogWriter>`.
        parts = [p for p in re.split(r"[<>, ]+", span) if p]
        outer = re.sub(r"<.*>", "", span)
        if QUALIFIED.match(outer):
            parts.append(outer)
        return [p for p in parts if QUALIFIED.match(p) and p != "T"]
    if not QUALIFIED.match(span):
        return []
    return [span]


def is_plain_word(name):
    return "::" not in name and re.fullmatch(r"[a-z][a-z0-9]*", name) is not None


# How far from a name a "Part 0.N" citation makes the use a neighbour's view.
CITE_REACH = 100
NEIGHBOUR_SECTION = re.compile(r":Part 0\.\d+$")


def collect_doc_names(folder):
    """name -> sections that use it, and the names whose every use is a neighbour's
    view: a section that only lists what it needs of another subsystem, or a line that
    cites such a section. The subsystem's own sections hold for those names."""
    used = collections.defaultdict(list)
    own = set()
    for label, text in sections(folder):
        neighbour = NEIGHBOUR_SECTION.search(label)
        for line in text.splitlines():
            for m in re.finditer(r"`([^`\n]+)`", line):
                around = line[max(0, m.start() - CITE_REACH):m.end() + CITE_REACH]
                cited = neighbour or re.search(r"\bPart 0\.\d", around)
                for name in names_of_span(m.group(1)):
                    if is_plain_word(name) or name.startswith("~") or name in PROGRAMS:
                        continue
                    if label not in used[name]:
                        used[name].append(label)
                    if not cited:
                        own.add(name)
    neighbour_only = set(used) - own
    return used, neighbour_only


def nm_symbols(build):
    """(qualified name, is code) for what the build defines, without parameters or
    template arguments."""
    files = []
    for top, dirs, names in os.walk(build):
        dirs[:] = [d for d in dirs if d not in ("CMakeFiles", "tests", "bench", "fuzz", "_deps")]
        for n in names:
            p = os.path.join(top, n)
            if n.endswith((".a", ".so")) or (os.access(p, os.X_OK) and os.path.isfile(p)
                                               and not n.endswith((".sh", ".py"))):
                files.append(p)
    found = set()
    for p in files:
        r = subprocess.run(["nm", "-C", "--defined-only", p], capture_output=True, text=True)
        for line in r.stdout.splitlines():
            parts = line.split(" ", 2)
            if len(parts) < 3:
                continue
            sym = strip_templates(parts[2])
            sym = sym.split("(", 1)[0].strip()
            sym = re.sub(r"^.* ", "", sym)  # return types of template instances
            if sym:
                found.add((sym, parts[1] in "TtWw"))
    return found


def strip_templates(text):
    out, depth = [], 0
    for ch in text:
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth = max(0, depth - 1)
        elif depth == 0:
            out.append(ch)
    return "".join(out)


def ctags_entries(paths, locals_too):
    kinds = "+p+x" + ("+l+z" if locals_too else "")
    cmd = ["ctags", "-R", "--output-format=json", "--languages=C,C++", "--langmap=C++:+.h",
           "--kinds-C++=" + kinds, "--kinds-C=" + kinds, "--fields=+KZs", "-f", "-"] + paths
    r = subprocess.run(cmd, capture_output=True, text=True, cwd=ROOT)
    for line in r.stdout.splitlines():
        try:
            e = json.loads(line)
        except ValueError:
            continue
        if e.get("_type") == "tag":
            yield e


def system_words(candidates):
    """The candidates that the system's headers spell as whole words."""
    plain = sorted({c.split("::")[-1] for c in candidates})
    dirs = [d for d in SYSTEM_HEADER_DIRS if os.path.isdir(d)]
    if not plain or not dirs:
        return set()
    r = subprocess.run(["grep", "-rhowFI", "-f", "/dev/stdin"] + dirs,
                       input="\n".join(plain) + "\n", capture_output=True, text=True)
    return set(r.stdout.split()) | PLATFORM_EXTRA


LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
WORD = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


def product_sources():
    for d in PRODUCT_DIRS:
        for top, _, names in os.walk(os.path.join(ROOT, d)):
            for n in sorted(names):
                if n.endswith((".c", ".cpp", ".h")):
                    with open(os.path.join(top, n), encoding="utf-8", errors="replace") as f:
                        yield COMMENT.sub(" ", f.read())


def code_words():
    """(identifier tokens outside comments and string literals, words of the string
    literals that hold no space). The tokens catch what a macro defines (ctags does not
    expand `NAME_DEFINE(Name, ...)`); the literal words are keys, variables, atoms, lock
    names and the quoted function names of log lines ("%s: ...", "Name")."""
    tokens, texts = set(), set()
    for text in product_sources():
        for lit in LITERAL.findall(text):
            if " " not in lit and "\\n" not in lit:
                texts.update(WORD.findall(lit))
        tokens.update(WORD.findall(LITERAL.sub('""', text)))
    return tokens, texts


def looks_like_function(name):
    """CamelCase with a capital first: a function or type name, not a key or a variable."""
    last = name.split("::")[-1]
    return re.fullmatch(r"[A-Z][A-Za-z0-9]*[a-z][A-Za-z0-9]*(_[A-Za-z0-9]+)?", last) is not None


def field_forms(name):
    forms = {name, name + "_", "m_" + name, "_" + name, "s_" + name, "g_" + name}
    if name[:1].islower():
        cap = name[0].upper() + name[1:]
        forms |= {"m" + cap, "s" + cap, "g" + cap, "k" + cap}
    return forms


def camel_words(name):
    return re.findall(r"[A-Z]+(?![a-z])|[A-Z]?[a-z0-9]+", name)


def camel_contains(longer, shorter):
    """True when the words of `shorter` stand in a row among the words of `longer`."""
    a, b = camel_words(longer), camel_words(shorter)
    return len(b) < len(a) and any(a[i:i + len(b)] == b for i in range(len(a) - len(b) + 1))


# ctags kinds grouped by what they define; nm's code symbols count as functions.
KIND_GROUP = {"function": "function", "prototype": "function", "class": "type", "struct": "type",
              "enum": "type", "typedef": "type", "union": "type", "namespace": "type",
              "member": "member", "macro": "macro", "enumerator": "constant",
              "variable": "variable", "externvar": "variable", "local": "local",
              "parameter": "local"}


class CodeNames:
    def __init__(self, build, locals_too):
        self.kinds = collections.defaultdict(set)   # plain name -> groups
        self.scoped = set()                         # every `A::B` suffix of a qualified name
        for q, code in nm_symbols(build):
            self.add(q.split("::"), "function" if code else "variable")
        for e in ctags_entries([d for d in PRODUCT_DIRS if os.path.isdir(os.path.join(ROOT, d))],
                               locals_too):
            scope = e.get("scope")
            parts = (strip_templates(scope).split("::") if scope else []) + [e["name"]]
            self.add(parts, KIND_GROUP.get(e.get("kind"), "other"))
        self.tokens, self.texts = code_words()
        for t in self.tokens - set(self.kinds):
            self.kinds[t].add("token")

    def add(self, parts, group):
        if not parts[-1]:
            return
        self.kinds[parts[-1]].add(group)
        for i in range(len(parts) - 1):
            self.scoped.add("::".join(parts[i:]))

    def has(self, name):
        if "::" in name:
            owner, member = name.rsplit("::", 1)
            return any(owner + "::" + f in self.scoped for f in field_forms(member))
        return any(f in self.kinds for f in field_forms(name))

    def held_only_as_member(self, name):
        """For a function or type name that the code has only as a field, a local or a
        parameter: the functions and types whose names contain it (`OnInvoked` held as a
        sink's field while the function is `OnInvokedCb`)."""
        last = name.split("::")[-1]
        if not last[:1].isupper() or "::" in name or len(last) < 2:
            return []
        kinds = self.kinds.get(last, set())
        if not kinds & {"member", "local"} or kinds - {"member", "local", "token"}:
            return []
        return sorted(n for n, g in self.kinds.items()
                      if g & {"function", "type"} and camel_contains(n, last))[:8]

    def near(self, name):
        """Code names that contain the name, that it contains, or that differ only in case."""
        last = name.split("::")[-1]
        low = last.lower()
        hits = sorted(n for n in self.kinds
                      if n != last and not n.startswith("_Z") and (n.lower() == low or camel_contains(n, last)
                                        or (len(n) > 5 and camel_contains(last, n)
                                            and self.kinds[n] & {"function", "type"})))
        return hits[:10]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("docs", help="folder of the design documents (*.md)")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"), help="build folder for nm")
    ap.add_argument("--locals", action="store_true", help="count local variables and parameters")
    ap.add_argument("--near", action="store_true", help="show code names that contain each name")
    args = ap.parse_args()

    used, neighbour_only = collect_doc_names(args.docs)
    code = CodeNames(args.build, args.locals)
    missing = [n for n in sorted(used) if not code.has(n)]
    library = system_words(missing)
    missing = [n for n in missing if n.split("::")[-1] not in library]
    # A function's name quoted in a log line stays missing: the function has another name.
    as_text = [n for n in missing if n in code.texts and not looks_like_function(n)]
    missing = [n for n in missing if n not in as_text]
    for n in missing:
        marks = (" [neighbour]" if n in neighbour_only else "") + (" [text]" if n in code.texts else "")
        line = "%s%s\t%s" % (n, marks, " ".join(used[n]))
        if args.near:
            near = code.near(n)
            if near:
                line += "\t~ " + " ".join(near)
        print(line)
    shadowed = [(n, code.held_only_as_member(n)) for n in sorted(used) if code.has(n)]
    shadowed = [(n, c) for n, c in shadowed if c]
    if shadowed:
        print("# only as a field or local, beside functions or types that contain the name")
        for n, c in shadowed:
            print("%s\t%s\t~ %s" % (n, " ".join(used[n]), " ".join(c)))
    if as_text:
        print("# only as texts in the code")
        for n in as_text:
            print("%s\t%s" % (n, " ".join(used[n])))
    print("%d names, %d missing, %d only as texts, %d only as fields" %
          (len(used), len(missing), len(as_text), len(shadowed)), file=sys.stderr)
    return 1 if missing or shadowed else 0


if __name__ == "__main__":
    sys.exit(main())
