#include "log/prefetch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gzip_writer.h"
#include "base/cores.h"
#include "base/ordered_pipeline.h"
#include "log/helper_thread.h"
#include "log/log_stream.h"
#include "support/appliance_tree.h"

namespace audit::log {

namespace {

// Lines of many lengths, a few longer than a decoded block, so that a file
// spans many chunks and some lines run across them.
std::string day_text(int seed_value, int lines) {
  std::string text;
  unsigned seed = static_cast<unsigned>(seed_value);
  for (int i = 0; i < lines; ++i) {
    seed = seed * 1103515245u + 12345u;
    std::size_t length = (seed >> 16) % 300;
    if (i % 5003 == 17) length = 600000;
    text += std::to_string(i) + "\t" + std::string(length, static_cast<char>('a' + i % 26)) + "\n";
  }
  return text;
}

std::vector<std::string> pieces_of(LogStream& stream, std::size_t size) {
  std::vector<std::string> pieces;
  std::vector<char> buf(size + 1);
  for (std::size_t n; (n = stream.read_line(buf.data(), size)) != 0;) pieces.emplace_back(buf.data(), n);
  return pieces;
}

// Plans `paths` in their order and starts the workers.
void plan(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) plan_day_file(path.c_str());
  start_prefetch();
}

class Prefetch : public test::ApplianceTree {
 protected:
  void SetUp() override {
    test::ApplianceTree::SetUp();
    set_prefetch_workers(2);
  }
  void TearDown() override {
    stop_prefetch();
    chunk_buffers_left = -1;
    plan_allocations_left = -1;
    helper_threads_left = -1;
    set_prefetch_workers(-1);
    test::ApplianceTree::TearDown();
  }

  std::string put(const std::string& name, const std::string& bytes) {
    write_file(name, bytes);
    return root() + "/" + name;
  }

  // What the reader gets inflating the file itself: the reference.
  static std::vector<std::string> inflated(const std::string& path, std::size_t size) {
    LogStream stream = LogStream::inflate_gzip(path.c_str());
    return pieces_of(stream, size);
  }
};

}  // namespace

// Whatever a file holds, the pieces of a prefetched file are those its
// reader would have inflated, at any piece size.
TEST_F(Prefetch, PlannedFilesReadAsInflated) {
  const std::string whole = tools::gzip_bytes(day_text(1, 20000));
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"large day", whole},
      {"several members", tools::gzip_bytes("a\nb") + tools::gzip_bytes("c\n") + whole},
      {"cut short", whole.substr(0, whole.size() / 2)},
      {"wrong checksum", whole.substr(0, whole.size() - 8) + "\x01\x02\x03\x04" +
                             whole.substr(whole.size() - 4)},
      {"empty file", ""},
      {"not gzip", "plain\ntext\n"},
      {"small day", tools::gzip_bytes(day_text(2, 40))},
  };
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < cases.size(); ++i)
    paths.push_back(put("day" + std::to_string(i) + ".gz", cases[i].bytes));
  paths.push_back(root() + "/missing.gz");
  for (std::size_t size : {std::size_t{3999}, std::size_t{17}}) {
    plan(paths);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      SCOPED_TRACE(i < cases.size() ? cases[i].name : "missing file");
      SCOPED_TRACE(size);
      LogStream stream = LogStream::open_gzip(paths[i].c_str());
      ASSERT_TRUE(stream.ok());
      EXPECT_EQ(pieces_of(stream, size), inflated(paths[i], size));
    }
    stop_prefetch();
  }
}

// Only the next file of the plan is handed over: opening a later one passes
// over those before it, which are then read as if nothing had been planned.
TEST_F(Prefetch, PlanIsTakenInOrder) {
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i)
    paths.push_back(put("d" + std::to_string(i) + ".gz", tools::gzip_bytes(day_text(i, 3000))));
  const std::string unplanned = put("other.gz", tools::gzip_bytes(day_text(9, 100)));
  plan(paths);

  EXPECT_EQ(claim_prefetched(unplanned.c_str()), nullptr);
  PrefetchedFile* third = claim_prefetched(paths[2].c_str());
  ASSERT_NE(third, nullptr);
  release_prefetched(third);
  EXPECT_EQ(claim_prefetched(paths[0].c_str()), nullptr);
  EXPECT_EQ(claim_prefetched(paths[1].c_str()), nullptr);

  for (const std::string& path : {paths[0], paths[3], unplanned}) {
    SCOPED_TRACE(path);
    LogStream stream = LogStream::open_gzip(path.c_str());
    EXPECT_EQ(pieces_of(stream, 3999), inflated(path, 3999));
  }
}

// A file closed after its first line (the mobile row limit) frees its worker
// for the next file, and stopping never waits on a file nobody reads.
TEST_F(Prefetch, FileLeftEarlyDoesNotHoldUpTheRest) {
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i)
    paths.push_back(put("d" + std::to_string(i) + ".gz", tools::gzip_bytes(day_text(i, 30000))));
  plan(paths);
  {
    LogStream first = LogStream::open_gzip(paths[0].c_str());
    char line[4000];
    ASSERT_GT(first.read_line(line, sizeof line), 0u);
  }
  LogStream second = LogStream::open_gzip(paths[1].c_str());
  EXPECT_EQ(pieces_of(second, 3999), inflated(paths[1], 3999));
  stop_prefetch();  // the third file is planned and never opened
}

