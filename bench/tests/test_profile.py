"""The profile: samples put under the kernel entry they came through, and
system calls counted as strace logged them.

The fixtures are `perf script` captures of one real run of each program
(perf record -a -e cpu-clock -c 1000000 -g, two CPUs), cut to their samples.
"""

import unittest
import xml.etree.ElementTree as ET
from pathlib import Path

from bench import attribution
from bench.profile import flame
from bench import profile_words
from bench import tracelogs
from bench.model.results import Profile, ProgramProfile

FIXTURES = Path(__file__).resolve().parent / "fixtures"
K, U = True, False


def capture(name):
    lines = (FIXTURES / f"{name}.perf-script").read_text().splitlines()
    return tracelogs.parse_script(lines, name)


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
        samples, execs = capture("velmit")
        self.assertEqual(len(samples), 102)
        self.assertEqual(len(execs), 1)
        total, by_who = attribution.breakdown("velmit", samples, execs, 1000)
        # 102 samples of 1 ms over 1000 threads: 102 µs a thread.
        self.assertAlmostEqual(sum(total.values()), 102.0)
        self.assertEqual(next(iter(total)), "clone3", total)
        for cat in ("page faults", "munmap", "mprotect", "exit", "new task start",
                    "user space"):
            self.assertIn(cat, total)
        # Threads are created and their stacks freed by the main thread;
        # a thread starts and ends itself.
        main, threads = by_who["main thread"], by_who["threads"]
        for cat in ("clone3", "munmap"):
            self.assertIn(cat, main)
            self.assertNotIn(cat, threads)
        for cat in ("exit", "new task start"):
            self.assertIn(cat, threads)
            self.assertNotIn(cat, main)
        self.assertLess(total.get("other", 0), 0.1 * sum(total.values()))

    def test_drassel(self):
        samples, execs = capture("drassel")
        self.assertEqual(len(samples), 160)
        total, by_who = attribution.breakdown("drassel", samples, execs, 1000)
        self.assertAlmostEqual(sum(total.values()), 160.0)
        parent, children = by_who["parent"], by_who["children"]
        self.assertIn("clone", parent)
        self.assertNotIn("clone", children)
        self.assertIn("exit_group", children)
        self.assertIn("page faults", children)
        self.assertIn("new task start", children)
        self.assertNotIn("new task start", parent)
        self.assertLess(total.get("other", 0), 0.1 * sum(total.values()))

    def test_folded_stacks_start_at_the_program_and_who(self):
        samples, execs = capture("drassel")
        folded = flame.fold((attribution.stack("drassel", s, execs), 1) for s in samples)
        self.assertEqual(sum(folded.values()), 160)
        text = flame.folded_text(folded)
        for line in text.splitlines():
            stack, n = line.rsplit(" ", 1)
            self.assertTrue(stack.startswith(("drassel;parent;", "drassel;children;")), line)
            self.assertGreater(int(n), 0)
        self.assertIn("drassel;parent;entry_SYSCALL_64_after_hwframe;do_syscall_64;"
                      "__do_sys_clone;kernel_clone;copy_process", text)
        svg = flame.svg(folded, "drassel", "160 samples", attribution.kind_of)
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
100 exit_group(0 <unfinished ...>
"""


class Syscalls(unittest.TestCase):
    def test_counted_once_when_done_and_not_when_restarted(self):
        main, counts = tracelogs.count_syscalls(STRACE.splitlines())
        self.assertEqual(main, 100)
        self.assertEqual(counts[100], {"execve": 1, "brk": 1, "clone": 1, "wait4": 1,
                                       "exit_group": 1})
        self.assertEqual(counts[101], {"getpid": 1, "write": 1, "exit_group": 1})
        total, by_who = attribution.syscalls("drassel", main, counts, 1)
        self.assertEqual(total["exit_group"], 2)
        self.assertEqual(by_who["parent"]["clone"], 1)
        self.assertEqual(by_who["children"]["write"], 1)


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
        self.assertTrue(lines[0].startswith("profile: a process takes 6.0x a thread's CPU "
                                            "time, 200 µs more a unit (240 µs to 40 µs); "
                                            "most of the difference is page faults (+120 µs"),
                        lines[0])
        self.assertIn("and clone (+110 µs", lines[0])
        self.assertIn("(within ±10%)", lines[-1])

    def test_a_thread_that_costs_more_in_every_category(self):
        lines = profile_words.words(a_profile({"clone": 300.0, "page faults": 100.0},
                                              {"clone": 50.0, "page faults": 40.0}))
        self.assertIn("a process takes 0.2x a thread's CPU time, 310 µs less a unit", lines[0])
        self.assertIn("no category costs a process more than a thread", lines[0])
        self.assertEqual(len(lines), 5)


if __name__ == "__main__":
    unittest.main()
