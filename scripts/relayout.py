#!/usr/bin/env python3
"""relayout.py [SOURCE_DIR]: splits admin/ and web/ into layered libraries, once.

admin/ becomes admin/ (the interpreter and the administration channel), cluster/ (the cluster
roles and their page) and pwd/ (the PWD session and the command interface); web/ becomes web/
(the HTTP server and its page toolkit), webuser/ (the WebUser site) and webadmin/ (the WebAdmin
pages and the HTTP module that serves both). tests/admin and tests/web split the same way.

Files are placed by rules on their names, so files added since the rules were written go to
the folder their name says; a file no rule places stays and is reported. The script moves with
`git mv`, rewrites every include of a moved header, writes the new folders' CMakeLists.txt,
PELUM_FOLDERS, the layer table of docs/hacking.md and every path in scripts, docs and tests
that names a moved file. Running it again on the result changes nothing.
"""
import fnmatch
import os
import re
import subprocess
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                       os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

# --- Where each file goes: the first rule whose pattern matches the name (without .cpp/.h).

ADMIN_RULES = [
    (r"VClusterLogin$|VProxyAdmin$", "admin"),  # the administration channel and its login
    (r"VAdminCommander", "admin"),
    (r"VCluster|VDomainCluster", "cluster"),
    (r"VPWD|VCLI", "pwd"),
]

WEB_RULES = [
    # Named by class, not by prefix: VHTTP is the module that starts both sites, and these
    # files hold WebAdmin pages (methods of VRPOPPages and VAccountPages) although their
    # names say WebUser; the directory search form serves both sites.
    (r"VHTTP$", "webadmin"),
    (r"VWebUserRPOPPage$|VWebUserSettingsPages$", "webadmin"),
    (r"VDirectorySearchPages$", "web"),
    (r"VHTTPAdminInput", "web"),
    # The WebUser site.
    (r"VHTTPUser|VWebSession|VWebCompose|VWebMIME|VWebMailbox|VWebMessage|VWebAddressBook|"
     r"VWebUser|VPersonalWebSite|VPasswordLinks|VPrefsPath", "webuser"),
    # The HTTP server and the page toolkit.
    (r"VHTTP|VCGI|VHTML|VMutableData|VPrefixCaller|VRedirectSignature|VClientRequestLimit|"
     r"VWebForm|VWebSettings|VDefaultedSettings|VAccessModeWeb|VDataBaseWeb|VRuleWeb|"
     r"VWebPages$", "web"),
    # The WebAdmin pages.
    (r"VWebAdmin|Pages?$|Monitors$|VSettingsForm|VAccountForms|VLogFilter", "webadmin"),
]

# Tests: a unit test goes with its class; integration tests and helpers by their names.
ADMIN_TEST_RULES = [
    (r"^test_cluster_|^ClusterControllerRig", "cluster"),
    (r"^test_(cli_|pwd|domain_commands|first_administrator)|^pwd_client", "pwd"),
]

WEB_TEST_RULES = [
    (r"^test_http_server|^literal$|^WebTestSupport|^html_oracle|^form_fixtures", "web"),
    (r"^test_(webuser_|personal_sites)|^site_fixtures", "webuser"),
    (r"^test_|^admin_pages", "webadmin"),
]

# Helpers that tests of more than one new folder import: they join tests/pylib, which every
# integration test has on its path.
SHARED_TEST_HELPERS = {"admin_pages.py", "site_fixtures.py"}

# The libraries, lowest first, with what each holds (the layer table of docs/hacking.md).
NEW_LAYERS = [
    ("web", "the HTTP server: its sessions, CGI and the relay, the WebAdmin realm's session; the "
     "page toolkit: page buffer and escaping, request parameters, form writers and tokens, "
     "URL-prefix registries, the rules and directory search forms both sites show"),
    ("webuser", "the WebUser site: sessions, preferences, mail pages, compose, the personal web "
     "sites and the pages without a session"),
    ("webadmin", "the WebAdmin pages and the HTTP module that starts both sites"),
    ("admin", "the administration command interpreter and the administration channel to "
     "another server's PWD port with its login"),
    ("cluster", "the cluster settings and roles: controller, member, lock table, their WebAdmin page"),
    ("pwd", "the PWD session and the command interface (the CLI)"),
]

