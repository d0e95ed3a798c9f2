"""The documented sessions of the `tarvik` command, as cases: each holds the shell line
typed, the peers it talks to, the exit status it must end with and the patterns its
output (stdout and stderr as one text, broken lines joined again) must match, in that
order. CTest runs every case on loopback (test_command_cases.py) and
scripts/make-command-doc renders the same cases into docs/command.md, so the page and
the tests cannot drift apart.

A case: "command" (a shell line; {server} is the real tarvik-server's port, {http},
{cut}, {flaky} and {refused} those of the fake servers, each named in "peers"),
"status" (the exit status it must end with), "expect" (regular expressions, multi-line;
{server} and the other names stand for the ports there too), and for the page
"show_status" (shows `echo $?` after it) and "cut" (keeps only the first lines of a long
output). A dict with "heading" or "text" and no "command" is prose of the page only.
The cases run in order in one scratch folder, which is also $HOME: the history's cases
read what the earlier ones recorded."""

import contextlib
import os
import re
import subprocess

import cli_harness
import loopback_peers

# Every session ends within this; a hang fails the case instead of stalling the run.
SESSION_TIMEOUT_S = 60

# The peers a case may name, beside the real server ("server"), started once for all.
FAKE_PEERS = ("http", "cut", "flaky", "refused")

