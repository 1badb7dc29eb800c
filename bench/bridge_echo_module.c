// A GTK module (GTK_MODULES) for the bridge benchmark: gives every web view of the program it
// is loaded into a bare script message handler "echo" that answers each message with itself,
// so the real program's bridge is timed beside the plainest handler in the same view. The
// program itself is unchanged.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static gboolean echo(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply,
                     gpointer data) {
  (void)content;
  (void)data;
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

// On each view's first load event: its content manager gets the handler once.
static gboolean on_load_changed(GSignalInvocationHint* hint, guint count, const GValue* params, gpointer data) {
  (void)hint;
  (void)count;
  (void)data;
  WebKitWebView* view = WEBKIT_WEB_VIEW(g_value_get_object(&params[0]));
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  if (!g_object_get_data(G_OBJECT(content), "bench-echo") &&
      webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", NULL)) {
    g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(echo), NULL);
    g_object_set_data(G_OBJECT(content), "bench-echo", GINT_TO_POINTER(1));
  }
  return TRUE;
}

G_MODULE_EXPORT void gtk_module_init(gint* argc, gchar*** argv) {
  (void)argc;
  (void)argv;
  gpointer klass = g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);
  g_signal_add_emission_hook(g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW), 0, on_load_changed, NULL, NULL);
  (void)klass;  // kept: the hook needs the class for the program's life
}