WHERE = """- `web/`: the HTTP server (`VHTTPInput*`, the WebAdmin realm's session `VHTTPAdminInput`,
  CGI, the relay), form tokens, page buffer and escaping, request parameters, form writers,
  URL-prefix registries (`VPrefixCaller`), the forms both sites show (`VRuleWeb`,
  `VDirectorySearchPages`, `VDefaultedSettings`); the stock interface files in `web/interface/`.
- `webuser/`: the WebUser site: the sessions (`VWebSession*`, `VHTTPUser*`), preferences and mail
  pages (mailbox listing, the HTML sanitizer's use on message parts), compose, the personal web
  sites and the pages without a session (`VPersonalWebSite`, `VWebUserSignup`, `VWebUserStores`).
- `webadmin/`: the HTTP module (`VHTTP.cpp`), the WebAdmin domain pages (`VDomainPages*`,
  `VDomain*Page*`), account pages and interface editor (`VAccount*Page*`, `VAccountForms`,
  `VInterfaceEditorPage`), the Directory realm and the directory integration page
  (`VDirectory*Pages`, `VDomainsDirectoryPage`), the mail modules' WebAdmin pages.
- `admin/`: the interpreter `VAdminCommander` (the command words in `VAdminCommanderCodes.cpp`),
  which finds the command interface's tables through a hook, and the administration channel
  `VProxyAdmin` with its login token `VClusterLogin`.
- `cluster/`: the cluster settings with their WebAdmin page `VClusterPage.cpp`, the controller,
  the member role `VDomainClusterSlave*`.
- `pwd/`: the CLI (`VCLICommands*.cpp`), the PWD session with its cluster login and verbs in
  `VPWDInputCluster.cpp`.
"""

TEXT_SUFFIXES = (".py", ".sh", ".md", ".txt", ".cmake")
SOURCE_SUFFIXES = (".cpp", ".h", ".cc", ".hpp")
SKIP_DIRS = {".git", "build", "node_modules"}


def git(*args):
    subprocess.run(["git", "-C", ROOT, *args], check=True)


def tracked():
    out = subprocess.run(["git", "-C", ROOT, "ls-files", "-z"], check=True,
                         capture_output=True).stdout.decode()
    return [p for p in out.split("\0") if p and not p.startswith("build/")]


def place(name, rules):
    stem = re.sub(r"\.(cpp|h)$", "", name)
    for pattern, folder in rules:
        if re.search(pattern, stem):
            return folder
    return None


def test_place(name, rules, product):
    """A unit test (XTest.cpp, XStressTest.cpp) follows class X; the rest by the rules."""
    match = re.match(r"(V[A-Za-z0-9]+?)(Stress)?Test\.cpp$", name)
    if match:
        cls = match.group(1)
        return product.get(cls) or place(cls, ADMIN_RULES + WEB_RULES)
    return place(name, rules)


def plan():
    """[(old, new)] of every file to move, and [paths] no rule placed."""
    moves, unplaced = [], []
    product = {}
    for src, rules in (("admin", ADMIN_RULES), ("web", WEB_RULES)):
        base = os.path.join(ROOT, src)
        if not os.path.isdir(base):
            continue
        for name in sorted(os.listdir(base)):
            path = os.path.join(base, name)
            if name == "CMakeLists.txt" or name == "interface" or not os.path.isfile(path):
                continue
            folder = place(name, rules)
            if folder is None:
                unplaced.append(f"{src}/{name}")
                continue
            product[re.sub(r"\.(cpp|h)$", "", name)] = folder
            if folder != src:
                moves.append((f"{src}/{name}", f"{folder}/{name}"))
    # Classes already moved by an earlier run still guide their tests.
    for folder in LIBS:
        base = os.path.join(ROOT, folder)
        if os.path.isdir(base):
            for name in os.listdir(base):
                if name.endswith((".cpp", ".h")):
                    product.setdefault(re.sub(r"\.(cpp|h)$", "", name), folder)
    for src, rules in (("admin", ADMIN_TEST_RULES), ("web", WEB_TEST_RULES)):
        base = os.path.join(ROOT, "tests", src)
        if not os.path.isdir(base):
            continue
        for name in sorted(os.listdir(base)):
            if name in ("CMakeLists.txt", "__pycache__"):
                continue
            if name in SHARED_TEST_HELPERS:
                moves.append((f"tests/{src}/{name}", f"tests/pylib/{name}"))
                continue
            folder = test_place(name, rules, product) or src
            if not re.match(r"test_|.*Test\.cpp$", name):
                folder = users_folder(base, name, rules, product) or folder
            if folder != src:
                moves.append((f"tests/{src}/{name}", f"tests/{folder}/{name}"))
    return moves, unplaced


