/*
 * store/mutants.h - build switches that each break one guarantee of the
 * store on purpose, so that the torture harness (tests/torture/) can show
 * it notices. Every switch is 0 unless the build defines it; a normal
 * build never does. Only the torture twin builds set one, through CMake:
 *   cmake -DKELVANE_MUTANT=<name> ...   (see tests/torture/CMakeLists.txt)
 *
 *   KELVANE_MUTANT_READER_RECHECK  (reader_recheck) readers keep a pass
 *       without checking, after the copy, that the slots they used still
 *       carry the write numbers their snapshot promised (store/read.cpp),
 *       so a copy that overlapped a write reaches the caller: torn
 *       payloads, timestamps of another entry.
 *   KELVANE_MUTANT_NOTIFY_FLAG     (notify_flag) a writer's notification
 *       pass sets its phase's walker count to 1 and clears it to 0 instead
 *       of counting the writers walking the list (store/write.cpp): of two
 *       writers in one phase, the first to finish lets an unsubscribe
 *       release an entry the other is still about to call. The twin's user
 *       platform then keeps freed blocks aside for a while instead of
 *       reusing them (KVP_USER_QUARANTINE_FREED, platform/user/memory.cpp),
 *       so that the stale call reaches the harness's callback with its
 *       released record instead of crashing.
 *   KELVANE_MUTANT_WRITER_LOCK     (writer_lock) writers of one cache are
 *       not serialised (store/write.cpp): two of them fill the same slot
 *       and publish the same bank, losing, duplicating or tearing entries.
 *   KELVANE_MUTANT_READER_LOCK     (reader_lock) readers make each pass
 *       under the cache's write_lock (store/read.cpp), holding writers up:
 *       the harness counts the locks taken inside reads (tests/torture/).
 */
#ifndef KELVANE_STORE_MUTANTS_H
#define KELVANE_STORE_MUTANTS_H

#ifndef KELVANE_MUTANT_READER_RECHECK
#define KELVANE_MUTANT_READER_RECHECK 0
#endif
#ifndef KELVANE_MUTANT_NOTIFY_FLAG
#define KELVANE_MUTANT_NOTIFY_FLAG 0
#endif
#ifndef KELVANE_MUTANT_WRITER_LOCK
#define KELVANE_MUTANT_WRITER_LOCK 0
#endif

#ifndef KELVANE_MUTANT_READER_LOCK
#define KELVANE_MUTANT_READER_LOCK 0
#endif

#endif
