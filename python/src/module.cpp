/*
 * python/src/module.cpp - the kelvane Python package's compiled part: the
 * calls of libkelvane-client as Python objects, payloads decoded by
 * kelvanectl's field lists into numpy structured arrays.
 *
 * Built twice from this one file, one module per transport:
 *   kelvane._node  over libkelvane-client (the real /dev/kelvaneN nodes)
 *   kelvane._host  over libkelvane-client-host (the user-space edition's
 *                  in-process nodes; KELVANE_PY_HOST set)
 * Errors come back as the OSError subclasses of kelvane/_errors.py with the
 * library's errno. Reads and window reads never loop in Python: a window
 * is one read of the chunk and one pass in C++ into the array.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "fields.h"
#include "kelvane/client.h"

#if KELVANE_PY_HOST
#include "kelvane/host.h"
#include <sys/eventfd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace py = pybind11;

namespace {

// Asks the Python function error in kelvane._errors to build the exception for a positive errno
// value, then raises that object under its own type. Throwing error_already_set unwinds the C++
// frames, so destructors run before pybind11 hands the exception to Python. It touches Python
// objects throughout, so the caller must hold the GIL; the waits below therefore check their
// result after they have taken it back.
[[noreturn]] void raise_errno(int err, const std::string &what)
{
	py::object make = py::module_::import("kelvane._errors").attr("error");
	py::object exc = make(err, what);
	PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
	throw py::error_already_set();
}

/* The library's result r: returned when >= 0, raised otherwise. */
int64_t check(int64_t r, const std::string &what)
{
	// The library reports failure as a negated errno, so -2 becomes raise_errno(2, ...), which is
	// ENOENT on Linux. Callers that treat one error as an ordinary outcome, such as -EAGAIN or
	// -ENOENT, must test for it before they come here.
	if (r < 0)
		raise_errno(static_cast<int>(-r), what);
	return r;
}

/* A cache name as the library takes it: not empty, no NUL, at most
 * KELVANE_CLIENT_NAME_MAX bytes (longer names are refused, not cut). */
void check_name(const std::string &name)
{
	if (name.empty())
		raise_errno(EINVAL, "a cache name must not be empty");
	// The library is given c_str(), where an embedded NUL would end the name early: "ab\0cd" would
	// silently address the cache "ab".
	if (name.find('\0') != std::string::npos)
		raise_errno(EINVAL, "a cache name must not contain NUL");
	if (name.size() > KELVANE_CLIENT_NAME_MAX)
		raise_errno(ENAMETOOLONG, "cache name '" + name + "' is longer than " +
		                              std::to_string(KELVANE_CLIENT_NAME_MAX) + " bytes");
}

/* None (0.0: now for a write, the latest entry for MODE_CLOSEST), seconds
 * as a number, or a (sec, usec) pair. */
kelvane_timestamp to_stamp(const py::object &at)
{
	kelvane_timestamp ts{0, 0};
	// The zero stamp passes through as it is: a tuple (0, 0), the number 0.0 and None all give the
	// same value to the library.
	if (at.is_none())
		return ts;
	if (py::isinstance<py::tuple>(at)) {
		py::tuple t = at.cast<py::tuple>();
		if (t.size() != 2)
			raise_errno(EINVAL, "a timestamp pair is (sec, usec)");
		// Both parts are read as signed 64-bit numbers so that negative and too large values reach
		// the range check below instead of wrapping in the 32-bit fields.
		long long sec = t[0].cast<long long>(), usec = t[1].cast<long long>();
		if (sec < 0 || sec > UINT32_MAX || usec < 0 || usec > 999999)
			raise_errno(EINVAL, "timestamp (" + std::to_string(sec) + ", " + std::to_string(usec) +
			                        ") is out of range (sec 0..2^32-1, usec 0..999999)");
		ts.sec = static_cast<uint32_t>(sec);
		ts.usec = static_cast<uint32_t>(usec);
		return ts;
	}
	double t = at.cast<double>();
	// Written as a negated comparison so that NaN, which compares false with everything, is
	// refused along with negative numbers. The upper bound also keeps the conversion to an integer
	// below in range.
	if (!(t >= 0) || t >= 4294967296.0)
		raise_errno(EINVAL, "timestamp " + py::repr(at).cast<std::string>() +
		                        " is out of range (0 to 2^32 seconds)");
	double sec = std::floor(t);
	long long usec = std::llround((t - sec) * 1e6);
	long long s = static_cast<long long>(sec);
	// Rounding can carry into the next second. For 1.9999999 the fraction gives 999999.9, which
	// rounds to 1000000, so the result is second 2 and microsecond 0. Without the carry the stamp
	// would hold a microsecond count outside 0..999999.
	if (usec >= 1000000) {
		s++;
		usec -= 1000000;
	}
	// The carry can pass the range check made above: 4294967295.9999995 is below 2^32, but its
	// microseconds round up to a whole second and s becomes 2^32, which would wrap to 0 in the
	// 32-bit field.
	if (s > UINT32_MAX)
		raise_errno(EINVAL, "timestamp " + py::repr(at).cast<std::string>() + " is out of range");
	ts.sec = static_cast<uint32_t>(s);
	ts.usec = static_cast<uint32_t>(usec);
	return ts;
}

// A one-dimensional array of n rows whose memory is not cleared. Callers fill the time column and
// the payload of each row they return, so no row may be handed out before both are written.
py::array empty_array(const py::dtype &dt, size_t n)
{
	return py::array(dt, std::vector<py::ssize_t>{static_cast<py::ssize_t>(n)});
}

// A float64 just below 2^32 still resolves about half a microsecond, so to_stamp's rounding brings
// back the same microsecond. That lets samples that were read be written again with their stamps
// unchanged.
inline double stamp_seconds(kelvane_timestamp t)
{
	return t.sec + t.usec * 1e-6;
}

// Turns a timeout in seconds into whole milliseconds, with -1 for no limit. Negative numbers and
// NaN are refused, so a caller cannot reach the "no limit" value by accident.
int timeout_ms(const py::object &timeout)
{
	if (timeout.is_none())
		return -1;
	double s = timeout.cast<double>();
	if (!(s >= 0))
		raise_errno(EINVAL, "timeout must be None or >= 0 seconds");
	// Rounded up, so that a short but non-zero timeout still waits: 0.0001 s becomes 1 ms, where
	// truncation would give 0 and turn the wait into a mere look. Values beyond the range of int
	// are held at its maximum, roughly 24.8 days.
	double ms = std::ceil(s * 1000.0);
	return ms > 2147483647.0 ? 2147483647 : static_cast<int>(ms);
}