def users_folder(base, helper, rules, product):
    """A test helper (a fixture program, a shared header) goes where the tests naming it go,
    when they all go to one folder."""
    folders = set()
    for name in os.listdir(base):
        path = os.path.join(base, name)
        if name == helper or not os.path.isfile(path) or not re.match(r"test_|.*Test\.cpp$", name):
            continue
        if helper in open(path, errors="replace").read():
            folders.add(test_place(name, rules, product) or os.path.basename(base))
    return folders.pop() if len(folders) == 1 else None


def move(moves):
    for old, new in moves:
        os.makedirs(os.path.dirname(os.path.join(ROOT, new)), exist_ok=True)
        git("mv", old, new)


def walk_files():
    for path in tracked():
        full = os.path.join(ROOT, path)
        if os.path.isfile(full):
            yield path, full


def rewrite_includes(headers):
    """headers: {old "admin/X.h": new "cluster/X.h"} (tests' own headers too)."""
    pattern = re.compile(r'(#\s*include\s*")([^"]+)(")')
    for path, full in walk_files():
        if not path.endswith(SOURCE_SUFFIXES):
            continue
        text = open(full, encoding="utf-8", errors="surrogateescape").read()
        folder = os.path.dirname(path)

        def fix(match):
            target = match.group(2)
            if target in headers:
                return match.group(1) + headers[target] + match.group(3)
            moved = bare_include(path, target)
            if moved is not None:
                return match.group(1) + moved + match.group(3)
            return match.group(0)

        lines = text.split("\n")
        fixed = [pattern.sub(fix, line) for line in lines]
        # A run of includes that was in order stays in order.
        n = 0
        while n < len(lines):
            if not INCLUDE_LINE.match(lines[n]):
                n += 1
                continue
            end = n
            while end < len(lines) and INCLUDE_LINE.match(lines[end]):
                end += 1
            if lines[n:end] == sorted(lines[n:end]) and fixed[n:end] != lines[n:end]:
                fixed[n:end] = sorted(fixed[n:end])
            n = end
        new = fix_section_comments(path, "\n".join(fixed))
        if new != text:
            open(full, "w", encoding="utf-8", errors="surrogateescape").write(new)


INCLUDE_LINE = re.compile(r'^#\s*include\s*"')
LIBS = ("web", "webuser", "webadmin", "admin", "cluster", "pwd")


def fix_section_comments(path, text):
    """Include groups open with a comment naming their folder ("// this folder", "// web"): a
    group of the split libraries whose headers now lie in several folders becomes one group per
    folder, lowest first, this folder's last."""
    folder = path.split("/")[0]
    include = re.compile(r'^\s*#\s*include\s*"([A-Za-z0-9_]+)/')
    lines = text.split("\n")
    out, n = [], 0
    rank = {name: i for i, name in enumerate(LIBS)}
    while n < len(lines):
        line = lines[n]
        label = line[3:].strip() if line.startswith("// ") else None
        if label not in LIBS + ("this folder",):
            out.append(line)
            n += 1
            continue
        end = n + 1
        while end < len(lines) and include.match(lines[end]):
            end += 1
        group = lines[n + 1:end]
        folders = [include.match(g).group(1) for g in group]
        if not group or any(f not in LIBS for f in folders):
            out.extend(lines[n:end])
            n = end
            continue
        split = {}
        for g, f in zip(group, folders):
            split.setdefault(f, []).append(g)
        for i, f in enumerate(sorted(split, key=lambda f: (f == folder, rank[f]))):
            if i:
                out.append("")
            out.append("// this folder" if f == folder else f"// {f}")
            out.extend(split[f])
        n = end
    return "\n".join(out)


def bare_include(path, target):
    """A test's include of a neighbour ("WebTestSupport.h") that stayed behind: its full path."""
    if "/" in target or not path.startswith("tests/"):
        return None
    if os.path.exists(os.path.join(ROOT, os.path.dirname(path), target)):
        return None
    for folder in LIBS:
        if os.path.exists(os.path.join(ROOT, "tests", folder, target)):
            return f"tests/{folder}/{target}"
    return None


