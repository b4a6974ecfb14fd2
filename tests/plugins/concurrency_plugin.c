/* A plug-in that notices overlapping calls: it marks itself busy for the length of a call and
 * answers with an error text when a call arrives while it is busy. It keeps its answer in one
 * buffer, like real plug-ins do, so a host that copied the answer outside its lock would hand
 * a caller another call's text. */
#define _POSIX_C_SOURCE 199309L /* nanosleep */
#include <stdatomic.h>
#include <stdio.h>
#include <time.h>

#include "tools_and_memory/plugin_api.h"

static atomic_int busy;
static char result[256];

const char* get_plugin_name(void) { return "Concurrency"; }
const char* get_tool_name(void) { return "concurrency_tool"; }
const char* get_tool_description(void) { return "Echoes its arguments and reports overlapping calls"; }
const char* get_tool_parameters(void) { return "{\"type\":\"object\"}"; }

const char* execute_tool(const char* args_json) {
    if (atomic_exchange(&busy, 1)) return "Error: overlapping call";
    /* Written first, so that a caller still copying the last answer meets the next one. */
    snprintf(result, sizeof result, "%s", args_json);
    /* Stay inside the call for a moment so that unguarded callers would meet here. A short sleep,
     * unlike yielding, does not wait behind every busy task of a loaded machine. */
    const struct timespec moment = {0, 200 * 1000};
    nanosleep(&moment, NULL);
    atomic_store(&busy, 0);
    return result;
}
