/*
 * Sets up the WebKitWebContext that every window shares: its storage folders, the asset URL scheme
 * and download handling. Each scheme request is tagged with the label of the window that sent it,
 * resolved by GtkApp on an asset worker, and finished on the main thread through run_on_main. Each
 * download gets a DownloadState tied to the download object. On decide-destination the window's
 * download handler is shown a proposed path, and failed and finished report the outcome to the
 * same handler. A view that matches no listed window gets an empty label.
 */
#include "shell/gtk/web_context.hpp"

#include <filesystem>

#include <libsoup/soup.h>

#include "shell/gtk/download_path.hpp"
#include "shell/gtk/gtk_app.hpp"
#include "shell/gtk/page_scripts.hpp"
#include "shell/gtk/web_window.hpp"
#include "util/log.hpp"

namespace shell::gtk {

namespace {

constexpr std::string_view kLogTarget = "shell::gtk";

// The label of the window whose web view this is; empty when none.
std::string label_of(GtkApp &app, WebKitWebView *view) {
  // A linear scan that compares each listed window's view pointer with the given one.
  for (const auto &info : app.windows()) {
    if (WebWindow *w = app.find_window(info.label); w && w->view() == view) {
      return info.label;
    }
  }
  return {};
}

// Answers a scheme request with a resolved response (main thread).
void finish_request(WebKitURISchemeRequest *request, AssetResponse response) {
  // The body moves into a heap string that the GBytes frees itself, so the response streams from
  // it without another copy.
  auto *body = new std::string(std::move(response.body));
  GBytesPtr bytes(g_bytes_new_with_free_func(
      body->data(), body->size(),
      [](gpointer p) { delete static_cast<std::string *>(p); }, body));
  // The memory stream keeps its own reference to bytes, so releasing the local GBytesPtr
  // afterwards is fine.
  auto stream = GObjectPtr<GInputStream>::adopt(
      g_memory_input_stream_new_from_bytes(bytes.get()));
  auto answer =
      GObjectPtr<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(
          stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  // The asset status code is passed through as the HTTP status.
  webkit_uri_scheme_response_set_status(
      answer.get(), static_cast<guint>(response.status), nullptr);
  // The response takes the headers over.
  SoupMessageHeaders *headers =
      soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // A Content-Type header, matched without regard to case, sets the response's content type and
  // also stays among the headers.
  for (const auto &[name, value] : response.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "content-type") == 0) {
      webkit_uri_scheme_response_set_content_type(answer.get(), value.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer.get(), headers);
  // Reached only through run_on_main, since only the main thread may finish a request.
  webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

} // namespace

namespace {

// The web views' own data (storage, caches) lives in the application data
// folder; without one WebKit picks its own folders.
GObjectPtr<WebKitWebContext> make_context(const PathResolver &paths) {
  // Without an application data folder, WebKit's default context is used.
  auto data = paths.app_data_dir();
  if (!data) {
    return GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new());
  }
  // For a data folder /x, storage goes to /x/webview and caches to /x/webview/cache.
  const std::string base = (*data / "webview").string();
  const std::string cache = (*data / "webview" / "cache").string();
  auto manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(
      WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
          WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", base.c_str(),
          "base-cache-directory", cache.c_str(), nullptr)));
  return GObjectPtr<WebKitWebContext>::adopt(
      webkit_web_context_new_with_website_data_manager(manager.get()));
}

} // namespace

WebContext::WebContext(GtkApp &app)
    : app_(app), context_(make_context(app.paths())),
      invoke_key_(new_invoke_key()) {
  WebKitWebContext *ctx = context_.get();
  const std::string scheme(kAssetScheme);
  // this is passed as user data with no destroy notify, so the WebContext must outlive any scheme
  // request.
  webkit_web_context_register_uri_scheme(
      ctx, scheme.c_str(), &WebContext::on_scheme_request, this, nullptr);
  // Pages of the scheme are a secure context, and their fetch() and
  // XMLHttpRequest reach the scheme like http.
  WebKitSecurityManager *security =
      webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(security,
                                                        scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              scheme.c_str());
  // Downloads from every web view of this context arrive here.
  g_signal_connect(ctx, "download-started",
                   G_CALLBACK(&WebContext::on_download_started), this);
}

void WebContext::on_scheme_request(WebKitURISchemeRequest *request,
                                   gpointer self) {
  auto *me = static_cast<WebContext *>(self);
  AssetRequest asset;
  asset.url = webkit_uri_scheme_request_get_uri(request);
  // The label is empty when the request's view belongs to no listed window.
  asset.window_label =
      label_of(me->app_, webkit_uri_scheme_request_get_web_view(request));
  // Assets are decompressed off the main thread; the answer goes back to
  // the main thread, which alone may finish the request.
  auto held = GObjectPtr<WebKitURISchemeRequest>::ref(request);
  GtkApp &app = me->app_;
  // app is captured by reference, so GtkApp must outlive pending asset work; resolve_asset runs on
  // the worker, and only finish_request runs on the main thread.
  app.spawn_asset_work([&app, held, asset = std::move(asset)]() mutable {
    AssetResponse response = app.resolve_asset(asset);
    app.run_on_main([held, response = std::move(response)]() mutable {
      finish_request(held.get(), std::move(response));
    });
  });
}

