#include "shell/gtk/web_window.hpp"

#include <cairo.h>
#include <cstring>
#include <filesystem>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <libsoup/soup.h>

#include <fmt/format.h>

#include "app_identity.hpp"
#include "shell/gtk/gtk_app.hpp"
#include "shell/gtk/navigation.hpp"
#include "shell/gtk/page_scripts.hpp"
#include "shell/gtk/shell_open.hpp"
#include "shell/gtk/web_context.hpp"
#include "util/json.hpp"
#include "util/json_budget.hpp"
#include "util/log.hpp"
#include "util/reclaimer.hpp"

namespace shell::gtk {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "shell::gtk";

using ReplyPtr =
    UnrefPtr<WebKitScriptMessageReply, webkit_script_message_reply_unref>;
using UserScriptPtr = UnrefPtr<WebKitUserScript, webkit_user_script_unref>;
using CairoSurfacePtr = UnrefPtr<cairo_surface_t, cairo_surface_destroy>;

// Answers one invoke of a page: the answer travels to the main thread, the
// only one that may talk to WebKit, and reaches the page as the JSON text
// {"ok": bool, "value": VALUE}, which the bridge script turns into the
// promise's value or rejection.
class PageResponder final : public Responder {
public:
  PageResponder(GtkApp &app, ReplyPtr reply, GObjectPtr<JSCContext> context)
      : app_(app), reply_(std::move(reply)), context_(std::move(context)) {}
  ~PageResponder() override {
    if (!answered()) {
      reject(Json("the command ended without an answer"));
    }
  }

protected:
  // The value stays with its owner (a large one goes to the reclaimer).
  void deliver(bool ok, Json &value) override {
    deliver_chunks(ok, util::JsonText(util::dump_json(value)));
  }
  // A value written already gets the same envelope around it, the text
  // copied into it once.
  void deliver_text(bool ok, std::string json_text) override {
    deliver_chunks(ok, util::JsonText(std::move(json_text)));
  }
  void deliver_chunks(bool ok, util::JsonText json_text) override {
    const std::string_view head =
        ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"value\":";
    const std::size_t bytes = head.size() + json_text.size() + 1;
    // A text written out of a value read from outside stays held of the
    // budget until WebKit has taken it: its chunks and the text the page
    // gets while they are copied into it, then that text.
    std::shared_ptr<util::HeldBytes> held = json_text.take_held();
    if (held) {
      if (auto taken = held->grow_to(held->bytes() + bytes + 1,
                                     "answer too large: it would hold");
          !taken) {
        json_text = util::JsonText();
        held.reset();
        hand_over("{\"ok\":false,\"value\":" +
                      util::dump_json(Json(taken.error())) + "}",
                  nullptr);
        return;
      }
    }
    std::string text;
    text.reserve(bytes);
    text.append(head);
    for (const auto &chunk : json_text.chunks()) {
      text.append(chunk);
    }
    text.push_back('}');
    json_text = util::JsonText();
    if (held) {
      held->settle(text.capacity() + 1);
    }
    hand_over(std::move(text), std::move(held));
  }

private:
  // `held`: what the text holds of the budget, let go once WebKit has it.
  void hand_over(std::string text, std::shared_ptr<util::HeldBytes> held) {
    auto reply = std::make_shared<ReplyPtr>(std::move(reply_));
    auto context =
        std::make_shared<GObjectPtr<JSCContext>>(std::move(context_));
    app_.run_on_main(
        [reply, context, text = std::move(text), held = std::move(held)] {
          auto value = GObjectPtr<JSCValue>::adopt(
              jsc_value_new_string(context->get(), text.c_str()));
          webkit_script_message_reply_return_value(reply->get(), value.get());
          reply->reset();
          context->reset();
        });
  }

