/*
 * Subscriptions and the subscribers callback: counting, uniqueness, bare
 * readers, who gets told about the first subscriber, and subscriptions that
 * fail when memory runs out.
 */
#include "store_fixture.h"

#include "subscription/subscribe.h"

using namespace kelvane;

namespace {

// Both callbacks stay empty because no test here writes an entry. They serve as two distinct
// function addresses for matching a subscription by callback and priv.
void data_cb(void *, uint32_t, kelvane_timestamp, const void *) {}
void other_cb(void *, uint32_t, kelvane_timestamp, const void *) {}

struct subscribers_calls {
	int count = 0;
	// Starts at a value no test expects, so a 1 found here can only have been stored by
	// on_subscribers.
	uint32_t channel = 99;
};

void on_subscribers(void *priv, uint32_t channel)
{
	auto *s = (subscribers_calls *)priv;
	s->count++;
	s->channel = channel;
}

// Reads the count straight from the cache's record. The lookup result is dereferenced unchecked,
// so the name must already have been created or subscribed to on that channel.
int32_t subscribers(uint32_t idx, uint32_t ch = 0)
{
	return kvp_load_relaxed(&lookup_idx(idx, ch)->nbr_subscribers);
}

} // namespace

using SubscribeTest = StoreTest;

TEST_F(SubscribeTest, NewNameMakesAPlaceholderWithTheNextIndex)
{
	ASSERT_EQ(kelvane_create("first", 1, 4, 4), 0);
	// "first" holds index 0, so subscribing to an unknown name must create a record at index 1
	// instead of failing.
	kelvane_handle *h = kelvane_subscribe("second", 1, data_cb, this);
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(h->idx, 1u);
	EXPECT_EQ(h->channel, 1u);
	EXPECT_EQ(h->last_idx, -1);
	// A placeholder has an index and a subscriber count but no ring yet.
	EXPECT_FALSE(cache_allocated(lookup_idx(1, 1)));
	EXPECT_EQ(subscribers(1, 1), 1);
	EXPECT_EQ(kelvane_unsubscribe(h, data_cb, this), 0);
	EXPECT_EQ(subscribers(1, 1), 0);
}

TEST_F(SubscribeTest, UniquenessPerCallbackAndPriv)
{
	int a, b;
	// The rows build on each other: nothing is unsubscribed until the loop is over, so "same
	// again" is refused because the first row's subscription is still held.
	struct {
		const char *what;
		kelvane_data_cb cb;
		void *priv;
		bool accepted;
	} cases[] = {
		{"callback, a", data_cb, &a, true},
		{"same again", data_cb, &a, false},
		{"same callback, other priv", data_cb, &b, true},
		{"other callback, same priv", other_cb, &a, true},
		{"plain, a", nullptr, &a, true},
		{"plain, a again", nullptr, &a, false},
		{"plain, b", nullptr, &b, true},
		{"bare", nullptr, nullptr, true},
		{"bare again", nullptr, nullptr, true},
	};
	std::vector<kelvane_handle *> held;
	int32_t counted = 0;
	for (const auto &tc : cases) {
		kelvane_handle *h = kelvane_subscribe("u", 0, tc.cb, tc.priv);
		EXPECT_EQ(h != nullptr, tc.accepted) << tc.what;
		if (h) {
			held.push_back(h);
			// A bare reader, with neither callback nor priv, gets a Handle but is not counted. Of
			// the nine rows seven are accepted and five counted.
			if (tc.cb || tc.priv)
				counted++;
		}
		EXPECT_EQ(subscribers(0), counted) << tc.what;
	}
	// Null arguments still remove entries made with a callback or priv, as the count falling from
	// 5 to 0 shows.
	for (kelvane_handle *h : held)
		EXPECT_EQ(kelvane_unsubscribe(h, nullptr, nullptr), 0);
	EXPECT_EQ(subscribers(0), 0);
}

