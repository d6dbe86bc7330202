#!/usr/bin/python3
"""Operator page benchmark: how soon after a unit's end its tile shows the result, in a real
headless Chromium against trelvo-sim targets with the line's timing. Three slots, a few rounds
of boards placed and taken off. Prints figures only; asserts nothing.
The programs come from TRELVO_GANG_BIN and TRELVO_SIM_BIN (default: build/)."""
import os
import statistics
import sys
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "browser"))
# The fixture starts trelvo-gang in a folder of its own: the programs' paths must be whole.
for variable, program in (("TRELVO_GANG_BIN", "trelvo-gang"), ("TRELVO_SIM_BIN", "trelvo-sim")):
    os.environ[variable] = os.path.abspath(
        os.environ.get(variable) or os.path.join(ROOT, "build", program))
import operator_page_test as page  # noqa: E402  the browser test's fixture

GOAL = 0.5     # seconds from a unit's end to its tile
ROUNDS = 4
SLOTS = 3


def measure(fixture):
    fixture.script(16 * 1024, unit_data=False)
    slots = [fixture.slot("slot%d" % n) for n in range(1, SLOTS + 1)]
    gang = fixture.gang(slots, serial=False)
    fixture.open_page(gang.url)
    delays = []
    for _ in range(ROUNDS):
        before = len(fixture.journal())
        boards = [fixture.place(slot, "--line-timing") for slot in slots]
        ended_at, shown_at = {}, {}
        deadline = time.monotonic() + page.WAIT
        while len(shown_at) < SLOTS and time.monotonic() < deadline:
            tiles = fixture.tiles()
            now = time.monotonic()
            for line in fixture.journal()[before:]:
                ended_at.setdefault(line["device"], now)
            for slot, tile in zip(slots, tiles):
                if tile["state"] in ("passed", "failed"):
                    shown_at.setdefault(slot, now)
            time.sleep(page.POLL)
        page.wait_for("every unit's journal line",
                      lambda: len(fixture.journal()) == before + SLOTS)
        now = time.monotonic()
        for slot in slots:
            # The journal line may come after the tile: the page was then the quicker.
            delays.append(shown_at.get(slot, now) - ended_at.get(slot, now))
        for board in boards:
            board.stop()
        page.wait_for("the slots to wait",
                      lambda: all(t["state"] == "waiting" for t in fixture.tiles()))
    return delays


def main():
    fixture = page.OperatorPage("test_a_loop_over_three_targets_shows_every_unit_as_it_goes")
    fixture.setUp()
    try:
        delays = measure(fixture)
    finally:
        fixture.doCleanups()
    print("operator page: a unit's end (its journal line seen) to its tile's result, %d units "
          "on %d slots, looked at every %.2f s: median %.3f s, max %.3f s (goal: at most %.1f s)"
          % (len(delays), SLOTS, page.POLL, statistics.median(delays), max(delays), GOAL))


if __name__ == "__main__":
    main()
