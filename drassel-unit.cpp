// drassel-unit: the unit that drassel-exec and drassel-spawn start, a
// program of its own as a shell would start one: one line, then exit.

#include <unistd.h>

#include <cstdio>

int
main()
{
	printf("This is process %d\n", getpid());
	// As drassel's child: the exit status is the only report, a thousand
	// lines on stderr would drown the parent's.
	return fflush(stdout) == EOF || ferror(stdout) ? 1 : 0;
}
