// The back end's main loop: GLib's default context iterated by hand, with
// one queue of jobs that other threads post to it.
#include "framework/gtk/gtk_engine.h"

namespace melvra::fw::gtk {

GtkBackend::Impl::~Impl() {
  std::lock_guard lock(queue_mutex);
  if (drain_source != 0) g_source_remove(drain_source);
  drain_source = 0;
}

bool GtkBackend::Impl::post(std::function<void()> job) {
  std::lock_guard lock(queue_mutex);
  if (ended) return false;
  queue.push_back(std::move(job));
  // One idle source drains the whole queue, so jobs run in the order posted
  // (separate idle sources of one priority carry no such promise).
  if (drain_source == 0) drain_source = g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr);
  return true;
}

gboolean GtkBackend::Impl::drain(gpointer data) {
  auto* self = static_cast<Impl*>(data);
  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard lock(self->queue_mutex);
    jobs.swap(self->queue);
    self->drain_source = 0;
  }
  for (auto& job : jobs) {
    if (self->exit_requested()) break;
    job();
  }
  return G_SOURCE_REMOVE;
}

int GtkBackend::Impl::run_loop(std::function<void()> ready) {
  main_thread.store(std::this_thread::get_id());
  {
    std::lock_guard lock(queue_mutex);
    queue.push_front(std::move(ready));
    if (drain_source == 0) drain_source = g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr);
  }
  // Iterating by hand rather than with a GMainLoop: an exit asked for before
  // the loop started, or from another thread, is never lost.
  while (!exit_requested()) g_main_context_iteration(nullptr, TRUE);
  std::lock_guard lock(queue_mutex);
  ended = true;
  queue.clear();
  if (drain_source != 0) g_source_remove(drain_source);
  drain_source = 0;
  return exit_code.value_or(0);
}

void GtkBackend::Impl::request_exit(int code) {
  {
    std::lock_guard lock(queue_mutex);
    if (!exit_code) exit_code = code;
  }
  exit_flag.store(true);
  g_main_context_wakeup(nullptr);
}

}  // namespace melvra::fw::gtk
