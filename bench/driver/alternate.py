"""Runs the sides of a comparison alternately in one run (A B A B ..., with the order
turned round every other round), so that the slow drifts of a shared machine fall on
both sides alike."""

from processes import BenchError


def alternate(bench, what, sides, rounds, describe):
    """sides: list of (label, run), where run() makes one measurement and returns a dict
    with at least "value". Returns {label: [outcome, ...]} with one outcome per round.

    A run that fails is tried once more (a busy iperf3 server, say); a second failure
    ends the comparison with the error."""
    results = {label: [] for label, _ in sides}
    for r in range(rounds):
        order = sides if r % 2 == 0 else list(reversed(sides))
        for label, run in order:
            try:
                outcome = run()
            except BenchError as first:
                bench.progress.step(f"{what}: {label} failed once ({first}); trying again")
                outcome = run()
            results[label].append(outcome)
            bench.progress.step(f"{what} {r + 1}/{rounds}: {label} {describe(outcome)}")
    return results


def values(outcomes, key="value"):
    return [o[key] for o in outcomes]