  GtkApp &app_;
  ReplyPtr reply_;
  GObjectPtr<JSCContext> context_;
};

// Adds a script for the top frame of the application's pages, in the world
// `world` (null: the page's own). A user script's allow list cannot name
// the start page (its path is empty), so the script checks the page's
// location itself: at document start nothing of the page has run yet, and
// the bridge's world is out of the page's reach anyway.
void add_app_script(WebKitUserContentManager *content,
                    const std::string &source, const char *world) {
  const std::string guarded =
      fmt::format("if (window.top === window && location.protocol === '{}:' && "
                  "location.host === 'localhost') {{\n{}\n}}\n",
                  kAssetScheme, source);
  UserScriptPtr script(
      world
          ? webkit_user_script_new_for_world(
                guarded.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr,
                nullptr)
          : webkit_user_script_new(
                guarded.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(content, script.get());
}

// Whether WebKit makes a download of this response (an attachment, or a
// type it cannot show) rather than a page.
bool is_download(WebKitResponsePolicyDecision *decision) {
  if (!webkit_response_policy_decision_is_mime_type_supported(decision)) {
    return true;
  }
  WebKitURIResponse *response =
      webkit_response_policy_decision_get_response(decision);
  SoupMessageHeaders *headers =
      response ? webkit_uri_response_get_http_headers(response) : nullptr;
  const char *disposition =
      headers ? soup_message_headers_get_one(headers, "Content-Disposition")
              : nullptr;
  return disposition && g_ascii_strncasecmp(disposition, "attachment", 10) == 0;
}

// Hands a URL that a page of the application navigated to to the system
// opener; the window stays where it is.
void open_outside(const std::string &label, std::string_view url) {
  if (auto opened = open_url(url); !opened) {
    util::log::warn(kLogTarget, "window {}: {}", label, opened.error());
  }
}

void refuse(const std::string &label, std::string_view url) {
  util::log::warn(kLogTarget, "window {}: refused to navigate to {}", label,
                  url);
}

// The one browser argument that WebKitGTK has a setting for.
constexpr std::string_view kAutoplayWithoutGesture =
    "--autoplay-policy=no-user-gesture-required";

// The body of the function that `eval` runs: the script is evaluated as a
// program in the page's global scope, and a promise it yields is awaited.
// Its value comes back as its JSON text, written in the page: one string
// crosses to this process, however large the value (a value itself would
// be copied over element by element).
constexpr const char *kEvalBody =
    "const value = await (0, eval)(script);"
    "return value === undefined ? undefined : JSON.stringify(value);";

} // namespace

namespace {

// The window's title follows the page's (the product name while the page
// has none).
void on_page_title(WebKitWebView *view, GParamSpec *, gpointer self) {
  const gchar *title = webkit_web_view_get_title(view);
  static_cast<WebWindow *>(self)->set_title(title ? title : "");
}

} // namespace

WebWindow::WebWindow(GtkApp &app, const WindowOptions &options)
    : app_(app), label_(options.label), app_window_(is_app_origin(options.url)),
      page_url_(options.url), download_handler_(options.download_handler),
      page_calls_(std::make_shared<PageCalls>(app, this, options.label)) {
  content_ = GObjectPtr<WebKitUserContentManager>::adopt(
      webkit_user_content_manager_new());
  // The handler exists only in the bridge's world, and only the
  // application's pages run a script there.
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content_.get(), kIpcHandlerName, kBridgeWorld);
  const std::string signal =
      fmt::format("script-message-with-reply-received::{}", kIpcHandlerName);
  g_signal_connect(content_.get(), signal.c_str(),
                   G_CALLBACK(&WebWindow::on_script_message), this);
  add_app_script(content_.get(),
                 bridge_world_script(app.web_context().invoke_key()),
                 kBridgeWorld);
  add_app_script(content_.get(), std::string(open_links_script()),
                 kBridgeWorld);
  add_app_script(content_.get(), std::string(page_api_script()), nullptr);
  add_app_script(content_.get(), os_info_script(), nullptr);
  for (const std::string &script : options.init_scripts) {
    add_app_script(content_.get(), script, nullptr);
  }

  auto settings = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
  for (const std::string &arg : options.browser_args) {
    if (arg == kAutoplayWithoutGesture) {
      webkit_settings_set_media_playback_requires_user_gesture(settings.get(),
                                                               FALSE);
    } else {
      util::log::debug(kLogTarget,
                       "browser argument {} has no WebKitGTK "
                       "equivalent; ignored",
                       arg);
    }
  }
  view_ = GObjectPtr<WebKitWebView>::ref_sink(WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context().get(),
                   "user-content-manager", content_.get(), "settings",
                   settings.get(), nullptr)));

  window_ = GObjectPtr<GtkWidget>::ref(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWindow *w = window();
  set_title(options.title);
  gtk_window_set_default_size(w, options.width, options.height);
  if (options.min_width > 0 || options.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = options.min_width;
    hints.min_height = options.min_height;
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(view_.get()));
  gtk_widget_show(GTK_WIDGET(view_.get()));

  g_signal_connect(w, "delete-event", G_CALLBACK(&WebWindow::on_delete), this);
  g_signal_connect(w, "destroy", G_CALLBACK(&WebWindow::on_destroy), this);
  g_signal_connect(w, "window-state-event", G_CALLBACK(&WebWindow::on_state),
                   this);
  g_signal_connect(w, "focus-in-event", G_CALLBACK(&WebWindow::on_focus_in),
                   this);
  g_signal_connect(w, "focus-out-event", G_CALLBACK(&WebWindow::on_focus_out),
                   this);
  g_signal_connect(w, "configure-event", G_CALLBACK(&WebWindow::on_configure),
                   this);
  g_signal_connect(w, "map", G_CALLBACK(&WebWindow::on_map_changed), this);
  g_signal_connect(w, "unmap", G_CALLBACK(&WebWindow::on_map_changed), this);
  g_signal_connect(view_.get(), "notify::uri",
                   G_CALLBACK(&WebWindow::on_uri_changed), this);
  g_signal_connect(view_.get(), "notify::title", G_CALLBACK(&on_page_title),
                   this);
  g_signal_connect(view_.get(), "load-changed",
                   G_CALLBACK(&WebWindow::on_load_changed), this);
  g_signal_connect(view_.get(), "load-failed",
                   G_CALLBACK(&WebWindow::on_load_failed), this);
  g_signal_connect(view_.get(), "decide-policy",
                   G_CALLBACK(&WebWindow::on_decide_policy), this);
  g_signal_connect(view_.get(), "create", G_CALLBACK(&WebWindow::on_create),
                   this);

  webkit_web_view_load_uri(view_.get(), options.url.c_str());
  if (options.visible) {
    gtk_widget_show(GTK_WIDGET(w));
  }
}

