// One window of the application: a GtkWindow holding one WebKitWebView.
// Main thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/gtk/gobject_ptr.hpp"
#include "shell/page_call_parts.hpp"
#include "shell/shell.hpp"
#include "util/json_budget.hpp"
#include "util/result.hpp"

namespace shell::gtk {

class GtkApp;

class WebWindow {
public:
  WebWindow(GtkApp &app, const WindowOptions &options);
  ~WebWindow();
  WebWindow(const WebWindow &) = delete;
  WebWindow &operator=(const WebWindow &) = delete;

  const std::string &label() const { return label_; }
  WebKitWebView *view() const { return view_.get(); }
  GtkWindow *window() const { return GTK_WINDOW(window_.get()); }

  void show();
  void hide();
  void focus();
  void minimize();
  void unminimize();
  void set_maximized(bool on);
  void set_fullscreen(bool on);
  void set_title(const std::string &title);
  void navigate(const std::string &url);
  // Destroys the widgets; the application hears of it through destroy.
  void destroy();
  // The URL of the page now shown (its committed URL, or a change within
  // its origin); the start URL before the first load.
  std::string url() const;
  // Whether that page is one of the application's own.
  bool shows_app_page() const;

  // Moves and resizes the window (outer position, inner size).
  void set_bounds(const WindowBounds &bounds);
  // The handler of the web view's downloads (may be empty).
  const std::function<bool(App &, DownloadEvent &)> &download_handler() const {
    return download_handler_;
  }

  // Sets or clears the urgency hint (cleared by itself when the window gets
  // the focus).
  void set_urgent(bool on);
  // Starts moving the window with the pointer (left button held).
  void start_dragging();

  // Delivers an event to the page; the payload is JSON text, passed to the
  // page as an argument.
  void deliver(const std::string &event, const std::string &payload_json);
  // Runs `script` in the page (a promise it yields is awaited) and hands its
  // result as JSON text ("null" for undefined) to `done`.
  using EvalDone = std::function<void(util::Result<std::string>)>;
  void eval(const std::string &script, EvalDone done);
  // Writes a PNG of the window's content to `path`.
  void snapshot(const std::string &path,
                std::function<void(util::Status)> done);

private:
  static gboolean on_delete(GtkWidget *, GdkEvent *, gpointer self);
  static void on_destroy(GtkWidget *, gpointer self);
  static gboolean on_state(GtkWidget *, GdkEventWindowState *event,
                           gpointer self);
  static gboolean on_focus_in(GtkWidget *, GdkEvent *, gpointer self);
  static gboolean on_focus_out(GtkWidget *, GdkEvent *, gpointer self);
  static gboolean on_configure(GtkWidget *, GdkEventConfigure *event,
                               gpointer self);
  static void on_map_changed(GtkWidget *, gpointer self);
  static void on_uri_changed(WebKitWebView *, GParamSpec *, gpointer self);
  static void on_load_changed(WebKitWebView *, WebKitLoadEvent event,
                              gpointer self);
  static gboolean on_decide_policy(WebKitWebView *,
                                   WebKitPolicyDecision *decision,
                                   WebKitPolicyDecisionType type,
                                   gpointer self);
  static gboolean on_load_failed(WebKitWebView *, WebKitLoadEvent,
                                 gchar *failing_uri, GError *error,
                                 gpointer self);
  static GtkWidget *on_create(WebKitWebView *, WebKitNavigationAction *action,
                              gpointer self);
  void page_changed(bool committed);
  static gboolean on_script_message(WebKitUserContentManager *,
                                    JSCValue *message,
                                    WebKitScriptMessageReply *reply,
                                    gpointer self);

  GtkApp &app_;
  std::string label_;
  // A window opened at an application page keeps its top frame there.
  bool app_window_ = false;
  std::string page_url_;
  GObjectPtr<GtkWidget> window_;
  GObjectPtr<WebKitWebView> view_;
  GObjectPtr<WebKitUserContentManager> content_;
  std::function<bool(App &, DownloadEvent &)> download_handler_;
  // The scripts of `eval` still running, answered once each.
  struct EvalBook {
    uint64_t next_id = 1;
    std::map<uint64_t, EvalDone> pending;
    EvalDone take(uint64_t id); // null when already answered
    void fail_all(const std::string &why);
  };
  std::shared_ptr<EvalBook> evals_ = std::make_shared<EvalBook>();
  // The page's invokes between their text and their dispatch, in the
  // order the page sent them: counted and built on a page lane, one turn
  // of the window's at a time, then dispatched on the main thread.
  struct PageCall;
  struct PageCalls : std::enable_shared_from_this<PageCalls> {
    PageCalls(GtkApp &app, WebWindow *window, std::string label);
    ~PageCalls();
    // Queues a call; starts the window's turn when none runs. On the main
    // thread.
    void add(std::unique_ptr<PageCall> call);
    void build_turn();
    static void build(PageCall &call);
    // On the main thread, in the order of the page's calls.
    void dispatch(PageCall &call);

    GtkApp &app;
    WebWindow *window; // main thread only; null once the window is gone
    const std::string label;
    std::mutex mutex;
    std::deque<std::unique_ptr<PageCall>> queue;
    bool building = false;
    // Calls queued and not yet dispatched; main thread only.
    std::size_t undispatched = 0;
    // The parts of long calls received so far; main thread only.
    CallParts parts{util::JsonBudget::process()};
  };
  std::shared_ptr<PageCalls> page_calls_;
  bool destroyed_ = false;
  int width_ = 0, height_ = 0, x_ = 0, y_ = 0;
};

} // namespace shell::gtk