TEST_F(SubscribeTest, FirstCountedSubscriberCallsTheProducer)
{
	ASSERT_EQ(kelvane_create("p", 1, 4, 4), 0);
	subscribers_calls calls;
	ASSERT_EQ(kelvane_register_subscribers_callback(0, 1, on_subscribers, &calls), 0);
	EXPECT_EQ(calls.count, 0) << "nobody there yet";

	kelvane_handle *bare = kelvane_subscribe("p", 1, nullptr, nullptr);
	EXPECT_EQ(calls.count, 0) << "bare readers are not subscribers";
	kelvane_handle *h1 = kelvane_subscribe("p", 1, data_cb, &calls);
	EXPECT_EQ(calls.count, 1);
	EXPECT_EQ(calls.channel, 1u);
	// Shares its priv with h1 but has no callback, so it is accepted as a separate subscription.
	// The count goes from 1 to 2, which is not a first subscriber.
	kelvane_handle *h2 = kelvane_subscribe("p", 1, nullptr, &calls);
	EXPECT_EQ(calls.count, 1) << "only the first";
	kelvane_unsubscribe(h1, nullptr, nullptr);
	kelvane_unsubscribe(h2, nullptr, nullptr);
	EXPECT_EQ(calls.count, 1) << "leaving calls nothing";
	// The count had dropped to 0 although the bare Handle is still open, so this subscription is a
	// first one again.
	h1 = kelvane_subscribe("p", 1, nullptr, &calls);
	EXPECT_EQ(calls.count, 2) << "first again after everyone left";

	/* Installing while subscribers exist calls at once; clearing stops it. */
	subscribers_calls late;
	kelvane_handle *h3 = kelvane_subscribe("p", 1, data_cb, &late);
	// Replaces the callback that reported to calls. h1 and h3 are both counted at this point, yet
	// the new callback is told once, not once per subscriber.
	ASSERT_EQ(kelvane_register_subscribers_callback(0, 1, on_subscribers, &late), 0);
	EXPECT_EQ(late.count, 1);
	ASSERT_EQ(kelvane_register_subscribers_callback(0, 1, nullptr, nullptr), 0);
	kelvane_unsubscribe(h1, nullptr, nullptr);
	kelvane_unsubscribe(h3, nullptr, nullptr);
	h1 = kelvane_subscribe("p", 1, nullptr, &calls);
	// calls stands at 2 and late at 1. The count has just gone from 0 to 1, so a callback still
	// installed would have raised the sum to 4.
	EXPECT_EQ(calls.count + late.count, 3) << "a cleared callback is not called";

	// Index 1 was never created, and a channel equal to the number of channels is one past the
	// last. Both give -EINVAL.
	EXPECT_EQ(kelvane_register_subscribers_callback(1, 1, on_subscribers, &calls), -22);
	EXPECT_EQ(kelvane_register_subscribers_callback(0, channels, on_subscribers, &calls), -22);
	kelvane_unsubscribe(h1, nullptr, nullptr);
	kelvane_unsubscribe(bare, nullptr, nullptr);
}

TEST_F(SubscribeTest, ClearingOnlyRemovesTheOwnCallback)
{
	ASSERT_EQ(kelvane_create("p", 0, 4, 4), 0);
	cache *c = lookup_idx(0, 0);
	subscribers_calls first, second;
	_kelvane_register_subscribers_callback(c, on_subscribers, &first);
	_kelvane_register_subscribers_callback(c, on_subscribers, &second); /* takes over */
	// Both producers use the same function, so priv alone tells them apart. A producer that was
	// replaced must not remove its successor's callback when it clears its own late.
	clear_subscribers_callback_if(c, on_subscribers, &first);
	// A priv without a callback is enough to be counted, so this is the first subscriber and
	// triggers the installed callback.
	kelvane_handle *h = kelvane_subscribe("p", 0, nullptr, this);
	EXPECT_EQ(first.count, 0);
	EXPECT_EQ(second.count, 1) << "the second producer is still told";
	clear_subscribers_callback_if(c, on_subscribers, &second);
	EXPECT_EQ(c->subscribers_callback, nullptr);
	kelvane_unsubscribe(h, nullptr, nullptr);
}

