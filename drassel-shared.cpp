// drassel-shared: clone SPAWN_COUNT children that share the parent's memory,
// each printing one line, then reap them. A process without the copy: the
// fork's cost less the address space it duplicates.

#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <cerrno>
#include <csignal>
#include <cstddef>

#include "children.h"
#include "fatal_check.h"
#include "spawn_count.h"

// A unit's stack: 64 KiB above a 4 KiB PROT_NONE guard page, one mapping a
// unit as a thread gets; the unit needs well under 1 KiB of it.
constexpr size_t guard_size = 4096;
constexpr size_t stack_size = 64 * 1024;

// The unit shares the parent's memory and its thread storage too, so it may
// touch nothing that uses them: not glibc, not errno, not a sanitizer's
// runtime, not the stack guard in the parent's thread block. It is made of
// system calls alone.
#define UNIT_CODE gnu::no_sanitize("address", "undefined"), gnu::no_stack_protector

[[UNIT_CODE, gnu::always_inline]] static inline long
raw_syscall(long number, long a = 0, long b = 0, long c = 0)
{
	long ret;
	asm volatile("syscall"
	    : "=a"(ret)
	    : "a"(number), "D"(a), "S"(b), "d"(c)
	    : "rcx", "r11", "memory");
	return ret;
}

[[UNIT_CODE, noreturn]] static int
show(void *)
{
	static const char prefix[] = "This is process ";
	char line[sizeof prefix + 24];
	char *end = line + sizeof line, *p = end;
	long pid, n, written;
	size_t k;

	pid = raw_syscall(SYS_getpid);
	*--p = '\n';
	n = pid;
	do {
		*--p = static_cast<char>('0' + n % 10);
		n /= 10;
	} while (n != 0);
	for (k = sizeof prefix - 1; k > 0; k--) {
		*--p = prefix[k - 1];
		// Kept a loop: the compiler would make it a call to memcpy.
		asm("" ::: "memory");
	}
	// One write, so that the line stands whole among the others; a line
	// not written whole is the unit's failure, counted by the parent.
	written = raw_syscall(SYS_write, 1, reinterpret_cast<long>(p), end - p);
	raw_syscall(SYS_exit, written == end - p ? 0 : 1);
	__builtin_unreachable();
}

int
main()
{
	size_t i, failed;
	char *stack;
	pid_t pid;
	int rc;

	keep_children();

	for (i = 0; i < SPAWN_COUNT; i++) {
		// Never unmapped here: the exit takes the stacks down with the
		// rest of the address space.
		stack = static_cast<char *>(mmap(nullptr, guard_size + stack_size,
		    PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
		    -1, 0));
		fatal_check(stack == MAP_FAILED, "mmap", errno);
		rc = mprotect(stack, guard_size, PROT_NONE);
		fatal_check(rc == -1, "mprotect", errno);
		// No CLONE_VFORK: the units run at once, as drassel's do.
		pid = clone(show, stack + guard_size + stack_size, CLONE_VM | SIGCHLD,
		    nullptr);
		fatal_check(pid == -1, "clone", errno);
	}

	failed = reap_children(SPAWN_COUNT);
	fatal_count(failed, SPAWN_COUNT, "children failed");
	return 0;
}
