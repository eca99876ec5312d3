#!/usr/bin/env python3
"""The README's ways of converting many files, run as the README gives them.

  scripts_test.py TAVIKONE SOURCE CASE

SOURCE is the source tree (README.md and examples/); CASE is one of
  loop       the shell loop: a log that names each failure with its status,
             names with blanks converted, and no file converted after the
             run under way ends with 255 (the break);
  xargs      the recipe for every core: one log per file with the plain rows,
             one line per failure, every other file converted;
  make       examples/bitmaps.mk under make -j4, on a pseudo-terminal that is
             make's controlling terminal: no rule waits for a key, each
             bitmap is converted once, each log holds the plain rows, and a
             failing bitmap is named and leaves no output behind;
  make_names examples/bitmaps.mk under make -j4 with names that break
             shell quoting ('"`;$\\): each converts, none runs a command; the
             names make cannot hold are named and skipped;
  interrupt  the loop (in sh and bash) and the xargs recipe, typed at an
             interactive shell, stopped by Ctrl-C in a large bitmap: the
             stopped run leaves nothing, the log names it, the loop ends
             with 255;
  cmake      examples/cmake/CMakeLists.txt, built with cmake --build -j4 on a
             pseudo-terminal, checked the same way;
  documents  the README shows the examples' text as the files hold it, and
             the manual pages quote the README's loop, xargs recipe and make
             rule as the README gives them.
"""
import array
import errno
import fcntl
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import struct
import sys
import tempfile
import termios
import time

TAVIKONE = os.path.abspath(sys.argv[1])
SOURCE = os.path.abspath(sys.argv[2])
SAMPLE = os.path.join(SOURCE, "samples", "sample.bmp")
DEADLINE = 60


def readme_blocks(language):
    """The code blocks in LANGUAGE of the README's "Scripts and many files"."""
    text = open(os.path.join(SOURCE, "README.md"), encoding="utf-8").read()
    section = re.search(r"^## Scripts and many files\n(.*?)(?=^## )", text, re.M | re.S)
    if not section:
        sys.exit("README.md: no section \"Scripts and many files\"")
    return re.findall(r"^```" + language + r"\n(.*?)^```", section.group(1), re.M | re.S)


def readme_block(language, word):
    blocks = [b for b in readme_blocks(language) if word in b]
    if len(blocks) != 1:
        sys.exit(f"README.md: {len(blocks)} {language} blocks with {word!r} in \"Scripts and many files\"")
    return blocks[0]


def reference(work):
    """The sample's palette and pixels, as the program writes them alone."""
    subprocess.run([TAVIKONE, SAMPLE, os.path.join(work, "ref.pal"), os.path.join(work, "ref.raw")],
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, env=dict(os.environ, TERM="dumb"),
                   check=True, timeout=DEADLINE)
    return tuple(open(os.path.join(work, "ref" + e), "rb").read() for e in (".pal", ".raw"))


def tree(root, names):
    """Copies of the sample at NAMES below ROOT; a name that starts with
    "bad" gets a cut one."""
    for name in names:
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if os.path.basename(name).startswith("bad"):
            # Cut inside its rows: the outputs are made, then Runtime error 100.
            with open(SAMPLE, "rb") as f, open(path, "wb") as out:
                out.write(f.read(1100))
        else:
            shutil.copy(SAMPLE, path)


def environment(extra_path=None):
    # A terminal type that draws, so that only TERM=dumb in the recipe gives plain rows.
    env = dict(os.environ, TERM="xterm")
    env.pop("MAKEFLAGS", None)
    env.pop("MFLAGS", None)
    env["PATH"] = os.path.dirname(extra_path or TAVIKONE) + os.pathsep + env["PATH"]
    return env


def program_dir(work):
    """A folder with `tavikone` in it, for the recipes that call it by name."""
    bin_dir = os.path.join(work, "bin")
    os.makedirs(bin_dir)
    os.symlink(TAVIKONE, os.path.join(bin_dir, "tavikone"))
    return os.path.join(bin_dir, "tavikone")


def counting_program(work):
    """A program that notes each bitmap it is given, then runs tavikone."""
    path = os.path.join(work, "counting-tavikone")
    with open(path, "w") as f:
        f.write(f'#!/bin/sh\necho "$1" >>"{work}/runs"\nexec "{TAVIKONE}" "$@"\n')
    os.chmod(path, 0o755)
    return path


