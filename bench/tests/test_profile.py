"""The profile: samples put under the kernel entry they came through and
under the run whose task spent them, and system calls counted as strace
logged them.

The fixtures are `perf script --show-task-events` of real runs, recorded as
bench/profiling.py records them (perf record -a -C 0,1 -e cpu-clock -c
1000000 -g -D -1 --control, alternate.py running one unsampled run and one
sampled), cut to the records timed inside the sampled run and their frames.
RUNS holds what alternate.py wrote of each, and the CPU seconds of its
sampled run. velmit's and drassel's were recorded in a pid namespace of
their own (unshare --pid --fork --mount-proc) with kernel.pid_max lowered
there, so that pids come round within a run:

- velmit.perf-script: velmit of 1000 threads alone, pid_max 800, so that
  its threads are given the tids of its earlier ones;
- drassel.perf-script: drassel of 300 processes, pid_max 1300, beside two
  loops of another drassel of the same build and name and a busy loop, all
  on CPUs 0 and 1: its children take pids the other's children had;
- forker.perf-script: a shell script named forker whose units are other
  programs, forked and exec'd, and a thread of one of them:

      for i in 1 2; do head -c 30000000 /dev/zero | cksum >/dev/null & done
      python3 -c 'import threading; t = threading.Thread(target=lambda:
          sum(range(2000000))); t.start(); t.join()'
      wait
"""

import re
import unittest
import xml.etree.ElementTree as ET
from dataclasses import replace
from pathlib import Path
from unittest import mock

from bench.model import programs
from bench.model.results import Profile, ProgramProfile
from bench.profile import attribution, flame, tracelogs
from bench.profile import words as profile_words
from bench.profile.tracelogs import Run

FIXTURES = Path(__file__).resolve().parent / "fixtures"
RUNS = {
    "velmit": ([Run(46, 44, False, 1258357263036, 1258400174838),
                Run(547, 44, True, 1258400475096, 1258446650701)], 0.061642),
    "drassel": ([Run(384, 485, False, 1241588665583, 1241729302561),
                 Run(580, 485, True, 1241742484462, 1241893224414)], 0.075251),
    "forker": ([Run(19983, 19981, False, 1322150796961, 1322231455322),
                Run(20033, 19981, True, 1322231718474, 1322317456722)], 0.117154),
}


def lines(name):
    return (FIXTURES / f"{name}.perf-script").read_text().splitlines()


def capture(name, runs=None):
    return tracelogs.parse_script(lines(name), RUNS[name][0] if runs is None else runs)


def by_name(name):
    """Every sample in the capture, as (comm, tid, time)."""
    return [(m.group(1), int(m.group(3)), tracelogs.ns(m.group(4), m.group(5)))
            for m in map(tracelogs.HEADER.match, lines(name)) if m]


def share(name, samples):
    """The samples against the sampled run's own CPU time."""
    return sum(s["period"] for s in samples) / 1e9 / RUNS[name][1]


def frames(*names):
    """Leaf first; names with a '!' prefix are user frames."""
    return [(n.lstrip("!"), "[kernel.kallsyms]" if n[0] != "!" else "libc.so.6", n[0] != "!")
            for n in names]


class Category(unittest.TestCase):
    CASES = [
        ("a system call through the dispatcher",
         frames("copy_process", "kernel_clone", "__do_sys_clone3", "__x64_sys_clone3",
                "x64_sys_call", "do_syscall_64", "entry_SYSCALL_64_after_hwframe", "!clone3"),
         "clone3"),
        ("a system call done under another name",
         frames("perf_event_mmap", "__mmap_region", "do_mmap", "vm_mmap_pgoff",
                "do_syscall_64", "entry_SYSCALL_64_after_hwframe", "!mmap64"), "mmap"),
        ("one that strips to its name",
         frames("fput", "ksys_mmap_pgoff", "do_syscall_64", "entry_SYSCALL_64_after_hwframe"),
         "mmap"),
        ("a fault inside a system call is the call's",
         frames("handle_mm_fault", "exc_page_fault", "asm_exc_page_fault", "_copy_to_user",
                "__do_sys_newfstatat", "x64_sys_call", "do_syscall_64",
                "entry_SYSCALL_64_after_hwframe", "!__GI___fstatat64"), "newfstatat"),
        ("a fault from user space",
         frames("do_wp_page", "__handle_mm_fault", "handle_mm_fault", "exc_page_fault",
                "asm_exc_page_fault", "!__brk"), "page faults"),
        ("a new task's first steps, faults included",
         frames("do_wp_page", "handle_mm_fault", "exc_page_fault", "asm_exc_page_fault",
                "__put_user_4", "schedule_tail", "ret_from_fork", "ret_from_fork_asm",
                "!_Fork"), "new task start"),
        ("user space", frames("!__vfprintf_internal", "!printf"), "user space"),
        ("in the entry code itself",
         frames("do_syscall_64", "entry_SYSCALL_64_after_hwframe", "!__GI___tcgetattr"),
         "other"),
        ("an interrupt",
         frames("__sysvec_apic_timer_interrupt", "sysvec_apic_timer_interrupt",
                "asm_sysvec_apic_timer_interrupt", "!worker"), "other"),
    ]

    def test_each_sample_goes_under_its_entry(self):
        for what, stack, expected in self.CASES:
            with self.subTest(what):
                self.assertEqual(attribution.category(stack), expected)


