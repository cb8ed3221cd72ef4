/*
 * kelvane.hpp - a C++17 interface over the C calls, header-only: typed
 * caches and subscriptions for trivially copyable T, owned by RAII
 * objects, with std::chrono timestamps and errors as std::error_code (no
 * exception is ever thrown, so -fno-exceptions code can use it).
 *
 * Two stores, the same reading interface:
 *   kelvane::cache<T>, kelvane::subscription<T>
 *       the in-process store (kelvane.h, libkelvane; the user-space
 *       edition loaded with kelvane_host_load); a subscription may carry a
 *       data callback, any callable, run in the writer's context;
 *   kelvane::node, kelvane::node_cache<T>, kelvane::node_subscription<T>
 *       a channel's node (client.h, libkelvane-client or
 *       libkelvane-client-host), with waiting and time alignment
 *       (closest_all, wait_until).
 *
 * The in-process classes need the user-space edition loaded
 * (kelvane_host_load): they learn a cache's entry size through its
 * stand-in node. A typed object checks that the entry size is sizeof(T) before
 * it copies an entry (-EMSGSIZE, std::errc::message_size, otherwise; a
 * placeholder is checked again at each read until it has a ring), so a
 * wrong T can never overrun the caller's memory. Every call sets the
 * object's last_error(); a read that finds nothing new gives no value and
 * std::errc::resource_unavailable_try_again. A cache name longer than
 * KELVANE_CLIENT_NAME_MAX (20) characters is refused with
 * std::errc::filename_too_long (ENAMETOOLONG), never cut; an empty one or
 * one holding a NUL with std::errc::invalid_argument.
 *
 * Context: as the C calls underneath; an object is used by one thread at
 * a time.
 */
#ifndef KELVANE_KELVANE_HPP
#define KELVANE_KELVANE_HPP

#include "kelvane/client.h"
#include "kelvane/host.h"
#include "kelvane/ioctl.h"
#include "kelvane/kelvane.h"

#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelvane {

/* A store time: microseconds since the clock's start (the store stamps
 * entries written with 0 from the monotonic clock). */
using timestamp = std::chrono::duration<int64_t, std::micro>;

inline timestamp from_c(kelvane_timestamp t)
{
	return timestamp(int64_t(t.sec) * 1000000 + t.usec);
}

/* Times before 0 or past 2^32 s do not fit the store's stamps: clamped. */
inline kelvane_timestamp to_c(timestamp t)
{
	int64_t us = t.count() < 0 ? 0 : t.count();
	if (us / 1000000 > int64_t(UINT32_MAX))
		us = int64_t(UINT32_MAX) * 1000000 + 999999;
	return kelvane_timestamp{uint32_t(us / 1000000), uint32_t(us % 1000000)};
}

/* The store's negative errno as an error_code (0: no error). */
inline std::error_code to_error(int32_t r)
{
	return r < 0 ? std::error_code(-r, std::generic_category()) : std::error_code();
}

template <class T>
struct sample {
	T value;
	timestamp time;
};

/* Where a window lands: a caller's contiguous memory. */
template <class T>
struct span {
	T *ptr = nullptr;
	size_t len = 0;
	span() = default;
	span(T *p, size_t n) : ptr(p), len(n) {}
	template <size_t N>
	span(T (&a)[N]) : ptr(a), len(N) {}
	template <class C, class = decltype(std::declval<C &>().data())>
	span(C &c) : ptr(c.data()), len(c.size()) {}
	T *data() const { return ptr; }
	size_t size() const { return len; }
	T &operator[](size_t i) const { return ptr[i]; }
};

struct window_result {
	size_t before = 0; /* entries up to the point asked for, oldest first */
	size_t after = 0;  /* entries after it, following them in the span */
	std::error_code error;
};

namespace detail {

/* The reading interface, over a Store that provides
 *   int32_t read_raw(int32_t mode, kelvane_timestamp *ts, void *buf)
 *   int32_t chunk_raw(int32_t mode, kelvane_timestamp *ts, void *buf,
 *                     int32_t *before, int32_t *after)
 *   int32_t check_size()  (0 when the entry size is sizeof(T)) */
template <class T, class Store>
class reader {
	static_assert(std::is_trivially_copyable<T>::value,
	              "entries are copied as bytes: T must be trivially copyable");

public:
	std::optional<sample<T>> oldest() { return one(MODE_OLDEST, kelvane_timestamp{0, 0}); }
	std::optional<sample<T>> latest() { return one(MODE_LATEST, kelvane_timestamp{0, 0}); }
	/* The entry after the one last read (the oldest at first). */
	std::optional<sample<T>> next() { return one(MODE_NEXT, kelvane_timestamp{0, 0}); }
	/* The entry nearest t. */
	std::optional<sample<T>> closest(timestamp t) { return one(MODE_CLOSEST, to_c(t)); }