def runs(work):
    try:
        return sorted(open(os.path.join(work, "runs")).read().split("\n")[:-1])
    except FileNotFoundError:
        return []


def on_terminal(command, cwd, env):
    """COMMAND's status and output, run on a new pseudo-terminal that is its
    controlling terminal and standard input, output and error."""
    master, slave = os.openpty()

    def take_terminal():
        os.setsid()
        import fcntl
        import termios
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    process = subprocess.Popen(command, cwd=cwd, env=env, stdin=slave, stdout=slave, stderr=slave,
                               preexec_fn=take_terminal, close_fds=True)
    os.close(slave)
    output = b""
    end = time.monotonic() + DEADLINE
    while True:
        left = end - time.monotonic()
        if left <= 0:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            os.close(master)
            return None, output.decode(errors="replace")
        ready, _, _ = select.select([master], [], [], min(left, 1))
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError as e:
                if e.errno != errno.EIO:
                    raise
                chunk = b""
            if not chunk:
                break
            output += chunk
    os.close(master)
    return process.wait(), output.decode(errors="replace")


class Checks:
    def __init__(self):
        self.failures = []

    def check(self, condition, text):
        if not condition:
            self.failures.append(text)

    def converted(self, base, want, log=None):
        """BASE.pal and BASE.raw hold the sample's conversion, and LOG (BASE.log
        by default) its plain rows."""
        for ext, data in zip((".pal", ".raw"), want):
            try:
                got = open(base + ext, "rb").read()
            except FileNotFoundError:
                self.failures.append(f"{base}{ext} was not written")
                continue
            self.check(got == data, f"{base}{ext} is not the sample's conversion")
        log = log or base + ".log"
        if log is not False:
            try:
                rows = open(log, "rb").read()
            except FileNotFoundError:
                self.failures.append(f"{log} was not written")
                return
            self.check(b"\nTaille X: 32\n" in rows and b"\nfin...\n" in rows and b"\x1b" not in rows,
                       f"{log} does not hold the plain rows: {rows[:200]!r}")

    def finish(self):
        for f in self.failures:
            print(f)
        return 1 if self.failures else 0


def process_table():
    """Each process's parent and arguments, by process id."""
    table = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except (OSError, IndexError, ValueError):
            continue
        table[int(pid)] = (ppid, args)
    return table


def child_running(ancestor, word):
    """The process id of a descendant of ANCESTOR whose arguments hold WORD
    (the recipes run the program from a subshell), or None."""
    table = process_table()
    for pid, (ppid, args) in table.items():
        if not any(word.encode() in a for a in args[1:]):
            continue
        while ppid not in (0, 1, ancestor) and ppid in table:
            ppid = table[ppid][0]
        if ppid == ancestor:
            return pid
    return None


def opening_fifo(pid):
    """True when process PID sleeps in the open of a FIFO, waiting for its writer."""
    try:
        with open(f"/proc/{pid}/wchan") as f:
            return f.read().strip() == "wait_for_partner"
    except OSError:
        return False


def left_behind(checks, folder, base):
    """A run that failed or was stopped left neither of its outputs."""
    for ext in (".pal", ".raw"):
        path = os.path.join(folder, base + ext)
        checks.check(not os.path.lexists(path), f"{path} is left behind")


