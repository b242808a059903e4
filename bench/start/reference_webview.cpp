// The reference for the program's start and idle memory: the least a
// WebKitGTK program does to show a page and hear from it. One window, one
// web view, a page whose script posts one message through a script message
// handler; the message's arrival is written to stderr as one line, and the
// program then idles until it is ended. The window has the size of the
// program's main window (its drawing surface is the largest piece of either
// main process); everything else (settings, folders, the engine's processes)
// is WebKitGTK's default.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>reference</title></head>"
    "<body><p>reference</p><script>window.webkit.messageHandlers.ready.postMessage(\"ready\");</script>"
    "</body></html>";

void on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  // The same words the program's own first-command line ends in, so the
  // benchmark reads both the same way.
  std::fputs("first message from the page: ready\n", stderr);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1300, 828);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::ready", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "ready");
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  g_object_unref(content);

  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
