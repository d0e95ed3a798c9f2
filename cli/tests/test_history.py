"""The history of runs: --record keeps every run in an SQLite file that two recorders
can write at once, a file that is not a history is refused and left byte for byte as
it was, `tarvik history` lists exactly the recorded runs and charts them, and
--prometheus-textfile writes what promtool accepts."""

import csv
import hashlib
import json
import os
import re
import resource
import shlex
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree

from cli_harness import RUN_TIMEOUT_S, SHORT, TARVIK, command_env, run_tarvik
from loopback_peers import real_server, refused_port
from test_terminal import run_in_terminal

SVG = "{http://www.w3.org/2000/svg}"
EXIT_RECORDING_FAILED = 3
# A quick run that still ends in a figure: three probes against a server.
PING = ["--tests", "ping", "--count", "3"]


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def history(path, *args):
    return run_tarvik("history", "--history-file", path, *args)


def history_json(path, *args):
    result = history(path, "-f", "json", *args)
    if result.returncode != 0:
        raise AssertionError(result.stderr)
    return json.loads(result.stdout)


def shell(path, sql):
    """The sqlite3 shell on the file, as a user would query it."""
    result = subprocess.run(["sqlite3", path, sql], capture_output=True, text=True,
                            timeout=RUN_TIMEOUT_S, stdin=subprocess.DEVNULL)
    if result.returncode != 0:
        raise AssertionError(result.stderr)
    return result.stdout


def add_rows(path, rows):
    """Rows written straight into a history that tarvik made, with bound values, as
    a long history would hold them: (unix time, status, download, upload, idle, loaded)."""
    db = sqlite3.connect(path)
    with db:
        template = db.execute("SELECT server, host, port, address, version FROM runs "
                              "LIMIT 1").fetchone()
        for when, status, down, up, idle, loaded in rows:
            stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(when)) + ".000Z"
            db.execute(
                "INSERT INTO runs (time, finished, server, host, port, address, local, run, "
                "runs, status, download_mbps, upload_mbps, idle_rtt_ms, download_loaded_ms, "
                "upload_loaded_ms, version) "
                "VALUES (?, ?, ?, ?, ?, ?, 0, 1, 1, ?, ?, ?, ?, ?, ?, ?)",
                (stamp, stamp, *template[:4], status, down, up, idle, loaded, loaded * 1.5,
                 *template[4:]))
    db.close()


