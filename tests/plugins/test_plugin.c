/* A configurable test plug-in: the CMake targets build it under several names and shapes.
 *
 * PLUGIN_NAME, TOOL_NAME   the texts of the getters
 * NULL_GETTER             1..4: get_plugin_name, get_tool_name, get_tool_description or
 *                         get_tool_parameters returns NULL
 * BAD_SCHEMA              the parameter text is not JSON
 * NOT_UTF8                1..4: the plug-in name, tool name, description or a string of the
 *                         schema holds a Latin-1 byte, which is not UTF-8
 * NULL_RESULT             execute_tool returns NULL
 * WITHOUT_EXECUTE         execute_tool is not exported
 * WITHOUT_CLEANUP         cleanup_tool is not exported
 *
 * execute_tool answers "<plugin name> got <argument text>", so tests see exactly what arrived.
 */
#include <stddef.h>
#include <stdio.h>

#include "tools_and_memory/plugin_api.h"

#ifndef PLUGIN_NAME
#define PLUGIN_NAME "Good"
#endif
#ifndef TOOL_NAME
#define TOOL_NAME "good_tool"
#endif
#ifndef NULL_GETTER
#define NULL_GETTER 0
#endif

#ifndef NOT_UTF8
#define NOT_UTF8 0
#endif

#ifdef BAD_SCHEMA
#define TOOL_PARAMETERS "{\"type\": \"object\", properties: }"
#elif NOT_UTF8 == 4
#define TOOL_PARAMETERS "{\"type\":\"object\",\"description\":\"caf\xe9 tool\"}"
#else
#define TOOL_PARAMETERS "{\"type\":\"object\",\"properties\":{\"text\":{\"type\":\"string\"}},\"required\":[\"text\"]}"
#endif

static char result[4096];

const char* get_plugin_name(void) { return NULL_GETTER == 1 ? NULL : NOT_UTF8 == 1 ? "Caf\xe9" : PLUGIN_NAME; }
const char* get_tool_name(void) { return NULL_GETTER == 2 ? NULL : NOT_UTF8 == 2 ? "caf\xe9_tool" : TOOL_NAME; }
const char* get_tool_description(void) {
    return NULL_GETTER == 3 ? NULL : NOT_UTF8 == 3 ? "caf\xe9 tool" : "Test tool of " PLUGIN_NAME;
}
const char* get_tool_parameters(void) { return NULL_GETTER == 4 ? NULL : TOOL_PARAMETERS; }

#ifndef WITHOUT_EXECUTE
const char* execute_tool(const char* args_json) {
#ifdef NULL_RESULT
    (void)args_json;
    return NULL;
#else
    snprintf(result, sizeof result, "%s got %s", PLUGIN_NAME, args_json);
    return result;
#endif
}
#endif

#ifndef WITHOUT_CLEANUP
void cleanup_tool(void) { result[0] = '\0'; }
#endif
