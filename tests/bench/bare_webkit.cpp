// The smallest WebKitGTK program that shows the web UI: one GtkWindow with
// one WebKitWebView (same size, same autoplay setting as the application's
// windows) loading "quorrin://localhost", whose files it reads from the
// assets folder given as the only argument. It prints "loaded" once the
// first page has finished loading and then stays idle until it is ended.
// The start-up benchmark sets it beside the application.
#include <cstdio>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

std::string assets_dir;

void serve(WebKitURISchemeRequest *request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") {
    path = "/index.html";
  }
  const std::string file = assets_dir + path;
  gchar *data = nullptr;
  gsize size = 0;
  if (path.find("..") != std::string::npos ||
      !g_file_get_contents(file.c_str(), &data, &size, nullptr)) {
    g_autoptr(GError) error =
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    return;
  }
  g_autofree gchar *type = g_content_type_guess(
      file.c_str(), reinterpret_cast<const guchar *>(data), size, nullptr);
  g_autofree gchar *mime = g_content_type_get_mime_type(type);
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_data(
      data, static_cast<gssize>(size), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size),
                                   mime);
}

void on_load(WebKitWebView *, WebKitLoadEvent event, gpointer) {
  static bool reported = false;
  if (event == WEBKIT_LOAD_FINISHED && !reported) {
    reported = true;
    std::printf("loaded\n");
    std::fflush(stdout);
  }
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ASSETS_DIR\n", argv[0]);
    return 2;
  }
  assets_dir = argv[1];
  gtk_init(nullptr, nullptr);
  WebKitWebContext *context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "quorrin", serve, nullptr,
                                         nullptr);
  WebKitSecurityManager *security =
      webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "quorrin");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              "quorrin");

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1088, 700);
  GtkWidget *view = webkit_web_view_new_with_context(context);
  webkit_settings_set_media_playback_requires_user_gesture(
      webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), FALSE);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "quorrin://localhost");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