class history_case(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.path = os.path.join(self.folder, "history.db")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def record(self, server, *args, env=None):
        return run_tarvik(f"127.0.0.1:{server.port}", *PING, "--record", "--history-file",
                          self.path, *args, env=env)


class recording(history_case):
    def test_history_lists_exactly_the_recorded_runs(self):
        with real_server() as server, refused_port() as closed:
            runs = [json.loads(self.record(server, "-f", "json").stdout)]
            repeated = json.loads(self.record(server, "-f", "json", "-n", "2").stdout)
            runs += repeated["runs"]
            failed = run_tarvik(f"127.0.0.1:{closed}", *PING, "--record", "--history-file",
                                self.path, "-f", "json")
        # A run that fails is recorded as failed, with its cause; recording went well.
        self.assertEqual(failed.returncode, 1, failed.stderr)
        runs.append(json.loads(failed.stdout))
        listed = history_json(self.path)
        self.assertEqual([r["time"] for r in listed["runs"]], [r["started"] for r in runs])
        self.assertEqual([r["status"] for r in listed["runs"]], ["ok", "ok", "ok", "error"])
        for row, run in zip(listed["runs"], runs):
            self.assertEqual(row["ping_ms"], run["ping_ms"])
            self.assertEqual(row["run"], run["run"])
        self.assertEqual(listed["runs"][3]["cause"], runs[3]["cause"])
        self.assertTrue(listed["runs"][3]["cause"])
        self.assertIsNone(listed["runs"][0]["error"])
        # The failed run was against another server: all four together when asked.
        self.assertIsNone(listed["summary"])
        summary = history_json(self.path, "--combined")["summary"]
        self.assertEqual((summary["runs"], summary["failed"]), (4, 1))
        self.assertAlmostEqual(summary["failed_share"], 0.25)
        pings = sorted(r["ping_ms"] for r in runs[:3])
        self.assertAlmostEqual(summary["ping_ms"]["median"], pings[1])
        self.assertEqual(summary["ping_ms"]["samples"], 3)
        self.assertIsNone(summary["download_mbps"])
        # The file is a plain SQLite database: the shell reads the record of each run too.
        self.assertEqual(shell(self.path, "SELECT count(*), sum(status = 'error') FROM runs"),
                         "4|1\n")
        recorded = shell(self.path, "SELECT record FROM records ORDER BY id").splitlines()
        self.assertEqual([json.loads(r)["started"] for r in recorded], [r["started"] for r in runs])

    def test_a_waiting_writer_and_a_first_use_by_several_both_land(self):
        with real_server() as server:
            self.assertEqual(self.record(server).returncode, 0)
            # Another recorder holds the write lock: the new ones wait for it, then land.
            holder = sqlite3.connect(self.path, isolation_level=None)
            holder.execute("BEGIN IMMEDIATE")
            waiting = [self.start(server, count) for count in (1, 2)]
            time.sleep(1.5)
            self.assertEqual([p.poll() for p in waiting], [None, None])
            holder.execute("COMMIT")
            holder.close()
            for p in waiting:
                self.assertEqual(p.wait(timeout=RUN_TIMEOUT_S), 0, p.stderr.read())
                p.stderr.close()
            # Four recorders at once on a file that does not exist yet, three runs each.
            os.remove(self.path)
            first = [self.start(server, count, "-n", "3") for count in (1, 2, 3, 4)]
            for p in first:
                self.assertEqual(p.wait(timeout=RUN_TIMEOUT_S), 0, p.stderr.read())
                p.stderr.close()
        per_count = shell(self.path, "SELECT json_extract(record, '$.ping_count'), count(*) "
                                     "FROM records GROUP BY 1 ORDER BY 1")
        self.assertEqual(per_count.split(), ["1|3", "2|3", "3|3", "4|3"])
        self.assertEqual(len(history_json(self.path)["runs"]), 12)

    def start(self, server, count, *args):
        return subprocess.Popen(
            [TARVIK, f"127.0.0.1:{server.port}", "--tests", "ping", "--count", str(count),
             "--record", "--history-file", self.path, "-q", *args],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
            stdin=subprocess.DEVNULL, env=command_env())

    def test_default_file_and_its_folder(self):
        # (environment, where the file goes); the folders made on the way are private.
        cases = [
            ({"XDG_STATE_HOME": os.path.join(self.folder, "state")},
             os.path.join(self.folder, "state", "tarvik", "history.db")),
            ({"XDG_STATE_HOME": "relative/state", "HOME": os.path.join(self.folder, "home")},
             os.path.join(self.folder, "home", ".local", "state", "tarvik", "history.db")),
        ]
        with real_server() as server:
            for extra, expected in cases:
                with self.subTest(env=extra):
                    env = command_env(**extra)
                    result = run_tarvik(f"127.0.0.1:{server.port}", *PING, "--record", env=env)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertTrue(os.path.isfile(expected))
                    self.assertEqual(os.stat(os.path.dirname(expected)).st_mode & 0o777, 0o700)
                    listed = subprocess.run([TARVIK, "history", "-f", "json"], env=env,
                                            capture_output=True, text=True,
                                            timeout=RUN_TIMEOUT_S)
                    self.assertEqual(len(json.loads(listed.stdout)["runs"]), 1)

    def test_history_file_needs_record(self):
        with refused_port() as port:
            result = run_tarvik(f"127.0.0.1:{port}", "--history-file", self.path)
        self.assertEqual(result.returncode, 2)
        self.assertIn("--history-file requires --record", result.stderr)
        self.assertFalse(os.path.exists(self.path))


class bad_files(history_case):
    """Each case leaves the file exactly as it was, and nothing beside it; the run's own
    output is still printed and the exit status says that recording failed."""

    def check_refused(self, server, message, env=None, prefix=(), limit=None, logs=False):
        before = digest(self.path) if os.path.exists(self.path) else None
        listing = sorted(os.listdir(self.folder))
        args = [*prefix, TARVIK, f"127.0.0.1:{server.port}", *PING, "--record", "--history-file",
                self.path, "-f", "json"]

        def limited():
            # Writes past the limit fail with EFBIG, as writes on a full disk fail.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        result = subprocess.run(args, capture_output=True, text=True, timeout=RUN_TIMEOUT_S,
                                stdin=subprocess.DEVNULL, env=env or command_env(),
                                preexec_fn=limited if limit is not None else None)
        self.assertEqual(result.returncode, EXIT_RECORDING_FAILED, result.stderr)
        self.assertEqual(json.loads(result.stdout)["status"], "ok")
        self.assertIn("tarvik: cannot record the run: ", result.stderr)
        self.assertIn(message, result.stderr)
        after = digest(self.path) if os.path.exists(self.path) else None
        self.assertEqual(after, before)
        # A write that failed half way may leave SQLite's own log files beside the file,
        # with nothing committed in them; the next run that records removes them.
        beside = [name + suffix for name in listing for suffix in ("-shm", "-wal")] if logs else []
        self.assertEqual(sorted(set(os.listdir(self.folder)) - set(beside)), listing)

    def test_each_bad_file_is_left_as_it_was(self):
        def not_a_database():
            with open(self.path, "w") as f:
                f.write("name,download\nhome,93.2\n" * 20)

        def newer_layout():
            self.assertEqual(self.record(server).returncode, 0)
            shell(self.path, "PRAGMA user_version = 99")

        def another_program():
            shell(self.path, "CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('x')")

        cases = [
            (not_a_database, "is not an SQLite database"),
            (newer_layout, "was made by a newer tarvik (history layout 99; this tarvik knows up "
                           "to 1)"),
            (another_program, "is an SQLite database of another program"),
        ]
        with real_server() as server:
            for prepare, message in cases:
                with self.subTest(case=prepare.__name__):
                    if os.path.exists(self.path):
                        os.remove(self.path)
                    prepare()
                    self.check_refused(server, message)
                    # The history reader refuses it the same way.
                    read = history(self.path)
                    self.assertEqual(read.returncode, 1)
                    self.assertIn(message, read.stderr)

    def test_a_file_that_cannot_grow_is_left_as_it_was(self):
        with real_server() as server:
            self.assertEqual(self.record(server).returncode, 0)
            self.check_refused(server, "", limit=os.path.getsize(self.path), logs=True)
            self.assertEqual(self.record(server).returncode, 0)
        self.assertEqual(os.listdir(self.folder), ["history.db"])
        self.assertEqual(len(history_json(self.path)["runs"]), 2)

    def test_an_unwritable_folder_is_left_as_it_was(self):
        # Root writes anywhere: as root the command runs without the capabilities that
        # let it pass over file modes. (It stays root, so that it can still reach its
        # binary wherever the tree is, a private home folder included.)
        prefix = () if os.geteuid() != 0 else (
            "setpriv", "--inh-caps=-dac_override,-dac_read_search",
            "--bounding-set=-dac_override,-dac_read_search")
        with real_server() as server:
            for existing in (False, True):
                with self.subTest(existing=existing):
                    if existing:
                        os.chmod(self.folder, 0o755)
                        self.assertEqual(self.record(server).returncode, 0)
                        os.chmod(self.path, 0o666)
                    os.chmod(self.folder, 0o555)
                    self.check_refused(server, f"cannot write in the folder '{self.folder}': "
                                               "Permission denied", prefix=prefix)
        os.chmod(self.folder, 0o755)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"),
                         "a full file system needs root for a tmpfs of its own")
    def test_a_full_disk_is_left_as_it_was(self):
        # A small tmpfs in a mount namespace of its own: one run recorded, the rest of
        # the space filled, then another run recorded.
        script = """set -e
mount -t tmpfs -o size=256k tmpfs "$1"
"$2" "127.0.0.1:$3" --tests ping --count 3 --record --history-file "$1/h.db" -q >/dev/null
sha256sum "$1/h.db"
dd if=/dev/zero of="$1/fill" bs=4k 2>/dev/null || true
set +e
"$2" "127.0.0.1:$3" --tests ping --count 3 --record --history-file "$1/h.db" -f json >"$1/../out.json"
echo "status $?"
rm -f "$1/fill"
sha256sum "$1/h.db"
"$2" "127.0.0.1:$3" --tests ping --count 3 --record --history-file "$1/h.db" -q >/dev/null
echo "status $?"
sqlite3 "$1/h.db" "SELECT count(*) FROM runs"
ls -a "$1"
"""
        mount = os.path.join(self.folder, "small")
        os.mkdir(mount)
        with real_server() as server:
            result = subprocess.run(["unshare", "--mount", "sh", "-c", script, "sh", mount,
                                     TARVIK, str(server.port)], capture_output=True, text=True,
                                    timeout=RUN_TIMEOUT_S)
        if "cannot change root filesystem propagation" in result.stderr:
            # In a chroot whose root is no mount point, no mount can be kept private.
            self.skipTest("no private mount namespace here: " + result.stderr.strip())
        lines = result.stdout.split("\n")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(lines[1], f"status {EXIT_RECORDING_FAILED}", result.stderr)
        self.assertIn("tarvik: cannot record the run: ", result.stderr)
        self.assertEqual(lines[0].split()[0], lines[2].split()[0])
        # Once there is room again, the next run lands and SQLite's logs are gone.
        self.assertEqual(lines[3:], ["status 0", "2", ".", "..", "h.db", ""])
        with open(os.path.join(self.folder, "out.json")) as f:
            self.assertEqual(json.load(f)["status"], "ok")


