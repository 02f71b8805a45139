// ballast: preloaded into velmit or drassel, it makes the process hold
// touched private anonymous memory and one-page mappings from before main
// on, and times the units' window: from the end of its own set-up to the
// exit of the original process, after every unit was collected.
//
//   BALLAST_REPORT    file that gets one line a run (nothing happens without it)
//   BALLAST_BYTES     bytes to hold, touched page by page
//   BALLAST_PAGES     4k (advised MADV_NOHUGEPAGE) or huge (2 MiB aligned,
//                     advised MADV_HUGEPAGE)
//   BALLAST_MAPPINGS  separate one-page mappings to hold, each touched
//
//   BALLAST_FDS       open descriptors to hold besides those inherited, from
//                     the lowest free one up: it sets their count and so the
//                     highest one too, and with it the table a unit copies
//
// The line: window_ns cpu_us self_cpu_us children_cpu_us sys_us minflt rss_kb
// huge_kb maps fds began_ns ended_ns, each as NAME=VALUE; the last two on
// CLOCK_MONOTONIC, so that a profiler's samples outside the window can be
// dropped. CPU time and minor faults (minflt) are the process's own (all
// its threads) over the window, and those of the children it reaped, all of
// whose lives fall in the window; fds counts the open descriptors as the
// window begins. It uses no C++ library, so that it maps nothing more into
// the programs than itself and the C library they already have.

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr unsigned long page = 4096;
constexpr unsigned long huge = 2ul << 20;

pid_t owner;       // the original process; children and threads share it
timespec began;
rusage self_began;
char *held;        // the memory, for its own smaps entry
const char *report;

unsigned long number(const char *name)
{
	const char *text = getenv(name);
	return text ? strtoul(text, nullptr, 10) : 0;
}

// Dies with a word before main: the harness sees the status and the line.
[[noreturn]] void fail(const char *what)
{
	dprintf(2, "ballast: %s failed\n", what);
	_exit(125);
}

