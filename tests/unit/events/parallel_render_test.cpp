#include "events/parallel_render.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "base/cores.h"
#include "base/ordered_pipeline.h"
#include "base/output.h"
#include "support/capture_out.h"

namespace audit::events {

namespace {

// Segments of uneven length (some empty), each row naming its segment, so
// that a segment written twice, lost or out of place shows in the bytes.
class NumberedRows final : public SegmentRun {
 public:
  std::size_t write_segment(std::size_t segment, std::int32_t* rows_printed) override {
    if (rows_printed == nullptr) rendered.fetch_add(1);
    const std::size_t rows = segment % 7 == 3 ? 0 : 1 + segment % 5;
    for (std::size_t r = 0; r < rows; ++r) {
      if (rows_printed != nullptr && (*rows_printed)++ == 0) write_head();
      base::OutputBuffer& b = base::out_buffer();
      b.put("<tr>");
      b.put_unsigned(segment);
      b.put('.');
      b.put_unsigned(r);
      b.put(std::string(segment % 11 == 0 ? 70000 : 40, 'x'));  // now and then past the buffer
      b.put("</tr>\n");
    }
    return rows;
  }
  void write_head() override { base::out_buffer().put("<thead>\n"); }

  std::atomic<int> rendered{0};  // segments a helper rendered
};

struct Written {
  std::string out;
  std::int32_t rows;
  int rendered;
};

Written write(std::size_t count, int threads) {
  NumberedRows run;
  std::int32_t rows_printed = 0;
  test::CaptureOut out;
  write_segments(run, count, threads, rows_printed);
  base::flush_out();
  return {out.text(), rows_printed, run.rendered.load()};
}

}  // namespace

// The serial switch and the pipeline's fault knob leave the bytes and the
// row count those of one thread; in a serial run no helper renders a thing.
TEST(ParallelRender, SerialAndFaultyRunsWriteWhatOneThreadWrites) {
  constexpr std::size_t count = 400;
  const Written one = write(count, 1);
  ASSERT_GT(one.rows, 0);
  EXPECT_EQ(one.rendered, 0);
  struct Case {
    const char* what;
    int threads;
    bool serial;
    long items;  // base::pipeline_items_left
  };
  const Case cases[] = {
      {"helpers", 4, false, -1},
      {"most helpers", max_render_threads + 3, false, -1},
      {"serial", 4, true, -1},
      {"no item for a helper", 4, false, 0},
      {"a few items for helpers", 3, false, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::set_serial(c.serial);
    base::pipeline_items_left = c.items;
    const Written got = write(count, c.threads);
    base::pipeline_items_left = -1;
    base::set_serial(false);
    EXPECT_EQ(got.rows, one.rows);
    EXPECT_TRUE(got.out == one.out);
    if (c.serial || c.items == 0) {
      EXPECT_EQ(got.rendered, 0);
    }
    if (c.items > 0) {
      EXPECT_LE(got.rendered, c.items);
    }
  }
}

}  // namespace audit::events
