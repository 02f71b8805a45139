// Preloaded into drassel: the wait half way through the reaping fails as if
// there were no child left, with children still unreaped.
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <dlfcn.h>

#include "spawn_count.h"

extern "C" pid_t wait(int *status)
{
	static std::size_t calls;
	static auto real = reinterpret_cast<pid_t (*)(int *)>(
	    dlsym(RTLD_NEXT, "wait"));
	if (++calls == SPAWN_COUNT / 2 + 1) {
		errno = ECHILD;
		return -1;
	}
	return real(status);
}