// --- downloads -------------------------------------------------------------

namespace {

// Per-download state, freed together with the download object. The handler is copied from the
// window when the download starts, so it keeps working after the window closes.
struct DownloadState {
  GtkApp *app;
  std::string label; // the web view that started it
  std::function<bool(App &, DownloadEvent &)> handler;
  std::string path; // the destination
  bool failed = false;
};

// Returns an empty string when the download has no request or no URI.
std::string url_of(WebKitDownload *download) {
  WebKitURIRequest *request = webkit_download_get_request(download);
  const gchar *uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

gboolean on_decide_destination(WebKitDownload *download,
                               gchar *suggested_filename, gpointer data) {
  auto *state = static_cast<DownloadState *>(data);
  // Where WebKit would put it: the downloads folder, the suggested name.
  std::filesystem::path folder;
  // The folder comes from the app's download folder first, then the XDG download folder, then the
  // home folder.
  if (auto dir = state->app->paths().download_dir()) {
    folder = *dir;
  } else if (const gchar *special =
                 g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) {
    folder = special;
  } else {
    folder = g_get_home_dir();
  }
  const std::string suggested = suggested_filename ? suggested_filename : "";
  // When download_destination yields nothing, folder/suggested is proposed as it stands.
  const auto proposed = download_destination(folder, suggested);
  DownloadEvent event;
  event.kind = DownloadEvent::Kind::Requested;
  event.webview_label = state->label;
  event.url = url_of(download);
  event.path = proposed ? proposed->string() : (folder / suggested).string();
  // The handler may rewrite event.path or veto the download by returning false; returning TRUE
  // tells WebKit the destination has been handled.
  if (state->handler && !state->handler(*state->app, event)) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // Whatever the handler chose, an existing file is never overwritten.
  std::filesystem::path target(event.path);
  // The chosen name is checked again in the folder the handler picked, and kept as given when
  // download_destination yields nothing.
  if (auto free_name = download_destination(target.parent_path(),
                                            target.filename().string())) {
    target = *free_name;
  }
  GErrorOut error;
  // WebKit takes a file URI; a path that cannot be converted, such as a relative one, cancels the
  // download.
  GCharPtr uri(g_filename_to_uri(target.c_str(), nullptr, error.out()));
  if (!uri) {
    util::log::warn(kLogTarget, "download destination {}: {}", target.string(),
                    error.message());
    webkit_download_cancel(download);
    return TRUE;
  }
  // Kept for the Finished event.
  state->path = target.string();
  webkit_download_set_destination(download, uri.get());
  return TRUE;
}

void on_download_failed(WebKitDownload *, GError *error, gpointer data) {
  auto *state = static_cast<DownloadState *>(data);
  // Read by on_download_finished, so a download that failed before finishing reports success as
  // false.
  state->failed = true;
  util::log::debug(kLogTarget, "download failed: {}",
                   error && error->message ? error->message : "");
}

void on_download_finished(WebKitDownload *download, gpointer data) {
  auto *state = static_cast<DownloadState *>(data);
  // Without a handler, no Finished event is sent.
  if (!state->handler) {
    return;
  }
  DownloadEvent event;
  event.kind = DownloadEvent::Kind::Finished;
  event.webview_label = state->label;
  event.url = url_of(download);
  event.path = state->path;
  event.success = !state->failed;
  state->handler(*state->app, event);
}

} // namespace

void WebContext::on_download_started(WebKitWebContext *,
                                     WebKitDownload *download, gpointer self) {
  auto *me = static_cast<WebContext *>(self);
  auto *state = new DownloadState{};
  state->app = &me->app_;
  state->label = label_of(me->app_, webkit_download_get_web_view(download));
  // When no window has this label the handler stays empty: decide-destination accepts the proposal
  // as it is, and finished reports nothing.
  if (WebWindow *w = me->app_.find_window(state->label)) {
    state->handler = w->download_handler();
  }
  // The state lives as long as the download object.
  g_object_set_data_full(
      G_OBJECT(download), "quorrin-download", state,
      [](gpointer p) { delete static_cast<DownloadState *>(p); });
  // All three signals share this state pointer, which stays valid until the download object is
  // finalized.
  g_signal_connect(download, "decide-destination",
                   G_CALLBACK(on_decide_destination), state);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), state);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished),
                   state);
}

} // namespace shell::gtk
