/*
 * Answers requests for the page's scheme from the embedded assets. serve_page_scheme registers
 * on_request with the web context; each request is then resolved to an asset, decompressed and
 * returned as a stream with its content type, or finished with an error. The asset index is passed
 * as a bare pointer that every request reads.
 */
#include "main/shell/gtk_page_scheme.hpp"

#include <string>

#include "main/shell/gtk_window_parts.hpp"
#include "main/shell/page_scripts.hpp"

namespace quorin::shell {

namespace {

void finish_with_error(WebKitURISchemeRequest* request, gint code, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& assets = *static_cast<const AssetIndex*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A request with no path is looked up as the empty path.
  const EmbeddedAsset* asset = assets.resolve(path != nullptr ? path : "");
  if (asset == nullptr) {
    finish_with_error(request, G_IO_ERROR_NOT_FOUND, "the page has no start page");
    return;
  }
  auto body = decompress(*asset);
  if (!body) {
    finish_with_error(request, G_IO_ERROR_FAILED, body.error().c_str());
    return;
  }
  // The type is worked out from the asset's own path, not the requested one, since resolve may
  // pick an asset under another name.
  const std::string type(mime_type(asset->path, *body));
  const auto size = static_cast<gint64>(body->size());
  // This copies the body, because WebKit may read the stream after this function has returned and
  // the local body is gone.
  GBytes* bytes = g_bytes_new(body->data(), body->size());
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  // The stream keeps its own reference to the bytes.
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  // The page's own fetches read the type from the headers; nothing else is sent (no
  // Content-Security-Policy).
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  // The response takes ownership of the headers, so they are not freed here.
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

// Call this before a view in the context loads its first page, or the scheme is still unknown to
// it; make_web_view does so right after creating the context.
void serve_page_scheme(WebKitWebContext* context, const AssetIndex& assets) {
  const std::string scheme(kScheme);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): the callback only reads the assets
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &on_request,
                                         const_cast<AssetIndex*>(&assets), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace quorin::shell