WebWindow::~WebWindow() {
  evals_->fail_all(fmt::format("window `{}` not found", label_));
  page_calls_->window = nullptr;
  g_signal_handlers_disconnect_by_data(window_.get(), this);
  g_signal_handlers_disconnect_by_data(view_.get(), this);
  g_signal_handlers_disconnect_by_data(content_.get(), this);
  if (!destroyed_) {
    destroyed_ = true;
    gtk_widget_destroy(window_.get());
  }
}

void WebWindow::show() {
  if (!destroyed_) {
    gtk_widget_show(window_.get());
  }
}

void WebWindow::hide() {
  if (!destroyed_) {
    gtk_widget_hide(window_.get());
  }
}

void WebWindow::focus() {
  if (!destroyed_) {
    gtk_window_present(window());
  }
}

void WebWindow::minimize() {
  if (!destroyed_) {
    gtk_window_iconify(window());
  }
}

void WebWindow::unminimize() {
  if (!destroyed_) {
    gtk_window_deiconify(window());
  }
}

void WebWindow::set_maximized(bool on) {
  if (destroyed_) {
    return;
  }
  if (on) {
    gtk_window_maximize(window());
  } else {
    gtk_window_unmaximize(window());
  }
}

void WebWindow::set_fullscreen(bool on) {
  if (destroyed_) {
    return;
  }
  if (on) {
    gtk_window_fullscreen(window());
  } else {
    gtk_window_unfullscreen(window());
  }
}

void WebWindow::set_bounds(const WindowBounds &bounds) {
  if (destroyed_) {
    return;
  }
  gtk_window_move(window(), bounds.x, bounds.y);
  if (bounds.width > 0 && bounds.height > 0) {
    gtk_window_resize(window(), bounds.width, bounds.height);
  }
}

// The task bar and the window switcher show the title: an empty one shows
// the product name. The window list reports what is shown.
void WebWindow::set_title(const std::string &title) {
  if (destroyed_) {
    return;
  }
  const std::string shown = title.empty() ? kAppProductName : title;
  gtk_window_set_title(window(), shown.c_str());
  app_.update_info(label_, [&](WindowInfo &info) { info.title = shown; });
}

