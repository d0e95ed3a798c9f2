"""Medians, spreads and per-pair ratios: the figures that stay meaningful on a noisy
machine, where one absolute number says little and a ratio taken side by side says a lot.
"""

import statistics


def summary(values):
    """Median and spread of one side of a comparison."""
    values = [float(v) for v in values]
    if not values:
        return {"n": 0, "median": None, "min": None, "max": None, "samples": []}
    return {
        "n": len(values),
        "median": statistics.median(values),
        "min": min(values),
        "max": max(values),
        "samples": values,
    }


def pair_ratios(numerators, denominators):
    """The ratio of each pair (a_i / b_i): both sides of one pair ran back to back, under
    the same conditions, so their ratio cancels most of the machine's drift."""
    return summary(a / b for a, b in zip(numerators, denominators) if b)


def relative_spread(s):
    """(max - min) / median: how far apart the runs of one side fell."""
    if not s["n"] or not s["median"]:
        return None
    return (s["max"] - s["min"]) / s["median"]