def case_loop(work, checks):
    want = reference(work)
    program = program_dir(work)
    loop = readme_block("sh", "for f in")
    # Names with blanks, and one that fails: the log names it with its status.
    folder = os.path.join(work, "one")
    tree(folder, ["a.bmp", "bad.bmp", "c d.bmp"])
    run = subprocess.run(["sh", "-c", loop], cwd=folder, env=environment(program), stdin=subprocess.DEVNULL,
                         capture_output=True, timeout=DEADLINE, start_new_session=True)
    checks.check(run.returncode == 0, f"the loop ended with {run.returncode}: {run.stderr!r}")
    log = open(os.path.join(folder, "convert.log"), "rb").read() if os.path.exists(
        os.path.join(folder, "convert.log")) else b""
    checks.check(b"failed (100): bad.bmp\n" in log, f"convert.log does not name the failure: {log[-300:]!r}")
    left_behind(checks, folder, "bad")
    for base in ("a", "c d"):
        checks.converted(os.path.join(folder, base), want, os.path.join(folder, "convert.log"))

    # The run under way ends with 255 (SIGTERM while it waits to open a FIFO
    # that nobody writes): the loop stops there.
    folder = os.path.join(work, "two")
    tree(folder, ["a.bmp", "c.bmp"])
    os.mkfifo(os.path.join(folder, "b.bmp"))
    shell = subprocess.Popen(["sh", "-c", loop], cwd=folder, env=environment(program),
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             start_new_session=True)
    end = time.monotonic() + DEADLINE
    pid = None
    # The run is signalled once it sleeps in the FIFO's open, where its
    # handlers are in place: a run still starting (slow under qemu) would
    # die of the signal instead.
    while pid is None and time.monotonic() < end and shell.poll() is None:
        pid = child_running(shell.pid, "b.bmp")
        if pid is not None and not opening_fifo(pid):
            pid = None
        if pid is None:
            time.sleep(0.01)
    if pid is None:
        os.killpg(shell.pid, signal.SIGKILL)
        shell.wait()
        checks.failures.append("the loop never reached b.bmp")
        return
    os.kill(pid, signal.SIGTERM)
    try:
        shell.wait(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        os.killpg(shell.pid, signal.SIGKILL)
        shell.wait()
        checks.failures.append("the loop did not end after the break")
        return
    checks.check(shell.returncode == 255, f"the loop ended with {shell.returncode} after the break")
    checks.converted(os.path.join(folder, "a"), want, os.path.join(folder, "convert.log"))
    checks.check(not os.path.exists(os.path.join(folder, "c.pal")),
                 "the loop went on to c.bmp after the run under way ended with 255")
    log = open(os.path.join(folder, "convert.log"), "rb").read()
    checks.check(log.endswith(b"\ninterrupted: b.bmp\n") and b"failed" not in log,
                 f"the break is not logged as such: {log[-200:]!r}")


def case_xargs(work, checks):
    want = reference(work)
    program = program_dir(work)
    recipe = readme_block("sh", "xargs")
    folder = os.path.join(work, "tree")
    good = ["a.bmp", "sub/b.bmp", "sub/deeper/c d.bmp", "e.bmp", "sub/f.bmp"]
    tree(folder, good + ["sub/bad.bmp"])
    run = subprocess.run(["sh", "-c", recipe], cwd=folder, env=environment(program), stdin=subprocess.DEVNULL,
                         capture_output=True, timeout=DEADLINE, start_new_session=True)
    checks.check(run.returncode == 0, f"the recipe ended with {run.returncode}: {run.stderr!r}")
    failed = open(os.path.join(folder, "failed.log"), "rb").read()
    checks.check(failed == b"failed (100): ./sub/bad.bmp\n", f"failed.log holds {failed!r}")
    left_behind(checks, os.path.join(folder, "sub"), "bad")
    for name in good:
        checks.converted(os.path.join(folder, name[:-4]), want)
    bad_log = open(os.path.join(folder, "sub", "bad.log"), "rb").read()
    checks.check(b"Runtime error 100" in bad_log, f"sub/bad.log does not give the stop report: {bad_log!r}")


def large_bitmap(path, width, height):
    """An 8-bit bitmap of WIDTH x HEIGHT with a grey palette and rows of a
    running pattern."""
    palette = b"".join(bytes((v, v, v, 0)) for v in range(256))
    pixels = bytes(range(256)) * (width * height // 256)
    header = b"BM" + struct.pack("<IHHI", 54 + 1024 + len(pixels), 0, 0, 54 + 1024)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 8, 0, len(pixels), 2835, 2835, 256, 0)
    with open(path, "wb") as f:
        f.write(header + info + palette + pixels)


def session_processes(session):
    """The live processes of SESSION, each as (process id, arguments)."""
    found = []
    for pid, (_, args) in process_table().items():
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == session and fields[0] != "Z":
            found.append((pid, args))
    return found


def until(condition, also=None):
    """Waits up to the deadline for CONDITION, calling ALSO on each turn;
    whether it came."""
    end = time.monotonic() + DEADLINE
    while not condition():
        if time.monotonic() > end:
            return False
        if also:
            also()
        time.sleep(0.01)
    return True


def ctrl_c_mid_conversion(checks, recipe, shell, folder, program, others_done=lambda: True):
    """Types RECIPE (from a file) into an interactive SHELL on a new terminal
    in FOLDER, with big.raw a FIFO that takes 64 KiB and nothing more; once
    big.bmp's run has filled it and is the only run left, and OTHERS_DONE
    says that the runs due beside it have ended, types Ctrl-C.
    Returns the recipe's status as the shell saw it, once every process it
    started has ended, or None."""
    with open(os.path.join(folder, "..", "recipe.sh"), "w") as f:
        f.write(recipe)
    fifo = os.path.join(folder, "big.raw")
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    master, slave = os.openpty()

    def take_terminal():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    def drain():
        while select.select([master], [], [], 0)[0]:
            try:
                if not os.read(master, 65536):
                    return
            except OSError:
                return

    def runs():
        # A run of the program is the process whose last word is a pixel
        # file (under qemu, the emulator's process).
        return [p for p, args in session_processes(job.pid) if len(args) > 1 and args[-2].endswith(b".raw")]

    def blocked():
        queued = array.array("i", [0])
        fcntl.ioctl(reader, termios.FIONREAD, queued)
        return queued[0] == size and len(runs()) == 1 and others_done()

    size = fcntl.fcntl(reader, 1032)  # F_GETPIPE_SZ
    env = dict(environment(program), PS1="$ ", PS2="> ")
    env.pop("ENV", None)
    command = [shell, "--norc", "--noprofile", "-i"] if shell == "bash" else [shell, "-i"]
    job = subprocess.Popen(command, cwd=folder, env=env, stdin=slave, stdout=slave, stderr=slave,
                           preexec_fn=take_terminal, close_fds=True)
    os.close(slave)
    try:
        os.write(master, b". ../recipe.sh\n")
        if not until(lambda: blocked() or job.poll() is not None, drain) or job.poll() is not None:
            checks.failures.append(f"{shell}: the run of big.bmp never filled its pixel FIFO")
            return None
        os.write(master, b"\x03")
        # The shell drops the rest of a line whose job died of the signal:
        # what follows is typed once the job's last process has ended.
        if not until(lambda: [p for p, _ in session_processes(job.pid)] == [job.pid], drain):
            checks.failures.append(f"{shell}: the recipe did not end after Ctrl-C: {session_processes(job.pid)}")
            return None
        os.write(master, b"echo $? >../status; exit\n")
        if not until(lambda: job.poll() is not None, drain):
            checks.failures.append(f"{shell}: the shell did not end")
            return None
        with open(os.path.join(folder, "..", "status")) as f:
            return f.read().strip()
    finally:
        for pid, _ in session_processes(job.pid):
            os.kill(pid, signal.SIGKILL)
        if job.poll() is None:
            job.kill()
        job.wait()
        os.close(master)
        os.close(reader)


def case_interrupt(work, checks):
    """Ctrl-C in the middle of a large bitmap, typed at an interactive shell:
    the run under way ends with 255, both its outputs are removed and the
    log names it, and no bitmap after it is converted."""
    want = reference(work)
    program = program_dir(work)
    shells = ["sh"] + (["bash"] if shutil.which("bash") else [])
    if "bash" not in shells:
        print("bash is not installed: the loop is tried in sh alone")
    for shell in shells:
        folder = os.path.join(work, "loop-" + shell, "tree")
        tree(folder, ["a.bmp", "c.bmp"])
        large_bitmap(os.path.join(folder, "big.bmp"), 4096, 1024)
        status = ctrl_c_mid_conversion(checks, readme_block("sh", "for f in"), shell, folder, program)
        if status is None:
            continue
        checks.check(status == "255", f"{shell}: the loop ended with {status} after Ctrl-C")
        left_behind(checks, folder, "big")
        checks.converted(os.path.join(folder, "a"), want, os.path.join(folder, "convert.log"))
        checks.check(not os.path.exists(os.path.join(folder, "c.pal")), f"{shell}: the loop went on after Ctrl-C")
        log = open(os.path.join(folder, "convert.log"), "rb").read()
        checks.check(log.endswith(b"\ninterrupted: big.bmp\n") and b"failed" not in log,
                     f"{shell}: convert.log does not name the stopped run: {log[-200:]!r}")

    # The recipe for every core: find and xargs die of the signal; the shell
    # of each run outlives it and cleans up after its run.
    folder = os.path.join(work, "xargs", "tree")
    tree(folder, ["a.bmp", "bad.bmp"])
    large_bitmap(os.path.join(folder, "big.bmp"), 4096, 1024)
    # xargs takes the files in the folder's order, as many at once as there
    # are cores: Ctrl-C waits until the other two have had their runs, so
    # that what it stops is big.bmp's alone on any number of cores.
    def others_done():
        try:
            with open(os.path.join(folder, "failed.log"), "rb") as f:
                bad_logged = b"./bad.bmp" in f.read()
        except OSError:
            bad_logged = False
        try:
            with open(os.path.join(folder, "a.log"), "rb") as f:
                a_done = f.read().endswith(b"fin...\n")
        except OSError:
            a_done = False
        return bad_logged and a_done

    if ctrl_c_mid_conversion(checks, readme_block("sh", "xargs"), "sh", folder, program, others_done) is None:
        return
    left_behind(checks, folder, "big")
    left_behind(checks, folder, "bad")
    checks.converted(os.path.join(folder, "a"), want)
    failed = sorted(open(os.path.join(folder, "failed.log"), "rb").read().splitlines(True))
    checks.check(failed == [b"failed (100): ./bad.bmp\n", b"interrupted: ./big.bmp\n"], f"failed.log holds {failed}")


GOOD = ["a.bmp", "sub/b.bmp", "sub/deeper/c.bmp", "d.bmp", "e.bmp", "sub/f.bmp", "sub/g.bmp"]


def rebuilds(work, checks, command, cwd, folder, outputs, converted, bad_named):
    """What a build tool's recipe must do: convert every bitmap of `folder`
    into `outputs`, with `converted` the names the program got; do nothing
    the second time; and name a new bitmap that fails as `bad_named`, with
    the reason, leaving no output of it."""
    want = reference(work)
    status, output = on_terminal(command, cwd, environment())
    checks.check(status == 0, f"{command[0]} ended with {status} (None: it did not end): {output[-500:]}")
    checks.check(runs(work) == sorted(converted), f"the bitmaps converted: {runs(work)}")
    for name in GOOD:
        checks.converted(os.path.join(outputs, name[:-4]), want)
    os.remove(os.path.join(work, "runs"))
    status, output = on_terminal(command, cwd, environment())
    checks.check(status == 0 and runs(work) == [], f"a second {command[0]} ran {runs(work)} ({status})")
    tree(folder, ["sub/bad.bmp"])
    status, output = on_terminal(command, cwd, environment())
    checks.check(status not in (0, None), f"{command[0]} ended with {status} on a failing bitmap")
    checks.check(f"failed (100): {bad_named}" in output and "Runtime error 100" in output,
                 f"{command[0]}'s output does not name the failure: {output[-500:]}")
    for ext in (".pal", ".raw"):
        checks.check(not os.path.exists(os.path.join(outputs, "sub", "bad" + ext)), f"sub/bad{ext} is left behind")


def case_make(work, checks):
    program = counting_program(work)
    folder = os.path.join(work, "tree")
    tree(folder, GOOD)
    makefile = os.path.join(SOURCE, "examples", "bitmaps.mk")
    command = ["make", "-f", makefile, "-j4", f"TAVIKONE={program}"]
    # The rule names each bitmap from the current folder, so that no name starts with "-".
    rebuilds(work, checks, command, folder, folder, folder, ["./" + n for n in GOOD], "sub/bad.bmp")


def case_make_names(work, checks):
    """examples/bitmaps.mk under make -j4 with names that break shell quoting
    or make's text: each converts to its own picture and no name runs a
    command (the marker file INJECTED never appears); the names make cannot
    hold are named and left alone: "[x].bmp" is not taken for x.bmp, nor
    "~/o.bmp" for one in the home folder."""
    holds = ["x'`touch${IFS}INJECTED`'.bmp", "l'image.bmp", "a;touch${IFS}INJECTED;b.bmp", 'q"$(touch${IFS}INJECTED)".bmp',
             "d$x.bmp", "e$$(TAVIKONE).bmp", "g\\h\\.bmp", "k`touch INJECTED`.bmp".replace(" ", "${IFS}"),
             "p%q.bmp", "v=w.bmp", "y#z.bmp", "-dash.bmp", "x.bmp", "sub'd;r/m$n\\.bmp", "sub/~/o.bmp"]
    cannot = ["a b.bmp", "c:d.bmp", "q|r.bmp", "[x].bmp", "t*u.bmp", "w?.bmp", "sub dir/e.bmp", "~/o.bmp", "~root/o.bmp"]
    folder = os.path.join(work, "tree")
    program = counting_program(work)
    os.makedirs(folder)
    # Each bitmap its own picture: the sample with its first pixels changed.
    sample = open(SAMPLE, "rb").read()
    want = {}
    for k, name in enumerate(holds + cannot):
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(sample[:1078] + bytes([k] * 8) + sample[1086:])
        shutil.copy(path, os.path.join(work, "ref.bmp"))
        subprocess.run([TAVIKONE, "ref.bmp", "ref.pal", "ref.raw"], cwd=work, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, env=dict(os.environ, TERM="dumb"), check=True, timeout=DEADLINE)
        want[name] = tuple(open(os.path.join(work, "ref" + e), "rb").read() for e in (".pal", ".raw"))
    command = ["make", "-f", os.path.join(SOURCE, "examples", "bitmaps.mk"), "-j4", f"TAVIKONE={program}"]
    status, output = on_terminal(command, folder, environment())
    checks.check(status == 0, f"make ended with {status}: {output[-800:]}")
    checks.check(runs(work) == sorted("./" + n for n in holds), f"the bitmaps converted: {runs(work)}")
    for name in holds:
        checks.converted(os.path.join(folder, name[:-4]), want[name])
    for name in cannot:
        checks.check(f"not converted, make cannot hold the name: ./{name}" in output,
                     f"make does not name {name!r} as one it cannot hold: {output[-800:]}")
        for ext in (".pal", ".raw", ".log"):
            checks.check(not os.path.lexists(os.path.join(folder, name[:-4] + ext)), f"{name[:-4]}{ext} was made")
    made = [os.path.join(d, f) for d, _, files in os.walk(work) for f in files if "INJECTED" in f and
            not f.endswith((".bmp", ".pal", ".raw", ".log"))]
    checks.check(not made, f"a name ran a command: {made}")


def case_cmake(work, checks):
    program = counting_program(work)
    folder = os.path.join(work, "tree")
    tree(folder, GOOD)
    build = os.path.join(work, "build")
    configure = subprocess.run(["cmake", "-S", os.path.join(SOURCE, "examples", "cmake"), "-B", build,
                                f"-DBITMAPS={folder}", f"-DTAVIKONE={program}"],
                               capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=DEADLINE)
    if configure.returncode != 0:
        checks.failures.append(f"configuring failed: {configure.stdout[-500:]} {configure.stderr[-500:]}")
        return
    # A new bitmap that fails is found by the build itself.
    rebuilds(work, checks, ["cmake", "--build", build, "-j", "4"], work, folder, build,
             [os.path.join(folder, n) for n in GOOD], f"{folder}/sub/bad.bmp")


def manual_blocks(path):
    """The unfilled blocks (.nf ... .fi) of the manual page at PATH, as text."""
    text = open(os.path.join(SOURCE, path), encoding="utf-8").read()
    blocks = re.findall(r"^\.nf\n\.RS\n(.*?)^\.RE\n\.fi\n", text, re.M | re.S)
    return [b.replace("\\-", "-").replace("\\(aq", "'").replace("\\e", "\\") for b in blocks]


def case_documents(work, checks):
    for language, path in (("make", "examples/bitmaps.mk"), ("cmake", "examples/cmake/CMakeLists.txt")):
        blocks = readme_blocks(language)
        text = open(os.path.join(SOURCE, path), encoding="utf-8").read()
        checks.check(len(blocks) == 1, f"README.md: {len(blocks)} {language} blocks, not 1")
        for block in blocks:
            checks.check(block in text, f"README.md's {language} block is not the text of {path}:\n{block}")
    # The manual pages quote the README's loop, its recipe for every core and
    # the make rule, as the README gives them.
    for page in ("doc/tavikone.1.in", "doc/fr/tavikone.1.in"):
        blocks = manual_blocks(page)
        for language, word in (("sh", "for f in"), ("sh", "xargs"), ("make", "%.pal %.raw")):
            block = readme_block(language, word)
            checks.check(block in blocks, f"{page} does not quote the README's {language} block:\n{block}")


if __name__ == "__main__":
    case = globals().get("case_" + sys.argv[3])
    if case is None:
        sys.exit(f"no case {sys.argv[3]}")
    if sys.argv[3] in ("make", "make_names", "cmake"):
        missing = [p for p in {sys.argv[3].replace("_names", ""), "make"} if shutil.which(p) is None]
        if missing:
            print(f"skipped: {', '.join(missing)} is not installed")
            sys.exit(77)
    checks = Checks()
    work = tempfile.mkdtemp()
    try:
        case(work, checks)
    finally:
        shutil.rmtree(work)
    sys.exit(checks.finish())