void WebWindow::navigate(const std::string &url) {
  if (!destroyed_) {
    webkit_web_view_load_uri(view_.get(), url.c_str());
  }
}

void WebWindow::destroy() {
  if (!destroyed_) {
    gtk_widget_destroy(window_.get());
  }
}

std::string WebWindow::url() const { return page_url_; }

bool WebWindow::shows_app_page() const { return is_app_origin(page_url_); }

void WebWindow::set_urgent(bool on) {
  if (!destroyed_) {
    gtk_window_set_urgency_hint(window(), on ? TRUE : FALSE);
  }
}

void WebWindow::start_dragging() {
  if (destroyed_) {
    return;
  }
  GdkDisplay *display = gtk_widget_get_display(window_.get());
  GdkSeat *seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice *pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) {
    return;
  }
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window(), 1, x, y, gtk_get_current_event_time());
}

// --- pages -------------------------------------------------------------------

void WebWindow::deliver(const std::string &event,
                        const std::string &payload_json) {
  // Pages of other sites get nothing, and nothing runs in a page's own
  // world: the bridge's world hands the event to the page as data.
  if (destroyed_ || !shows_app_page()) {
    return;
  }
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "event",
                        g_variant_new_string(event.c_str()));
  g_variant_builder_add(&args, "{sv}", "payload",
                        g_variant_new_string(payload_json.c_str()));
  const std::string body(deliver_event_body());
  webkit_web_view_call_async_javascript_function(
      view_.get(), body.c_str(), -1, g_variant_builder_end(&args), kBridgeWorld,
      nullptr, nullptr,
      [](GObject *source, GAsyncResult *result, gpointer) {
        GErrorOut error;
        auto value = GObjectPtr<JSCValue>::adopt(
            webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, error.out()));
        if (error) {
          util::log::debug(kLogTarget, "event not delivered: {}",
                           error.message());
        }
      },
      nullptr);
}

void WebWindow::eval(const std::string &script, EvalDone done) {
  if (destroyed_) {
    done(util::err(fmt::format("window `{}` not found", label_)));
    return;
  }
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "script",
                        g_variant_new_string(script.c_str()));
  // WebKit drops a call whose page goes away meanwhile without a word: the
  // book answers it then (on_load_changed), and a late callback finds
  // nothing left to answer.
  const uint64_t id = evals_->next_id++;
  evals_->pending.emplace(id, std::move(done));
  struct Ticket {
    std::weak_ptr<EvalBook> book;
    uint64_t id;
  };
  webkit_web_view_call_async_javascript_function(
      view_.get(), kEvalBody, -1, g_variant_builder_end(&args), nullptr,
      nullptr, nullptr,
      [](GObject *source, GAsyncResult *result, gpointer data) {
        std::unique_ptr<Ticket> ticket(static_cast<Ticket *>(data));
        GErrorOut error;
        auto value = GObjectPtr<JSCValue>::adopt(
            webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, error.out()));
        auto book = ticket->book.lock();
        if (!book) {
          return;
        }
        auto done = book->take(ticket->id);
        if (!done) {
          return;
        }
        if (!value) {
          done(util::err(error.message()));
          return;
        }
        // Undefined: the script's value, or one that JSON has no text for.
        if (!jsc_value_is_string(value.get())) {
          done(std::string("null"));
          return;
        }
        GCharPtr json(jsc_value_to_string(value.get()));
        std::string text = json ? std::string(json.get()) : "null";
        json.reset(); // one copy of a long text at a time
        value.reset();
        done(std::move(text));
      },
      new Ticket{evals_, id});
}

WebWindow::EvalDone WebWindow::EvalBook::take(uint64_t id) {
  auto it = pending.find(id);
  if (it == pending.end()) {
    return nullptr;
  }
  EvalDone done = std::move(it->second);
  pending.erase(it);
  return done;
}

void WebWindow::EvalBook::fail_all(const std::string &why) {
  auto all = std::move(pending);
  pending.clear();
  for (auto &[id, done] : all) {
    done(util::err(why));
  }
}

