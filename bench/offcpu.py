"""Where a thread's time off the processor went: from a perf recording with
the scheduler's switches and call graphs, each stretch a thread of the given
name spent off the processor is credited to its state when it left
(R: runnable, preempted or yielded; S: asleep) and to the call it left from
(a wake-up of another thread, a lock, a poll, a tick), summed per kind.

    perf record -e cpu-clock -F 999 -e sched:sched_switch -g -p PIDS -o DATA -- sleep 14
    python3 bench/offcpu.py DATA [THREAD-NAME]

THREAD-NAME defaults to "rs_endpoint_rx". The cpu-clock samples give the
time on the processor beside it (samples / 999 per second).
"""
import collections
import re
import subprocess
import sys

CALLS = ("pthread_cond_signal", "lll_lock_wake", "lll_lock_wait", "sched_yield", "__poll", "recvmmsg", "sendmsg",
         "sendto", "epoll_wait", "futex", "clock_gettime", "nanosleep")
KERNEL = ("__schedule", "schedule", "exit_to_user", "do_syscall", "entry_SYSCALL", "irqentry", "asm_", "sysvec",
          "[unknown]", "finish_task", "preempt_schedule", "__x64", "do_")


def left_from(syms):
    for s in syms:
        for k in CALLS:
            if k in s:
                return k
    user = [s for s in syms if not s.startswith(KERNEL)]
    where = user[0][:40] if user else "?"
    return ("tick/irq: " + where) if any("irqentry" in s or "sysvec" in s for s in syms) else where


def main():
    data = sys.argv[1]
    name = sys.argv[2] if len(sys.argv) > 2 else "rs_endpoint_rx"
    out = subprocess.run(["perf", "script", "-i", data, "-F", "comm,tid,time,event,trace,ip,sym"],
                         capture_output=True, text=True).stdout
    away = {}
    total = collections.defaultdict(lambda: [0, 0.0])
    on_cpu = 0
    for block in out.split("\n\n"):
        lines = [line for line in block.strip().split("\n") if line.strip()]
        if not lines:
            continue
        head = lines[0]
        if "cpu-clock" in head and head.split()[0] == name:
            on_cpu += 1
        if "sched_switch" not in head:
            continue
        t = float(re.search(r"\s(\d+\.\d+):", head).group(1))
        prev = re.search(r"prev_comm=(.*?) prev_pid=(\d+)", head)
        nxt = re.search(r"next_comm=(.*?) next_pid=(\d+)", head)
        state = re.search(r"prev_state=(\S+)", head).group(1)
        if nxt and nxt.group(1) == name and nxt.group(2) in away:
            t0, kind = away.pop(nxt.group(2))
            total[kind][0] += 1
            total[kind][1] += t - t0
        if prev and prev.group(1) == name:
            syms = [line.split(None, 1)[1] if len(line.split(None, 1)) > 1 else "" for line in lines[1:]]
            away[prev.group(2)] = (t, f"{state} {left_from(syms)}")
    print(f"{name}: {on_cpu} cpu-clock samples")
    for kind, (n, s) in sorted(total.items(), key=lambda x: -x[1][1])[:20]:
        print(f"{s * 1000:9.0f} ms off the processor, {n:6d} times: {kind}")


if __name__ == "__main__":
    main()
