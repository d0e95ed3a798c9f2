"""The figures as a table (for the terminal and for docs/benchmarks.md) and as JSON."""

import json
import re
from pathlib import Path

BEGIN = "<!-- bench-results:begin (written by bench/run.sh; edit outside these markers) -->"
END = "<!-- bench-results:end -->"


def _number(value, unit):
    if value is None:
        return "—"
    if unit in ("ms per probe",):
        return f"{value:.4f}"
    if abs(value) >= 100:
        return f"{value:,.0f}"
    if abs(value) >= 10:
        return f"{value:.1f}"
    return f"{value:.3g}" if abs(value) < 1 else f"{value:.2f}"


def _side_cell(s):
    if not s["n"]:
        return "—"
    text = f"{_number(s['median'], s['unit'])} {s['unit']}"
    if s["n"] > 1:
        text += f" ({_number(s['min'], s['unit'])}–{_number(s['max'], s['unit'])}, n={s['n']})"
    return text


def _ratio_cell(r):
    if not r or not r["n"]:
        return ""
    text = f"{r['median']:.2f}×"
    if r["n"] > 1:
        text += f" ({r['min']:.2f}–{r['max']:.2f})"
    return text


def _verdict(f):
    if f["goal"] is None:
        return ""
    return {True: "met", False: "NOT met", None: "not judged"}[f["met"]]


SECTION_ORDER = ["Throughput on loopback", "Latency on loopback", "Server under load",
                 "Accuracy against a known rate", "Cost"]


def table(figures):
    """A Markdown table, grouped by section, readable as plain text too."""
    order = {name: i for i, name in enumerate(SECTION_ORDER)}
    for f in figures:
        order.setdefault(f["section"], len(order))
    lines = []
    section = None
    for f in sorted(figures, key=lambda f: order[f["section"]]):
        if f["section"] != section:
            section = f["section"]
            lines += ["", f"### {section}", "",
                      "| measurement | tarvik | compared with | ratio | goal | verdict | notes |",
                      "|---|---|---|---|---|---|---|"]
        first = f["sides"][0]
        others = "; ".join(f"{s['label']}: {_side_cell(s)}" for s in f["sides"][1:])
        label = first["label"]
        cells = [f["title"], f"{label}: {_side_cell(first)}", others, _ratio_cell(f["ratio"]),
                 f["goal"] or "", _verdict(f), "; ".join(f["notes"])]
        lines.append("| " + " | ".join(c.replace("|", "/") for c in cells) + " |")
    return "\n".join(lines).strip() + "\n"


def goals_summary(figures):
    judged = [f for f in figures if f["goal"] and f["met"] is not None]
    if not judged:
        return "No goal was judged (the quick mode checks that the benchmarks run, not how fast)."
    met = sum(1 for f in judged if f["met"])
    lines = [f"Goals met: {met} of {len(judged)}."]
    lines += [f"- NOT met: {f['title']} ({f['goal']})" for f in judged if not f["met"]]
    return "\n".join(lines)


def write_json(path, document):
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(document, indent=1) + "\n")


def machine_text(machine):
    return (f"{machine['cpu']}, {machine['cores']} logical cores, {machine['memory_gib']:.0f} GiB; "
            f"Linux {machine['kernel']}; {machine['os']}; iperf3 {machine['iperf3']}")


def update_docs(path, document, figures_table):
    """Replaces the block between the markers of docs/benchmarks.md with the latest
    results; the text around it is kept as written."""
    path = Path(path)
    text = path.read_text() if path.exists() else f"# Benchmarks\n\n{BEGIN}\n{END}\n"
    if BEGIN not in text or END not in text:
        text = text.rstrip() + f"\n\n{BEGIN}\n{END}\n"
    skipped = "".join(f"- skipped {s['what']}: {s['why']}\n" for s in document["skipped"])
    errors = "".join(f"- FAILED {e['what']}: {e['error']}\n" for e in document["errors"])
    block = (f"{BEGIN}\n\n"
             f"Run of {document['finished']} on {machine_text(document['machine'])}; "
             f"`{document['command']}`, {document['wall_s'] / 60:.1f} minutes.\n\n"
             f"{goals_summary(document['figures'])}\n\n"
             f"{skipped}{errors}{chr(10) if skipped or errors else ''}"
             f"{figures_table}\n{END}")
    text = re.sub(re.escape(BEGIN) + ".*?" + re.escape(END), lambda _: block, text, flags=re.S)
    path.write_text(text)


def block_markers(name):
    return (f"<!-- {name}:begin (written by bench/run.sh from the run that measured it; "
            f"edit outside these markers) -->", f"<!-- {name}:end -->")


def update_section_block(path, name, document, figures):
    """Replaces the block `name` of docs/benchmarks.md with the figures of one section
    from this run, with the run's command and time: a section that is run on its own
    (--only, a selection of links) keeps its text in step with its latest run. A
    document without the block gets it at its end."""
    begin, end = block_markers(name)
    path = Path(path)
    text = path.read_text() if path.exists() else "# Benchmarks\n"
    if begin not in text or end not in text:
        text = text.rstrip() + f"\n\n{begin}\n{end}\n"
    errors = "".join(f"- FAILED {e['what']}: {e['error']}\n" for e in document["errors"])
    block = (f"{begin}\n\n"
             f"Run of {document['finished']} on {machine_text(document['machine'])}; "
             f"`{document['command']}`.\n\n"
             f"{goals_summary(figures)}\n\n{errors}{chr(10) if errors else ''}"
             f"{table(figures)}\n{end}")
    text = re.sub(re.escape(begin) + ".*?" + re.escape(end), lambda _: block, text, flags=re.S)
    path.write_text(text)