CASES = [
    {"heading": "For a person",
     "text": "A full run, 2 s of download and 2 s of upload. On a terminal a live line "
             "per test is redrawn in place while it runs (on stderr when stdout goes to a "
             "file; `--no-progress` turns it off); here the output goes to a file, so only "
             "the summary shows. Lines longer than 80 columns are broken between words."},
    {"command": "tarvik localhost:{server} -d 2s", "peers": ["server"], "status": 0,
     "show_status": True,
     "expect": [r"^tarvik \S+  -  server localhost:{server} \(127\.0\.0\.1\)$",
                r"^Server     localhost:{server} \(127\.0\.0\.1\)$",
                r"^Ping +[\d.]+ ms +jitter [\d.]+ ms", r"^Download +[\d.]+ \S+/s$",
                r"^Upload +[\d.]+ \S+/s$", r"^Latency under load$",
                r"^  Idle +[\d.]+ ms .*probes, \d+ failed\)$", r"^  Download .* grade ",
                r"^  Upload .* grade ", r"^  Grade +\S+$"]},
    {"text": "The name is resolved once and every test runs against the address shown in "
             "brackets. The unit follows the figure (kbit/s, Mbit/s, Gbit/s); `--unit Mbit` "
             "fixes it. The latency under load is measured by probes of the command's own: "
             "an idle baseline of about a second, then probes while each stream runs."},
    {"text": "Several servers: up to four at a time are probed briefly, the one with the "
             "lowest latency is tested, and the others are listed with what their probe "
             "found:"},
    {"command": "tarvik 127.0.0.1:{server} 127.0.0.1:{refused} localhost:{server} -d 1s -c 3 "
                "-t ping,download --no-loaded-latency",
     "peers": ["server", "refused"], "status": 0,
     # Which server is the quickest varies from run to run: one of them is chosen.
     "expect": [r"^Server     \S+:{server}(?=[\s\S]*\* \S+:{server}.*   chosen: lowest latency)",
                r"127\.0\.0\.1:{server}  ping [\d.]+ ms",
                r" 127\.0\.0\.1:{refused}  the connection was refused: nothing listens on "
                r"that port",
                r"localhost:{server} \(127\.0\.0\.1\)  ping [\d.]+ ms",
                r"^Ping +[\d.]+ ms", r"^Download +[\d.]+ \S+/s$"]},
    {"heading": "When something goes wrong",
     "text": "A port where a web server listens instead of a tarvik server. Before the "
             "first test of a run the command checks that one of its probes comes back as "
             "a tarvik server's echo of the probe's timestamp; here none does, so the run "
             "fails at once, before any test could pass, with what came back and exit "
             "status 1 (with `--record` it is stored as failed, with its error kind):"},
    {"command": "tarvik 127.0.0.1:{http} -d 1s -t ping,download --no-loaded-latency",
     "peers": ["http"], "status": 1, "show_status": True,
     "expect": [r"^Server     127\.0\.0\.1:{http}$",
                r"^Ping +failed: no tarvik server answered at 127\.0\.0\.1:{http}$",
                r"^tarvik: ping test failed: no tarvik server answered at 127\.0\.0\.1:{http}; "
                r"127\.0\.0\.1:{http}: it answers as a web server \(HTTP\) does: .*: it is not "
                r"a tarvik server$"]},
    {"text": "A server that closes each stream after 1.5 s: the figure of the part that ran "
             "is kept and marked cut short, in both directions, and the exit status is 1. "
             "The advice about the server's limit on stream length comes only when a "
             "stream ends where such a limit would end it (a whole number of seconds)."},
    {"command": "tarvik 127.0.0.1:{cut} -d 4s -c 3 --no-loaded-latency",
     "peers": ["cut"], "status": 1, "show_status": True,
     "expect": [r"^Ping +[\d.]+ ms",
                r"^Download +[\d.]+ \S+/s   cut short: the stream ran [\d.]+ s of 4\.00 s$",
                r"^Upload +[\d.]+ \S+/s   cut short: the stream ran [\d.]+ s of 4\.00 s$",
                r"^tarvik: download cut short: the stream ran [\d.]+ s of 4\.00 s; "
                r"127\.0\.0\.1:{cut} closed the connection after [\d.]+ s$"]},
    {"text": "With `-n`, a run that fails does not stop the others; the summary is of the "
             "runs that passed, and the exit status says that one failed. Here the server "
             "resets the second download:"},
    {"command": "tarvik 127.0.0.1:{flaky} -n 3 -t ping,download -d 500ms -c 3 "
                "--no-loaded-latency",
     "peers": ["flaky"], "status": 1, "show_status": True,
     "expect": [r"^Run 1: ping [\d.]+ ms, jitter [\d.]+ ms, download [\d.]+ \S+/s$",
                r"^Run 2: ping [\d.]+ ms, jitter [\d.]+ ms, download failed: ",
                r"^Run 3: ping [\d.]+ ms, jitter [\d.]+ ms, download [\d.]+ \S+/s$",
                r"^127\.0\.0\.1:{flaky}, 3 runs, 2 passed$", r"^ +median +min +max$",
                r"^Download \(\S+\) ",
                r"^tarvik: run 2: download test failed: .*127\.0\.0\.1:{flaky} reset the "
                r"connection"]},
    {"text": "Usage errors are the command's own words, with exit status 2:"},
    {"command": "tarvik 127.0.0.1:20100:5", "peers": [], "status": 2, "show_status": True,
     "expect": [r"^tarvik: server '127\.0\.0\.1:20100:5': not an IPv6 address; an IPv6 "
                r"address with a port goes in brackets",
                r"^Try 'tarvik --help' for more information\.$"]},
    {"heading": "For a script",
     "text": "`--format json` writes one JSON document for the whole command, in one shape "
             "for any `-n`: `schema_version`, the figures at the top level (the run's, or "
             "with several runs the medians of the runs that passed), `status`, and `runs` "
             "with every run. Throughput is always in Mbit/s, as the `_mbps` in the keys "
             "says; `series` holds every progress report."},
    {"command": "tarvik localhost:{server} -t ping,download -d 300ms -c 3 --no-loaded-latency "
                "--format json",
     "peers": ["server"], "status": 0,
     "expect": [r"\A\{$", r"^  \"schema_version\": 2,$",
                r"^  \"server\": \"localhost:{server}\",$", r"^  \"download_mbps\": [\d.]+,$",
                r"^  \"status\": \"ok\",$", r"^  \"series\": \{$", r"^  \"runs\": \[$",
                r"^\}\Z"]},
    {"text": "A run that did not pass has `\"status\"` `\"error\"`, `\"cancelled\"` or "
             "`\"incomplete\"` (a stream cut short, whose figure is kept and whose running "
             "time is in `cut_short_ms`), the library's message in `error`, one word for the "
             "kind of failure in `error_kind` (resolve, refused, unreachable, timeout, "
             "closed, reset, protocol, turned_away, no_data, cancelled, cut_short, stalled, "
             "invalid_argument, local_server, other), the command's words in `cause` and the "
             "test in `failed_test`. SIGTERM, SIGHUP and Ctrl-C end a run in every phase "
             "within a tenth of a second with the document completed, and the exit status "
             "128 + the signal's number; the test that was stopped keeps the figure of the "
             "part that ran, and `cancelled_ms` says how long it ran:"},
    {"command": "timeout --preserve-status 3 tarvik localhost:{server} -t download -d 10s "
                "--no-loaded-latency -f json > run.json",
     "peers": ["server"], "status": 143, "show_status": True,
     "expect": [r"\Atarvik: run cancelled\Z"]},
    {"command": "grep -E '^  \"(schema_version|download_mbps|status|error|error_kind|failed_test)\"' "
                "run.json; grep -A2 '^  \"cancelled_ms\"' run.json",
     "peers": [], "status": 0,
     "expect": [r"^  \"schema_version\": 2,$", r"^  \"download_mbps\": [\d.]+,$",
                r"^  \"status\": \"cancelled\",$", r"^  \"error\": \"Stopped by SIGTERM\",$",
                r"^  \"error_kind\": \"cancelled\",$", r"^  \"failed_test\": \"download\",$",
                r"^  \"cancelled_ms\": \{$", r"^    \"download\": [\d.]+$"]},
    {"text": "A run that passed can carry `notes`, one remark per test on how its figure "
             "came about: a slow stream that stood still for seconds behind a deep router "
             "queue (its sender in retransmission back-off) and then moved again passes with "
             "the figure of what the line carried and says how long it stood still; a stream "
             "that moves no byte after some point still fails as `stalled`."},
    {"text": "`--format jsonl` writes one object per event as it happens, and "
             "`--format csv` one row per run:"},
    {"command": "tarvik localhost:{server} -t download -d 300ms --no-loaded-latency --format jsonl",
     "peers": ["server"], "status": 0, "cut": 4,
     "expect": [r"\A\{\"type\":\"start\",\"schema_version\":2,\"run\":1,\"run_count\":1,"
                r"\"server\":\"localhost:{server}\",.*\"port\":{server}\}$",
                r"^\{\"type\":\"progress\",\"run\":1,\"test\":\"download\",\"elapsed_ms\":",
                r"^\{\"type\":\"progress\",\"run\":1,\"test\":\"download\",.*\"percent\":100,"]},
    {"command": "tarvik localhost:{server} -n 2 -t ping,download -d 300ms -c 3 --format csv",
     "peers": ["server"], "status": 0,
     "expect": [r"\Arun,started,finished,server,status,ping_ms,jitter_ms,download_mbps,.*,"
                r"error_kind$",
                r"^1,\S+Z,\S+Z,localhost:{server},ok,", r"^2,\S+Z,\S+Z,localhost:{server},ok,"]},
    {"heading": "Runs over time: the history",
     "text": "`--record` adds each run to the history file (here the default, "
             "`~/.local/state/tarvik/history.db`), made on first use; `-n 2` adds two rows. "
             "A run that fails is recorded as failed, with its cause and its error kind:"},
    {"command": "tarvik localhost:{server} -d 2s -q --record", "peers": ["server"], "status": 0,
     "expect": [r"\AServer     localhost:{server} \(127\.0\.0\.1\)$", r"^Download +[\d.]+ \S+/s$",
                r"^Upload +[\d.]+ \S+/s$", r"^  Grade +\S+\Z"]},
    {"command": "tarvik localhost:{server} -d 2s -q -n 2 --record > /dev/null",
     "peers": ["server"], "status": 0, "expect": [r"\A\Z"]},
    {"command": "tarvik 127.0.0.1:{refused} -t ping --record -q",
     "peers": ["refused"], "status": 1, "show_status": True,
     "expect": [r"\AServer     127\.0\.0\.1:{refused}$",
                r"^Ping +failed: Connect failed to 127\.0\.0\.1:{refused}$",
                r"^tarvik: ping test failed: Connect failed to 127\.0\.0\.1:{refused}; "
                r"127\.0\.0\.1:{refused}: the connection was refused"]},
    {"text": "`tarvik history` shows the newest runs (50 at most, newest last, in as many "
             "columns as the width holds, with a cause column when one failed) and a summary "
             "of every run chosen, for each server: median, 10th and 90th percentile of each "
             "figure and the share of failed runs. Times are local, with the zone named under "
             "the column (here UTC); `--utc` asks for UTC. `--since 7d`, `--server HOST` and "
             "`--limit N` choose the runs:"},
    {"command": "tarvik history", "peers": [], "status": 0,
     "expect": [r"\ATime +Status +Down +Up +Ping +Cause$", r"^\(UTC\) ",
                r"^\d\d-\d\d \d\d:\d\d:\d\d  ok ", r"^\d\d-\d\d \d\d:\d\d:\d\d  ok ",
                r"^\d\d-\d\d \d\d:\d\d:\d\d  ok ",
                r"^\d\d-\d\d \d\d:\d\d:\d\d  error .*127\.0\.0\.1:",
                r"^127\.0\.0\.1:\d+:$", r"^1 run from .* UTC: 1 failed \(100\.0%\)$",
                r"^localhost:\d+:$", r"^3 runs from .* UTC: 0 failed \(0\.0%\)$",
                r"^ +median +10th pct +90th pct +runs$", r"^Download \(\S+\) +[\d.]+ "]},
    {"text": "`-f json` gives every run chosen and the summary in one document (`-f csv`: a "
             "header line and one line per run):"},
    {"command": "tarvik history --since 1h --limit 1 -f json", "peers": [], "status": 0,
     "expect": [r"\A\{$", r"^  \"runs\": \[$", r"^      \"id\": 4,$",
                r"^      \"status\": \"error\",$", r"^      \"error_kind\": \"refused\",$",
                r"^  \"summary\": \{$", r"^  \"servers\": \[$", r"^\}\Z"]},
    {"text": "The file is a plain SQLite database (`runs` holds the rows, `records` the JSON "
             "record of each run by the same `id`):"},
    {"command": "sqlite3 ~/.local/state/tarvik/history.db "
                "\"SELECT time, status, error_kind, download_mbps, grade FROM runs\"",
     "peers": [], "status": 0,
     "expect": [r"\A\S+Z\|ok\|\|[\d.]+\|\S+$", r"^\S+Z\|ok\|\|[\d.]+\|\S+$",
                r"^\S+Z\|ok\|\|[\d.]+\|\S+$", r"^\S+Z\|error\|refused\|\|\Z"]},
    {"text": "`--plot week.svg` also writes the chart: download and upload over time above, "
             "the idle and loaded latency below on the same time axis, failed runs as red "
             "crosses; beyond 300 runs each point is the median of an hour or a day."},
    {"text": "`--prometheus-textfile` writes the last run's figures for node_exporter's "
             "textfile collector, replaced whole by a rename. The names follow Prometheus's "
             "conventions, in base units: throughput in bytes per second, times in seconds."},
    {"command": "tarvik localhost:{server} -d 2s -q --prometheus-textfile tarvik.prom > /dev/null "
                "&& cat tarvik.prom",
     "peers": ["server"], "status": 0,
     "expect": [r"\A# HELP tarvik_download_bytes_per_second ",
                r"^# TYPE tarvik_download_bytes_per_second gauge$",
                r"^tarvik_download_bytes_per_second\{server=\"localhost:{server}\"\} [\d.e+-]+$",
                r"^tarvik_upload_bytes_per_second\{server=\"localhost:{server}\"\} [\d.e+-]+$",
                r"^tarvik_ping_seconds\{server=\"localhost:{server}\"\} [\d.e+-]+$",
                r"^tarvik_jitter_seconds\{server=\"localhost:{server}\"\} [\d.e+-]+$",
                r"^tarvik_loaded_latency_seconds\{server=\"localhost:{server}\","
                r"direction=\"idle\"\} ",
                r"^tarvik_run_success\{server=\"localhost:{server}\"\} 1$",
                r"^tarvik_run_timestamp_seconds\{server=\"localhost:{server}\"\} [\d.]+\Z"]},
    {"text": "A file that is not a history is refused and left as it was; the run's own "
             "output is still printed, and the exit status is 3:"},
    {"command": "echo 'name,download' > notes.csv; tarvik localhost:{server} -t ping -q --record "
                "--history-file notes.csv > /dev/null",
     "peers": ["server"], "status": 3, "show_status": True,
     "expect": [r"\Atarvik: cannot record the run: 'notes\.csv' is not an SQLite database\Z"]},
    {"text": "Scheduled runs: the `tarvik` package installs the user units "
             "`tarvik-record.service` and `tarvik-record.timer` (every hour, at a random "
             "moment within its first 15 minutes), which `tarvik(1)` describes:\n\n"
             "```\n"
             "$ echo 'TARVIK_ARGS=speed.example.net' > ~/.config/tarvik/record.env\n"
             "$ systemctl --user enable --now tarvik-record.timer\n"
             "```"},
    # The sessions of further subcommands and options go here, each section with its
    # own "heading".
]


