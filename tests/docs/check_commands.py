#!/usr/bin/env python3
"""Every command that the README, the docs and the manual pages' examples
show is one the programs accept, and the README's install route is the one
CI runs.

A command is a line of a code block (as CommonMark reads the file, by
cmark; in a manual page, a no-fill block) whose first word is pulsehub,
pulsetap, pulsereport or pulsepair, after an optional prompt such as "S$ ". In a block with prompts only the
prompted lines are commands; the rest is their output. Each such line runs
as written, in sh, with the four names leading to the programs of the build
through wrappers that note each call's status. A call is refused when it
ends with status 2 (a wrong command line, for all four programs); any other
outcome, a failure to reach a host included, means that the command line
was accepted.

So that no datagram and no ssh connection leaves this machine, the lines
run in a network namespace of their own whose only device, loopback, is
down. Without the means to make one (root, or unprivileged user
namespaces), only pulsereport's lines run and the test says what it
skipped. pulsereport's lines run in a folder that holds the four log files
of docs/log-format.md's example records, plus DIR, logs, SENDLOG and
RECEIVELOG for the placeholders that the docs use.

Script paths (scripts/..., bench/...) must exist and be executable, every
"cmake --preset NAME" must name a preset of CMakePresets.json, and every
relative link of a Markdown file must lead to a file.

    check_commands.py --source ROOT --hub P --tap P --report P [--pair P] FILE.md|FILE.1...
"""

import argparse
import concurrent.futures
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree

PROGRAMS = ("pulsehub", "pulsetap", "pulsereport", "pulsepair")
NETWORKED = ("pulsehub", "pulsetap", "pulsepair")
PROMPT = re.compile(r"^(?:[A-Za-z]*\$ )")
# A program still running by then has long read its command line and waits
# for the network (a server bound in the private namespace, say): accepted.
LINE_LIMIT_S = 5
SKIPPED = 77


def code_blocks(path):
    """The code blocks of a Markdown file as CommonMark reads them, each with
    the line it starts on."""
    xml = subprocess.run(["cmark", "-t", "xml", "--sourcepos", path], check=True,
                         capture_output=True, text=True).stdout
    root = ElementTree.fromstring(xml)
    blocks = []
    for node in root.iter("{http://commonmark.org/xml/1.0}code_block"):
        first = int(node.get("sourcepos", "1:1").split(":")[0])
        blocks.append((first, node.text or ""))
    return blocks


def broken_links(path):
    """The relative links of a Markdown file that lead to no file."""
    xml = subprocess.run(["cmark", "-t", "xml", path], check=True,
                         capture_output=True, text=True).stdout
    targets = [node.get("destination", "")
               for node in ElementTree.fromstring(xml).iter("{http://commonmark.org/xml/1.0}link")]
    return [target for target in targets
            if not re.match(r"^[a-z]+:", target) and not target.startswith("#")
            and not os.path.exists(os.path.join(os.path.dirname(path), target.split("#")[0]))]


def man_blocks(path):
    """The no-fill blocks (.nf to .fi) of a manual page, as the reader sees
    them: escapes undone, continued lines joined."""
    blocks, block, first = [], None, 0
    with open(path) as f:
        for number, line in enumerate(f, 1):
            if line.startswith(".nf"):
                block, first = [], number
            elif line.startswith(".fi") and block is not None:
                text = "\n".join(block).replace("\\e\n", " ")
                blocks.append((first, text.replace("\\-", "-").replace("\\e", "\\") + "\n"))
                block = None
            elif block is not None:
                block.append(line.rstrip("\n"))
    return blocks


def commands(block):
    """The command lines of a block: the prompted ones if it has any."""
    lines = [line.rstrip() for line in block.splitlines()]
    if any(PROMPT.match(line) for line in lines):
        return [PROMPT.sub("", line, count=1) for line in lines if PROMPT.match(line)]
    return [line.strip() for line in lines if line.strip()]


def first_words(line):
    """The first word of each simple command of a shell line."""
    lexer = shlex.shlex(line, posix=True, punctuation_chars=";&|")
    lexer.whitespace_split = True
    lexer.commenters = "#"
    words, at_start = [], True
    try:
        for token in lexer:
            if at_start and not re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", token):
                words.append(token)
                at_start = False
            if token and set(token) <= set(";&|"):
                at_start = True
    except ValueError:
        pass
    return words


