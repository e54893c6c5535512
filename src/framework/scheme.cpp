// The custom scheme: the page's files served from the embedded table under our
// own origin, with the security policy on the page.
#include <libsoup/soup.h>

#include "framework/app_core.h"
#include "framework/page_request.h"
#include "util/log.h"

namespace tamsorin::fw::detail {

namespace {

// Finishes a request in one of two ways: with an error for an address outside the origin or a
// missing asset table, otherwise with the response that resolve_page_request describes.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<Core*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const std::string origin = std::string(kOrigin) + "/";
  // The compared prefix ends in a slash, so a host that merely begins with the origin's host does
  // not match. A null address is caught before a string_view is built from it.
  if (!uri || std::string_view(uri).substr(0, origin.size()) != origin || !core->ctx.assets) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  PageResponse page = resolve_page_request(*core->ctx.assets, path ? path : "", core->ctx.csp);
  log::framework().debug("serving {} as {} ({} {}, {} bytes)", path ? path : "", page.key, page.status, page.mime,
                         page.body.size());
  // WebKit may read the stream after this function returns, so the body moves to the heap and the
  // GBytes deletes it with its last reference.
  auto* body = new std::string(std::move(page.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(resp, page.status, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, page.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (page.csp) soup_message_headers_append(headers, "Content-Security-Policy", page.csp->c_str());
  // The response takes over the headers, so they are not unreferenced below.
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void register_scheme(Core& core) {
  static bool done = false;  // WebKit allows one registration per scheme per process
  if (done) return;
  done = true;
  WebKitWebContext* ctx = webkit_web_context_get_default();
  // The handler keeps this pointer with no destroy callback: the first core registered serves
  // every later request and must outlive them.
  webkit_web_context_register_uri_scheme(ctx, kScheme, on_scheme_request, &core, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);
}

}  // namespace tamsorin::fw::detail
