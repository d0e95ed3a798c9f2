"""The record of one benchmark figure, the same in the table, the JSON and the docs.

A figure has one or two sides (each a list of measured values, summarised by median and
spread), the median of the per-pair ratios when there are two, a goal with its verdict
when the project has set one, and notes that say what else was seen.
"""

from stats import pair_ratios, summary


def side(label, values, unit):
    return {"label": label, "unit": unit, **summary(values)}


def figure(key, section, title, sides, ratio=None, goal=None, met=None, notes=None, extra=None):
    """sides: list of side() dicts; ratio: (numerator index, denominator index) or None;
    goal: text of the goal; met: True/False, or None when the run cannot judge it."""
    record = {
        "key": key,
        "section": section,
        "title": title,
        "sides": sides,
        "ratio": None,
        "goal": goal,
        "met": met,
        "notes": list(notes or []),
        "extra": dict(extra or {}),
    }
    if ratio is not None and len(sides) > max(ratio):
        record["ratio"] = pair_ratios(sides[ratio[0]]["samples"], sides[ratio[1]]["samples"])
        record["ratio"]["of"] = [sides[ratio[0]]["label"], sides[ratio[1]]["label"]]
    return record


def ratio_median(record):
    return record["ratio"]["median"] if record.get("ratio") and record["ratio"]["n"] else None

