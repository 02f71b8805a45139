// Preloaded into drassel-forkserver, whose server alone calls fork: the
// first fork goes through, every later one waits until the process is
// killed, so that a test acts on a server with one unit made and the rest
// still to make, at any unit count.
#include <sys/types.h>
#include <unistd.h>

#include <dlfcn.h>

extern "C" pid_t fork()
{
	static int calls;
	static auto real = reinterpret_cast<pid_t (*)()>(dlsym(RTLD_NEXT, "fork"));
	if (++calls > 1)
		for (;;)
			pause();
	return real();
}
