"""The shell commands shown in README.md and docs/*.md, each accounted for.

Every shell code block (```sh fences and indented blocks) is named by its
first line in BLOCKS: run here against the build (with a free port for 9090
and the bundled LIGGGHTS run for the user's files), run by another test, or
not runnable offline (with why). A block missing from the table, or an entry
whose block is gone, fails: a command added to the docs is tested or said
why not.

    doc_commands.py SOURCE_DIR BUILD_DIR
"""
from __future__ import annotations

import glob
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile

SOURCE, BUILD = (os.path.abspath(a) for a in sys.argv[1:3])
WAIT = 60  # seconds any one command may take


def blocks(path: str) -> list[list[str]]:
    """Shell blocks of a Markdown file (```sh fences, and blocks indented by
    four spaces after an empty line), each a list of its nonempty lines."""
    found = []
    lines = open(path, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("```"):
            end = next(j for j in range(i + 1, len(lines)) if lines[j].startswith("```"))
            if line[3:].strip() in ("sh", "bash"):
                found.append([l for l in lines[i + 1:end] if l.strip()])
            i = end + 1
        elif line.startswith("    ") and (i == 0 or not lines[i - 1].strip()):
            end = i
            while end < len(lines) and (lines[end].startswith("    ") or not lines[end].strip()):
                end += 1
            found.append([l[4:] for l in lines[i:end] if l.strip()])
            i = end
        else:
            i += 1
    return found


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sh(script: str, cwd: str, env: dict | None = None) -> str:
    done = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=cwd, text=True,
                          capture_output=True, timeout=WAIT, env=dict(os.environ, **(env or {})))
    assert done.returncode == 0, f"{script}\nexit {done.returncode}\n{done.stdout}{done.stderr}"
    return done.stdout