	/* Up to `before` entries at or before the entry nearest t and up to
	 * `after` following it, into out (room for before + after). */
	window_result window(timestamp t, size_t before, size_t after, span<sample<T>> out)
	{
		window_result res;
		if (before + after > out.size() || before > INT32_MAX || after > INT32_MAX) {
			res.error = last_ = std::make_error_code(std::errc::invalid_argument);
			return res;
		}
		int32_t r = store().check_size();
		if (r == 0) {
			values_.resize(before + after);
			stamps_.resize(before + after);
			if (!stamps_.empty())
				stamps_[0] = to_c(t);
			int32_t nb = int32_t(before), na = int32_t(after);
			r = store().chunk_raw(MODE_CLOSEST, stamps_.data(), values_.data(), &nb, &na);
			/* The store fills slots before - nb .. before + na - 1 (the
			 * entry nearest t in slot before - 1): what it filled starts
			 * at slot before - nb, not at 0. */
			if (r >= 0) {
				size_t first = before - size_t(nb);
				for (size_t i = 0; i < size_t(nb) + size_t(na); i++)
					out[i] = sample<T>{values_[first + i], from_c(stamps_[first + i])};
				res.before = size_t(nb);
				res.after = size_t(na);
			}
		}
		res.error = last_ = to_error(r);
		return res;
	}

	std::error_code last_error() const { return last_; }

protected:
	std::error_code last_;

private:
	Store &store() { return *static_cast<Store *>(this); }

	std::optional<sample<T>> one(int32_t mode, kelvane_timestamp ts)
	{
		int32_t r = store().check_size();
		T value;
		if (r == 0)
			r = store().read_raw(mode, &ts, &value);
		/* No write stores 0.0 (it means now): a slot stamped so was
		 * never written, as LATEST finds in a fresh ring. */
		if (r >= 0 && ts.sec == 0 && ts.usec == 0)
			r = -EAGAIN;
		last_ = to_error(r);
		if (r < 0)
			return std::nullopt;
		return sample<T>{value, from_c(ts)};
	}

	std::vector<T> values_;
	std::vector<kelvane_timestamp> stamps_;
};

/* 0 when cache idx of the in-process store's channel has entries of
 * `size` bytes, -EMSGSIZE when of another size, -EAGAIN while it has no
 * ring; found through the stand-in node, as a program on the module
 * would ask. */
inline int32_t host_check_size(uint32_t channel, uint32_t idx, size_t size)
{
	char path[32];
	std::snprintf(path, sizeof path, "/dev/kelvane%u", unsigned(channel));
	int fd = kelvane_host_open(path);
	if (fd < 0)
		return fd;
	kelvane_info_record rec = {};
	rec.idx = idx;
	long r = kelvane_host_ioctl(fd, KELVANE_INFO, reinterpret_cast<unsigned long>(&rec));
	kelvane_host_close(fd);
	if (r < 0)
		return int32_t(r);
	if (!rec.exists)
		return -EINVAL;
	if (!rec.allocated)
		return -EAGAIN;
	return rec.entry_size == size ? 0 : -EMSGSIZE;
}

/* 0 for a name the store keeps whole; -ENAMETOOLONG past
 * KELVANE_CLIENT_NAME_MAX characters (the store would cut it, and two
 * names alike up to there would share a cache), -EINVAL for an empty one
 * or one with a NUL inside (C would see only its start). */
inline int32_t check_name(const std::string &name)
{
	if (name.empty() || name.find('\0') != std::string::npos)
		return -EINVAL;
	if (name.size() > KELVANE_CLIENT_NAME_MAX)
		return -ENAMETOOLONG;
	return 0;
}

} // namespace detail

/* ---- the in-process store --------------------------------------------------- */