def records_from_log_format(path):
    """The example records of docs/log-format.md, shown with cat -A, as the
    bytes of their files (the first example of each file name)."""
    files = {}
    for _, block in code_blocks(path):
        name = None
        for line in block.splitlines():
            shown = re.match(r"^\$ cat -A (\S+)$", line)
            if shown:
                name = shown.group(1) if shown.group(1) not in files else None
                if name:
                    files[name] = b""
            elif name and line.endswith("^M$"):
                files[name] += line[:-3].encode() + b"\r\n"
            else:
                name = None
    return files


def make_wrappers(folder, programs):
    """Each wrapper runs its program and appends "NAME STATUS" to the file
    that PULSE_DOC_CALLS names."""
    for name, real in programs.items():
        wrapper = os.path.join(folder, name)
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\n"
                    f"{shlex.quote(real)} \"$@\"\n"
                    "status=$?\n"
                    f"printf '%s %s\\n' {name} \"$status\" >>\"$PULSE_DOC_CALLS\"\n"
                    "exit \"$status\"\n")
        os.chmod(wrapper, 0o755)


def private_network():
    """The command that runs a program in a network namespace of its own,
    whose loopback device is down as a new namespace's is, or None when
    none can be made."""
    if shutil.which("unshare") is None:
        return None
    for prefix in (["unshare", "--net"], ["unshare", "--user", "--map-root-user", "--net"]):
        if subprocess.run(prefix + ["true"], capture_output=True).returncode == 0:
            return prefix
    return None


def install_route(readme, script):
    """The lines of the README's "Installing" code blocks that the CI
    script does not run as written (it may add arguments, such as a
    scratch --prefix)."""
    xml = subprocess.run(["cmark", "-t", "xml", readme], check=True,
                         capture_output=True, text=True).stdout
    heading, route = None, []
    for node in ElementTree.fromstring(xml):
        tag = node.tag.split("}")[1]
        if tag == "heading" and node.get("level") == "2":
            heading = "".join(node.itertext()).strip()
        elif tag == "code_block" and heading == "Installing":
            route += [line.split(" #")[0].strip() for line in (node.text or "").splitlines()
                      if line.strip()]
    with open(script) as f:
        ran = [line.strip() for line in f]
    if not route:
        return ["README.md has no code block under its heading 'Installing'"]
    return [f"README.md's install route: '{line}' is not run as written by "
            f"{os.path.basename(script)}" for line in route
            if not any(r == line or r.startswith(line + " ") for r in ran)]


def run_line(line, prefix, folder, env):
    """Runs one shell line; returns (timed out, output)."""
    process = subprocess.Popen(prefix + ["sh", "-c", line], cwd=folder, env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, start_new_session=True)
    try:
        output, _ = process.communicate(timeout=LINE_LIMIT_S)
        return False, output.decode(errors="replace")
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        output, _ = process.communicate(timeout=60)
        return True, output.decode(errors="replace")


