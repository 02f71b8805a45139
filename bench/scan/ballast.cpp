// ballast: preloaded into velmit or drassel, it makes the process hold
// touched private anonymous memory, one-page mappings, open descriptors or
// a replica of a real process's shape from before main on, and times the
// units' window: from the end of its own set-up to the exit of the original
// process, after every unit was collected.
//
//   BALLAST_REPORT    file that gets one line a run (nothing happens without it)
//   BALLAST_BYTES     bytes to hold, touched page by page
//   BALLAST_PAGES     4k (advised MADV_NOHUGEPAGE) or huge (2 MiB aligned,
//                     advised MADV_HUGEPAGE)
//   BALLAST_MAPPINGS  separate one-page mappings to hold, each touched
//   BALLAST_FDS       open descriptors to hold besides those inherited, from
//                     the lowest free one up: it sets their count and so the
//                     highest one too, and with it the table a unit copies
//   BALLAST_SHAPE     a replica of a real process's shape to hold: the file
//                     bench/like/replica.py writes (its lines are described
//                     there): mappings of each kind, as many and as large,
//                     made resident as the original's were, idle threads and
//                     descriptors up to the same highest one
//   BALLAST_FILES     the folder, on a disk, where the replica's file
//                     mappings get their file: one of its own, unnamed
//   BALLAST_SERVER_SHAPE, BALLAST_SERVER_FILES
//                     the same for the program's fork server, the one
//                     program it execs (drassel-forkserver's): passed on to
//                     it as its own BALLAST_SHAPE and BALLAST_FILES, with
//                     the library, so that the server holds the replica
//                     before main and the program itself holds what it
//                     would without them. Set without BALLAST_REPORT, they
//                     make the server hold it all the same, untimed.
//
// A process given BALLAST_SHAPE and no BALLAST_REPORT is such a server: it
// holds the replica, times nothing, and with BALLAST_NOTE writes there what
// its set-up took (ns cpu_us sys_us minflt rss_kb), which the program's
// own library takes out of its window: the server is started inside it,
// and its set-up is no cost of a unit's.
//
// The line: window_ns cpu_us self_cpu_us children_cpu_us sys_us minflt rss_kb
// huge_kb hugetlb_kb left_kb maps fds began_ns ended_ns server_kb began_cpu_us, each
// as NAME=VALUE.
// CPU time and minor faults (minflt) are the process's own (all its threads)
// over the window, and those of the children it reaped, all of whose lives
// fall in the window. rss_kb, huge_kb and hugetlb_kb are what smaps says of
// the memory held and the replica's mappings: resident, on huge pages and on
// hugetlb pages; left_kb is the size of the replica's hugetlb mappings left
// out for want of reserved pages; maps and fds count the mappings and the
// open descriptors as the window begins; began_ns and ended_ns are on
// CLOCK_MONOTONIC, so that a profiler's samples outside the window can be
// dropped; server_kb is what the fork server's replica held resident, 0
// without one; began_cpu_us is the process's own CPU as the window begins, so
// that a pool's start can be told from the CPU its tasks' window says (a
// pool marks that window itself, common/window.h). It uses no C++ library, so
// that it maps nothing more into the
// programs than itself and the C library they already have.

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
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
unsigned long held_bytes;
char *replica, *replica_end;  // where the replica's mappings lie, and nothing else
unsigned long replica_left_kb;  // its hugetlb mappings this machine has no pages for
const char *report;

unsigned long number(const char *name)
{
	const char *text = getenv(name);
	return text ? strtoul(text, nullptr, 10) : 0;
}

// Dies with a line before main: the harness sees the status and the line.
[[noreturn]] void die(const char *line)
{
	dprintf(2, "ballast: %s\n", line);
	_exit(125);
}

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
			ssize_t n = fd == -1 || have + 1 >= sizeof buf ? 0 :
			    read(fd, buf + have, sizeof buf - 1 - have);
			if (n <= 0) {
				if (have == 0)
					return nullptr;
				// A last line without its newline, or a part of one
				// longer than buf: a line all the same.
				buf[have] = 0;
				at = have;
				return buf;
			}
			have += n;
		}
	}
};