/* Rows of a window: each entry's time in seconds, then its payload. The
 * common small sizes get a copy of constant size, which the compiler turns
 * into a few moves instead of a call per entry. */
template <size_t ES>
void interleave_fixed(uint8_t *o, const kelvane_timestamp *ts, const uint8_t *p, size_t n)
{
	// A row is 8 + ES bytes without alignment padding. With ES = 4, row 1 starts at byte 12 and
	// its time is not 8-byte aligned, which is why the double is copied with memcpy and not stored
	// through a pointer.
	for (size_t k = 0; k < n; k++, o += 8 + ES, p += ES) {
		double t = stamp_seconds(ts[k]);
		std::memcpy(o, &t, 8);
		std::memcpy(o + 8, p, ES);
	}
}

// The sizes listed are a matter of speed alone; any other entry size falls through to the general
// loop, which lays out the same rows. The output must have room for n * (8 + es) bytes.
void interleave(uint8_t *o, const kelvane_timestamp *ts, const uint8_t *p, size_t n, size_t es)
{
	switch (es) {
	case 1: return interleave_fixed<1>(o, ts, p, n);
	case 2: return interleave_fixed<2>(o, ts, p, n);
	case 4: return interleave_fixed<4>(o, ts, p, n);
	case 8: return interleave_fixed<8>(o, ts, p, n);
	case 12: return interleave_fixed<12>(o, ts, p, n);
	case 16: return interleave_fixed<16>(o, ts, p, n);
	case 24: return interleave_fixed<24>(o, ts, p, n);
	case 32: return interleave_fixed<32>(o, ts, p, n);
	case 48: return interleave_fixed<48>(o, ts, p, n);
	case 64: return interleave_fixed<64>(o, ts, p, n);
	}
	for (size_t k = 0; k < n; k++, o += 8 + es, p += es) {
		double t = stamp_seconds(ts[k]);
		std::memcpy(o, &t, 8);
		std::memcpy(o + 8, p, es);
	}
}

/* Runs call(slice_ms) in slices of at most 200 ms without the GIL until it
 * gives something other than `timed_out` (or -EINTR) or `ms` ran out
 * (< 0: never), looking at Python's signals in between, so that Ctrl-C
 * stops a long wait on either edition. */
template <typename F>
int sliced_wait(int ms, int timed_out, F call)
{
	// The steady clock keeps the limit right when the system time is changed during the wait.
	auto start = std::chrono::steady_clock::now();
	for (;;) {
		int slice = 200;
		if (ms >= 0) {
			auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
			                                                                   start)
			                 .count();
			// The last slice is cut to what is left: a wait of 450 ms runs slices of about 200,
			// 200 and 50 ms. With ms = 0 the slice is 0, so call still runs once and an event that
			// is already there is reported.
			long long left = ms - spent;
			slice = left < 0 ? 0 : left < slice ? static_cast<int>(left) : slice;
		}
		int r;
		{
			// Other Python threads run while call blocks, so call must not touch Python objects.
			// The GIL is back at the end of this block, before the signal check that needs it.
			py::gil_scoped_release nogil;
			r = call(slice);
		}
		if (r != timed_out && r != -EINTR)
			return r;
		// Runs the pending Python signal handlers. When one raises, as the default handler for
		// Ctrl-C does, the exception is already set and only has to be passed on.
		if (PyErr_CheckSignals() != 0)
			throw py::error_already_set();
		// A slice of 0 means that the time had run out before the call, and that last look found
		// nothing. An interrupted last call ends here too and counts as a timeout, not as an
		// error.
		if (ms >= 0 && slice == 0)
			return timed_out;
		if (ms >= 0 && std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(ms))
			return timed_out;
	}
}

/* ---- field lists as numpy dtypes ------------------------------------------ */

py::object numpy_dtype(const py::object &layout)
{
	static py::object dtype = py::module_::import("numpy").attr("dtype");
	return dtype(layout);
}

std::string scalar_format(const kelvanectl::field &f)
{
	using kelvanectl::field_type;
	// Multi-byte numbers carry their byte order in the format, so numpy converts big-endian fields
	// on access and the payload bytes can be copied unchanged. The one-byte types need no order.
	const char *order = f.big_endian ? ">" : "<";
	switch (f.type) {
	case field_type::u8: return "u1";
	case field_type::i8: return "i1";
	case field_type::u16: return std::string(order) + "u2";
	case field_type::i16: return std::string(order) + "i2";
	case field_type::u32: return std::string(order) + "u4";
	case field_type::i32: return std::string(order) + "i4";
	case field_type::u64: return std::string(order) + "u8";
	case field_type::i64: return std::string(order) + "i8";
	case field_type::f32: return std::string(order) + "f4";
	case field_type::f64: return std::string(order) + "f8";
	case field_type::chr: return "S1";
	case field_type::pad: return "V1";
	}
	return "V1";
}

/* The layout's fields as numpy names/formats/offsets, shifted by `base`
 * bytes, appended to the lists. char[N] is one bytes field of N. */
void add_fields(const kelvanectl::layout &l, size_t base, py::list &names, py::list &formats,
                py::list &offsets)
{
	// Padding gets no column. Since each field is given with its explicit offset, the gap simply
	// stays unnamed and the fields behind it keep their places.
	for (const kelvanectl::field &f : l.fields) {
		if (f.type == kelvanectl::field_type::pad)
			continue;
		py::object fmt;
		// A char array must be tested before the general array case, which would make it N
		// separate one-byte strings. Other arrays become a subarray format: a little-endian u16[3]
		// at offset 4 gives ("<u2", (3,)), placed at byte 12 when base is 8.
		if (f.type == kelvanectl::field_type::chr && f.is_array)
			fmt = numpy_dtype(py::str("S" + std::to_string(f.count)));
		else if (f.is_array)
			fmt = numpy_dtype(py::make_tuple(scalar_format(f), py::make_tuple(f.count)));
		else
			fmt = numpy_dtype(py::str(scalar_format(f)));
		names.append(f.name);
		formats.append(fmt);
		offsets.append(base + f.offset);
	}
}