def usage_forms(program):
    """The forms of a program's usage text, as --help prints them."""
    shown = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=60).stdout
    return {" ".join(m.group(1).split()) for m in re.finditer(r"(?m)^[Uu]sage[^:]*: *(.+)$", shown)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    for name in PROGRAMS:
        parser.add_argument("--" + name.replace("pulse", ""), dest=name)
    parser.add_argument("files", nargs="+")
    options = parser.parse_args()
    # An option whose program this build lacks comes as an empty argument.
    options.files = [path for path in options.files if path]
    if shutil.which("cmark") is None:
        # Without it no code block can be read, so nothing was checked:
        # skipped, as every test that lacks a tool is, never passed.
        print("check_commands: skipped: needs cmark, the CommonMark reader "
              "(scripts/install-deps.sh cmark installs it)")
        return SKIPPED
    source = os.path.abspath(options.source)
    programs = {name: os.path.abspath(getattr(options, name))
                for name in PROGRAMS if getattr(options, name)}
    with open(os.path.join(source, "CMakePresets.json")) as f:
        preset_file = json.load(f)
    presets = {p["name"] for kind in ("configurePresets", "buildPresets", "testPresets")
               for p in preset_file.get(kind, [])}

    failures, checked, skipped, runs = [], 0, [], []
    failures += install_route(os.path.join(source, "README.md"),
                              os.path.join(source, "scripts", "test-all.sh"))
    network = private_network()
    with tempfile.TemporaryDirectory(prefix="pulse-doc-commands-") as work:
        bin_dir = os.path.join(work, "bin")
        folder = os.path.join(work, "run")
        os.makedirs(bin_dir)
        os.makedirs(os.path.join(folder, "DIR"))
        os.makedirs(os.path.join(folder, "logs"))
        make_wrappers(bin_dir, programs)

        records = records_from_log_format(os.path.join(source, "docs", "log-format.md"))
        wanted = {"serverlogdown.txt", "clientlogdown.txt", "clientlogup.txt", "serverlogup.txt"}
        if not wanted <= set(records):
            failures.append(f"docs/log-format.md: example records of {sorted(wanted - set(records))} "
                            "not found (shown as '$ cat -A FILE')")
        for name, data in records.items():
            for place in (folder, os.path.join(folder, "DIR"), os.path.join(folder, "logs")):
                with open(os.path.join(place, name), "wb") as f:
                    f.write(data)
        if "serverlogdown.txt" in records and "clientlogdown.txt" in records:
            shutil.copy(os.path.join(folder, "serverlogdown.txt"), os.path.join(folder, "SENDLOG"))
            shutil.copy(os.path.join(folder, "clientlogdown.txt"), os.path.join(folder, "RECEIVELOG"))
        # The documented records are what the report tool reads.
        if "pulsereport" in programs and wanted <= set(records):
            shown = subprocess.run([programs["pulsereport"], "--json"], cwd=folder,
                                   capture_output=True, text=True, timeout=60)
            if shown.returncode != 0:
                failures.append("pulsereport does not read docs/log-format.md's example records: "
                                f"status {shown.returncode}: {shown.stdout}{shown.stderr}")

        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""),
                   HOME=work, LC_ALL="C")
        for path in options.files:
            relative = os.path.relpath(path, source)
            if path.endswith(".md"):
                failures += [f"{relative}: the link {target} leads to no file"
                             for target in broken_links(path)]
            blocks = man_blocks(path) if path.endswith(".1") else code_blocks(path)
            for first, block in blocks:
                for line in commands(block):
                    where = f"{relative} (block at line {first}): {line}"
                    words = first_words(line)
                    for word in words:
                        if word.startswith(("scripts/", "bench/", ".ci/")):
                            script = os.path.join(source, word)
                            if not (os.path.isfile(script) and os.access(script, os.X_OK)):
                                failures.append(f"{where}\n    {word} is no executable script")
                    for preset in re.findall(r"--preset[ =](\S+)", line):
                        if preset not in presets:
                            failures.append(f"{where}\n    no preset named {preset}")
                    ours = [w for w in words if w in PROGRAMS]
                    if not ours:
                        continue
                    if "[OPTIONS]" in line:
                        # A synopsis: the form without its options is one
                        # of the program's usage text.
                        form = " ".join(line.split("#")[0].replace("[OPTIONS]", "").split())
                        if ours[0] in programs and form not in usage_forms(programs[ours[0]]):
                            failures.append(f"{where}\n    '{form}' is no form of "
                                            f"{ours[0]} --help")
                        checked += 1
                        continue
                    missing = [w for w in ours if w not in programs]
                    if missing:
                        skipped.append(f"{where} ({', '.join(missing)} not built)")
                        continue
                    prefix = []
                    if any(w in NETWORKED for w in ours):
                        if network is None:
                            skipped.append(f"{where} (no private network namespace)")
                            continue
                        prefix = network
                    runs.append((where, line, prefix))

        def check(number, where, line, prefix):
            # Each line in a fresh copy of the folder (a run appends to its
            # log), with calls of its own.
            scratch = os.path.join(work, f"line{number}")
            shutil.copytree(folder, scratch)
            calls = os.path.join(work, f"calls{number}")
            open(calls, "w").close()
            began = time.monotonic()
            timed_out, output = run_line(line, prefix, scratch, dict(env, PULSE_DOC_CALLS=calls))
            if os.environ.get("PULSE_DOCS_DEBUG"):
                print(f"{time.monotonic() - began:5.1f} s {'timed out ' if timed_out else ''}"
                      f"{where}\n{output}")
            with open(calls) as f:
                made = [entry.split() for entry in f.read().splitlines()]
            refused = [name for name, status in made if status == "2"]
            if refused:
                return (f"{where}\n    {', '.join(refused)} refused the command line "
                        f"(status 2):\n    " + output.replace("\n", "\n    "))
            if not made and not timed_out:
                return f"{where}\n    no program ran:\n    " + output.replace("\n", "\n    ")
            return None

        # Most lines wait out their time limit (a server waiting for its
        # client), so they run a few at a time.
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = pool.map(lambda run: check(run[0], *run[1]), enumerate(runs))
            failures += [result for result in results if result]
        checked += len(runs)

    for line in skipped:
        print("skipped:", line)
    print(f"{checked} command lines run")
    if failures:
        print("\n".join(["FAILED:"] + failures))
        return 1
    if skipped and network is None:
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main())