/* A producer's cache of T entries. */
template <class T>
class cache {
	static_assert(std::is_trivially_copyable<T>::value, "T must be trivially copyable");

public:
	cache() = default;
	/* Creates (or finds) cache `name` in `channel` with `slots` ring slots
	 * of sizeof(T) bytes. A cache that exists with another entry size or
	 * slot count is refused (std::errc::file_exists). */
	static cache create(const std::string &name, uint32_t channel, uint32_t slots,
	                    std::error_code &ec)
	{
		cache c;
		int32_t r = detail::check_name(name);
		if (r == 0)
			r = kelvane_create(name.c_str(), channel, uint32_t(sizeof(T)), slots);
		if (r >= 0) {
			int32_t s = detail::host_check_size(channel, uint32_t(r), sizeof(T));
			if (s < 0)
				r = s;
		}
		ec = to_error(r);
		if (r >= 0) {
			c.idx_ = r;
			c.channel_ = channel;
		}
		return c;
	}
	explicit operator bool() const { return idx_ >= 0; }
	uint32_t index() const { return uint32_t(idx_); }

	/* The subscriber count, or the error. t of 0 means now. */
	int32_t write(const T &value, timestamp t = timestamp(0))
	{
		if (idx_ < 0)
			return -EINVAL;
		return kelvane_write(uint32_t(idx_), channel_, &value, to_c(t));
	}

private:
	int32_t idx_ = -1;
	uint32_t channel_ = 0;
};

/* A subscription to a cache of T entries, optionally with a data
 * callback; unsubscribes when destroyed. Movable, not copyable. */
template <class T>
class subscription : public detail::reader<T, subscription<T>> {
	friend class detail::reader<T, subscription<T>>;

public:
	subscription() = default;
	/* Subscribes to `name` in `channel` (a new name becomes a placeholder
	 * cache that a producer may create later). */
	static subscription subscribe(const std::string &name, uint32_t channel, std::error_code &ec)
	{
		subscription s;
		s.attach(name, channel, nullptr, nullptr, nullptr);
		ec = s.last_;
		return s;
	}
	/* The same, with on_data(const sample<T> &) called for every write.
	 * It runs in the writer's context with no store lock held and must not
	 * subscribe to, unsubscribe from or write to this cache. The cache
	 * must have its ring already (else std::errc::resource_unavailable_
	 * try_again and no subscription). */
	template <class F>
	static subscription subscribe(const std::string &name, uint32_t channel, F &&on_data,
	                              std::error_code &ec)
	{
		subscription s;
		using cb_type = callback<std::decay_t<F>>;
		auto fn = std::make_unique<cb_type>(std::forward<F>(on_data));
		s.attach(name, channel, &cb_type::call, static_cast<void *>(fn.get()), fn.get());
		if (!s.last_)
			s.callback_ = std::move(fn);
		ec = s.last_;
		return s;
	}

	subscription(subscription &&o) noexcept { *this = std::move(o); }
	subscription &operator=(subscription &&o) noexcept
	{
		if (this != &o) {
			release();
			handle_ = std::exchange(o.handle_, nullptr);
			cb_ = std::exchange(o.cb_, nullptr);
			priv_ = std::exchange(o.priv_, nullptr);
			callback_ = std::move(o.callback_);
			checked_ = o.checked_;
			this->last_ = o.last_;
		}
		return *this;
	}
	~subscription() { release(); }

	explicit operator bool() const { return handle_ != nullptr; }
	uint32_t index() const { return handle_ ? handle_->idx : 0; }

private:
	struct callback_base {
		/* Set once the entry size is known to be sizeof(T): a write that
		 * comes between SUBSCRIBE and that check is not passed on.
		 * Release/acquire: pairs with the check in attach(). */
		std::atomic<bool> armed{false};
		virtual ~callback_base() = default;
	};
	template <class F>
	struct callback : callback_base {
		F fn;
		explicit callback(F f) : fn(std::move(f)) {}
		static void call(void *priv, uint32_t, kelvane_timestamp ts, const void *data)
		{
			callback *self = static_cast<callback *>(priv);
			if (!self->armed.load(std::memory_order_acquire))
				return;
			sample<T> s;
			std::memcpy(&s.value, data, sizeof(T));
			s.time = from_c(ts);
			self->fn(static_cast<const sample<T> &>(s));
		}
	};