// The item size is given explicitly because numpy would otherwise end the record after its last
// named field. With trailing padding in the entry the row stride would then be too short for the
// copied payload.
py::object struct_dtype(py::list names, py::list formats, py::list offsets, size_t itemsize)
{
	py::dict layout;
	layout["names"] = names;
	layout["formats"] = formats;
	layout["offsets"] = offsets;
	layout["itemsize"] = itemsize;
	return numpy_dtype(layout);
}

kelvanectl::layout parse_layout(const std::string &text)
{
	kelvanectl::layout l;
	std::string error;
	if (!kelvanectl::parse_fields(text, &l, &error)) {
		// The parser's messages may start with the name of a command-line option, which means
		// nothing to a Python caller, so that prefix is cut off. The sizeof counts the terminating
		// NUL, hence the - 1.
		static const char prefix[] = "--format: ";
		if (error.compare(0, sizeof prefix - 1, prefix) == 0)
			error.erase(0, sizeof prefix - 1);
		raise_errno(EINVAL, "field list: " + error);
	}
	// Refused here and not in sample_dtype, so that a field list is accepted or rejected the same
	// way whether or not its samples are ever built. Two columns of the same name could not share
	// one numpy dtype.
	for (const kelvanectl::field &f : l.fields)
		if (f.name == "timestamp")
			raise_errno(EINVAL, "field list: 'timestamp' is the samples' own column; name the field otherwise");
	return l;
}

/* The payload alone: the field list's dtype, or raw bytes. */
py::object payload_dtype(const kelvanectl::layout *l, size_t entry_size)
{
	// A null layout means that there is no field list; the entry is then one opaque value of
	// entry_size bytes.
	py::list names, formats, offsets;
	if (!l)
		return numpy_dtype(py::str("V" + std::to_string(entry_size)));
	add_fields(*l, 0, names, formats, offsets);
	return struct_dtype(names, formats, offsets, entry_size);
}

/* A sample: the entry's time in seconds (float64) and then the payload's
 * fields (or `data`, its bytes, without a field list). */
py::object sample_dtype(const kelvanectl::layout *l, size_t entry_size)
{
	// For a 4-byte entry holding one u32 field, the time lies at offset 0, the field at 8 and the
	// row takes 12 bytes. Reads, window reads and writes of samples rely on the payload starting
	// at byte 8, so that offset must change in all of them together.
	py::list names, formats, offsets;
	names.append("timestamp");
	formats.append(numpy_dtype(py::str("<f8")));
	offsets.append(0);
	if (l) {
		add_fields(*l, 8, names, formats, offsets);
	} else {
		names.append("data");
		formats.append(numpy_dtype(py::str("V" + std::to_string(entry_size))));
		offsets.append(8);
	}
	return struct_dtype(names, formats, offsets, 8 + entry_size);
}

/* ---- nodes ------------------------------------------------------------------ */

struct CacheInfo {
	// A snapshot with its own copy of the name: it does not follow later changes of the cache, and
	// stays usable after the node is closed.
	uint32_t idx = 0;
	std::string name;
	bool allocated = false;
	uint32_t entry_size = 0, max_entries = 0, nbr_entries = 0;
	int32_t nbr_subscribers = 0;

	explicit CacheInfo(const kelvane_cache_info &c)
	    : idx(c.idx), name(c.name), allocated(c.allocated != 0), entry_size(c.entry_size),
	      max_entries(c.max_entries), nbr_entries(c.nbr_entries), nbr_subscribers(c.nbr_subscribers)
	{
	}
	std::string repr() const
	{
		std::string s = "CacheInfo(idx=" + std::to_string(idx) + ", name='" + name + "', allocated=" +
		                (allocated ? "True" : "False");
		if (allocated)
			s += ", entry_size=" + std::to_string(entry_size) + ", max_entries=" + std::to_string(max_entries) +
			     ", nbr_entries=" + std::to_string(nbr_entries);
		return s + ", nbr_subscribers=" + std::to_string(nbr_subscribers) + ")";
	}
};

struct Node {
	// -1 means closed. A cache object shares ownership of its node, so the node can outlive the
	// last Python reference to it, and an explicit close leaves such objects with a node whose
	// node() raises EBADF.
	int fd = -1;
	std::string path;
#if KELVANE_PY_HOST
	/* fileno(): an eventfd that a helper thread signals whenever a poll
	 * of the in-process node reports POLLIN (which clears it, as on the
	 * real node). Reads and waits on the node take the signal back. */
	int efd = -1;
	// Started by the first fileno() and joined by stop_watcher(). It takes no part in the Python
	// interpreter, so joining it cannot wait for the GIL.
	std::thread watcher;
	std::atomic<bool> stopping{false};
#endif

