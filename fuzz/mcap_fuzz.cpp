/*
 * fuzz/mcap_fuzz.cpp - libFuzzer target over whole MCAP files, as
 * kelvanectl replay reads them (tools/kelvanectl/mcap.cpp).
 *
 * Every input gets an answer: a file, or a refusal that says what is wrong
 * (never an empty one); the address sanitizer watches every read of the
 * input, which is copied into a block of exactly its size so that a read
 * one byte past the end is seen. A file that is read is written again by
 * our writer (its channels and messages, in order) and must read back the
 * same: topics, encodings, metadata, each message's channel, stamps and
 * bytes.
 *
 * Seeds: fuzz/mcap-corpus (fuzz/make-mcap-corpus.sh).
 */
#include "mcap.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>

using namespace kelvanectl;

namespace {

[[noreturn]] void broken(const char *what)
{
	__builtin_printf("mcap_fuzz: %s\n", what);
	abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::vector<uint8_t> bytes(data, data + size);
	bytes.shrink_to_fit();
	mcap::file f;
	std::string error;
	if (!mcap::read(bytes, &f, &error)) {
		if (error.empty())
			broken("a refusal without a reason");
		return 0;
	}
	for (const mcap::message &m : f.messages)
		if (!f.find(m.channel_id))
			broken("a message on a channel the file does not define");

	std::ostringstream out;
	std::map<uint16_t, uint16_t> ids;
	{
		mcap::writer w(out, "fuzz", 512);
		for (const mcap::channel &c : f.channels)
			ids[c.id] = w.add_channel(0, c.topic, c.message_encoding, c.meta);
		for (const mcap::message &m : f.messages)
			w.add_message(ids[m.channel_id], m.log_time, m.data.data(), m.data.size());
		w.finish();
		if (!w.ok())
			broken("the writer failed on a string stream");
	}
	const std::string text = out.str();
	std::vector<uint8_t> again_bytes(text.begin(), text.end());
	mcap::file again;
	if (!mcap::read(again_bytes, &again, &error))
		broken(("what was read, written again, is refused: " + error).c_str());
	if (again.channels.size() != f.channels.size() || again.messages.size() != f.messages.size())
		broken("the rewritten file has other channels or messages");
	for (size_t i = 0; i < f.channels.size(); i++) {
		const mcap::channel &a = f.channels[i], &b = again.channels[i];
		if (a.topic != b.topic || a.message_encoding != b.message_encoding || a.meta != b.meta ||
		    b.id != ids[a.id])
			broken("a rewritten channel differs");
	}
	for (size_t i = 0; i < f.messages.size(); i++) {
		const mcap::message &a = f.messages[i], &b = again.messages[i];
		if (b.channel_id != ids[a.channel_id] || b.log_time != a.log_time || b.data != a.data)
			broken("a rewritten message differs");
	}
	return 0;
}