void WebWindow::on_load_changed(WebKitWebView *, WebKitLoadEvent event,
                                gpointer self) {
  auto *me = static_cast<WebWindow *>(self);
  if (event == WEBKIT_LOAD_COMMITTED) {
    me->evals_->fail_all("the page changed while the script ran");
    me->page_calls_->parts.clear(); // the page that sent them is gone
    me->page_changed(true);
  } else if (event == WEBKIT_LOAD_FINISHED && !me->destroyed_ &&
             me->shows_app_page()) {
    WindowEvent loaded{me->label_, WindowEventKind::PageLoaded};
    me->app_.handle_window_event(loaded);
  }
}

// --- navigation ------------------------------------------------------------

gboolean WebWindow::on_decide_policy(WebKitWebView *,
                                     WebKitPolicyDecision *decision,
                                     WebKitPolicyDecisionType type,
                                     gpointer self) {
  auto *me = static_cast<WebWindow *>(self);
  if (!me->app_window_) {
    return FALSE; // a window of another site browses as it likes
  }
  std::string url;
  Navigation verdict = Navigation::Load;
  switch (type) {
  case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
    WebKitNavigationAction *action =
        webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    url = webkit_uri_request_get_uri(
        webkit_navigation_action_get_request(action));
    verdict = app_window_navigation(url, false);
    break;
  }
  case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
    WebKitNavigationAction *action =
        webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    url = webkit_uri_request_get_uri(
        webkit_navigation_action_get_request(action));
    verdict = new_window_navigation(url);
    break;
  }
  case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
    auto *response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(
            response)) {
      return FALSE;
    }
    url = webkit_uri_request_get_uri(
        webkit_response_policy_decision_get_request(response));
    verdict = app_window_navigation(url, true);
    if (verdict != Navigation::Load && is_download(response)) {
      return FALSE; // downloaded as usual; the page stays
    }
    break;
  }
  default:
    return FALSE;
  }
  switch (verdict) {
  case Navigation::Load:
    return FALSE;
  case Navigation::OpenOutside:
    open_outside(me->label_, url);
    break;
  case Navigation::Refuse:
    refuse(me->label_, url);
    break;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean WebWindow::on_load_failed(WebKitWebView *, WebKitLoadEvent,
                                   gchar *failing_uri, GError *error,
                                   gpointer self) {
  auto *me = static_cast<WebWindow *>(self);
  const std::string url = failing_uri ? failing_uri : "";
  if (!me->app_window_ || is_app_origin(url)) {
    return FALSE;
  }
  // The top frame of an application window went for another site and did
  // not get there: refused at its response (handled then), or the site did
  // not answer, which is the system opener's to tell.
  const bool stopped_here = error == nullptr ||
                            error->domain == WEBKIT_POLICY_ERROR ||
                            error->domain == WEBKIT_PLUGIN_ERROR ||
                            error->domain == WEBKIT_DOWNLOAD_ERROR ||
                            g_error_matches(error, WEBKIT_NETWORK_ERROR,
                                            WEBKIT_NETWORK_ERROR_CANCELLED);
  if (!stopped_here &&
      app_window_navigation(url, true) == Navigation::OpenOutside) {
    open_outside(me->label_, url);
  }
  return TRUE; // no error page: the window keeps its page
}

GtkWidget *WebWindow::on_create(WebKitWebView *, WebKitNavigationAction *action,
                                gpointer self) {
  auto *me = static_cast<WebWindow *>(self);
  if (!me->app_window_) {
    return nullptr;
  }
  const std::string url =
      webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (new_window_navigation(url) == Navigation::OpenOutside) {
    open_outside(me->label_, url);
  } else {
    refuse(me->label_, url);
  }
  return nullptr;
}

// The page's URL as the window reports it: the committed page, or a change
// within its origin (history, fragments). A load that is still on its way
// to another origin does not count until it commits.
void WebWindow::page_changed(bool committed) {
  const gchar *uri = webkit_web_view_get_uri(view_.get());
  const std::string now = uri ? uri : "";
  if (!committed && url_origin(now) != url_origin(page_url_)) {
    return;
  }
  page_url_ = now;
  app_.update_info(label_, [&](WindowInfo &info) { info.url = now; });
}

void WebWindow::snapshot(const std::string &path,
                         std::function<void(util::Status)> done) {
  if (destroyed_) {
    done(util::err(fmt::format("window `{}` not found", label_)));
    return;
  }
  struct Pending {
    std::string path;
    std::function<void(util::Status)> done;
  };
  auto *pending = new Pending{path, std::move(done)};
  webkit_web_view_get_snapshot(
      view_.get(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
      nullptr,
      [](GObject *source, GAsyncResult *result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending *>(data));
        GErrorOut error;
        CairoSurfacePtr surface(webkit_web_view_get_snapshot_finish(
            WEBKIT_WEB_VIEW(source), result, error.out()));
        if (!surface) {
          pending->done(util::err(error.message()));
          return;
        }
        // Written beside the target and renamed over it.
        const std::string temp =
            fmt::format("{}.{}.tmp", pending->path, ::getpid());
        const cairo_status_t written =
            cairo_surface_write_to_png(surface.get(), temp.c_str());
        if (written != CAIRO_STATUS_SUCCESS) {
          std::error_code ignored;
          std::filesystem::remove(temp, ignored);
          pending->done(util::err(cairo_status_to_string(written)));
          return;
        }
        std::error_code ec;
        std::filesystem::rename(temp, pending->path, ec);
        if (ec) {
          std::filesystem::remove(temp, ec);
          pending->done(
              util::err(fmt::format("{}: {}", pending->path, ec.message())));
          return;
        }
        pending->done({});
      },
      pending);
}

// --- signals -----------------------------------------------------------------

gboolean WebWindow::on_delete(GtkWidget *, GdkEvent *, gpointer self) {
  auto *me = static_cast<WebWindow *>(self);
  // The application decides; it destroys the window when it lets it go.
  me->app_.request_close(me->label_);
  return TRUE;
}

void WebWindow::on_destroy(GtkWidget *, gpointer self) {
  auto *me = static_cast<WebWindow *>(self);
  if (me->destroyed_) {
    return;
  }
  me->destroyed_ = true;
  me->app_.window_destroyed(me->label_);
}

gboolean WebWindow::on_state(GtkWidget *, GdkEventWindowState *event,
                             gpointer self) {
  auto *me = static_cast<WebWindow *>(self);
  const GdkWindowState state = event->new_window_state;
  const GdkWindowState changed = event->changed_mask;
  me->app_.update_info(me->label_, [&](WindowInfo &info) {
    if (changed & GDK_WINDOW_STATE_ICONIFIED) {
      info.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    }
    if (changed & GDK_WINDOW_STATE_MAXIMIZED) {
      info.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    }
  });
  if (changed & GDK_WINDOW_STATE_FULLSCREEN) {
    me->app_.fullscreen_reported(me->label_,
                                 (state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  }
  return FALSE;
}

gboolean WebWindow::on_focus_in(GtkWidget *, GdkEvent *, gpointer self) {
  auto *me = static_cast<WebWindow *>(self);
  gtk_window_set_urgency_hint(me->window(), FALSE);
  me->app_.update_info(me->label_,
                       [](WindowInfo &info) { info.focused = true; });
  WindowEvent event{me->label_, WindowEventKind::Focused};
  me->app_.handle_window_event(event);
  return FALSE;
}

gboolean WebWindow::on_focus_out(GtkWidget *, GdkEvent *, gpointer self) {
  auto *me = static_cast<WebWindow *>(self);
  me->app_.update_info(me->label_,
                       [](WindowInfo &info) { info.focused = false; });
  WindowEvent event{me->label_, WindowEventKind::Unfocused};
  me->app_.handle_window_event(event);
  return FALSE;
}

gboolean WebWindow::on_configure(GtkWidget *, GdkEventConfigure *event,
                                 gpointer self) {
  auto *me = static_cast<WebWindow *>(self);
  const bool resized =
      event->width != me->width_ || event->height != me->height_;
  const bool moved = event->x != me->x_ || event->y != me->y_;
  me->width_ = event->width;
  me->height_ = event->height;
  me->x_ = event->x;
  me->y_ = event->y;
  if (!resized && !moved) {
    return FALSE;
  }
  // The outer position, as the window manager places the frame.
  gint x = event->x, y = event->y;
  gtk_window_get_position(me->window(), &x, &y);
  me->app_.update_info(me->label_, [&](WindowInfo &info) {
    info.x = x;
    info.y = y;
    info.width = event->width;
    info.height = event->height;
  });
  if (resized) {
    WindowEvent event_resized{me->label_, WindowEventKind::Resized};
    me->app_.handle_window_event(event_resized);
  }
  if (moved) {
    WindowEvent event_moved{me->label_, WindowEventKind::Moved};
    me->app_.handle_window_event(event_moved);
  }
  return FALSE;
}

void WebWindow::on_map_changed(GtkWidget *widget, gpointer self) {
  auto *me = static_cast<WebWindow *>(self);
  const bool visible = gtk_widget_get_visible(widget) != FALSE;
  me->app_.update_info(me->label_, [visible](WindowInfo &info) {
    info.visible = visible;
    if (!visible) {
      info.focused = false;
    }
  });
}

void WebWindow::on_uri_changed(WebKitWebView *, GParamSpec *, gpointer self) {
  static_cast<WebWindow *>(self)->page_changed(false);
}

// One invoke of a page, from its text to its dispatch: its text is taken
// on the main thread, counted and built on a page lane, and dispatched on
// the main thread again.
struct WebWindow::PageCall {
  GBytesPtr text;
  std::string joined;    // the parts of a long call, joined
  std::string_view data; // of text or joined
  // The text's bytes of the budget for values read from outside, from
  // the moment it is taken until its value is built.
  std::vector<std::unique_ptr<util::JsonCharge>> charges;
  ReplyPtr reply;
  GObjectPtr<JSCContext> context;
  util::JsonBuild built;
};

WebWindow::PageCalls::PageCalls(GtkApp &app, WebWindow *window,
                                std::string label)
    : app(app), window(window), label(std::move(label)) {}

WebWindow::PageCalls::~PageCalls() = default;

namespace {

// The threads that count and build the invokes of every page, each
// window's in its turn and in the order its page sent them. Never
// destroyed: a turn may hold the last reference to its window's queue.
asio::thread_pool &page_lane() {
  static auto *lane = new asio::thread_pool(2);
  return *lane;
}

// Keeps what is left of an invoke's message once its arguments are taken
// (a few small members) and, with it, the message's charge, until the
// arguments are freed.
class MessageRest final : public util::FreeWatch {
public:
  explicit MessageRest(util::OwnedJson rest) : rest_(std::move(rest)) {}

private:
  util::OwnedJson rest_;
};

void refuse_message(const std::string &label, WebKitScriptMessageReply *reply,
                    std::string_view why) {
  util::log::warn(kLogTarget, "refused a message of window {}: {}", label, why);
  webkit_script_message_reply_return_error_message(reply,
                                                   std::string(why).c_str());
}

} // namespace

gboolean WebWindow::on_script_message(WebKitUserContentManager *,
                                      JSCValue *message,
                                      WebKitScriptMessageReply *reply,
                                      gpointer self) {
  auto *me = static_cast<WebWindow *>(self);
  if (!jsc_value_is_string(message)) {
    refuse_message(me->label_, reply, "not an invoke");
    return TRUE;
  }
  // Only the text is taken here, a copy (of at most one part of a long
  // call); it is counted and its value built on a page lane, off the main
  // thread, unless it is short (see PageCalls::add).
  GBytesPtr text(jsc_value_to_string_as_bytes(message));
  gsize length = 0;
  const auto *data =
      text ? static_cast<const char *>(g_bytes_get_data(text.get(), &length))
           : nullptr;
  std::string_view whole(data ? data : "", length);
  util::JsonBudget &budget = util::JsonBudget::process();
  auto call = std::make_unique<PageCall>();
  if (is_call_part(whole)) {
    const auto part = read_call_part(whole);
    if (!part || part->key != me->app_.web_context().invoke_key()) {
      refuse_message(me->label_, reply,
                     part ? "invalid invoke key" : part.error());
      return TRUE;
    }
    auto joined = me->page_calls_->parts.add(*part);
    if (!joined) {
      refuse_message(me->label_, reply, joined.error());
      return TRUE;
    }
    if (!*joined) {
      auto null = GObjectPtr<JSCValue>::adopt(
          jsc_value_new_null(jsc_value_get_context(message)));
      webkit_script_message_reply_return_value(reply, null.get());
      return TRUE;
    }
    call->joined = std::move((*joined)->text);
    call->charges.push_back(std::move((*joined)->charge));
    call->data = call->joined;
  } else {
    if (!budget.take(length)) {
      refuse_message(me->label_, reply, invoke_too_large(length, budget));
      return TRUE;
    }
    call->charges.push_back(std::make_unique<util::JsonCharge>(budget, length));
    call->text = std::move(text);
    call->data = whole;
  }
  call->reply = ReplyPtr(webkit_script_message_reply_ref(reply));
  call->context = GObjectPtr<JSCContext>::ref(jsc_value_get_context(message));
  me->page_calls_->add(std::move(call));
  return TRUE;
}

namespace {

// A call this short is built where it arrives when none of its page's
// calls is still on its way: as quick as a call can be, and no wait for
// others.
constexpr std::size_t kBuiltInPlaceBytes = 16 * 1024;

} // namespace

void WebWindow::PageCalls::build(PageCall &call) {
  try {
    util::JsonBuildLimits limits;
    limits.charge_text = false; // held since the text was taken
    call.built =
        util::build_json(call.data, util::JsonBudget::process(), limits);
  } catch (const std::exception &e) {
    call.built = util::JsonBuild{};
    call.built.failure = util::JsonBuild::Failure::Invalid;
    call.built.error = e.what();
  }
  call.data = {};
  call.text.reset();
  std::string().swap(call.joined);
  call.charges.clear();
}

void WebWindow::PageCalls::add(std::unique_ptr<PageCall> call) {
  if (undispatched == 0 && call->data.size() <= kBuiltInPlaceBytes) {
    build(*call);
    dispatch(*call);
    return;
  }
  ++undispatched;
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    queue.push_back(std::move(call));
    start = !building;
    building = true;
  }
  if (start) {
    asio::post(page_lane(), [self = shared_from_this()] {
      util::set_thread_role(util::ThreadRole::Lane);
      self->build_turn();
    });
  }
}

void WebWindow::PageCalls::build_turn() {
  for (;;) {
    std::shared_ptr<PageCall> call;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (queue.empty()) {
        building = false;
        return;
      }
      call = std::move(queue.front());
      queue.pop_front();
    }
    build(*call);
    // Dispatched in the order the page sent them: one turn posts them.
    // The call goes whole to the main thread, which alone lets go of its
    // reply and context.
    app.run_on_main([self = shared_from_this(), call = std::move(call)] {
      --self->undispatched;
      self->dispatch(*call);
    });
  }
}

void WebWindow::PageCalls::dispatch(PageCall &call) {
  WebKitScriptMessageReply *reply = call.reply.get();
  if (!window) {
    refuse_message(label, reply, "the window has closed");
    return;
  }
  WebWindow *me = window;
  auto refuse = [&](std::string_view why) {
    refuse_message(label, reply, why);
  };
  util::JsonBuild &built = call.built;
  if (built.failure == util::JsonBuild::Failure::TooLarge) {
    return refuse("invoke too large: " + built.error);
  }
  if (!built.ok() || !built.value->is_object()) {
    return refuse("not an invoke");
  }
  Json &message_object = *built.value;
  auto key = message_object.find("key");
  if (key == message_object.end() || !key->is_string() ||
      key->get<std::string>() != app.web_context().invoke_key()) {
    return refuse("invalid invoke key");
  }
  // WebKitGTK does not say which frame posted: the handler lives in the
  // bridge's world, which runs only in the top frame of application pages,
  // and the page shown must be one.
  if (!me->shows_app_page()) {
    return refuse("not an application page");
  }
  auto call_it = message_object.find("call");
  if (call_it == message_object.end() || !call_it->is_object()) {
    return refuse("not an invoke");
  }
  Json &invoke = *call_it;
  auto cmd = invoke.find("cmd");
  if (cmd == invoke.end() || !cmd->is_string()) {
    return refuse("invalid type for `cmd`: expected a string");
  }
  std::string command = cmd->get<std::string>();
  // The arguments leave the message with its charge: what is left of the
  // message, and the charge, go once the arguments are freed.
  util::OwnedJson args(Json::object());
  if (auto it = invoke.find("args"); it != invoke.end()) {
    args = util::OwnedJson(std::move(*it));
  }
  args.watch(std::make_unique<MessageRest>(std::move(built.value)));
  auto responder = std::make_shared<PageResponder>(app, std::move(call.reply),
                                                   std::move(call.context));
  app.invoke_from_page(label, std::move(command), std::move(args),
                       std::move(responder));
}

} // namespace shell::gtk