def on_path(tmp: str) -> dict:
    """The build's programs under their installed names."""
    bin_dir = os.path.join(tmp, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    for name in ("quintorb_demo_server", "quintorb_qm", "quintorb_import"):
        link = os.path.join(bin_dir, name)
        if not os.path.exists(link):
            os.symlink(os.path.join(BUILD, name), link)
    return {"PATH": f"{bin_dir}:{os.environ['PATH']}", "TCLLIBPATH": BUILD}


def with_port(block: list[str], port: int) -> str:
    return "\n".join(block).replace("9090", str(port))


# ---- Blocks run here ---------------------------------------------------------------

def run_demo_server_start_and_stop(block, tmp, docs):
    """docs/demo_server.md: start the server as shown, then stop it as shown."""
    port = free_port()
    env = on_path(tmp)
    stop = next(b for b in docs if b[0] == "tclsh <<'EOF'")
    sh(with_port(block, port) + "\nfor _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"
       f"{port}) 2>/dev/null && break; sleep 0.05; done\n" + with_port(stop, port)
       + "\nwait", tmp, env)
    assert "UserLogin()" in open(os.path.join(tmp, "demo_server.log")).read()


def run_tcl_session(block, tmp, docs):
    """README: the Tcl session against the demo server with the demo accounts."""
    port = free_port()
    server = subprocess.Popen([os.path.join(BUILD, "quintorb_demo_server"), "--port", str(port),
                               "--accounts", os.path.join(SOURCE, "examples/demo_accounts.txt")],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        assert server.stdout.readline().startswith("Listening on")
        script = with_port(block[1:], port)
        # The comments say what each command answers.
        script = re.sub(r"^(.*?)\s*;# -> (.*)$", r'if {[set r [\1]] ne {\2}} {error "got $r"}',
                        script, flags=re.M)
        script = re.sub(r"\s*;#.*$", "", script, flags=re.M)
        sh(f"{block[0].replace('$PWD/build', BUILD)} <<'EOF'\n{script}\nEOF", tmp)
    finally:
        server.kill()
        server.wait(WAIT)


def run_import_and_serve(block, tmp, docs):
    """README: import the user's dumps (the bundled run), serve them, stop on SIGTERM."""
    post = os.path.join(tmp, "post")
    os.makedirs(post)
    for dump in glob.glob(os.path.join(SOURCE, "tests/fixtures/liggghts/settle_*.dump")):
        shutil.copy(dump, os.path.join(post, os.path.basename(dump).replace(".dump", ".liggghts")))
    os.symlink(os.path.join(SOURCE, "examples"), os.path.join(tmp, "examples"))
    os.symlink(BUILD, os.path.join(tmp, "build"))
    port = free_port()
    sh(block[0].replace("dump*", "settle_*"), tmp)
    server = subprocess.Popen("exec " + with_port(block[1:], port), shell=True, cwd=tmp, text=True,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              start_new_session=True)
    try:
        assert server.stdout.readline().strip() == f"Listening on 127.0.0.1 port {port}"
    finally:
        os.killpg(server.pid, 15)
        assert server.wait(WAIT) == 0


def run_help2man(block, tmp, docs):
    """The man pages are what help2man makes of the build's programs today."""
    os.symlink(BUILD, os.path.join(tmp, "build"))
    os.symlink(os.path.join(SOURCE, "docs"), os.path.join(tmp, "docs-source"))
    os.makedirs(os.path.join(tmp, "docs/man"))
    for h2m in glob.glob(os.path.join(SOURCE, "docs/man/*.h2m")):
        shutil.copy(h2m, os.path.join(tmp, "docs/man"))
    sh("\n".join(block), tmp)
    for made in glob.glob(os.path.join(tmp, "docs/man/*.1")):
        kept = os.path.join(SOURCE, "docs/man", os.path.basename(made))
        strip = lambda text: [l for l in text.split("\n") if not l.startswith(".TH")]
        assert strip(open(made).read()) == strip(open(kept).read()), \
            f"{kept} is not what help2man makes now: run the command in docs/ again"


RUN = "run"
BLOCKS = {
    # first line of the block: (what is done, and with what)
    "make demo    # install what is missing, build, run the end-to-end demo":
        ("elsewhere", "the whole build and ctest; CI runs make test, make demo runs the demo"),
    "TCLLIBPATH=$PWD/build tclsh": (RUN, run_tcl_session),
    "build/quintorb_demo_server [--host ADDRESS] [--port N] [--accounts FILE]":
        ("elsewhere", "a synopsis; ctest tcl_demo_program runs every option"),
    "quintorb_demo_server [--host ADDRESS] [--port N] [--accounts FILE]":
        ("elsewhere", "a synopsis; ctest tcl_demo_program runs every option"),
    "build/quintorb_import --store results/ --name settling post/dump*.liggghts":
        (RUN, run_import_and_serve),
    "build/quintorb_import --store results/ --name settling --analysis DEM \\":
        ("elsewhere", "ctest python_coarse_graining imports with --grid and --particle-density"),
    "examples/cluster/run.sh      # Redis, three quintorb_qm, HAProxy on 127.0.0.1:9090; Ctrl-C stops them":
        ("elsewhere", "serves until Ctrl-C; ctest cluster runs the same layout"),
    "cmake --install build --prefix /opt/quintorb   # library, headers, pkg-config and CMake packages, "
    "Tcl package, Python module, demo server, quintorb_qm and quintorb_import":
        ("elsewhere", "ctest install_c-example, install_tcl-package and install_programs"),
    "printf 'demo:demo-password\\n' > accounts.txt": (RUN, run_demo_server_start_and_stop),
    "tclsh <<'EOF'": ("elsewhere", "run with the block that starts the server"),
    "help2man --no-info --no-discard-stderr --include docs/man/quintorb_demo_server.h2m \\":
        (RUN, run_help2man),
    "for p in quintorb_import quintorb_qm; do": (RUN, run_help2man),
    "make                                   # or: cmake -S . -B build && cmake --build build":
        ("elsewhere", "ctest install_c-example installs the build into a prefix"),
    "export PKG_CONFIG_PATH=/opt/quintorb/lib/pkgconfig    # not needed for /usr":
        ("elsewhere", "ctest install_c-example and install_deb-system build through pkg-config"),
    "TCLLIBPATH=/opt/quintorb/lib/tcltk tclsh":
        ("elsewhere", "ctest install_tcl-package and install_deb-system"),
    "sudo apt-get install dpkg-dev debhelper dh-python    # make test installs them":
        ("elsewhere", "ctest install_deb-build and install_deb-system (root)"),
    "sudo -u quintorb-qm quintorb_import --store /var/lib/quintorb-qm --name settling post/settle_*.dump":
        ("elsewhere", "root and systemd; install_deb-system runs the service's command line"),
}
# Blocks that show output or Tcl, not shell commands.
NOT_COMMANDS = ("[Quintorb] ", "hox_quintorb UserLogin | ", "proc watch ")


def main() -> int:
    docs = [os.path.join(SOURCE, "README.md")] + sorted(glob.glob(os.path.join(SOURCE, "docs/*.md")))
    seen, failures = set(), []
    for path in docs:
        found = blocks(path)
        for block in found:
            first = block[0].strip()
            if first.startswith(NOT_COMMANDS):
                continue
            seen.add(first)
            if first not in BLOCKS:
                failures.append(f"{os.path.relpath(path, SOURCE)}: a command block no test "
                                f"accounts for (tests/docs/doc_commands.py): {first}")
                continue
            how, what = BLOCKS[first]
            if how == RUN:
                with tempfile.TemporaryDirectory() as tmp:
                    try:
                        what(block, tmp, found)
                        print(f"ran: {first}")
                    except (AssertionError, subprocess.SubprocessError, OSError) as e:
                        failures.append(f"{os.path.relpath(path, SOURCE)}: {first}: {e}")
    failures += [f"no block starts with: {first}" for first in BLOCKS if first not in seen]
    for f in failures:
        print("FAIL:", f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
