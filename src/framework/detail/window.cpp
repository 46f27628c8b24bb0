// The window "main" and its web view: application pages from the asset table, the bridge, the
// navigation rules and the window's events.
#include "framework/detail/core.h"
#include "framework/detail/guard.h"
#include "framework/detail/opener.h"
#include "framework/detail/ui_thread.h"

#include <fmt/format.h>

#include <cstring>

namespace framework::detail {

namespace {

// Scripts of the application pages come only from the application pages themselves: no inline
// script, no plug-in content, no frames, no <base> that would move relative addresses.
constexpr const char* kContentSecurityPolicy =
    "script-src 'self'; object-src 'none'; base-uri 'none'; frame-src 'none'";

// GDK wants each channel between 0 and 1, so the 0 to 255 values are divided by 255.0: a red of 51
// becomes 0.2, an alpha of 255 becomes 1.
GdkRGBA to_gdk(const Rgba& color) {
  return GdkRGBA{color.red / 255.0, color.green / 255.0, color.blue / 255.0, color.alpha / 255.0};
}

// Ends the request with the same NOT_FOUND code whatever went wrong, so only the text tells a
// foreign address from a missing page or a failed decompression.
void fail_request(WebKitURISchemeRequest* request, const std::string& text) {
  g_autoptr(GError) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
}

// Serves one request for an application page from the asset table.
void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<Core*>(data);
  guarded("scheme", [&] {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (uri == nullptr || !is_app_page(uri)) {
      fail_request(request, "endereço fora do aplicativo");
      return;
    }
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    // Percent escapes are undone before the lookup, so "/a%20b.html" is resolved as "/a b.html".
    // The result is null for a malformed escape and for an encoded NUL byte, which is the case
    // refused below.
    g_autofree char* decoded = g_uri_unescape_string(raw_path != nullptr ? raw_path : "/", nullptr);
    if (decoded == nullptr) {
      fail_request(request, "caminho inválido");
      return;
    }
    const std::string path(decoded);
    const AssetEntry* entry = core->context.assets->resolve(path);
    if (entry == nullptr) {
      fail_request(request, fmt::format("página não encontrada: {}", path));
      return;
    }
    auto bytes = decompress(*entry);
    if (!bytes) {
      fail_request(request, bytes.error());
      return;
    }
    // g_bytes_new copies the data: WebKit may read the stream after this function has returned,
    // when `bytes` is already gone.
    g_autoptr(GBytes) body = g_bytes_new(bytes->data(), bytes->size());
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(body);
    g_autoptr(WebKitURISchemeResponse) response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
    // The type follows the path of the entry that `resolve` picked, not the path in the request.
    const std::string type(content_type(entry->path));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    // The headers replace whatever the response held, the content type included.
    g_autoptr(SoupMessageHeaders) headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
    // With nosniff the web view goes by the declared type, so a wrong answer from `content_type`
    // would make it refuse a script or a style sheet.
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, g_steal_pointer(&headers));  // takes the headers
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
  });
}

// Deleter for `PageReply::reply`. The reply is reference-counted by its own WebKit functions and
// is not a GObject, so g_object_unref would not do.
struct UnrefMessageReply {
  void operator()(WebKitScriptMessageReply* reply) const { webkit_script_message_reply_unref(reply); }
};

// The page's reply channel and its script context, held until the answer is given.
struct PageReply {
  // Members are destroyed in reverse order, so the reply is dropped first, while its script
  // context is still held.
  GObjectPtr<JSCContext> context;
  std::unique_ptr<WebKitScriptMessageReply, UnrefMessageReply> reply;
};

