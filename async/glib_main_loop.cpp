/*
 * Runs callbacks as one-shot sources on GLib's default main context. Posting and starting a timer
 * both move the function to the heap and give it to a source, which calls it through runOnce and
 * frees it through destroyWork, whether it fired or was cancelled.
 */
#include "async/glib_main_loop.h"

#include <glib.h>

#include <memory>

namespace recorder {
namespace {

using Work = std::function<void()>;

gboolean runOnce(gpointer data) {
    (*static_cast<Work*>(data))();
    return G_SOURCE_REMOVE;
}

void destroyWork(gpointer data) { delete static_cast<Work*>(data); }

}  // namespace

void GlibMainLoop::post(std::function<void()> fn) {
    GSource* source = g_idle_source_new();
    // Idle sources start at a lower priority, where steady event traffic could hold posted work
    // back.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runOnce, new Work(std::move(fn)), destroyWork);
    g_source_attach(source, g_main_context_default());
    // The context keeps its own reference once the source is attached.
    g_source_unref(source);
}

MainLoop::TimerId GlibMainLoop::startTimer(Duration delay, std::function<void()> fn) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
    // Fractions of a millisecond are dropped, so 1.9 ms becomes 1, and a negative delay becomes 0.
    GSource* source = g_timeout_source_new(static_cast<guint>(ms < 0 ? 0 : ms));
    g_source_set_callback(source, runOnce, new Work(std::move(fn)), destroyWork);
    auto id = g_source_attach(source, g_main_context_default());
    g_source_unref(source);
    return id;
}

void GlibMainLoop::cancelTimer(TimerId id) {
    if (id == 0) return;
    if (GSource* source = g_main_context_find_source_by_id(g_main_context_default(), static_cast<guint>(id)))
        g_source_destroy(source);
}

bool GlibMainLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Wake at least every 10 ms to look at the deadline.
        guint wake = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
        g_main_context_iteration(g_main_context_default(), TRUE);
        // When another source ended the wait, the wake timer is still pending and would pile up
        // with each pass.
        if (GSource* s = g_main_context_find_source_by_id(g_main_context_default(), wake)) g_source_destroy(s);
    }
    return true;
}

}  // namespace recorder
