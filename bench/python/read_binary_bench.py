"""One Card.read_binary() call against one OrvelRdBin call from C, in the
same run, on an unpaced pseudo-terminal against orvel-sim.

Rounds alternate: the Python method, the same C function called straight
through ctypes (the cost of ctypes alone), then the C program
rdbin_call_loop (OrvelRdBin from C). Each figure is the median over the
rounds of the mean time of one call; the ratios are the median of the
ratios within each round (paired, so that a machine busy for a while
weighs on both sides). Aim: read_binary() at most 1.3 times the C call.

usage: read_binary_bench.py RDBIN_CALL_LOOP [--calls N] [--rounds R]
(with the package and the libraries found as usual: PYTHONPATH,
ORVEL_LIBRARY_DIR; build/default/bin/python_read_binary_bench sets both.)
"""

from __future__ import annotations

import argparse
import ctypes
import statistics
import subprocess
import time

import orvel
from orvel.testing import SimulatedCard


def time_python(sim: SimulatedCard, calls: int) -> tuple[float, float]:
    with sim.open_port(baud=115200, timeout_ms=50) as port:
        card = orvel.Card(port)
        card.power_on()
        start = time.perf_counter_ns()
        for _ in range(calls):
            card.read_binary(8)
        method = (time.perf_counter_ns() - start) / calls
        lib = orvel.native()
        out = (ctypes.c_ubyte * 9)()
        start = time.perf_counter_ns()
        for _ in range(calls):
            if lib.OrvelRdBin(port.number, 0, 0, 0, 8, out) != 0:
                raise RuntimeError("OrvelRdBin failed")
        raw = (time.perf_counter_ns() - start) / calls
    return method, raw


def time_c(program: str, sim: SimulatedCard, calls: int) -> float:
    out = subprocess.run([program, str(sim.port_number), str(calls)], check=True, capture_output=True, text=True,
                         timeout=600)
    return float(out.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program", help="the rdbin_call_loop program")
    parser.add_argument("--calls", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()
    method, raw, c = [], [], []
    with SimulatedCard() as sim:
        time_python(sim, 200)  # warm up both sides
        for _ in range(args.rounds):
            m, r = time_python(sim, args.calls)
            method.append(m)
            raw.append(r)
            c.append(time_c(args.program, sim, args.calls))
    m, r, k = statistics.median(method), statistics.median(raw), statistics.median(c)
    paired = statistics.median(a / b for a, b in zip(method, c))
    paired_raw = statistics.median(a / b for a, b in zip(raw, c))
    print(f"one 8-byte read, {args.rounds} rounds of {args.calls} calls each; median of the round means,")
    print("ratio to C: median of the per-round ratios:")
    print(f"  Card.read_binary()        {m / 1000:8.1f} us   {paired:5.2f} x C")
    print(f"  OrvelRdBin via ctypes     {r / 1000:8.1f} us   {paired_raw:5.2f} x C")
    print(f"  OrvelRdBin from C         {k / 1000:8.1f} us")
    print(f"  read_binary() over ctypes: {(m - r) / 1000:.1f} us a call")

if __name__ == "__main__":
    main()