def rewrite_paths(moves):
    """Paths in scripts, docs, tests and build files that name a moved file."""
    names = sorted(moves, key=lambda m: -len(m[0]))
    for path, full in walk_files():
        base = os.path.basename(path)
        if not (path.endswith(TEXT_SUFFIXES) or base == "CMakeLists.txt"):
            continue
        if path == "scripts/relayout.py":
            continue
        text = open(full, encoding="utf-8", errors="surrogateescape").read()
        new = text
        for old, moved in names:
            new = re.sub(r"(?<![A-Za-z0-9_/])" + re.escape(old) + r"(?![A-Za-z0-9_])", moved, new)
        # Globs ("admin/VCLICommands*.cpp"): where every file they match went, if one place.
        def glob(match):
            hits = {os.path.dirname(moved) for old, moved in moves
                    if fnmatch.fnmatchcase(old, match.group(0))}
            if len(hits) != 1:
                return match.group(0)
            return hits.pop() + "/" + match.group(0).rsplit("/", 1)[1]
        new = re.sub(r"(?<![A-Za-z0-9_/])(?:tests/)?(?:admin|web)/[A-Za-z0-9_]*\*[A-Za-z0-9_*.]*",
                     glob, new)
        # "cd tests/admin && ... unittest -v test_x": the folder the test went to.
        def cd(match):
            for old, moved in moves:
                if old == f"{match.group(1)}/{match.group(3)}.py":
                    return f"cd {os.path.dirname(moved)}{match.group(2)}{match.group(3)}"
            return match.group(0)
        new = re.sub(r"cd (tests/(?:admin|web)\b)(.*?unittest -v )(test_[a-z0-9_]+)", cd, new)
        # ctest names: FOLDER.test_x
        for old, moved in moves:
            m = re.match(r"tests/(admin|web)/(test_[a-z0-9_]+)\.py$", old)
            if m:
                folder = moved.split("/")[1]
                new = re.sub(r"\b" + m.group(1) + r"\." + m.group(2) + r"\b",
                             f"{folder}.{m.group(2)}", new)
        if new != text:
            open(full, "w", encoding="utf-8", errors="surrogateescape").write(new)


def depends_below(layers, folder):
    return layers[:layers.index(folder)]


def write_cmake(layers):
    for folder, _ in NEW_LAYERS:
        path = os.path.join(ROOT, folder, "CMakeLists.txt")
        if not os.path.isdir(os.path.dirname(path)):
            continue
        below = depends_below(layers, folder)
        head = f"pelum_library({folder} DEPENDS"
        words, lines, line = below, [], head
        for word in words:
            if len(line) + 1 + len(word) > 98:
                lines.append(line)
                line = "  " + word
            else:
                line += " " + word
        lines.append(line + ")")
        text = "\n".join(lines) + "\n"
        if os.path.exists(path):
            old = open(path).read()
            # Keep what follows the library (web/: the interface files).
            text = re.sub(r"pelum_library\(" + folder + r"\b[^)]*\)\n", lambda _: text, old, count=1)
        open(path, "w").write(text)
        git("add", f"{folder}/CMakeLists.txt")
    for folder, src in (("cluster", "admin"), ("pwd", "admin"), ("webuser", "web"),
                        ("webadmin", "web")):
        test_dir = os.path.join(ROOT, "tests", folder)
        if not os.path.isdir(test_dir):
            continue
        path = os.path.join(test_dir, "CMakeLists.txt")
        if not os.path.exists(path):
            open(path, "w").write(f"pelum_unit_tests({folder})\npelum_integration_tests({folder})\n")
            git("add", f"tests/{folder}/CMakeLists.txt")


def update_folders():
    path = os.path.join(ROOT, "CMakeLists.txt")
    text = open(path).read()
    match = re.search(r"set\(PELUM_FOLDERS([^)]*)\)", text)
    layers = match.group(1).split()
    if "cluster" not in layers:
        new = []
        for name in layers:
            if name == "web":
                new += ["web", "webuser", "webadmin"]
            elif name == "admin":
                new += ["admin", "cluster", "pwd"]
            else:
                new.append(name)
        layers = new
        body = "set(PELUM_FOLDERS"
        lines, line = [], body
        for word in layers:
            if len(line) + 1 + len(word) > 98:
                lines.append(line)
                line = "    " + word
            else:
                line += " " + word
        lines.append(line + ")")
        text = text[:match.start()] + "\n".join(lines) + text[match.end():]
        open(path, "w").write(text)
    return layers


