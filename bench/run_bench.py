#!/usr/bin/python3
"""Runs each workload directly against a private two-screen Xvfb, through the
proxy, and through a plain byte pump (socat, when installed), interleaved,
and prints rates and the ratios proxy/direct (median and range); then the
proxy's CPU per round trip beside the real server's own when it is asked
directly, one client's round trips with 1,000 idle clients connected
against none, the proxy's memory per idle client, and how long a client
that connects during a reset waits."""
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

BUILD = os.environ["ZELVO_RELEASE_BUILD"]
XBENCH = os.path.join(BUILD, "xbench")
PROXY = os.path.join(BUILD, "zelvo")
REPEATS = int(os.environ.get("BENCH_REPEATS", "7"))
SCALE = float(os.environ.get("BENCH_SCALE", "1"))
# A regular expression: only the workloads whose names it finds run.
ONLY = re.compile(os.environ.get("BENCH_ONLY", ""))


def free_display(start):
    n = start
    while os.path.exists(f"/tmp/.X{n}-lock") or os.path.exists(f"/tmp/.X11-unix/X{n}"):
        n += 1
    return n


def claim_display(start):
    """A free display number held by its lock file, as X servers hold theirs,
    so that no server started meanwhile takes it (clients try a server's
    abstract socket before the pump's path). Returns (number, lock path)."""
    n = start
    while True:
        n = free_display(n)
        lock = f"/tmp/.X{n}-lock"
        try:
            fd = os.open(lock, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o444)
        except FileExistsError:
            n += 1
            continue
        os.write(fd, b"%10d\n" % os.getpid())
        os.close(fd)
        return n, lock


def start_xvfb():
    r, w = os.pipe()
    # Room for the idle clients' server connections beside the others.
    p = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-noreset", "-screen", "0", "1024x768x24",
                          "-screen", "1", "1024x768x24", "+iglx", "-nolisten", "tcp",
                          "-maxclients", "2048"],
                         pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         start_new_session=True)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            raise SystemExit("Xvfb did not start")
        number += chunk
    os.close(r)
    return p, int(number)


def wait_for_socket(n, proc, seconds=20, abstract=False):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if proc.poll() is not None:
            raise SystemExit(f"process for :{n} ended with {proc.returncode}")
        s = socket.socket(socket.AF_UNIX)
        try:
            s.connect(("\0" if abstract else "") + f"/tmp/.X11-unix/X{n}")
            s.close()
            return
        except OSError:
            time.sleep(0.05)
        finally:
            s.close()
    raise SystemExit(f":{n} did not come up")


def xbench(display, *args):
    out = subprocess.run([XBENCH, display, *map(str, args)], check=True, capture_output=True,
                         text=True, timeout=600).stdout.split()
    return int(out[0]) / float(out[1])


X11PERF_TESTS = ["-rect10", "-rect100", "-seg10", "-dot", "-copywinwin100", "-copypixwin100",
                 "-putimage100", "-getimage100", "-shmput100", "-shmget100", "-noop", "-prop"]


def x11perf(display, test):
    """The rate of one x11perf test in objects per second; an X error raises."""
    run = subprocess.run(["x11perf", "-display", display, "-repeat", "1", "-time", "1", test],
                         capture_output=True, text=True, timeout=120)
    rates = re.findall(r"\(\s*([0-9.]+)/sec\)", run.stdout)
    if run.returncode != 0 or not rates:
        lines = (run.stdout + run.stderr).strip().splitlines()
        raise RuntimeError(lines[-1] if lines else f"x11perf ended with {run.returncode}")
    return float(rates[-1])