class Capture(unittest.TestCase):
    def test_velmit(self):
        samples = capture("velmit")
        # Nothing else named velmit ran: every sample of the name is the run's.
        self.assertEqual(len(samples), sum(c == "velmit" for c, _, _ in by_name("velmit")))
        self.assertEqual(len(samples), 59)
        self.assertLess(abs(share("velmit", samples) - 1), 0.10)
        total, by_who = attribution.breakdown(programs.program("velmit"), samples, 1000)
        # 59 samples of 1 ms over 1000 threads: 59 µs a thread.
        self.assertAlmostEqual(sum(total.values()), 59.0)
        self.assertEqual(next(iter(total)), "clone3", total)
        for cat in ("page faults", "munmap", "mprotect", "exit", "new task start",
                    "user space"):
            self.assertIn(cat, total)
        # Threads are created and their stacks freed by the main thread;
        # a thread starts and ends itself, under a tid an earlier one had.
        main, threads = by_who["main thread"], by_who["threads"]
        for cat in ("clone3", "munmap"):
            self.assertIn(cat, main)
            self.assertNotIn(cat, threads)
        for cat in ("exit", "new task start"):
            self.assertIn(cat, threads)
            self.assertNotIn(cat, main)
        self.assertLess(total.get("other", 0), 0.1 * sum(total.values()))

    def test_drassel_beside_another_drassel(self):
        samples = capture("drassel")
        self.assertEqual(len(samples), 74)
        self.assertLess(abs(share("drassel", samples) - 1), 0.10,
                        f"{share('drassel', samples):.0%} of the sampled run's CPU time")
        # By name the other drassel's would be counted too: over three times as many.
        named = sum(c == "drassel" for c, _, _ in by_name("drassel"))
        self.assertGreater(named, 3 * len(samples))
        total, by_who = attribution.breakdown(programs.program("drassel"), samples, 300)
        self.assertAlmostEqual(sum(total.values()), 74 * 1000 / 300)
        parent, children = by_who["parent"], by_who["children"]
        self.assertIn("clone", parent)
        self.assertNotIn("clone", children)
        self.assertIn("exit_group", children)
        self.assertIn("page faults", children)
        self.assertIn("new task start", children)
        self.assertNotIn("new task start", parent)
        self.assertLess(total.get("other", 0), 0.1 * sum(total.values()))

    def test_a_pid_another_drassel_had_first(self):
        # The other drassel's children had these pids; then the run's did
        # (forked at 1241.887 s and after), each holder sampled once.
        reused = {650, 652, 655, 658, 660, 661, 666, 667}
        counted = {(s["tid"], s["time"]) for s in capture("drassel") if s["tid"] in reused}
        self.assertEqual(counted, {(650, 1241889368834), (655, 1241890367323),
                                   (661, 1241891365812), (667, 1241892370110)})
        theirs = {(t, at) for c, t, at in by_name("drassel") if t in reused} - counted
        self.assertEqual(len(theirs), 4, theirs)
        self.assertTrue(all(at < 1241887336172 for _, at in theirs), theirs)

    def test_a_task_is_the_runs_past_its_exit_record(self):
        # perf logs a task's exit before the kernel frees its memory: much
        # of a child's exit_group comes after the record.
        exited = {}
        for line in lines("drassel"):
            m = re.search(r"(\d+)\.(\d+): PERF_RECORD_EXIT\(\d+:(\d+)\)", line)
            if m:
                exited.setdefault(int(m.group(3)), []).append(tracelogs.ns(*m.group(1, 2)))
        after = [s for s in capture("drassel")
                 if any(0 < s["time"] - t < 10 ** 7 for t in exited.get(s["tid"], []))]
        self.assertGreater(len(after), 10)
        self.assertTrue(all(attribution.category(s["frames"]) == "exit_group" for s in after
                            if not s["maker"]), after)

    def test_units_under_other_names(self):
        samples = capture("forker")
        self.assertLess(abs(share("forker", samples) - 1), 0.10)
        names = {c for c, _, _ in by_name("forker")} - {"swapper"}
        self.assertEqual(names, {"forker", "head", "cksum", "python3"})
        # Whatever they exec, and a thread of a child too, they are the units.
        root = RUNS["forker"][0][1].pid
        self.assertEqual(len(samples), sum(c != "swapper" for c, _, _ in by_name("forker")))
        self.assertTrue(all(s["maker"] == (s["tid"] == root) for s in samples))
        self.assertIn(20039, {s["tid"] for s in samples}, "the child's thread")

    def test_a_run_is_its_starters_fork_of_its_pid_while_it_ran(self):
        (unsampled, sampled), _ = RUNS["drassel"]
        cases = [
            ("as alternate.py wrote them", [unsampled, sampled], 74),
            ("the run not marked sampled", [unsampled, replace(sampled, sampled=False)], 0),
            ("its pid forked by another process", [replace(sampled, parent=1)], 0),
            ("its pid come round again for a later run", [unsampled, sampled, replace(
                sampled, began=sampled.ended + 10 ** 9, ended=sampled.ended + 2 * 10 ** 9)], 74),
            ("a run that ended before the fork",
             [replace(sampled, began=sampled.began - 10 ** 6, ended=sampled.began)], 0),
        ]
        for what, runs, n in cases:
            with self.subTest(what):
                self.assertEqual(len(capture("drassel", runs)), n)

    def test_folded_stacks_start_at_the_program_and_who(self):
        samples = capture("drassel")
        folded = flame.fold((attribution.stack(programs.program("drassel"), s), 1) for s in samples)
        self.assertEqual(sum(folded.values()), 74)
        text = flame.folded_text(folded)
        for line in text.splitlines():
            stack, n = line.rsplit(" ", 1)
            self.assertTrue(stack.startswith(("drassel;parent;", "drassel;children;")), line)
            self.assertGreater(int(n), 0)
        self.assertIn("drassel;parent;entry_SYSCALL_64_after_hwframe;do_syscall_64;"
                      "__do_sys_clone;kernel_clone;copy_process", text)
        svg = flame.svg(folded, "drassel", "74 samples", attribution.kind_of)
        root = ET.fromstring(svg)  # well-formed, whatever the symbols hold
        self.assertIn("copy_process", svg)
        self.assertTrue(root.tag.endswith("svg"))