def extend_depends(layers):
    """A library above admin/ or web/ that listed them gets their new neighbours too."""
    for folder in layers:
        path = os.path.join(ROOT, folder, "CMakeLists.txt")
        if folder in dict(NEW_LAYERS) or not os.path.exists(path):
            continue
        text = open(path).read()
        match = re.search(r"pelum_library\(\s*" + folder + r"\b([^)]*)\)", text)
        if match is None:
            continue
        words = match.group(1).split()
        if "DEPENDS" not in words:
            continue
        deps = words[words.index("DEPENDS") + 1:]
        wanted = list(deps)
        for old, extra in (("web", ["webuser", "webadmin"]), ("admin", ["cluster", "pwd"])):
            if old in wanted:
                for name in extra:
                    if name not in wanted:
                        wanted.append(name)
        wanted.sort(key=layers.index)
        if wanted == deps:
            continue
        lines, line = [], f"pelum_library({folder} DEPENDS"
        for word in wanted:
            if len(line) + 1 + len(word) > 98:
                lines.append(line)
                line = "  " + word
            else:
                line += " " + word
        lines.append(line + ")")
        text = text[:match.start()] + "\n".join(lines) + text[match.end():]
        open(path, "w").write(text)


def update_hacking(layers):
    path = os.path.join(ROOT, "docs", "hacking.md")
    if not os.path.exists(path):
        return
    text = open(path).read()
    rows = re.findall(r"^\|\s*\d+\s*\|\s*`([a-z/]+)`\s*\|\s*(.*?)\s*\|\s*$", text, re.M)
    what = dict(rows)
    what.update(dict(NEW_LAYERS))
    table = "\n".join(f"| {i} | `{name}` | {what.get(name, '')} |" for i, name in enumerate(layers, 1))
    text = re.sub(r"(?:^\|\s*\d+\s*\|\s*`[a-z/]+`\s*\|.*\n)+", lambda _: table + "\n", text,
                  count=1, flags=re.M)
    # The "where each kind of code lives" entries of the split folders.
    text = re.sub(r"^- `web/`:.*?(?=^- `server/`:)", lambda _: WHERE, text, count=1,
                  flags=re.M | re.S)
    open(path, "w").write(text)


def update_tests_readme():
    """The helpers that joined tests/pylib get their line in its list."""
    path = os.path.join(ROOT, "tests", "README.md")
    if not os.path.exists(path):
        return
    text = open(path).read()
    if "`admin_pages.py`" in text or not all(
            os.path.exists(os.path.join(ROOT, "tests", "pylib", name)) for name in SHARED_TEST_HELPERS):
        return
    line = ("- `admin_pages.py` and `site_fixtures.py`: what the WebAdmin page tests and the WebUser\n"
            "  site tests share (a served form's fields, result lines, injected markup; curl).\n")
    text = re.sub(r"^(?=- `pelum_tls\.py`)", lambda _: line, text, count=1, flags=re.M)
    open(path, "w").write(text)


def main():
    if not os.path.isdir(os.path.join(ROOT, ".git")) and not os.path.isfile(os.path.join(ROOT, ".git")):
        raise SystemExit(f"relayout: {ROOT} is not a git work tree")
    moves, unplaced = plan()
    move(moves)
    headers = {old: new for old, new in moves if old.endswith(".h")}
    # Headers moved by an earlier run: includes added since still name the old place.
    for folder, _ in NEW_LAYERS:
        base = os.path.join(ROOT, folder)
        if folder in ("admin", "web") or not os.path.isdir(base):
            continue
        src = "admin" if folder in ("cluster", "pwd") else "web"
        for name in os.listdir(base):
            if name.endswith(".h"):
                headers.setdefault(f"{src}/{name}", f"{folder}/{name}")
    for folder in ("cluster", "pwd", "webuser", "webadmin"):
        base = os.path.join(ROOT, "tests", folder)
        src = "admin" if folder in ("cluster", "pwd") else "web"
        if os.path.isdir(base):
            for name in os.listdir(base):
                if name.endswith(".h"):
                    headers.setdefault(f"tests/{src}/{name}", f"tests/{folder}/{name}")
    rewrite_includes(headers)
    layers = update_folders()
    write_cmake(layers)
    extend_depends(layers)
    rewrite_paths(moves)
    update_hacking(layers)
    update_tests_readme()
    print(f"relayout: {len(moves)} files moved")
    for old, new in moves:
        print(f"  {old} -> {new}")
    for path in unplaced:
        print(f"relayout: no rule places {path}; it stays", file=sys.stderr)
    return 1 if unplaced else 0


if __name__ == "__main__":
    sys.exit(main())
