// The one WebKitWebContext that every web view of the application shares:
// the asset URL scheme and the downloads.
#pragma once

#include <string>

#include <webkit2/webkit2.h>

#include "shell/gtk/gobject_ptr.hpp"

namespace shell::gtk {

class GtkApp;

class WebContext {
public:
  explicit WebContext(GtkApp &app);
  WebContext(const WebContext &) = delete;
  WebContext &operator=(const WebContext &) = delete;

  WebKitWebContext *get() const { return context_.get(); }
  // The key that the pages' invokes must carry (new at every run).
  const std::string &invoke_key() const { return invoke_key_; }

private:
  static void on_scheme_request(WebKitURISchemeRequest *request, gpointer self);
  static void on_download_started(WebKitWebContext *context,
                                  WebKitDownload *download, gpointer self);

  GtkApp &app_;
  GObjectPtr<WebKitWebContext> context_;
  std::string invoke_key_;
};

} // namespace shell::gtk