	void attach(const std::string &name, uint32_t channel, kelvane_data_cb cb, void *priv,
	            callback_base *arm)
	{
		if (int32_t bad = detail::check_name(name)) {
			this->last_ = to_error(bad);
			return;
		}
		handle_ = kelvane_subscribe(name.c_str(), channel, cb, priv);
		cb_ = cb;
		priv_ = priv;
		/* A callback copies sizeof(T) bytes of every entry, so it needs a
		 * ring of that entry size now; a plain subscription may wait for
		 * a placeholder's producer (reads check again). */
		int32_t r = handle_ ? check_size() : -EINVAL;
		if (r == -EMSGSIZE || (cb && r == -EAGAIN)) {
			kelvane_unsubscribe(handle_, cb, priv);
			handle_ = nullptr;
		} else if (arm && r == 0) {
			arm->armed.store(true, std::memory_order_release);
		}
		this->last_ = to_error(r == -EAGAIN && !cb ? 0 : r);
	}

	void release()
	{
		if (handle_)
			kelvane_unsubscribe(handle_, cb_, priv_);
		handle_ = nullptr;
		priv_ = nullptr;
		callback_.reset();
	}

	int32_t check_size()
	{
		if (checked_)
			return 0;
		if (!handle_)
			return -EINVAL;
		int32_t r = detail::host_check_size(handle_->channel, handle_->idx, sizeof(T));
		checked_ = r == 0;
		return r;
	}
	int32_t read_raw(int32_t mode, kelvane_timestamp *ts, void *buf)
	{
		return kelvane_read(handle_, mode, ts, buf);
	}
	int32_t chunk_raw(int32_t mode, kelvane_timestamp *ts, void *buf, int32_t *nb, int32_t *na)
	{
		return kelvane_read_chunk(handle_, mode, ts, buf, nb, na);
	}

	kelvane_handle *handle_ = nullptr;
	kelvane_data_cb cb_ = nullptr;
	void *priv_ = nullptr; /* the callback object, as handed to the store */
	std::unique_ptr<callback_base> callback_;
	bool checked_ = false;
};

/* ---- a channel's node ------------------------------------------------------- */

/* An open node; closing it ends every subscription made through it. */
class node {
public:
	node() = default;
	static node open(const std::string &path, std::error_code &ec)
	{
		node n;
		int fd = kelvane_client_open(path.c_str());
		ec = to_error(fd);
		if (fd >= 0)
			n.fd_ = fd;
		return n;
	}
	static node open_channel(uint32_t channel, std::error_code &ec)
	{
		return open("/dev/kelvane" + std::to_string(channel), ec);
	}
	node(node &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
	node &operator=(node &&o) noexcept
	{
		if (this != &o) {
			close();
			fd_ = std::exchange(o.fd_, -1);
		}
		return *this;
	}
	~node() { close(); }
	void close()
	{
		if (fd_ >= 0)
			kelvane_client_close(fd_);
		fd_ = -1;
	}
	explicit operator bool() const { return fd_ >= 0; }
	int fd() const { return fd_; }

	/* Waits until a notifying subscription was written to: true, or false
	 * on timeout or error (ec says which). */
	bool wait(std::chrono::milliseconds timeout, std::error_code &ec)
	{
		int r = kelvane_client_wait(fd_, int(timeout.count()));
		ec = to_error(r);
		return r > 0;
	}

private:
	int fd_ = -1;
};

/* A producer's cache of T entries on a node. */
template <class T>
class node_cache {
	static_assert(std::is_trivially_copyable<T>::value, "T must be trivially copyable");

public:
	node_cache() = default;
	static node_cache create(node &n, const std::string &name, uint32_t slots, std::error_code &ec)
	{
		node_cache c;
		int32_t r = detail::check_name(name);
		if (r == 0)
			r = kelvane_client_create(n.fd(), name.c_str(), uint32_t(sizeof(T)), slots);
		if (r >= 0) {
			kelvane_cache_info info;
			int32_t s = kelvane_client_info(n.fd(), uint32_t(r), &info);
			if (s == 0 && info.entry_size != sizeof(T))
				s = -EMSGSIZE;
			if (s < 0)
				r = s;
		}
		ec = to_error(r);
		if (r >= 0) {
			c.fd_ = n.fd();
			c.idx_ = r;
		}
		return c;
	}
	explicit operator bool() const { return idx_ >= 0; }
	uint32_t index() const { return uint32_t(idx_); }
	int32_t write(const T &value, timestamp t = timestamp(0))
	{
		if (idx_ < 0)
			return -EINVAL;
		return kelvane_client_write(fd_, uint32_t(idx_), &value, to_c(t));
	}

private:
	int fd_ = -1;
	int32_t idx_ = -1;
};

/* A subscription through a node; unsubscribes when destroyed (or when the
 * node closes, whichever comes first). Must not outlive its node. A node
 * holds one subscription per cache, so keep one object per cache and
 * node: a second one would share it and end it with its own life. */
template <class T>
class node_subscription : public detail::reader<T, node_subscription<T>> {
	friend class detail::reader<T, node_subscription<T>>;

public:
	node_subscription() = default;
	/* flags: KELVANE_CLIENT_NOTIFY (node::wait wakes on its writes),
	 * KELVANE_CLIENT_CREATE (a missing name becomes a placeholder). */
	static node_subscription subscribe(node &n, const std::string &name, unsigned flags,
	                                   std::error_code &ec)
	{
		node_subscription s;
		/* The size is checked before subscribing: an allocated cache's
		 * geometry never changes, and a refused subscription must not
		 * touch one this node already holds. */
		kelvane_cache_info info;
		int32_t r = detail::check_name(name);
		if (r == 0) {
			r = kelvane_client_find(n.fd(), name.c_str(), &info);
			if (r == 0 && info.allocated && info.entry_size != sizeof(T))
				r = -EMSGSIZE;
			else
				r = kelvane_client_subscribe(n.fd(), name.c_str(), flags);
		}
		if (r >= 0) {
			s.fd_ = n.fd();
			s.idx_ = r;
		}
		ec = s.last_ = to_error(r);
		return s;
	}
	node_subscription(node_subscription &&o) noexcept { *this = std::move(o); }
	node_subscription &operator=(node_subscription &&o) noexcept
	{
		if (this != &o) {
			release();
			fd_ = std::exchange(o.fd_, -1);
			idx_ = std::exchange(o.idx_, -1);
			checked_ = o.checked_;
			this->last_ = o.last_;
		}
		return *this;
	}
	~node_subscription() { release(); }
	explicit operator bool() const { return idx_ >= 0; }
	uint32_t index() const { return uint32_t(idx_); }
	int fd() const { return fd_; }

