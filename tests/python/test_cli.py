"""`python3 -m vorel` as a user runs it: real processes sending and receiving by ticket."""

import filecmp
import os
import signal
import subprocess
import sys
import time

import pytest

from relay_support import REPO, Lines

PYTHON = sys.executable


def cli_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = str(REPO / "build" / "python")
    env.pop("VOREL_RELAY_URLS", None)  # the ticket's own addresses, on this host
    return env


def cli(*args, timeout=60):
    return subprocess.run([PYTHON, "-m", "vorel", *args], env=cli_env(), capture_output=True,
                          text=True, timeout=timeout)


def send(tmp_path, *paths, keep=False):
    """(process, ticket) of `send` serving `paths`."""
    keeping = ["--keep"] if keep else []
    process = subprocess.Popen([PYTHON, "-m", "vorel", "send", *keeping, *map(str, paths)],
                               env=cli_env(),
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                               bufsize=1)
    ticket = "blob" + Lines(process).after("blob", 30.0)
    return process, ticket


def test_files_and_a_folder_go_from_send_to_receive(tmp_path):
    src = tmp_path / "src"
    (src / "nested").mkdir(parents=True)
    contents = {"empty": b"", "small.txt": b"hello\n", "nested/big.bin": os.urandom(3 << 20)}
    for name, data in contents.items():
        (src / name).write_bytes(data)
    processes = []
    try:
        process, ticket = send(tmp_path, src)
        processes.append(process)
        done = cli("receive", ticket, str(tmp_path / "folder"))
        assert done.returncode == 0, done.stderr
        for name, data in contents.items():
            assert (tmp_path / "folder" / "src" / name).read_bytes() == data
        assert not (tmp_path / "folder" / ".vorel-receive").exists()
        assert process.wait(timeout=10) == 0  # told by the receiver, the sender is done

        process, ticket = send(tmp_path, src / "nested" / "big.bin")
        processes.append(process)
        done = cli("receive", ticket, str(tmp_path / "one"), "--output", "copy.bin")
        assert done.returncode == 0, done.stderr
        assert (tmp_path / "one" / "copy.bin").read_bytes() == contents["nested/big.bin"]
        # Off a terminal the progress bar prints whole lines, the last one at 100 %.
        bars = [line for line in done.stderr.splitlines() if line.startswith("receiving [")]
        assert bars and "100.0% 3.0 MiB/3.0 MiB" in bars[-1], done.stderr
    finally:
        for process in processes:
            process.kill()
            process.wait(timeout=10)


def test_ctrl_c_leaves_no_file_named_as_complete_and_the_next_run_resumes(tmp_path):
    big = tmp_path / "big.bin"
    with open(big, "wb") as out:
        for _ in range(64):
            out.write(os.urandom(4 << 20))  # 256 MiB: long enough to interrupt on loopback
    process, ticket = send(tmp_path, big, keep=True)
    try:
        target = tmp_path / "in"
        receiving = subprocess.Popen([PYTHON, "-m", "vorel", "receive", ticket, str(target),
                                      "--output", "big.bin"], env=cli_env(),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        store = target / ".vorel-receive"
        deadline = time.monotonic() + 30
        while stored_bytes(store) < (16 << 20) and receiving.poll() is None:
            assert time.monotonic() < deadline, "the download did not start"
            time.sleep(0.01)
        receiving.send_signal(signal.SIGINT)
        assert receiving.wait(timeout=30) in (0, 130)
        if receiving.returncode == 130:  # interrupted, as meant: nothing under the final name
            assert not (target / "big.bin").exists()
        done = cli("receive", ticket, str(target), "--output", "big.bin")
        assert done.returncode == 0, done.stderr
        assert filecmp.cmp(big, target / "big.bin", shallow=False)
        assert process.poll() is None  # --keep: still serving after a receiver has everything
    finally:
        process.kill()
        process.wait(timeout=10)


def stored_bytes(folder):
    return sum(p.stat().st_size for p in folder.rglob("*") if p.is_file()) if folder.exists() else 0


@pytest.mark.parametrize("ticket", ["garbage", "blobaaaa"])
def test_a_wrong_ticket_gives_one_clear_line(tmp_path, ticket):
    done = cli("receive", ticket, str(tmp_path))
    assert done.returncode == 2
    assert done.stderr.startswith("error: ") and done.stderr.count("\n") == 1, done.stderr


def test_id_names_a_node_directory_and_relay_runs_the_server(tmp_path):
    first, again = cli("id", str(tmp_path / "node")), cli("id", str(tmp_path / "node"))
    assert first.returncode == 0, first.stderr
    assert first.stdout.splitlines()[0] == again.stdout.splitlines()[0]
    assert len(first.stdout.splitlines()[0].split()[1]) == 64
    assert (tmp_path / "node" / "node.key").stat().st_mode & 0o777 == 0o600
    relay = cli("relay", "--help")
    assert "usage: vorel-relay" in relay.stdout + relay.stderr
