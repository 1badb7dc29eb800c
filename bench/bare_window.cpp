// The reference of the start-up benchmark: one GTK window with one WebKit view showing a
// static page of a given size. Prints "loaded" on standard error at the page's
// load-finished and runs until it is stopped.
// Usage: bare_window WIDTH HEIGHT PAGE_BYTES
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: bare_window WIDTH HEIGHT PAGE_BYTES\n", stderr);
    return 2;
  }
  const int width = std::atoi(argv[1]);
  const int height = std::atoi(argv[2]);
  const std::size_t bytes = std::strtoull(argv[3], nullptr, 10);
  gtk_init(nullptr, nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare window");
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     std::fputs("loaded\n", stderr);
                     std::fflush(stderr);
                   }),
                   nullptr);

  const std::string head = "<!doctype html><html><head><meta charset=\"utf-8\"><title>Bare</title></head><body><p>";
  const std::string tail = "</p></body></html>";
  std::string page = head;
  page.append(bytes > head.size() + tail.size() ? bytes - head.size() - tail.size() : 0, 'x');
  page += tail;
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
