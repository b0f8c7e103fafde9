// src/log/prefetch.h: inflates the compressed day files a period walk will
// read next on worker threads (a base::OrderedPipeline, an item a file), so
// that the reader parses one day while the next is being inflated. Serves the
// walks the day workers do not read: mobile pages, and reports whose day
// workers could not start. Called by the period walk (the plan) and by
// LogStream::open_gzip (which takes a prefetched file when there is one).
#pragma once

#include <cstddef>

namespace audit::log {

// A plan is made by plan_day_file for each compressed day file, in the order
// they will be opened (the path is copied), then start_prefetch; it replaces
// an earlier plan. When memory runs out the plan ends with the files it has,
// and the reader inflates the rest: the bytes read are the same either way.
// Both do nothing when prefetching is off.
void plan_day_file(const char* path);
// Starts the workers on the files planned; without a worker (none set, one
// core, a serial run, no thread to be had) the plan is dropped.
void start_prefetch();

// Stops the workers and frees what they inflated that nobody took; the
// reader of a file still open inflates the rest of it itself.
void stop_prefetch();

// Workers to run (0: off, every file is inflated by its reader; negative:
// the default, 2 when the machine has more than one core, else 0); at most
// max_prefetch_workers.
void set_prefetch_workers(int workers);
constexpr int max_prefetch_workers = 8;

class PrefetchedFile;

// The planned file for `path` when it is the next one of the plan (files of
// the plan passed over are dropped); null when the reader must inflate it.
[[nodiscard]] PrefetchedFile* claim_prefetched(const char* path);

enum class ChunkResult { data, end, failed };

// Next run of the file's decoded bytes, in order, exactly as the reader's
// own inflating would hand them out; the caller gives `data` back with
// give_back_chunk once read.
// `failed`: the worker ran out of memory or was stopped after the chunks
// given so far, and the reader must inflate the rest itself. Waits while the worker catches up.
[[nodiscard]] ChunkResult next_chunk(PrefetchedFile* file, unsigned char*& data,
                                     std::size_t& size);

void give_back_chunk(unsigned char* data);

// Gives the file back (read to its end or not); its worker stops early.
void release_prefetched(PrefetchedFile* file);

// Tests only: the workers get this many more chunk buffers, then run out of
// memory; negative: never.
extern long chunk_buffers_left;
// Tests only: this many more allocations of a plan (its record, its list of
// files, each file and its path) succeed, then they fail; negative: never.
extern long plan_allocations_left;

}  // namespace audit::log