	explicit Node(const std::string &p) : path(p)
	{
		fd = static_cast<int>(check(kelvane_client_open(p.c_str()), "cannot open " + p));
	}
	// The watcher polls fd, so it has to be gone before fd is closed. The result of the close is
	// dropped, since a destructor must not raise.
	~Node()
	{
		if (fd >= 0) {
			stop_watcher();
			kelvane_client_close(fd);
		}
	}
	// The gate for calls that need an open node: it returns the descriptor or raises EBADF, so
	// that -1 does not reach the library.
	int node() const
	{
		if (fd < 0)
			raise_errno(EBADF, path + " is closed");
		return fd;
	}
	void stop_watcher()
	{
#if KELVANE_PY_HOST
		if (watcher.joinable()) {
			// The watcher looks at this flag between polls of at most 100 ms, so the join takes
			// about that long at worst. The event descriptor is closed only after the join,
			// because the thread may still write to it until then.
			stopping = true;
			watcher.join();
		}
		if (efd >= 0)
			::close(efd);
		efd = -1;
#endif
	}
	void close()
	{
		// A second close does nothing, so closing by hand and again on leaving a with block is
		// harmless.
		if (fd < 0)
			return;
		{
			// Joining the watcher can take about 100 ms, and other Python threads should not stand
			// still meanwhile. The GIL is taken back before check(), which may raise.
			py::gil_scoped_release nogil;
			stop_watcher();
		}
		int r = kelvane_client_close(fd);
		// Marked closed before the result is looked at: after a failed close the destructor must
		// not close the same number again, which may by then belong to another open.
		fd = -1;
		check(r, "cannot close " + path);
	}
	/* Takes back what the helper thread signalled (user-space edition). */
	void drain()
	{
#if KELVANE_PY_HOST
		if (efd >= 0) {
			uint64_t n;
			// Reading an eventfd returns its counter and sets it to 0, so one read takes back
			// however many signals have gathered. The descriptor is non-blocking; with nothing
			// signalled the read fails at once, and that result is of no interest.
			ssize_t r = ::read(efd, &n, sizeof n);
			(void)r;
		}
#endif
	}
	int fileno()
	{
		int n = node();
#if KELVANE_PY_HOST
		if (efd < 0) {
			// Made on first use, then kept: later calls return the same descriptor, and a node
			// whose fileno() is not called runs no helper thread. Non-blocking mode is needed by
			// drain(), which reads without knowing whether a signal is there.
			efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
			if (efd < 0)
				raise_errno(errno, "eventfd for " + path);
			stopping = false;
			int e = efd;
			// The descriptors are captured by value, so the thread does not read members that
			// other threads change. It shares only the atomic flag, through this, which stays
			// valid because the node joins the thread before it is destroyed.
			watcher = std::thread([this, n, e] {
				while (!stopping) {
					// The limit of 100 ms is there so that the flag is looked at even when nothing
					// is written. An error from the poll ends the thread; it stays joinable, so
					// stop_watcher() still collects it.
					int r = kelvane_host_poll(n, POLLIN, 100);
					if (r < 0)
						return;
					if (r & POLLIN) {
						uint64_t one = 1;
						ssize_t w = ::write(e, &one, sizeof one);
						(void)w;
					}
				}
			});
		}
		return efd;
#else
		return n;
#endif
	}
	bool wait(const py::object &timeout)
	{
		int n = node(), ms = timeout_ms(timeout);
		int r;
#if KELVANE_PY_HOST
		// Once the watcher runs, its polls consume the node's readiness, so waiting on the node
		// itself could miss it. The wait moves to the eventfd, where the signal stays until it is
		// drained.
		if (efd >= 0) {
			int e = efd;
			r = sliced_wait(ms, 0, [e](int slice) {
				struct pollfd p = {e, POLLIN, 0};
				int k = ::poll(&p, 1, slice);
				// Negated like the library's own results, so that sliced_wait recognises an
				// interrupted poll as -EINTR and goes on, while other errors reach check().
				return k < 0 ? -errno : k;
			});
			check(r, "wait on " + path);
			// Takes the signal back after a successful wait, so that the next wait answers to new
			// writes and not to this one again.
			drain();
			return r > 0;
		}
#endif
		r = sliced_wait(ms, 0, [n](int slice) { return kelvane_client_wait(n, slice); });
		check(r, "wait on " + path);
		return r > 0;
	}
};

using NodePtr = std::shared_ptr<Node>;

/* A cache known by index through one node: its geometry once it has a ring
 * and its dtypes, built from the field list (if any) once, when the entry
 * size is known. */
struct Cache {
	// Shared ownership: a cache or subscription keeps its node alive, and with it the descriptor
	// its destructor may still need.
	NodePtr node;
	uint32_t idx = 0;
	std::string name;
	bool has_fields = false;
	kelvanectl::layout fields;
	// entry_size doubles as the sign that the geometry and both dtypes are known.
	uint32_t entry_size = 0, max_entries = 0; /* 0 until allocated */
	py::object payload, sample;               /* dtypes, None until known */

	Cache(NodePtr n, uint32_t i, std::string nm, const py::object &field_list)
	    : node(std::move(n)), idx(i), name(std::move(nm)), payload(py::none()), sample(py::none())
	{
		// Parsed on construction, so a malformed list raises before create or subscribe has asked
		// the library for anything.
		if (!field_list.is_none()) {
			fields = parse_layout(field_list.cast<std::string>());
			has_fields = true;
		}
	}
	virtual ~Cache() = default;

	const kelvanectl::layout *layout() const
	{
		return has_fields ? &fields : nullptr;
	}
	/* Whether the geometry agrees with the field list; raises if not. */
	void check_fields(uint32_t size) const
	{
		if (has_fields && fields.size != size)
			raise_errno(EINVAL, "the field list covers " + std::to_string(fields.size) + " bytes, cache '" +
			                        name + "' has " + std::to_string(size) + "-byte entries");
	}
	/* true once the cache has a ring (and the dtypes are built). */
	bool geometry()
	{
		// Asked from the library until the cache has a ring and answered from the stored values
		// after that. Methods that size a buffer by entry_size must call this first, since the
		// size is 0 before.
		if (entry_size)
			return true;
		kelvane_cache_info c;
		check(kelvane_client_info(node->node(), idx, &c), "info of cache '" + name + "'");
		if (!c.allocated || c.entry_size == 0)
			return false;
		check_fields(c.entry_size);
		payload = payload_dtype(layout(), c.entry_size);
		sample = sample_dtype(layout(), c.entry_size);
		max_entries = c.max_entries;
		// Stored last on purpose. If the field list does not match or building a dtype raises,
		// entry_size is still 0 and the next call starts over, instead of taking half-built
		// members for finished ones.
		entry_size = c.entry_size;
		return true;
	}
	py::object get_payload()
	{
		// Before there is a ring the field list alone fixes the layout, so its dtype can be given
		// already. It is not stored, and the size is compared with the real one when the ring
		// appears. Without a list the result is None.
		if (!geometry() && has_fields)
			return payload_dtype(layout(), fields.size);
		return payload;
	}
	py::object get_sample()
	{
		if (!geometry() && has_fields)
			return sample_dtype(layout(), fields.size);
		return sample;
	}
	CacheInfo info()
	{
		kelvane_cache_info c;
		check(kelvane_client_info(node->node(), idx, &c), "info of cache '" + name + "'");
		return CacheInfo(c);
	}

