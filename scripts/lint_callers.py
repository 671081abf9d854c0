#!/usr/bin/python3
"""Fails on a function declared in a header of the program that the program never reaches.
  lint_callers.py COMPILE_COMMANDS [JOBS]
Every source the build compiles outside tests/ is parsed with libclang (Debian's python3-clang).
What each function's body refers to (a call, its address, a use in a template) is an edge; the
program reaches what its entry points reach along those edges: each `main`, and what code outside
any function refers to (the command table, a global's initializer). Functions that only call each
other, with nothing reaching the first, are found as surely as one that nothing names. A function
counts as reached only from outside tests/. Declarations are those in the headers of src/ and
migration/src; a header that no such source includes is taken from a test source that does. Left
out, as the language calls them without naming them: constructors, destructors, operators and
conversions, `begin`/`end` (a range-for), and deleted functions; what their bodies refer to counts
as reached. A virtual function is reached when it, a function it overrides or one that overrides
it is. A name that a template leaves unresolved reaches every function of that name, and so does
a name that a constraint calls (`requires(...)`, a concept), which libclang does not show. The
clang of libclang lacks std::source_location: scripts/source_location_stand_in.hpp stands in for
it, so that every source parses whole (a source that does not fails the check)."""
import ctypes
import functools
import json
import multiprocessing
import os
import re
import shlex
import sys

from clang import cindex
from clang.cindex import CursorKind

TOP = os.getcwd()
# Functions that only the tests call, each kept for the reason given (with what it reaches); a
# function left out of this list that the program does not reach fails the check.
KEPT = {
    ("migration/src/migrator.hpp", "down"): "each migration's way back, which the migration tests run",
    ("src/core/json/source.hpp", "skip"): "a reader's whole set of steps, as the text reader has them",
    ("src/core/json/source.hpp", "place"): "a reader's whole set of steps, as the text reader has them",
    ("src/core/handle/run_turns.hpp", "calls_of"): "how the tests see a call waiting for its run's turn",
    ("src/core/types/datetime.hpp", "from_unix_millis"): "the tests' instants in milliseconds",
    ("src/database/database.hpp", "waiting_count"): "how the pool's tests see a caller waiting",
    ("src/database/entities/owned_robot.hpp", "owned_robot_from_row"):
        "the owned robot of a row read alone, beside the joined form the listings read",
    ("src/database/entity.hpp", "state"): "how the tests see which values a change writes",
    ("src/main/app/self_updater.hpp", "config"): "how the updater's tests see the target its settings give",
    ("src/main/shell/facilities/registry.hpp", "set_scope_folders"): "the facilities' tests' own folders",
    ("src/main/shell/facilities/registry.hpp", "installed"): "what the registry's tests see installed",
    ("src/modules/control/services/communication/session_state.hpp", "turns_asked"):
        "how the robot link's tests see a command waiting for its turn",
    ("src/modules/control/services/communication/ssh_session.hpp", "execute_command"):
        "the whole output of a remote command, which the link's tests read",
    ("src/services/network/socket.hpp", "parse"): "the tests' endpoints from dotted text",
    ("src/services/process/shell_command.hpp", "run_shell_command"):
        "the tests' way to run a short tool (git, minisign, sh) and read all it printed",
    ("src/setup/services/minisign.hpp", "verify_minisign"):
        "the check of a signature held in memory, beside the file form the updater uses",
}
HEADER_ROOTS = ("src/", "migration/src/")
# Gives libclang the std::source_location that its clang lacks.
STAND_IN = os.path.join(TOP, "scripts", "source_location_stand_in.hpp")
SKIPPED_NAMES = {"begin", "end"}
# Flags of g++ that libclang does not take; the warnings are not this check's business.
DROPPED = re.compile(r"^(-W.*|-fdiagnostics.*|-fno-sanitize-recover.*|-o|-c|-MD|-MT|-MF|-MQ)$")

FUNCTION_KINDS = {CursorKind.FUNCTION_DECL, CursorKind.CXX_METHOD, CursorKind.FUNCTION_TEMPLATE}
REFERENCE_KINDS = {CursorKind.DECL_REF_EXPR, CursorKind.MEMBER_REF_EXPR, CursorKind.CALL_EXPR,
                   CursorKind.OVERLOADED_DECL_REF}
