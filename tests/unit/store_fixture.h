/*
 * tests/unit/store_fixture.h - a store of a few channels without device
 * nodes, built and torn down around each test, with a leak check: every
 * block the store allocated is released again by the teardown.
 */
#ifndef KELVANE_TESTS_STORE_FIXTURE_H
#define KELVANE_TESTS_STORE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fault_injection.h"
#include "kelvane/kelvane.h"
#include "store/cache.h"
#include "store/registry.h"

class StoreTest : public ::testing::Test {
protected:
	static constexpr uint32_t channels = 2;

	void SetUp() override
	{
		live_before_ = kvp_user_live_allocations();
		ASSERT_EQ(kelvane::channels_create(channels), 0);
	}

	void TearDown() override
	{
		kvp_user_fail_allocation_after(-1);
		for (uint32_t i = 0; i < kelvane::nbr_channels; i++)
			kelvane::channel_release_caches(&kelvane::caches[i]);
		kelvane::channels_free();
		/* Handles belong to their holders; tests release theirs. */
		EXPECT_EQ(kvp_user_live_allocations(), live_before_) << "the store leaked blocks";
	}

	static kelvane::cache *cache_at(uint32_t idx, uint32_t ch = 0)
	{
		return kelvane::lookup_idx(idx, ch);
	}

	/* A payload of `size` bytes all equal to `v`. */
	static std::vector<unsigned char> payload(uint32_t size, unsigned char v)
	{
		return std::vector<unsigned char>(size, v);
	}

	static int32_t write_byte(uint32_t idx, uint32_t size, unsigned char v, uint32_t sec,
	                          uint32_t usec, uint32_t ch = 0)
	{
		auto p = payload(size, v);
		return kelvane_write(idx, ch, p.data(), {sec, usec});
	}

private:
	long live_before_ = 0;
};

#endif