// Turns a message of the form {"cmd": "name", "args": ...} into an `Invoke` and hands it to the
// core. The answer travels separately, through the `Reply` made by `page_reply`, and may come
// after this function has returned.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* window = static_cast<WindowImpl*>(data);
  guarded("bridge", [&] {
    // Made before parsing so that a malformed message can be rejected through it too. It takes
    // references of its own, because the arguments are only lent for the length of the signal.
    Reply answer = page_reply(reply, jsc_value_get_context(value));
    // The conversion can give null, for instance for undefined; the empty text used instead is not
    // valid JSON.
    g_autofree char* text = jsc_value_to_json(value, 0);
    auto parsed = util::json::parse_strict(text != nullptr ? text : "");
    if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
      answer.reject("mensagem inválida");
      return;
    }
    Invoke invoke;
    invoke.cmd = (*parsed)["cmd"].get<std::string>();
    // A null "args" counts as a missing one: {"cmd": "x", "args": null} and {"cmd": "x"} both
    // leave `invoke.args` at its default.
    if (parsed->contains("args") && !(*parsed)["args"].is_null()) {
      invoke.args = std::move((*parsed)["args"]);
    }
    // From here the invocation owns the reply, and answering the page is up to whoever receives
    // it.
    invoke.reply = std::move(answer);
    window->core->receive(*window, std::move(invoke));
  });
  // TRUE tells WebKit that the reply is taken care of, even if it is given later.
  return TRUE;
}

// A user gesture counts as well as a plain link, which covers a page script that changes the
// address while it handles a click.
bool is_link_click(WebKitNavigationAction* action) {
  return webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
         webkit_navigation_action_is_user_gesture(action);
}

// Keeps the web view on the application pages: any other address is refused, and a link the
// user clicked to an http, https, mailto or tel address goes to the system's handler instead.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* window = static_cast<WindowImpl*>(data);
  // Other decisions, such as those about responses, are left to WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  guarded("navigation", [&] {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view address = uri != nullptr ? uri : "";
    // Only a navigation in place may load an application page. A request for a new window is
    // ignored below even when it asks for one.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_page(address)) {
      webkit_policy_decision_use(decision);
      return;
    }
    webkit_policy_decision_ignore(decision);
    // A refused address leaves the program only with the opener extension present, a user action
    // behind it and a permitted address. A script that redirects to an https page by itself is
    // just stopped.
    if (window->core->has(Extension::Opener) && is_link_click(action) && url_allowed(address)) {
      static_cast<void>(open_url(address));
    }
  });
  return TRUE;
}

// Returning null means that no web view is made, so window.open in the page yields no window.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

bool carries_files(GdkDragContext* context) {
  // The list belongs to the drag context and is not freed here; each atom name is a fresh copy and
  // is.
  for (GList* item = gdk_drag_context_list_targets(context); item != nullptr; item = item->next) {
    g_autofree gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(item->data));
    if (g_strcmp0(name, "text/uri-list") == 0) {
      return true;
    }
  }
  return false;
}

// Files dragged in from outside are refused; drags inside the page are left alone.
bool refuse_drop(GtkWidget* widget, GdkDragContext* context) {
  // For a drag from another program GTK reports a null source widget, which differs from `widget`.
  // Files from a file manager are thus refused, while plain text dragged from elsewhere, without a
  // "text/uri-list" target, passes.
  return gtk_drag_get_source_widget(context) != widget && carries_files(context);
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!refuse_drop(widget, context)) {
    return FALSE;
  }
  // An action of 0 tells the source that it cannot drop here. Returning TRUE then keeps the web
  // view's own handler from accepting the drag after all.
  gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
  return TRUE;
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!refuse_drop(widget, context)) {
    return FALSE;
  }
  // Both flags are FALSE: the drop failed, and the source must not delete its data as it would
  // after a move.
  gtk_drag_finish(context, FALSE, FALSE, time);
  return TRUE;
}

// The core reports a veto through `prevent`. TRUE keeps the window open; FALSE lets GTK go on to
// destroy it, which leads to `on_destroy`.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<WindowImpl*>(data);
  bool prevent = false;
  window->core->window_event(*window, WindowEvent::Kind::CloseRequested, &prevent);
  return prevent ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* window = static_cast<WindowImpl*>(data);
  guarded("destroy", [&] { window->core->window_destroyed(*window); });
}

// Focus changes cannot be vetoed, hence the null in place of a `prevent` flag. FALSE lets GTK's
// own focus handling run as well.
gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<WindowImpl*>(data);
  window->core->window_event(*window, WindowEvent::Kind::Focused, nullptr);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<WindowImpl*>(data);
  window->core->window_event(*window, WindowEvent::Kind::Unfocused, nullptr);
  return FALSE;
}