char *hold(unsigned long bytes, bool huge_pages)
{
	unsigned long size = huge_pages ? bytes + huge : bytes;
	void *got = mmap(nullptr, size, PROT_READ | PROT_WRITE,
	    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (got == MAP_FAILED)
		fail("mmap");
	char *at = static_cast<char *>(got);
	if (huge_pages) {
		// Keep only a 2 MiB aligned span, so that its pages can be huge.
		char *aligned = reinterpret_cast<char *>(
		    (reinterpret_cast<unsigned long>(at) + huge - 1) & ~(huge - 1));
		if (aligned > at)
			munmap(at, aligned - at);
		munmap(aligned + bytes, at + size - (aligned + bytes));
		at = aligned;
	}
	if (madvise(at, bytes, huge_pages ? MADV_HUGEPAGE : MADV_NOHUGEPAGE) != 0)
		fail("madvise");
	for (unsigned long i = 0; i < bytes; i += page)
		at[i] = 1;
	return at;
}

void map_pages(unsigned long count)
{
	void *got = mmap(nullptr, count * page, PROT_READ | PROT_WRITE,
	    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (got == MAP_FAILED)
		fail("mmap");
	char *at = static_cast<char *>(got);
	for (unsigned long i = 0; i < count; i++)
		at[i * page] = 1;
	// Neighbours that differ in protection cannot be merged: one mapping each.
	for (unsigned long i = 1; i < count; i += 2)
		if (mprotect(at + i * page, page, PROT_READ) != 0)
			fail("mprotect");
}

// Lines of a /proc file, read without stdio: stdio would set up malloc in
// the parent before main, and every child would then inherit a heap to
// copy on its first write instead of making its own, as it does unloaded.
struct Lines {
	int fd;
	char buf[1 << 16];
	size_t have = 0, at = 0;

	explicit Lines(const char *path) : fd(open(path, O_RDONLY | O_CLOEXEC)) {}
	~Lines()
	{
		if (fd != -1)
			close(fd);
	}

	// The next line, NUL-ended in buf, or nullptr at the end.
	char *next()
	{
		for (;;) {
			char *nl = static_cast<char *>(memchr(buf + at, '\n', have - at));
			if (nl) {
				*nl = 0;
				char *line = buf + at;
				at = nl + 1 - buf;
				return line;
			}
			memmove(buf, buf + at, have - at);
			have -= at;
			at = 0;
			ssize_t n = fd == -1 || have == sizeof buf ? 0 : read(fd, buf + have, sizeof buf - have);
			if (n <= 0)
				return nullptr;
			have += n;
		}
	}
};

Lines *reader(const char *path)
{
	static char room[sizeof(Lines)];
	return new (room) Lines(path);
}

// What smaps says of the held memory's own entry: its resident and its
// huge-page kilobytes.
void held_kb(unsigned long *rss, unsigned long *huge_kb)
{
	*rss = *huge_kb = 0;
	if (!held)
		return;
	Lines *f = reader("/proc/self/smaps");
	bool ours = false;
	unsigned long start, end, value;
	char perms[8];
	while (char *line = f->next()) {
		if (sscanf(line, "%lx-%lx %7s", &start, &end, perms) == 3)
			ours = start == reinterpret_cast<unsigned long>(held);
		else if (ours && sscanf(line, "Rss: %lu kB", &value) == 1)
			*rss = value;
		else if (ours && sscanf(line, "AnonHugePages: %lu kB", &value) == 1)
			*huge_kb = value;
	}
	f->~Lines();
}

unsigned long mappings_now()
{
	Lines *f = reader("/proc/self/maps");
	unsigned long n = 0;
	while (f->next())
		n++;
	f->~Lines();
	return n;
}

// The open descriptors, from /proc/self/fd, without the one reading it.
unsigned long open_fds()
{
	int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dir == -1)
		fail("opening /proc/self/fd");
	alignas(dirent64) static char buf[1 << 14];
	unsigned long n = 0;
	for (;;) {
		ssize_t got = getdents64(dir, buf, sizeof buf);
		if (got == -1)
			fail("reading /proc/self/fd");
		if (got == 0)
			break;
		for (ssize_t at = 0; at < got;) {
			auto *entry = reinterpret_cast<dirent64 *>(buf + at);
			if (entry->d_name[0] != '.')
				n++;
			at += entry->d_reclen;
		}
	}
	close(dir);
	return n - 1;
}

// Room in RLIMIT_NOFILE for descriptors up to highest, the soft limit raised
// as far as the hard one allows.
void room_for(unsigned long highest)
{
	rlimit lim;
	if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
		fail("getrlimit");
	if (highest < lim.rlim_cur)
		return;
	if (highest >= lim.rlim_max) {
		dprintf(2, "ballast: descriptor %lu passes RLIMIT_NOFILE's hard limit, %lu\n",
		    highest, static_cast<unsigned long>(lim.rlim_max));
		_exit(125);
	}
	lim.rlim_cur = highest + 1;
	if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
		fail("setrlimit");
}

// Opens count descriptors of /dev/null, each a file of its own as a real
// program's are, from the lowest free one up.
void open_descriptors(unsigned long count, bool close_on_exec)
{
	for (unsigned long i = 0; i < count; i++)
		if (open("/dev/null", O_RDONLY | (close_on_exec ? O_CLOEXEC : 0)) == -1)
			fail("opening a descriptor");
}

long us(const timeval &t)
{
	return t.tv_sec * 1000000l + t.tv_usec;
}

unsigned long rss_kb, huge_kb, maps, fds;

// The timed program's own first process is the only one it acts in: a unit
// that execs another program (fork and exec, posix_spawn) inherits the
// environment, and with it the library, which would hold memory, map and
// time in every unit. The strings stay where they are; only the names go.
void leave_no_trace()
{
	static const char *const names[] = {"LD_PRELOAD", "BALLAST_REPORT",
	    "BALLAST_BYTES", "BALLAST_PAGES", "BALLAST_MAPPINGS", "BALLAST_FDS"};
	for (const char *name : names)
		unsetenv(name);
}

__attribute__((constructor)) void set_up()
{
	report = getenv("BALLAST_REPORT");
	if (!report)
		return;
	unsigned long bytes = number("BALLAST_BYTES");
	const char *pages = getenv("BALLAST_PAGES");
	bool huge_pages = pages && strcmp(pages, "huge") == 0;
	unsigned long count = number("BALLAST_MAPPINGS");
	unsigned long more_fds = number("BALLAST_FDS");
	leave_no_trace();
	if (bytes)
		held = hold(bytes, huge_pages);
	if (count)
		map_pages(count);
	if (more_fds) {
		room_for(open_fds() + more_fds - 1);
		open_descriptors(more_fds, false);
	}
	held_kb(&rss_kb, &huge_kb);
	maps = mappings_now();
	fds = open_fds();
	owner = getpid();
	getrusage(RUSAGE_SELF, &self_began);
	clock_gettime(CLOCK_MONOTONIC, &began);
}

__attribute__((destructor)) void tear_down()
{
	if (owner == 0 || getpid() != owner)
		return;
	timespec ended;
	rusage self, children;
	clock_gettime(CLOCK_MONOTONIC, &ended);
	getrusage(RUSAGE_SELF, &self);
	getrusage(RUSAGE_CHILDREN, &children);
	long window = (ended.tv_sec - began.tv_sec) * 1000000000l +
	    (ended.tv_nsec - began.tv_nsec);
	long own = us(self.ru_utime) + us(self.ru_stime) -
	    us(self_began.ru_utime) - us(self_began.ru_stime);
	long reaped = us(children.ru_utime) + us(children.ru_stime);
	long sys = us(self.ru_stime) - us(self_began.ru_stime) + us(children.ru_stime);
	long minflt = self.ru_minflt - self_began.ru_minflt + children.ru_minflt;
	char line[384];
	int n = snprintf(line, sizeof line,
	    "window_ns=%ld cpu_us=%ld self_cpu_us=%ld children_cpu_us=%ld sys_us=%ld "
	    "minflt=%ld rss_kb=%lu huge_kb=%lu maps=%lu fds=%lu began_ns=%ld ended_ns=%ld\n",
	    window, own + reaped, own, reaped, sys, minflt, rss_kb, huge_kb, maps, fds,
	    began.tv_sec * 1000000000l + began.tv_nsec,
	    ended.tv_sec * 1000000000l + ended.tv_nsec);
	int fd = open(report, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
	// One write of a whole line: runs never interleave within one.
	if (fd == -1 || write(fd, line, n) != n)
		fail("writing the report");
	close(fd);
}

} // namespace
