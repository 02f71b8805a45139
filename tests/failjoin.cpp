// Preloaded into velmit: every join fails as if the thread were unknown.
#include <pthread.h>

#include <cerrno>

extern "C" int pthread_join(pthread_t, void **)
{
	return ESRCH;
}