// An automation session that asks for a view gets that of the existing main window instead of a
// new one, or null when no window is registered under the configured label.
WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
  auto* core = static_cast<Core*>(data);
  const auto it = core->windows.find(core->context.config.window.label);
  return it == core->windows.end() ? nullptr : it->second->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* core = static_cast<Core*>(data);
  g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
  webkit_application_info_set_name(info, core->context.config.identity.package_name.c_str());
  const auto version = updater::parse_version(core->context.config.identity.version);
  // Only the three numbers are passed on: "1.5.3-rc.1" is announced as 1, 5, 3. A version that
  // does not parse is left out and the name alone is set.
  if (version) {
    webkit_application_info_set_version(info, static_cast<guint64>(version->major),
                                        static_cast<guint64>(version->minor), static_cast<guint64>(version->patch));
  }
  webkit_automation_session_set_application_info(session, info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), core);
}

std::filesystem::path user_folder(const char* (*xdg)(), std::string_view id) {
  return std::filesystem::path(xdg()) / std::string(id);
}

// Must run before the web view is made, since the view is built on this context. The scheme and
// automation callbacks keep a plain pointer to `core`, which therefore has to outlive the context.
void create_web_context(Core& core) {
  const std::string& id = core.context.config.identity.identifier;
  // The page's own storage lives in folders named after the application identifier.
  g_autoptr(WebKitWebsiteDataManager) data =
      webkit_website_data_manager_new("base-data-directory", user_folder(g_get_user_data_dir, id).c_str(),
                                      "base-cache-directory", user_folder(g_get_user_cache_dir, id).c_str(), nullptr);
  core.web_context.reset(webkit_web_context_new_with_website_data_manager(data));
  WebKitWebContext* context = core.web_context.get();
  webkit_web_context_register_uri_scheme(context, kScheme, serve_page, &core, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure gives the application pages the standing of https pages; CORS-enabled lets requests to
  // the scheme take part in cross-origin checks instead of being ruled out by the scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (core.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &core);
  }
}

}  // namespace

// Wraps WebKit's reply in a `Reply` that can be answered from another thread: the JSON text is
// built on the calling thread, and the script value is made and returned on the UI thread. Call it
// on the UI thread, as it takes references to WebKit objects.
Reply page_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
  auto* raw = new PageReply{
      GObjectPtr<JSCContext>(JSC_CONTEXT(g_object_ref(context))),
      std::unique_ptr<WebKitScriptMessageReply, UnrefMessageReply>(webkit_script_message_reply_ref(reply))};
  // The holder goes away on the UI thread only: WebKit's objects are not for other threads.
  std::shared_ptr<PageReply> owned(raw, [](PageReply* p) {
    // A shared_ptr deleter must not throw, and queuing the deletion may.
    try {
      run_on_ui([p] { delete p; });
    } catch (...) {
      // Out of memory: the two references stay behind rather than being dropped off the UI thread.
    }
  });
  return Reply::to([owned](Answer answer) {
    Json wrapped = Json::object();
    // The page receives an object with a single key, {"ok": value} or {"err": value}. A failure
    // also goes out as a normal return value, so the key is what tells them apart.
    wrapped[answer.ok ? "ok" : "err"] = std::move(answer.value);
    // Bytes that are not valid UTF-8 become replacement characters; the default handler would
    // throw and the page would get no answer.
    std::string text = wrapped.dump(-1, ' ', false, Json::error_handler_t::replace);
    // The copy of `owned` keeps the context and the reply alive until the queued call has run.
    run_on_ui([owned, text = std::move(text)] {
      g_autoptr(JSCValue) value = jsc_value_new_from_json(owned->context.get(), text.c_str());
      webkit_script_message_reply_return_value(owned->reply.get(), value);
    });
  });
}