TEST_F(SubscribeTest, HandleOfAMissingCacheIsNotReleased)
{
	kelvane_handle *h = kelvane_subscribe("x", 0, data_cb, this);
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(kelvane_unsubscribe(nullptr, nullptr, nullptr), -22);
	// No cache has index 5, so the unsubscribe fails before anything is removed: the count stays
	// at 1 and the Handle still belongs to the caller, who can use it again once the index is
	// restored.
	h->idx = 5;
	EXPECT_EQ(kelvane_unsubscribe(h, data_cb, this), -22);
	EXPECT_EQ(subscribers(0), 1);
	h->idx = 0; /* still ours: the teardown's leak check proves it */
	EXPECT_EQ(kelvane_unsubscribe(h, data_cb, this), 0);
}

/* A Handle whose (callback, priv) matches no entry (its holder changed
 * them): unsubscribing releases the Handle and nothing else; the count and
 * the other subscriptions stay. */
TEST_F(SubscribeTest, UnsubscribeMatchingNothingLeavesTheCount)
{
	// c is never subscribed, so pairs with &c match no entry. The pair of other_cb and &a differs
	// from the first subscription in its callback alone, which shows that a matching priv is not
	// enough.
	int a, b, c;
	kelvane_handle *first = kelvane_subscribe("m", 0, data_cb, &a);
	kelvane_handle *second = kelvane_subscribe("m", 0, nullptr, &b);
	ASSERT_NE(first, nullptr);
	ASSERT_NE(second, nullptr);
	ASSERT_EQ(subscribers(0), 2);
	struct {
		kelvane_data_cb cb;
		void *priv;
	} strays[] = {{data_cb, &c}, {other_cb, &a}, {nullptr, &c}};
	for (const auto &stray : strays) {
		// Opened bare, so it adds nothing to the count; overwriting its fields then gives it a
		// pair that was never registered.
		kelvane_handle *h = kelvane_subscribe("m", 0, nullptr, nullptr);
		ASSERT_NE(h, nullptr);
		h->callback = stray.cb;
		h->priv = stray.priv;
		EXPECT_EQ(kelvane_unsubscribe(h, stray.cb, stray.priv), 0);
		EXPECT_EQ(subscribers(0), 2);
	}
	EXPECT_EQ(kelvane_unsubscribe(first, data_cb, &a), 0);
	EXPECT_EQ(subscribers(0), 1);
	EXPECT_EQ(kelvane_unsubscribe(second, nullptr, &b), 0);
	EXPECT_EQ(subscribers(0), 0);
}

/* Each allocation of a subscription failing in turn: no Handle, no entry,
 * no placeholder, no count, no leaked block. */
TEST_F(SubscribeTest, AllocationFailuresLeaveTheStoreUnchanged)
{
	struct {
		kelvane_data_cb cb;
		void *priv;
	} kinds[] = {{data_cb, this}, {nullptr, this}, {nullptr, nullptr}};
	for (const auto &kind : kinds) {
		long live = kvp_user_live_allocations();
		// The number of allocations need not be known: k rises until an attempt returns a Handle,
		// which means the planned failure came too late to hit it.
		for (long k = 0;; k++) {
			kvp_user_fail_allocation_after(k);
			kelvane_handle *h = kelvane_subscribe("oom", 0, kind.cb, kind.priv);
			// Switched off at once, so that the checks and the unsubscribe below run without a
			// planned failure.
			kvp_user_fail_allocation_after(-1);
			if (h) {
				// Success at k = 0 would mean that no allocation failure was ever exercised.
				EXPECT_GT(k, 0);
				kelvane_unsubscribe(h, nullptr, nullptr);
				break;
			}
			// The name is new on each failed attempt, so a record left behind by one would be
			// found here.
			EXPECT_EQ(lookup("oom", &caches[0]), nullptr) << "failure " << k;
			EXPECT_EQ(kvp_user_live_allocations(), live) << "failure " << k;
		}
		/* The placeholder made by the successful attempt stays; start the
		 * next kind on a fresh store. */
		TearDown();
		// Balances the TearDown above, and the fixture's own TearDown after the test needs it too.
		// The baseline in live is taken again for the next kind.
		SetUp();
	}
}
