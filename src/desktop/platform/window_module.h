/* The boundary between the `pebblet` executable and its window module (libpebblet-window.so).
 *
 * The executable holds the command host and runs `pebblet call` without GTK or WebKit; only the
 * window mode loads the module, which holds the GTK window, the web view, the bridge and the
 * embedded page. Each side links its own copy of the shared static libraries (core, JSON), so
 * nothing that lives in one of those copies crosses this boundary: only plain C data, C strings
 * and function pointers. Page calls cross as JSON text and answers come back as text, so no
 * object made by one copy is ever used or freed by the other.
 *
 * Plain C so that the contract is what the linker and dlsym see; bump the version on any change.
 */
#ifndef PEBBLET_WINDOW_MODULE_H
#define PEBBLET_WINDOW_MODULE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PEBBLET_WINDOW_ABI_VERSION 4u
/* The one symbol the module exports. */
#define PEBBLET_WINDOW_ENTRY_NAME "pebblet_window_run_v4"

/* Receives a text (UTF-8, not NUL-terminated); the text is only valid during the call. */
typedef void (*PebbletTextSink)(void* sink_data, const char* text, size_t size);

/* The window's operations, given to the host's setup; valid until the entry returns. Main thread
 * only, except `emit`. Each returns 0 on success, or non-zero after passing the error text to
 * `error`. */
typedef struct PebbletWindowOps {
  void* window;
  int (*set_always_on_top)(void* window, int on, PebbletTextSink error, void* error_data);
  int (*set_always_on_bottom)(void* window, int on, PebbletTextSink error, void* error_data);
  /* Presses reach the window only inside the union of `count` rectangles, four integers each in
   * `xywh` (x, y, width, height in the window's logical pixels); `whole` non-zero: everywhere
   * (`xywh` and `count` are then ignored). */
  int (*set_input_region)(void* window, int whole, const int32_t* xywh, size_t count,
                          PebbletTextSink error, void* error_data);
  /* Sends the event `name` with its payload (JSON text) to the app's own page. From any thread;
   * events reach the page in the order they were emitted, and before any answer to a page call
   * that is given after them. */
  void (*emit)(void* window, const char* name, size_t name_size, const char* payload_json,
               size_t payload_size);
} PebbletWindowOps;

/* Answers one page call exactly once, from any thread: `ok` non-zero with the result as JSON
 * text, or zero with the error text and the error's kind code (`code_size` 0 for none). */
typedef void (*PebbletReplyFn)(void* reply_data, int ok, const char* text, size_t size,
                               const char* code, size_t code_size);

typedef struct PebbletWindowRequest {
  uint32_t abi_version; /* PEBBLET_WINDOW_ABI_VERSION */
  uint32_t struct_size; /* sizeof(PebbletWindowRequest) */

  /* What the window needs to open; UTF-8 strings. */
  const char* product_name;
  const char* app_id;
  const char* config_dir;
  const char* data_dir;
  const char* cache_dir;
  const char* const* asset_scope; /* folders whose files the page may load */
  size_t asset_scope_count;
  int automation; /* let WebKitWebDriver drive the window */
  int inspector;  /* developer tools in the web view */

  /* Passed back to the two functions below. */
  void* host;
  /* Runs on the main thread once the window exists (its page already loading) and before any
   * page call is served. Returns 0 when the host is ready, or non-zero after passing the
   * failure's text to `error`. */
  int (*setup)(void* host, const PebbletWindowOps* window, PebbletTextSink error, void* error_data);
  /* One page call, on the main thread: the command's name and its arguments as JSON text. */
  void (*call)(void* host, const char* name, size_t name_size, const char* args_json,
               size_t args_size, PebbletReplyFn reply, void* reply_data);
} PebbletWindowRequest;

/* Opens the window and serves page calls until it closes. Returns the process exit status;
 * non-zero (after a line on stderr) when there is no display, setup failed, or the request's
 * version or size is not the module's. */
typedef int (*PebbletWindowRunFn)(const PebbletWindowRequest* request);

#ifdef __cplusplus
}
#endif

#endif /* PEBBLET_WINDOW_MODULE_H */