	int32_t write_one(const void *data, kelvane_timestamp ts)
	{
		return static_cast<int32_t>(
		    check(kelvane_client_write(node->node(), idx, data, ts), "write to cache '" + name + "'"));
	}
	/* bytes-like (exactly one entry), a numpy record, or an array of
	 * records (one entry per row, written in order); an array of samples
	 * (this cache's sample dtype) writes each row at its own timestamp. */
	int32_t write(const py::object &data, const py::object &at)
	{
		int n = node->node();
		if (!geometry())
			raise_errno(EAGAIN, "cache '" + name + "' has no ring yet");
		// Converted once, so all rows of an array of records share the given time. With None each
		// row is sent with the zero stamp.
		kelvane_timestamp ts = to_stamp(at);
		py::object np = py::module_::import("numpy");
		if (py::isinstance<py::array>(data) || py::isinstance(data, np.attr("generic"))) {
			// Gives one block in row order, copying when the input is strided, so rows can be
			// addressed as p + i * item. A single record becomes an array of one row.
			py::array a = np.attr("ascontiguousarray")(data);
			// Such records hold pointers into this interpreter, which would be written as if they
			// were data.
			if (a.dtype().attr("hasobject").cast<bool>())
				raise_errno(EINVAL, "records holding Python objects cannot be written as entries");
			size_t item = static_cast<size_t>(a.itemsize());
			const char *p = static_cast<const char *>(a.data());
			size_t rows = static_cast<size_t>(a.size());
			// Size and dtype must both agree before the first 8 bytes of a row are taken as its
			// time. With 4-byte entries a sample is 12 bytes, but another 12-byte record does not
			// pass as one and is refused by the size check below.
			if (item == 8u + entry_size && !sample.is_none() && a.dtype().equal(sample.cast<py::dtype>())) {
				if (!at.is_none())
					raise_errno(EINVAL, "samples carry their own timestamps: give no 'at'");
				int32_t r = 0;
				// Rows are written one by one, so when one fails the rows before it stay written.
				// The subscriber count returned is that of the last write; an array without rows
				// gives 0.
				for (size_t i = 0; i < rows; i++) {
					double t;
					std::memcpy(&t, p + i * item, 8);
					r = write_one(p + i * item + 8, to_stamp(py::float_(t)));
				}
				return r;
			}
			// The size of one element counts, not that of the whole array: twelve uint8 values
			// have an item size of 1 and are refused for a cache with 12-byte entries, while their
			// bytes object is accepted.
			if (item != entry_size)
				raise_errno(EINVAL, "records of " + std::to_string(item) + " bytes for cache '" + name +
				                        "' of " + std::to_string(entry_size) + "-byte entries");
			if (rows == 0)
				raise_errno(EINVAL, "nothing to write");
			int32_t r = 0;
			for (size_t i = 0; i < rows; i++)
				r = write_one(p + i * item, ts);
			return r;
		}
		Py_buffer view;
		if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0)
			throw py::error_already_set(); /* TypeError: not bytes-like; BufferError: not contiguous */
		size_t size = static_cast<size_t>(view.len);
		if (size != entry_size) {
			// Released before raising, because raise_errno leaves by an exception and the
			// exporter, for instance a bytearray, would stay locked against resizing.
			PyBuffer_Release(&view);
			raise_errno(EINVAL, std::to_string(size) + " bytes for cache '" + name + "' of " +
			                        std::to_string(entry_size) + "-byte entries");
		}
		// Calls the library directly and not through write_one, which could throw while the buffer
		// is still held. The result is checked after the release.
		int32_t r = kelvane_client_write(n, idx, view.buf, ts);
		PyBuffer_Release(&view);
		return static_cast<int32_t>(check(r, "write to cache '" + name + "'"));
	}
	void set_notify(bool on)
	{
		check(kelvane_client_set_notify(node->node(), idx, on ? 1 : 0), "set_notify on cache '" + name + "'");
	}
	std::string repr() const
	{
		return "Cache(idx=" + std::to_string(idx) + ", name='" + name + "')";
	}
};

struct Subscription : Cache {
	// Tells whether there is a subscription left to end. subscribe() sets it to false until the
	// library has accepted, so an object dropped earlier does not unsubscribe from index 0.
	bool active = true;
	// Set from the last read or window read that returned entries; a read that finds nothing
	// leaves it as it was.
	bool newer = false;
	int32_t last_before = 0;
	std::vector<kelvane_timestamp> stamps; /* scratch of window reads */
	std::vector<uint8_t> buf;

	using Cache::Cache;
	~Subscription() override
	{
		// With the node closed there is no descriptor to unsubscribe through. The node member is
		// still valid here, since the base class is destroyed after this body.
		if (active && node->fd >= 0)
			kelvane_client_unsubscribe(node->fd, idx);
	}
	int fd()
	{
		int n = node->node();
		if (!active)
			raise_errno(EINVAL, "not subscribed to cache '" + name + "' any more");
		return n;
	}
	void unsubscribe()
	{
		// Ending a subscription twice, or after its node was closed, just marks it inactive and
		// raises nothing.
		if (!active || node->fd < 0) {
			active = false;
			return;
		}
		int32_t r = kelvane_client_unsubscribe(node->fd, idx);
		// Cleared before the check, so that a failure is reported once and the destructor does not
		// try again.
		active = false;
		check(r, "unsubscribe from cache '" + name + "'");
	}

	/* One entry as a sample record, or None when there is nothing to read
	 * (-EAGAIN: empty, caught up, or no ring yet). */
	py::object read(int mode, const py::object &at)
	{
		int n = fd();
		// Drained before the read, not after it: a signal that arrives from here on stays in
		// place. At worst the caller wakes once for an entry it has already read, but it does not
		// sleep through one it has not seen.
		node->drain();
		if (!geometry())
			return py::none();
		// Carries a time in both directions: the requested time goes in, and the stamp of the
		// entry that was read comes out.
		kelvane_timestamp ts = to_stamp(at);
		py::array out = empty_array(sample.cast<py::dtype>(), 1);
		uint8_t *row = static_cast<uint8_t *>(out.mutable_data());
		// The payload goes straight into the new row behind the 8 bytes kept for the time, without
		// a buffer in between. The time follows below, once the library has filled in ts.
		int32_t r = kelvane_client_read(n, idx, mode, &ts, row + 8);
		if (r == -EAGAIN)
			return py::none();
		check(r, "read from cache '" + name + "'");
		newer = r == 1;
		double t = stamp_seconds(ts);
		std::memcpy(row, &t, 8);
		// Indexing the one-row array gives a numpy record that refers to its memory, so the row
		// lives as long as the record does.
		return out[py::int_(0)];
	}

