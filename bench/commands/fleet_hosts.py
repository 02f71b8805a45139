"""bench/fleet's hosts: a playbook each, in turn or all at once; each
host's files brought into --out whole as soon as its playbook ends; and,
when the fleet is stopped, every run under way stopped, what had finished
kept, and what each host had come to said as it was."""

import json
import os
import signal
import subprocess
import time

from ..kit.outdir import write_atomic
from ..kit.terminal import say
from ..kit.tools import Failure
from ..measure import runner
from ..model import files
from .ansible import ansible_words, folder_of, playbook, unreachable

# The staged files that are the playbook's words to this command, not the host's.
COMPLETE, STOPPED = ".complete", ".stopped.json"
# How what a stopped fleet says of a host begins, when the host did not fail.
STOP_WORDS = ("stopped by", "its run had ended", "not started")


def as_new():
    """For a child's preexec_fn: the stopping signals as a new process has
    them, neither held nor ignored, whatever this one does with them now."""
    for s in runner.SIGNALS:
        signal.signal(s, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, runner.SIGNALS)


class Host:
    def __init__(self, name, back):
        self.name, self.folder = name, folder_of(name)
        self.back = back / self.folder  # where its playbook leaves its files
        self.back.mkdir(parents=True)
        self.proc = self.log = None
        self.said = ""  # what Ansible said, for ansible.log
        self.text = ""  # what its own playbook said
        self.results = self.why = None
        self.started = self.ended = False


