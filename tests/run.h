// Runs a program as a real subprocess and collects what it did.
#ifndef TESTS_RUN_H
#define TESTS_RUN_H

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

// broken: a pipe whose reader has gone before the program starts;
// closed_with_stdin: stdout closed and stdin too, as after <&- >&-.
enum class Sink { pipe, file, closed, closed_with_stdin, full, broken };

struct Launch {
	Launch(std::vector<std::string> argv_ = {}, Sink out_ = Sink::pipe)
	    : argv(std::move(argv_)), out(out_)
	{
	}

	std::vector<std::string> argv;
	Sink out = Sink::pipe;
	std::vector<std::pair<int, rlim_t>> limits;
	std::vector<std::string> env; // added to the environment, NAME=VALUE
	// A user of its own to drop to first (needs root), 0 for none: each
	// test its own, as tests in parallel share a user's process count.
	uid_t as_user = 0;
	bool err_to_out = false;      // stderr into stdout's pipe, as 2>&1
	bool ignore_sigchld = false;  // start with SIGCHLD ignored, as trap '' CHLD
	// Above -1: the program inherits a child that has already ended with
	// this status, unreaped, as when a shell forked before exec.
	int inherited_exit = -1;
};

struct Outcome {
	pid_t pid = -1;
	int status = -1;   // as waitpid gives it
	std::string out;   // stdout, when it went to a pipe or a file
	std::string err;   // stderr, unless it went to stdout
	int err_writes = 0; // how many writes stderr took
	int orphans = 0;   // descendants left behind and reaped here
};

// stderr is a SOCK_SEQPACKET socket, so every write arrives as one packet.
// The caller becomes a child subreaper: whatever the program leaves running
// is waited for here and counted, and outlives no test.
Outcome run(const Launch &launch);

std::vector<std::string> lines_of(const std::string &text);

// The number of the one line of a source file that holds the needle.
unsigned line_of(const std::string &path, const std::string &needle);

// A fresh folder that every user can reach.
std::string reachable_folder();

// A copy of a file in that folder, by the same name; returns its path.
std::string copy_into(const std::string &folder, const std::string &path,
    mode_t mode = 0755);

#endif