	/* Up to `before` entries before the anchor and `after` from it on, as
	 * one array of samples in time order. */
	py::array window(int mode, long long before, long long after, const py::object &at)
	{
		int n = fd();
		node->drain();
		if (before < 0 || after < 0)
			raise_errno(EINVAL, "window counts must be >= 0 (before " + std::to_string(before) + ", after " +
			                        std::to_string(after) + ")");
		// Without a ring the answer is an empty array, still with the best dtype known, so callers
		// can use its columns without a special case.
		if (!geometry()) {
			last_before = 0;
			py::object dt = get_sample();
			if (dt.is_none()) { /* neither a ring nor a field list: only the time column */
				py::list names, formats, offsets;
				names.append("timestamp");
				formats.append(numpy_dtype(py::str("<f8")));
				offsets.append(0);
				dt = struct_dtype(names, formats, offsets, 8);
			}
			return empty_array(dt.cast<py::dtype>(), 0);
		}
		/* No ring gives more than it holds: the arrays stay that small. */
		int32_t b = static_cast<int32_t>(before < max_entries ? before : max_entries);
		// Both counts are cut to the ring's size: a request for 1000 entries from a ring of 64
		// asks for 64. This bounds the buffers and lets the 64-bit Python counts fit the library's
		// 32-bit ones.
		int32_t a = static_cast<int32_t>(after < max_entries ? after : max_entries);
		size_t slots = static_cast<size_t>(b) + static_cast<size_t>(a);
		// At least one slot even when both counts are 0, because the first stamp carries the
		// requested time into the call.
		size_t want = slots ? slots : 1;
		// The scratch buffers grow and are not shrunk, so repeated windows of the same size
		// allocate nothing but their result.
		if (stamps.size() < want)
			stamps.resize(want);
		if (buf.size() < want * entry_size)
			buf.resize(want * entry_size);
		stamps[0] = to_stamp(at);
		// In and out: the counts asked for go in, the counts found come back. The originals are
		// still needed below to locate the rows.
		int32_t gb = b, ga = a;
		int32_t r = kelvane_client_read_chunk(n, idx, mode, stamps.data(), buf.data(), &gb, &ga);
		py::dtype dt = sample.cast<py::dtype>();
		if (r == -EAGAIN) {
			last_before = 0;
			return empty_array(dt, 0);
		}
		check(r, "window read from cache '" + name + "'");
		newer = r == 1;
		last_before = gb;
		size_t got = static_cast<size_t>(gb) + static_cast<size_t>(ga);
		py::array out = empty_array(dt, got);
		uint8_t *o = static_cast<uint8_t *>(out.mutable_data());
		// The anchor's slot is fixed at b, so when fewer entries precede it the unused slots are
		// at the front. With b = 5, gb = 3 and ga = 2 the rows are slots 2 to 6: first is 2 and
		// got is 5.
		const size_t first = static_cast<size_t>(b - gb);
		interleave(o, stamps.data() + first, buf.data() + first * entry_size, got, entry_size);
		return out;
	}

	int32_t lost()
	{
		return static_cast<int32_t>(check(kelvane_client_lost(fd(), idx), "lost count of cache '" + name + "'"));
	}
	std::string repr() const
	{
		return "Subscription(idx=" + std::to_string(idx) + ", name='" + name + "'" + (active ? "" : ", closed") +
		       ")";
	}
};

using CachePtr = std::shared_ptr<Cache>;
using SubPtr = std::shared_ptr<Subscription>;

CachePtr create(const NodePtr &node, const std::string &name, uint32_t entry_size, uint32_t nbr_entries,
                const py::object &fields)
{
	check_name(name);
	// Index 0 is a placeholder until the library has answered; nothing may use the object's index
	// before the assignment below.
	auto c = std::make_shared<Cache>(node, 0, name, fields);
	/* A field list that cannot fit is refused before anything is made. */
	if (nbr_entries)
		c->check_fields(entry_size);
	c->idx = static_cast<uint32_t>(check(kelvane_client_create(node->node(), name.c_str(), entry_size, nbr_entries),
	                                     "create cache '" + name + "'"));
	// The library may return a cache that already existed with another entry size. A field list
	// that does not fit it is found here and raises, although the call itself succeeded.
	c->geometry();
	return c;
}

SubPtr subscribe(const NodePtr &node, const std::string &name, bool notify, bool create_it,
                 const py::object &fields)
{
	check_name(name);
	int n = node->node();
	auto s = std::make_shared<Subscription>(node, 0, name, fields);
	s->active = false;
	/* An existing ring whose entries the field list does not cover is
	 * refused before subscribing, so a refusal leaves no subscription. */
	kelvane_cache_info c;
	// Just an early look: a name not found, or any other failure, is passed over here and left to
	// the subscribe call below to report.
	if (s->has_fields && kelvane_client_find(n, name.c_str(), &c) == 0 && c.allocated)
		s->check_fields(c.entry_size);
	unsigned flags = (notify ? KELVANE_CLIENT_NOTIFY : 0u) | (create_it ? KELVANE_CLIENT_CREATE : 0u);
	s->idx = static_cast<uint32_t>(
	    check(kelvane_client_subscribe(n, name.c_str(), flags), "subscribe to cache '" + name + "'"));
	s->active = true;
	s->geometry(); /* raises (and the destructor unsubscribes) on a mismatch */
	return s;
}

py::object find(const NodePtr &node, const std::string &name)
{
	check_name(name);
	kelvane_cache_info c;
	int32_t r = kelvane_client_find(node->node(), name.c_str(), &c);
	// A missing cache is an ordinary answer and becomes None; other errors raise.
	if (r == -ENOENT)
		return py::none();
	check(r, "find cache '" + name + "'");
	return py::cast(CacheInfo(c));
}

py::object info(const NodePtr &node, uint32_t idx)
{
	kelvane_cache_info c;
	int32_t r = kelvane_client_info(node->node(), idx, &c);
	if (r == -ENOENT)
		return py::none();
	check(r, "info of cache " + std::to_string(idx));
	return py::cast(CacheInfo(c));
}

std::vector<CacheInfo> caches(const NodePtr &node)
{
	int n = node->node();
	int32_t max = static_cast<int32_t>(check(kelvane_client_max_idx(n), "max_idx"));
	std::vector<CacheInfo> out;
	// Indexes may have gaps, which answer -ENOENT and are skipped. The highest index is read once,
	// so caches added above it during the loop are not listed. The 64-bit counter can step past
	// the largest 32-bit index without overflow.
	for (int64_t i = 0; i <= max; i++) {
		kelvane_cache_info c;
		int32_t r = kelvane_client_info(n, static_cast<uint32_t>(i), &c);
		if (r == -ENOENT)
			continue;
		check(r, "info of cache " + std::to_string(i));
		out.emplace_back(c);
	}
	return out;
}

/* Each subscription's entry nearest `at`, as a list of samples (None where
 * a cache had nothing to read) and the distances in microseconds. */