	/* Entries missed since the last read, or -errno. */
	int32_t lost() { return idx_ < 0 ? -EINVAL : kelvane_client_lost(fd_, uint32_t(idx_)); }

private:
	void release()
	{
		if (idx_ >= 0)
			kelvane_client_unsubscribe(fd_, uint32_t(idx_));
		idx_ = -1;
	}
	int32_t check_size()
	{
		if (checked_)
			return 0;
		if (idx_ < 0)
			return -EINVAL;
		kelvane_cache_info info;
		int32_t r = kelvane_client_info(fd_, uint32_t(idx_), &info);
		if (r < 0)
			return r;
		if (!info.allocated)
			return -EAGAIN;
		checked_ = info.entry_size == sizeof(T);
		return checked_ ? 0 : -EMSGSIZE;
	}
	int32_t read_raw(int32_t mode, kelvane_timestamp *ts, void *buf)
	{
		return kelvane_client_read(fd_, uint32_t(idx_), mode, ts, buf);
	}
	int32_t chunk_raw(int32_t mode, kelvane_timestamp *ts, void *buf, int32_t *nb, int32_t *na)
	{
		return kelvane_client_read_chunk(fd_, uint32_t(idx_), mode, ts, buf, nb, na);
	}

	int fd_ = -1;
	int32_t idx_ = -1;
	bool checked_ = false;
};

/* ---- time alignment ----------------------------------------------------------- */

/* Each subscription's entry nearest t, in one call:
 *   auto [frame, imu] = kelvane::closest_all(t, camera, imu);
 * Each element is empty where that read failed (see its last_error()). */
template <class... S>
auto closest_all(timestamp t, S &...subs)
{
	return std::make_tuple(subs.closest(t)...);
}

/* Waits until every subscription (all through the same node) holds an
 * entry stamped at or after t: no error, std::errc::stream_timeout (ETIME)
 * when the timeout ran out first, or the failed check's error. Subscribed
 * with KELVANE_CLIENT_NOTIFY, it wakes on their writes. */
template <class... T>
std::error_code wait_until(timestamp t, std::chrono::milliseconds timeout,
                           const node_subscription<T> &...subs)
{
	const uint32_t idx[] = {subs.index()...};
	const int fds[] = {subs.fd()...};
	for (int fd : fds)
		if (fd != fds[0] || fd < 0)
			return std::make_error_code(std::errc::invalid_argument);
	return to_error(kelvane_client_wait_until(fds[0], idx, sizeof...(T), to_c(t), int(timeout.count())));
}

} // namespace kelvane

#endif /* KELVANE_KELVANE_HPP */
