// Preloaded into drassel: the 500th wait fails as if there were no child
// left, with children still unreaped.
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <dlfcn.h>

extern "C" pid_t wait(int *status)
{
	static int calls;
	static auto real = reinterpret_cast<pid_t (*)(int *)>(
	    dlsym(RTLD_NEXT, "wait"));
	if (++calls == 500) {
		errno = ECHILD;
		return -1;
	}
	return real(status);
}
