#!/usr/bin/env python3
"""Checks README.md and docs/*.md against the repository and the programs.

1. Links. Every relative link or image, [text](path) or ![alt](path), names
   a file or directory of the repository; an anchor (path#part, or #part on
   the same page) names a heading of the page it points to.
2. Paths. In code spans and code blocks, every word that begins with one of
   the repository's top-level directories and a slash (scripts/run,
   packaging/debian/) exists, and a code span that is a bare file name with
   a source-like extension (client_connection.cpp) is the name of a file of
   the repository. Build outputs (build/..., build-win/...) are not checked.
3. Options. Every --option in a code span or a code block belongs to the
   nearest command named before it in the same command: a code span, or a
   line of a code block with its backslash continuations, cut at |, ;, &&
   and ||.
   - One of OURS: the option must be one that the program's --help lists
     (marlinth, marlinth-headless, scripts/run, scripts/relay-one-event and
     the bench scripts; the other scripts take none).
   - One of FOREIGN (another tool, or a script that hands its arguments to
     one): the option is not checked.
   - No command: the option must be one that some program of ours lists.
   An option in plain text, outside code, counts as one with no command.
   A tool that is named with options in the documentation and is in
   neither list must be added to FOREIGN.

usage: docs_check.py ROOT HEADLESS WINDOW
  ROOT      the repository
  HEADLESS  the built marlinth-headless
  WINDOW    the built marlinth (the window)
Prints one line per fault, as FILE:LINE: what; exits 1 if there is any.
"""
import glob
import os
import re
import subprocess
import sys

# Commands of other tools, whose options are theirs to check. Scripts of
# ours that hand their arguments to CMake count among them.
FOREIGN = {
    "adduser", "apt", "apt-get", "bash", "chroot", "cmake", "cpack", "ctest",
    "curl", "deb-systemd-helper", "dpkg", "dpkg-deb", "dpkg-query", "git",
    "groupadd", "journalctl", "makensis", "mmdebstrap", "netsh", "nft",
    "python3", "sc", "sh", "socat", "ss", "sudo", "systemctl",
    "systemd-analyze", "taskset", "ufw", "unshare", "websocat", "wine",
    "wine64", "xvfb-run",
    "scripts/build", "scripts/build-windows",
}
# Names ending so are GoogleTest suites and libFuzzer targets: their
# options are GoogleTest's and libFuzzer's.
FOREIGN_SUFFIXES = ("_test", "_fuzzer")

OPTION = re.compile(r"(?<![\w/-])--[A-Za-z][\w-]*")
LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
LINK_DEFINITION = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$")
CODE_SPAN = re.compile(r"(`+)(.+?)(?<!`)\1(?!`)", re.S)
FENCE = re.compile(r"^\s{0,3}(```+|~~~+)")
BARE_FILE = re.compile(r"^[\w.+-]+\.(?:cpp|hpp|py|sh|cmake|nsi|in|md|json|png|supp)$")
STRIP = "`'\"()[]{}<>,:;"


def help_options(command):
    result = subprocess.run(command, capture_output=True, text=True, timeout=60)
    text = result.stdout + result.stderr
    options = set(OPTION.findall(text))
    if not options:
        sys.exit(f"docs_check: {' '.join(command)} lists no option:\n{text}")
    return options


def windows_service_options(root):
    # What marlinth-headless.exe --help adds on Windows, where this check
    # cannot run it: the text of win32::serviceHelp().
    source = open(os.path.join(root, "marlinth/headless/windows_service.cpp"), encoding="utf-8").read()
    body = re.search(r"std::string serviceHelp\(\)\s*\{(.*?)\n\}", source, re.S)
    options = set(re.findall(r'"\s+(--[a-z][\w-]*)', body.group(1))) if body else set()
    if not options:
        sys.exit("docs_check: no options found in serviceHelp() of marlinth/headless/windows_service.cpp")
    return options


def slug(heading):
    # GitHub's anchors: lower case, punctuation dropped, spaces to hyphens.
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading).strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