STRACE = """\
100 execve("./drassel", ["./drassel"], 0x7ffd /* 20 vars */) = 0
100 brk(NULL)                         = 0x55d0
100 clone(child_stack=NULL, flags=CLONE_CHILD_CLEARTID|SIGCHLD <unfinished ...>
100 <... clone resumed>, child_tidptr=0x7fc6) = ? ERESTARTNOINTR (To be restarted)
100 clone(child_stack=NULL, flags=CLONE_CHILD_CLEARTID|SIGCHLD <unfinished ...>
101 getpid( <unfinished ...>
100 <... clone resumed>, child_tidptr=0x7fc6) = 101
101 <... getpid resumed>)             = 101
101 write(1, "This is process 101\\n", 20) = 20
101 exit_group(0)                     = ?
100 --- SIGCHLD {si_signo=SIGCHLD, si_code=CLD_EXITED, si_pid=101} ---
100 wait4(-1, [{WIFEXITED(s) && WEXITSTATUS(s) == 0}], 0, NULL) = 101
100 clone(child_stack=NULL, flags=CLONE_CHILD_CLEARTID|SIGCHLD) = 102
102 execve("./drassel-unit", ["./drassel-unit"], 0x7ffd /* 20 vars */) = 0
102 write(1, "This is process 102\\n", 20) = 20
102 exit_group(0)                     = ?
100 wait4(-1, [{WIFEXITED(s) && WEXITSTATUS(s) == 0}], 0, NULL) = 102
100 clone(child_stack=0x7fc7, flags=CLONE_VM|SIGCHLD) = 103
103 write(1, "This is process 103\\n", 20) = 20
103 exit(0)                           = ?
100 wait4(-1, [{WIFEXITED(s) && WEXITSTATUS(s) == 0}], 0, NULL) = 103
100 exit_group(0 <unfinished ...>
"""


