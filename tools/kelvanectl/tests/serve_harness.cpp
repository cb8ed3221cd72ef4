/*
 * tools/kelvanectl/tests/serve_harness.cpp - a user-space store that a
 * test script drives line by line on stdin, so that `kelvanectl serve`
 * runs in one thread while the script writes entries from another:
 *
 *   run<TAB>ARG<TAB>ARG...   a kelvanectl command, then "ok STATUS"
 *   bg<TAB>ARG...            a command in a thread of its own (serve)
 *   burst<TAB>CACHE<TAB>N<TAB>PAUSE_EVERY
 *                            N entries as fast as the store takes them:
 *                            entry k is stamped 1000 s + k ms and each of
 *                            its bytes j is (k + j) & 0xff, except the first
 *                            four, k as u32 LE; after every PAUSE_EVERY
 *                            entries (0: never) a 2 ms pause; then "ok 0"
 *   stop                     asks the background command to stop, waits
 *                            for it, prints "stopped STATUS" and exits
 *
 * Output of every command goes to stdout as it comes.
 */
#include "kelvanectl.h"

#include "kelvane/client.h"
#include "kelvane/host.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

std::vector<std::string> split(const std::string &line)
{
	std::vector<std::string> words;
	size_t start = 0;
	for (;;) {
		size_t tab = line.find('\t', start);
		words.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
		if (tab == std::string::npos)
			return words;
		start = tab + 1;
	}
}

int burst(const std::string &cache, long n, long pause_every)
{
	int node = kelvane_client_open("/dev/kelvane0");
	if (node < 0)
		return 1;
	kelvane_cache_info info;
	int32_t idx = kelvane_client_find(node, cache.c_str(), &info) == 0 ? static_cast<int32_t>(info.idx) : -1;
	if (idx < 0 || !info.allocated) {
		kelvane_client_close(node);
		return 1;
	}
	std::vector<uint8_t> buf(info.entry_size);
	for (long k = 0; k < n; k++) {
		for (size_t j = 0; j < buf.size(); j++)
			buf[j] = static_cast<uint8_t>((k + static_cast<long>(j)) & 0xff);
		for (size_t j = 0; j < 4 && j < buf.size(); j++)
			buf[j] = static_cast<uint8_t>((static_cast<unsigned long>(k) >> (8 * j)) & 0xff);
		kelvane_timestamp ts = {static_cast<uint32_t>(1000 + k / 1000), static_cast<uint32_t>((k % 1000) * 1000)};
		if (kelvane_client_write(node, static_cast<uint32_t>(idx), buf.data(), ts) < 0) {
			kelvane_client_close(node);
			return 1;
		}
		if (pause_every > 0 && (k + 1) % pause_every == 0)
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	kelvane_client_close(node);
	return 0;
}

} // namespace

int main()
{
	if (kelvane_host_load(1) < 0) {
		std::cerr << "serve_harness: cannot load the store\n";
		return 1;
	}
	kelvanectl::io io = {&std::cin, &std::cout, &std::cerr, true, "kelvanectl"};
	std::thread bg;
	int bg_status = 0;
	std::string line;
	int status = 0;
	while (std::getline(std::cin, line)) {
		std::vector<std::string> w = split(line);
		if (w[0] == "stop")
			break;
		std::vector<std::string> args(w.begin() + 1, w.end());
		if (w[0] == "run") {
			int s = kelvanectl::run(args, io);
			std::cout << "ok " << s << std::endl;
		} else if (w[0] == "bg" && !bg.joinable()) {
			bg = std::thread([args, &io, &bg_status] { bg_status = kelvanectl::run(args, io); });
		} else if (w[0] == "burst" && w.size() == 4) {
			std::cout << "ok " << burst(w[1], atol(w[2].c_str()), atol(w[3].c_str())) << std::endl;
		} else {
			std::cout << "error unknown line" << std::endl;
		}
	}
	kelvanectl::request_stop();
	if (bg.joinable())
		bg.join();
	std::cout << "stopped " << bg_status << std::endl;
	kelvane_host_unload();
	return status;
}