py::tuple closest(const NodePtr &node, const std::vector<SubPtr> &subs, const py::object &at)
{
	int n = node->node();
	kelvane_timestamp t = to_stamp(at);
	/* Only caches with a ring are asked: a buffer is sized by the entry
	 * size, which a ring keeps for its life; the others have nothing. */
	std::vector<uint32_t> idx;
	// Maps a position in the shortened request back to the caller's list. With three
	// subscriptions, the second one without a ring, idx holds two entries and which is {0, 2}, so
	// result 1 is stored as sample 2.
	std::vector<size_t> which;
	std::vector<py::array> rows;
	std::vector<void *> bufs;
	for (size_t i = 0; i < subs.size(); i++) {
		const SubPtr &s = subs[i];
		// The library call goes through one descriptor and names caches by index alone, so a
		// subscription of another node would be taken for whichever cache has that index here.
		if (s->node.get() != node.get())
			raise_errno(EINVAL, "subscription to '" + s->name + "' was made through another node");
		s->fd();
		if (!s->geometry())
			continue;
		rows.push_back(empty_array(s->sample.cast<py::dtype>(), 1));
		idx.push_back(s->idx);
		which.push_back(i);
		// Points into the numpy array's own memory. When the vector of rows grows it moves the
		// array handles, not their data, so the pointers collected earlier stay valid.
		bufs.push_back(static_cast<uint8_t *>(rows.back().mutable_data()) + 8);
	}
	std::vector<kelvane_aligned> out(idx.size());
	node->drain();
	kelvane_client_closest(n, idx.data(), idx.size(), t, bufs.data(), out.data());
	py::list samples, distances;
	// All positions start as None, so caches that were not asked or had no entry need no further
	// handling. One real error below raises for the whole call.
	for (size_t i = 0; i < subs.size(); i++) {
		samples.append(py::none());
		distances.append(py::none());
	}
	for (size_t k = 0; k < idx.size(); k++) {
		size_t i = which[k];
		if (out[k].result == -EAGAIN)
			continue;
		check(out[k].result, "closest entry of cache '" + subs[i]->name + "'");
		double ts = stamp_seconds(out[k].timestamp);
		std::memcpy(rows[k].mutable_data(), &ts, 8);
		samples[i] = rows[k][py::int_(0)];
		distances[i] = py::int_(out[k].distance_usec);
	}
	return py::make_tuple(samples, distances);
}

bool wait_until(const NodePtr &node, const std::vector<SubPtr> &subs, const py::object &at,
                const py::object &timeout)
{
	int n = node->node();
	std::vector<uint32_t> idx;
	for (const SubPtr &s : subs) {
		if (s->node.get() != node.get())
			raise_errno(EINVAL, "subscription to '" + s->name + "' was made through another node");
		s->fd();
		idx.push_back(s->idx);
	}
	kelvane_timestamp t = to_stamp(at);
	int ms = timeout_ms(timeout);
	// The lambda runs without the GIL and uses plain C++ values alone; the subscriptions were
	// turned into indexes beforehand for that reason. The library reports a timeout as -ETIME
	// here, not as 0, so that is the value which sliced_wait takes as a reason to go on.
	int r = sliced_wait(ms, -ETIME, [&](int slice) {
		return kelvane_client_wait_until(n, idx.data(), idx.size(), t, slice);
	});
	node->drain();
	if (r == -ETIME)
		return false;
	check(r, "wait_until");
	return true;
}

/* The C loop the Python window read is measured against: `reps` window
 * reads of (before, after) into one buffer; nanoseconds per read. */
double c_window_ns(const SubPtr &s, int mode, int32_t before, int32_t after, const py::object &at, long reps)
{
	int n = s->fd();
	if (!s->geometry() || reps <= 0)
		raise_errno(EINVAL, "c_window_ns: no ring, or no repetitions");
	size_t slots = static_cast<size_t>(before) + static_cast<size_t>(after);
	std::vector<kelvane_timestamp> ts(slots ? slots : 1);
	std::vector<uint8_t> b((slots ? slots : 1) * s->entry_size);
	kelvane_timestamp t = to_stamp(at);
	auto start = std::chrono::steady_clock::now();
	for (long i = 0; i < reps; i++) {
		// Counts and first stamp are set anew for each repetition, because the call writes its
		// results over them and the next round would otherwise ask for a different window.
		int32_t gb = before, ga = after;
		ts[0] = t;
		int32_t r = kelvane_client_read_chunk(n, s->idx, mode, ts.data(), b.data(), &gb, &ga);
		if (r < 0)
			check(r, "c_window_ns");
	}
	auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
	return ns / static_cast<double>(reps);
}

} // namespace

#if KELVANE_PY_HOST
// The name becomes part of the init symbol, PyInit__host or PyInit__node, which Python derives
// from the name of the module it imports. It must therefore match the name of the built library.
#define KELVANE_PY_MODULE _host
#else
#define KELVANE_PY_MODULE _node
#endif