class Syscalls(unittest.TestCase):
    def test_counted_once_when_done_and_not_when_restarted(self):
        main, counts = tracelogs.count_syscalls(STRACE.splitlines())
        self.assertEqual(main, 100)
        self.assertEqual(counts[100], {"execve": 1, "brk": 1, "clone": 3, "wait4": 3,
                                       "exit_group": 1})
        self.assertEqual(counts[101], {"getpid": 1, "write": 1, "exit_group": 1})

    def test_the_traced_process_makes_and_every_other_task_is_a_unit(self):
        # Whatever a child execs, or a child sharing the memory without exec.
        main, counts = tracelogs.count_syscalls(STRACE.splitlines())
        total, by_who = attribution.syscalls(programs.program("drassel"), main, counts, 3)
        self.assertEqual(by_who["parent"], {"clone": 1, "wait4": 1, "execve": 0.3333,
                                            "brk": 0.3333, "exit_group": 0.3333})
        self.assertEqual(by_who["children"], {"write": 1, "exit_group": 0.6667,
                                              "getpid": 0.3333, "execve": 0.3333,
                                              "exit": 0.3333})
        self.assertEqual(total["exit_group"], 1)
        self.assertEqual(total["execve"], 0.6667)


# A fork server's run, as strace -f logs one: the parent starts a thread,
# then its server by posix_spawn of itself (a vfork that waits for the
# exec), asks it for two units and collects their statuses.
FORK_SERVER_STRACE = """\
200 execve("./fs", ["./fs"], 0x7ffd /* 20 vars */) = 0
200 socketpair(AF_UNIX, SOCK_SEQPACKET|SOCK_CLOEXEC, 0, [3, 4]) = 0
200 clone(child_stack=0x7f01, flags=CLONE_VM|CLONE_FS|CLONE_FILES|CLONE_SIGHAND|CLONE_THREAD|CLONE_SYSVSEM|CLONE_SETTLS, parent_tid=[201], tls=0x7f02) = 201
201 exit(0)                           = ?
200 clone3({flags=CLONE_VM|CLONE_VFORK|CLONE_CLEAR_SIGHAND, exit_signal=SIGCHLD, stack=0x7f00, stack_size=0x9000}, 88 <unfinished ...>
202 execve("/proc/self/exe", ["./fs"], 0x7ffd /* 21 vars */) = 0
200 <... clone3 resumed>)             = 202
200 sendto(4, "\\1", 1, MSG_NOSIGNAL, NULL, 0) = 1
200 sendto(4, "\\1", 1, MSG_NOSIGNAL, NULL, 0) = 1
202 recvfrom(3, "\\1", 1, 0, NULL, NULL) = 1
202 clone(child_stack=NULL, flags=CLONE_CHILD_CLEARTID|CLONE_CHILD_SETTID|SIGCHLD, child_tidptr=0x7f03) = 203
202 recvfrom(3, "\\1", 1, 0, NULL, NULL) = 1
202 clone(child_stack=NULL, flags=CLONE_CHILD_CLEARTID|CLONE_CHILD_SETTID|SIGCHLD <unfinished ...>
203 write(1, "This is process 203\\n", 20) = 20
202 <... clone resumed>, child_tidptr=0x7f03) = 204
203 exit_group(0)                     = ?
204 write(1, "This is process 204\\n", 20) = 20
204 exit_group(0)                     = ?
202 wait4(-1, [{WIFEXITED(s) && WEXITSTATUS(s) == 0}], WNOHANG, NULL) = 203
202 sendto(3, "\\0\\0\\0\\0\\0\\0\\0\\0", 8, MSG_NOSIGNAL, NULL, 0) = 8
202 wait4(-1, [{WIFEXITED(s) && WEXITSTATUS(s) == 0}], WNOHANG, NULL) = 204
202 sendto(3, "\\0\\0\\0\\0\\0\\0\\0\\0", 8, MSG_NOSIGNAL, NULL, 0) = 8
200 recvfrom(4, "\\0\\0\\0\\0\\0\\0\\0\\0", 8, 0, NULL, NULL) = 8
200 recvfrom(4, "\\0\\0\\0\\0\\0\\0\\0\\0", 8, 0, NULL, NULL) = 8
200 shutdown(4, SHUT_WR)              = 0
202 exit_group(0)                     = ?
200 wait4(202, [{WIFEXITED(s) && WEXITSTATUS(s) == 0}], 0, NULL) = 202
200 exit_group(0)                     = ?
"""

