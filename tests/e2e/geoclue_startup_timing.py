#!/usr/bin/python3
"""How long the real binary takes to its first "loc_state" and to "ready", and to the later
location answer, with no bus, with no GeoClue, with a GeoClue that holds GetClient forever and
with one that allows. A held GetClient must cost startup nothing: the script prints each
condition's median and its ratio to the no-bus run.

    /usr/bin/python3 tests/e2e/geoclue_startup_timing.py [--runs N] [--bin build/korvale]
"""

import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))

import harness  # noqa: E402
from geoclue_stand_in import GeoClueStandIn  # noqa: E402
from harness import NO_BUS, Korvale, PrivateSystemBus  # noqa: E402


def one_run(address, answer):
    """Seconds from exec to the first line, to "ready", and to the next "loc_state" (None when
    `answer` is false: none is expected)."""
    started = time.monotonic()
    korvale = Korvale(bus_address=address)
    try:
        first = korvale.read_record(timeout=10)
        at_first = time.monotonic() - started
        assert first["type"] == "loc_state", first
        korvale.wait_for(lambda r: r["type"] == "ready")
        at_ready = time.monotonic() - started
        at_answer = None
        if answer:
            korvale.wait_for(lambda r: r["type"] == "loc_state")
            at_answer = time.monotonic() - started
        return at_first, at_ready, at_answer
    finally:
        korvale.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--bin", default=harness.KORVALE)
    arguments = parser.parse_args()
    harness.KORVALE = os.path.abspath(arguments.bin)

    results = {}
    results["no bus"] = [one_run(NO_BUS, True) for _ in range(arguments.runs)]
    with PrivateSystemBus() as bus:
        results["no GeoClue"] = [one_run(bus.address, True)
                                 for _ in range(arguments.runs)]
        with GeoClueStandIn(bus, "hold"):
            results["GetClient held"] = [one_run(bus.address, False)
                                         for _ in range(arguments.runs)]
        with GeoClueStandIn(bus, "allow", locations=0):
            results["allowing GeoClue"] = [one_run(bus.address, True)
                                           for _ in range(arguments.runs)]

    baseline = statistics.median(r[1] for r in results["no bus"])
    print(f"{'condition':<18} {'first line ms':>14} {'ready ms':>9} {'answer ms':>10} "
          f"{'ready / no bus':>15}")
    for name, runs in results.items():
        first = statistics.median(r[0] for r in runs) * 1000
        ready = statistics.median(r[1] for r in runs)
        answers = [r[2] for r in runs if r[2] is not None]
        answer = f"{statistics.median(answers) * 1000:10.2f}" if answers else f"{'never':>10}"
        print(f"{name:<18} {first:14.2f} {ready * 1000:9.2f} {answer} {ready / baseline:15.2f}")


if __name__ == "__main__":
    main()
