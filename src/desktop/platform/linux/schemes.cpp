#include "platform/linux/schemes.hpp"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/asset_scope.hpp"
#include "platform/assets.hpp"
#include "platform/linux/gobject_ptr.hpp"

namespace pebblet::gtk {
namespace {
namespace fs = std::filesystem;

constexpr const char* kPageScheme = "pebblet";
constexpr const char* kAssetScheme = "asset";
constexpr const char* kHost = "localhost";
constexpr const char* kTextType = "text/plain; charset=utf-8";

using HeadersPtr = CPtr<SoupMessageHeaders, soup_message_headers_unref>;

struct Target {
  std::string host;
  std::string path;  // still percent-encoded, without query and fragment
};

std::optional<Target> parse_target(WebKitURISchemeRequest* request) {
  GError* raw = nullptr;
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, &raw);
  GErrorPtr error(raw);
  if (uri == nullptr) return std::nullopt;
  Target target;
  if (const char* host = g_uri_get_host(uri)) target.host = host;
  target.path = g_uri_get_path(uri);
  g_uri_unref(uri);
  return target;
}

bool is_head(WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  return method != nullptr && g_ascii_strcasecmp(method, "HEAD") == 0;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    default:
      return "Internal Server Error";
  }
}

// Answers with `status` and `body` (owned by the stream); `length` is the body's full size, also
// for HEAD where the stream itself is empty.
void respond(WebKitURISchemeRequest* request, int status, const char* content_type,
             GInputStream* body, goffset length, bool allow_app_origin) {
  const bool head = is_head(request);
  GObjectPtr<GInputStream> empty;
  if (head || body == nullptr) {
    empty = adopt(g_memory_input_stream_new());
    body = empty.get();
  }
  GObjectPtr<WebKitURISchemeResponse> response =
      adopt(webkit_uri_scheme_response_new(body, head ? 0 : length));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status),
                                        reason_phrase(status));
  webkit_uri_scheme_response_set_content_type(response.get(), content_type);
  // fetch() reads the type from the header set, not from the setter above.
  HeadersPtr headers(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  soup_message_headers_replace(headers.get(), "Content-Type", content_type);
  soup_message_headers_set_content_length(headers.get(), length);
  soup_message_headers_replace(headers.get(), "X-Content-Type-Options", "nosniff");
  if (allow_app_origin) {
    // The page (pebblet://localhost) reads these files with fetch(), a cross-origin request.
    soup_message_headers_replace(headers.get(), "Access-Control-Allow-Origin",
                                 "pebblet://localhost");
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers.release());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void respond_text(WebKitURISchemeRequest* request, int status, std::string_view text,
                  bool allow_app_origin) {
  GBytesPtr bytes(g_bytes_new(text.data(), text.size()));
  GObjectPtr<GInputStream> stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  respond(request, status, kTextType, stream.get(), static_cast<goffset>(text.size()),
          allow_app_origin);
}

// --- pebblet://localhost/ : the embedded page ---

void on_asset_decompressed(GObject*, GAsyncResult* result, gpointer data) {
  GObjectPtr<WebKitURISchemeRequest> request = adopt(static_cast<WebKitURISchemeRequest*>(data));
  auto* asset = static_cast<const EmbeddedAsset*>(g_task_get_task_data(G_TASK(result)));
  GError* raw = nullptr;
  GBytesPtr bytes(static_cast<GBytes*>(g_task_propagate_pointer(G_TASK(result), &raw)));
  GErrorPtr error(raw);
  if (!bytes) {
    respond_text(request.get(), 500, "the embedded file could not be unpacked", false);
    return;
  }
  GObjectPtr<GInputStream> stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  const std::string mime(asset->mime);
  respond(request.get(), 200, mime.c_str(), stream.get(),
          static_cast<goffset>(g_bytes_get_size(bytes.get())), false);
}

// Unpacks an asset off the main thread: the models are several megabytes.
void decompress_in_thread(GTask* task, gpointer, gpointer task_data, GCancellable*) {
  auto* asset = static_cast<const EmbeddedAsset*>(task_data);
  auto content = decompress_asset(*asset);
  if (!content) {
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s",
                            content.error().c_str());
    return;
  }
  auto* owned = new std::string(std::move(*content));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  g_task_return_pointer(task, bytes, reinterpret_cast<GDestroyNotify>(g_bytes_unref));
}

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  auto target = parse_target(request);
  auto path = target ? percent_decode(target->path) : std::nullopt;
  const EmbeddedAsset* asset =
      target && target->host == kHost && path ? find_asset(*path) : nullptr;
  if (asset == nullptr) {
    respond_text(request, 404, "not found", false);
    return;
  }
  if (is_head(request)) {
    const std::string mime(asset->mime);
    respond(request, 200, mime.c_str(), nullptr, static_cast<goffset>(asset->original_size), false);
    return;
  }
  GObjectPtr<GTask> task =
      adopt(g_task_new(nullptr, nullptr, on_asset_decompressed, g_object_ref(request)));
  g_task_set_task_data(task.get(), const_cast<EmbeddedAsset*>(asset), nullptr);
  g_task_run_in_thread(task.get(), decompress_in_thread);
}

// --- asset://localhost/ : local files within the scope ---

struct AssetScope {
  std::vector<fs::path> roots;
};

std::string lower_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

const char* file_type(const fs::path& path) {
  const std::string ext = lower_extension(path);
  if (ext == ".vrm" || ext == ".glb") return "model/gltf-binary";
  if (ext == ".gltf") return "model/gltf+json";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  return "application/octet-stream";  // .fbx and everything else
}

void serve_local_file(WebKitURISchemeRequest* request, gpointer data) {
  const auto* scope = static_cast<const AssetScope*>(data);
  auto target = parse_target(request);
  if (!target || target->host != kHost) {
    respond_text(request, 404, "not found", true);
    return;
  }
  auto resolved = resolve_scoped_asset(target->path, scope->roots);
  if (!resolved) {
    const int status = http_status(resolved.error());
    respond_text(request, status, status == 404 ? "not found" : "outside the allowed folders",
                 true);
    return;
  }
  // The resolved path has no symlinks left; O_NOFOLLOW keeps a link swapped in since the check
  // from being followed, and the type is checked again on the opened file.
  int fd = open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    respond_text(request, 404, "not found", true);
    return;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    respond_text(request, 403, "outside the allowed folders", true);
    return;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  GObjectPtr<GInputStream> stream = adopt(g_unix_input_stream_new(fd, TRUE));
  respond(request, 200, file_type(*resolved), stream.get(), static_cast<goffset>(st.st_size), true);
}

}  // namespace

void register_schemes(WebKitWebContext* context, std::vector<fs::path> asset_scope) {
  webkit_web_context_register_uri_scheme(context, kPageScheme, serve_page, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, kAssetScheme, serve_local_file,
                                         new AssetScope{std::move(asset_scope)},
                                         [](gpointer p) { delete static_cast<AssetScope*>(p); });

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {kPageScheme, kAssetScheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
}

}  // namespace pebblet::gtk