# The same run as perf script --show-task-events shows it: before its
# server the parent makes a thread and a child that forks nothing; then
# the server forks two units. One sample of 1 ms in each task.
FORK_SERVER_PERF = """\
python3    10/10    5.000000000: PERF_RECORD_FORK(20:20):(10:10)
fs    20/20    5.000100000: PERF_RECORD_FORK(20:21):(20:20)
fs    20/20    5.000200000: PERF_RECORD_FORK(22:22):(20:20)
fs    20/20    5.000300000: PERF_RECORD_FORK(23:23):(20:20)
fs    23/23    5.000400000: PERF_RECORD_FORK(24:24):(23:23)
fs    23/23    5.000500000: PERF_RECORD_FORK(25:25):(23:23)
""" + "".join(f"""\
fs    {pid}/{tid}    5.00{tid}00000:    1000000 
\tffffffff81000000 {sym} ([kernel.kallsyms])
\tffffffff81000100 do_syscall_64 ([kernel.kallsyms])
\tffffffff81000200 entry_SYSCALL_64_after_hwframe ([kernel.kallsyms])

""" for pid, tid, sym in ((20, 20, "__x64_sys_sendto"), (20, 21, "__x64_sys_exit"),
                           (22, 22, "__x64_sys_exit_group"), (23, 23, "__x64_sys_clone"),
                           (24, 24, "__x64_sys_write"), (25, 25, "__x64_sys_exit_group")))
FORK_SERVER_RUNS = [Run(20, 10, True, 4_000_000_000, 6_000_000_000)]


class ForkServer(unittest.TestCase):
    """A program whose who names three (maker, server, units): its server is
    the maker's first child that itself forks, found from each run's fork
    tree; a program of two names is read as it always was."""

    def setUp(self):
        self.entry = entry = programs.Program(
            "fs", "process", "processes", "process from a fork server",
            ("parent", "server", "children"), "#17becf", ("sendto", "recvfrom"))
        patch = mock.patch.object(programs, "PROGRAMS", [*programs.PROGRAMS, entry])
        patch.start()
        self.addCleanup(patch.stop)

    def test_system_calls_by_maker_server_and_units(self):
        lines = FORK_SERVER_STRACE.splitlines()
        main, counts = tracelogs.count_syscalls(lines)
        self.assertEqual(tracelogs.forks(lines), [(200, 202), (202, 203), (202, 204)],
                         "processes made, the thread left out")
        server = tracelogs.server(main, tracelogs.forks(lines))
        self.assertEqual(server, 202)
        _, by_who = attribution.syscalls(self.entry, main, counts, 2, server)
        self.assertEqual(by_who["server"], {"recvfrom": 1, "clone": 1, "wait4": 1,
                                            "sendto": 1, "execve": 0.5, "exit_group": 0.5})
        self.assertEqual(by_who["children"], {"write": 1, "exit_group": 1, "exit": 0.5})
        self.assertNotIn("execve", by_who["children"], "a unit of a fork server execs nothing")
        self.assertEqual(by_who["parent"]["sendto"], 1)
        # Under two names the server is one of the units, as before.
        _, two = attribution.syscalls(programs.program("drassel"), main, counts, 2, server)
        self.assertEqual(set(two), {"parent", "children"})
        self.assertEqual(two["children"]["clone"], 1)

    def test_samples_by_maker_server_and_units(self):
        samples = tracelogs.parse_script(FORK_SERVER_PERF.splitlines(), FORK_SERVER_RUNS)
        self.assertEqual([(s["tid"], s["maker"], s["server"]) for s in samples],
                         [(20, True, False), (21, False, False), (22, False, False),
                          (23, False, True), (24, False, False), (25, False, False)])
        cases = [("fs", {"parent": {"sendto": 1.0}, "server": {"clone": 1.0},
                         "children": {"exit": 1.0, "exit_group": 2.0, "write": 1.0}}),
                 ("drassel", {"parent": {"sendto": 1.0},
                              "children": {"exit": 1.0, "exit_group": 2.0, "write": 1.0,
                                           "clone": 1.0}})]
        for name, expected in cases:
            with self.subTest(name):
                prog = self.entry if name == "fs" else programs.program(name)
                _, by_who = attribution.breakdown(prog, samples, 1000)  # 1 ms: 1 µs a unit
                self.assertEqual({w: dict(sorted(d.items())) for w, d in by_who.items()},
                                 {w: dict(sorted(d.items())) for w, d in expected.items()})
                self.assertEqual(attribution.stack(prog, samples[3])[:2],
                                 (name, "server" if name == "fs" else "children"))

    def test_no_server_where_no_child_forks(self):
        self.assertFalse(any(s["server"] for s in capture("drassel")))
        main, counts = tracelogs.count_syscalls(STRACE.splitlines())
        self.assertIsNone(tracelogs.server(main, tracelogs.forks(STRACE.splitlines())))