def sessions():
    """The cases that run a command, in their order."""
    return [case for case in CASES if "command" in case]


def command_of(case, ports):
    """The case's shell line with its peers' ports; a port it does not name among its
    peers is a KeyError."""
    return case["command"].format(**{peer: ports[peer] for peer in case["peers"]})


def pattern_of(pattern, ports):
    for peer, port in ports.items():
        pattern = pattern.replace("{" + peer + "}", str(port))
    return pattern


@contextlib.contextmanager
def peers(server_port):
    """The fake servers of the cases, up for the whole block; yields every peer's port,
    the real server's (started by the caller, on `server_port`) among them."""
    with loopback_peers.fake_server("http") as http, \
            loopback_peers.fake_server("cut", cut_after_s=1.5) as cut, \
            loopback_peers.fake_server(reset_downloads=(2,)) as flaky, \
            loopback_peers.refused_port() as refused:
        yield {"server": server_port, "http": http.port, "cut": cut.port, "flaky": flaky.port,
               "refused": refused}


def session_env(program_folders, home):
    """The environment of every session: the built programs first on PATH, a UTF-8
    locale, no colour preference, and `home` as $HOME so that the history's files stay
    in the scratch folder."""
    env = dict(os.environ)
    env.pop("NO_COLOR", None)
    env.pop("XDG_STATE_HOME", None)
    env["PATH"] = os.pathsep.join([*program_folders, env.get("PATH", "")])
    env["LANG"] = "C.UTF-8"
    env["HOME"] = home
    return env


def run_session(command, env, folder):
    """Runs a shell line in `folder`; its output lines (stdout and stderr as they came)
    and its exit status, as text."""
    result = subprocess.run(["bash", "-c", command + "; echo \"exit:$?\""], cwd=folder,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, env=env,
                            timeout=SESSION_TIMEOUT_S)
    lines = result.stdout.splitlines()
    status = lines.pop() if lines and lines[-1].startswith("exit:") else "exit:?"
    return lines, status.split(":", 1)[1]


def problems(case, lines, status, ports):
    """What the case's run did other than the case says: a status of its own, or the
    first pattern that did not match after those before it. Empty when it passed."""
    found = []
    if status != str(case["status"]):
        found.append(f"exit status {status}, expected {case['status']}")
    text = cli_harness.unwrap("\n".join(lines))
    position = 0
    for pattern in case["expect"]:
        match = re.compile(pattern_of(pattern, ports), re.MULTILINE).search(text, position)
        if match is None:
            found.append(f"no match for {pattern!r} after {text[:position][-80:]!r}")
            break
        position = match.end()
    return found