Lines *reader(const char *path)
{
	static char room[sizeof(Lines)];
	return new (room) Lines(path);
}

// What smaps says of the held memory's own entry and the replica's mappings:
// their resident, huge-page and hugetlb kilobytes.
void held_kb(unsigned long *rss, unsigned long *huge_kb, unsigned long *hugetlb_kb)
{
	*rss = *huge_kb = *hugetlb_kb = 0;
	if (!held && !replica)
		return;
	Lines *f = reader("/proc/self/smaps");
	bool ours = false;
	unsigned long start, end, value;
	char perms[8];
	while (char *line = f->next()) {
		if (sscanf(line, "%lx-%lx %7s", &start, &end, perms) == 3) {
			char *at = reinterpret_cast<char *>(start);
			ours = (held && at >= held && at < held + held_bytes) ||
			    (replica && at >= replica && at < replica_end);
		} else if (ours && sscanf(line, "Rss: %lu kB", &value) == 1)
			*rss += value;
		else if (ours && sscanf(line, "AnonHugePages: %lu kB", &value) == 1)
			*huge_kb += value;
		else if (ours && (sscanf(line, "Private_Hugetlb: %lu kB", &value) == 1 ||
		    sscanf(line, "Shared_Hugetlb: %lu kB", &value) == 1))
			*hugetlb_kb += value;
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

// Room in RLIMIT_NOFILE for descriptors up to highest and a few more: those
// the program opens once they are held (a fork server's socket pair) and
// this library's own reading of /proc. The soft limit is raised as far as
// that, and no further than the hard one.
void room_for(unsigned long highest)
{
	constexpr unsigned long spare = 16;
	rlimit lim;
	if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
		fail("getrlimit");
	if (highest + spare < lim.rlim_cur)
		return;
	if (highest >= lim.rlim_max) {
		dprintf(2, "ballast: descriptor %lu passes RLIMIT_NOFILE's hard limit, %lu\n",
		    highest, static_cast<unsigned long>(lim.rlim_max));
		_exit(125);
	}
	lim.rlim_cur = highest + spare + 1 < lim.rlim_max ? highest + spare + 1 : lim.rlim_max;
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

// One line of a replica's mappings: COUNT mappings alike.
struct Map {
	char kind;  // a f s m h H, as bench/like/replica.py writes them
	unsigned long count, size, read, written, huge, page_size;
	int prot;
	bool dontfork, wipeonfork;

	bool file() const { return kind == 'f' || kind == 's'; }
	bool hugetlb() const { return kind == 'h' || kind == 'H'; }
	unsigned long align() const
	{
		return hugetlb() ? page_size : huge && kind == 'a' ? ::huge : page;
	}
};

bool read_map(const char *line, Map *m)
{
	char perms[4], flags[8];
	if (sscanf(line, "map %c %lu %lu %3s %lu %lu %lu %lu %7s", &m->kind, &m->count,
	    &m->size, perms, &m->read, &m->written, &m->huge, &m->page_size, flags) != 9)
		return false;
	m->prot = (perms[0] == 'r' ? PROT_READ : 0) | (perms[1] == 'w' ? PROT_WRITE : 0) |
	    (perms[2] == 'x' ? PROT_EXEC : 0);
	m->dontfork = strstr(flags, "dc");
	m->wipeonfork = strstr(flags, "wf");
	bool power = m->page_size >= page && m->page_size <= 1ul << 30 &&
	    (m->page_size & (m->page_size - 1)) == 0;
	// Bounds first, so that no sum below can wrap: no more than the
	// address space a process has.
	constexpr unsigned long most = 1ul << 47;
	return strchr("afsmhH", m->kind) && strlen(perms) == 3 && power &&
	    m->count && m->count < most / page && m->size && m->size < most &&
	    m->read <= m->size && m->written <= m->size && m->huge <= m->size &&
	    m->size % m->page_size == 0 && m->size % page == 0 &&
	    m->read + m->written + m->huge <= m->size && m->huge % ::huge == 0 &&
	    (m->kind == 'a' || m->huge == 0) && (m->kind == 'a' || !m->wipeonfork);
}

// The replica's lines, read twice: once for the room, once to make them.
struct Replica {
	unsigned long threads = 1, open = 0, highest = 0, close_on_exec = 0;
	unsigned long address_space = 0, file_bytes = 0;
};

Lines *shape_lines(const char *path)
{
	Lines *f = reader(path);
	if (f->fd == -1)
		fail("opening BALLAST_SHAPE");
	return f;
}

// Each line, with what it says; a line it cannot read ends the run.
template <typename Each> void each_line(const char *path, Replica *r, Each each)
{
	Lines *f = shape_lines(path);
	while (char *line = f->next()) {
		Map m;
		if (read_map(line, &m))
			each(m);
		else if (sscanf(line, "threads %lu", &r->threads) != 1 &&
		    sscanf(line, "descriptors %lu %lu %lu", &r->open, &r->highest,
		    &r->close_on_exec) != 3 && line[0] != '#' && line[0] != 0)
			die("BALLAST_SHAPE holds a line this library cannot read");
	}
	f->~Lines();
}

// The one file of the replica's file mappings: unnamed, so that it goes
// when the run does, and on a disk, as a real program's files are.
int replica_file(const char *folder, unsigned long bytes)
{
	if (!folder)
		die("BALLAST_SHAPE has file mappings, and BALLAST_FILES names no folder for them");
	int fd = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
	if (fd == -1)
		fail("making a file in BALLAST_FILES");
	struct statfs fs;
	constexpr long tmpfs = 0x01021994, ramfs = 0x858458f6;
	if (fstatfs(fd, &fs) != 0)
		fail("fstatfs");
	if (fs.f_type == tmpfs || fs.f_type == ramfs)
		die("BALLAST_FILES is in memory (tmpfs), not on a disk");
	// Its blocks taken now: a full disk is this line, not a SIGBUS mid-run.
	int got = posix_fallocate(fd, 0, bytes);
	if (got == ENOSPC)
		die("no room in BALLAST_FILES for the replica's files");
	if (got != 0 && ftruncate(fd, bytes) != 0)
		fail("sizing the replica's file");
	return fd;
}

void advise(char *at, unsigned long size, int advice)
{
	// A kernel without transparent huge pages knows no advice of them: its
	// pages are all small already.
	bool huge_advice = advice == MADV_HUGEPAGE || advice == MADV_NOHUGEPAGE;
	if (madvise(at, size, advice) != 0 && !(huge_advice && errno == EINVAL))
		fail("madvise");
}

void write_pages(char *from, unsigned long bytes, unsigned long step = page)
{
	for (unsigned long i = 0; i < bytes; i += step)
		from[i] = 1;
}

void read_pages(const char *from, unsigned long bytes)
{
	for (unsigned long i = 0; i < bytes; i += page)
		static_cast<void>(*static_cast<const volatile char *>(from + i));
}

// One mapping of the replica at at, made resident as the original's was.
void make(const Map &m, char *at, int file, unsigned long *file_at)
{
	int flags = MAP_FIXED;
	int fd = -1;
	off_t offset = 0;
	switch (m.kind) {
	case 'a': flags |= MAP_PRIVATE | MAP_ANONYMOUS; break;
	case 'm': flags |= MAP_SHARED | MAP_ANONYMOUS; break;
	case 'f': flags |= MAP_PRIVATE; break;
	case 's': flags |= MAP_SHARED; break;
	default:
		flags |= (m.kind == 'h' ? MAP_PRIVATE : MAP_SHARED) | MAP_ANONYMOUS | MAP_HUGETLB |
		    (__builtin_ctzl(m.page_size) << MAP_HUGE_SHIFT);
	}
	if (m.file()) {
		fd = file;
		offset = *file_at;
		*file_at += m.size;
	}
	void *got = mmap(at, m.size, PROT_READ | PROT_WRITE, flags, fd, offset);
	if (got == MAP_FAILED && m.hugetlb()) {
		// Pages this machine has not reserved: left out, and said so.
		munmap(at, m.size);
		replica_left_kb += m.size / 1024;
		return;
	}
	if (got == MAP_FAILED)
		fail("mmap");
	if (m.kind == 'a') {
		// The huge part first, from its 2 MiB boundary, then the 4 KiB part
		// after it, advised so that no huge page comes there, and none is
		// made later of its small pages (khugepaged collapses them in a
		// mapping advised MADV_HUGEPAGE).
		if (m.huge) {
			advise(at, m.size, MADV_HUGEPAGE);
			write_pages(at, m.huge);
		}
		advise(at, m.size, MADV_NOHUGEPAGE);
		write_pages(at + m.huge, m.written);
	} else if (m.hugetlb()) {
		write_pages(at, m.written, m.page_size);
	} else {
		// No read-ahead while it is made: a fault maps its neighbours too
		// (fault-around), those already in the page cache, and read-ahead
		// would put there pages past the ones the original had.
		if (m.file())
			advise(at, m.size, MADV_RANDOM);
		write_pages(at, m.written);
		read_pages(at + m.written, m.read);
		if (m.file())
			advise(at, m.size, MADV_NORMAL);
	}
	if (m.dontfork)
		advise(at, m.size, MADV_DONTFORK);
	if (m.wipeonfork)
		advise(at, m.size, MADV_WIPEONFORK);
	if (m.prot != (PROT_READ | PROT_WRITE) && mprotect(at, m.size, m.prot) != 0 &&
	    // Code of a file on a noexec mount: a fork copies it the same.
	    (!(m.prot & PROT_EXEC) || mprotect(at, m.size, m.prot & ~PROT_EXEC) != 0))
		fail("mprotect");
}

// Every mapping of the replica in one span of address space reserved first,
// each apart from the next by a page that is not mapped, so that the kernel
// merges none of them: as many mappings as the shape's.
void hold_replica(const char *path, const char *folder)
{
	Replica r;
	each_line(path, &r, [&](const Map &m) {
		unsigned long each;
		if (__builtin_mul_overflow(m.count, m.size + m.align() + page, &each) ||
		    __builtin_add_overflow(r.address_space, each, &r.address_space))
			die("BALLAST_SHAPE asks for more address space than a process has");
		if (m.file())
			r.file_bytes += m.count * m.size;
	});
	if (!r.address_space)
		return;
	void *got = mmap(nullptr, r.address_space, PROT_NONE,
	    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (got == MAP_FAILED)
		fail("reserving the replica's address space");
	replica = static_cast<char *>(got);
	replica_end = replica + r.address_space;
	int file = r.file_bytes ? replica_file(folder, r.file_bytes) : -1;
	unsigned long file_at = 0;
	char *cursor = replica, *unused = replica;
	each_line(path, &r, [&](const Map &m) {
		for (unsigned long i = 0; i < m.count; i++) {
			unsigned long a = m.align();
			char *at = reinterpret_cast<char *>(
			    (reinterpret_cast<unsigned long>(cursor) + a - 1) & ~(a - 1));
			if (at > unused)
				munmap(unused, at - unused);
			make(m, at, file, &file_at);
			unused = at + m.size;
			cursor = unused + page;
		}
	});
	if (replica_end > unused)
		munmap(unused, replica_end - unused);
	replica_end = unused;
	if (file != -1)
		close(file);
}

void *idle(void *)
{
	for (;;)
		pause();
}

// Threads that wait for nothing, as a server's idle workers do, on stacks of
// one mapping of the library's own: the original's stacks are among its
// mappings already. Every signal stays the main thread's, as unloaded.
void idle_threads(unsigned long count)
{
	if (!count)
		return;
	constexpr unsigned long stack = 64 << 10;
	if (count > 1ul << 22)
		die("BALLAST_SHAPE asks for more threads than a process may have");
	void *got = mmap(nullptr, count * stack, PROT_READ | PROT_WRITE,
	    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (got == MAP_FAILED)
		fail("mmap");
	sigset_t all, was;
	sigfillset(&all);
	pthread_sigmask(SIG_SETMASK, &all, &was);
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
	for (unsigned long i = 0; i < count; i++) {
		pthread_t thread;
		pthread_attr_setstack(&attr, static_cast<char *>(got) + i * stack, stack);
		if (pthread_create(&thread, &attr, idle, nullptr) != 0)
			fail("pthread_create");
	}
	pthread_attr_destroy(&attr);
	pthread_sigmask(SIG_SETMASK, &was, nullptr);
}

// The shape's descriptors: as many open as it had, the highest where its
// highest was, and as many close-on-exec; those the program inherited count.
void shape_descriptors(const Replica &r)
{
	unsigned long have = open_fds();
	if (r.open <= have)
		return;
	room_for(r.highest);
	unsigned long more = r.open - have;
	for (unsigned long i = 0; i < more; i++) {
		int flags = i < r.close_on_exec ? O_CLOEXEC : 0;
		int fd = open("/dev/null", O_RDONLY | flags);
		if (fd == -1)
			fail("opening a descriptor");
		if (i + 1 == more && static_cast<unsigned long>(fd) < r.highest &&
		    fcntl(r.highest, F_GETFD) == -1) {
			if (dup3(fd, r.highest, flags) == -1)
				fail("dup3");
			close(fd);
		}
	}
}

long us(const timeval &t)
{
	return t.tv_sec * 1000000l + t.tv_usec;
}

unsigned long rss_kb, huge_kb, hugetlb_kb, maps, fds;

// The timed program's own first process is the only one it acts in: a unit
// that execs another program (fork and exec, posix_spawn) inherits the
// environment, and with it the library, which would hold memory, map and
// time in every unit. The strings stay where they are; only the names go.
void leave_no_trace()
{
	static const char *const names[] = {"LD_PRELOAD", "BALLAST_REPORT", "BALLAST_BYTES",
	    "BALLAST_PAGES", "BALLAST_MAPPINGS", "BALLAST_FDS", "BALLAST_SHAPE",
	    "BALLAST_FILES", "BALLAST_SERVER_SHAPE", "BALLAST_SERVER_FILES", "BALLAST_NOTE",
	    "BALLAST_WRITES"};
	for (const char *name : names)
		unsetenv(name);
}

// The fork server's settings, for the one program this one execs: written
// into the slots of environ that leave_no_trace emptied, which are at least
// as many (the names of the program's own settings had them), so that
// nothing is allocated before main: a heap made here would be the
// program's from then on, as it is not unloaded.
const char *server_note;
char note_path[4096];

void for_the_server(const char *preload, const char *shape, const char *files)
{
	static char said[4][4096 + 32];
	const char *settings[][2] = {{"LD_PRELOAD", preload}, {"BALLAST_SHAPE", shape},
	    {"BALLAST_FILES", files}, {"BALLAST_NOTE", report ? note_path : nullptr}};
	if (report && snprintf(note_path, sizeof note_path, "%s.server", report) >=
	    static_cast<int>(sizeof note_path))
		die("BALLAST_REPORT names too long a path");
	server_note = report ? note_path : nullptr;
	// One an earlier run left would be taken for this server's.
	if (server_note)
		unlink(server_note);
	if (!preload)
		die("BALLAST_SERVER_SHAPE is set, and LD_PRELOAD names no library to pass on");
	char **slot = environ;
	while (*slot)
		slot++;
	unsigned long n = 0;
	for (auto &setting : settings) {
		if (!setting[1])
			continue;
		if (snprintf(said[n], sizeof said[n], "%s=%s", setting[0], setting[1]) >=
		    static_cast<int>(sizeof said[n]))
			die("a fork server's setting is too long");
		*slot++ = said[n++];
	}
	*slot = nullptr;
}

// A fork server's replica, held before its main, and what that took told
// to the program's library by the note, if it asked for one.
void serve_shape(const char *shape, const char *files, const char *note)
{
	timespec from, to;
	rusage was, now;
	clock_gettime(CLOCK_MONOTONIC, &from);
	getrusage(RUSAGE_SELF, &was);
	Replica r;
	each_line(shape, &r, [](const Map &) {});
	idle_threads(r.threads > 1 ? r.threads - 1 : 0);
	hold_replica(shape, files);
	shape_descriptors(r);
	unsigned long rss, huge_rss, hugetlb_rss;
	held_kb(&rss, &huge_rss, &hugetlb_rss);
	getrusage(RUSAGE_SELF, &now);
	clock_gettime(CLOCK_MONOTONIC, &to);
	if (!note)
		return;
	int fd = open(note, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd == -1 || dprintf(fd, "%ld %ld %ld %ld %lu\n",
	    (to.tv_sec - from.tv_sec) * 1000000000l + (to.tv_nsec - from.tv_nsec),
	    us(now.ru_utime) + us(now.ru_stime) - us(was.ru_utime) - us(was.ru_stime),
	    us(now.ru_stime) - us(was.ru_stime), now.ru_minflt - was.ru_minflt, rss) < 0)
		fail("writing the server's note");
	close(fd);
}

__attribute__((constructor)) void set_up()
{
	report = getenv("BALLAST_REPORT");
	const char *shape = getenv("BALLAST_SHAPE");
	const char *server_shape = getenv("BALLAST_SERVER_SHAPE");
	if (!report && !shape && !server_shape)
		return;
	const char *preload = getenv("LD_PRELOAD");
	unsigned long bytes = number("BALLAST_BYTES");
	const char *pages = getenv("BALLAST_PAGES");
	bool huge_pages = pages && strcmp(pages, "huge") == 0;
	unsigned long count = number("BALLAST_MAPPINGS");
	unsigned long more_fds = number("BALLAST_FDS");
	const char *files = getenv("BALLAST_FILES");
	const char *server_files = getenv("BALLAST_SERVER_FILES");
	const char *note = getenv("BALLAST_NOTE");
	leave_no_trace();
	if (server_shape)
		for_the_server(preload, server_shape, server_files);
	if (!report) {
		if (shape && !server_shape)
			serve_shape(shape, files, note);
		return;
	}
	if (bytes) {
		held = hold(bytes, huge_pages);
		held_bytes = bytes;
	}
	if (count)
		map_pages(count);
	if (shape) {
		// The threads' stacks first, so that they take no room of the
		// replica's, where smaps would count them as its own.
		Replica r;
		each_line(shape, &r, [](const Map &) {});
		idle_threads(r.threads > 1 ? r.threads - 1 : 0);
		hold_replica(shape, files);
		shape_descriptors(r);
	}
	if (more_fds) {
		room_for(open_fds() + more_fds - 1);
		open_descriptors(more_fds, false);
	}
	held_kb(&rss_kb, &huge_kb, &hugetlb_kb);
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
	unsigned long server_kb = 0;
	if (server_note) {
		// The server's set-up, inside the window and in its reaped
		// children's time, taken out of both.
		long ns, cpu, server_sys, faults;
		char text[160];
		int fd = open(server_note, O_RDONLY | O_CLOEXEC);
		ssize_t got = fd == -1 ? -1 : read(fd, text, sizeof text - 1);
		if (got <= 0)
			die("the fork server wrote no note of its replica's set-up");
		text[got] = 0;
		close(fd);
		unlink(server_note);
		if (sscanf(text, "%ld %ld %ld %ld %lu", &ns, &cpu, &server_sys, &faults,
		    &server_kb) != 5)
			die("the fork server's note cannot be read");
		window -= ns;
		reaped -= cpu;
		sys -= server_sys;
		minflt -= faults;
	}
	char line[416];
	int n = snprintf(line, sizeof line,
	    "window_ns=%ld cpu_us=%ld self_cpu_us=%ld children_cpu_us=%ld sys_us=%ld "
	    "minflt=%ld rss_kb=%lu huge_kb=%lu hugetlb_kb=%lu left_kb=%lu maps=%lu fds=%lu "
	    "began_ns=%ld ended_ns=%ld server_kb=%lu began_cpu_us=%ld\n",
	    window, own + reaped, own, reaped, sys, minflt, rss_kb, huge_kb, hugetlb_kb,
	    replica_left_kb, maps, fds,
	    began.tv_sec * 1000000000l + began.tv_nsec,
	    ended.tv_sec * 1000000000l + ended.tv_nsec, server_kb,
	    us(self_began.ru_utime) + us(self_began.ru_stime));
	int fd = open(report, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
	// One write of a whole line: runs never interleave within one.
	if (fd == -1 || write(fd, line, n) != n)
		fail("writing the report");
	close(fd);
}

} // namespace

// Where the held memory lies, for ballast-writes, which writes some of it
// after each unit's start.
extern "C" char *ballast_held_memory(unsigned long *bytes)
{
	*bytes = held_bytes;
	return held;
}