# Runs the command as root without the capabilities that let it pass over file modes,
# so that a folder or file mode bites as it does for any user.
NO_OVERRIDE = () if os.geteuid() != 0 else (
    "setpriv", "--inh-caps=-dac_override,-dac_read_search",
    "--bounding-set=-dac_override,-dac_read_search")


class reading_only(history_case):
    """Reading a history changes nothing: in a folder that cannot be written, on a file
    that cannot be written, with and without the log files that a writer leaves."""

    def writer_state(self):
        """The files of a history while the sqlite3 shell still has it open, with one
        run in the log that is not yet in the file; the shell then ends cleanly."""
        writer = subprocess.Popen(["sqlite3", self.path], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        try:
            writer.stdin.write(
                "PRAGMA wal_autocheckpoint = 0;\n"
                "INSERT INTO runs (time, finished, server, host, port, address, local, run, "
                "runs, status, version) SELECT strftime('%Y-%m-%dT%H:%M:%fZ', time, "
                "'+1 second'), finished, server, host, port, address, local, run, runs, "
                "status, version FROM runs;\n.print ready\n")
            writer.stdin.flush()
            # The pragma prints its value first.
            self.assertEqual([writer.stdout.readline() for _ in range(2)], ["0\n", "ready\n"])
            files = {}
            for name in ("", "-wal", "-shm"):
                with open(self.path + name, "rb") as f:
                    files[name] = f.read()
            return files
        finally:
            writer.stdin.close()
            writer.wait(timeout=RUN_TIMEOUT_S)
            writer.stdout.close()

    def listed_times(self, *, expect_warning=False):
        before = {name: digest(os.path.join(self.folder, name)) for name in os.listdir(self.folder)}
        result = subprocess.run([*NO_OVERRIDE, TARVIK, "history", "--history-file", self.path,
                                 "-f", "json"], capture_output=True, text=True,
                                timeout=RUN_TIMEOUT_S, stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(f"'{self.path}-wal'" in result.stderr, expect_warning, result.stderr)
        after = {name: digest(os.path.join(self.folder, name)) for name in os.listdir(self.folder)}
        return [r["time"] for r in json.loads(result.stdout)["runs"]], before, after

    def test_a_history_that_cannot_be_written_is_read_and_left_as_it_was(self):
        with real_server() as server:
            self.assertEqual(self.record(server).returncode, 0)
        first = shell(self.path, "SELECT time FROM runs").split()
        files = self.writer_state()
        both = shell(self.path, "SELECT time FROM runs ORDER BY time").split()
        self.assertEqual(len(both), 2)
        with open(self.path, "rb") as f:
            whole = f.read()
        # (files beside the history, folder mode, file mode, runs listed, warned)
        cases = [
            ((), 0o555, 0o644, both, False),
            (("-wal", "-shm"), 0o555, 0o644, both, False),
            (("-wal",), 0o555, 0o644, first, True),
            ((), 0o755, 0o444, both, False),
            (("-wal", "-shm"), 0o755, 0o444, both, False),
        ]
        for beside, folder_mode, file_mode, expected, warned in cases:
            with self.subTest(beside=beside, folder=oct(folder_mode), file=oct(file_mode)):
                os.chmod(self.folder, 0o755)
                for name in os.listdir(self.folder):
                    os.remove(os.path.join(self.folder, name))
                # The file alone holds both runs once the shell has ended; with its log
                # files it holds the first alone, and the log the second.
                with open(self.path, "wb") as f:
                    f.write(files[""] if beside else whole)
                for name in beside:
                    with open(self.path + name, "wb") as f:
                        f.write(files[name])
                os.chmod(self.path, file_mode)
                os.chmod(self.folder, folder_mode)
                times, before, after = self.listed_times(expect_warning=warned)
                self.assertEqual(times, expected)
                # The file and its log stay byte for byte; the index of the log is where
                # readers and writers meet, and a reader marks it (and makes it, with an
                # empty log, where the folder can be written). In a folder that cannot be
                # written no file comes or goes.
                self.assertEqual(after["history.db"], before["history.db"])
                if "-wal" in beside:
                    self.assertEqual(after["history.db-wal"], before["history.db-wal"])
                if folder_mode == 0o555:
                    self.assertEqual(sorted(after), sorted(before))
        os.chmod(self.folder, 0o755)


class selection(history_case):
    def test_filters_pick_the_runs(self):
        with real_server() as server:
            self.assertEqual(self.record(server).returncode, 0)
        now = time.time()
        # One run an hour for three days, then the one recorded above.
        add_rows(self.path, [(now - 3 * 86400 + h * 3600, "ok", 90.0 + h % 5, 20.0, 10.0, 30.0)
                             for h in range(72)])
        server_name = history_json(self.path, "--limit", "1")["runs"][0]["server"]
        # (options, runs listed)
        cases = [
            ([], 73),
            (["--since", "25h"], 25),
            (["--since", "90m"], 2),
            (["--limit", "5"], 5),
            (["--server", server_name], 73),
            (["--server", "127.0.0.1"], 73),
            (["--server", "elsewhere.example"], 0),
            (["--since", "2d", "--limit", "3"], 3),
        ]
        for options, count in cases:
            with self.subTest(options=options):
                listed = history_json(self.path, *options)["runs"]
                self.assertEqual(len(listed), count)
                times = [r["time"] for r in listed]
                self.assertEqual(times, sorted(times))
                if count:
                    self.assertEqual(listed[-1]["id"], 1)
        table = history(self.path, "--since", "25h")
        self.assertEqual(table.returncode, 0)
        self.assertIn("25 runs from ", table.stdout)
        self.assertIn("0 failed (0.0%)", table.stdout)
        csv_rows = history(self.path, "-f", "csv", "--limit", "4").stdout.splitlines()
        self.assertEqual(len(csv_rows), 5)
        self.assertTrue(csv_rows[0].startswith("id,time,server,status,ping_ms,"))

    def fill(self, count, *, same_time=0):
        """count runs, one a minute from 2026, added by the sqlite3 shell to a history that
        tarvik made; then same_time runs at the time of the newest."""
        shell(self.path, f"""
            WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {count})
            INSERT INTO runs (time, finished, server, host, port, address, local, run, runs,
                              status, ping_ms, download_mbps, cause, version)
            SELECT strftime('%Y-%m-%dT%H:%M:%fZ', '2026-01-01', '+' || i || ' minutes'),
                   '2026-01-01T00:00:00.000Z', t.server, t.host, t.port, t.address, 0, 1, 1,
                   iif(i % 10 = 0, 'error', 'ok'), 1.0 + i % 7, 100.0 + i % 13,
                   iif(i % 10 = 0, 'refused, "twice"', NULL), t.version
            FROM n, (SELECT * FROM runs WHERE id = 1) AS t;
            INSERT INTO runs (time, finished, server, host, port, address, local, run, runs,
                              status, version)
            SELECT time, finished, server, host, port, address, local, run, runs, status,
                   version FROM runs, (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL
                   SELECT i + 1 FROM n WHERE i < {same_time}) SELECT i FROM n)
            WHERE id = (SELECT max(id) FROM runs) AND {same_time} > 0;""")

    def peak_kib(self, *args):
        """The peak resident size of `tarvik history ARGS`, in KiB, with its output read
        and thrown away. (An address-sanitizer build keeps no freed memory aside.)"""
        env = command_env(ASAN_OPTIONS=":".join(
            filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0"])))
        measured = subprocess.run(
            [sys.executable, "-c", "import resource, subprocess, sys\n"
             "done = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL)\n"
             "print(done.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)",
             TARVIK, "history", "--history-file", self.path, *args],
            capture_output=True, text=True, env=env, timeout=RUN_TIMEOUT_S)
        status, peak = measured.stdout.split()
        self.assertEqual(status, "0", measured.stderr)
        return int(peak)

    def test_json_and_csv_list_every_run_in_order_in_bounded_memory(self):
        with real_server() as server:
            self.assertEqual(self.record(server).returncode, 0)
        small = {f: self.peak_kib("-f", f) for f in ("json", "csv")}
        # The first run is the newest (it was recorded now); then 20,000 a minute apart
        # from 2026, every tenth failed, and three more at the time of the last, which
        # failed too.
        self.fill(20000, same_time=3)
        # The thread sanitizer's allocator keeps freed memory to itself, so its build is
        # not measured.
        linked = subprocess.run(["ldd", TARVIK], capture_output=True, text=True,
                                timeout=RUN_TIMEOUT_S).stdout
        for f in ("json", "csv") if "libtsan" not in linked else ():
            with self.subTest(format=f):
                # A run takes about 1 kB as a row kept, 3 kB in a document built whole.
                self.assertLess(self.peak_kib("-f", f) - small[f], 10 * 1024)
        listed = history_json(self.path)
        ids = [r["id"] for r in listed["runs"]]
        self.assertEqual(len(ids), 20004)
        self.assertEqual(ids[-1], 1)
        self.assertEqual(ids[:-1], list(range(2, 20005)))
        self.assertEqual((listed["summary"]["runs"], listed["summary"]["failed"]), (20004, 2003))
        with open(os.path.join(self.folder, "runs.csv"), "w") as f:
            f.write(history(self.path, "-f", "csv").stdout)
        with open(os.path.join(self.folder, "runs.csv"), newline="") as f:
            rows = list(csv.DictReader(f))
        self.assertEqual([int(r["id"]) for r in rows], ids)
        self.assertEqual(rows[9]["cause"], 'refused, "twice"')
        # The newest three of the four runs of one time: those added last.
        self.assertEqual([r["id"] for r in history_json(self.path, "--since", "1000w",
                                                        "--limit", "4")["runs"]],
                         [20002, 20003, 20004, 1])

    def test_usage_errors(self):
        cases = [
            (["--since", "7 days"], "--since: '7 days' is not a period"),
            (["--since", "0h"], "--since: '0h' is not a period"),
            (["--limit", "0"], "--limit: '0' is not a whole number from 1 on"),
            (["-f", "xml"], "--format: 'xml' is not a format"),
            (["--plot", "chart.png"], "--plot: 'chart.png' does not end in .svg"),
            (["--bogus"], "--bogus"),
        ]
        for options, message in cases:
            with self.subTest(options=options):
                result = history(self.path, *options)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(self.path))

    def test_no_history_yet(self):
        result = history(self.path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("No runs recorded", result.stdout)
        self.assertEqual(history_json(self.path)["runs"], [])
        self.assertFalse(os.path.exists(self.path))


class table_width(history_case):
    """The table and its summary fit the width: COLUMNS, a terminal's, or 80; columns
    are left out in a fixed order and no number is cut."""

    def setUp(self):
        super().setUp()
        with real_server() as server, refused_port() as closed:
            self.assertEqual(self.record(server).returncode, 0)
            failed = run_tarvik(f"127.0.0.1:{closed}", *PING, "--record", "--history-file",
                                self.path)
        self.assertEqual(failed.returncode, 1, failed.stderr)
        # Six older runs against the first server, ten minutes apart, fast and slow.
        add_rows(self.path, [(time.time() - 7200 + h * 600, "ok", 943.21 if h % 2 else 9.87,
                              88.5, 10.25, 31.5) for h in range(6)])
        self.runs = history_json(self.path)["runs"]

    def test_each_width_keeps_its_columns(self):
        env = command_env(TZ="Europe/Berlin")
        # (columns, header words expected, words that must be gone)
        cases = [(200, ["Time", "Server", "Status", "Down", "Up", "Ping", "Jitter", "Cause"], []),
                 (80, ["Time", "Status", "Down", "Up", "Ping", "Cause"], ["Jitter", "Server"]),
                 (40, ["Time", "Status", "Down", "Up"], ["Server", "Jitter", "Ping"]),
                 (20, ["Time", "Down"], ["Status", "Up"])]
        for width, kept, gone in cases:
            for how in ("COLUMNS", "terminal"):
                with self.subTest(width=width, how=how):
                    args = ["history", "--history-file", self.path]
                    if how == "COLUMNS":
                        result = subprocess.run([TARVIK, *args], capture_output=True, text=True,
                                                env=dict(env, COLUMNS=str(width)),
                                                timeout=RUN_TIMEOUT_S, stdin=subprocess.DEVNULL)
                        self.assertEqual(result.returncode, 0, result.stderr)
                        text = result.stdout
                    else:
                        terminal_env = dict(env, NO_COLOR="1")
                        terminal_env.pop("COLUMNS", None)
                        status, text = run_in_terminal(args, terminal_env, columns=width)
                        self.assertEqual(status, 0, text)
                        text = text.replace("\r\n", "\n")
                    lines = text.rstrip("\n").split("\n")
                    self.assertLessEqual(max(len(l) for l in lines), width, text)
                    header = lines[0].split()
                    self.assertEqual([w for w in header if w in kept], kept)
                    self.assertFalse(set(gone) & set(header), text)
                    # The zone is named; each figure of the table is whole.
                    self.assertRegex(lines[1], r"^\((CET|CEST)\)")
                    self.assertTrue({"943.2", "9.87"} <= {f for l in lines for f in l.split()},
                                    text)

    def test_repeated_runs_table_fits(self):
        # (columns, the spread's header) in a terminal of that width
        for width, header in ((80, ["median", "min", "max"]), (40, ["median", "min", "max"]),
                              (20, ["median"])):
            with self.subTest(width=width):
                status, text = run_in_terminal(["--local", *SHORT, "-n", "2", "--no-progress"],
                                               command_env(NO_COLOR="1"), columns=width)
                self.assertEqual(status, 0, text)
                lines = text.replace("\r\n", "\n").split("\n")
                at = [i for i, l in enumerate(lines) if l.split()[:1] == ["median"]]
                self.assertEqual(len(at), 1, text)
                table = lines[at[0]:at[0] + 5]
                self.assertEqual(table[0].split(), header)
                self.assertEqual([l.split()[0] for l in table[1:]],
                                 ["Ping", "Jitter", "Down" if width < 30 else "Download",
                                  "Up" if width < 30 else "Upload"])
                for line in table:
                    self.assertLessEqual(len(line), width, text)
                for line in table[1:]:
                    self.assertRegex(line, r"s\)? +\d+(\.\d+)?( +\d+(\.\d+)?)*$")

    def test_cause_column_and_utc(self):
        result = history(self.path, "--utc")
        lines = result.stdout.split("\n")
        self.assertEqual(lines[0].split()[-1], "Cause")
        self.assertTrue(lines[1].startswith("(UTC)"))
        failed = [l for l in lines if " error " in l]
        self.assertEqual(len(failed), 1)
        self.assertIn("the connection", failed[0])
        # A summary for each server, in the order of their names, each of its own runs.
        servers = sorted({r["server"] for r in self.runs})
        self.assertEqual(len(servers), 2)
        headings = re.findall(r"^(\S+):\n(\d+) runs? from .* UTC: (\d+) failed", result.stdout,
                              re.M)
        self.assertEqual(headings, [(name, str(sum(r["server"] == name for r in self.runs)),
                                     str(sum(r["server"] == name and r["status"] == "error"
                                             for r in self.runs)))
                                    for name in servers])
        # All together only when asked.
        together = history(self.path, "--utc", "--combined").stdout
        self.assertEqual(re.findall(r"^(\d+) runs from .* UTC: (\d+) failed", together, re.M),
                         [(str(len(self.runs)), "1")])
        self.assertFalse(any(f"\n{name}:\n" in together for name in servers))
        # Without a failed run there is no cause column.
        ok_only = history(self.path, "--utc", "--server",
                          self.runs[0]["server"]).stdout.split("\n")[0].split()
        self.assertNotIn("Cause", ok_only)


    def test_json_summary_of_each_server(self):
        servers = sorted({r["server"] for r in self.runs})
        by_server = {name: [r for r in self.runs if r["server"] == name] for name in servers}
        downloads = {name: sorted(r["download_mbps"] for r in runs
                                  if r["download_mbps"] is not None)
                     for name, runs in by_server.items()}
        cases = [  # arguments, the servers listed, whether the whole choice has a summary
            ((), servers, False),
            (("--combined",), servers, True),
            (("--server", servers[0]), servers[:1], True),
        ]
        for args, listed, whole in cases:
            with self.subTest(args=args):
                document = history_json(self.path, *args)
                each = document["servers"]
                self.assertEqual([s["server"] for s in each], listed)
                for s in each:
                    runs = by_server[s["server"]]
                    self.assertEqual((s["runs"], s["failed"]),
                                     (len(runs), sum(r["status"] == "error" for r in runs)))
                    values = downloads[s["server"]]
                    if values:
                        self.assertEqual(s["download_mbps"]["samples"], len(values))
                        self.assertGreaterEqual(s["download_mbps"]["median"], values[0])
                        self.assertLessEqual(s["download_mbps"]["median"], values[-1])
                    else:
                        self.assertIsNone(s["download_mbps"])
                if not whole:
                    self.assertIsNone(document["summary"])
                elif len(each) == 1:
                    self.assertEqual(document["summary"],
                                     {k: v for k, v in each[0].items() if k != "server"})
                else:
                    self.assertEqual(document["summary"]["runs"], len(self.runs))
                    self.assertEqual(document["summary"]["download_mbps"]["samples"],
                                     sum(len(v) for v in downloads.values()))


class chart(history_case):
    def test_chart_has_both_panels_and_groups_a_long_history(self):
        with real_server() as server:
            self.assertEqual(self.record(server).returncode, 0)
        now = time.time()
        # (runs, spacing in seconds, grouping, the failed runs among them)
        cases = [(20, 600, "run"), (1000, 900, "hour"), (1500, 3600, "day")]
        for count, spacing, grouping in cases:
            with self.subTest(grouping=grouping):
                shell(self.path, "DELETE FROM runs WHERE id > 1")
                add_rows(self.path, [
                    (now - 60 - (count - i) * spacing, "error" if i % 10 == 3 else "ok",
                     100.0 - i % 7, 20.0, 12.0, 40.0 + i % 9) for i in range(count)])
                plot = os.path.join(self.folder, f"{grouping}.svg")
                result = history(self.path, "--plot", plot)
                self.assertEqual(result.returncode, 0, result.stderr)
                root = ElementTree.parse(plot).getroot()
                self.assertEqual(root.tag, SVG + "svg")
                self.assertEqual(root.get("data-grouping"), grouping)
                panels = {g.get("data-panel"): g for g in root.iter(SVG + "g")
                          if g.get("data-panel")}
                self.assertEqual(set(panels), {"throughput", "latency"})
                expected = {"throughput": {"download", "upload"},
                            "latency": {"idle", "download_loaded", "upload_loaded"}}
                for name, panel in panels.items():
                    series = {g.get("data-series"): g for g in panel.iter(SVG + "g")
                              if g.get("data-series")}
                    self.assertEqual(set(series), expected[name])
                    for group in series.values():
                        points = int(group.get("data-points"))
                        self.assertGreater(points, 1)
                        self.assertLessEqual(points, 400)
                        xs = [float(pair.split(",")[0]) for line in group.iter(SVG + "polyline")
                              for pair in line.get("points").split()]
                        self.assertEqual(xs, sorted(xs))
                        self.assertEqual(len(xs), points)
                [failed] = [g for g in root.iter(SVG + "g") if g.get("data-failed")]
                self.assertEqual(int(failed.get("data-failed")), count // 10)
                self.assertGreater(len(failed.findall(SVG + "path")), 0)
                texts = " ".join(t.text or "" for t in root.iter(SVG + "text"))
                self.assertIn("Time (UTC)", texts)
                self.assertIn("Throughput (Mbit/s)", texts)
                self.assertIn("Latency (ms)", texts)


    def test_each_server_its_own_panel_and_failures_on_the_axis(self):
        with real_server() as server:
            self.assertEqual(self.record(server).returncode, 0)
        # 24 runs in 41 seconds from 20:00:00, against a 19 Gbit/s and a 10 Mbit/s server
        # in turn, with 0.5 and 40 ms idle, 2 and 300 ms loaded; runs 5 to 8 failed, all
        # four at 20:00:10.
        shell(self.path, """DELETE FROM runs;
            WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 23)
            INSERT INTO runs (time, finished, server, host, port, address, local, run, runs,
                              status, download_mbps, upload_mbps, idle_rtt_ms,
                              download_loaded_ms, upload_loaded_ms, version)
            SELECT strftime('%Y-%m-%dT%H:%M:%fZ', '2027-01-03 20:00:00', '+' ||
                            iif(i BETWEEN 5 AND 8, 10, i * 41 / 23) || ' seconds'),
                   '2027-01-03T20:00:00.000Z',
                   iif(i % 2, 'fast:9000', 'slow:9000'), iif(i % 2, 'fast', 'slow'), 9000,
                   '127.0.0.1', 0, 1, 1, iif(i BETWEEN 5 AND 8, 'error', 'ok'),
                   iif(i BETWEEN 5 AND 8, NULL, iif(i % 2, 19000 + i, 9.5)),
                   iif(i BETWEEN 5 AND 8, NULL, iif(i % 2, 90, 2.0)),
                   iif(i BETWEEN 5 AND 8, NULL, iif(i % 2, 0.5, 40)),
                   iif(i BETWEEN 5 AND 8, NULL, iif(i % 2, 2, 300)),
                   iif(i BETWEEN 5 AND 8, NULL, iif(i % 2, 3, 450)), '1.0.0'
            FROM n""")
        plot = os.path.join(self.folder, "servers.svg")
        result = history(self.path, "--plot", plot)
        self.assertEqual(result.returncode, 0, result.stderr)
        root = ElementTree.parse(plot).getroot()
        panels = {g.get("data-server"): g for g in root.iter(SVG + "g")
                  if g.get("data-panel") == "throughput"}
        self.assertEqual(sorted(panels), ["fast:9000", "slow:9000"])
        # (server, the unit of its axis and legend, download points)
        for name, unit, points in (("fast:9000", "Gbit/s", "10"), ("slow:9000", "Mbit/s", "10")):
            with self.subTest(server=name):
                panel = panels[name]
                series = {g.get("data-series"): g for g in panel.iter(SVG + "g")
                          if g.get("data-series")}
                self.assertEqual(sorted(series), ["download", "upload"])
                self.assertEqual({g.get("data-server") for g in series.values()}, {name})
                # The line breaks at the server's failed runs rather than dropping.
                self.assertEqual(len(series["download"].findall(SVG + "polyline")), 2)
                self.assertEqual(series["download"].get("data-points"), points)
                # Each failed run its own cross, though they came in the same second.
                [failed] = [g for g in panel.iter(SVG + "g") if g.get("data-failed")]
                self.assertEqual(failed.get("data-failed"), "2")
                starts = [tuple(p.get("d").split()[:2]) for p in failed.findall(SVG + "path")]
                self.assertEqual(len(set(starts)), 2, starts)
                texts = [t.text or "" for t in panel.iter(SVG + "text")]
                self.assertIn(f"Throughput ({unit})", texts)
                medians = [t for t in texts if t.startswith("median ")]
                self.assertEqual(len(medians), 2)
                self.assertTrue(all(t.endswith(" " + unit) for t in medians), medians)
                # The axis in seconds, fitted to the 41 of them.
                ticks = [t for t in texts if re.fullmatch(r"\d\d:\d\d:\d\d", t)]
                self.assertGreaterEqual(len(ticks), 3)
                self.assertTrue(all("19:59:55" <= t <= "20:00:46" for t in ticks), ticks)
        latency = {g.get("data-server"): g for g in root.iter(SVG + "g")
                   if g.get("data-panel") == "latency"}
        self.assertEqual(sorted(latency), ["fast:9000", "slow:9000"])
        # (server, its medians in the legend, the highest value of its own axis)
        for name, medians, top in (("fast:9000", [0.5, 2, 3], (3, 10)),
                                   ("slow:9000", [40, 300, 450], (450, 1000))):
            with self.subTest(server=name, panel="latency"):
                panel = latency[name]
                series = {g.get("data-series"): g for g in panel.iter(SVG + "g")
                          if g.get("data-series")}
                self.assertEqual(sorted(series), ["download_loaded", "idle", "upload_loaded"])
                self.assertEqual({g.get("data-server") for g in series.values()}, {name})
                self.assertEqual({g.get("data-points") for g in series.values()}, {"10"})
                [legend] = [g for g in panel.iter(SVG + "g") if g.get("class") == "legend"]
                texts = [t.text or "" for t in legend.iter(SVG + "text")]
                self.assertEqual(texts[0], name)
                self.assertEqual([float(m) for m in re.findall(r"^median (\S+) ms$",
                                                               "\n".join(texts), re.M)],
                                 medians)
                ticks = [float(t.text) for t in panel.iter(SVG + "text")
                         if re.fullmatch(r"\d+(\.\d+)?", t.text or "")]
                self.assertTrue(top[0] < max(ticks) <= top[1], ticks)


class textfile(history_case):
    METRICS = ["tarvik_download_bytes_per_second", "tarvik_upload_bytes_per_second",
               "tarvik_ping_seconds", "tarvik_jitter_seconds", "tarvik_loaded_latency_seconds",
               "tarvik_run_success", "tarvik_run_timestamp_seconds"]

    def promtool(self, path):
        with open(path) as f:
            result = subprocess.run(["promtool", "check", "metrics"], stdin=f,
                                    capture_output=True, text=True, timeout=RUN_TIMEOUT_S)
        # Exit status 1 is a file that does not parse, 3 advice on the names: neither is
        # allowed, and promtool says nothing about a clean file.
        output = (result.stdout + result.stderr).strip()
        self.assertEqual(result.returncode, 0, output)
        self.assertEqual(output, "")

    def samples(self, path):
        found = {}
        with open(path) as f:
            for line in f:
                if line.startswith("#"):
                    continue
                name_labels, value = line.rsplit(" ", 1)
                found[name_labels] = float(value)
        return found

    def test_textfile_passes_promtool_and_is_replaced_whole(self):
        prom = os.path.join(self.folder, "tarvik.prom")
        result = run_tarvik("--local", *SHORT, "-f", "json", "--prometheus-textfile", prom)
        self.assertEqual(result.returncode, 0, result.stderr)
        run = json.loads(result.stdout)
        self.promtool(prom)
        with open(prom) as f:
            text = f.read()
        for name in self.METRICS:
            self.assertIn(f"# HELP {name} ", text)
            self.assertIn(f"# TYPE {name} gauge", text)
        server = f'server="{run["server"]}"'
        found = self.samples(prom)
        self.assertAlmostEqual(found["tarvik_download_bytes_per_second{" + server + "}"],
                               run["download_mbps"] * 1e6 / 8, delta=1)
        self.assertAlmostEqual(found["tarvik_ping_seconds{" + server + "}"],
                               run["ping_ms"] / 1000)
        self.assertAlmostEqual(
            found["tarvik_loaded_latency_seconds{" + server + ',direction="upload"}'],
            run["loaded_latency"]["upload"]["median_ms"] / 1000)
        self.assertEqual(found["tarvik_run_success{" + server + "}"], 1)
        self.assertLess(abs(found["tarvik_run_timestamp_seconds{" + server + "}"] - time.time()),
                        120)
        self.assertEqual(os.stat(prom).st_mode & 0o777, 0o644)
        # A failed run replaces the file by a rename: a new inode, no stale figures, and
        # no temporary file left beside it.
        inode = os.stat(prom).st_ino
        with refused_port() as port:
            failed = run_tarvik(f"127.0.0.1:{port}", *SHORT, "--prometheus-textfile", prom)
        self.assertEqual(failed.returncode, 1, failed.stderr)
        self.assertNotEqual(os.stat(prom).st_ino, inode)
        self.promtool(prom)
        found = self.samples(prom)
        server = f'{{server="127.0.0.1:{port}"}}'
        self.assertEqual(set(found), {"tarvik_run_success" + server,
                                      "tarvik_run_timestamp_seconds" + server})
        self.assertEqual(found["tarvik_run_success" + server], 0)
        self.assertEqual(os.listdir(self.folder), ["tarvik.prom"])

    def test_a_cancelled_run_leaves_the_textfile_as_it_was(self):
        prom = os.path.join(self.folder, "tarvik.prom")
        self.assertEqual(run_tarvik("--local", *PING, "--prometheus-textfile", prom).returncode, 0)
        before = digest(prom)
        for sig, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
            with self.subTest(signal=sig.name):
                process = subprocess.Popen(
                    [TARVIK, "--local", "--duration", "30s", "--tests", "download", "-f", "jsonl",
                     "--prometheus-textfile", prom], stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, text=True, env=command_env(), stdin=subprocess.DEVNULL)
                try:
                    # Once the download shows progress, the run is under way.
                    for _ in range(200):
                        line = process.stdout.readline()
                        if not line or json.loads(line)["type"] == "progress":
                            break
                    self.assertTrue(line, "the run ended before its download")
                    process.send_signal(sig)
                    rest, errors = process.communicate(timeout=RUN_TIMEOUT_S)
                finally:
                    process.kill()
                    process.wait()
                    process.stdout.close()
                    process.stderr.close()
                self.assertEqual(process.returncode, status, errors)
                self.assertEqual(json.loads(rest.splitlines()[-1])["status"], "cancelled")
                self.assertEqual(digest(prom), before)
                self.assertEqual(os.listdir(self.folder), ["tarvik.prom"])

    def test_a_textfile_not_named_prom_is_a_usage_error(self):
        with refused_port() as port:
            for name in ("tarvik.txt", "tarvik.prom.new", "tarvik", "prom"):
                with self.subTest(name=name):
                    path = os.path.join(self.folder, name)
                    result = run_tarvik(f"127.0.0.1:{port}", "--prometheus-textfile", path)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn(f"'{path}' does not end in .prom", result.stderr)
        self.assertEqual(os.listdir(self.folder), [])

    def test_textfile_that_cannot_be_written(self):
        prom = os.path.join(self.folder, "taken.prom")
        os.mkdir(prom)  # a folder where the file should go: the rename fails
        result = run_tarvik("--local", *SHORT, "--tests", "ping", "--prometheus-textfile", prom)
        self.assertEqual(result.returncode, EXIT_RECORDING_FAILED, result.stderr)
        self.assertIn("tarvik: cannot write the Prometheus textfile: cannot replace", result.stderr)
        self.assertEqual(sorted(os.listdir(self.folder)), ["taken.prom"])
        self.assertEqual(os.listdir(prom), [])


class exit_statuses(unittest.TestCase):
    MAN_PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "man",
                            "tarvik.1")

    def test_help_and_page_name_the_same_statuses(self):
        # The page's EXIT STATUS section: each status in bold at the head of an entry.
        with open(self.MAN_PAGE) as f:
            page = f.read()
        section = page.split(".SH EXIT STATUS\n", 1)[1].split("\n.PP", 1)[0]
        in_page = {int(n) for head in re.findall(r"^\.BR? (.*)$", section, re.M)
                   for n in re.findall(r"\b\d+\b", head)}
        helped = run_tarvik("--help").stdout
        paragraph = helped.split("Exit status:", 1)[1].split("\n\n", 1)[0]
        in_help = {int(n) for n in re.findall(r"\b(\d+) (?:when|for|after)", paragraph)}
        self.assertIn(EXIT_RECORDING_FAILED, in_help)
        self.assertEqual(in_help, in_page)


class units(history_case):
    UNITS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "history")

    def unit_text(self, name):
        with open(os.path.join(self.UNITS, name)) as f:
            return f.read()

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
    def test_units_pass_systemd_analyze(self):
        # The service names the installed command; the copy names the one built here.
        for name in ("tarvik-record.service", "tarvik-record.timer"):
            text = self.unit_text(name).replace("/usr/bin/tarvik", TARVIK)
            with open(os.path.join(self.folder, name), "w") as f:
                f.write(text)
        result = subprocess.run(
            ["systemd-analyze", "verify", "--man=no",
             os.path.join(self.folder, "tarvik-record.service"),
             os.path.join(self.folder, "tarvik-record.timer")],
            capture_output=True, text=True, timeout=RUN_TIMEOUT_S)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("\nRandomizedDelaySec=", self.unit_text("tarvik-record.timer"))

    def test_the_service_without_a_server_names_where_it_is_set(self):
        # ExecStartPre as systemd runs it: %E is the user's configuration folder and $$ a
        # dollar; then the quoted words as the shell gets them.
        [line] = [l for l in self.unit_text("tarvik-record.service").splitlines()
                  if l.startswith("ExecStartPre=")]
        config = os.path.join(self.folder, "config")
        words = shlex.split(line[len("ExecStartPre="):].replace("%E", config).replace("$$", "$"))
        env_file = os.path.join(config, "tarvik", "record.env")
        # (TARVIK_ARGS, exit status, what it says)
        cases = [(None, 1, f"TARVIK_ARGS is not set: name the server in {env_file}"),
                 ("", 1, f"TARVIK_ARGS is not set: name the server in {env_file}"),
                 ("speed.example.net", 0, "")]
        for value, status, said in cases:
            with self.subTest(value=value):
                env = command_env()
                env.pop("TARVIK_ARGS", None)
                if value is not None:
                    env["TARVIK_ARGS"] = value
                result = subprocess.run(words, capture_output=True, text=True, env=env,
                                        timeout=RUN_TIMEOUT_S, stdin=subprocess.DEVNULL)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(said, result.stderr)

    def test_the_service_command_records_a_run(self):
        # ExecStart as systemd runs it: $TARVIK_ARGS split at spaces.
        [line] = [l for l in self.unit_text("tarvik-record.service").splitlines()
                  if l.startswith("ExecStart=")]
        words = line[len("ExecStart="):].split()
        self.assertEqual(words[0], "/usr/bin/tarvik")
        with real_server() as server:
            args = f"127.0.0.1:{server.port} --tests ping --count 3".split()
            command = [TARVIK] + [w for w in words[1:] if w != "$TARVIK_ARGS"] + args
            env = command_env(XDG_STATE_HOME=self.folder)
            result = subprocess.run(command, capture_output=True, text=True, env=env,
                                    timeout=RUN_TIMEOUT_S, stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(history_json(os.path.join(self.folder, "tarvik", "history.db"))
                             ["runs"]), 1)


if __name__ == "__main__":
    unittest.main()