class Page:
    def __init__(self, root, path):
        self.path = path
        self.name = os.path.relpath(path, root)
        self.lines = open(path, encoding="utf-8").read().split("\n")
        # Prose paragraphs and code blocks, each as (first line number, text).
        self.prose, self.blocks = [], []
        paragraph, start, fence = [], 0, None
        for number, line in enumerate(self.lines, 1):
            opening = FENCE.match(line)
            if fence:
                if opening and opening.group(1)[0] == fence[0] and len(opening.group(1)) >= len(fence):
                    fence = None
                else:
                    self.blocks.append((number, line))
                continue
            if opening:
                fence = opening.group(1)
            if opening or not line.strip():
                if paragraph:
                    self.prose.append((start, "\n".join(paragraph)))
                paragraph = []
                continue
            if not paragraph:
                start = number
            paragraph.append(line)
        if paragraph:
            self.prose.append((start, "\n".join(paragraph)))

    def anchors(self):
        seen, result = {}, set()
        fence = None
        for line in self.lines:
            opening = FENCE.match(line)
            if opening:
                fence = None if fence else opening.group(1)
                continue
            heading = None if fence else re.match(r"^\s{0,3}#{1,6}\s+(.*?)\s*#*\s*$", line)
            if heading:
                base = slug(heading.group(1))
                count = seen.get(base, 0)
                seen[base] = count + 1
                result.add(base if count == 0 else f"{base}-{count}")
        return result