// Builds the window in a fixed order: web context, GTK window, injected scripts, web view,
// signals, registration, and the page load last, so that the first page already meets the bridge
// and the navigation rules.
void Core::create_main_window() {
  if (web_context == nullptr) {
    create_web_context(*this);
  }
  const WindowConfig& config = context.config.window;
  // The object lives on the heap, so the `window` pointer given to the signal handlers stays valid
  // when `impl` is moved into `windows` below.
  auto impl = std::make_unique<WindowImpl>();
  WindowImpl* window = impl.get();
  window->core = this;
  window->label = config.label;
  window->window = GTK_WINDOW(gtk_application_window_new(application.get()));
  gtk_window_set_title(window->window, config.title.c_str());
  gtk_window_set_default_size(window->window, config.width, config.height);
  if (config.min_width || config.min_height) {
    GdkGeometry geometry{};
    // A missing bound becomes 0, which is no limit: a minimum width of 800 alone gives 800 by 0.
    geometry.min_width = config.min_width.value_or(0);
    geometry.min_height = config.min_height.value_or(0);
    gtk_window_set_geometry_hints(window->window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (config.center) {
    gtk_window_set_position(window->window, GTK_WIN_POS_CENTER);
  }
  if (const auto& icon = context.config.default_window_icon; icon && !icon->rgba.empty()) {
    g_autoptr(GBytes) pixels = g_bytes_new(icon->rgba.data(), icon->rgba.size());
    // Four bytes a pixel with no padding between rows: an icon 32 pixels wide has rows of 128
    // bytes, and `rgba` must hold `height` such rows.
    g_autoptr(GdkPixbuf) pixbuf =
        gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon->width, icon->height, icon->width * 4);
    gtk_window_set_icon(window->window, pixbuf);
  }
  if (config.background) {
    const Rgba& c = *config.background;
    g_autoptr(GtkCssProvider) css = gtk_css_provider_new();
    // CSS takes the colours from 0 to 255 but the alpha from 0 to 1, so an alpha of 128 is written
    // as 0.502. The doubled braces are fmt's escape for single ones.
    const std::string rule =
        fmt::format("window {{ background-color: rgba({},{},{},{:.3f}); }}", c.red, c.green, c.blue, c.alpha / 255.0);
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window->window)), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }

  window->content.reset(webkit_user_content_manager_new());
  WebKitUserContentManager* content = window->content.get();
  // Connected before the handler is registered, so that no message can arrive unheard.
  g_signal_connect(content, "script-message-with-reply-received::pelto", G_CALLBACK(on_script_message), window);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "pelto", nullptr);
  // The scripts are injected only into pages under the application's origin; the list must end
  // with a null.
  const std::string pattern = std::string(kOrigin) + "/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  auto add_script = [&](std::string_view source) {
    // A string_view need not end with a null byte, which the C function relies on, hence the copy.
    const std::string text(source);
    g_autoptr(WebKitUserScript) script =
        webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
  };
  // Scripts run in the order they are added, so the bridge script has run before the opener script
  // starts, and both before the page's own.
  add_script(bridge_script());
  if (has(Extension::Opener)) {
    add_script(opener_script());
  }

  // These three properties can be set only while the view is being constructed, so they cannot
  // move to the settings below.
  window->view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(), "user-content-manager",
                                   content, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(window->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  // The view paints over the window, so it needs the colour too; otherwise its own background
  // would show until the page is drawn.
  if (config.background) {
    const GdkRGBA color = to_gdk(*config.background);
    webkit_web_view_set_background_color(window->view, &color);
  }
  g_signal_connect(window->view, "decide-policy", G_CALLBACK(on_decide_policy), window);
  g_signal_connect(window->view, "create", G_CALLBACK(on_create), window);
  // With `file_drop` set neither handler is connected, and the web view deals with dropped files
  // itself.
  if (!config.file_drop) {
    g_signal_connect(window->view, "drag-motion", G_CALLBACK(on_drag_motion), window);
    g_signal_connect(window->view, "drag-drop", G_CALLBACK(on_drag_drop), window);
  }
  gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
  g_signal_connect(window->window, "delete-event", G_CALLBACK(on_delete), window);
  g_signal_connect(window->window, "destroy", G_CALLBACK(on_destroy), window);
  g_signal_connect(window->window, "focus-in-event", G_CALLBACK(on_focus_in), window);
  g_signal_connect(window->window, "focus-out-event", G_CALLBACK(on_focus_out), window);

  // Registered before the window is shown and the page loaded, so that `on_automation_view` can
  // find it by its label from then on.
  windows.emplace(config.label, std::move(impl));
  gtk_widget_show_all(GTK_WIDGET(window->window));
  // The slash is added here, so `start_page` is written without one: "index.html" becomes the
  // origin followed by "/index.html", which `serve_page` then answers.
  const std::string start = fmt::format("{}/{}", kOrigin, config.start_page);
  webkit_web_view_load_uri(window->view, start.c_str());
}

}  // namespace framework::detail