def program_profile(cpu, calls, measured):
    return ProgramProfile(
        syscalls_per_unit=calls, syscalls_per_unit_by_who={}, cpu_us_per_unit=cpu,
        cpu_us_per_unit_by_who={}, sampled_cpu_us_per_unit=sum(cpu.values()),
        measured_cpu_us_per_unit=measured, profiled_cpu_us_per_unit=measured * 1.04,
        timed_cpu_us_per_unit=measured, sampled_share_of_profiled=sum(cpu.values()) / measured / 1.04,
        sampled_share_of_measured=sum(cpu.values()) / measured, profiler_cost=0.04, runs=5,
        samples=500)


def a_profile(thread_cpu, process_cpu):
    return Profile(schema=2, count=1000, cpus=2, period_ns=1_000_000, sample_rate_hz=1000.0,
                   elapsed_s=9.0, programs={
                       "velmit": program_profile(thread_cpu, {"clone3": 1.0, "mmap": 1.0},
                                                 sum(thread_cpu.values())),
                       "drassel": program_profile(process_cpu, {"clone": 1.0, "wait4": 1.0},
                                                  sum(process_cpu.values()))})


class Words(unittest.TestCase):
    def test_where_a_process_costs_more(self):
        lines = profile_words.words(a_profile({"clone3": 30.0, "page faults": 10.0},
                                              {"clone": 110.0, "page faults": 130.0}))
        self.assertTrue(lines[0].startswith("profile: a process takes 6.00x a thread's CPU "
                                            "time, 200 µs more a unit (240 µs against 40.0 µs); "
                                            "most of the difference is page faults (+120 µs"),
                        lines[0])
        self.assertIn("and clone (+110 µs", lines[0])
        self.assertIn("(within ±10%)", lines[-1])

    def test_a_thread_that_costs_more_in_every_category(self):
        lines = profile_words.words(a_profile({"clone": 300.0, "page faults": 100.0},
                                              {"clone": 50.0, "page faults": 40.0}))
        self.assertIn("a process takes 0.225x a thread's CPU time, 310 µs less a unit", lines[0])
        self.assertIn("no category costs a process more than a thread", lines[0])
        self.assertEqual(len(lines), 5)


    def test_a_fork_server_at_a_shape_is_said_as_one(self):
        """With --server-like the server is no small one: its categories'
        words say so; without it, as before."""
        prof = a_profile({"clone3": 30.0}, {"clone": 110.0, "page faults": 130.0})
        prof.programs["drassel-forkserver"] = prof.programs.pop("drassel")
        for served, words in ((True, "copying the server's address space, at the shape it held"),
                              (False, "copying the small server's address space")):
            with self.subTest(served=served):
                line = profile_words.words(prof, served)[0]
                self.assertIn(f"clone (+110 µs: {words}", line)


if __name__ == "__main__":
    unittest.main()
