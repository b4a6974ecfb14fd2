#pragma once
/* The interface between QuorvelAI and a plug-in library. Shared with plug-ins written in C or
 * C++, so it stays plain C.
 *
 * A plug-in is a shared library named "QuorvelPlugin<Name>.so" that offers one tool through the
 * functions below, exported with C linkage under their plain names. Every text is NUL-terminated
 * UTF-8.
 *
 * - The four getters return texts that the plug-in owns and keeps valid while it is loaded; the
 *   host copies them at once and never frees them. They must not return NULL (a plug-in that
 *   does is not loaded).
 * - execute_tool receives the call's arguments as compact JSON (no whitespace outside strings,
 *   object keys sorted). The text belongs to the host and is valid only during the call. The
 *   result belongs to the plug-in and must stay valid until the next call into the plug-in; NULL
 *   means no result.
 * - The host never overlaps calls into one plug-in, so a single result buffer is enough.
 * - cleanup_tool is optional. The host looks it up but never calls it, not even at exit: a
 *   plug-in stays loaded until the process ends, which releases what the plug-in holds.
 */

#if defined(_WIN32)
#define QUORVEL_PLUGIN_EXPORT __declspec(dllexport)
#else
#define QUORVEL_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The shapes of the exports, for the host's symbol lookup. */
typedef const char* (*QuorvelPluginTextFn)(void);
typedef const char* (*QuorvelPluginExecuteFn)(const char* args_json);
typedef void (*QuorvelPluginCleanupFn)(void);

QUORVEL_PLUGIN_EXPORT const char* get_plugin_name(void);      /* display name, for log lines */
QUORVEL_PLUGIN_EXPORT const char* get_tool_name(void);        /* name the tool is registered under */
QUORVEL_PLUGIN_EXPORT const char* get_tool_description(void); /* shown to the model */
QUORVEL_PLUGIN_EXPORT const char* get_tool_parameters(void);  /* JSON Schema of the arguments */
QUORVEL_PLUGIN_EXPORT const char* execute_tool(const char* args_json);
QUORVEL_PLUGIN_EXPORT void cleanup_tool(void); /* optional; never called (above) */

#ifdef __cplusplus
}
#endif
