/*
 * tools/kelvanectl/main_host.cpp - kelvanectl-host: kelvanectl on the
 * user-space edition. The store lives in this process, so one run loads
 * it (KELVANE_HOST_CHANNELS channels, default 1), runs one or more
 * commands separated by a ';' word on the same store, and unloads it:
 *
 *   kelvanectl-host create temp 16 64 \; write temp --text hi \; ls
 *
 * Stops at the first command that fails and exits with its status. With
 * KELVANECTL_HOST_ECHO=1 each command is shown ("$ kelvanectl ...") before
 * its output.
 */
#include "kelvanectl.h"

#include "kelvane/host.h"

#include <cstdlib>
#include <cstring>
#include <iostream>

#include <unistd.h>

int main(int argc, char **argv)
{
	const char *env = getenv("KELVANE_HOST_CHANNELS");
	int channels = env && *env ? atoi(env) : 1;
	int r = kelvane_host_load(channels);
	if (r < 0) {
		std::cerr << "kelvanectl-host: loading the store with " << channels
		          << " channels failed: " << strerror(-r) << "\n";
		return 1;
	}
	kelvanectl::io io = {&std::cin, &std::cout, &std::cerr, isatty(0) == 1, "kelvanectl-host",
	                     "kelvanectl-host runs the same commands on the user-space edition: the\n"
	                     "store lives in this process (KELVANE_HOST_CHANNELS channels, default 1)\n"
	                     "and lasts for one run, so give several commands separated by a ';' word:\n"
	                     "  kelvanectl-host create temp 16 64 \\; write temp --text hi \\; ls\n"
	                     "It stops at the first command that fails, with its exit status;\n"
	                     "KELVANECTL_HOST_ECHO=1 shows each command before its output.\n"};
	const char *echo = getenv("KELVANECTL_HOST_ECHO");
	bool show = echo && strcmp(echo, "1") == 0;
	int status = 0;
	std::vector<std::string> args;
	for (int i = 1; i <= argc; i++) {
		if (i < argc && strcmp(argv[i], ";") != 0) {
			args.push_back(argv[i]);
			continue;
		}
		if (show) {
			std::cout << "$ kelvanectl-host";
			for (const std::string &a : args)
				std::cout << " " << a;
			std::cout << std::endl;
		}
		status = kelvanectl::run(args, io);
		args.clear();
		if (status)
			break;
	}
	std::cout.flush();
	kelvane_host_unload();
	return status;
}