// Stopping the plan while a file is open (its worker cut off, or the file not
// yet started) leaves the rest of that file to its reader.
TEST_F(Prefetch, StoppingWhileReadingLosesNothing) {
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i)
    paths.push_back(put("d" + std::to_string(i) + ".gz", tools::gzip_bytes(day_text(i, 30000))));
  for (std::size_t open_index : {std::size_t{0}, std::size_t{2}}) {
    SCOPED_TRACE(open_index);
    plan(paths);
    LogStream stream = LogStream::open_gzip(paths[open_index].c_str());
    std::vector<char> buf(4000);
    std::vector<std::string> pieces;
    for (int i = 0; i < 10; ++i) {
      const std::size_t n = stream.read_line(buf.data(), 3999);
      pieces.emplace_back(buf.data(), n);
    }
    stop_prefetch();
    for (const std::string& piece : pieces_of(stream, 3999)) pieces.push_back(piece);
    EXPECT_EQ(pieces, inflated(paths[open_index], 3999));
  }
}

// A worker that runs out of memory part way leaves the rest of its file to
// the reader, which goes on where the chunks stopped.
TEST_F(Prefetch, WorkerOutOfMemoryIsTakenOverByTheReader) {
  const std::string path = put("day.gz", tools::gzip_bytes(day_text(5, 30000)));
  const std::vector<std::string> expected = inflated(path, 3999);
  for (long buffers : {0L, 1L, 3L, 7L}) {
    SCOPED_TRACE(buffers);
    chunk_buffers_left = buffers;
    plan({path});
    LogStream stream = LogStream::open_gzip(path.c_str());
    EXPECT_EQ(pieces_of(stream, 3999), expected);
    stop_prefetch();
    chunk_buffers_left = -1;
  }
}

// A plan that cannot be had whole (its record, its list, a file or a path
// short of memory, or fewer workers than asked) covers the files it got, and
// every file still reads as its reader would inflate it.
TEST_F(Prefetch, PlanShortOfMemoryOrThreadsReadsTheSame) {
  std::vector<std::string> paths;
  // More files than the plan's list first has room for, so that it grows.
  for (int i = 0; i < 70; ++i)
    paths.push_back(put("d" + std::to_string(i) + ".gz", tools::gzip_bytes(day_text(i, 40 + i))));
  paths.push_back(put("large.gz", tools::gzip_bytes(day_text(71, 20000))));
  std::vector<std::vector<std::string>> expected;
  for (const std::string& path : paths) expected.push_back(inflated(path, 3999));
  struct Case {
    long allocations;  // plan allocations that succeed
    long threads;      // helper threads that start
    bool planned;      // the first file comes from a worker
  };
  const Case cases[] = {
      {0, -1, false},   // no list of files
      {1, -1, false},   // no copy of the first path
      {2, -1, false},   // no record for the first file
      {3, -1, true},    // the plan ends after the first file
      {8, -1, true},
      {129, -1, true},  // the list cannot grow past its first room
      {-1, 0, false},   // no worker starts
      {-1, 1, true},    // one of two
  };
  // The plan's own record is made once, by the first plan of the process.
  plan({paths[0]});
  stop_prefetch();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.allocations) + " allocations, " + std::to_string(c.threads) +
                 " threads");
    plan_allocations_left = c.allocations;
    helper_threads_left = c.threads;
    plan(paths);
    plan_allocations_left = -1;
    helper_threads_left = -1;
    PrefetchedFile* first = claim_prefetched(paths[0].c_str());
    EXPECT_EQ(first != nullptr, c.planned);
    if (first != nullptr) release_prefetched(first);
    for (std::size_t i = 1; i < paths.size(); ++i) {
      SCOPED_TRACE(paths[i]);
      LogStream stream = LogStream::open_gzip(paths[i].c_str());
      ASSERT_TRUE(stream.ok());
      EXPECT_EQ(pieces_of(stream, 3999), expected[i]);
    }
    stop_prefetch();
  }
}

// No worker set, a serial run, or every file failed by the pipeline's fault
// knob: nothing is handed over and the reader inflates every file.
TEST_F(Prefetch, NoWorkersNoPlan) {
  const std::string path = put("day.gz", tools::gzip_bytes("one\ntwo\n"));
  const std::string later = put("later.gz", tools::gzip_bytes("three\n"));
  struct Case {
    const char* what;
    int workers;
    bool serial;
    long items;  // base::pipeline_items_left
  };
  const Case cases[] = {
      {"no workers", 0, false, -1},
      {"serial", 2, true, -1},
      {"every file fails", 2, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_prefetch_workers(c.workers);
    base::set_serial(c.serial);
    base::pipeline_items_left = c.items;
    plan({path, later});
    EXPECT_EQ(claim_prefetched(path.c_str()), nullptr);
    LogStream stream = LogStream::open_gzip(later.c_str());
    EXPECT_EQ(pieces_of(stream, 100), (std::vector<std::string>{"three\n"}));
    stop_prefetch();
    base::pipeline_items_left = -1;
    base::set_serial(false);
  }
}

}  // namespace audit::log
