#!/usr/bin/env python3
"""Keeps a manual page in step with its program.

check_man_page.py --page doc/man/<program>.1 --program <built program> [--takes-no-options]

The options that `<program> -h` lists (name and argument) must each be an entry of the page's
OPTIONS section with the same argument, and every option the page documents must be one the
listing has, or another spelling of the help option (the program answers it with the same
usage). With --takes-no-options the program has no usage: a copy of it runs with -h in an empty
folder (the launcher reads the file beside its executable, so it finds nothing to start), its
output must list no option and the page must document none. The page must also pass the checks
that lintian makes: lexgrog parses its NAME section and man prints no warning.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

# Every wait is bounded: a program that hangs fails the test instead of holding it.
RUN_SECONDS = "20"

# An option line of a usage listing: two spaces, the option, an optional argument and, after two
# spaces or more, its help (lxupdater puts the help on the next line). One space after the
# argument would make it prose, such as lxu-host's sample command line.
USAGE_OPTION = re.compile(r"^  (-{1,2}[A-Za-z][A-Za-z0-9-]*)(?: (\S+))?(?: {2,}\S.*)?$")


def run(command, cwd=None):
    """The exit status and the output (standard output and error together) of a command."""
    done = subprocess.run(["timeout", "-k", "5", RUN_SECONDS] + command, cwd=cwd,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, check=False)
    return done.returncode, done.stdout.decode("utf-8", "replace")


def usage_options(text):
    """{option: argument or ""} of a usage listing."""
    options = {}
    for line in text.splitlines():
        match = USAGE_OPTION.match(line)
        if match:
            options[match.group(1)] = match.group(2) or ""
    return options


def macro_arguments(text):
    """The arguments of a roff macro line, with roff's quoting ("" is a quote inside quotes)."""
    arguments = []
    i = 0
    while i < len(text):
        if text[i] == " ":
            i += 1
            continue
        if text[i] == '"':
            i += 1
            argument = ""
            while i < len(text):
                if text[i] == '"':
                    if text[i + 1:i + 2] == '"':
                        argument += '"'
                        i += 2
                        continue
                    i += 1
                    break
                argument += text[i]
                i += 1
        else:
            end = text.find(" ", i)
            end = len(text) if end < 0 else end
            argument = text[i:end]
            i = end
        arguments.append(argument)
    return arguments


def plain(roff):
    """Text as the reader sees it, for the escapes an option tag uses."""
    text = re.sub(r"\\f(?:\[[^]]*\]|\(..|.)", "", roff)
    text = text.replace("\\-", "-").replace("\\&", "").replace("\\%", "").replace("\\ ", " ")
    text = text.replace("\\e", "\\")
    if "\\" in text:
        raise ValueError(f"unexpected escape in option tag {roff!r}")
    return text


def tag_text(line):
    """The text of a tag line: a font macro or plain text."""
    if not line.startswith("."):
        return plain(line)
    name, _, rest = line[1:].partition(" ")
    arguments = macro_arguments(rest)
    if name in ("B", "I", "SM", "SB"):
        return plain(" ".join(arguments))
    if name in ("BR", "BI", "IB", "IR", "RB", "RI"):
        # Alternating fonts: the arguments run together.
        return plain("".join(arguments))
    raise ValueError(f"unexpected macro in option tag {line!r}")


def page_options(page):
    """[(option, argument, line number)] of the tags in the OPTIONS section of a page."""
    with open(page, encoding="utf-8") as f:
        lines = f.read().splitlines()
    options = []
    in_options = False
    found_section = False
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith(".SH"):
            in_options = macro_arguments(line[3:].strip()) == ["OPTIONS"]
            found_section = found_section or in_options
        elif in_options and re.match(r"^\.TP(\s|$)", line):
            # The tag is the next line that is not a comment.
            i += 1
            while i < len(lines) and lines[i].startswith('.\\"'):
                i += 1
            text = tag_text(lines[i])
            # "-h, --help": several spellings share one entry and its argument.
            for spelling in text.split(", "):
                name, _, argument = spelling.strip().partition(" ")
                if name.startswith("-"):
                    options.append((name, argument.strip(), i + 1))
        i += 1
    if not found_section:
        raise ValueError("no OPTIONS section")
    return options


def lint(page):
    """lintian's checks of a manual page: its NAME section parses and man warns of nothing."""
    problems = []
    status, output = run(["lexgrog", page])
    if status != 0:
        problems.append(f"lexgrog cannot parse its NAME section: {output.strip()}")
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="120", MANROFFSEQ="")
    done = subprocess.run(["timeout", "-k", "5", RUN_SECONDS, "man", "--warnings", "-E", "UTF-8",
                           "-l", "-Tutf8", "-Z", page], env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=False)
    warnings = done.stderr.decode("utf-8", "replace").strip()
    if done.returncode != 0 or warnings:
        problems.append(f"man reports (status {done.returncode}): {warnings}")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--page", required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--takes-no-options", action="store_true")
    args = parser.parse_args()
    page, program = args.page, args.program
    name = os.path.basename(program)

    try:
        documented = page_options(page)
    except (OSError, ValueError) as e:
        print(f"{page}: {e}", file=sys.stderr)
        return 1

    problems = []
    if args.takes_no_options:
        with tempfile.TemporaryDirectory() as folder:
            copy = os.path.join(folder, name)
            shutil.copy2(program, copy)
            status, usage = run([copy, "-h"], cwd=folder)
    else:
        status, usage = run([program, "-h"])
        if status != 0:
            problems.append(f"{name} -h ended with status {status}")
    listed = usage_options(usage)
    if not listed and not args.takes_no_options:
        problems.append(f"found no option in the output of {name} -h; has its format changed?")

    seen = {}
    for option, argument, line in documented:
        if option in seen:
            problems.append(f"{page}:{line}: {option} is documented twice (first at line "
                            f"{seen[option]})")
            continue
        seen[option] = line
        if option in listed:
            if argument != listed[option]:
                problems.append(f"{page}:{line}: OPTIONS gives {option} the argument "
                                f"'{argument}', {name} -h gives '{listed[option]}'")
            continue
        # Not in the listing: fine only as another spelling of the help option.
        other_status, other_usage = (None, None) if args.takes_no_options else run(
            [program, option])
        if other_status != 0 or other_usage != usage:
            problems.append(f"{page}:{line}: OPTIONS documents {option}, which {name} does not "
                            f"have ({name} -h does not list it)")
    for option, argument in listed.items():
        if option not in seen:
            problems.append(f"{page}: OPTIONS lacks {option} {argument}".rstrip() +
                            f" (listed by {name} -h)")
    problems += [f"{page}: {p}" for p in lint(page)]

    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"--- output of {name} -h:\n{usage}", file=sys.stderr)
        return 1
    if listed:
        print(f"{page}: the {len(listed)} options of {name} -h are documented")
    else:
        print(f"{page}: {name} lists no option and the page documents none")
    return 0


if __name__ == "__main__":
    sys.exit(main())
