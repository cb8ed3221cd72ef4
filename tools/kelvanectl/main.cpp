/*
 * tools/kelvanectl/main.cpp - kelvanectl's process: the standard streams,
 * and Ctrl-C (SIGINT) or SIGTERM as a request to stop waiting and finish
 * normally. The handler is installed without SA_RESTART, so a poll in
 * progress returns at once.
 */
#include "kelvanectl.h"

#include <csignal>
#include <iostream>

#include <unistd.h>

namespace {

void on_signal(int)
{
	kelvanectl::request_stop();
}

} // namespace

int main(int argc, char **argv)
{
	struct sigaction sa = {};
	sa.sa_handler = on_signal;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);

	std::ios::sync_with_stdio(false);
	std::vector<std::string> args(argv + 1, argv + argc);
	kelvanectl::io io = {&std::cin, &std::cout, &std::cerr, isatty(0) == 1};
	int status = kelvanectl::run(args, io);
	std::cout.flush();
	return status;
}