PYBIND11_MODULE(KELVANE_PY_MODULE, m)
{
	m.doc() = KELVANE_PY_HOST ? "kelvane over the user-space edition's in-process nodes (libkelvane-client-host)"
	                          : "kelvane over the real /dev/kelvaneN nodes (libkelvane-client)";
	m.attr("NAME_MAX") = KELVANE_CLIENT_NAME_MAX;
	m.attr("MODE_OLDEST") = MODE_OLDEST;
	m.attr("MODE_LATEST") = MODE_LATEST;
	m.attr("MODE_NEXT") = MODE_NEXT;
	m.attr("MODE_CLOSEST") = MODE_CLOSEST;
	m.attr("HOST") = bool(KELVANE_PY_HOST);

	m.def(
	    "dtype",
	    [](const std::string &fields, bool with_timestamp) {
		    // Without a cache the field list itself gives the entry size, so the result equals a
		    // cache's dtype when its entries are exactly as long as the list.
		    kelvanectl::layout l = parse_layout(fields);
		    return with_timestamp ? sample_dtype(&l, l.size) : payload_dtype(&l, l.size);
	    },
	    py::arg("fields"), py::arg("timestamp") = false);

	py::class_<CacheInfo>(m, "CacheInfo")
	    .def_readonly("idx", &CacheInfo::idx)
	    .def_readonly("name", &CacheInfo::name)
	    .def_readonly("allocated", &CacheInfo::allocated)
	    .def_readonly("entry_size", &CacheInfo::entry_size)
	    .def_readonly("max_entries", &CacheInfo::max_entries)
	    .def_readonly("nbr_entries", &CacheInfo::nbr_entries)
	    .def_readonly("nbr_subscribers", &CacheInfo::nbr_subscribers)
	    .def("__repr__", &CacheInfo::repr);

	// Held by shared_ptr because create, subscribe and the other functions bound as methods take a
	// NodePtr; the caches they return then share the very object that Python holds.
	py::class_<Node, NodePtr>(m, "Node")
	    .def(py::init<const std::string &>(), py::arg("path"),
	         "Opens a node by path (\"/dev/kelvane0\"); kelvane.open(channel) is the short way.")
	    .def_readonly("path", &Node::path)
	    .def_property_readonly("closed", [](const Node &n) { return n.fd < 0; })
	    .def("close", &Node::close, "Releases the node and every subscription made through it.")
	    .def("fileno", &Node::fileno,
	         "A descriptor for select/poll/asyncio, readable once per burst of writes to a cache "
	         "subscribed with notify=True (user-space edition: an eventfd, see kelvane.host).")
	    .def("wait", &Node::wait, py::arg("timeout") = py::none(),
	         "Waits up to timeout seconds (None: for ever) for the node to become readable: "
	         "True, or False on timeout. Releases the GIL while it waits.")
	    .def("create", &create, py::arg("name"), py::arg("entry_size"), py::arg("nbr_entries"),
	         py::arg("fields") = py::none(),
	         "Creates the cache (nbr_entries ring slots of entry_size bytes; 0 slots: a placeholder) "
	         "or finds it, and makes this node its producer. fields: a field list (kelvanectl's "
	         "--format) that decodes its entries.")
	    .def("subscribe", &subscribe, py::arg("name"), py::arg("notify") = true, py::arg("create") = false,
	         py::arg("fields") = py::none(),
	         "Subscribes to the cache: notify makes writes wake wait()/fileno(); create makes a "
	         "placeholder for a name not there yet. fields: its field list.")
	    .def("find", &find, py::arg("name"), "The cache of that name as a CacheInfo, or None.")
	    .def("info", &info, py::arg("idx"), "The cache at index idx as a CacheInfo, or None.")
	    .def("caches", &caches, "Every cache of the channel, as CacheInfo.")
	    .def_property_readonly("max_idx", [](const NodePtr &n) {
		    return check(kelvane_client_max_idx(n->node()), "max_idx");
	    })
	    .def("closest", &closest, py::arg("subscriptions"), py::arg("at"),
	         "Each subscription's entry nearest the time at: (samples, distances in microseconds), "
	         "None for a cache with nothing to read. Moves each one's MODE_NEXT position as a read does.")
	    .def("wait_until", &wait_until, py::arg("subscriptions"), py::arg("at"), py::arg("timeout") = py::none(),
	         "Waits until every subscription's cache holds an entry stamped at or after at: True, "
	         "or False when timeout seconds ran out first. Releases the GIL while it waits.")
	    .def(
	        "dump", [](const NodePtr &n) { check(kelvane_client_dump(n->node()), "dump"); },
	        "Logs every cache of the channel to the kernel log (kelvane.host.log() on the user-space edition).")
	    .def("__repr__", [](const Node &n) {
		    return "Node('" + n.path + "'" + (n.fd < 0 ? ", closed" : "") + ")";
	    });

	// Has no constructor for Python: objects come from Node.create, or from Node.subscribe for the
	// derived type, so their index was given by the library.
	py::class_<Cache, CachePtr>(m, "Cache")
	    .def_readonly("idx", &Cache::idx)
	    .def_readonly("name", &Cache::name)
	    .def_readonly("node", &Cache::node)
	    .def_property_readonly("entry_size", [](Cache &c) { return c.geometry() ? c.entry_size : 0u; })
	    .def_property_readonly("max_entries", [](Cache &c) { return c.geometry() ? c.max_entries : 0u; })
	    .def_property_readonly("dtype", &Cache::get_payload)
	    .def_property_readonly("sample_dtype", &Cache::get_sample)
	    .def("info", &Cache::info)
	    .def("write", &Cache::write, py::arg("data"), py::arg("at") = py::none(),
	         "Writes bytes (exactly one entry), a numpy record, or an array of records (one entry per "
	         "row) at time at (None: now); an array of this cache's samples writes each row at its own "
	         "timestamp. Returns the subscriber count.")
	    .def("set_notify", &Cache::set_notify, py::arg("on"),
	         "For a cache this node created: whether a subscriber makes the node writable.")
	    .def("__repr__", &Cache::repr);

	// The base class has to be registered before this one, or pybind11 refuses the definition on
	// import. Properties and write() are inherited from it.
	py::class_<Subscription, Cache, SubPtr>(m, "Subscription")
	    .def_readonly("active", &Subscription::active)
	    .def_readonly("newer", &Subscription::newer)
	    .def_readonly("last_before", &Subscription::last_before)
	    .def("unsubscribe", &Subscription::unsubscribe, "Ends the subscription (also on leaving a with block).")
	    .def("read", &Subscription::read, py::arg("mode") = MODE_NEXT, py::arg("at") = py::none(),
	         "One entry as a numpy record (timestamp, then the fields), or None when there is "
	         "nothing to read. at: the time for CLOSEST (None: the latest). newer tells whether "
	         "newer entries exist.")
	    .def("window", &Subscription::window, py::arg("mode") = MODE_LATEST, py::arg("before") = 0,
	         py::arg("after") = 0, py::arg("at") = py::none(),
	         "Up to before entries before the anchor and after from it on, as one numpy structured "
	         "array in time order (empty when there is nothing). last_before says how many rows "
	         "came before the anchor.")
	    .def("lost", &Subscription::lost,
	         "Entries overwritten before this subscription read them, since the previous call.")
	    .def("__repr__", &Subscription::repr);

	m.def("_c_window_ns", &c_window_ns, py::arg("subscription"), py::arg("mode"), py::arg("before"),
	      py::arg("after"), py::arg("at"), py::arg("reps"));

#if KELVANE_PY_HOST
	m.def(
	    "load", [](int channels) { check(kelvane_host_load(channels), "load the store"); },
	    py::arg("nbr_channels") = 1);
	m.def("unload", [] { check(kelvane_host_unload(), "unload the store"); });
	m.def("log", [] {
		std::string out;
		char b[4096];
		long n;
		while ((n = kelvane_host_log(b, sizeof b)) > 0)
			out.append(b, static_cast<size_t>(n));
		return out;
	});
#endif
}
