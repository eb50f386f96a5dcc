// The lock order of the engine: every lock of a tree (tavek-tree) and of the database above
// it (tavek), the embedded store's commit lock and posting cache, and the caches they share.
// Every lock's declaration cites this page ("see tavek/tree/lock_order.h"); a new lock is
// added here first.
//
// RULE 1, order. A thread that holds a lock takes only locks of a HIGHER number below, never
// one of its own number or lower (two locks of one row are never held together unless the row
// says so). Locks are released in the reverse order. A read lock is never upgraded: it is
// released and the write lock taken afresh.
//
// RULE 2, the interpreter lock. Python-facing calls hold the interpreter lock throughout, and
// no engine thread ever takes or waits for it, so no engine lock can wait on Python. A thread
// holding the interpreter lock waits for an engine lock only where the row says "GIL: wait";
// a row marked "GIL: try" is taken from such a thread only with a try-lock that reports
// failure instead of waiting. A "GIL: wait" lock is held only for bounded work (memory work,
// or file I/O of bounded size), never across a merge, a flush or another thread's progress.
//
// RULE 3, poisoning. The tree's and the database's locks are PoisonMutex / PoisonRwLock
// (tavek/tree/poison.h): a holder that stops leaves the lock poisoned and the next taker stops
// with "lock is poisoned" (the journal's writer lock reports Poisoned instead).
//
// "I/O": whether the lock may be held across file-system calls.
//
//  #  lock                         kind          guards                                    I/O  GIL
//  -- the embedded store (quorvane::memory::tavek) --
//  0  store commit                 mutex         one commit of the store's views at a time:  yes  wait
//                                                its keyspace writes, and the item-cell
//                                                rule's point reads between them; the mark
//                                                of a clear under way; the record of the
//                                                10-byte keys commits wrote under
//  -- database (tavek) --
//  1  journal                      mutex         the active journal's writer; one write     yes  wait
//                                                (append, persist, visibility) at a time;
//                                                rotation checks and memtable rotation
//  2  journal manager              rw lock       the sealed journals; rotation and          yes  wait
//                                                maintenance (deletes files)
//  3  keyspace map                 rw lock       name -> keyspace; held across keyspace     yes  wait
//                                                creation (folder, tree open, meta
//                                                ingestion)
//  4  worker pool handles          mutex         the worker threads' join handles           no   wait
//  5  snapshot tracker gc_lock     rw lock       open/close (shared) against gc and         no   wait
//                                                pull_up (exclusive)
//  6  snapshot tracker shards      mutex/shard   one shard of the open-snapshot map;        no   wait
//                                                taken under gc_lock, one shard at a time
//  -- one tree (tavek::tree); a thread holds the locks of one tree at a time --
//  7  major_compaction_lock        rw lock       compaction steps: shared by compact,       yes  try
//                                                exclusive for major_compact; held for the
//                                                whole step, merge included
//  7  flush_lock                   mutex         one flush (or ingestion) at a time; held   yes  try
//                                                for the whole flush. Never held together
//                                                with major_compaction_lock
//  8  compaction_state             mutex         the hidden table set; strategy choice,     yes  wait
//                                                table registration, a compaction's finish
//                                                (never held during the merge itself)
//  9  version history              rw lock       the SuperVersions. Read: memtable insert   yes  wait
//                                                (excludes sealing), snapshot copy. Write:
//                                                memtable seal (rotation) and every
//                                                SuperVersion swap (upgrade_version, which
//                                                persists the version file), maintenance
//  -- shared caches: leaves, nothing is taken while one is held --
//  10 block cache shards           rw lock/shard one shard of the block and blob cache       no   wait
//  10 descriptor table shards      rw lock/shard one shard of the open-file table (files     no   wait
//                                                are opened before the insert, outside it)
//  10 posting cache                rw lock       the embedded store's prefix -> postings    no   wait
//                                                map; never held during an engine scan or
//                                                a sink call
//  10 worker and flush-task        mutex/channel one channel's queue and handle counts; a    no   wait
//     channels                                   full or empty channel is waited out on a
//                                                condition variable, with the lock released
//
// Known paths, in order: a store commit takes 0, then per cell what a write takes, and reads
// blocks (10); a write takes 1 then 9 (read); a memtable rotation 1 then 9 (write);
// a journal rotation check 1, 2, 3 (3 released first), then 9 (read) per keyspace; a flush 7
// (flush_lock), then 8 and 9 (write) to register its tables; a compaction 7 (major), 8, 9; an
// ingestion 7 (flush_lock), 8, 9 (write); recovery's sealed-journal replay 2 (write) then 3
// (read), then 9 per tree; its active-journal replay 1 (to open the reader), released, then 3
// (read), then 9 per tree; the teardown 3 (write), released, then 2 (write). Block and file reads under any of
// them touch only 10.
#pragma once
