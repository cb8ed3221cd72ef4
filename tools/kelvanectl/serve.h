/*
 * tools/kelvanectl/serve.h - `kelvanectl serve`: the chosen caches as a
 * live WebSocket source (subprotocol foxglove.websocket.v1) and a page
 * that plots them, from one single-threaded poll loop over the node and
 * the sockets.
 */
#ifndef KELVANECTL_SERVE_H
#define KELVANECTL_SERVE_H

#include "args.h"
#include "kelvanectl.h"

namespace kelvanectl {

/* Runs until request_stop(). node is the open node the caches live on.
 * Exit status as for the other commands. */
int serve(const invocation &inv, const io &io, int node);

/* The page's files, built into the program (web_assets.cpp, generated at
 * build time); none when the plotting library could not be fetched. */
struct web_asset {
	const char *path; /* "/index.html" */
	const char *type; /* its Content-Type */
	const unsigned char *data;
	unsigned long size;
};
extern const web_asset web_assets[];
extern const unsigned long web_asset_count;
extern const char *const web_assets_missing; /* why there are none, or null */

} // namespace kelvanectl

#endif /* KELVANECTL_SERVE_H */