SCOPE_KINDS = {CursorKind.NAMESPACE, CursorKind.CLASS_DECL, CursorKind.STRUCT_DECL,
               CursorKind.CLASS_TEMPLATE, CursorKind.UNEXPOSED_DECL, CursorKind.LINKAGE_SPEC}


@functools.lru_cache(maxsize=None)
def relative(path):
    real = os.path.realpath(path)
    return os.path.relpath(real, TOP) if real.startswith(TOP + os.sep) else None


def arguments(entry):
    words = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    kept, skip = [], False
    for word in words[1:]:
        if skip:
            skip = False
            continue
        if word in ("-o", "-MT", "-MF", "-MQ"):
            skip = True
            continue
        if DROPPED.match(word) or os.path.realpath(os.path.join(entry["directory"], word)) == entry["path"]:
            continue
        kept.append(word)
    return kept + ["-Wno-everything", "-include", STAND_IN]


def overridden(cursor):
    """The functions that the method overrides, directly."""
    lib = cindex.conf.lib
    if not getattr(lib.clang_getOverriddenCursors, "argtypes", None):
        lib.clang_getOverriddenCursors.argtypes = [
            cindex.Cursor, ctypes.POINTER(ctypes.POINTER(cindex.Cursor)), ctypes.POINTER(ctypes.c_uint)]
        lib.clang_disposeOverriddenCursors.argtypes = [ctypes.POINTER(cindex.Cursor)]
    found = ctypes.POINTER(cindex.Cursor)()
    count = ctypes.c_uint()
    lib.clang_getOverriddenCursors(cursor, ctypes.byref(found), ctypes.byref(count))
    result = [found[i] for i in range(count.value)]
    for method in result:
        method._tu = cursor._tu
    if count.value:
        lib.clang_disposeOverriddenCursors(found)
    return result


def roots(cursor, seen=None):
    """The USRs of the first declarations of the method's virtual family (itself when it overrides
    nothing)."""
    seen = seen if seen is not None else set()
    above = overridden(cursor)
    if not above:
        return {cursor.get_usr()}
    result = set()
    for method in above:
        if method.get_usr() not in seen:
            seen.add(method.get_usr())
            result |= roots(method, seen)
    return result


IDENTIFIER = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


def dependent_name(cursor):
    """The name that a reference left unresolved by a template uses ("value" of `taken.value`,
    "take" of `P::take`, "get" of `std::get<I>`): its last identifier outside template arguments."""
    depth, name = 0, None
    for token in cursor.get_tokens():
        text = token.spelling
        if text == "<":
            depth += 1
        elif text == ">" and depth > 0:
            depth -= 1
        elif depth == 0 and IDENTIFIER.match(text):
            name = text
    return name


def is_deleted(cursor):
    tokens = [token.spelling for token in cursor.get_tokens()]
    return tokens[-2:] == ["=", "delete"]


def is_special_template(cursor):
    """A template of a constructor, destructor or conversion: the language calls it unnamed, and
    what its body refers to counts as reached, as for the plain ones."""
    if cursor.kind != CursorKind.FUNCTION_TEMPLATE:
        return False
    templated = CursorKind.from_id(cindex.conf.lib.clang_getTemplateCursorKind(cursor))
    return templated in (CursorKind.CONSTRUCTOR, CursorKind.DESTRUCTOR, CursorKind.CONVERSION_FUNCTION)


CONSTRAINT = re.compile(r"\b(requires|concept)\b")
CALLED_NAME = re.compile(r"\b([A-Za-z_][A-Za-z0-9_]*)\s*[<(]")


def constraint_names(text):
    """The names that the constraints of a source call (`requires(keys_within<A, B>())`, a
    concept's definition), which libclang does not show: the compiler calls them at every use."""
    found = set()
    for match in CONSTRAINT.finditer(text):
        at = match.end()
        while at < len(text) and text[at].isspace():
            at += 1
        if match.group(1) == "requires" and at < len(text) and text[at] in "({":
            opening, closing = text[at], ")" if text[at] == "(" else "}"
            depth, end = 0, at
            while end < len(text):
                depth += text[end] == opening
                depth -= text[end] == closing
                end += 1
                if depth == 0:
                    break
        else:
            ends = [i for i in (text.find(";", at), text.find("{", at)) if i >= 0]
            end = min(ends) if ends else len(text)
        found |= set(CALLED_NAME.findall(text[at:end]))
    return found


