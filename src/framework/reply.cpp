// Replies: a command's answer travels back to the page's promise on the GTK thread.
#include "framework/app_core.h"
#include "util/log.h"

namespace tamsorin::fw::detail {

namespace {

// The page's promise for one call; answered on the GTK thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  std::atomic<bool> done{false};
  std::string cmd;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c) : reply(webkit_script_message_reply_ref(r)), js(c) {
    g_object_ref(js);
  }
  // WebKit's objects are let go on the GTK thread only; elsewhere (the process
  // is ending) they are left to the process's end.
  void release() {
    if (!on_gtk_thread()) return;
    if (reply) webkit_script_message_reply_unref(reply);
    if (js) g_object_unref(js);
    reply = nullptr;
    js = nullptr;
  }
  ~PendingReply() { release(); }
};

struct ReplyPost {
  std::shared_ptr<PendingReply> pending;
  std::string envelope;
};

gboolean finish_reply(gpointer data) {
  auto* post = static_cast<ReplyPost*>(data);
  if (!on_gtk_thread()) return G_SOURCE_REMOVE;
  // The envelope goes over as its JSON text, which the bridge script parses:
  // an object handed over as a value reaches the page with its members in
  // an order of WebKit's own.
  JSCValue* v = jsc_value_new_string(post->pending->js, post->envelope.c_str());
  webkit_script_message_reply_return_value(post->pending->reply, v);
  g_object_unref(v);
  // Copies of the reply function may be dropped on other threads later.
  post->pending->release();
  return G_SOURCE_REMOVE;
}

void post_reply(const std::shared_ptr<PendingReply>& pending, const Result<nlohmann::ordered_json>& r) {
  if (pending->done.exchange(true)) return;
  if (r.ok())
    log::framework().debug("reply to {}: ok", pending->cmd);
  else
    log::framework().debug("reply to {}: error: {}", pending->cmd, r.error().message());
  nlohmann::ordered_json env = r.ok() ? nlohmann::ordered_json{{"ok", true}, {"v", r.value()}}
                                      : nlohmann::ordered_json{{"ok", false}, {"e", r.error().message()}};
  auto* post = new ReplyPost{pending, dump(env)};
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, finish_reply, post,
                             [](gpointer d) { delete static_cast<ReplyPost*>(d); });
}

}  // namespace

Reply make_reply(WebKitScriptMessageReply* reply, JSCValue* value, std::string cmd) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  pending->cmd = std::move(cmd);
  // A handler that drops its reply unanswered still settles the page's promise.
  struct Guard {
    std::shared_ptr<PendingReply> p;
    ~Guard() {
      if (p && !p->done.load()) post_reply(p, Error("the command gave no reply"));
    }
  };
  auto guard = std::make_shared<Guard>();
  guard->p = std::move(pending);
  return [guard](Result<nlohmann::ordered_json> r) { post_reply(guard->p, r); };
}

}  // namespace tamsorin::fw::detail
