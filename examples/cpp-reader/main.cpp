/*
 * examples/cpp-reader/main.cpp - a C++ consumer of the real nodes through
 * include/kelvane/kelvane.hpp: typed samples of a camera and an IMU cache,
 * aligned in time. It waits until both caches have reached a time, then
 * takes each one's entry nearest it.
 *
 *   c++ -std=c++17 -o cpp-reader main.cpp $(pkg-config --cflags --libs kelvane-client)
 *   ./cpp-reader cam imu 12.5
 */
#include <kelvane/kelvane.hpp>

#include <cstdio>
#include <cstdlib>

namespace {

struct frame_meta { /* what the camera's producer writes */
	uint32_t number;
	uint16_t width, height;
};

struct imu_sample {
	float ax, ay, az;
};

} // namespace

int main(int argc, char **argv)
{
	using namespace std::chrono_literals;
	if (argc < 4) {
		std::fprintf(stderr, "usage: cpp-reader CAMERA IMU SEC\n");
		return 2;
	}
	kelvane::timestamp t = std::chrono::duration_cast<kelvane::timestamp>(
	        std::chrono::duration<double>(std::atof(argv[3])));

	std::error_code ec;
	auto node = kelvane::node::open_channel(0, ec);
	if (ec) {
		std::fprintf(stderr, "cpp-reader: /dev/kelvane0: %s\n", ec.message().c_str());
		return 1;
	}
	auto cam = kelvane::node_subscription<frame_meta>::subscribe(node, argv[1], KELVANE_CLIENT_NOTIFY, ec);
	if (ec) {
		std::fprintf(stderr, "cpp-reader: %s: %s\n", argv[1], ec.message().c_str());
		return 1;
	}
	auto imu = kelvane::node_subscription<imu_sample>::subscribe(node, argv[2], KELVANE_CLIENT_NOTIFY, ec);
	if (ec) {
		std::fprintf(stderr, "cpp-reader: %s: %s\n", argv[2], ec.message().c_str());
		return 1;
	}
	if ((ec = kelvane::wait_until(t, 10s, cam, imu))) {
		std::fprintf(stderr, "cpp-reader: waiting for both caches: %s\n", ec.message().c_str());
		return 1;
	}
	auto [frame, accel] = kelvane::closest_all(t, cam, imu);
	if (!frame || !accel) {
		std::fprintf(stderr, "cpp-reader: nothing near that time\n");
		return 1;
	}
	std::printf("frame %u (%ux%u) at %+lld us, accel %.2f %.2f %.2f at %+lld us\n", frame->value.number,
	            frame->value.width, frame->value.height, (long long)(frame->time - t).count(),
	            accel->value.ax, accel->value.ay, accel->value.az, (long long)(accel->time - t).count());
	return 0;
}