def declared_in_header(cursor):
    where = cursor.location.file
    path = relative(where.name) if where else None
    return path if path and path.startswith(HEADER_ROOTS) and path.endswith((".hpp", ".h")) else None


def checked(cursor):
    name = cursor.spelling
    if name.startswith("operator") or name in SKIPPED_NAMES or name == "main":
        return False
    if cursor.kind == CursorKind.FUNCTION_TEMPLATE:
        templated = CursorKind.from_id(cindex.conf.lib.clang_getTemplateCursorKind(cursor))
        if templated not in (CursorKind.FUNCTION_DECL, CursorKind.CXX_METHOD):
            return False
    return not is_deleted(cursor)


def scan(entry):
    """What one source declares in the program's headers and what it refers to outside tests/."""
    index = cindex.Index.create()
    unit = index.parse(entry["path"], args=arguments(entry),
                       options=cindex.TranslationUnit.PARSE_INCOMPLETE)
    declared = {}      # USR -> (name, file, line, roots)
    functions = {}     # USR -> (name, roots) of every function of the program the source defines
    referred = {}      # owner USR (None outside any function) -> the USRs it refers to
    names = {}         # owner USR -> the names it leaves unresolved in a template
    files = {relative(inclusion.include.name) for inclusion in unit.get_includes()}
    errors = [str(d) for d in unit.diagnostics if d.severity >= cindex.Diagnostic.Error]

    def walk(cursor, owner, in_tests, top=False):
        for child in cursor.get_children():
            where = child.location.file
            path = relative(where.name) if where else None
            # Only the declarations of the system's headers are left out; an expression inside
            # the program's code may have its location there (or none) and is looked at.
            if path is None and top:
                continue
            child_in_tests = path.startswith("tests/") if path else in_tests
            kind = child.kind
            inner_owner = owner
            if kind in FUNCTION_KINDS and path and not is_special_template(child):
                header = declared_in_header(child)
                usr = child.canonical.get_usr()
                if usr not in functions:
                    family = roots(child) if kind == CursorKind.CXX_METHOD else {usr}
                    functions[usr] = (child.spelling, sorted(family))
                    if header and checked(child):
                        declared[usr] = (child.spelling, header, child.location.line, sorted(family))
                inner_owner = usr
            elif kind in REFERENCE_KINDS and not child_in_tests:
                target = child.referenced
                if target is not None and target.kind in FUNCTION_KINDS:
                    usr = target.canonical.get_usr()
                    if usr != owner:
                        edges = referred.setdefault(owner, set())
                        edges.add(usr)
                        if target.kind == CursorKind.CXX_METHOD:
                            edges.update(roots(target))
                        # A member of a class template's instance, or an instance of a function
                        # template, stands for what it was made from.
                        template = target
                        for _ in range(4):
                            template = cindex.conf.lib.clang_getSpecializedCursorTemplate(template)
                            if template is None:
                                break
                            edges.add(template.canonical.get_usr())
                elif kind != CursorKind.CALL_EXPR and (target is None or target.kind == CursorKind.OVERLOADED_DECL_REF):
                    name = child.spelling or dependent_name(child)
                    if name:
                        names.setdefault(owner, set()).add(name)
            if in_tests and child_in_tests and kind not in SCOPE_KINDS:
                continue
            walk(child, inner_owner, child_in_tests)

    walk(unit.cursor, None, entry["test"], top=True)
    return entry["file"], declared, functions, referred, names, files, errors[:3]