def idle_clients(display, count):
    """A process holding `count` set-up connections until its input ends."""
    def more_descriptors():
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, count + 64)), hard))
    holder = subprocess.Popen([XBENCH, display, "idle", str(count)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, preexec_fn=more_descriptors)
    if holder.stdout.readline().strip() != "ready":
        holder.wait(timeout=30)
        raise RuntimeError(f"{count} idle clients could not connect")
    return holder


def stop_idle(holder):
    holder.stdin.close()
    holder.wait(timeout=120)


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def context_switches(pid):
    """The main thread's switches, voluntary (each wait) and forced: what
    the kernel's wake-up path costs follows them."""
    total = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name.endswith("ctxt_switches"):
                total += int(value)
    return total


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def summary(values):
    return statistics.median(values), min(values), max(values)


def main():
    # A stopped run still stops what it started and drops its lock.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    xvfb, server = start_xvfb()
    procs = [xvfb]
    locks = []
    try:
        sdisplay = f":{server}"
        small = xbench_setprop(sdisplay, "ZELVO_BENCH_SMALL", 16)
        big = xbench_setprop(sdisplay, "ZELVO_BENCH_BIG", 100 * 1024)
        pdisplay_n = free_display(server + 1)
        env = dict(os.environ)
        proxy = subprocess.Popen([PROXY, f":{pdisplay_n}", "log", os.path.join(BUILD, "bench.log"),
                                  "screen", f":{server}.0", "screen", f":{server}.1"],
                                 env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 start_new_session=True)
        procs.append(proxy)
        wait_for_socket(pdisplay_n, proxy)
        pdisplay = f":{pdisplay_n}"
        # One client stays for the whole run, so that no reset falls in a measurement.
        holder = subprocess.Popen([XBENCH, pdisplay, "idle", "1"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        procs.append(holder)
        holder.stdout.readline()
        targets = [("direct", sdisplay), ("proxy", pdisplay)]
        if shutil.which("socat"):
            pump_n, pump_lock = claim_display(pdisplay_n + 1)
            locks.append(pump_lock)
            # The abstract name, which clients try first and no clean-up of
            # socket files on a shared machine can take away.
            pump = subprocess.Popen(["socat", f"ABSTRACT-LISTEN:/tmp/.X11-unix/X{pump_n},fork",
                                     f"UNIX-CONNECT:/tmp/.X11-unix/X{server}"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(pump)
            wait_for_socket(pump_n, pump, abstract=True)
            targets.append(("pump", f":{pump_n}"))

        def n(count):
            return max(1, int(count * SCALE))

        workloads = [
            ("round trips (GetInputFocus)", lambda d: xbench(d, "roundtrip", n(20000))),
            ("pipelined composed replies (QueryExtension)", lambda d: xbench(d, "queryext", n(10000))),
            ("pipelined forwarded replies (GetProperty 16 B)",
             lambda d: xbench(d, "getprop", n(10000), small)),
            ("100 KiB GetProperty", lambda d: xbench(d, "bigprop", n(1000), big)),
            ("connect + set-up + disconnect", lambda d: xbench(d, "connect", n(200))),
            # Requests the proxy handles itself, sent without waiting.
            ("3,000 MapWindow, pipelined", lambda d: xbench(d, "mapwindow", n(3000))),
            ("3,000 DestroyWindow, pipelined", lambda d: xbench(d, "destroywindow", n(3000))),
            ("500 CreateGlyphCursor + FreeCursor, pipelined",
             lambda d: xbench(d, "glyphcursor", n(500))),
            ("3,000 ChangeWindowAttributes, pipelined",
             lambda d: xbench(d, "changeattrs", n(3000))),
            ("3,000 ChangeWindowAttributes, ButtonPress",
             lambda d: xbench(d, "changemasks", n(3000))),
        ]
        if shutil.which("x11perf"):
            workloads += [(f"x11perf {t}", lambda d, t=t: x11perf(d, t)) for t in X11PERF_TESTS]
        workloads = [(name, run) for name, run in workloads if ONLY.search(name)]
        print(f"{REPEATS} interleaved repetitions; rates in operations per second")
        print(f"{'workload':48} {'target':7} {'median':>11} {'min':>11} {'max':>11} {'ratio':>6} {'range':>12}")
        for name, run in workloads:
            rates = {t: [] for t, _ in targets}
            failed = {}
            for _ in range(REPEATS):
                for t, d in targets:
                    if t in failed:
                        continue
                    try:
                        rates[t].append(run(d))
                    except (RuntimeError, subprocess.SubprocessError) as e:
                        failed[t] = str(e)
            if "direct" in failed:
                print(f"{name:48} direct  failed: {failed['direct']}")
                continue
            direct = rates["direct"]
            for t, _ in targets:
                if t in failed:
                    print(f"{name:48} {t:7} failed: {failed[t]}")
                    continue
                med, lo, hi = summary(rates[t])
                ratios = [a / b for a, b in zip(rates[t], direct)]
                rmed, rlo, rhi = summary(ratios)
                extra = "" if t == "direct" else f"{rmed:6.2f} {rlo:5.2f}-{rhi:5.2f}"
                print(f"{name:48} {t:7} {med:11.0f} {lo:11.0f} {hi:11.0f} {extra}")
        # CPU per round trip: the proxy's through it, and the real
        # server's own when the client asks it directly, interleaved.
        tick = os.sysconf("SC_CLK_TCK")
        count = n(50000)
        proxy_cpu, server_cpu, server_behind = [], [], []
        proxy_switches, server_switches = [], []
        for _ in range(max(1, REPEATS // 2)):
            before, switches = cpu_ticks(xvfb.pid), context_switches(xvfb.pid)
            xbench(sdisplay, "roundtrip", count)
            server_cpu.append((cpu_ticks(xvfb.pid) - before) / tick / count * 1e6)
            server_switches.append((context_switches(xvfb.pid) - switches) / count)
            before, before_server = cpu_ticks(proxy.pid), cpu_ticks(xvfb.pid)
            switches = context_switches(proxy.pid)
            xbench(pdisplay, "roundtrip", count)
            proxy_cpu.append((cpu_ticks(proxy.pid) - before) / tick / count * 1e6)
            proxy_switches.append((context_switches(proxy.pid) - switches) / count)
            server_behind.append((cpu_ticks(xvfb.pid) - before_server) / tick / count * 1e6)
        pmed, smed = statistics.median(proxy_cpu), statistics.median(server_cpu)
        ratios = [a / b for a, b in zip(proxy_cpu, server_cpu) if b > 0]
        print(f"CPU per round trip: proxy {pmed:.1f} us ({min(proxy_cpu):.1f}-{max(proxy_cpu):.1f}), "
              f"real server asked directly {smed:.1f} us ({min(server_cpu):.1f}-{max(server_cpu):.1f}), "
              f"ratio {statistics.median(ratios) if ratios else 0:.2f} "
              f"({min(ratios, default=0):.2f}-{max(ratios, default=0):.2f}); "
              f"real server behind the proxy {statistics.median(server_behind):.1f} us "
              f"({count} round trips each)")
        print(f"context switches per round trip: proxy {statistics.median(proxy_switches):.2f} "
              f"({min(proxy_switches):.2f}-{max(proxy_switches):.2f}), real server asked directly "
              f"{statistics.median(server_switches):.2f} ({min(server_switches):.2f}-"
              f"{max(server_switches):.2f})")
        # One active client's round trips with 1,000 idle clients connected
        # against none, and the proxy's memory per idle client.
        idle = 1000
        rounds = n(20000)
        none_rates = [xbench(pdisplay, "roundtrip", rounds) for _ in range(max(1, REPEATS // 2))]
        time.sleep(0.2)
        rss0 = rss_kib(proxy.pid)
        try:
            holder2 = idle_clients(pdisplay, idle)
        except RuntimeError as e:
            print(f"round trips with {idle} idle clients: failed: {e}")
            holder2 = None
        if holder2:
            time.sleep(0.5)
            rss1 = rss_kib(proxy.pid)
            idle_rates = [xbench(pdisplay, "roundtrip", rounds) for _ in range(REPEATS)]
            stop_idle(holder2)
            none_rates += [xbench(pdisplay, "roundtrip", rounds) for _ in range(max(1, REPEATS // 2))]
            imed, nmed = statistics.median(idle_rates), statistics.median(none_rates)
            print(f"round trips with {idle} idle clients: {imed:.0f}/s ({min(idle_rates):.0f}-"
                  f"{max(idle_rates):.0f}) against {nmed:.0f}/s ({min(none_rates):.0f}-"
                  f"{max(none_rates):.0f}) with none: ratio {imed / nmed:.2f}")
            print(f"proxy RSS per idle client: {(rss1 - rss0) / idle:.1f} KiB ({idle} clients)")
        # The last client leaves: the proxy resets. A client that connects
        # while the reset waits its delay is served once the heads are rebuilt.
        holder.stdin.close()
        holder.wait(timeout=30)
        time.sleep(0.3)
        out = subprocess.run([XBENCH, pdisplay, "connect", "1"], check=True, capture_output=True,
                             text=True, timeout=60).stdout.split()
        print(f"connect + set-up during the reset after the last client left: "
              f"{float(out[1]) * 1000:.0f} ms (reset delay 2 s; it connects 300 ms into the reset)")
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
        for lock in locks:
            os.unlink(lock)


def xbench_setprop(display, name, size):
    out = subprocess.run([XBENCH, display, "setprop", name, str(size)], check=True,
                         capture_output=True, text=True).stdout.split()
    return int(out[0])


if __name__ == "__main__":
    main()
