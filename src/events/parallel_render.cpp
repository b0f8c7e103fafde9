#include "events/parallel_render.h"

#include <pthread.h>
#include <unistd.h>

#include "base/run_settings.h"
#include "events/html.h"
#include "log/helper_thread.h"

namespace audit::events {

namespace {

int render_threads = 0;

struct Job {
  const std::function<void(std::size_t, RenderedPart&)>* render;
  std::size_t index;
  RenderedPart* part;
};

void run_job(Job& job) {
  OutputBuffer& b = out_buffer();
  b.set_sink(&job.part->text);
  (*job.render)(job.index, *job.part);
  b.set_sink(nullptr);
}

void* run_job_thread(void* job) {
  run_job(*static_cast<Job*>(job));
  return nullptr;
}

}  // namespace

int render_thread_count() {
  if (render_threads > 0) return render_threads;
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  return cores >= 8 ? 8 : (cores > 1 ? static_cast<int>(cores) : 1);
}

void set_render_threads(int threads) { render_threads = threads > 0 ? threads : 0; }

void render_parts(std::vector<RenderedPart>& parts,
                  const std::function<void(std::size_t, RenderedPart&)>& render) {
  std::vector<Job> jobs(parts.size());
  std::vector<pthread_t> threads(parts.size());
  std::vector<bool> started(parts.size(), false);
  for (std::size_t i = 0; i < parts.size(); ++i) jobs[i] = {&render, i, &parts[i]};
  for (std::size_t i = 1; i < parts.size(); ++i)
    started[i] = log::start_helper_thread(threads[i], run_job_thread, &jobs[i]);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i == 0 || !started[i]) run_job(jobs[i]);
  }
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (started[i]) ::pthread_join(threads[i], nullptr);
  }
}

void write_parts(const std::vector<RenderedPart>& parts, const std::function<void()>& head) {
  OutputBuffer& b = out_buffer();
  for (const RenderedPart& part : parts) {
    if (part.rows == 0) continue;
    if (base::run_settings.rows_printed == 0) head();
    base::run_settings.rows_printed += static_cast<std::int32_t>(part.rows);
    b.put(part.text);
  }
}

}  // namespace audit::events
