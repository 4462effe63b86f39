#include "shell/main_loop.h"

#include <glib.h>

namespace vorlix::shell {
namespace {

using Task = std::move_only_function<void()>;

gboolean run_task(gpointer data) {
  (*static_cast<Task*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) { delete static_cast<Task*>(data); }

}  // namespace

void run_on_main(Task fn) {
  // Not g_main_context_invoke: from a thread that can acquire an idle main
  // context, that would run the task there, off the main thread.
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return;
  }
  post_to_main(std::move(fn));
}

void post_to_main(Task fn) {
  // Sources of one priority are dispatched in the order they were attached.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_task, new Task(std::move(fn)), delete_task);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace vorlix::shell