def main():
    commands = json.load(open(sys.argv[1]))
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else os.cpu_count()
    entries = []
    for entry in commands:
        path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        rel = relative(path)
        if rel is None or not rel.endswith((".cpp", ".cc")) or not rel.startswith(
                ("src/", "migration/", "bench/", "tests/")):
            continue
        entries.append(dict(entry, path=os.path.realpath(path), file=rel, test=rel.startswith("tests/")))
    product = [e for e in entries if not e["test"]]

    declared, functions, referred, names, seen_headers = {}, {}, {}, {}, set()
    with multiprocessing.Pool(jobs) as pool:
        results = pool.map(scan, product, chunksize=1)
        for source, decls, defined, refs, unresolved, files, errors in results:
            if errors:
                print("lint: libclang could not parse " + source + ": " + "; ".join(errors), file=sys.stderr)
                sys.exit(1)
            for usr, decl in decls.items():
                declared.setdefault(usr, decl)
            for usr, function in defined.items():
                functions.setdefault(usr, function)
            for owner, targets in refs.items():
                referred.setdefault(owner, set()).update(targets)
            for owner, unresolved_names in unresolved.items():
                names.setdefault(owner, set()).update(unresolved_names)
            seen_headers |= {f for f in files if f}
        # Headers that only tests include: their declarations come from a test source.
        headers = {h for h in os.popen("git ls-files -- 'src/*.hpp' 'src/*.h' 'migration/src/*.hpp'").read().split()}
        unseen = headers - seen_headers
        tests = [e for e in entries if e["test"]]
        wanted = []
        for header in sorted(unseen):
            base = os.path.basename(header)
            for entry in tests:
                if base in open(entry["path"], errors="replace").read():
                    wanted.append(entry)
                    break
        for source, decls, _, _, _, _, _ in pool.map(scan, wanted, chunksize=1):
            for usr, decl in decls.items():
                declared.setdefault(usr, decl)
                functions.setdefault(usr, (decl[0], decl[3]))

    # What the constraints of the program's own files call is reached: libclang leaves them out.
    for source in os.popen("git ls-files -- 'src/*.hpp' 'src/*.h' 'src/*.cpp' 'migration/src/*' 'bench/*'").read().split():
        if source.endswith((".hpp", ".h", ".cpp")):
            text = re.sub(r"//[^\n]*", "", open(source, errors="replace").read())
            names.setdefault(None, set()).update(constraint_names(text))

    by_name, by_root = {}, {}
    for usr, (name, family) in functions.items():
        by_name.setdefault(name, set()).add(usr)
        for root in family:
            by_root.setdefault(root, set()).add(usr)

    def reach(starts, reached):
        """Marks what the starts reach along the edges, into `reached`."""
        todo = [usr for usr in starts if usr not in reached]
        reached.update(todo)
        while todo:
            usr = todo.pop()
            nexts = set(referred.get(usr, ()))
            for name in names.get(usr, ()):
                nexts |= by_name.get(name, set())
            # A virtual function's family: a call of one may run any other.
            for root in functions.get(usr, (None, ()))[1]:
                nexts |= by_root.get(root, set()) | {root}
            nexts |= by_root.get(usr, set())
            for target in nexts - reached:
                reached.add(target)
                todo.append(target)

    # The functions that the language calls without naming them reach what they call.
    unnamed = {usr for name, usrs in by_name.items() if name.startswith("operator") or name in SKIPPED_NAMES
               for usr in usrs}
    entry_points = {None} | by_name.get("main", set()) | unnamed
    reached = set()
    reach(entry_points, reached)

    dead, kept = [], []
    kept_by_key = {}
    for usr, (name, header, line, family) in declared.items():
        if (header, name) in KEPT:
            kept.append(usr)
            kept_by_key.setdefault((header, name), []).append(usr)
    # An entry is stale when the program reaches every function of its name in its header (one
    # that overloads or shares the name of a reached one keeps it), or when none is left.
    for key in sorted(KEPT):
        usrs = kept_by_key.get(key, [])
        if not usrs or all(usr in reached for usr in usrs):
            dead.append((key[0], 0, key[1] + " (kept for the tests in this script)"))
    # What a kept function reaches is kept with it.
    reach(kept, reached)
    for usr, (name, header, line, family) in declared.items():
        if usr not in reached:
            dead.append((header, line, name))
    for header, line, name in sorted(set(dead)):
        if line == 0:
            print(f"{header}: {name} has a caller outside the tests now, or is gone: drop it from KEPT")
        else:
            print(f"{header}:{line}: {name} is declared in a header but the program never reaches it")
    if dead:
        sys.exit(1)


if __name__ == "__main__":
    main()
