/*
 * The platform's copies of sequence-protected bytes: every length up to a
 * few blocks at every alignment arrives whole, and nothing outside the
 * destination range is touched (the copies mix vector pieces, overlapping
 * tails, words and bytes).
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/platform.h"

TEST(SeqCopy, EveryLengthAndAlignmentArrivesWholeAndAlone)
{
	const size_t max_len = 300, pad = 32;
	std::vector<unsigned char> src(max_len + 2 * pad), dst(max_len + 2 * pad);
	for (size_t i = 0; i < src.size(); i++)
		src[i] = (unsigned char)(i * 131 + 7);
	for (int direction = 0; direction < 2; direction++) {
		for (size_t len = 0; len <= max_len; len++) {
			for (size_t so = 0; so < 9; so++) {
				for (size_t doff = 0; doff < 9; doff += 4) {
					std::memset(dst.data(), 0xee, dst.size());
					unsigned char *d = dst.data() + pad + doff;
					const unsigned char *s = src.data() + pad + so;
					if (direction == 0)
						kvp_seq_load_bytes(d, s, len);
					else
						kvp_seq_store_bytes(d, s, len);
					ASSERT_EQ(std::memcmp(d, s, len), 0)
						<< "len " << len << " offsets " << so << "/" << doff;
					for (unsigned char *p = dst.data(); p < d; p++)
						ASSERT_EQ(*p, 0xee) << "wrote before, len " << len;
					for (unsigned char *p = d + len; p < dst.data() + dst.size(); p++)
						ASSERT_EQ(*p, 0xee) << "wrote after, len " << len;
				}
			}
		}
	}
}