class Hosts:
    """Every host's run, and its results or why it has none."""

    def __init__(self, args, names, extra, private, out, env):
        self.args, self.extra, self.private, self.out, self.env = (
            args, extra, private, out, env)
        self.hosts = [Host(n, private.path / "back") for n in names]

    def run(self):
        if self.args.parallel:
            for host in self.hosts:
                self.start(host)
            for host in self.hosts:
                self.finish(host)
        else:
            for host in self.hosts:
                self.start(host)
                self.finish(host)

    def command(self, host, **more):
        # Each host's shipment named for it too: two names for one machine
        # must never remove each other's.
        extra = dict(self.extra, fleet_name=host.name, fleet_folder=host.folder,
                     fleet_back=host.back, fleet_box=f"{self.extra['fleet_box']}"
                     f"{host.folder[-8:]}.", **self.private.connection(host.name), **more)
        return playbook(self.args.inventory, self.args.timeout,
                        self.private.path / f"vars-{host.folder}.yml", extra)

    def start(self, host):
        log = open(self.private.path / f"log-{host.folder}", "w+b")
        # Held, so that no playbook can start without its host knowing it.
        with runner.held():
            try:
                host.proc = self.playbook(host, log)
            except OSError as e:
                log.close()
                raise Failure(f"ansible-playbook could not be run: {e.strerror}") from None
            host.log, host.started = log, True

    def playbook(self, host, log, **more):
        # A session of its own, with no terminal: ssh has none to ask on
        # about a host key it does not know, and refuses the host at once
        # instead of stopping for an answer no one can give.
        return subprocess.Popen(self.command(host, **more), stdin=subprocess.DEVNULL,
                                stdout=log, stderr=subprocess.STDOUT, start_new_session=True,
                                env=self.env, preexec_fn=as_new)

    def said(self, host):
        """What the host's playbook said, read once."""
        if host.log.closed:
            return ""
        host.log.seek(0)
        text = host.log.read().decode(errors="replace")
        host.log.close()
        host.said += text
        return text

    def finish(self, host):
        status = host.proc.wait()
        text = self.said(host)
        self.settle(host, self.why_not(host, text, status))
        say(f"fleet: {host.name}: " + (f"failed: {host.why}" if host.why else "results back"))

    def why_not(self, host, text, status):
        """None where the host's results came back whole, else why not."""
        if (host.back / COMPLETE).exists():
            return None
        failed = host.back / "failed.txt"
        if failed.is_file():
            return failed.read_text(errors="replace").strip() or "failed"
        lost = unreachable(text)
        if lost:
            return lost
        if status not in (0, 2, 4):
            return f"ansible-playbook ended with status {status}: {ansible_words(text)}"
        return "no results came back"

    def settle(self, host, why):
        """The host's files into --out/hosts, each whole: its results, or
        failed.txt saying why it has none."""
        folder = self.out.out / "hosts" / host.folder
        try:
            folder.mkdir(exist_ok=True)
            if why is None:
                wanted = ["results.json", *(n for n in self.extra["fleet_fetch"]
                                            if n != "results.json")]
                for name in wanted:
                    if (host.back / name).is_file():
                        write_atomic(folder / name, (host.back / name).read_bytes())
                try:
                    files.load(folder / "results.json")
                    host.results = folder / "results.json"
                except files.Invalid as e:
                    why = f"its results.json cannot be read: {e.why}"
                    for name in wanted:
                        self.out.remove(f"hosts/{host.folder}/{name}")
            if why is not None:
                host.why = why
                write_atomic(folder / "failed.txt", why + "\n")
        except OSError as e:
            raise Failure(f"{host.name}'s files could not be saved in {folder}: "
                          f"{e.strerror}") from None
        host.ended = True

    def stop(self, signame):
        """After a signal: each playbook under way told to stop, which it
        does between two steps, stopping the run on its host and removing
        what it shipped; one that has not within a grace is cut short, and
        its host's run stopped by a playbook of its own. What had finished
        is kept, and each host's end said. Returns the hosts no one could
        reach to stop."""
        live = [h for h in self.hosts if h.started and not h.ended]
        self.extra["fleet_halt"].touch()
        deadline = time.monotonic() + self.grace()
        cut = []
        for host in live:
            try:
                host.proc.wait(timeout=max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                cut.append(host)
        for host in cut:
            # SIGINT, as Ctrl-C would: Ansible ends its connections as it
            # goes, and a module running for a local host removes its files
            # as it ends. SIGCONT, should it have been stopped.
            for sig in (signal.SIGINT, signal.SIGCONT):
                try:
                    os.killpg(host.proc.pid, sig)
                except ProcessLookupError:
                    pass
        for host in live:
            host.proc.wait()
            host.text = self.said(host)
        stops = []
        for host in cut:
            log = open(self.private.path / f"stop-{host.folder}", "w+b")
            stops.append((host, log, self.playbook(host, log, fleet_stop=True)))
        for host, log, p in stops:
            try:
                p.wait(timeout=300 + 10 * self.args.timeout)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
            host.log = log
            self.said(host)
        unreached = []
        for host in live:
            why = self.stopped_why(host, signame)
            if why is None and not (host.back / COMPLETE).exists():
                lost = None if host in cut else unreachable(host.text)
                if host in cut:
                    unreached.append(host.name)
                    why = (f"stopped by {signame}, and the host could not be reached to stop "
                           "its run, which stops itself once it has heard nothing from the "
                           f"fleet for {self.extra['fleet_alive']} s")
                elif lost:
                    if lost.startswith("lost while"):
                        unreached.append(host.name)
                    why = lost
                else:
                    why = f"stopped by {signame} before its run began"
            self.settle(host, why)
            say(f"fleet: {host.name}: " + ("results back" if host.results else host.why
                                           if host.why.startswith(STOP_WORDS)
                                           else f"failed: {host.why}"))
        for host in self.hosts:
            if not host.started:
                self.settle(host, f"not started: the fleet was stopped by {signame} first")
        return unreached

    def stopped_why(self, host, signame):
        """What the host had come to when the fleet was stopped, from its
        playbook's word; None where its results came back whole, or where
        no word came."""
        if (host.back / COMPLETE).exists():
            return None
        failed = host.back / "failed.txt"
        if failed.is_file():
            return failed.read_text(errors="replace").strip() or "failed"
        try:
            word = json.loads((host.back / STOPPED).read_text())
        except (OSError, ValueError):
            return None
        state = word.get("state") if isinstance(word, dict) else None
        if state == "stopped":
            return f"stopped by {signame} while its run was under way"
        if state == "ended":
            return (f"its run had ended, but the fleet was stopped by {signame} before its "
                    "results came back")
        if state == "failed":
            return str(word.get("why") or "failed")
        return f"stopped by {signame} before its run began"

    def grace(self):
        """How long a playbook has to end its step and stop: a wait on the run,
        and the stop's own steps."""
        return self.extra["fleet_poll"] + 4 * self.args.timeout + 30

    def ansible_log(self):
        return "".join(f"==== {h.name} ====\n{h.said}\n" for h in self.hosts if h.said)
