// drassel-unit: the unit that drassel-exec and drassel-spawn start, a
// program of its own as a shell would start one: one line, then exit.

#include <unistd.h>

#include <cstdio>

#include "children.h"

int
main()
{
	printf("This is process %d\n", getpid());
	// As drassel's child ends.
	unit_exit();
}