class Checker:
    def __init__(self, root, headless, window):
        self.root = root
        self.faults = []
        headless_options = help_options([headless, "--help"])
        window_options = help_options([window, "--help"])
        self.ours = {
            "marlinth-headless": (headless_options, f"{headless} --help"),
            "marlinth-headless.exe": (headless_options | windows_service_options(root),
                                      f"{headless} --help and serviceHelp() in "
                                      "marlinth/headless/windows_service.cpp"),
            "marlinth": (window_options, f"{window} --help"),
            "marlinth.exe": (window_options, f"{window} --help"),
            # It starts the window or the headless host with its arguments.
            "scripts/run": (headless_options | window_options, "the --help of marlinth and marlinth-headless"),
        }
        for script in ("bench/run.sh", "bench/stall.sh", "bench/memory.sh"):
            self.ours[script] = (help_options(["bash", os.path.join(root, script), "--help"]),
                                 f"bash {script} --help")
        # Its --help needs no websockets module: any Python 3 answers it.
        script = "scripts/relay-one-event"
        self.ours[script] = (help_options([sys.executable, os.path.join(root, script), "--help"]),
                             f"{script} --help")
        # Scripts that take no --option at all.
        for script in glob.glob(os.path.join(root, "scripts", "*")):
            name = os.path.relpath(script, root)
            if name not in FOREIGN and name not in self.ours:
                self.ours[name] = (set(), f"{name}, which takes no --option")
        self.all_options = set().union(*(options for options, _ in self.ours.values()))
        self.top_dirs = {entry for entry in os.listdir(root)
                         if os.path.isdir(os.path.join(root, entry))
                         and not entry.startswith((".", "build"))}
        self.file_names = set()
        for directory, subdirectories, files in os.walk(root):
            subdirectories[:] = [d for d in subdirectories
                                 if not d.startswith((".", "build")) and d != "node_modules"]
            self.file_names.update(files)

    def fault(self, page, line, message):
        self.faults.append((page.name, line, message))

    def command_name(self, word):
        word = word.strip(STRIP)
        if "=" in word and not word.startswith("-"):
            word = word.rsplit("=", 1)[1]  # ExecStart=/usr/bin/marlinth-headless
        word = word.strip(STRIP)
        if word.startswith("./"):
            word = word[2:]
        if word in self.ours or word in FOREIGN:
            return word
        base = re.split(r"[/\\]", word)[-1]
        if base in self.ours or base in FOREIGN or base.endswith(FOREIGN_SUFFIXES):
            return base
        return None

    def check_option(self, page, line, option, command):
        if command is None:
            if option not in self.all_options:
                self.fault(page, line, f"{option} is not an option of any program of ours; if it "
                           "belongs to another tool, name the tool before it, or add the tool "
                           "to FOREIGN in tests/docs_check.py")
        elif command in self.ours:
            options, source = self.ours[command]
            if option not in options:
                self.fault(page, line, f"{option} is not an option of {command} ({source})")

    def check_code(self, page, first_line, text, span):
        """Options and paths in a code span, or in a line of a code block."""
        command = None
        for match in re.finditer(r"\|\||&&|[|;]|[^\s|;]+", text):
            word = match.group(0)
            if word in ("|", "||", "&&", ";"):
                command = None
                continue
            line = first_line + text.count("\n", 0, match.start())
            name = self.command_name(word)
            if name:
                command = name
            else:
                for option in OPTION.findall(word):
                    self.check_option(page, line, option, command)
            self.check_path(page, line, word, span)

    def check_path(self, page, line, word, span):
        word = word.strip(STRIP).rstrip(".")
        if not word or "$" in word or "%" in word:
            return
        parts = word[2:] if word.startswith("./") else word
        top = parts.split("/", 1)[0]
        if "/" in parts and top in self.top_dirs:
            if glob.glob(os.path.join(self.root, parts)) or os.path.exists(os.path.join(self.root, parts)):
                return
            self.fault(page, line, f"`{word}` is not in the repository")
        elif span and BARE_FILE.match(parts) and parts not in self.file_names:
            self.fault(page, line, f"`{word}`: no file of the repository has that name")

    def check_link(self, page, line, target):
        if re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", target):
            return  # https:, mailto:, file:
        path, _, anchor = target.partition("#")
        resolved = page.path if not path else os.path.normpath(
            os.path.join(os.path.dirname(page.path), path))
        inside = not os.path.relpath(resolved, self.root).startswith("..")
        if not inside or not os.path.exists(resolved):
            self.fault(page, line, f"dead link '{target}': {path} is not in the repository")
            return
        if anchor and resolved.endswith(".md") and anchor not in Page(self.root, resolved).anchors():
            self.fault(page, line, f"dead link '{target}': no heading '#{anchor}' in "
                       f"{os.path.relpath(resolved, self.root)}")

    def check(self, page):
        # Code blocks: a line, with the lines that its trailing backslashes continue it by.
        joined, start, previous = None, 0, 0
        for number, line in page.blocks:
            if joined is not None and number != previous + 1:
                self.check_code(page, start, joined, span=False)
                joined = None
            if joined is None:
                start, joined = number, line
            else:
                joined += "\n" + line
            previous = number
            if not line.endswith("\\"):
                self.check_code(page, start, joined, span=False)
                joined = None
        if joined is not None:
            self.check_code(page, start, joined, span=False)
        for start, text in page.prose:
            for match in LINK.finditer(CODE_SPAN.sub(lambda m: " " * len(m.group(0)), text)):
                self.check_link(page, start + text.count("\n", 0, match.start()), match.group(1))
            for match in LINK_DEFINITION.finditer(text):
                self.check_link(page, start + text.count("\n", 0, match.start()), match.group(1))
            plain = text
            for match in CODE_SPAN.finditer(text):
                line = start + text.count("\n", 0, match.start())
                self.check_code(page, line, match.group(2), span=True)
                plain = plain[:match.start()] + " " * len(match.group(0)) + plain[match.end():]
            for match in OPTION.finditer(plain):
                self.check_option(page, start + plain.count("\n", 0, match.start()), match.group(0), None)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    root, headless, window = (os.path.abspath(argument) for argument in sys.argv[1:])
    checker = Checker(root, headless, window)
    pages = [os.path.join(root, "README.md")] + sorted(glob.glob(os.path.join(root, "docs", "*.md")))
    for path in pages:
        checker.check(Page(root, path))
    for name, line, message in sorted(checker.faults):
        print(f"{name}:{line}: {message}")
    names = ", ".join(os.path.relpath(path, root) for path in pages)
    if checker.faults:
        print(f"docs_check: {len(checker.faults)} fault(s) in {names}")
        return 1
    print(f"docs_check: links, paths and options of {names} are in order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
